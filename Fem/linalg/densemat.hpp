// Dense matrices (column-major: entry (i, j) at i + Height()*j), their LU inverse, dense tensors
// (a stack of equally sized matrices) and the small-matrix kernels of element computations:
// adjugates, inverses, normals (CalcOrtho) and products.
#pragma once

#include "Fem/linalg/operator.hpp"

#include <vector>

namespace fem {

class DenseMatrixInverse;

class DenseMatrix : public Matrix {
public:
    DenseMatrix();
    /// s x s, zeroed.
    explicit DenseMatrix(int s);
    /// m x n, zeroed.
    DenseMatrix(int m, int n);
    /// A view of an h x w column-major block at d.
    DenseMatrix(double* d, int h, int w) : Matrix(h, w), data_(d), capacity_(h * w), owns_(false) {}
    DenseMatrix(const DenseMatrix& m);
    DenseMatrix(DenseMatrix&& m) noexcept;
    ~DenseMatrix() override;

    /// Copies size and values; storage is kept when it fits (a view stays a view and must fit).
    DenseMatrix& operator=(const DenseMatrix& m);
    DenseMatrix& operator=(DenseMatrix&& m) noexcept;
    DenseMatrix& operator=(double c);
    /// Copies Height()*Width() values from d.
    DenseMatrix& operator=(const double* d);

    /// Views external data (freeing owned storage first).
    void UseExternalData(double* d, int h, int w);
    /// Re-points a view at other external data.
    void Reset(double* d, int h, int w);
    void ClearExternalData();
    void SetSize(int s) { SetSize(s, s); }
    /// Storage is kept when h*w fits the capacity; otherwise new zeroed storage.
    void SetSize(int h, int w);
    void Swap(DenseMatrix& other) noexcept;

    int Size() const { return Width(); }
    bool IsSquare() const { return height == width; }
    double* Data() const { return data_; }
    double* GetData() const { return data_; }
    bool OwnsData() const { return owns_; }
    int TotalSize() const { return height * width; }

    double& operator()(int i, int j) {
        FEM_ASSERT(i >= 0 && i < height && j >= 0 && j < width,
                   "entry (" << i << ", " << j << ") outside " << height << " x " << width);
        return data_[i + j * height];
    }
    const double& operator()(int i, int j) const {
        FEM_ASSERT(i >= 0 && i < height && j >= 0 && j < width,
                   "entry (" << i << ", " << j << ") outside " << height << " x " << width);
        return data_[i + j * height];
    }
    double& Elem(int i, int j) override { return (*this)(i, j); }
    const double& Elem(int i, int j) const override { return (*this)(i, j); }
    /// A new LU inverse of this matrix, owned by the caller.
    MatrixInverse* Inverse() const override;

    void Mult(const Vector& x, Vector& y) const override;
    void Mult(const double* x, double* y) const;
    void MultTranspose(const Vector& x, Vector& y) const override;
    void MultTranspose(const double* x, double* y) const;
    void AddMult(const Vector& x, Vector& y, const double a = 1.0) const override;
    void AddMultTranspose(const Vector& x, Vector& y, const double a = 1.0) const override;
    void AddMult_a(double a, const Vector& x, Vector& y) const { AddMult(x, y, a); }
    void AbsMult(const Vector& x, Vector& y) const override;
    void AbsMultTranspose(const Vector& x, Vector& y) const override;
    void AssembleDiagonal(Vector& diag) const override { GetDiag(diag); }
    /// x^T A y
    double InnerProduct(const double* x, const double* y) const;
    double InnerProduct(const Vector& x, const Vector& y) const {
        return InnerProduct(x.GetData(), y.GetData());
    }

    /// Rows scaled by s (A = diag(s) A) and columns scaled by s (A = A diag(s)).
    void LeftScaling(const Vector& s);
    void InvLeftScaling(const Vector& s);
    void RightScaling(const Vector& s);
    void InvRightScaling(const Vector& s);
    void SymmetricScaling(const Vector& s);

    double Trace() const;
    /// Determinant of a square matrix.
    double Det() const;
    /// det A for square A, else sqrt(det A^T A).
    double Weight() const;

    /// this = a * A
    void Set(double a, const DenseMatrix& A);
    /// this += c * A
    void Add(double c, const DenseMatrix& A);
    DenseMatrix& operator+=(const double* m);
    DenseMatrix& operator+=(const DenseMatrix& m);
    DenseMatrix& operator-=(const DenseMatrix& m);
    DenseMatrix& operator*=(double c);
    void Neg();

    /// In-place inverse by Gauss-Jordan elimination with partial pivoting; a singular matrix aborts.
    void Invert();
    void SquareRootInverse();
    /// Frobenius norm.
    double FNorm() const;
    double FNorm2() const;
    double MaxMaxNorm() const;
    /// Largest singular value.
    double Norml2() const { return CalcSingularvalue(0); }

