/*
 * Checks the sparse matrix mainly against dense arithmetic: random matrices are built together
 * with a dense copy, the same operation runs on both, and the largest entry difference must stay
 * within rounding. Small hand-made matrices cover what such a comparison can't show, such as the
 * stored pattern, the column order, the errors raised and the elimination policies. A matrix built
 * entry by entry begins editable and gets its CSR arrays from Finalize, so the tests finalize it
 * before they read those arrays. Products, sums and transposes come back as raw pointers and go
 * straight into a unique_ptr.
 */
#include "Fem/linalg/sparsemat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

using namespace fem;

namespace test_sparsemat {
/// A random m x n sparse matrix with about `fill` of the entries set, and its dense copy.
std::unique_ptr<SparseMatrix> RandomSparse(int m, int n, double fill, unsigned seed, DenseMatrix& D) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> val(-1.0, 1.0), coin(0.0, 1.0);
    auto A = std::make_unique<SparseMatrix>(m, n);
    D.SetSize(m, n);
    D = 0.0;
    // Both distributions draw from one generator, and a value is drawn only for an accepted entry,
    // so the numbers depend on the seed, the sizes and the fill together. A fill of 1.0 accepts
    // every entry, as coin stays below 1.
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            if (coin(gen) < fill) {
                const double v = val(gen);
                A->Add(i, j, v);
                D(i, j) += v;
            }
    A->Finalize();
    return A;
}

// Expands S and compares every position, stored or not, so an entry missing from the pattern
// counts as much as a wrong value.
double MaxDiff(const SparseMatrix& S, const DenseMatrix& D) {
    DenseMatrix SD;
    S.ToDenseMatrix(SD);
    EXPECT_EQ(SD.Height(), D.Height());
    EXPECT_EQ(SD.Width(), D.Width());
    double m = 0;
    for (int i = 0; i < D.Height(); i++)
        for (int j = 0; j < D.Width(); j++)
            m = std::max(m, std::abs(SD(i, j) - D(i, j)));
    return m;
}

// Asks for strictly ascending columns, so a duplicate column fails too. Starting one past the
// row's first entry lets empty and one-entry rows pass.
void ExpectSortedRows(const SparseMatrix& S) {
    ASSERT_TRUE(S.Finalized());
    for (int i = 0; i < S.Height(); i++)
        for (int k = S.GetI()[i] + 1; k < S.GetI()[i + 1]; k++)
            ASSERT_LT(S.GetJ()[k - 1], S.GetJ()[k]) << "row " << i;
}

TEST(SparseMatrix, BuildAccumulatesAndFinalizeSortsAndDropsZeros) {
    SparseMatrix A(3, 4);
    A.Add(0, 3, 1.0);
    A.Add(0, 1, 2.0);
    A.Add(0, 3, 0.5); // accumulates
    A.Add(1, 1, 0.0); // an explicit zero on the diagonal
    A.Add(1, 2, 0.0); // an explicit zero off the diagonal
    A.Set(2, 0, 4.0);
    EXPECT_FALSE(A.Finalized());
    // The repeated (0, 3) counts once and both explicit zeros count: 2 + 2 + 1 entries.
    EXPECT_EQ(A.NumNonZeroElems(), 5);

    struct Case {
        int skip_zeros;
        bool fix_empty_rows;
        std::vector<int> I, J;
    };
    const Case cases[] = {
        {0, false, {0, 2, 4, 5}, {1, 3, 1, 2, 0}},
        {1, false, {0, 2, 3, 4}, {1, 3, 1, 0}},
        {2, false, {0, 2, 2, 3}, {1, 3, 0}},
        {2, true, {0, 2, 3, 4}, {1, 3, 1, 0}},
    };
    for (const Case& c : cases) {
        // Finalizing a copy leaves A editable for the next case.
        SparseMatrix B(A);
        B.Finalize(c.skip_zeros, c.fix_empty_rows);
        ASSERT_TRUE(B.Finalized());
        EXPECT_EQ(std::vector<int>(B.GetI(), B.GetI() + 4), c.I) << "skip_zeros " << c.skip_zeros;
        EXPECT_EQ(std::vector<int>(B.GetJ(), B.GetJ() + B.NumNonZeroElems()), c.J)
            << "skip_zeros " << c.skip_zeros;
        EXPECT_EQ(B(0, 3), 1.5);
        // The const reference selects the reading overload. The other one has to return something
        // assignable, so it throws for an entry outside the pattern.
        const SparseMatrix& Bc = B;
        EXPECT_EQ(Bc(0, 0), 0.0); // absent entries read as zero through the const access
        EXPECT_THROW(B(0, 0) = 1.0, ErrorException);
    }
    A.Finalize();
    EXPECT_THROW(A.Add(2, 2, 1.0), ErrorException); // not in the finalized pattern
    EXPECT_NO_THROW(A.Add(2, 0, 1.0));
    EXPECT_EQ(A(2, 0), 5.0);
    EXPECT_THROW(A.Add(3, 0, 1.0), ErrorException);
}

