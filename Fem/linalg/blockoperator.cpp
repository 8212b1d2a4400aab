/*
 * Applies operators made of blocks by laying views over the parts of x and y that the offsets mark
 * out and passing these to the operator of each block. Blocks are set one at a time and their
 * sizes are checked then, so the loops that apply them do not check again. A null entry is skipped
 * as zero in BlockOperator and below the diagonal of the triangular preconditioner, but on a
 * preconditioner's diagonal it acts as the identity. In all three classes owns_blocks decides
 * whether replaced and remaining blocks are deleted.
 */
#include "Fem/linalg/blockoperator.hpp"

namespace fem {

namespace {
// n blocks take n + 1 offsets: {0, 3, 5} describes blocks of sizes 3 and 2. Equal neighbours are
// allowed and make an empty block.
void VerifyOffsets(const Array<int>& offsets, const char* who) {
    FEM_VERIFY(offsets.Size() >= 1 && offsets[0] == 0, who << ": offsets must start at 0");
    for (int i = 0; i + 1 < offsets.Size(); i++)
        FEM_VERIFY(offsets[i] <= offsets[i + 1], who << ": offsets decrease at block " << i);
}

void VerifySquareBlock(const Operator* op, int size, int iblock, const char* who) {
    // Null is accepted, since it is how a caller unsets a diagonal block.
    if (!op) return;
    FEM_VERIFY(op->Height() == size && op->Width() == size, who << ": diagonal block " << iblock << " is "
                                                                << op->Height() << " x " << op->Width()
                                                                << ", expected " << size << " x " << size);
}

/// y_i = op_i x_i (or op_iᵀ x_i) block by block; a missing block acts as the identity.
void ApplyDiagonalBlocks(int nblocks, const Array<int>& offsets, const Array<Operator*>& ops, bool transpose,
                         const Vector& x, Vector& y) {
    // Both are views moved along x and y, so what a block writes to yb lands directly in y.
    Vector xb, yb;
    for (int i = 0; i < nblocks; i++) {
        const int n = offsets[i + 1] - offsets[i];
        xb.SetDataAndSize(x.GetData() + offsets[i], n);
        yb.SetDataAndSize(y.GetData() + offsets[i], n);
        if (!ops[i]) {
            yb = xb;
        } else if (transpose) {
            ops[i]->MultTranspose(xb, yb);
        } else {
            ops[i]->Mult(xb, yb);
        }
    }
}
} // namespace

BlockOperator::BlockOperator(const Array<int>& offsets) : BlockOperator(offsets, offsets) {}

// The block counts are declared before op and coef in the class, so they are already set when they
// size those arrays. The last offsets give the height and width of the whole operator.
BlockOperator::BlockOperator(const Array<int>& row_offsets_, const Array<int>& col_offsets_)
    : Operator(row_offsets_.Last(), col_offsets_.Last()), nRowBlocks(row_offsets_.Size() - 1),
      nColBlocks(col_offsets_.Size() - 1), row_offsets(row_offsets_), col_offsets(col_offsets_),
      op(nRowBlocks, nColBlocks), coef(nRowBlocks, nColBlocks) {
    VerifyOffsets(row_offsets, "BlockOperator");
    VerifyOffsets(col_offsets, "BlockOperator");
    // A block whose coefficient was never set reads as having coefficient 1.
    coef = 1.0;
}

// Each entry is deleted separately, so with owns_blocks set an operator may stand in one block
// only.
BlockOperator::~BlockOperator() {
    if (!owns_blocks) return;
    for (int i = 0; i < nRowBlocks; i++)
        for (int j = 0; j < nColBlocks; j++)
            delete op(i, j);
}

void BlockOperator::VerifyBlock(int i, int j, const char* what) const {
    FEM_VERIFY(i >= 0 && i < nRowBlocks && j >= 0 && j < nColBlocks,
               "BlockOperator::" << what << ": block (" << i << ", " << j << ") outside " << nRowBlocks
                                 << " x " << nColBlocks << " blocks");
}

// With row and column offsets {0, 3, 5}, block (0, 1) must be 3 x 2. A null opt makes the block
// zero and skips the size check.
void BlockOperator::SetBlock(int iRow, int iCol, Operator* opt, double c) {
    VerifyBlock(iRow, iCol, "SetBlock");
    if (opt) {
        const int h = row_offsets[iRow + 1] - row_offsets[iRow];
        const int w = col_offsets[iCol + 1] - col_offsets[iCol];
        FEM_VERIFY(opt->Height() == h && opt->Width() == w, "BlockOperator::SetBlock: block ("
                                                                << iRow << ", " << iCol << ") is "
                                                                << opt->Height() << " x " << opt->Width()
                                                                << ", expected " << h << " x " << w);
    }
    // Setting the same operator again, for instance with a new coefficient, must not delete it,
    // hence the pointer comparison.
    if (owns_blocks && op(iRow, iCol) && op(iRow, iCol) != opt) delete op(iRow, iCol);
    op(iRow, iCol) = opt;
    coef(iRow, iCol) = c;
}

Operator& BlockOperator::GetBlock(int i, int j) {
    VerifyBlock(i, j, "GetBlock");
    // A reference cannot stand for a missing block, so callers that may meet one should ask
    // IsZeroBlock first.
    FEM_VERIFY(op(i, j) != nullptr, "BlockOperator::GetBlock: block (" << i << ", " << j << ") is zero");
    return *op(i, j);
}

const Operator& BlockOperator::GetBlock(int i, int j) const {
    VerifyBlock(i, j, "GetBlock");
    FEM_VERIFY(op(i, j) != nullptr, "BlockOperator::GetBlock: block (" << i << ", " << j << ") is zero");
    return *op(i, j);
}

void BlockOperator::Mult(const Vector& x, Vector& y) const {
    // AddMult checks the size of y and adds to its contents, so y is sized and zeroed first.
    y.SetSize(height);
    y = 0.0;
    AddMult(x, y, 1.0);
}

// Adds a * c_ij * A_ij x_j to y_i for each block that is set, keeping what y held. With a = 2 and
// a coefficient of 0.5, A_ij x_j is added once.
void BlockOperator::AddMult(const Vector& x, Vector& y, const double a) const {
    FEM_VERIFY(x.Size() == width && y.Size() == height, "BlockOperator::AddMult: x has size "
                                                            << x.Size() << " and y " << y.Size()
                                                            << ", expected " << width << " and " << height);
    // xcopy and tmp are mutable members that MultTranspose uses as well, so one BlockOperator must
    // not be applied by two threads at once.
    xcopy = x; // y may alias x
    Vector xb, yb;
    for (int i = 0; i < nRowBlocks; i++) {
        yb.SetDataAndSize(y.GetData() + row_offsets[i], row_offsets[i + 1] - row_offsets[i]);
        for (int j = 0; j < nColBlocks; j++) {
            if (!op(i, j)) continue;
            xb.SetDataAndSize(xcopy.GetData() + col_offsets[j], col_offsets[j + 1] - col_offsets[j]);
            // The block's Mult writes its result to tmp rather than to yb, which holds the sum
            // over the earlier columns.
            tmp.SetSize(yb.Size());
            op(i, j)->Mult(xb, tmp);
            yb.Add(a * coef(i, j), tmp);
        }
    }
}

// Computes y_j as the sum over i of c_ij times the transpose of A_ij applied to x_i. The loops are
// therefore swapped: columns split y and rows split x.
void BlockOperator::MultTranspose(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == height,
               "BlockOperator::MultTranspose: x has size " << x.Size() << ", expected " << height);
    // The copy is taken before y is resized and zeroed, so y may be the same vector as x.
    xcopy = x;
    y.SetSize(width);
    y = 0.0;
    Vector xb, yb;
    for (int j = 0; j < nColBlocks; j++) {
        yb.SetDataAndSize(y.GetData() + col_offsets[j], col_offsets[j + 1] - col_offsets[j]);
        for (int i = 0; i < nRowBlocks; i++) {
            if (!op(i, j)) continue;
            xb.SetDataAndSize(xcopy.GetData() + row_offsets[i], row_offsets[i + 1] - row_offsets[i]);
            tmp.SetSize(yb.Size());
            op(i, j)->MultTranspose(xb, tmp);
            yb.Add(coef(i, j), tmp);
        }
    }
}

