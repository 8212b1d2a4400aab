// Helpers shared by the non-conforming mesh tests.
#pragma once

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cmath>

namespace fem::test {

/// Gives a mesh of the unit box second-order geometry nodes moved by the quadratic map
/// Φ(x, y) = (x + a y², y + b x²) or Φ(x, y, z) = (x + a y², y + b z², z + c x²). Second-order
/// elements hold Φ exactly, so the mesh covers Φ(box), whose measure CurvedBoxMeasure gives.
inline void CurveQuadratically(Mesh& mesh) {
    mesh.SetCurvature(2);
    GridFunction& nodes = *mesh.GetNodes();
    const int dim = mesh.SpaceDimension();
    const int nd = nodes.Size() / dim;
    for (int d = 0; d < nd; d++) {
        double x[3] = {0, 0, 0}, y[3] = {0, 0, 0};
        for (int c = 0; c < dim; c++)
            x[c] = nodes(nodes.FESpace()->DofToVDof(d, c));
        if (dim == 2) {
            y[0] = x[0] + 0.15 * x[1] * x[1];
            y[1] = x[1] + 0.2 * x[0] * x[0];
        } else {
            y[0] = x[0] + 0.15 * x[1] * x[1];
            y[1] = x[1] + 0.2 * x[2] * x[2];
            y[2] = x[2] + 0.25 * x[0] * x[0];
        }
        for (int c = 0; c < dim; c++)
            nodes(nodes.FESpace()->DofToVDof(d, c)) = y[c];
    }
    mesh.NodesUpdated();
}

/// u = sin(1.3x + 0.4)·cos(0.9y) (·e^{z/2} in 3-D), a smooth solution for the rate tests, with its
/// gradient and −Δu.
struct SmoothSolution {
    int dim;
    double Value(const Vector& x) const {
        return std::sin(1.3 * x(0) + 0.4) * std::cos(0.9 * x(1)) * (dim == 3 ? std::exp(0.5 * x(2)) : 1.0);
    }
    void Gradient(const Vector& x, Vector& g) const {
        const double z = dim == 3 ? std::exp(0.5 * x(2)) : 1.0;
        g.SetSize(dim);
        g(0) = 1.3 * std::cos(1.3 * x(0) + 0.4) * std::cos(0.9 * x(1)) * z;
        g(1) = -0.9 * std::sin(1.3 * x(0) + 0.4) * std::sin(0.9 * x(1)) * z;
        if (dim == 3) g(2) = 0.5 * std::sin(1.3 * x(0) + 0.4) * std::cos(0.9 * x(1)) * z;
    }
    double MinusLaplacian(const Vector& x) const {
        const double lap = -(1.3 * 1.3 + 0.9 * 0.9) + (dim == 3 ? 0.25 : 0.0);
        return -lap * Value(x);
    }
};

/// The mesh's volume, element by element.
inline double Volume(Mesh& mesh) {
    double v = 0.0;
    for (int e = 0; e < mesh.GetNE(); e++)
        v += mesh.GetElementVolume(e);
    return v;
}

/// ∫ 1 over the cell of T. Distorted quadrilateral faces are not planar: their area element is no
/// polynomial, so a high order keeps the quadrature error of sums of fine faces against their coarse
/// face small.
inline double Measure(ElementTransformation& T, Geometry::Type g) {
    const IntegrationRule& ir = IntRules.Get(g, 14);
    double s = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        T.SetIntPoint(&ir.IntPoint(q));
        s += ir.IntPoint(q).weight * T.Weight();
    }
    return s;
}

/// The measure of the mesh's boundary, boundary element by boundary element.
inline double BoundaryMeasure(Mesh& mesh) {
    double s = 0.0;
    for (int b = 0; b < mesh.GetNBE(); b++)
        s += Measure(*mesh.GetBdrElementTransformation(b), mesh.GetBdrElementGeometry(b));
    return s;
}

/// The measure of Φ(box): ∫ det DΦ = 1 - ab in 2-D (det = 1 - 4ab xy), 1 + abc in 3-D
/// (det = 1 + 8abc xyz).
inline double CurvedBoxMeasure(int dim) {
    return dim == 2 ? 1.0 - 0.15 * 0.2 : 1.0 + 0.15 * 0.2 * 0.25;
}

/// Eliminates the essential true dofs `ess` (their values taken from x), solves the conforming system
/// of the assembled forms with Gauss–Seidel preconditioned CG (relative tolerance `rel_tol`, at most
/// `max_iter` steps) and puts the solution into x.
inline void SolveConforming(BilinearForm& a, LinearForm& b, const Array<int>& ess, GridFunction& x,
                            double rel_tol, int max_iter) {
    SparseMatrix A;
    Vector X, B;
    a.FormLinearSystem(ess, x, b, A, X, B);
    GSSmoother prec(A);
    CGSolver cg;
    cg.SetOperator(A);
    cg.SetPreconditioner(prec);
    cg.SetRelTol(rel_tol);
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(max_iter);
    cg.SetPrintLevel(-1);
    cg.Mult(B, X);
    a.RecoverFEMSolution(X, b, x);
}

/// Solves −Δu = f on the space's mesh with u = `exact` on the whole boundary through the conforming
/// system (Gauss–Seidel preconditioned CG to the relative tolerance `rel_tol`, at most `max_iter`
/// steps); x is put on `fes` and receives the solution.
inline void SolveDirichletPoisson(FiniteElementSpace& fes, Coefficient& rhs, Coefficient& exact, GridFunction& x,
                                  double rel_tol = 1e-14, int max_iter = 4000) {
    Mesh& mesh = *fes.GetMesh();
    BilinearForm a(&fes);
    a.AddDomainIntegrator(new DiffusionIntegrator());
    a.Assemble();
    LinearForm b(&fes);
    b.AddDomainIntegrator(new DomainLFIntegrator(rhs));
    b.Assemble();
    if (x.FESpace() != &fes) x.SetSpace(&fes);
    x = 0.0;
    x.ProjectCoefficient(exact);
    Array<int> all(mesh.bdr_attributes.Max());
    all = 1;
    Array<int> ess;
    fes.GetEssentialTrueDofs(all, ess);
    SolveConforming(a, b, ess, x, rel_tol, max_iter);
}

} // namespace fem::test