TEST(SparseMatrix, AddSubMatrixAppliesDofSigns) {
    SparseMatrix A(3);
    DenseMatrix e(2);
    e(0, 0) = 1;
    e(0, 1) = 2;
    e(1, 0) = 3;
    e(1, 1) = 4;
    // -3 decodes to -1 - (-3) = 2.
    const Array<int> dofs{0, -3}; // dof 2 with a flipped sign
    A.AddSubMatrix(dofs, dofs, e);
    A.AddSubMatrix(dofs, dofs, e);
    A.Finalize();
    // Each entry is added twice with the product of its row and column signs: (0, 2) gives 2 * -2
    // = -4, while at (2, 2) the two signs cancel and give 2 * 4 = 8.
    EXPECT_EQ(A(0, 0), 2.0);
    EXPECT_EQ(A(0, 2), -4.0);
    EXPECT_EQ(A(2, 0), -6.0);
    EXPECT_EQ(A(2, 2), 8.0);
    EXPECT_EQ(A.NumNonZeroElems(), 4);
}

TEST(SparseMatrix, ProductsAndActionsAgreeWithDense) {
    struct Case {
        int m, k, n;
        double fill;
    };
    // The shapes include a single row, a wide result from a narrow inner size, and full matrices.
    const Case cases[] = {{7, 5, 6, 0.4}, {20, 20, 20, 0.1}, {1, 9, 3, 0.5}, {12, 3, 12, 1.0}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        DenseMatrix Ad, Bd, Cd, ref;
        auto A = RandomSparse(c.m, c.k, c.fill, seed++, Ad);
        auto B = RandomSparse(c.k, c.n, c.fill, seed++, Bd);
        // C has A's shape because the two are summed below; the advancing seed keeps the three
        // matrices different.
        auto C = RandomSparse(c.m, c.k, c.fill, seed++, Cd);

        std::unique_ptr<SparseMatrix> AB(Mult(*A, *B));
        Mult(Ad, Bd, ref);
        EXPECT_LT(MaxDiff(*AB, ref), 1e-14) << c.m << "x" << c.k << "x" << c.n;
        ExpectSortedRows(*AB);

        std::unique_ptr<SparseMatrix> At(Transpose(*A));
        ref.Transpose(Ad);
        // Transposing moves values without arithmetic, so the match must be exact in effect; the
        // tiny bound is there because the comparison is strict.
        EXPECT_LT(MaxDiff(*At, ref), 0.0 + 1e-300);
        ExpectSortedRows(*At);

        std::unique_ptr<SparseMatrix> S(Add(2.0, *A, -3.0, *C));
        Add(2.0, Ad, -3.0, Cd, ref);
        EXPECT_LT(MaxDiff(*S, ref), 1e-15);
        ExpectSortedRows(*S);

        Vector x(c.k), y, yd, xt(c.m), z, zd;
        x.Randomize(3);
        xt.Randomize(4);
        A->Mult(x, y);
        Ad.Mult(x, yd);
        y -= yd;
        EXPECT_LT(y.Normlinf(), 1e-14);
        A->MultTranspose(xt, z);
        Ad.MultTranspose(xt, zd);
        z -= zd;
        EXPECT_LT(z.Normlinf(), 1e-14);
        // Starting from 1 rather than 0 shows that AddMult adds to the target instead of
        // overwriting it.
        Vector acc(c.m);
        acc = 1.0;
        A->AddMult(x, acc, -2.0);
        Ad.Mult(x, yd);
        for (int i = 0; i < c.m; i++)
            EXPECT_NEAR(acc[i], 1.0 - 2.0 * yd[i], 1e-14);
    }
}