BlockDiagonalPreconditioner::BlockDiagonalPreconditioner(const Array<int>& offsets_)
    : Solver(offsets_.Last()), nBlocks(offsets_.Size() - 1), offsets(offsets_), ops(nBlocks) {
    VerifyOffsets(offsets, "BlockDiagonalPreconditioner");
    // Every block starts unset, so the preconditioner is the identity until SetDiagonalBlock is
    // called.
    ops = nullptr;
}

BlockDiagonalPreconditioner::~BlockDiagonalPreconditioner() {
    if (owns_blocks)
        for (Operator* o : ops)
            delete o;
}

// Passing null turns the block back into the identity. An owned operator that is replaced by a
// different one is deleted here.
void BlockDiagonalPreconditioner::SetDiagonalBlock(int iblock, Operator* op) {
    FEM_VERIFY(iblock >= 0 && iblock < nBlocks,
               "BlockDiagonalPreconditioner: block " << iblock << " outside [0, " << nBlocks << ")");
    VerifySquareBlock(op, offsets[iblock + 1] - offsets[iblock], iblock, "BlockDiagonalPreconditioner");
    if (owns_blocks && ops[iblock] && ops[iblock] != op) delete ops[iblock];
    ops[iblock] = op;
}

Operator& BlockDiagonalPreconditioner::GetDiagonalBlock(int iblock) {
    // The range tests come first so that ops is not read out of bounds. An identity block has no
    // operator to return and throws as well.
    FEM_VERIFY(iblock >= 0 && iblock < nBlocks && ops[iblock],
               "BlockDiagonalPreconditioner: block " << iblock << " is not set");
    return *ops[iblock];
}

