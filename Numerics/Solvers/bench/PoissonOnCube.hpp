#pragma once
// The benches' model problem: -Δu = 1 on the unit cube, u = 0 on its boundary, on n³ cubes of six
// tetrahedra with H1 elements of the given order; the matrix and right-hand side with the boundary
// eliminated.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_h1.hpp"
#include "Fem/mesh/mesh.hpp"

namespace benchsupport {

struct PoissonSystem {
    fem::SparseMatrix A;
    fem::Vector B;
};

inline PoissonSystem poissonOnCube(int n, int order) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
    fem::H1_FECollection fec(order, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    fem::Array<int> boundary(mesh.bdr_attributes.Max()), essential;
    boundary = 1;
    space.GetEssentialTrueDofs(boundary, essential);
    fem::BilinearForm a(&space);
    a.AddDomainIntegrator(new fem::DiffusionIntegrator);
    a.Assemble();
    a.Finalize();
    fem::ConstantCoefficient one(1.0);
    fem::LinearForm b(&space);
    b.AddDomainIntegrator(new fem::DomainLFIntegrator(one));
    b.Assemble();
    fem::GridFunction x(&space);
    x = 0.0;
    fem::SparseMatrix A;
    fem::Vector X, B;
    a.FormLinearSystem(essential, x, b, A, X, B);
    PoissonSystem p;
    fem::SparseMatrix ownA(A);
    fem::Vector ownB(B);
    p.A.Swap(ownA);
    p.B.Swap(ownB);
    return p;
}

} // namespace benchsupport
