/*
 * Checks block vectors, block operators, block preconditioners and operator handles on systems
 * small enough to assemble densely. Offsets arrays split the vectors and operators into blocks,
 * and the blocks point to matrices that live on the test's stack. Block results are compared with
 * a dense matrix holding the same entries, or multiplied back to recover the input. The vector and
 * handle tests look at aliasing and ownership instead: what is shared, what is copied and what
 * gets deleted.
 */
#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/handle.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <gtest/gtest.h>

using namespace fem;

namespace {
// The extra 5 on the diagonal helps keep the square blocks well conditioned. Filled(2, 2, 1.0) is
// [[6, -1], [2, 5]] with determinant 32, so the inverses used below exist.
DenseMatrix Filled(int h, int w, double base) {
    DenseMatrix M(h, w);
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++)
            M(i, j) = base + i - 2.0 * j + (i == j ? 5.0 : 0.0);
    return M;
}
} // namespace

TEST(BlockVector, BlocksAliasTheParent) {
    // Offsets hold one entry more than there are blocks: {0, 2, 5} means entries 0-1 and 2-4.
    const Array<int> offsets{0, 2, 5};
    BlockVector v(offsets);
    EXPECT_EQ(v.Size(), 5);
    EXPECT_EQ(v.NumBlocks(), 2);
    EXPECT_EQ(v.BlockSize(1), 3);
    v.GetBlock(1) = 7.0;
    v.GetBlock(0)[1] = -1.0;
    EXPECT_EQ(v[1], -1.0);
    EXPECT_EQ(v[4], 7.0);
    // A view over an existing vector.
    Vector base{1, 2, 3, 4, 5, 6};
    // The view starts at entry 1 of base, so its block 0 covers base[1] and base[2], and its block
    // 1 begins at base[3].
    BlockVector view(base, 1, offsets);
    view.GetBlock(0)[0] = 20;
    EXPECT_EQ(base[1], 20.0);
    // A copy owns its storage and its blocks point into it.
    BlockVector copy(view);
    copy.GetBlock(1)[0] = 99;
    EXPECT_EQ(copy[2], 99.0);
    EXPECT_EQ(base[3], 4.0);
    Vector blk;
    copy.GetBlockView(1, blk);
    EXPECT_EQ(blk[0], 99.0);
    // Decreasing offsets would give a block of negative size and are refused.
    EXPECT_THROW(BlockVector(Array<int>{0, 3, 2}), ErrorException);
}

TEST(BlockOperator, ActsAsTheAssembledBlockMatrix) {
    // [[A, c B], [0, D]] with a rectangular row/column split.
    const Array<int> rows{0, 2, 5}, cols{0, 3, 5};
    DenseMatrix A = Filled(2, 3, 1.0), B = Filled(2, 2, -1.0), D = Filled(3, 2, 0.5);
    BlockOperator op(rows, cols);
    op.SetBlock(0, 0, &A);
    op.SetBlock(0, 1, &B, 2.0);
    op.SetBlock(1, 1, &D);
    EXPECT_TRUE(op.IsZeroBlock(1, 0));
    EXPECT_EQ(op.GetBlockCoef(0, 1), 2.0);
    EXPECT_THROW(op.GetBlock(1, 0), ErrorException);
    EXPECT_THROW(op.SetBlock(1, 0, &A), ErrorException); // wrong size for that block

    // Block (1, 0) is never written, so the reference relies on a new matrix starting at zero.
    DenseMatrix full(5, 5);
    full.CopyMN(A, 0, 0);
    DenseMatrix B2(B);
    B2 *= 2.0;
    // The second block column starts at column 3 and the second block row at row 2, as in the
    // offsets.
    full.CopyMN(B2, 0, 3);
    full.CopyMN(D, 2, 3);
    Vector x(5), y, yref, t(5), z, zref;
    x.Randomize(1);
    t.Randomize(2);
    op.Mult(x, y);
    full.Mult(x, yref);
    y -= yref;
    EXPECT_LT(y.Normlinf(), 1e-14);
    op.MultTranspose(t, z);
    full.MultTranspose(t, zref);
    z -= zref;
    EXPECT_LT(z.Normlinf(), 1e-14);
}