void BlockDiagonalPreconditioner::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == height,
               "BlockDiagonalPreconditioner::Mult: x has size " << x.Size() << ", expected " << height);
    FEM_VERIFY(x.GetData() != y.GetData(), "BlockDiagonalPreconditioner::Mult: x and y must not alias");
    y.SetSize(height);
    ApplyDiagonalBlocks(nBlocks, offsets, ops, false, x, y);
}

// Transposing a block-diagonal operator leaves each block in its place, so the same offsets serve
// and only the call made on each block changes.
void BlockDiagonalPreconditioner::MultTranspose(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.GetData() != y.GetData(),
               "BlockDiagonalPreconditioner::MultTranspose: x and y must not alias");
    y.SetSize(height);
    ApplyDiagonalBlocks(nBlocks, offsets, ops, true, x, y);
}

// ops is a full square array, but the setters reach only its diagonal and the part below it.
BlockLowerTriangularPreconditioner::BlockLowerTriangularPreconditioner(const Array<int>& offsets_)
    : Solver(offsets_.Last()), nBlocks(offsets_.Size() - 1), offsets(offsets_), ops(nBlocks, nBlocks) {
    VerifyOffsets(offsets, "BlockLowerTriangularPreconditioner");
}

BlockLowerTriangularPreconditioner::~BlockLowerTriangularPreconditioner() {
    if (!owns_blocks) return;
    for (int i = 0; i < nBlocks; i++)
        for (int j = 0; j < nBlocks; j++)
            delete ops(i, j);
}