    /// Eigenvalues of the symmetric matrix, ascending.
    void Eigenvalues(Vector& ev) const;
    void Eigenvalues(Vector& ev, DenseMatrix& evect) const { Eigensystem(ev, evect); }
    /// Eigenvalues (ascending) and eigenvectors (in the columns of evect) of the symmetric matrix.
    void Eigensystem(Vector& ev, DenseMatrix& evect) const;
    /// Singular values in decreasing order.
    void SingularValues(Vector& sv) const;
    /// The i-th largest singular value (i = 0 is the largest).
    double CalcSingularvalue(const int i) const;
    /// Number of singular values above tol.
    int Rank(double tol) const;

    void GetRow(int r, Vector& row) const;
    void GetColumn(int c, Vector& col) const;
    double* GetColumn(int c) { return data_ + c * height; }
    const double* GetColumn(int c) const { return data_ + c * height; }
    /// col becomes a view of column c.
    void GetColumnReference(int c, Vector& col) { col.SetDataAndSize(data_ + c * height, height); }
    void GetDiag(Vector& d) const;
    /// d_i = sum_j |a_ij|
    void Getl1Diag(Vector& l) const;
    void GetRowSums(Vector& l) const;
    void SetRow(int r, const double* row);
    void SetRow(int r, const Vector& row);
    void SetRow(int r, double value);
    void SetCol(int c, const double* col);
    void SetCol(int c, const Vector& col);
    void SetCol(int c, double value);
    /// this = c * I (n x n), or diag(diag).
    void Diag(double c, int n);
    void Diag(const double* diag, int n);

    void Transpose();
    /// this = A^T
    void Transpose(const DenseMatrix& A);
    /// this = (this + this^T) / 2
    void Symmetrize();
    /// Each row sum on the diagonal, zeros elsewhere.
    void Lump();
    /// From an n x dim gradient matrix G: the (dim*n) x (1 or 3) curl of a byNODES vector field.
    void GradToCurl(DenseMatrix& curl);
    /// From an n x dim gradient matrix G: the (dim*n) divergence of a byNODES vector field.
    void GradToDiv(Vector& div);

    void CopyRows(const DenseMatrix& A, int row1, int row2);
    void CopyCols(const DenseMatrix& A, int col1, int col2);
    /// this = the m x n block of A at (Aro, Aco).
    void CopyMN(const DenseMatrix& A, int m, int n, int Aro, int Aco);
    /// Copies A into this at (row_offset, col_offset).
    void CopyMN(const DenseMatrix& A, int row_offset, int col_offset);
    /// Copies A^T into this at (row_offset, col_offset).
    void CopyMNt(const DenseMatrix& A, int row_offset, int col_offset);
    void CopyMNDiag(double c, int n, int row_offset, int col_offset);
    void AddMatrix(const DenseMatrix& A, int ro, int co);
    void AddMatrix(double a, const DenseMatrix& A, int ro, int co);
    /// Copies A into this at (row_offset, col_offset) (alias of CopyMN).
    void SetSubMatrix(int row_offset, int col_offset, const DenseMatrix& A) {
        CopyMN(A, row_offset, col_offset);
    }
    void GetSubMatrix(int ibeg, int iend, int jbeg, int jend, DenseMatrix& A) const;
    /// Negates the rows and columns of the negative (signed) dofs.
    void AdjustDofDirection(const Array<int>& dofs);
    /// Sets entries with |a_ij| < eps * max|a| to zero.
    void Threshold(double eps);
    void AddToVector(int offset, Vector& v) const;
    void GetFromVector(int offset, const Vector& v);
    bool CheckFinite() const;

