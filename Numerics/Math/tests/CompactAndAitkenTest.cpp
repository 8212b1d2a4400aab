/*
 * Checks that the compact sparse forms give the same sums as the full objects while touching fewer
 * entries, and that the Aitken factor follows its formula between two bounds. The matrix and
 * vector tests add onto vectors prefilled with non-zero values, so overwriting instead of
 * accumulating would show. The Aitken test feeds residuals in sequence, because each factor after
 * the first depends on the residual before it.
 */
#include "Numerics/Math/AitkenRelaxation.hpp"
#include "Numerics/Math/CompactSparseMatrix.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CompactSparseMatrix, KeepsTheUsedRowsAndAddsExactlyTheProduct) {
    fem::SparseMatrix a(5, 5);
    a.Add(1, 3, 2.0);
    a.Add(3, 1, -1.5);
    a.Add(4, 4, 0.0); // a stored zero still makes its row and column active
    a.Finalize(0);
    const ostrel::CompactSparseMatrix compact(a);
    // An index is active through its row or its column; here both sets are {1, 3, 4}, so the
    // compact matrix is 3 by 3.
    EXPECT_EQ(compact.activeIndices(), fem::Array<int>({1, 3, 4}));
    EXPECT_EQ(compact.compactMatrix().Height(), 3);
    const fem::Vector x{10.0, 20.0, 30.0, 40.0, 50.0};
    fem::Vector y{1.0, 1.0, 1.0, 1.0, 1.0}, expected(y);
    a.AddMult(x, expected);
    compact.AddMult(x, y);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(y(i), expected(i)) << i;
    // Row 1 holds 2.0 in column 3, so y(1) = 1 + 2·40 = 81.
    EXPECT_EQ(y(1), 81.0);
    fem::Vector wrong(4);
    EXPECT_THROW(compact.AddMult(x, wrong), fem::ErrorException);
    EXPECT_THROW(ostrel::CompactSparseMatrix(fem::SparseMatrix(2, 3)), fem::ErrorException);
}

TEST(CompactVector, KeepsTheNonZeroEntries) {
    // -0.0 compares equal to zero and is dropped like 0.0.
    const ostrel::CompactVector v(fem::Vector{0.0, 2.0, -0.0, -1.0});
    EXPECT_EQ(v.indices(), fem::Array<int>({1, 3}));
    fem::Vector y{1.0, 1.0, 1.0, 1.0};
    v.AddTo(y, 0.5);
    EXPECT_EQ(y(0), 1.0);
    EXPECT_EQ(y(1), 2.0);
    EXPECT_EQ(y(2), 1.0);
    EXPECT_EQ(y(3), 0.5);
    const ostrel::CompactVector empty(fem::Vector{0.0, 0.0});
    fem::Vector z{3.0, 4.0};
    empty.AddTo(z, 2.0);
    EXPECT_EQ(z(0), 3.0);
    EXPECT_EQ(empty.indices().Size(), 0);
}

TEST(AitkenRelaxation, FactorsFollowAitkensRuleWithinTheBounds) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian1D(1);
    fem::H1_FECollection fec(1, 1);
    fem::FiniteElementSpace space(&mesh, &fec);
    struct Case {
        fem::Vector r2;
        double factor;
    };
    for (const Case& c : std::vector<Case>{{fem::Vector{0.5, 0.0}, 2.0}, // -(-0.5)/0.25 = 2, at the bound
                                           {fem::Vector{2.0, 0.0}, 0.1}, // -1 clamped up
                                           {fem::Vector{1.0, 0.0}, 1.0}, // no change: kept
                                           {fem::Vector{0.25, 0.0}, 4.0 / 3.0}}) {
        ostrel::System::AitkenRelaxation aitken({0.1, 2.0, 1e-30});
        EXPECT_EQ(aitken.factor(space, fem::Vector{1.0, 0.0}), 1.0);
        // With r1 = (1, 0) and factor 1, the next factor is -r1·(r2 - r1)/|r2 - r1|²; for r2 =
        // 0.25 that is 0.75/0.5625 = 4/3.
        EXPECT_DOUBLE_EQ(aitken.factor(space, c.r2), c.factor);
    }
    ostrel::System::AitkenRelaxation aitken({0.1, 2.0, 1e-30});
    aitken.factor(space, fem::Vector{1.0, 0.0});
    aitken.reset(0.7);
    // After the reset the earlier residual no longer counts: the next call returns the given 0.7
    // whatever its residual.
    EXPECT_EQ(aitken.factor(space, fem::Vector{5.0, 0.0}), 0.7);
    EXPECT_THROW(aitken.factor(space, fem::Vector{1.0}), fem::ErrorException);
}

} // namespace
