/*
 * Implements dense matrices stored column by column, so entry (i, j) sits at data_[i + j *
 * height], together with products, closed formulas for small sizes, an LU solver and a stack of
 * equal matrices. A DenseMatrix either owns its array or views memory of someone else, and owns_
 * decides who frees it and whether it may grow. Resizing can leave old entries behind, so
 * functions that accumulate clear the result first, while the Add forms require a result of the
 * right shape. DenseMatrixInverse factors a copy once and then reuses it for each solve.
 */
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/lapack.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>

namespace fem {

namespace {
// The condition ok may also cover the shape of the result, but the message shows just the two
// shapes passed in.
void CheckSizes(bool ok, const char* what, int h1, int w1, int h2, int w2) {
    FEM_VERIFY(ok, what << ": incompatible sizes " << h1 << " x " << w1 << " and " << h2 << " x " << w2);
}
} // namespace

DenseMatrix::DenseMatrix() : Matrix(0) {}

DenseMatrix::DenseMatrix(int s) : DenseMatrix(s, s) {}

DenseMatrix::DenseMatrix(int m, int n) : Matrix(m, n) {
    FEM_VERIFY(m >= 0 && n >= 0, "DenseMatrix: negative size " << m << " x " << n);
    capacity_ = m * n;
    // A matrix without rows or columns allocates nothing. The trailing parentheses zero the
    // entries.
    if (capacity_ > 0) data_ = new double[capacity_]();
}

// The copy has its own storage even when m is a view.
DenseMatrix::DenseMatrix(const DenseMatrix& m) : DenseMatrix(m.height, m.width) {
    std::copy(m.data_, m.data_ + m.TotalSize(), data_);
}

// Exchanges everything with an empty matrix, owns_ included, so moving from a view yields a view
// of the same memory and leaves m empty.
DenseMatrix::DenseMatrix(DenseMatrix&& m) noexcept : Matrix(0) {
    Swap(m);
}

DenseMatrix::~DenseMatrix() {
    if (owns_) delete[] data_;
}

// Reuses the present storage if it is large enough, so assigning to a view writes into the viewed
// memory. A view that is too small fails in SetSize.
DenseMatrix& DenseMatrix::operator=(const DenseMatrix& m) {
    if (this == &m) return *this;
    SetSize(m.height, m.width);
    std::copy(m.data_, m.data_ + m.TotalSize(), data_);
    return *this;
}

DenseMatrix& DenseMatrix::operator=(DenseMatrix&& m) noexcept {
    if (this == &m) return *this;
    if (owns_ && m.owns_) {
        // Passing through tmp leaves m empty and frees this matrix's old array at the end of the
        // block.
        DenseMatrix tmp(std::move(m));
        Swap(tmp);
    } else {
        *this = static_cast<const DenseMatrix&>(m);
    }
    return *this;
}

DenseMatrix& DenseMatrix::operator=(double c) {
    std::fill(data_, data_ + TotalSize(), c);
    return *this;
}

// d must supply TotalSize() values column by column. The test skips copying an array onto itself,
// which std::copy does not permit.
DenseMatrix& DenseMatrix::operator=(const double* d) {
    if (d != data_) std::copy(d, d + TotalSize(), data_);
    return *this;
}

// Frees owned storage first, so d must not point into it. The caller keeps d alive, and capacity_
// = h * w lets a later SetSize shrink or reshape the view but not grow it.
void DenseMatrix::UseExternalData(double* d, int h, int w) {
    if (owns_) delete[] data_;
    data_ = d;
    height = h;
    width = w;
    capacity_ = h * w;
    owns_ = false;
}

void DenseMatrix::Reset(double* d, int h, int w) {
    UseExternalData(d, h, w);
}

// Has no effect on a matrix that owns its data.
void DenseMatrix::ClearExternalData() {
    if (!owns_) {
        data_ = nullptr;
        height = width = capacity_ = 0;
        owns_ = true;
    }
}

// Storage that is large enough is kept with its numbers neither cleared nor rearranged. A 2 x 3
// matrix resized to 3 x 2 keeps its six values, but the one that was at (0, 1) is now at (2, 0).
void DenseMatrix::SetSize(int h, int w) {
    FEM_VERIFY(h >= 0 && w >= 0, "DenseMatrix::SetSize: negative size " << h << " x " << w);
    if (h * w <= capacity_) {
        height = h;
        width = w;
        return;
    }
    // The array of a view belongs to someone else and cannot be replaced here.
    FEM_VERIFY(owns_,
               "DenseMatrix::SetSize: a view of " << capacity_ << " entries cannot hold " << h << " x " << w);
    delete[] data_;
    data_ = new double[h * w]();
    capacity_ = h * w;
    height = h;
    width = w;
}

void DenseMatrix::Swap(DenseMatrix& other) noexcept {
    std::swap(height, other.height);
    std::swap(width, other.width);
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(owns_, other.owns_);
}

// The caller owns the returned factorisation.
MatrixInverse* DenseMatrix::Inverse() const {
    return new DenseMatrixInverse(*this);
}

// Sums columns scaled by x[j], which walks memory in order. y is cleared before x is read, so the
// arrays must not overlap.
void DenseMatrix::Mult(const double* x, double* y) const {
    for (int i = 0; i < height; i++)
        y[i] = 0.0;
    for (int j = 0; j < width; j++) {
        const double xj = x[j];
        const double* col = data_ + j * height;
        for (int i = 0; i < height; i++)
            y[i] += col[i] * xj;
    }
}

void DenseMatrix::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == width, "DenseMatrix::Mult: x has size " << x.Size() << ", expected " << width);
    y.SetSize(height);
    if (x.GetData() == y.GetData() && height > 0) {
        // With shared storage the raw product would clear x before reading it, so it reads from a
        // copy.
        Vector xc(x);
        Mult(xc.GetData(), y.GetData());
        return;
    }
    Mult(x.GetData(), y.GetData());
}

// Each y[j] is the dot product of column j with x. Results are written while x is still being
// read, so the arrays must not overlap.
void DenseMatrix::MultTranspose(const double* x, double* y) const {
    for (int j = 0; j < width; j++) {
        const double* col = data_ + j * height;
        double s = 0.0;
        for (int i = 0; i < height; i++)
            s += col[i] * x[i];
        y[j] = s;
    }
}

void DenseMatrix::MultTranspose(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == height,
               "DenseMatrix::MultTranspose: x has size " << x.Size() << ", expected " << height);
    y.SetSize(width);
    if (x.GetData() == y.GetData() && width > 0) {
        Vector xc(x);
        MultTranspose(xc.GetData(), y.GetData());
        return;
    }
    MultTranspose(x.GetData(), y.GetData());
}