// The operator given here is applied as it is in Mult, not inverted, so it has to be the solve for
// its diagonal block.
void BlockLowerTriangularPreconditioner::SetDiagonalBlock(int iblock, Operator* op) {
    FEM_VERIFY(iblock >= 0 && iblock < nBlocks,
               "BlockLowerTriangularPreconditioner: block " << iblock << " outside [0, " << nBlocks << ")");
    VerifySquareBlock(op, offsets[iblock + 1] - offsets[iblock], iblock,
                      "BlockLowerTriangularPreconditioner");
    if (owns_blocks && ops(iblock, iblock) && ops(iblock, iblock) != op) delete ops(iblock, iblock);
    ops(iblock, iblock) = op;
}

// Unlike the diagonal entries, these are the matrix blocks themselves, whose products are
// subtracted from the right-hand side. They may be rectangular: with offsets {0, 3, 5}, block (1,
// 0) is 2 x 3.
void BlockLowerTriangularPreconditioner::SetBlock(int iRow, int iCol, Operator* op) {
    FEM_VERIFY(iRow >= 0 && iRow < nBlocks && iCol >= 0 && iCol < iRow,
               "BlockLowerTriangularPreconditioner::SetBlock: block (" << iRow << ", " << iCol
                                                                       << ") is not strictly lower");
    if (op) {
        const int h = offsets[iRow + 1] - offsets[iRow], w = offsets[iCol + 1] - offsets[iCol];
        FEM_VERIFY(op->Height() == h && op->Width() == w,
                   "BlockLowerTriangularPreconditioner::SetBlock: block ("
                       << iRow << ", " << iCol << ") is " << op->Height() << " x " << op->Width()
                       << ", expected " << h << " x " << w);
    }
    if (owns_blocks && ops(iRow, iCol) && ops(iRow, iCol) != op) delete ops(iRow, iCol);
    ops(iRow, iCol) = op;
}

Operator& BlockLowerTriangularPreconditioner::GetBlock(int iblock, int jblock) {
    FEM_VERIFY(iblock >= 0 && iblock < nBlocks && jblock >= 0 && jblock < nBlocks && ops(iblock, jblock),
               "BlockLowerTriangularPreconditioner: block (" << iblock << ", " << jblock << ") is not set");
    return *ops(iblock, jblock);
}

// Rows must run from first to last, because row i uses the finished y_j of the rows before it.
// With blocks of size 1, D_0 = 0.5, A_10 = 3, D_1 = 0.25 and x = (4, 10), y_0 is 2, the next
// right-hand side is 10 - 6 = 4 and y_1 is 1.
void BlockLowerTriangularPreconditioner::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == height, "BlockLowerTriangularPreconditioner::Mult: x has size "
                                       << x.Size() << ", expected " << height);
    FEM_VERIFY(x.GetData() != y.GetData(),
               "BlockLowerTriangularPreconditioner::Mult: x and y must not alias");
    y.SetSize(height);
    Vector xb, yb, yj, rhs, tmp;
    for (int i = 0; i < nBlocks; i++) {
        const int n = offsets[i + 1] - offsets[i];
        xb.SetDataAndSize(x.GetData() + offsets[i], n);
        yb.SetDataAndSize(y.GetData() + offsets[i], n);
        // rhs must be a copy, not a view, since the subtractions below would otherwise change x.
        rhs = xb;
        for (int j = 0; j < i; j++) {
            if (!ops(i, j)) continue;
            // Reads from y, not x: this part was completed in an earlier pass of the outer loop.
            yj.SetDataAndSize(y.GetData() + offsets[j], offsets[j + 1] - offsets[j]);
            tmp.SetSize(n);
            ops(i, j)->Mult(yj, tmp);
            rhs -= tmp;
        }
        if (ops(i, i)) {
            ops(i, i)->Mult(rhs, yb);
        } else {
            // Without a diagonal operator the reduced right-hand side is itself the result, so the
            // couplings to earlier blocks still count.
            yb = rhs;
        }
    }
}

} // namespace fem
