// SparseMatrix: built entry by entry in an editable form (Add accumulates), then finalised into
// compressed sparse rows (CSR) with sorted columns. A CSR matrix may also be given directly (its
// arrays taken with optional ownership; entry order and duplicates are then kept). The free
// functions form products, sums, transposes and Galerkin triple products as new CSR matrices.
#pragma once

#include "Fem/linalg/densemat.hpp"

#include <memory>
#include <vector>

namespace fem {

class SparseMatrix : public Matrix {
public:
    /// An empty matrix (no rows, no CSR).
    SparseMatrix();
    /// An editable nrows x ncols matrix (ncols < 0 means square).
    explicit SparseMatrix(int nrows, int ncols = -1);
    /// Takes the CSR arrays (new[]-allocated when owned). Entry order and duplicates are kept.
    SparseMatrix(int* i, int* j, double* data, int m, int n, bool ownij = true, bool owna = true,
                 bool issorted = false);
    /// A deep copy (editable or CSR as mat is); copy_graph = false is not offered and throws.
    SparseMatrix(const SparseMatrix& mat, bool copy_graph = true);
    /// The diagonal matrix diag(v), finalised.
    explicit SparseMatrix(const Vector& v);
    SparseMatrix(SparseMatrix&& mat) noexcept;
    ~SparseMatrix() override;

    /// Deep copy.
    SparseMatrix& operator=(const SparseMatrix& rhs);
    SparseMatrix& operator=(SparseMatrix&& rhs) noexcept;
    /// Sets every stored value to a.
    SparseMatrix& operator=(double a);

    int Size() const { return Height(); }
    void Clear();
    void Swap(SparseMatrix& other) noexcept;
    /// True when the matrix is in CSR form.
    bool Finalized() const { return I_ != nullptr; }
    /// True when there are neither rows nor CSR arrays.
    bool Empty() const { return height == 0 && !Finalized() && rows_.empty(); }
    bool ColumnsAreSorted() const { return sorted_; }
    void SetWidth(int width_ = -1);

    int* GetI() { return I_; }
    int* GetJ() { return J_; }
    double* GetData() { return A_; }
    const int* GetI() const { return I_; }
    const int* GetJ() const { return J_; }
    const double* GetData() const { return A_; }
    const int* HostReadI() const { return I_; }
    const int* HostReadJ() const { return J_; }
    const double* HostReadData() const { return A_; }
    const int* ReadI(bool = true) const { return I_; }
    const int* ReadJ(bool = true) const { return J_; }
    const double* ReadData(bool = true) const { return A_; }
    double* HostReadWriteData() { return A_; }
    double* ReadWriteData(bool = true) { return A_; }
    double* WriteData(bool = true) { return A_; }
    /// Release the CSR arrays to the caller (who must delete[] them).
    void LoseData();
    void SetGraphOwner(bool ownij) { own_graph_ = ownij; }
    void SetDataOwner(bool owna) { own_data_ = owna; }
    bool OwnsGraph() const { return own_graph_; }
    bool OwnsData() const { return own_data_; }

    int NumNonZeroElems() const;
    int RowSize(int i) const;
    int MaxRowSize() const;
    int* GetRowColumns(int row);
    const int* GetRowColumns(int row) const;
    double* GetRowEntries(int row);
    const double* GetRowEntries(int row) const;
    void GetRow(int row, Array<int>& cols, Vector& srow) const;
    void SortColumnIndices();

    /// A reference to entry (i, j); absent entries abort (the const form reads them as 0).
    double& Elem(int i, int j) override;
    const double& Elem(int i, int j) const override;
    double& operator()(int i, int j) { return Elem(i, j); }
    const double& operator()(int i, int j) const { return Elem(i, j); }
    /// Sparse matrices have no direct inverse here: this aborts.
    MatrixInverse* Inverse() const override;

    // Building.
    /// a_ij += v. An editable matrix creates the entry; a CSR matrix must already hold it.
    void Add(const int i, const int j, const double v);
    /// a_ij = v (same rules as Add).
    void Set(const int i, const int j, const double v);
    /// Adds subm at the signed rows and columns (sign = product of the dof signs). With skip_zeros,
    /// exact zeros create no entries (skip_zeros = 1 keeps zero diagonal entries when rows == cols).
    void AddSubMatrix(const Array<int>& rows, const Array<int>& cols, const DenseMatrix& subm,
                      int skip_zeros = 1);
    void SetSubMatrix(const Array<int>& rows, const Array<int>& cols, const DenseMatrix& subm,
                      int skip_zeros = 1);
    void SetSubMatrixTranspose(const Array<int>& rows, const Array<int>& cols, const DenseMatrix& subm,
                               int skip_zeros = 1);
    void AddRow(const int row, const Array<int>& cols, const Vector& srow);
    void SetRow(const int row, const Array<int>& cols, const Vector& srow);
    /// Builds the sorted CSR form. skip_zeros: 0 keeps all entries, 1 drops exact zeros off the
    /// diagonal, 2 drops all zeros. fix_empty_rows puts a 0.0 diagonal entry into empty rows.
    void Finalize(int skip_zeros, bool fix_empty_rows);
    void Finalize(int skip_zeros = 1) override { Finalize(skip_zeros, false); }