// Adds to y, so y must already have its size and content. Since y changes while x is read, the two
// need separate storage.
void DenseMatrix::AddMult(const Vector& x, Vector& y, const double a) const {
    FEM_VERIFY(x.Size() == width && y.Size() == height, "DenseMatrix::AddMult: x has size "
                                                            << x.Size() << " and y " << y.Size()
                                                            << ", expected " << width << " and " << height);
    for (int j = 0; j < width; j++) {
        const double xj = a * x[j];
        const double* col = data_ + j * height;
        for (int i = 0; i < height; i++)
            y[i] += col[i] * xj;
    }
}

void DenseMatrix::AddMultTranspose(const Vector& x, Vector& y, const double a) const {
    FEM_VERIFY(x.Size() == height && y.Size() == width, "DenseMatrix::AddMultTranspose: x has size "
                                                            << x.Size() << " and y " << y.Size()
                                                            << ", expected " << height << " and " << width);
    for (int j = 0; j < width; j++) {
        const double* col = data_ + j * height;
        double s = 0.0;
        for (int i = 0; i < height; i++)
            s += col[i] * x[i];
        y[j] += a * s;
    }
}

// Takes absolute values of the matrix but not of x: the entry -2 with x = -3 adds 2 * -3 = -6.
void DenseMatrix::AbsMult(const Vector& x, Vector& y) const {
    y.SetSize(height);
    y = 0.0;
    for (int j = 0; j < width; j++)
        for (int i = 0; i < height; i++)
            y[i] += std::abs((*this)(i, j)) * x[j];
}

void DenseMatrix::AbsMultTranspose(const Vector& x, Vector& y) const {
    y.SetSize(width);
    for (int j = 0; j < width; j++) {
        double s = 0.0;
        for (int i = 0; i < height; i++)
            s += std::abs((*this)(i, j)) * x[i];
        y[j] = s;
    }
}

// Computes x^T A y, with height values in x and width values in y.
double DenseMatrix::InnerProduct(const double* x, const double* y) const {
    double s = 0.0;
    for (int j = 0; j < width; j++) {
        double c = 0.0;
        for (int i = 0; i < height; i++)
            c += x[i] * (*this)(i, j);
        s += c * y[j];
    }
    return s;
}

// Scales row i by s[i], the product diag(s) A.
void DenseMatrix::LeftScaling(const Vector& s) {
    for (int j = 0; j < width; j++)
        for (int i = 0; i < height; i++)
            (*this)(i, j) *= s[i];
}
// Divides row i by s[i] without a test, so the factors must be non-zero.
void DenseMatrix::InvLeftScaling(const Vector& s) {
    for (int j = 0; j < width; j++)
        for (int i = 0; i < height; i++)
            (*this)(i, j) /= s[i];
}
// Scales column j by s[j], the product A diag(s).
void DenseMatrix::RightScaling(const Vector& s) {
    for (int j = 0; j < width; j++)
        for (int i = 0; i < height; i++)
            (*this)(i, j) *= s[j];
}
void DenseMatrix::InvRightScaling(const Vector& s) {
    for (int j = 0; j < width; j++)
        for (int i = 0; i < height; i++)
            (*this)(i, j) /= s[j];
}
// The factor s[i] * s[j] is the same for (i, j) and (j, i), so a symmetric matrix stays symmetric.
void DenseMatrix::SymmetricScaling(const Vector& s) {
    for (int j = 0; j < width; j++)
        for (int i = 0; i < height; i++)
            (*this)(i, j) *= s[i] * s[j];
}

double DenseMatrix::Trace() const {
    FEM_VERIFY(height == width, "DenseMatrix::Trace: the matrix is " << height << " x " << width);
    double t = 0.0;
    for (int i = 0; i < width; i++)
        t += (*this)(i, i);
    return t;
}

// Uses closed formulas up to 3 x 3 and an LU factorisation beyond. The data {1, 2, 3, 4} is the
// matrix [1 3; 2 4], so the result is 1*4 - 2*3 = -2. An empty matrix gives 1, the empty product.
double DenseMatrix::Det() const {
    FEM_VERIFY(height == width, "DenseMatrix::Det: the matrix is " << height << " x " << width);
    const double* d = data_;
    switch (height) {
    case 0:
        return 1.0;
    case 1:
        return d[0];
    case 2:
        return d[0] * d[3] - d[1] * d[2];
    case 3:
        return d[0] * (d[4] * d[8] - d[5] * d[7]) + d[3] * (d[2] * d[7] - d[1] * d[8]) +
               d[6] * (d[1] * d[5] - d[2] * d[4]);
    default: {
        DenseMatrixInverse lu(*this);
        return lu.Det();
    }
    }
}

// A square matrix returns its signed determinant. A taller one returns sqrt(det(A^T A)), the
// factor by which it scales length or area: the single column (3, 4) gives sqrt(25) = 5.
double DenseMatrix::Weight() const {
    if (height == width) return Det();
    FEM_VERIFY(height > width, "DenseMatrix::Weight: the matrix is " << height << " x " << width
                                                                     << ", expected height >= width");
    DenseMatrix AtA(width);
    MultAtB(*this, *this, AtA);
    return std::sqrt(AtA.Det());
}

// A may be this matrix, as the size then stays the same and each entry depends on itself alone.
void DenseMatrix::Set(double a, const DenseMatrix& A) {
    SetSize(A.height, A.width);
    for (int k = 0; k < TotalSize(); k++)
        data_[k] = a * A.data_[k];
}

void DenseMatrix::Add(double c, const DenseMatrix& A) {
    CheckSizes(height == A.height && width == A.width, "DenseMatrix::Add", height, width, A.height, A.width);
    for (int k = 0; k < TotalSize(); k++)
        data_[k] += c * A.data_[k];
}

// m is read in storage order, column by column, and must hold TotalSize() values.
DenseMatrix& DenseMatrix::operator+=(const double* m) {
    for (int k = 0; k < TotalSize(); k++)
        data_[k] += m[k];
    return *this;
}

DenseMatrix& DenseMatrix::operator+=(const DenseMatrix& m) {
    Add(1.0, m);
    return *this;
}

DenseMatrix& DenseMatrix::operator-=(const DenseMatrix& m) {
    Add(-1.0, m);
    return *this;
}

DenseMatrix& DenseMatrix::operator*=(double c) {
    for (int k = 0; k < TotalSize(); k++)
        data_[k] *= c;
    return *this;
}

void DenseMatrix::Neg() {
    for (int k = 0; k < TotalSize(); k++)
        data_[k] = -data_[k];
}