TEST(SparseMatrix, GalerkinTripleProductsMatchDenseOnes) {
    DenseMatrix Ad, Pd, Rd, ref, tmp, Pt, Rt;
    auto A = RandomSparse(9, 9, 0.3, 11, Ad);
    auto P = RandomSparse(9, 4, 0.4, 12, Pd);
    auto R = RandomSparse(9, 4, 0.4, 13, Rd);
    // RAP(A, P) = P^T A P
    std::unique_ptr<SparseMatrix> PtAP(RAP(*A, *P));
    // The dense A P in tmp serves both triple products, so it must stay unchanged until the second
    // one is done.
    Pt.Transpose(Pd);
    Mult(Ad, Pd, tmp);
    Mult(Pt, tmp, ref);
    EXPECT_LT(MaxDiff(*PtAP, ref), 1e-14);
    ExpectSortedRows(*PtAP);
    // RAP(Rt, A, P) = Rt^T A P
    std::unique_ptr<SparseMatrix> RtAP(RAP(*R, *A, *P));
    Rt.Transpose(Rd);
    Mult(Rt, tmp, ref);
    EXPECT_LT(MaxDiff(*RtAP, ref), 1e-14);
}

TEST(SparseMatrix, ExternalCsrKeepsOrderAndDuplicates) {
    // Row 0 holds column 2 before column 0 and column 0 twice.
    int* I = new int[3]{0, 3, 4};
    int* J = new int[4]{2, 0, 0, 1};
    double* V = new double[4]{1.0, 2.0, 3.0, 4.0};
    SparseMatrix A(I, J, V, 2, 3);
    SparseMatrix B(A);
    EXPECT_EQ(std::vector<int>(B.GetJ(), B.GetJ() + 4), (std::vector<int>{2, 0, 0, 1}));
    Vector x{1, 10, 100}, y;
    A.Mult(x, y);
    // Row 0 gives 1 * 100 + 2 * 1 + 3 * 1 = 105, so both entries of column 0 take part.
    EXPECT_DOUBLE_EQ(y[0], 105.0);
    EXPECT_DOUBLE_EQ(y[1], 40.0);
    SparseMatrix Sq(new int[3]{0, 2, 3}, new int[3]{0, 0, 1}, new double[3]{1.0, 2.0, 5.0}, 2, 2);
    Vector d;
    Sq.GetDiag(d); // duplicates are summed
    EXPECT_DOUBLE_EQ(d[0], 3.0);
    EXPECT_DOUBLE_EQ(d[1], 5.0);
    Sq.SortColumnIndices();
    EXPECT_TRUE(Sq.ColumnsAreSorted());
}

TEST(SparseMatrix, ScalingBooleanProductAndDiagonal) {
    DenseMatrix Ad;
    auto A = RandomSparse(5, 5, 0.6, 21, Ad);
    Vector sl{1, 2, 3, 4, 5}, sr{-1, 1, -1, 1, 2};
    // Together the three scalings turn entry (i, j) into 0.5 * sl[i] * a(i, j) * sr[j].
    A->ScaleRows(sl);
    A->ScaleColumns(sr);
    *A *= 0.5;
    Ad.LeftScaling(sl);
    Ad.RightScaling(sr);
    Ad *= 0.5;
    EXPECT_LT(MaxDiff(*A, Ad), 1e-15);

    SparseMatrix B(3);
    B.Add(0, 1, 1.0);
    B.Add(1, 2, 0.0);
    B.Add(2, 2, 1.0);
    // Level 0 keeps the zero at (1, 2) stored, so the boolean product really meets it.
    B.Finalize(0);
    Array<int> y;
    B.BooleanMult(Array<int>{0, 1, 1}, y);
    EXPECT_EQ(y, (Array<int>{1, 0, 1})); // an explicit zero does not connect
}