    // Actions.
    void Mult(const Vector& x, Vector& y) const override;
    void AddMult(const Vector& x, Vector& y, const double a = 1.0) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;
    void AddMultTranspose(const Vector& x, Vector& y, const double a = 1.0) const override;
    void AbsMult(const Vector& x, Vector& y) const override;
    void AbsMultTranspose(const Vector& x, Vector& y) const override;
    /// y_i = 1 when some a_ij != 0 has x_j != 0, else 0.
    void BooleanMult(const Array<int>& x, Array<int>& y) const;
    /// x^T A y
    double InnerProduct(const Vector& x, const Vector& y) const;
    /// The diagonal (duplicates summed).
    void GetDiag(Vector& d) const;
    void AssembleDiagonal(Vector& diag) const override { GetDiag(diag); }
    void ToDenseMatrix(DenseMatrix& B) const;
    Type GetType() const override { return FEM_SPARSEMAT; }

    // Scaling.
    /// A = diag(sl) A
    void ScaleRows(const Vector& sl);
    /// A = A diag(sr)
    void ScaleColumns(const Vector& sr);
    SparseMatrix& operator*=(double a);
    SparseMatrix& operator+=(const SparseMatrix& B);
    /// this += a B, on this matrix's pattern (B's entries must be present in it).
    void Add(const double a, const SparseMatrix& B);
    double MaxNorm() const;
    /// max |a_ij - a_ji| over the stored entries.
    double IsSymmetric() const;

    // Elimination of essential rows and columns. The pattern must be structurally symmetric.
    /// rhs_i -= a_ik sol for i != k; row and column k are zeroed; then by the policy
    /// a_kk = 1 and rhs_k = sol (DIAG_ONE), a_kk kept and rhs_k = a_kk sol (DIAG_KEEP), or
    /// a_kk = 0 and rhs_k = 0 (DIAG_ZERO).
    void EliminateRowCol(int k, const double sol, Vector& rhs, DiagonalPolicy dpolicy = DIAG_ONE);
    void EliminateRowCol(int k, DiagonalPolicy dpolicy = DIAG_ONE);
    /// As above; the removed part goes into Ae so that the original matrix equals this + Ae.
    void EliminateRowCol(int k, SparseMatrix& Ae, DiagonalPolicy dpolicy = DIAG_ONE);
    /// Zeroes row k and sets its diagonal by the policy (DIAG_KEEP keeps it).
    void EliminateRow(int k, DiagonalPolicy dpolicy = DIAG_ZERO);
    /// Zeroes column k (for every row), keeping the diagonal by the policy.
    void EliminateCol(int k, DiagonalPolicy dpolicy = DIAG_ZERO);
    /// Zeroes every column j with cols[j] != 0; with x and b, first b_i -= a_ij x_j.
    void EliminateCols(const Array<int>& cols, const Vector* x = nullptr, Vector* b = nullptr);
    /// a_kk = 1 for each row k with no entry larger than threshold in magnitude.
    void EliminateZeroRows(const double threshold = 1e-12);
    void SetDiagIdentity();

    void PrintMatlab(std::ostream& out, int n = 0, int m = 0) const override;
    void PrintMatlab(std::ostream& out = std::cout) const { PrintMatlab(out, 0, 0); }
    void PrintCSR(std::ostream& out) const;
    void Print(std::ostream& out = std::cout, int width = 4) const override;

private:
    struct Entry {
        int col;
        double val;
    };
    void VerifyFinalized(const char* what) const;
    void VerifyRow(int i, const char* what) const;
    /// Position of (i, j) in the CSR arrays, or -1.
    int FindCSR(int i, int j) const;
    /// The entry (i, j) of an editable row, created when create is set (nullptr otherwise).
    Entry* FindEditable(int i, int j, bool create);
    void FreeCSR();
    /// AddSubMatrix / SetSubMatrix on the editable form.
    void ScatterEditable(const Array<int>& rows, const Array<int>& cols, const DenseMatrix& subm,
                         int skip_zeros, bool transpose, bool add);

    // Editable form: one unsorted list per row (empty once finalised).
    std::vector<std::vector<Entry>> rows_;
    // Scratch of the block scatter: the position of each column in the row being filled, else -1.
    std::vector<int> col_pos_;
    // CSR form.
    int* I_ = nullptr;
    int* J_ = nullptr;
    double* A_ = nullptr;
    bool own_graph_ = true;
    bool own_data_ = true;
    bool sorted_ = false;
};

/// A^T, finalised with sorted columns (new, owned by the caller).
SparseMatrix* Transpose(const SparseMatrix& A);
/// A B (new, owned by the caller, sorted columns).
SparseMatrix* Mult(const SparseMatrix& A, const SparseMatrix& B, SparseMatrix* OAB = nullptr);
/// A^T B
SparseMatrix* TransposeMult(const SparseMatrix& A, const SparseMatrix& B);
/// A + B on the union pattern.
SparseMatrix* Add(const SparseMatrix& A, const SparseMatrix& B);
/// a A + b B on the union pattern.
SparseMatrix* Add(double a, const SparseMatrix& A, double b, const SparseMatrix& B);
/// Sum of a list of matrices.
SparseMatrix* Add(Array<SparseMatrix*>& Ai);
/// R^T A R
SparseMatrix* RAP(const SparseMatrix& A, const SparseMatrix& R, SparseMatrix* ORAP = nullptr);
/// Rt^T A P
SparseMatrix* RAP(const SparseMatrix& Rt, const SparseMatrix& A, const SparseMatrix& P);
/// A B for sparse A (m x k) and dense B (k x n): a new dense m x n matrix owned by the caller.
DenseMatrix* Mult(const SparseMatrix& A, DenseMatrix& B);

} // namespace fem