// Gauss-Jordan elimination with row pivoting, carrying an identity matrix along. For [0 2; 4 0]
// the rows are exchanged, then divided by 4 and 2, which leaves [0 0.25; 0.5 0]. The work is done
// on a copy, so a singular matrix fails with this one unchanged.
void DenseMatrix::Invert() {
    FEM_VERIFY(height == width, "DenseMatrix::Invert: the matrix is " << height << " x " << width);
    const int n = height;
    DenseMatrix A(*this);
    DenseMatrix inv(n);
    for (int i = 0; i < n; i++)
        inv(i, i) = 1.0;
    const double scale = A.MaxMaxNorm();
    for (int c = 0; c < n; c++) {
        int p = c;
        for (int i = c + 1; i < n; i++)
            if (std::abs(A(i, c)) > std::abs(A(p, c))) p = i;
        // The pivot is judged relative to the largest entry, so the overall scale of the matrix
        // does not matter. A NaN makes both comparisons false, hence the separate isfinite test.
        if (A(p, c) == 0.0 || std::abs(A(p, c)) <= 1e-300 * scale || !std::isfinite(A(p, c)))
            FEM_ABORT("DenseMatrix::Invert: the "
                      << n << " x " << n << " matrix is singular (zero pivot in column " << c << ")");
        // Exchanging the rows in both matrices keeps inv in step, so no permutation has to be
        // undone afterwards.
        if (p != c)
            for (int j = 0; j < n; j++) {
                std::swap(A(p, j), A(c, j));
                std::swap(inv(p, j), inv(c, j));
            }
        const double piv = 1.0 / A(c, c);
        for (int j = 0; j < n; j++) {
            A(c, j) *= piv;
            inv(c, j) *= piv;
        }
        // Clears column c above the pivot as well as below, so A ends as the identity and no back
        // substitution is needed.
        for (int i = 0; i < n; i++) {
            if (i == c) continue;
            // Saved first, because the loop overwrites A(i, c) when j reaches c.
            const double f = A(i, c);
            if (f == 0.0) continue;
            for (int j = 0; j < n; j++) {
                A(i, j) -= f * A(c, j);
                inv(i, j) -= f * inv(c, j);
            }
        }
    }
    *this = inv;
}

// Replaces A by V diag(1 / sqrt(ev)) V^T, which needs a symmetric matrix with positive
// eigenvalues. For example, diag(4, 9) becomes diag(1/2, 1/3).
void DenseMatrix::SquareRootInverse() {
    Vector ev;
    DenseMatrix V;
    Eigensystem(ev, V);
    for (int i = 0; i < ev.Size(); i++) {
        FEM_VERIFY(ev[i] > 0.0, "DenseMatrix::SquareRootInverse: eigenvalue " << ev[i] << " is not positive");
        ev[i] = 1.0 / std::sqrt(ev[i]);
    }
    MultADBt(V, ev, V, *this);
}

double DenseMatrix::FNorm2() const {
    double s = 0.0;
    for (int k = 0; k < TotalSize(); k++)
        s += data_[k] * data_[k];
    return s;
}

// Dividing by the largest entry first keeps the squares from overflowing, which FNorm2 does not
// guard against. For entries 3 and 4: scale = 4, s = 0.5625 + 1 and the result is 4 * 1.25 = 5.
// The zero test avoids 0 / 0.
double DenseMatrix::FNorm() const {
    double scale = 0.0;
    for (int k = 0; k < TotalSize(); k++)
        scale = std::max(scale, std::abs(data_[k]));
    if (scale == 0.0) return 0.0;
    double s = 0.0;
    for (int k = 0; k < TotalSize(); k++)
        s += (data_[k] / scale) * (data_[k] / scale);
    return scale * std::sqrt(s);
}

double DenseMatrix::MaxMaxNorm() const {
    double m = 0.0;
    // A NaN entry fails the comparison inside std::max and leaves m as it was, so the result does
    // not reveal NaN.
    for (int k = 0; k < TotalSize(); k++)
        m = std::max(m, std::abs(data_[k]));
    return m;
}

void DenseMatrix::Eigenvalues(Vector& ev) const {
    DenseMatrix V;
    FEM_VERIFY(height == width, "DenseMatrix::Eigenvalues: the matrix is " << height << " x " << width);
    const int n = height;
    ev.SetSize(n);
    if (n == 0) return;
    // The routine gets a writable pointer, so it works on a copy. Symmetry is assumed and not
    // checked.
    DenseMatrix A(*this);
    lapack::SymmetricEigen(n, A.GetData(), ev.GetData(), false);
}

void DenseMatrix::Eigensystem(Vector& ev, DenseMatrix& evect) const {
    FEM_VERIFY(height == width, "DenseMatrix::Eigensystem: the matrix is " << height << " x " << width);
    const int n = height;
    ev.SetSize(n);
    // evect enters the routine as a copy of the matrix and comes back holding the eigenvectors, as
    // the flag true requests.
    evect = *this;
    if (n == 0) return;
    lapack::SymmetricEigen(n, evect.GetData(), ev.GetData(), true);
}

void DenseMatrix::SingularValues(Vector& sv) const {
    const int m = std::min(height, width);
    sv.SetSize(m);
    if (m == 0) return;
    // A single row or column has one singular value, its Euclidean length. Building it with hypot
    // avoids overflow in the squares.
    if (width == 1 || height == 1) {
        double s = 0.0;
        for (int k = 0; k < TotalSize(); k++)
            s = std::hypot(s, data_[k]);
        sv[0] = s;
        return;
    }
    if (height == 2 && width == 2) {
        // sigma = (sqrt((a+d)^2 + (c-b)^2) +- sqrt((a-d)^2 + (b+c)^2)) / 2 with A = [a b; c d].
        const double a = data_[0], c = data_[1], b = data_[2], d = data_[3];
        const double p = std::hypot(a + d, c - b), q = std::hypot(a - d, b + c);
        sv[0] = 0.5 * (p + q);
        // p is smaller than q when the determinant is negative, hence the absolute value. For [0
        // 2; 1 0], p = 1 and q = 3 give the values 2 and 1.
        sv[1] = 0.5 * std::abs(p - q);
        return;
    }
    DenseMatrix A(*this);
    lapack::SingularValues(height, width, A.GetData(), sv.GetData());
}

// Computes the full set for one value, so callers that need several should use SingularValues.
double DenseMatrix::CalcSingularvalue(const int i) const {
    const int m = std::min(height, width);
    FEM_VERIFY(i >= 0 && i < m, "DenseMatrix::CalcSingularvalue: index " << i << " outside [0, " << m << ")");
    Vector sv;
    SingularValues(sv);
    return sv[i];
}

// tol is an absolute bound, not relative to the largest value: singular values 5 and 0.001 with
// tol 0.01 give rank 1.
int DenseMatrix::Rank(double tol) const {
    Vector sv;
    SingularValues(sv);
    int r = 0;
    for (int i = 0; i < sv.Size(); i++)
        if (sv[i] > tol) r++;
    return r;
}

