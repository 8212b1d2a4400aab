#include "Numerics/Solvers/DGLumpedMassInverseSolver.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <omp.h>

namespace {

// Hexahedra bent by a second-order map, so that no element is a parallelepiped and the element blocks
// of the mass matrix are full.
fem::Mesh bentMesh() {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(3, 2, 2, fem::Element::HEXAHEDRON, 1.5, 1.0, 1.0);
    mesh.SetCurvature(2);
    mesh.Transform([](const fem::Vector& p, fem::Vector& q) {
        q.SetSize(3);
        q(0) = p(0) + 0.15 * std::sin(2.0 * p(1)) * p(2);
        q(1) = p(1) * (1.0 + 0.2 * p(0));
        q(2) = p(2) + 0.1 * p(0) * p(1);
    });
    return mesh;
}

// M⁻¹(M x) = x for the weighted mass matrix of DG spaces of orders 1-4 on bent hexahedra, for one and
// three components in both orderings; the same bits on 1 and 8 threads, and in place.
TEST(DGMassInverseSolver, InvertsTheWeightedMassMatrixOnCurvedElements) {
    fem::Mesh mesh = bentMesh();
    auto coefficient = std::make_shared<fem::FunctionCoefficient>(
        [](const fem::Vector& p) { return 2.0 + p(0) * p(1) + p(2); });
    struct Case {
        int order, vdim, ordering;
    };
    for (const Case c : {Case{1, 1, 0}, Case{2, 1, 0}, Case{3, 3, 0}, Case{3, 3, 1}, Case{4, 1, 0}}) {
        FeSpaceDG space(&mesh, c.order, 3, c.vdim, c.ordering);
        DGMassInverseSolver inverse(space, coefficient);
        fem::BilinearForm mass(&space);
        if (c.vdim == 1)
            mass.AddDomainIntegrator(new fem::MassIntegrator(*coefficient));
        else
            mass.AddDomainIntegrator(new fem::VectorMassIntegrator(*coefficient));
        mass.Assemble();
        mass.Finalize();
        fem::Vector x(space.GetVSize()), Mx(space.GetVSize()), y, z;
        for (int i = 0; i < x.Size(); ++i)
            x(i) = std::sin(0.37 * i) + 0.1 * (i % 5);
        mass.Mult(x, Mx);
        omp_set_num_threads(1);
        inverse.Mult(Mx, y);
        omp_set_num_threads(8);
        inverse.Mult(Mx, z);
        ASSERT_EQ(y.Size(), x.Size());
        for (int i = 0; i < x.Size(); ++i) {
            ASSERT_NEAR(y(i), x(i), 1e-10 * (1.0 + std::abs(x(i))))
                << "order " << c.order << ", vdim " << c.vdim << ", dof " << i;
            ASSERT_EQ(y(i), z(i)) << "order " << c.order << ", dof " << i;
        }
        inverse.Mult(Mx, Mx);
        for (int i = 0; i < x.Size(); ++i)
            ASSERT_EQ(Mx(i), y(i)) << "in place, order " << c.order << ", dof " << i;
    }
    omp_set_num_threads(8);
}

TEST(DGMassInverseSolver, RefusesAMassThatIsNotPositiveAndAWrongSize) {
    fem::Mesh mesh = bentMesh();
    FeSpaceDG space(&mesh, 2, 3, 1, 0);
    EXPECT_THROW(DGMassInverseSolver(space, std::make_shared<fem::ConstantCoefficient>(-1.0)),
                 fem::ErrorException);
    EXPECT_THROW(DGMassInverseSolver(space, nullptr), std::invalid_argument);
    DGMassInverseSolver inverse(space, std::make_shared<fem::ConstantCoefficient>(1.0));
    fem::Vector x(space.GetVSize() - 1), y;
    EXPECT_THROW(inverse.Mult(x, y), fem::ErrorException);
}

} // namespace
