#include "Fem/linalg/constraints.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace fem;

namespace {
// Two constraints on five dofs: u0 + u3 + u4 = g0 and u1 - u3 + 2 u4 = g1; u3, u4 are eliminated.
SparseMatrix Constraints() {
    SparseMatrix B(2, 5);
    B.Add(0, 0, 1);
    B.Add(0, 3, 1);
    B.Add(0, 4, 1);
    B.Add(1, 1, 1);
    B.Add(1, 3, -1);
    B.Add(1, 4, 2);
    B.Finalize();
    return B;
}
} // namespace

TEST(Eliminator, HandComputedEliminationAndProjection) {
    SparseMatrix B = Constraints();
    const Array<int> lagrange{0, 1}, primary{0, 1, 2}, secondary{3, 4};
    Eliminator elim(B, lagrange, primary, secondary);
    // B_s = [[1, 1], [-1, 2]], B_s^-1 = [[2, -1], [1, 1]] / 3, B_p = [[1, 0, 0], [0, 1, 0]].
    DenseMatrix E;
    elim.ExplicitAssembly(E);
    const double expect[2][3] = {{-2.0 / 3, 1.0 / 3, 0}, {-1.0 / 3, -1.0 / 3, 0}};
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(E(i, j), expect[i][j], 1e-15) << i << "," << j;
    Vector us;
    elim.Eliminate(Vector{3, 6, 9}, us);
    EXPECT_NEAR(us[0], 0.0, 1e-15);
    EXPECT_NEAR(us[1], -3.0, 1e-15);
    Vector l;
    elim.LagrangeSecondary(Vector{3, 0}, l);
    EXPECT_NEAR(l[0], 2.0, 1e-15);
    EXPECT_NEAR(l[1], 1.0, 1e-15);

    SparseMatrix A(Vector{1, 1, 1, 1, 1});
    Array<Eliminator*> elims{&elim};
    EliminationProjection P(A, elims);
    std::unique_ptr<SparseMatrix> Pm(P.AssembleExact());
    const SparseMatrix& Pc = *Pm;
    EXPECT_EQ(Pc(0, 0), 1.0);
    EXPECT_EQ(Pc(2, 2), 1.0);
    EXPECT_EQ(Pc(3, 3), 0.0);
    EXPECT_NEAR(Pc(3, 0), -2.0 / 3, 1e-15);
    EXPECT_NEAR(Pc(4, 1), -1.0 / 3, 1e-15);

    // u = P x + g~ satisfies the constraints for any x, and P^T is the adjoint of P.
    const Vector g{1, 2};
    Vector gt, x(5), y(5), Px, Ptx, Bu;
    P.BuildGTilde(g, gt);
    EXPECT_EQ(gt[0], 0.0);
    EXPECT_NEAR(gt[3], 0.0, 1e-15); // (2*1 - 2) / 3
    EXPECT_NEAR(gt[4], 1.0, 1e-15); // (1 + 2) / 3
    x.Randomize(4);
    y.Randomize(5);
    P.Mult(x, Px);
    Vector u(Px);
    u += gt;
    B.Mult(u, Bu);
    EXPECT_NEAR(Bu[0], g[0], 1e-14);
    EXPECT_NEAR(Bu[1], g[1], 1e-14);
    P.MultTranspose(y, Ptx);
    EXPECT_NEAR(y * Px, Ptx * x, 1e-14);
    Vector Pmx;
    Pm->Mult(x, Pmx);
    Pmx -= Px;
    EXPECT_LT(Pmx.Normlinf(), 1e-15);

    // A singular B_s is refused.
    EXPECT_THROW(Eliminator(B, Array<int>{0, 1}, Array<int>{1, 2, 4}, Array<int>{0, 2}), ErrorException);
}
