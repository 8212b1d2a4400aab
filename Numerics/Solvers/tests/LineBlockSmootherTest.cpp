#include "Numerics/Solvers/LineBlockSmoother.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {

using ostrel::Numerics::LineBlockSmoother;

fem::HypreParMatrix tridiagonal(int n, double diagonal, double coupling) {
    fem::SparseMatrix A(n, n);
    for (int i = 0; i < n; ++i) {
        A.Add(i, i, diagonal);
        if (i > 0) A.Add(i, i - 1, coupling);
        if (i + 1 < n) A.Add(i, i + 1, coupling);
    }
    A.Finalize();
    return fem::HypreParMatrix(A);
}

TEST(LineBlockSmoother, DiagonalMatrixGivesSingleRowLinesThatDivide) {
    fem::SparseMatrix D(fem::Vector{2.0, 4.0, -8.0});
    const fem::HypreParMatrix A(D);
    const LineBlockSmoother smoother(A, 0.0, 32);
    EXPECT_EQ(smoother.lines(), (std::vector<std::vector<std::int32_t>>{{0}, {1}, {2}}));
    fem::Vector y;
    smoother.Mult(fem::Vector{1.0, 1.0, 1.0}, y);
    EXPECT_EQ(y(0), 0.5);
    EXPECT_EQ(y(1), 0.25);
    EXPECT_EQ(y(2), -0.125);
}

// Equal couplings: lines of 32 consecutive rows growing forward, each block solved exactly.
TEST(LineBlockSmoother, TridiagonalMatrixGivesLinesOf32ConsecutiveRowsSolvedExactly) {
    const int n = 100;
    const fem::HypreParMatrix A = tridiagonal(n, 2.0, -1.0);
    const LineBlockSmoother smoother(A, 0.5, 32);
    ASSERT_EQ(smoother.lines().size(), 4u);
    for (std::size_t l = 0; l < 4; ++l) {
        const auto& line = smoother.lines()[l];
        ASSERT_EQ(line.size(), l < 3 ? 32u : 4u) << l;
        for (std::size_t q = 0; q < line.size(); ++q)
            EXPECT_EQ(line[q], static_cast<int>(32 * l + q));
    }
    // B y = x with B the block diagonal: the residual of every line is zero.
    fem::Vector x(n), y;
    for (int i = 0; i < n; ++i)
        x(i) = std::sin(0.3 * i) + 1.0;
    smoother.Mult(x, y);
    for (int i = 0; i < n; ++i) {
        double By = 2.0 * y(i);
        if (i > 0 && i % 32 != 0) By -= y(i - 1);
        if (i + 1 < n && (i + 1) % 32 != 0) By -= y(i + 1);
        EXPECT_NEAR(By, x(i), 1e-12) << i;
    }
}

TEST(LineBlockSmoother, LinesFollowTheStrongestCouplingBothWays) {
    // Row 2 couples strongly to 1 and 3; row 0 only weakly to 1. Starting at 0 the line takes 1,
    // then (1's strongest unvisited neighbour) 2, then 3; row 4's couplings are weak against its
    // strongest (to 3, taken), so it starts its own line.
    fem::SparseMatrix S(5, 5);
    const double entries[][3] = {{0, 0, 4},  {0, 1, -0.1}, {1, 0, -0.1}, {1, 1, 4},  {1, 2, -2},
                                 {2, 1, -2}, {2, 2, 4},    {2, 3, -2},   {3, 2, -2}, {3, 3, 4},
                                 {3, 4, -1}, {4, 3, -1},   {4, 4, 4}};
    for (const auto& e : entries)
        S.Add(static_cast<int>(e[0]), static_cast<int>(e[1]), e[2]);
    S.Finalize();
    const fem::HypreParMatrix A(S);
    const LineBlockSmoother smoother(A, 0.6, 3);
    EXPECT_EQ(smoother.lines(), (std::vector<std::vector<std::int32_t>>{{0, 1, 2}, {3}, {4}}));
    // With a threshold of zero every nonzero coupling qualifies; lines are capped at 4 rows.
    const LineBlockSmoother all(A, 0.0, 4);
    EXPECT_EQ(all.lines(), (std::vector<std::vector<std::int32_t>>{{0, 1, 2, 3}, {4}}));
}

TEST(LineBlockSmoother, SingularLineBlockStaysFinite) {
    fem::SparseMatrix S(2, 2);
    S.Add(0, 0, 1.0);
    S.Add(0, 1, 1.0);
    S.Add(1, 0, 1.0);
    S.Add(1, 1, 1.0);
    S.Finalize();
    const fem::HypreParMatrix A(S);
    const LineBlockSmoother smoother(A, 0.5, 8);
    fem::Vector y;
    smoother.Mult(fem::Vector{1.0, 2.0}, y);
    EXPECT_TRUE(std::isfinite(y(0)) && std::isfinite(y(1)));
}

} // namespace
