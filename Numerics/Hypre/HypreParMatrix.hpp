#pragma once
// HypreParMatrix: a single-process HYPRE ParCSR matrix as a fem::Operator. The whole matrix is the
// ParCSR matrix's diagonal block; the off-diagonal block is always empty. Products go through
// HYPRE's matrix-vector product, everything else works on the diagonal block's CSR arrays.
#include "Fem/general/array.hpp"
#include "Fem/linalg/operator.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"
#include "Numerics/Hypre/TeamChooser.hpp"

#include <memory>

struct hypre_IJMatrix_struct;
struct hypre_ParCSRMatrix_struct;

namespace fem {

class HypreParMatrix : public Operator {
public:
    HypreParMatrix() = default;
    /// Copies a finalised serial matrix (entry order kept; the diagonal entry of each row of a square
    /// matrix moved to the front of its row).
    explicit HypreParMatrix(const SparseMatrix& source);
    /// Takes over a finalised serial matrix's rows instead of copying them: the same matrix as the copy
    /// (each row's diagonal entry moved to its front in place), without a second set of arrays. source is
    /// left empty.
    explicit HypreParMatrix(SparseMatrix&& source);
    HypreParMatrix(const HypreParMatrix& other);
    HypreParMatrix& operator=(const HypreParMatrix&) = delete;
    ~HypreParMatrix() override;

    /// Shares other's HYPRE matrix without owning it; other must outlive this matrix.
    void MakeRef(const HypreParMatrix& other);
    operator hypre_ParCSRMatrix_struct*() const { return a_; }
    bool IsEmpty() const { return a_ == nullptr; }

    int NNZ() const;
    int GetNumRows() const { return Height(); }
    int GetNumCols() const { return Width(); }
    int GetGlobalNumRows() const { return Height(); }
    int GetGlobalNumCols() const { return Width(); }
    HypreParVector* NewDomainVector() const;
    HypreParVector* NewRangeVector() const;
    void GetDiag(Vector& diag) const;
    void AssembleDiagonal(Vector& diag) const override { GetDiag(diag); }

    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;
    void AddMult(const Vector& x, Vector& y, const double a = 1.0) const override;
    void AddMultTranspose(const Vector& x, Vector& y, const double a = 1.0) const override;
    using Operator::AbsMultTranspose;
    /// y = b y + a |A|^T x.
    void AbsMultTranspose(double a, const Vector& x, double b, Vector& y) const;

    /// A new matrix (caller owns) holding the transpose.
    HypreParMatrix* Transpose() const;
    HypreParMatrix& operator*=(double s);

    /// Zeroes the listed rows and columns in place, with 1 (DIAG_ONE) or 0 (DIAG_ZERO) on the stored
    /// diagonal of the listed rows; the pattern does not change.
    void EliminateBC(const Array<int>& indices, DiagonalPolicy policy);
    /// EliminateBC with DIAG_ONE; returns a new empty matrix (the eliminated part is not kept).
    HypreParMatrix* EliminateRowsCols(const Array<int>& indices);
    void EliminateRows(const Array<int>& rows);
    /// Zeroes the listed columns; returns a new empty matrix.
    HypreParMatrix* EliminateCols(const Array<int>& cols);

    void destroy();

private:
    void copyRows(const SparseMatrix& source);
    void update_sizes_from_parcsr();
    void require_matrix() const;

    // The rows taken over from a serial matrix, which the diagonal block points into (HYPRE does not own
    // them: they are freed here, after HYPRE's matrix).
    std::unique_ptr<SparseMatrix> rows_;
    hypre_IJMatrix_struct* ij_ = nullptr;
    hypre_ParCSRMatrix_struct* a_ = nullptr;
    bool ownsIJ_ = false;
    bool ownsMatrix_ = false;
    // The team of the threaded product, chosen by its timings (the sum of each row does not depend on it).
    mutable TeamChooser productTeam_;
};

/// a A + b B (caller owns).
HypreParMatrix* Add(double a, const HypreParMatrix& A, double b, const HypreParMatrix& B);
/// P^T A P (caller owns).
HypreParMatrix* RAP(const HypreParMatrix* A, const HypreParMatrix* P);
/// The block matrix of the given blocks (null blocks are zero); caller owns.
HypreParMatrix* HypreParMatrixFromBlocks(const Array2D<const HypreParMatrix*>& blocks);
HypreParMatrix* HypreParMatrixFromBlocks(const Array2D<HypreParMatrix*>& blocks);

} // namespace fem

namespace ostrel {

/// A serial copy of the matrix (repeated positions summed).
std::unique_ptr<fem::SparseMatrix> toSparseMatrix(const fem::HypreParMatrix& A);
/// P^T (A P).
std::unique_ptr<fem::SparseMatrix> serialRAP(const fem::SparseMatrix& A, const fem::SparseMatrix& P);
/// R^T (A P).
std::unique_ptr<fem::SparseMatrix> serialRAP(const fem::SparseMatrix& R, const fem::SparseMatrix& A,
                                             const fem::SparseMatrix& P);
/// Gives every row without a stored entry the entry 1 on its diagonal.
void ensureNoEmptyRows(fem::SparseMatrix& A);

} // namespace ostrel