void DenseMatrix::GetRow(int r, Vector& row) const {
    FEM_VERIFY(r >= 0 && r < height, "DenseMatrix::GetRow: row " << r << " outside [0, " << height << ")");
    row.SetSize(width);
    for (int j = 0; j < width; j++)
        row[j] = (*this)(r, j);
}

void DenseMatrix::GetColumn(int c, Vector& col) const {
    FEM_VERIFY(c >= 0 && c < width,
               "DenseMatrix::GetColumn: column " << c << " outside [0, " << width << ")");
    col.SetSize(height);
    // A column is contiguous and can be copied as a block, unlike a row, whose entries lie height
    // apart.
    std::copy(data_ + c * height, data_ + (c + 1) * height, col.GetData());
}

void DenseMatrix::GetDiag(Vector& d) const {
    FEM_VERIFY(height == width, "DenseMatrix::GetDiag: the matrix is " << height << " x " << width);
    d.SetSize(height);
    for (int i = 0; i < height; i++)
        d[i] = (*this)(i, i);
}

// Sums absolute values over the whole row, not just the diagonal: [1 -3; 2 4] gives (4, 6), where
// GetRowSums gives (-2, 6).
void DenseMatrix::Getl1Diag(Vector& l) const {
    l.SetSize(height);
    l = 0.0;
    for (int j = 0; j < width; j++)
        for (int i = 0; i < height; i++)
            l[i] += std::abs((*this)(i, j));
}

void DenseMatrix::GetRowSums(Vector& l) const {
    l.SetSize(height);
    l = 0.0;
    for (int j = 0; j < width; j++)
        for (int i = 0; i < height; i++)
            l[i] += (*this)(i, j);
}

// Reads width values from row; neither r nor the length is checked in this form.
void DenseMatrix::SetRow(int r, const double* row) {
    for (int j = 0; j < width; j++)
        (*this)(r, j) = row[j];
}
void DenseMatrix::SetRow(int r, const Vector& row) {
    FEM_VERIFY(row.Size() == width,
               "DenseMatrix::SetRow: " << row.Size() << " values for " << width << " columns");
    SetRow(r, row.GetData());
}
void DenseMatrix::SetRow(int r, double value) {
    for (int j = 0; j < width; j++)
        (*this)(r, j) = value;
}
// Reads height values from col, again without checks.
void DenseMatrix::SetCol(int c, const double* col) {
    std::copy(col, col + height, data_ + c * height);
}
void DenseMatrix::SetCol(int c, const Vector& col) {
    FEM_VERIFY(col.Size() == height,
               "DenseMatrix::SetCol: " << col.Size() << " values for " << height << " rows");
    SetCol(c, col.GetData());
}
void DenseMatrix::SetCol(int c, double value) {
    std::fill(data_ + c * height, data_ + (c + 1) * height, value);
}

// The matrix becomes n x n whatever its former shape. Clearing is needed because SetSize may keep
// old entries.
void DenseMatrix::Diag(double c, int n) {
    SetSize(n);
    *this = 0.0;
    for (int i = 0; i < n; i++)
        (*this)(i, i) = c;
}

void DenseMatrix::Diag(const double* diag, int n) {
    SetSize(n);
    *this = 0.0;
    for (int i = 0; i < n; i++)
        (*this)(i, i) = diag[i];
}

void DenseMatrix::Transpose() {
    if (height == width) {
        // Starting j at i + 1 exchanges each pair once; a full loop would swap the pairs back.
        for (int i = 0; i < height; i++)
            for (int j = i + 1; j < width; j++)
                std::swap((*this)(i, j), (*this)(j, i));
        return;
    }
    // A rectangular matrix changes shape, so the result is built separately and then copied in.
    DenseMatrix T;
    T.Transpose(*this);
    *this = T;
}

void DenseMatrix::Transpose(const DenseMatrix& A) {
    // SetSize changes the shape before A is read, which would garble A if it were this matrix.
    FEM_VERIFY(&A != this, "DenseMatrix::Transpose(A): A must not be this matrix");
    SetSize(A.width, A.height);
    for (int i = 0; i < height; i++)
        for (int j = 0; j < width; j++)
            (*this)(i, j) = A(j, i);
}

// Replaces each off-diagonal pair by its mean, so entries 2 and 4 both become 3.
void DenseMatrix::Symmetrize() {
    FEM_VERIFY(height == width, "DenseMatrix::Symmetrize: the matrix is " << height << " x " << width);
    for (int i = 0; i < height; i++)
        for (int j = 0; j < i; j++) {
            const double a = 0.5 * ((*this)(i, j) + (*this)(j, i));
            (*this)(i, j) = (*this)(j, i) = a;
        }
}

// Moves each row's sum to the diagonal and clears the rest: row 0 with (2, 1, 1) becomes (4, 0,
// 0). A diagonal entry must exist in each row, so height must not exceed width.
void DenseMatrix::Lump() {
    for (int i = 0; i < height; i++) {
        double s = 0.0;
        for (int j = 0; j < width; j++) {
            s += (*this)(i, j);
            (*this)(i, j) = 0.0;
        }
        (*this)(i, i) = s;
    }
}

// Row i holds the gradient of scalar function i, and row i + c * n of the result is the curl of
// that function times unit vector c. The gradient (1, 2, 3) gives rows (0, 3, -2), (-3, 0, 1) and
// (2, -1, 0). In 2D the curl is a scalar, so (5, 7) gives -7 and 5. curl must be a different
// matrix, as it is resized before the gradients are read.
void DenseMatrix::GradToCurl(DenseMatrix& curl) {
    const int n = height, dim = width;
    FEM_VERIFY(dim == 2 || dim == 3, "DenseMatrix::GradToCurl: expected 2 or 3 columns, got " << dim);
    if (dim == 2) {
        curl.SetSize(2 * n, 1);
        for (int i = 0; i < n; i++) {
            curl(i, 0) = -(*this)(i, 1);
            curl(i + n, 0) = (*this)(i, 0);
        }
        return;
    }
    curl.SetSize(3 * n, 3);
    for (int i = 0; i < n; i++) {
        const double gx = (*this)(i, 0), gy = (*this)(i, 1), gz = (*this)(i, 2);
        curl(i, 0) = 0.0;
        curl(i, 1) = gz;
        curl(i, 2) = -gy;
        curl(i + n, 0) = -gz;
        curl(i + n, 1) = 0.0;
        curl(i + n, 2) = gx;
        curl(i + 2 * n, 0) = gy;
        curl(i + 2 * n, 1) = -gx;
        curl(i + 2 * n, 2) = 0.0;
    }
}

