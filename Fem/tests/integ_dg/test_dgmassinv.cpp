// DGMassInverse: the inverse of the assembled L2 mass matrix (with and without a coefficient, for
// vector spaces too), and clear refusals of spaces and coefficients it cannot invert.
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/dgmassinv.hpp"
#include "Fem/tests/integ_dg/dg_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fem::test {
namespace {

// The mass matrix of every component of fes, assembled element by element from MassIntegrator.
SparseMatrix AssembleMass(FiniteElementSpace& fes, Coefficient* Q) {
    SparseMatrix M(fes.GetVSize());
    Mesh& mesh = *fes.GetMesh();
    MassIntegrator mass = Q ? MassIntegrator(*Q) : MassIntegrator();
    Array<int> dofs;
    DenseMatrix elmat;
    IsoparametricTransformation T;
    for (int e = 0; e < fes.GetNE(); e++) {
        mesh.GetElementTransformation(e, &T);
        mass.AssembleElementMatrix(*fes.GetFE(e), T, elmat);
        for (int c = 0; c < fes.GetVDim(); c++) {
            fes.GetElementDofs(e, dofs);
            fes.DofsToVDofs(c, dofs);
            M.AddSubMatrix(dofs, dofs, elmat, 0);
        }
    }
    M.Finalize(1, false);
    return M;
}

TEST(DGMassInverse, InvertsTheAssembledMassMatrix) {
    struct Case {
        Geometry::Type geom;
        int order;
        int vdim;
        int ordering;
        bool coeff;
        double distort;
        bool graded = false; // x ↦ x²: cells of three widths, whose blocks are multiples of one another
    };
    const Case cases[] = {
        {Geometry::TRIANGLE, 0, 1, Ordering::byNODES, false, 0.0},
        {Geometry::TRIANGLE, 3, 1, Ordering::byNODES, true, 0.0},
        {Geometry::SQUARE, 2, 2, Ordering::byVDIM, true, 0.1},
        {Geometry::TETRAHEDRON, 2, 3, Ordering::byNODES, true, 0.0},
        {Geometry::CUBE, 3, 1, Ordering::byNODES, false, 0.1},
        {Geometry::CUBE, 3, 1, Ordering::byNODES, false, 0.0},
        {Geometry::CUBE, 2, 1, Ordering::byNODES, false, 0.0, true},
        {Geometry::SQUARE, 2, 2, Ordering::byVDIM, false, 0.0, true},
        {Geometry::SQUARE, 1, 1, Ordering::byNODES, true, 0.0, true},
    };
    FunctionCoefficient Q([](const Vector& x) { return 1.0 + x(0) * x(0) + 0.5 * x(1); });
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Geometry::Name[c.geom]) + " p=" + std::to_string(c.order) +
                     " vdim=" + std::to_string(c.vdim));
        auto mesh = MakeBox(c.geom, {c.graded ? 3 : 2, c.graded ? 0u : 13u, c.distort});
        if (c.graded)
            mesh->Transform([](const Vector& p, Vector& q) {
                q = p;
                q(0) = p(0) * p(0);
            });
        L2_FECollection fec(c.order, mesh->Dimension());
        FiniteElementSpace fes(mesh.get(), &fec, c.vdim, c.ordering);
        SparseMatrix M = AssembleMass(fes, c.coeff ? &Q : nullptr);
        std::unique_ptr<DGMassInverse> inv =
            c.coeff ? std::make_unique<DGMassInverse>(fes, Q)
                    : std::make_unique<DGMassInverse>(fes, BasisType::GaussLobatto);
        inv->SetRelTol(1e-3); // accepted; the result stays exact
        inv->SetAbsTol(0.0);
        inv->SetMaxIter(1);
        inv->SetOperator(M);
        ASSERT_EQ(inv->Height(), fes.GetVSize());

        Vector x(fes.GetVSize()), Mx(fes.GetVSize()), y, z(fes.GetVSize());
        x.Randomize(5);
        M.Mult(x, Mx);
        inv->Mult(Mx, y); // M⁻¹(Mx) = x
        y -= x;
        EXPECT_LT(y.Normlinf(), 1e-11 * x.Normlinf());
        inv->Mult(x, y); // M(M⁻¹x) = x
        M.Mult(y, z);
        z -= x;
        EXPECT_LT(z.Normlinf(), 1e-11 * x.Normlinf());
        z = Mx; // in place: M⁻¹(Mx) = x
        inv->Mult(z, z);
        z -= x;
        EXPECT_LT(z.Normlinf(), 1e-11 * x.Normlinf());
    }
}

TEST(DGMassInverse, RefusesContinuousSpacesAndIndefiniteMasses) {
    auto mesh = MakeBox(Geometry::SQUARE, {2, 0, 0.0});
    H1_FECollection h1(1, 2);
    FiniteElementSpace h1fes(mesh.get(), &h1);
    EXPECT_THROW(DGMassInverse{h1fes}, ErrorException);

    L2_FECollection l2(1, 2);
    FiniteElementSpace fes(mesh.get(), &l2);
    // Negative on the half x > 1/2: some element's block is negative definite.
    FunctionCoefficient Q([](const Vector& x) { return x(0) > 0.5 ? -1.0 : 1.0; });
    try {
        DGMassInverse inv(fes, Q);
        ADD_FAILURE() << "an indefinite mass was accepted";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("is not positive definite"), std::string::npos) << e.what();
    }
    EXPECT_THROW(DGMassInverse(fes, 7), ErrorException);
}

} // namespace
} // namespace fem::test