TEST(BlockPreconditioners, DiagonalAndLowerTriangularSolves) {
    const Array<int> offsets{0, 2, 4};
    DenseMatrix A = Filled(2, 2, 1.0), C = Filled(2, 2, 3.0), L = Filled(2, 2, -2.0);
    DenseMatrixInverse Ainv(A), Cinv(C);
    Vector x(4);
    x.Randomize(5);

    // Missing diagonal blocks act as the identity.
    BlockDiagonalPreconditioner diag(offsets);
    diag.SetDiagonalBlock(0, &Ainv);
    Vector y(4), Ay(2);
    diag.Mult(x, y);
    // These vectors view the first two entries of y and x, so A y0 = x0 is tested on the first
    // block alone.
    Vector y0(y.GetData(), 2), x0(x.GetData(), 2);
    A.Mult(y0, Ay);
    Ay -= x0;
    EXPECT_LT(Ay.Normlinf(), 1e-14);
    EXPECT_EQ(y[2], x[2]);
    EXPECT_EQ(y[3], x[3]);

    // Lower triangular: y = [[A, 0], [L, C]]^{-1} x.
    BlockLowerTriangularPreconditioner lower(offsets);
    lower.SetDiagonalBlock(0, &Ainv);
    lower.SetDiagonalBlock(1, &Cinv);
    lower.SetBlock(1, 0, &L);
    EXPECT_THROW(lower.SetBlock(0, 1, &L), ErrorException);
    // Forward substitution: the first block solves A y0 = x0, and the second solves C y1 = x1 - L
    // y0, so the first result must be ready before the second solve.
    lower.Mult(x, y);
    DenseMatrix full(4, 4);
    full.CopyMN(A, 0, 0);
    full.CopyMN(L, 2, 0);
    full.CopyMN(C, 2, 2);
    Vector r;
    full.Mult(y, r);
    r -= x;
    EXPECT_LT(r.Normlinf(), 1e-13);

    // As a preconditioner of FGMRES on the block system it is exact: one iteration.
    BlockOperator op(offsets);
    op.SetBlock(0, 0, &A);
    op.SetBlock(1, 0, &L);
    op.SetBlock(1, 1, &C);
    FGMRESSolver fg;
    fg.SetOperator(op);
    fg.SetPreconditioner(lower);
    fg.SetRelTol(1e-12);
    fg.SetMaxIter(10);
    Vector sol(4);
    sol = 0.0;
    fg.Mult(x, sol);
    EXPECT_TRUE(fg.GetConverged());
    EXPECT_EQ(fg.GetNumIterations(), 1);
}

TEST(OperatorHandle, OwnershipAndTypes) {
    OperatorHandle h(Operator::FEM_SPARSEMAT);
    EXPECT_EQ(h.Type(), Operator::FEM_SPARSEMAT);
    auto* S = new SparseMatrix(Vector{1, 2});
    h.Reset(S);
    EXPECT_TRUE(h.OwnsOperator());
    EXPECT_EQ(h.As<SparseMatrix>(), S);
    EXPECT_EQ(h.Is<DenseMatrix>(), nullptr);
    EXPECT_EQ(h.Type(), Operator::FEM_SPARSEMAT);
    DenseMatrix D(2);
    // D lives on the stack, so the handle must not own it; deleting it would be invalid.
    h.Reset(&D, false); // deletes S, borrows D
    EXPECT_FALSE(h.OwnsOperator());
    EXPECT_EQ(h.Type(), Operator::ANY_TYPE);
    h.Clear();
    EXPECT_EQ(h.Ptr(), nullptr);
}