// The divergence of function i times unit vector c is its derivative in direction c, so the
// gradient is just laid out column by column. With 4 functions, entry (1, 2) goes to 1 + 2*4 = 9.
void DenseMatrix::GradToDiv(Vector& div) {
    div.SetSize(height * width);
    for (int c = 0; c < width; c++)
        for (int i = 0; i < height; i++)
            div[i + c * height] = (*this)(i, c);
}

// Both bounds are included: rows 2 to 4 give three rows.
void DenseMatrix::CopyRows(const DenseMatrix& A, int row1, int row2) {
    SetSize(row2 - row1 + 1, A.width);
    for (int j = 0; j < width; j++)
        for (int i = row1; i <= row2; i++)
            (*this)(i - row1, j) = A(i, j);
}

// Includes both end columns, like CopyRows.
void DenseMatrix::CopyCols(const DenseMatrix& A, int col1, int col2) {
    SetSize(A.height, col2 - col1 + 1);
    for (int j = col1; j <= col2; j++)
        for (int i = 0; i < height; i++)
            (*this)(i, j - col1) = A(i, j);
}

// Resizes this matrix to the m x n window of A that starts at (Aro, Aco). The overload below
// instead writes all of A into a matrix whose size stays fixed.
void DenseMatrix::CopyMN(const DenseMatrix& A, int m, int n, int Aro, int Aco) {
    SetSize(m, n);
    for (int j = 0; j < n; j++)
        for (int i = 0; i < m; i++)
            (*this)(i, j) = A(Aro + i, Aco + j);
}

void DenseMatrix::CopyMN(const DenseMatrix& A, int row_offset, int col_offset) {
    FEM_VERIFY(row_offset + A.height <= height && col_offset + A.width <= width,
               "DenseMatrix::CopyMN: a " << A.height << " x " << A.width << " block at (" << row_offset
                                         << ", " << col_offset << ") exceeds " << height << " x " << width);
    for (int j = 0; j < A.width; j++)
        for (int i = 0; i < A.height; i++)
            (*this)(row_offset + i, col_offset + j) = A(i, j);
}

// The block is written transposed, so A's width counts against the rows here and its height
// against the columns.
void DenseMatrix::CopyMNt(const DenseMatrix& A, int row_offset, int col_offset) {
    FEM_VERIFY(row_offset + A.width <= height && col_offset + A.height <= width,
               "DenseMatrix::CopyMNt: a " << A.width << " x " << A.height << " block at (" << row_offset
                                          << ", " << col_offset << ") exceeds " << height << " x " << width);
    for (int j = 0; j < A.width; j++)
        for (int i = 0; i < A.height; i++)
            (*this)(row_offset + j, col_offset + i) = A(i, j);
}

// Overwrites the whole n x n block, zeroing what stood off its diagonal.
void DenseMatrix::CopyMNDiag(double c, int n, int row_offset, int col_offset) {
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++)
            (*this)(row_offset + i, col_offset + j) = (i == j) ? c : 0.0;
}

void DenseMatrix::AddMatrix(const DenseMatrix& A, int ro, int co) {
    AddMatrix(1.0, A, ro, co);
}

void DenseMatrix::AddMatrix(double a, const DenseMatrix& A, int ro, int co) {
    FEM_VERIFY(ro + A.height <= height && co + A.width <= width,
               "DenseMatrix::AddMatrix: a " << A.height << " x " << A.width << " block at (" << ro << ", "
                                            << co << ") exceeds " << height << " x " << width);
    for (int j = 0; j < A.width; j++)
        for (int i = 0; i < A.height; i++)
            (*this)(ro + i, co + j) += a * A(i, j);
}

// The end indices are excluded, unlike in CopyRows: ibeg = 1 and iend = 3 select rows 1 and 2.
void DenseMatrix::GetSubMatrix(int ibeg, int iend, int jbeg, int jend, DenseMatrix& A) const {
    A.SetSize(iend - ibeg, jend - jbeg);
    for (int j = jbeg; j < jend; j++)
        for (int i = ibeg; i < iend; i++)
            A(i - ibeg, j - jbeg) = (*this)(i, j);
}

// A negative dof marks a reversed direction, and its row and column both change sign. The diagonal
// entry, and an entry between two reversed dofs, is negated twice and so keeps its value.
void DenseMatrix::AdjustDofDirection(const Array<int>& dofs) {
    FEM_VERIFY(dofs.Size() == height && height == width,
               "DenseMatrix::AdjustDofDirection: " << dofs.Size() << " dofs for a " << height << " x "
                                                   << width << " matrix");
    for (int i = 0; i < height; i++) {
        if (dofs[i] >= 0) continue;
        for (int j = 0; j < width; j++)
            (*this)(i, j) = -(*this)(i, j);
        for (int j = 0; j < height; j++)
            (*this)(j, i) = -(*this)(j, i);
    }
}

// eps is relative to the largest entry: with a maximum of 50 and eps = 0.1, entries below 5 in
// size become zero.
void DenseMatrix::Threshold(double eps) {
    const double m = MaxMaxNorm();
    for (int k = 0; k < TotalSize(); k++)
        if (std::abs(data_[k]) < eps * m) data_[k] = 0.0;
}

// Entries follow one another column by column from offset, the layout GetFromVector reads back.
void DenseMatrix::AddToVector(int offset, Vector& v) const {
    for (int k = 0; k < TotalSize(); k++)
        v[offset + k] += data_[k];
}

void DenseMatrix::GetFromVector(int offset, const Vector& v) {
    for (int k = 0; k < TotalSize(); k++)
        data_[k] = v[offset + k];
}

bool DenseMatrix::CheckFinite() const {
    for (int k = 0; k < TotalSize(); k++)
        if (!std::isfinite(data_[k])) return false;
    return true;
}

void DenseMatrix::Print(std::ostream& out, int width_) const {
    std::ios_base::fmtflags flags = out.flags();
    for (int i = 0; i < height; i++) {
        out << "[row " << i << "]\n";
        for (int j = 0; j < width; j++) {
            out << (*this)(i, j);
            // Breaks the line after width_ values and at the end of a row, so five columns with
            // width_ = 2 print as 2, 2 and 1. width_ must not be zero, since it is a divisor.
            out << ((j + 1) % width_ == 0 || j + 1 == width ? '\n' : ',');
        }
    }
    out.flags(flags);
}

void DenseMatrix::PrintT(std::ostream& out, int width_) const {
    DenseMatrix T;
    T.Transpose(*this);
    T.Print(out, width_);
}

void DenseMatrix::PrintMatlab(std::ostream& out) const {
    std::ios_base::fmtflags flags = out.flags();
    out << std::scientific << std::setprecision(10);
    for (int i = 0; i < height; i++) {
        for (int j = 0; j < width; j++)
            out << (*this)(i, j) << ' ';
        out << '\n';
    }
    out.flags(flags);
}

