// Block operators: BlockOperator acts as y_i = sum_j c_ij A_ij x_j on vectors split by offsets
// (a missing block is zero); the block preconditioners apply a block-diagonal or block lower-
// triangular solve, where a missing diagonal block acts as the identity.
#pragma once

#include "Fem/linalg/blockvector.hpp"
#include "Fem/linalg/operator.hpp"

namespace fem {

class BlockOperator : public Operator {
public:
    /// Square blocks on both sides: the same offsets for rows and columns.
    explicit BlockOperator(const Array<int>& offsets);
    BlockOperator(const Array<int>& row_offsets, const Array<int>& col_offsets);
    ~BlockOperator() override;
    BlockOperator(const BlockOperator&) = delete;
    BlockOperator& operator=(const BlockOperator&) = delete;

    /// Sets block (i, j) to c * op (op not owned unless owns_blocks); its size must match the offsets.
    void SetBlock(int iRow, int iCol, Operator* op, double c = 1.0);
    void SetDiagonalBlock(int iblock, Operator* op, double c = 1.0) { SetBlock(iblock, iblock, op, c); }

    int NumRowBlocks() const { return nRowBlocks; }
    int NumColBlocks() const { return nColBlocks; }
    bool IsZeroBlock(int i, int j) const { return op(i, j) == nullptr; }
    /// Block (i, j); a zero block throws.
    Operator& GetBlock(int i, int j);
    const Operator& GetBlock(int i, int j) const;
    double GetBlockCoef(int i, int j) const { return coef(i, j); }
    void SetBlockCoef(int i, int j, double c) { coef(i, j) = c; }
    Array<int>& RowOffsets() { return row_offsets; }
    Array<int>& ColOffsets() { return col_offsets; }
    const Array<int>& RowOffsets() const { return row_offsets; }
    const Array<int>& ColOffsets() const { return col_offsets; }

    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;
    void AddMult(const Vector& x, Vector& y, const double a = 1.0) const override;

    /// When nonzero, the blocks are deleted with this operator.
    int owns_blocks = 0;

private:
    void VerifyBlock(int i, int j, const char* what) const;

    int nRowBlocks, nColBlocks;
    Array<int> row_offsets, col_offsets;
    Array2D<Operator*> op;
    Array2D<double> coef;
    mutable Vector xcopy, tmp;
};

/// y_i = D_i x_i, with D_i the identity where no block is set.
class BlockDiagonalPreconditioner : public Solver {
public:
    explicit BlockDiagonalPreconditioner(const Array<int>& offsets);
    ~BlockDiagonalPreconditioner() override;
    BlockDiagonalPreconditioner(const BlockDiagonalPreconditioner&) = delete;
    BlockDiagonalPreconditioner& operator=(const BlockDiagonalPreconditioner&) = delete;

    /// op (not owned unless owns_blocks) must be square of the block's size.
    void SetDiagonalBlock(int iblock, Operator* op);
    /// The blocks are set individually; this does nothing.
    void SetOperator(const Operator&) override {}
    int NumBlocks() const { return nBlocks; }
    Operator& GetDiagonalBlock(int iblock);
    const Array<int>& Offsets() const { return offsets; }
    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;

    int owns_blocks = 0;

private:
    int nBlocks;
    Array<int> offsets;
    Array<Operator*> ops;
};

/// Block forward substitution: y_i = D_i (x_i - sum_{j<i} A_ij y_j), D_i the identity where unset.
class BlockLowerTriangularPreconditioner : public Solver {
public:
    explicit BlockLowerTriangularPreconditioner(const Array<int>& offsets);
    ~BlockLowerTriangularPreconditioner() override;
    BlockLowerTriangularPreconditioner(const BlockLowerTriangularPreconditioner&) = delete;
    BlockLowerTriangularPreconditioner& operator=(const BlockLowerTriangularPreconditioner&) = delete;

    void SetDiagonalBlock(int iblock, Operator* op);
    /// A strictly lower block (i > j).
    void SetBlock(int iRow, int iCol, Operator* op);
    void SetOperator(const Operator&) override {}
    int NumBlocks() const { return nBlocks; }
    Operator& GetBlock(int iblock, int jblock);
    const Array<int>& Offsets() const { return offsets; }
    void Mult(const Vector& x, Vector& y) const override;

    int owns_blocks = 0;

private:
    int nBlocks;
    Array<int> offsets;
    Array2D<Operator*> ops;
};

} // namespace fem