TEST(SparseMatrix, EliminateRowColUnderTheThreePolicies) {
    // A = [[4, -1, 0], [-1, 4, -2], [0, -2, 5]], eliminate dof 1 with value 2.
    auto make = [] {
        SparseMatrix A(3);
        const double a[3][3] = {{4, -1, 0}, {-1, 4, -2}, {0, -2, 5}};
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                if (a[i][j] != 0) A.Add(i, j, a[i][j]);
        A.Finalize();
        return A;
    };
    // a11 is the diagonal left by the policy, and rhs1 is a11 times the prescribed value 2, for
    // example 4 * 2 = 8 when the diagonal is kept.
    struct Case {
        Operator::DiagonalPolicy policy;
        double a11, rhs1;
    };
    const Case cases[] = {
        {Operator::DIAG_ONE, 1.0, 2.0}, {Operator::DIAG_KEEP, 4.0, 8.0}, {Operator::DIAG_ZERO, 0, 0}};
    for (const Case& c : cases) {
        SparseMatrix A = make();
        Vector rhs{1, 1, 1};
        A.EliminateRowCol(1, 2.0, rhs, c.policy);
        EXPECT_EQ(A(0, 1), 0.0);
        EXPECT_EQ(A(1, 0), 0.0);
        EXPECT_EQ(A(1, 2), 0.0);
        EXPECT_EQ(A(2, 1), 0.0);
        EXPECT_EQ(A(1, 1), c.a11) << c.policy;
        EXPECT_EQ(A(0, 0), 4.0);
        // The known value moves to the right-hand side: row 0 gets 1 - (-1) * 2 = 3 and row 2 gets
        // 1 - (-2) * 2 = 5.
        EXPECT_DOUBLE_EQ(rhs[0], 1.0 + 2.0);
        EXPECT_DOUBLE_EQ(rhs[1], c.rhs1) << c.policy;
        EXPECT_DOUBLE_EQ(rhs[2], 1.0 + 4.0);

        // The removed part: original = eliminated + Ae.
        SparseMatrix B = make(), Ae(3);
        B.EliminateRowCol(1, Ae, c.policy);
        // Ae collects whatever elimination took out, including the change on the diagonal: with
        // DIAG_ONE it must hold 4 - 1 = 3 at (1, 1).
        Ae.Finalize(0);
        std::unique_ptr<SparseMatrix> sum(Add(B, Ae));
        DenseMatrix orig;
        make().ToDenseMatrix(orig);
        EXPECT_LT(MaxDiff(*sum, orig), 1e-15) << c.policy;
    }
    SparseMatrix C = make();
    Vector x{1, 2, 3}, b{0, 0, 0};
    // The array marks columns by a nonzero flag, here column 2 alone. Its entries times x[2] = 3
    // are subtracted from b: 0 - (-2) * 3 = 6 and 0 - 5 * 3 = -15. The diagonal entry is cleared
    // as well.
    C.EliminateCols(Array<int>{0, 0, 1}, &x, &b);
    EXPECT_DOUBLE_EQ(b[1], 6.0);
    EXPECT_DOUBLE_EQ(b[2], -15.0);
    EXPECT_EQ(C(2, 2), 0.0);
}

TEST(SparseMatrix, ElementScatterMatchesDenseAssemblyInBothForms) {
    std::mt19937 gen(42);
    std::uniform_int_distribution<int> dof(0, 9), sign(0, 1);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    SparseMatrix A(10);
    DenseMatrix ref(10);
    std::vector<std::pair<Array<int>, DenseMatrix>> elements;
    for (int e = 0; e < 30; e++) {
        Array<int> dofs(4);
        for (int k = 0; k < 4; k++) {
            // An element may draw the same dof more than once, even with opposite signs, so its
            // contributions must accumulate. The form -1 - d lets dof 0 carry a sign too.
            const int d = dof(gen);
            dofs[k] = sign(gen) ? d : -1 - d;
        }
        DenseMatrix m(4);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                m(i, j) = val(gen);
        elements.push_back({dofs, m});
    }
    // Adds the same elements to both matrices; the dense side applies the decoded signs by hand as
    // an independent reference.
    auto scatter = [&](SparseMatrix& S, DenseMatrix& D) {
        for (auto& [dofs, m] : elements) {
            S.AddSubMatrix(dofs, dofs, m);
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++) {
                    double si, sj;
                    const int r = DecodeDof(dofs[i], si), c = DecodeDof(dofs[j], sj);
                    D(r, c) += si * sj * m(i, j);
                }
        }
    };
    scatter(A, ref); // editable form
    EXPECT_LT(MaxDiff(A, ref), 1e-14);
    // Keeping zeros guarantees that every position touched by the first scatter is still in the
    // pattern for the second, which can't add new ones.
    A.Finalize(0);
    // Neither matrix is reset, so both now hold twice the assembled values.
    scatter(A, ref); // CSR form, same pattern
    EXPECT_LT(MaxDiff(A, ref), 1e-14);
    ExpectSortedRows(A);
}
} // namespace test_sparsemat