void Mult(const DenseMatrix& B, const DenseMatrix& C, DenseMatrix& A) {
    CheckSizes(B.Width() == C.Height(), "Mult(DenseMatrix)", B.Height(), B.Width(), C.Height(), C.Width());
    // Sizing and clearing A would destroy an operand that was the same matrix.
    FEM_VERIFY(&A != &B && &A != &C, "Mult(B, C, A): A must not alias B or C");
    A.SetSize(B.Height(), C.Width());
    A = 0.0;
    AddMult(B, C, A);
}

void AddMult(const DenseMatrix& B, const DenseMatrix& C, DenseMatrix& A) {
    AddMult_a(1.0, B, C, A);
}

void AddMult_a(double a, const DenseMatrix& B, const DenseMatrix& C, DenseMatrix& A) {
    CheckSizes(B.Width() == C.Height() && A.Height() == B.Height() && A.Width() == C.Width(),
               "AddMult(DenseMatrix)", B.Height(), B.Width(), C.Height(), C.Width());
    const int m = B.Height(), k = B.Width(), n = C.Width();
    for (int j = 0; j < n; j++)
        for (int l = 0; l < k; l++) {
            const double c = a * C(l, j);
            // Skips a column that contributes nothing. An infinity or NaN in that column of B is
            // then not carried into A.
            if (c == 0.0) continue;
            const double* b = B.GetColumn(l);
            double* aj = A.GetColumn(j);
            for (int i = 0; i < m; i++)
                aj[i] += b[i] * c;
        }
}

void Add(const DenseMatrix& A, const DenseMatrix& B, double alpha, DenseMatrix& C) {
    Add(1.0, A, alpha, B, C);
}

void Add(double alpha, const DenseMatrix& A, double beta, const DenseMatrix& B, DenseMatrix& C) {
    CheckSizes(A.Height() == B.Height() && A.Width() == B.Width(), "Add(DenseMatrix)", A.Height(), A.Width(),
               B.Height(), B.Width());
    // C may be A or B: the size is then already right, and each entry is computed from its own
    // position.
    C.SetSize(A.Height(), A.Width());
    for (int k = 0; k < A.TotalSize(); k++)
        C.GetData()[k] = alpha * A.GetData()[k] + beta * B.GetData()[k];
}

// For square input the result satisfies adj(A) A = det(A) I, so [1 2; 3 4] gives [4 -2; -3 1]. For
// tall input it is adj(A^T A) A^T, of size w x h. adja must be a different matrix, because it is
// written while a is read.
void CalcAdjugate(const DenseMatrix& a, DenseMatrix& adja) {
    const int h = a.Height(), w = a.Width();
    FEM_VERIFY(h >= w && h <= 3, "CalcAdjugate: unsupported size " << h << " x " << w);
    adja.SetSize(w, h);
    if (w == 0) return;
    if (h == w) {
        if (h == 1) {
            // Stays 1 even for a zero entry, since the determinant carries the value.
            adja(0, 0) = 1.0;
        } else if (h == 2) {
            adja(0, 0) = a(1, 1);
            adja(0, 1) = -a(0, 1);
            adja(1, 0) = -a(1, 0);
            adja(1, 1) = a(0, 0);
        } else {
            adja(0, 0) = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1);
            adja(0, 1) = a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2);
            adja(0, 2) = a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1);
            adja(1, 0) = a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2);
            adja(1, 1) = a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0);
            adja(1, 2) = a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2);
            adja(2, 0) = a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0);
            adja(2, 1) = a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1);
            adja(2, 2) = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
        }
        return;
    }
    if (w == 1) {
        // adj of the 1 x 1 matrix A^T A is 1, so the adjugate is A^T.
        for (int i = 0; i < h; i++)
            adja(0, i) = a(i, 0);
        return;
    }
    // h = 3, w = 2: adj(A^T A) A^T with A^T A = [e g; g f].
    double e = 0.0, g = 0.0, f = 0.0;
    for (int i = 0; i < 3; i++) {
        e += a(i, 0) * a(i, 0);
        g += a(i, 0) * a(i, 1);
        f += a(i, 1) * a(i, 1);
    }
    // The adjugate of [e g; g f] is [f -g; -g e], and these lines multiply it by A^T. For columns
    // (1, 0, 0) and (0, 2, 0), e = 1, g = 0 and f = 4 give rows (4, 0, 0) and (0, 2, 0).
    for (int i = 0; i < 3; i++) {
        adja(0, i) = f * a(i, 0) - g * a(i, 1);
        adja(1, i) = e * a(i, 1) - g * a(i, 0);
    }
}

void CalcAdjugateTranspose(const DenseMatrix& a, DenseMatrix& adjat) {
    DenseMatrix adj;
    CalcAdjugate(a, adj);
    adjat.Transpose(adj);
}

// Larger square matrices go through Invert; the rest use the adjugate divided by a determinant,
// which must be non-zero. For tall input the result is a left inverse.
void CalcInverse(const DenseMatrix& a, DenseMatrix& inva) {
    const int h = a.Height(), w = a.Width();
    FEM_VERIFY(h >= w, "CalcInverse: unsupported size " << h << " x " << w);
    if (h == w && h > 3) {
        inva = a;
        inva.Invert();
        return;
    }
    CalcAdjugate(a, inva);
    double d;
    if (h == w) {
        d = a.Det();
    } else {
        // Pseudo-inverse: adj(A^T A) A^T / det(A^T A).
        const double wgt = a.Weight();
        // Weight returns the square root of det(A^T A), so squaring recovers that determinant.
        d = wgt * wgt;
    }
    inva *= 1.0 / d;
}

void CalcInverseTranspose(const DenseMatrix& a, DenseMatrix& inva) {
    DenseMatrix inv;
    CalcInverse(a, inv);
    inva.Transpose(inv);
}

// The normal is not normalised; its length is the weight of J. The tangent (3, 4) gives (4, -3),
// of length 5, and the columns (2, 0, 0) and (0, 3, 0) give their cross product (0, 0, 6).
// Swapping the two columns would reverse its direction.
void CalcOrtho(const DenseMatrix& J, Vector& n) {
    const int h = J.Height(), w = J.Width();
    FEM_VERIFY((h == 3 && w == 2) || (h == 2 && w == 1) || (h == 1 && w == 0),
               "CalcOrtho: expected a 3 x 2 or 2 x 1 Jacobian, got " << h << " x " << w);
    n.SetSize(h);
    if (h == 1) {
        n(0) = 1.0;
    } else if (h == 2) {
        n(0) = J(1, 0);
        n(1) = -J(0, 0);
    } else {
        n(0) = J(1, 0) * J(2, 1) - J(2, 0) * J(1, 1);
        n(1) = J(2, 0) * J(0, 1) - J(0, 0) * J(2, 1);
        n(2) = J(0, 0) * J(1, 1) - J(1, 0) * J(0, 1);
    }
}