    void Print(std::ostream& out = std::cout, int width = 4) const override;
    void PrintT(std::ostream& out = std::cout, int width = 4) const;
    void PrintMatlab(std::ostream& out = std::cout) const;
    void PrintMatlab(std::ostream& out, int, int) const override { PrintMatlab(out); }

private:
    double* data_ = nullptr;
    int capacity_ = 0;
    bool owns_ = true;
};

/// A = B C (no aliasing)
void Mult(const DenseMatrix& B, const DenseMatrix& C, DenseMatrix& A);
/// A += B C
void AddMult(const DenseMatrix& B, const DenseMatrix& C, DenseMatrix& A);
/// A += a B C
void AddMult_a(double a, const DenseMatrix& B, const DenseMatrix& C, DenseMatrix& A);
/// C = A + alpha B
void Add(const DenseMatrix& A, const DenseMatrix& B, double alpha, DenseMatrix& C);
/// C = alpha A + beta B
void Add(double alpha, const DenseMatrix& A, double beta, const DenseMatrix& B, DenseMatrix& C);
/// Adjugate: adj(A) A = det(A) I for square A; for h x w with h > w, adj(A^T A) A^T.
void CalcAdjugate(const DenseMatrix& a, DenseMatrix& adja);
void CalcAdjugateTranspose(const DenseMatrix& a, DenseMatrix& adjat);
/// Closed-form inverse (sizes up to 3, no singularity check); for h > w the pseudo-inverse.
void CalcInverse(const DenseMatrix& a, DenseMatrix& inva);
void CalcInverseTranspose(const DenseMatrix& a, DenseMatrix& inva);
/// Normal of a 3 x 2 (column cross product) or 2 x 1 ((J10, -J00)) Jacobian; |n| is the area element.
void CalcOrtho(const DenseMatrix& J, Vector& n);
/// AAt = A A^T
void MultAAt(const DenseMatrix& a, DenseMatrix& aat);
/// ADAt = A diag(D) A^T
void MultADAt(const DenseMatrix& A, const Vector& D, DenseMatrix& ADAt);
void AddMultADAt(const DenseMatrix& A, const Vector& D, DenseMatrix& ADAt);
/// ABt = A B^T
void MultABt(const DenseMatrix& A, const DenseMatrix& B, DenseMatrix& ABt);
void AddMultABt(const DenseMatrix& A, const DenseMatrix& B, DenseMatrix& ABt);
void AddMult_a_ABt(double a, const DenseMatrix& A, const DenseMatrix& B, DenseMatrix& ABt);
/// ADBt = A diag(D) B^T
void MultADBt(const DenseMatrix& A, const Vector& D, const DenseMatrix& B, DenseMatrix& ADBt);
void AddMultADBt(const DenseMatrix& A, const Vector& D, const DenseMatrix& B, DenseMatrix& ADBt);
/// AtB = A^T B
void MultAtB(const DenseMatrix& A, const DenseMatrix& B, DenseMatrix& AtB);
/// AAt += a A A^T
void AddMult_a_AAt(double a, const DenseMatrix& A, DenseMatrix& AAt);
/// AAt = a A A^T
void Mult_a_AAt(double a, const DenseMatrix& A, DenseMatrix& AAt);
/// V v^T, V w^T and their accumulating forms.
void MultVVt(const Vector& v, DenseMatrix& vvt);
void MultVWt(const Vector& v, const Vector& w, DenseMatrix& VWt);
void AddMultVWt(const Vector& v, const Vector& w, DenseMatrix& VWt);
void AddMultVVt(const Vector& v, DenseMatrix& VVt);
void AddMult_a_VWt(const double a, const Vector& v, const Vector& w, DenseMatrix& VWt);
void AddMult_a_VVt(const double a, const Vector& v, DenseMatrix& VVt);

/// LU factorisation with partial pivoting of a square dense matrix; Mult solves A y = x.
class DenseMatrixInverse : public MatrixInverse {
public:
    /// Factors a copy of mat when given (not kept).
    explicit DenseMatrixInverse(const DenseMatrix* mat = nullptr);
    explicit DenseMatrixInverse(const DenseMatrix& mat) : DenseMatrixInverse(&mat) {}

    int Size() const { return Width(); }
    /// Refactors the matrix given at construction or by SetOperator.
    void Factor();
    /// Factors a copy of mat. A singular matrix aborts.
    void Factor(const DenseMatrix& mat);
    void SetOperator(const Operator& op) override;
    void Mult(const Vector& x, Vector& y) const override;
    void Mult(const double* x, double* y) const;
    /// Solves for each column of X into Y.
    void Mult(const DenseMatrix& X, DenseMatrix& Y) const;
    void GetInverseMatrix(DenseMatrix& Ainv) const;
    double Det() const;

private:
    const DenseMatrix* a_ = nullptr; // not owned
    DenseMatrix lu_;
    Array<int> ipiv_;
};

/// I x J x K values with (i, j, k) at i + I*(j + J*k); slice k is a DenseMatrix view.
class DenseTensor {
public:
    DenseTensor() = default;
    DenseTensor(int i, int j, int k) { SetSize(i, j, k); }
    DenseTensor(double* data, int i, int j, int k) { UseExternalData(data, i, j, k); }
    DenseTensor(const DenseTensor& other);
    DenseTensor& operator=(const DenseTensor& other);
    DenseTensor& operator=(double c);

    int SizeI() const { return I_; }
    int SizeJ() const { return J_; }
    int SizeK() const { return K_; }
    int TotalSize() const { return I_ * J_ * K_; }
    /// Zeroed storage of i x j x k (kept when it fits).
    void SetSize(int i, int j, int k);
    void UseExternalData(double* data, int i, int j, int k);

    DenseMatrix& operator()(int k) { return slices_[k]; }
    const DenseMatrix& operator()(int k) const { return slices_[k]; }
    double& operator()(int i, int j, int k) { return data_[i + I_ * (j + J_ * k)]; }
    const double& operator()(int i, int j, int k) const { return data_[i + I_ * (j + J_ * k)]; }
    double* GetData(int k) { return data_ + k * I_ * J_; }
    double* Data() { return data_; }
    const double* Data() const { return data_; }
    double* HostWrite() { return data_; }
    const double* HostRead() const { return data_; }
    double* HostReadWrite() { return data_; }
    const double* Read(bool = true) const { return data_; }
    double* Write(bool = true) { return data_; }
    double* ReadWrite(bool = true) { return data_; }
    void Clear() { SetSize(0, 0, 0); }

private:
    void MakeSlices();

    std::vector<double> own_;
    double* data_ = nullptr;
    int I_ = 0, J_ = 0, K_ = 0;
    std::vector<DenseMatrix> slices_;
};

} // namespace fem