void MultAAt(const DenseMatrix& a, DenseMatrix& aat) {
    Mult_a_AAt(1.0, a, aat);
}

// D holds the diagonal of a diagonal matrix, one value per column of A.
void MultADAt(const DenseMatrix& A, const Vector& D, DenseMatrix& ADAt) {
    ADAt.SetSize(A.Height());
    ADAt = 0.0;
    AddMultADAt(A, D, ADAt);
}

void AddMultADAt(const DenseMatrix& A, const Vector& D, DenseMatrix& ADAt) {
    AddMultADBt(A, D, A, ADAt);
}

void MultABt(const DenseMatrix& A, const DenseMatrix& B, DenseMatrix& ABt) {
    ABt.SetSize(A.Height(), B.Height());
    ABt = 0.0;
    AddMult_a_ABt(1.0, A, B, ABt);
}

void AddMultABt(const DenseMatrix& A, const DenseMatrix& B, DenseMatrix& ABt) {
    AddMult_a_ABt(1.0, A, B, ABt);
}

// Builds the result as a sum over the shared columns k, adding column k of A times a * B(j, k) to
// column j.
void AddMult_a_ABt(double a, const DenseMatrix& A, const DenseMatrix& B, DenseMatrix& ABt) {
    CheckSizes(A.Width() == B.Width() && ABt.Height() == A.Height() && ABt.Width() == B.Height(), "MultABt",
               A.Height(), A.Width(), B.Height(), B.Width());
    for (int k = 0; k < A.Width(); k++)
        for (int j = 0; j < B.Height(); j++) {
            const double b = a * B(j, k);
            if (b == 0.0) continue;
            for (int i = 0; i < A.Height(); i++)
                ABt(i, j) += A(i, k) * b;
        }
}

void MultADBt(const DenseMatrix& A, const Vector& D, const DenseMatrix& B, DenseMatrix& ADBt) {
    ADBt.SetSize(A.Height(), B.Height());
    ADBt = 0.0;
    AddMultADBt(A, D, B, ADBt);
}

// Works like AddMult_a_ABt, with a separate factor D[k] for each shared column.
void AddMultADBt(const DenseMatrix& A, const Vector& D, const DenseMatrix& B, DenseMatrix& ADBt) {
    CheckSizes(A.Width() == B.Width() && D.Size() == A.Width() && ADBt.Height() == A.Height() &&
                   ADBt.Width() == B.Height(),
               "MultADBt", A.Height(), A.Width(), B.Height(), B.Width());
    for (int k = 0; k < A.Width(); k++)
        for (int j = 0; j < B.Height(); j++) {
            const double b = D[k] * B(j, k);
            for (int i = 0; i < A.Height(); i++)
                ADBt(i, j) += A(i, k) * b;
        }
}

// Entry (i, j) is the dot product of column i of A with column j of B. The result is resized
// before the operands are read, so it cannot be one of them.
void MultAtB(const DenseMatrix& A, const DenseMatrix& B, DenseMatrix& AtB) {
    CheckSizes(A.Height() == B.Height(), "MultAtB", A.Height(), A.Width(), B.Height(), B.Width());
    FEM_VERIFY(&AtB != &A && &AtB != &B, "MultAtB: the result must not alias an argument");
    AtB.SetSize(A.Width(), B.Width());
    for (int j = 0; j < B.Width(); j++)
        for (int i = 0; i < A.Width(); i++) {
            double s = 0.0;
            for (int k = 0; k < A.Height(); k++)
                s += A(k, i) * B(k, j);
            AtB(i, j) = s;
        }
}

void AddMult_a_AAt(double a, const DenseMatrix& A, DenseMatrix& AAt) {
    CheckSizes(AAt.Height() == A.Height() && AAt.Width() == A.Height(), "AddMult_a_AAt", A.Height(),
               A.Width(), AAt.Height(), AAt.Width());
    // Computes the lower triangle and mirrors it, which saves about half the work and makes the
    // two halves of the update identical. The test j != i keeps the diagonal from being added
    // twice.
    for (int i = 0; i < A.Height(); i++)
        for (int j = 0; j <= i; j++) {
            double s = 0.0;
            for (int k = 0; k < A.Width(); k++)
                s += A(i, k) * A(j, k);
            AAt(i, j) += a * s;
            if (j != i) AAt(j, i) += a * s;
        }
}

void Mult_a_AAt(double a, const DenseMatrix& A, DenseMatrix& AAt) {
    AAt.SetSize(A.Height());
    AAt = 0.0;
    AddMult_a_AAt(a, A, AAt);
}

void MultVVt(const Vector& v, DenseMatrix& vvt) {
    MultVWt(v, v, vvt);
}

// The outer product: v = (1, 2) and w = (3, 4) give rows (3, 4) and (6, 8).
void MultVWt(const Vector& v, const Vector& w, DenseMatrix& VWt) {
    VWt.SetSize(v.Size(), w.Size());
    for (int j = 0; j < w.Size(); j++)
        for (int i = 0; i < v.Size(); i++)
            VWt(i, j) = v[i] * w[j];
}

void AddMultVWt(const Vector& v, const Vector& w, DenseMatrix& VWt) {
    AddMult_a_VWt(1.0, v, w, VWt);
}

void AddMultVVt(const Vector& v, DenseMatrix& VVt) {
    AddMult_a_VWt(1.0, v, v, VVt);
}

void AddMult_a_VWt(const double a, const Vector& v, const Vector& w, DenseMatrix& VWt) {
    CheckSizes(VWt.Height() == v.Size() && VWt.Width() == w.Size(), "AddMult_a_VWt", VWt.Height(),
               VWt.Width(), v.Size(), w.Size());
    for (int j = 0; j < w.Size(); j++)
        for (int i = 0; i < v.Size(); i++)
            VWt(i, j) += a * v[i] * w[j];
}

void AddMult_a_VVt(const double a, const Vector& v, DenseMatrix& VVt) {
    AddMult_a_VWt(a, v, v, VVt);
}

// Keeps the pointer for a later Factor() without arguments, which needs the matrix to be still
// alive. Solves use the factored copy instead.
DenseMatrixInverse::DenseMatrixInverse(const DenseMatrix* mat) : a_(mat) {
    if (mat) Factor(*mat);
}

// Factors the remembered matrix again, for use after its entries have changed.
void DenseMatrixInverse::Factor() {
    FEM_VERIFY(a_ != nullptr, "DenseMatrixInverse::Factor: no matrix was given");
    Factor(*a_);
}

void DenseMatrixInverse::Factor(const DenseMatrix& mat) {
    FEM_VERIFY(mat.Height() == mat.Width(),
               "DenseMatrixInverse: the matrix must be square, got " << mat.Height() << " x " << mat.Width());
    const int n = mat.Height();
    height = width = n;
    lu_ = mat;
    ipiv_.SetSize(n);
    const double scale = mat.MaxMaxNorm();
    for (int c = 0; c < n; c++) {
        int p = c;
        for (int i = c + 1; i < n; i++)
            if (std::abs(lu_(i, c)) > std::abs(lu_(p, c))) p = i;
        // Records which row was exchanged with row c at this step, c itself if none was. Mult and
        // Det both depend on this meaning.
        ipiv_[c] = p;
        if (lu_(p, c) == 0.0 || std::abs(lu_(p, c)) <= 1e-300 * scale || !std::isfinite(lu_(p, c)))
            FEM_ABORT("DenseMatrixInverse: the " << n << " x " << n
                                                 << " matrix is singular (zero pivot in column " << c << ")");
        // Whole rows are exchanged, earlier multipliers included, so that a solve can apply all
        // exchanges to the right-hand side before it starts.
        if (p != c)
            for (int j = 0; j < n; j++)
                std::swap(lu_(p, j), lu_(c, j));
        const double inv = 1.0 / lu_(c, c);
        for (int i = c + 1; i < n; i++)
            lu_(i, c) *= inv;
        // Subtracts the pivot row's share from the remaining block, one column at a time to follow
        // the storage order.
        for (int j = c + 1; j < n; j++) {
            const double u = lu_(c, j);
            if (u == 0.0) continue;
            for (int i = c + 1; i < n; i++)
                lu_(i, j) -= lu_(i, c) * u;
        }
    }
}

// Remembers the matrix and factors it at once, so later changes to it have no effect until it is
// factored again.
void DenseMatrixInverse::SetOperator(const Operator& op) {
    const auto* m = dynamic_cast<const DenseMatrix*>(&op);
    FEM_VERIFY(m != nullptr, "DenseMatrixInverse::SetOperator: the operator is not a DenseMatrix");
    a_ = m;
    Factor(*m);
}

// Solves in place in y, so x may be the same array. With the factors of [1 2; 4 6] and x = (5,
// 16): the exchange gives (16, 5), the forward step 5 - 0.25*16 = 1, then back substitution 1 /
// 0.5 = 2 and (16 - 6*2) / 4 = 1, so y = (1, 2).
void DenseMatrixInverse::Mult(const double* x, double* y) const {
    const int n = height;
    if (x != y) std::copy(x, x + n, y);
    // The exchanges are successive steps, not a finished permutation, and must be repeated in the
    // order the factorisation made them.
    for (int c = 0; c < n; c++)
        if (ipiv_[c] != c) std::swap(y[c], y[ipiv_[c]]);
    for (int j = 0; j < n; j++)
        for (int i = j + 1; i < n; i++)
            y[i] -= lu_(i, j) * y[j];
    // Runs from the last unknown upwards, because each solved value has to be removed from the
    // rows above it.
    for (int j = n - 1; j >= 0; j--) {
        y[j] /= lu_(j, j);
        for (int i = 0; i < j; i++)
            y[i] -= lu_(i, j) * y[j];
    }
}

void DenseMatrixInverse::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == height,
               "DenseMatrixInverse::Mult: x has size " << x.Size() << ", expected " << height);
    y.SetSize(height);
    Mult(x.GetData(), y.GetData());
}

// Treats each column as a separate right-hand side and solves it in place in Y.
void DenseMatrixInverse::Mult(const DenseMatrix& X, DenseMatrix& Y) const {
    FEM_VERIFY(X.Height() == height,
               "DenseMatrixInverse::Mult: X has " << X.Height() << " rows, expected " << height);
    Y = X;
    for (int j = 0; j < Y.Width(); j++)
        Mult(Y.GetColumn(j), Y.GetColumn(j));
}

// Solves for the columns of the identity matrix. For a product with the inverse, Mult alone does
// less work.
void DenseMatrixInverse::GetInverseMatrix(DenseMatrix& Ainv) const {
    Ainv.SetSize(height);
    Ainv = 0.0;
    for (int i = 0; i < height; i++)
        Ainv(i, i) = 1.0;
    for (int j = 0; j < height; j++)
        Mult(Ainv.GetColumn(j), Ainv.GetColumn(j));
}

// The product of U's diagonal, with one sign change for each real row exchange. For [1 2; 4 6]
// that is -(4 * 0.5) = -2.
double DenseMatrixInverse::Det() const {
    double d = 1.0;
    for (int c = 0; c < height; c++) {
        d *= lu_(c, c);
        if (ipiv_[c] != c) d = -d;
    }
    return d;
}

DenseTensor::DenseTensor(const DenseTensor& other) {
    *this = other;
}

// Copies values into storage of its own, even if other views external data. The slices are rebuilt
// by SetSize, since copied ones would point into other.
DenseTensor& DenseTensor::operator=(const DenseTensor& other) {
    if (this == &other) return *this;
    SetSize(other.I_, other.J_, other.K_);
    std::copy(other.data_, other.data_ + other.TotalSize(), data_);
    return *this;
}

DenseTensor& DenseTensor::operator=(double c) {
    std::fill(data_, data_ + TotalSize(), c);
    return *this;
}

void DenseTensor::SetSize(int i, int j, int k) {
    FEM_VERIFY(i >= 0 && j >= 0 && k >= 0,
               "DenseTensor::SetSize: negative size " << i << " x " << j << " x " << k);
    // Casting first makes the whole product run in size_t, where it would overflow later than in
    // int.
    const std::size_t n = static_cast<std::size_t>(i) * j * k;
    // New zeroed storage is taken when external data was in use or more room is needed. Otherwise
    // the old numbers stay, as in DenseMatrix::SetSize.
    if (data_ != own_.data() || n > own_.size()) {
        own_.assign(n, 0.0);
    }
    data_ = own_.data();
    I_ = i;
    J_ = j;
    K_ = k;
    MakeSlices();
}

// Releases the tensor's own storage, so data must not point into it and has to outlive the
// tensor's use of it.
void DenseTensor::UseExternalData(double* data, int i, int j, int k) {
    own_.clear();
    own_.shrink_to_fit();
    data_ = data;
    I_ = i;
    J_ = j;
    K_ = k;
    MakeSlices();
}

// Makes one I_ x J_ matrix view per k on consecutive stretches of the data: with I_ = 2 and J_ =
// 3, slice 2 starts at entry 12. It has to run again after a change of data_ or of the sizes, or
// the slices would show the old layout.
void DenseTensor::MakeSlices() {
    slices_.clear();
    slices_.reserve(K_);
    for (int k = 0; k < K_; k++)
        slices_.emplace_back(data_ + static_cast<std::size_t>(k) * I_ * J_, I_, J_);
}

} // namespace fem
