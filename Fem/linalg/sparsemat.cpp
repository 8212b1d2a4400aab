/*
 * Stores a sparse matrix in one of two states and supplies its products, eliminations, output and
 * sparse matrix algebra. While it is editable, rows_ holds an unsorted list of entries per row,
 * and writing to an absent position creates it. Finalize turns those lists into the arrays I_, J_
 * and A_, after which values may change but the pattern may not, and several methods demand this
 * second state. Single-entry access goes through FindCSR or FindEditable, depending on the state.
 * The free functions at the end read finalized operands, build their results row by row in fresh
 * arrays and return matrices that own them.
 */
#include "Fem/linalg/sparsemat.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <numeric>

namespace fem {

namespace {
// Rows below this count are multiplied on the calling thread: the fork/join of a threaded loop
// costs more than the product itself.
constexpr int kThreadedRows = 20000;

/// Builds sorted CSR arrays from rows of (column, value) lists accumulated in a dense workspace.
struct CsrBuilder {
    // Starts with the offset of row 0, so appending the end of each completed row gives exactly m
    // + 1 offsets. Rows of 2, 0 and 3 entries give 0, 2, 2, 5.
    std::vector<int> I{0};
    std::vector<int> J;
    std::vector<double> A;
};

// Copies the vectors into new[] arrays because the matrix frees its storage with delete[]. The
// result is marked as sorted, so the caller must have appended each row in ascending column order.
// The caller owns the returned matrix.
SparseMatrix* FromBuilder(CsrBuilder& b, int m, int n) {
    int* I = new int[b.I.size()];
    // At least one element is allocated, so a matrix without entries still has valid column and
    // value arrays.
    int* J = new int[std::max<std::size_t>(1, b.J.size())];
    double* A = new double[std::max<std::size_t>(1, b.A.size())];
    std::copy(b.I.begin(), b.I.end(), I);
    std::copy(b.J.begin(), b.J.end(), J);
    std::copy(b.A.begin(), b.A.end(), A);
    return new SparseMatrix(I, J, A, m, n, true, true, true);
}
} // namespace

SparseMatrix::SparseMatrix() : Matrix(0) {}

// A negative ncols asks for a square matrix. The matrix starts editable, with one empty entry list
// per row.
SparseMatrix::SparseMatrix(int nrows, int ncols) : Matrix(nrows, ncols < 0 ? nrows : ncols) {
    FEM_VERIFY(nrows >= 0, "SparseMatrix: negative row count " << nrows);
    rows_.resize(nrows);
}

// Wraps existing arrays without copying them. ownij and owna decide separately whether FreeCSR
// deletes the graph and the values, and owned arrays must come from new[]. Pass issorted as true
// only if each row's columns ascend, because FindCSR then uses binary search and would miss
// entries in an unsorted row.
SparseMatrix::SparseMatrix(int* i, int* j, double* data, int m, int n, bool ownij, bool owna, bool issorted)
    : Matrix(m, n), I_(i), J_(j), A_(data), own_graph_(ownij), own_data_(owna), sorted_(issorted) {
    FEM_VERIFY(i != nullptr, "SparseMatrix: the row offsets must not be null");
    FEM_VERIFY(m >= 0 && n >= 0, "SparseMatrix: negative size " << m << " x " << n);
}

SparseMatrix::SparseMatrix(const SparseMatrix& mat, bool copy_graph) : Matrix(mat.height, mat.width) {
    FEM_VERIFY(copy_graph, "SparseMatrix: copies that share the graph are not offered");
    *this = mat;
}

// Builds the diagonal matrix of v, already finalized: one entry per row, so row i starts at offset
// i. Zeros in v are stored too and stay part of the pattern.
SparseMatrix::SparseMatrix(const Vector& v) : Matrix(v.Size()) {
    const int n = v.Size();
    I_ = new int[n + 1];
    J_ = new int[std::max(1, n)];
    A_ = new double[std::max(1, n)];
    for (int i = 0; i <= n; i++)
        I_[i] = i;
    for (int i = 0; i < n; i++) {
        J_[i] = i;
        A_[i] = v[i];
    }
    sorted_ = true;
}

// Starts as an empty matrix and exchanges state with mat, so mat is left empty and the arrays
// change owner without being copied.
SparseMatrix::SparseMatrix(SparseMatrix&& mat) noexcept : Matrix(0) {
    Swap(mat);
}

SparseMatrix::~SparseMatrix() {
    FreeCSR();
}

// Deletes just the arrays this matrix owns, then sets both ownership flags back to true. Code that
// allocates new arrays afterwards, such as the copy assignment, relies on that reset to have them
// freed later.
void SparseMatrix::FreeCSR() {
    if (own_graph_) {
        delete[] I_;
        delete[] J_;
    }
    if (own_data_) delete[] A_;
    I_ = J_ = nullptr;
    A_ = nullptr;
    own_graph_ = own_data_ = true;
}

// Makes a deep copy in whichever state rhs is. The copy owns its arrays even when rhs merely
// borrows its own, since Clear has reset the ownership flags.
SparseMatrix& SparseMatrix::operator=(const SparseMatrix& rhs) {
    if (this == &rhs) return *this;
    // Clear also zeroes the sizes and the sorted flag, so these have to be copied after it. The
    // self-assignment test above must come first, or the source would be wiped here.
    Clear();
    height = rhs.height;
    width = rhs.width;
    sorted_ = rhs.sorted_;
    if (rhs.Finalized()) {
        const int nnz = rhs.NumNonZeroElems();
        I_ = new int[height + 1];
        J_ = new int[std::max(1, nnz)];
        A_ = new double[std::max(1, nnz)];
        std::copy(rhs.I_, rhs.I_ + height + 1, I_);
        std::copy(rhs.J_, rhs.J_ + nnz, J_);
        std::copy(rhs.A_, rhs.A_ + nnz, A_);
    } else {
        rows_ = rhs.rows_;
    }
    return *this;
}

SparseMatrix& SparseMatrix::operator=(SparseMatrix&& rhs) noexcept {
    if (this != &rhs) {
        Clear();
        Swap(rhs);
    }
    return *this;
}

// Overwrites the stored entries only; the pattern stays as it is and positions outside it still
// read as zero.
SparseMatrix& SparseMatrix::operator=(double a) {
    if (Finalized()) {
        std::fill(A_, A_ + NumNonZeroElems(), a);
    } else {
        for (auto& row : rows_)
            for (Entry& e : row)
                e.val = a;
    }
    return *this;
}

void SparseMatrix::Clear() {
    FreeCSR();
    rows_.clear();
    height = width = 0;
    sorted_ = false;
}

// Exchanges all the matrix state without copying entries. col_pos_ is left out because it is
// scratch space that ScatterEditable resets after each row and enlarges when the width requires
// it.
void SparseMatrix::Swap(SparseMatrix& other) noexcept {
    std::swap(height, other.height);
    std::swap(width, other.width);
    rows_.swap(other.rows_);
    std::swap(I_, other.I_);
    std::swap(J_, other.J_);
    std::swap(A_, other.A_);
    std::swap(own_graph_, other.own_graph_);
    std::swap(own_data_, other.own_data_);
    std::swap(sorted_, other.sorted_);
}

// A negative argument shrinks or grows the width to fit the stored entries: the largest column
// index plus one. Stored columns 0 and 3 give width 4, and no entries give 0.
void SparseMatrix::SetWidth(int width_) {
    if (width_ >= 0) {
        width = width_;
        return;
    }
    int w = 0;
    if (Finalized()) {
        for (int k = 0; k < NumNonZeroElems(); k++)
            w = std::max(w, J_[k] + 1);
    } else {
        for (auto& row : rows_)
            for (Entry& e : row)
                w = std::max(w, e.col + 1);
    }
    width = w;
}

// Forgets the arrays without deleting them, for a caller that has taken the pointers and now has
// to free them. Height and width are kept.
void SparseMatrix::LoseData() {
    I_ = J_ = nullptr;
    A_ = nullptr;
    own_graph_ = own_data_ = true;
    rows_.clear();
}

void SparseMatrix::VerifyFinalized(const char* what) const {
    FEM_VERIFY(Finalized(), "SparseMatrix::" << what << ": the matrix must be finalized first");
}

void SparseMatrix::VerifyRow(int i, const char* what) const {
    FEM_VERIFY(i >= 0 && i < height,
               "SparseMatrix::" << what << ": row " << i << " outside [0, " << height << ")");
}

// Counts stored entries, including those whose value is zero. In the finalized state the last row
// offset is already that total.
int SparseMatrix::NumNonZeroElems() const {
    if (Finalized()) return I_[height];
    std::size_t n = 0;
    for (const auto& row : rows_)
        n += row.size();
    return static_cast<int>(n);
}

int SparseMatrix::RowSize(int i) const {
    VerifyRow(i, "RowSize");
    return Finalized() ? I_[i + 1] - I_[i] : static_cast<int>(rows_[i].size());
}

int SparseMatrix::MaxRowSize() const {
    int m = 0;
    for (int i = 0; i < height; i++)
        m = std::max(m, RowSize(i));
    return m;
}

int* SparseMatrix::GetRowColumns(int row) {
    VerifyFinalized("GetRowColumns");
    VerifyRow(row, "GetRowColumns");
    return J_ + I_[row];
}

const int* SparseMatrix::GetRowColumns(int row) const {
    VerifyFinalized("GetRowColumns");
    VerifyRow(row, "GetRowColumns");
    return J_ + I_[row];
}

double* SparseMatrix::GetRowEntries(int row) {
    VerifyFinalized("GetRowEntries");
    VerifyRow(row, "GetRowEntries");
    return A_ + I_[row];
}

const double* SparseMatrix::GetRowEntries(int row) const {
    VerifyFinalized("GetRowEntries");
    VerifyRow(row, "GetRowEntries");
    return A_ + I_[row];
}

// Copies the row out in storage order, which in the editable state is the order in which the
// entries were created, not ascending columns.
void SparseMatrix::GetRow(int row, Array<int>& cols, Vector& srow) const {
    VerifyRow(row, "GetRow");
    const int n = RowSize(row);
    cols.SetSize(n);
    srow.SetSize(n);
    if (Finalized()) {
        for (int k = 0; k < n; k++) {
            cols[k] = J_[I_[row] + k];
            srow[k] = A_[I_[row] + k];
        }
    } else {
        for (int k = 0; k < n; k++) {
            cols[k] = rows_[row][k].col;
            srow[k] = rows_[row][k].val;
        }
    }
}

// Sorts each row's columns together with their values and then lets FindCSR switch to binary
// search. Pointers into J_ and A_ stay valid, but the positions they refer to may hold other
// entries afterwards.
void SparseMatrix::SortColumnIndices() {
    VerifyFinalized("SortColumnIndices");
    std::vector<std::pair<int, double>> buf;
    for (int i = 0; i < height; i++) {
        buf.clear();
        for (int k = I_[i]; k < I_[i + 1]; k++)
            buf.push_back({J_[k], A_[k]});
        // A stable sort keeps entries that share a column in their former order, so FindCSR finds
        // the same one of them before and after sorting.
        std::stable_sort(buf.begin(), buf.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (int k = I_[i], n = 0; k < I_[i + 1]; k++, n++) {
            J_[k] = buf[n].first;
            A_[k] = buf[n].second;
        }
    }
    sorted_ = true;
}

// Returns the position of (i, j) in J_ and A_, or -1 when it is not in the pattern. If a column
// occurs more than once in the row, both searches return its first occurrence. The caller must
// have checked the row index.
int SparseMatrix::FindCSR(int i, int j) const {
    if (sorted_) {
        const int* b = J_ + I_[i];
        const int* e = J_ + I_[i + 1];
        const int* p = std::lower_bound(b, e, j);
        return (p != e && *p == j) ? static_cast<int>(p - J_) : -1;
    }
    for (int k = I_[i]; k < I_[i + 1]; k++)
        if (J_[k] == j) return k;
    return -1;
}

// Searches the row linearly, so each call costs time in proportion to the row's length. The
// returned pointer holds only until the next entry is appended to that row, since the vector may
// then move its storage.
SparseMatrix::Entry* SparseMatrix::FindEditable(int i, int j, bool create) {
    for (Entry& e : rows_[i])
        if (e.col == j) return &e;
    if (!create) return nullptr;
    rows_[i].push_back({j, 0.0});
    return &rows_[i].back();
}

// The writable version insists that the entry exists, because there is no storage to refer to
// otherwise. It does not create entries even in the editable state; Add and Set do.
double& SparseMatrix::Elem(int i, int j) {
    VerifyRow(i, "Elem");
    if (Finalized()) {
        const int k = FindCSR(i, j);
        FEM_VERIFY(k >= 0, "SparseMatrix::Elem: entry (" << i << ", " << j << ") is not in the pattern");
        return A_[k];
    }
    Entry* e = FindEditable(i, j, false);
    FEM_VERIFY(e != nullptr, "SparseMatrix::Elem: entry (" << i << ", " << j << ") is not in the pattern");
    return e->val;
}

// Reading a position outside the pattern is allowed and yields a reference to a shared zero, which
// is why IsSymmetric can look up mirror entries that may be absent.
const double& SparseMatrix::Elem(int i, int j) const {
    static const double zero = 0.0;
    VerifyRow(i, "Elem");
    if (Finalized()) {
        const int k = FindCSR(i, j);
        return k >= 0 ? A_[k] : zero;
    }
    for (const Entry& e : rows_[i])
        if (e.col == j) return e.val;
    return zero;
}

MatrixInverse* SparseMatrix::Inverse() const {
    FEM_ABORT("SparseMatrix::Inverse is not overloaded");
}

// Creates a missing entry in the editable state, but fails on one once the pattern is finalized.
// The column is checked here because an editable row would otherwise accept any index, which the
// products would later use to address x.
void SparseMatrix::Add(const int i, const int j, const double v) {
    VerifyRow(i, "Add");
    FEM_VERIFY(j >= 0 && j < width, "SparseMatrix::Add: column " << j << " outside [0, " << width << ")");
    if (Finalized()) {
        const int k = FindCSR(i, j);
        FEM_VERIFY(k >= 0,
                   "SparseMatrix::Add: entry (" << i << ", " << j << ") is not in the finalized pattern");
        A_[k] += v;
        return;
    }
    FindEditable(i, j, true)->val += v;
}

void SparseMatrix::Set(const int i, const int j, const double v) {
    VerifyRow(i, "Set");
    FEM_VERIFY(j >= 0 && j < width, "SparseMatrix::Set: column " << j << " outside [0, " << width << ")");
    if (Finalized()) {
        const int k = FindCSR(i, j);
        FEM_VERIFY(k >= 0,
                   "SparseMatrix::Set: entry (" << i << ", " << j << ") is not in the finalized pattern");
        A_[k] = v;
        return;
    }
    FindEditable(i, j, true)->val = v;
}

namespace {
// Walks a dense block and hands each kept entry to op as (row, column, value). DecodeDof splits
// each listed dof into an index and a factor, and the value is multiplied by both factors, so a
// pair of -1 factors cancels. With transpose, block entry (b, a) goes to row a and column b of the
// lists.
template <class Op>
void ScatterBlock(const Array<int>& rows, const Array<int>& cols, const DenseMatrix& subm, int skip_zeros,
                  bool transpose, Op&& op) {
    const int nr = transpose ? subm.Width() : subm.Height();
    const int nc = transpose ? subm.Height() : subm.Width();
    FEM_VERIFY(rows.Size() == nr && cols.Size() == nc,
               "SparseMatrix: a " << nr << " x " << nc << " block for " << rows.Size() << " rows and "
                                  << cols.Size() << " columns");
    // Compares addresses, not contents: two equal but separate lists do not count as the same.
    const bool same = &rows == &cols;
    for (int a = 0; a < nr; a++) {
        double sr;
        const int i = DecodeDof(rows[a], sr);
        for (int b = 0; b < nc; b++) {
            const double v = transpose ? subm(b, a) : subm(a, b);
            // With skip_zeros equal to 2 every zero is dropped. With another nonzero value, a zero
            // at a == b is kept when both lists are the same object, so that the diagonal stays in
            // the pattern.
            if (skip_zeros && v == 0.0 && (skip_zeros == 2 || !same || a != b)) continue;
            double sc;
            const int j = DecodeDof(cols[b], sc);
            op(i, j, sr * sc * v);
        }
    }
}
} // namespace

// Does the work of ScatterBlock for editable rows. col_pos_ maps a column to its place in the
// current row, or to -1 when the row lacks it, and holds -1 throughout between rows. If a dof is
// repeated in the lists, add sums its values while setting keeps the last one.
void SparseMatrix::ScatterEditable(const Array<int>& rows, const Array<int>& cols, const DenseMatrix& subm,
                                   int skip_zeros, bool transpose, bool add) {
    const int nr = transpose ? subm.Width() : subm.Height();
    const int nc = transpose ? subm.Height() : subm.Width();
    FEM_VERIFY(rows.Size() == nr && cols.Size() == nc,
               "SparseMatrix: a " << nr << " x " << nc << " block for " << rows.Size() << " rows and "
                                  << cols.Size() << " columns");
    // Checks all columns before a row is touched. Failing halfway through a row would leave
    // positions in col_pos_ that a later call would take for its own row's entries.
    for (int b = 0; b < nc; b++) {
        const int j = DecodeDof(cols[b]);
        FEM_VERIFY(j < width, "SparseMatrix: column dof " << cols[b] << " outside [0, " << width << ")");
    }
    // Position of each column of the current row: one lookup per entry instead of a row search.
    if (static_cast<int>(col_pos_.size()) < width) col_pos_.assign(width, -1);
    const bool same = &rows == &cols;
    for (int a = 0; a < nr; a++) {
        double sr;
        const int i = DecodeDof(rows[a], sr);
        // Must precede the marking below, so that a bad row index also leaves col_pos_ full of -1.
        VerifyRow(i, "AddSubMatrix");
        std::vector<Entry>& row = rows_[i];
        for (int p = 0; p < static_cast<int>(row.size()); p++)
            col_pos_[row[p].col] = p;
        for (int b = 0; b < nc; b++) {
            const double v = transpose ? subm(b, a) : subm(a, b);
            if (skip_zeros && v == 0.0 && (skip_zeros == 2 || !same || a != b)) continue;
            double sc;
            const int j = DecodeDof(cols[b], sc);
            int p = col_pos_[j];
            if (p < 0) {
                p = static_cast<int>(row.size());
                row.push_back({j, 0.0});
                col_pos_[j] = p;
            }
            if (add)
                row[p].val += sr * sc * v;
            else
                row[p].val = sr * sc * v;
        }
        // Resets just the columns this row used, old and new, so the cost follows the row's length
        // rather than the matrix width.
        for (const Entry& e : row)
            col_pos_[e.col] = -1;
    }
}

void SparseMatrix::AddSubMatrix(const Array<int>& rows, const Array<int>& cols, const DenseMatrix& subm,
                                int skip_zeros) {
    if (!Finalized()) {
        ScatterEditable(rows, cols, subm, skip_zeros, false, true);
        return;
    }
    // On a finalized matrix each entry goes through Add, so a kept entry outside the pattern
    // fails, including a zero that skip_zeros did not drop.
    ScatterBlock(rows, cols, subm, skip_zeros, false, [this](int i, int j, double v) { Add(i, j, v); });
}

void SparseMatrix::SetSubMatrix(const Array<int>& rows, const Array<int>& cols, const DenseMatrix& subm,
                                int skip_zeros) {
    if (!Finalized()) {
        ScatterEditable(rows, cols, subm, skip_zeros, false, false);
        return;
    }
    ScatterBlock(rows, cols, subm, skip_zeros, false, [this](int i, int j, double v) { Set(i, j, v); });
}

void SparseMatrix::SetSubMatrixTranspose(const Array<int>& rows, const Array<int>& cols,
                                         const DenseMatrix& subm, int skip_zeros) {
    ScatterBlock(rows, cols, subm, skip_zeros, true, [this](int i, int j, double v) { Set(i, j, v); });
}

void SparseMatrix::AddRow(const int row, const Array<int>& cols, const Vector& srow) {
    for (int k = 0; k < cols.Size(); k++)
        Add(row, cols[k], srow[k]);
}

void SparseMatrix::SetRow(const int row, const Array<int>& cols, const Vector& srow) {
    for (int k = 0; k < cols.Size(); k++)
        Set(row, cols[k], srow[k]);
}

// Moves the editable rows into sorted arrays in two passes: the first counts the kept entries to
// set the offsets, the second fills them in. A matrix that is already finalized returns at once,
// so the arguments then have no effect.
void SparseMatrix::Finalize(int skip_zeros, bool fix_empty_rows) {
    if (Finalized()) return;
    FEM_VERIFY(skip_zeros >= 0 && skip_zeros <= 2,
               "SparseMatrix::Finalize: skip_zeros must be 0, 1 or 2, got " << skip_zeros);
    std::vector<int> I(height + 1, 0);
    for (int i = 0; i < height; i++) {
        auto& row = rows_[i];
        std::sort(row.begin(), row.end(), [](const Entry& a, const Entry& b) { return a.col < b.col; });
        int n = 0;
        bool has_diag = false;
        for (const Entry& e : row) {
            // With skip_zeros 1, zeros are dropped except on the diagonal; with 2 they all go. In
            // row 2 with (2, 0), (5, 0) and (7, 3), mode 1 keeps columns 2 and 7 and mode 2 keeps
            // column 7 alone. The second pass must apply the same test, or its entries would not
            // fit the counted offsets.
            if (e.val == 0.0 && (skip_zeros == 2 || (skip_zeros == 1 && e.col != i))) continue;
            has_diag |= e.col == i;
            n++;
        }
        // Reserves one place for a diagonal entry in a row that ends up empty, provided that
        // column i exists.
        if (fix_empty_rows && n == 0 && i < width && !has_diag) n = 1;
        I[i + 1] = I[i] + n;
    }
    const int nnz = I[height];
    I_ = new int[height + 1];
    J_ = new int[std::max(1, nnz)];
    A_ = new double[std::max(1, nnz)];
    std::copy(I.begin(), I.end(), I_);
    for (int i = 0; i < height; i++) {
        int k = I_[i];
        for (const Entry& e : rows_[i]) {
            if (e.val == 0.0 && (skip_zeros == 2 || (skip_zeros == 1 && e.col != i))) continue;
            J_[k] = e.col;
            A_[k] = e.val;
            k++;
        }
        // Room is left only in a row for which the count reserved a place, and it gets an explicit
        // zero on the diagonal. This gives eliminations with DIAG_ONE an entry to write to.
        if (k < I_[i + 1]) {
            J_[k] = i;
            A_[k] = 0.0;
        }
    }
    own_graph_ = own_data_ = true;
    sorted_ = true;
    // Swapping with an empty vector releases the memory of the rows, which clear() would not
    // guarantee.
    std::vector<std::vector<Entry>>().swap(rows_);
}

// Each y_i is the sum over row i, so x must not share storage with y: an overwritten entry would
// be read by later rows. In the editable state y is cleared and the work passes to AddMult.
void SparseMatrix::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == width, "SparseMatrix::Mult: x has size " << x.Size() << ", expected " << width);
    FEM_VERIFY(x.GetData() != y.GetData() || height == 0, "SparseMatrix::Mult: x and y must not alias");
    y.SetSize(height);
    if (!Finalized()) {
        y = 0.0;
        AddMult(x, y);
        return;
    }
    const int* I = I_;
    const int* J = J_;
    const double* A = A_;
    const double* xp = x.GetData();
    double* yp = y.GetData();
    // Captures raw pointers by value. Each call writes only yp[i], so the rows can run in parallel
    // without locking.
    auto row = [=](int i) {
        double s = 0.0;
        for (int k = I[i]; k < I[i + 1]; k++)
            s += A[k] * xp[J[k]];
        yp[i] = s;
    };
    if (height >= kThreadedRows) {
        forall(height, row);
    } else {
        for (int i = 0; i < height; i++)
            row(i);
    }
}

// Adds a * A x to y, in either state. y must already have the right size because its old contents
// are part of the result.
void SparseMatrix::AddMult(const Vector& x, Vector& y, const double a) const {
    FEM_VERIFY(x.Size() == width && y.Size() == height, "SparseMatrix::AddMult: x has size "
                                                            << x.Size() << " and y " << y.Size()
                                                            << ", expected " << width << " and " << height);
    if (!Finalized()) {
        for (int i = 0; i < height; i++) {
            double s = 0.0;
            for (const Entry& e : rows_[i])
                s += e.val * x[e.col];
            y[i] += a * s;
        }
        return;
    }
    const int* I = I_;
    const int* J = J_;
    const double* A = A_;
    const double* xp = x.GetData();
    double* yp = y.GetData();
    auto row = [=](int i) {
        double s = 0.0;
        for (int k = I[i]; k < I[i + 1]; k++)
            s += A[k] * xp[J[k]];
        yp[i] += a * s;
    };
    // Rows go to threads only if x and y start at different addresses; with shared storage one
    // thread could write an entry that another is reading.
    if (height >= kThreadedRows && xp != yp) {
        forall(height, row);
    } else {
        for (int i = 0; i < height; i++)
            row(i);
    }
}

void SparseMatrix::MultTranspose(const Vector& x, Vector& y) const {
    y.SetSize(width);
    y = 0.0;
    AddMultTranspose(x, y, 1.0);
}

// Adds a * A^T x without forming the transpose, by scattering row i times x_i over the columns of
// y. Different rows may update the same y entry, so this loop stays on one thread, unlike AddMult.
void SparseMatrix::AddMultTranspose(const Vector& x, Vector& y, const double a) const {
    FEM_VERIFY(x.Size() == height && y.Size() == width, "SparseMatrix::AddMultTranspose: x has size "
                                                            << x.Size() << " and y " << y.Size()
                                                            << ", expected " << height << " and " << width);
    if (!Finalized()) {
        for (int i = 0; i < height; i++)
            for (const Entry& e : rows_[i])
                y[e.col] += a * e.val * x[i];
        return;
    }
    for (int i = 0; i < height; i++) {
        const double xi = a * x[i];
        for (int k = I_[i]; k < I_[i + 1]; k++)
            y[J_[k]] += A_[k] * xi;
    }
}

// Multiplies by the matrix of absolute values. The entries of x keep their signs, so terms can
// still cancel unless x is nonnegative.
void SparseMatrix::AbsMult(const Vector& x, Vector& y) const {
    VerifyFinalized("AbsMult");
    y.SetSize(height);
    for (int i = 0; i < height; i++) {
        double s = 0.0;
        for (int k = I_[i]; k < I_[i + 1]; k++)
            s += std::abs(A_[k]) * x[J_[k]];
        y[i] = s;
    }
}

void SparseMatrix::AbsMultTranspose(const Vector& x, Vector& y) const {
    VerifyFinalized("AbsMultTranspose");
    y.SetSize(width);
    y = 0.0;
    for (int i = 0; i < height; i++)
        for (int k = I_[i]; k < I_[i + 1]; k++)
            y[J_[k]] += std::abs(A_[k]) * x[i];
}

// Gives y_i = 1 when row i has a nonzero value in a column where x is nonzero, and 0 otherwise.
// Stored zeros do not count, and the scan of a row ends at the first match.
void SparseMatrix::BooleanMult(const Array<int>& x, Array<int>& y) const {
    VerifyFinalized("BooleanMult");
    FEM_VERIFY(x.Size() == width,
               "SparseMatrix::BooleanMult: x has size " << x.Size() << ", expected " << width);
    y.SetSize(height);
    for (int i = 0; i < height; i++) {
        int v = 0;
        for (int k = I_[i]; k < I_[i + 1] && !v; k++)
            if (A_[k] != 0.0 && x[J_[k]] != 0) v = 1;
        y[i] = v;
    }
}

// Returns x^T A y: the matrix is applied to the second argument, which matters when it is not
// symmetric.
double SparseMatrix::InnerProduct(const Vector& x, const Vector& y) const {
    Vector Ay(height);
    Mult(y, Ay);
    return x * Ay;
}

// Sums entries that repeat the diagonal position, in line with how Mult treats them, and gives 0
// where the pattern has no diagonal entry.
void SparseMatrix::GetDiag(Vector& d) const {
    VerifyFinalized("GetDiag");
    FEM_VERIFY(height == width, "SparseMatrix::GetDiag: the matrix is " << height << " x " << width);
    d.SetSize(height);
    for (int i = 0; i < height; i++) {
        double s = 0.0;
        for (int k = I_[i]; k < I_[i + 1]; k++)
            if (J_[k] == i) s += A_[k];
        d[i] = s;
    }
}

// Accumulates rather than assigns, so repeated positions in a finalized row add up as they do in
// the products.
void SparseMatrix::ToDenseMatrix(DenseMatrix& B) const {
    B.SetSize(height, width);
    B = 0.0;
    if (Finalized()) {
        for (int i = 0; i < height; i++)
            for (int k = I_[i]; k < I_[i + 1]; k++)
                B(i, J_[k]) += A_[k];
    } else {
        for (int i = 0; i < height; i++)
            for (const Entry& e : rows_[i])
                B(i, e.col) += e.val;
    }
}

void SparseMatrix::ScaleRows(const Vector& sl) {
    VerifyFinalized("ScaleRows");
    FEM_VERIFY(sl.Size() == height,
               "SparseMatrix::ScaleRows: " << sl.Size() << " factors for " << height << " rows");
    for (int i = 0; i < height; i++)
        for (int k = I_[i]; k < I_[i + 1]; k++)
            A_[k] *= sl[i];
}

void SparseMatrix::ScaleColumns(const Vector& sr) {
    VerifyFinalized("ScaleColumns");
    FEM_VERIFY(sr.Size() == width,
               "SparseMatrix::ScaleColumns: " << sr.Size() << " factors for " << width << " columns");
    for (int k = 0; k < NumNonZeroElems(); k++)
        A_[k] *= sr[J_[k]];
}

SparseMatrix& SparseMatrix::operator*=(double a) {
    if (Finalized()) {
        for (int k = 0; k < NumNonZeroElems(); k++)
            A_[k] *= a;
    } else {
        for (auto& row : rows_)
            for (Entry& e : row)
                e.val *= a;
    }
    return *this;
}

SparseMatrix& SparseMatrix::operator+=(const SparseMatrix& B) {
    Add(1.0, B);
    return *this;
}

// Adds a * B entry by entry. If this matrix is finalized, its pattern must contain that of B, even
// where B stores a zero; an editable matrix gains the missing entries instead.
void SparseMatrix::Add(const double a, const SparseMatrix& B) {
    FEM_VERIFY(B.height == height && B.width == width, "SparseMatrix::Add: sizes "
                                                           << height << " x " << width << " and " << B.height
                                                           << " x " << B.width << " differ");
    B.VerifyFinalized("Add");
    for (int i = 0; i < height; i++)
        for (int k = B.I_[i]; k < B.I_[i + 1]; k++)
            Add(i, B.J_[k], a * B.A_[k]);
}

double SparseMatrix::MaxNorm() const {
    double m = 0.0;
    if (Finalized()) {
        for (int k = 0; k < NumNonZeroElems(); k++)
            m = std::max(m, std::abs(A_[k]));
    } else {
        for (const auto& row : rows_)
            for (const Entry& e : row)
                m = std::max(m, std::abs(e.val));
    }
    return m;
}

// Returns the largest |a_ij - a_ji|, so 0 means exactly symmetric and a matrix that is not square
// gives infinity. A missing mirror entry reads as zero: a_01 = 3 without a stored a_10 gives 3.
double SparseMatrix::IsSymmetric() const {
    VerifyFinalized("IsSymmetric");
    if (height != width) return std::numeric_limits<double>::infinity();
    double m = 0.0;
    for (int i = 0; i < height; i++)
        for (int k = I_[i]; k < I_[i + 1]; k++)
            m = std::max(m, std::abs(A_[k] - Elem(J_[k], i)));
    return m;
}

// Imposes x_k = sol while keeping the other equations consistent: column k times sol moves to the
// right-hand side before the column is cleared. For A = [4 1; 1 3], rhs = (9, 5), k = 0 and sol =
// 2, rhs_1 becomes 5 - 1 * 2 = 3. DIAG_ONE then leaves diagonal 1 with rhs_0 = 2, and DIAG_KEEP
// leaves 4 with rhs_0 = 8; both give x = (2, 1).
void SparseMatrix::EliminateRowCol(int k, const double sol, Vector& rhs, DiagonalPolicy dpolicy) {
    VerifyFinalized("EliminateRowCol");
    VerifyRow(k, "EliminateRowCol");
    FEM_VERIFY(rhs.Size() == height,
               "SparseMatrix::EliminateRowCol: rhs has size " << rhs.Size() << ", expected " << height);
    double akk = 0.0;
    // Row k's pattern names the rows to search for column k, which avoids scanning the whole
    // matrix. An entry (j, k) whose mirror (k, j) is not in the pattern would not be visited, so
    // the pattern has to be symmetric even if the values are not.
    for (int p = I_[k]; p < I_[k + 1]; p++) {
        const int j = J_[p];
        if (j == k) {
            akk += A_[p];
            A_[p] = 0.0;
            continue;
        }
        A_[p] = 0.0;
        // Column k of row j (the pattern is structurally symmetric).
        for (int q = I_[j]; q < I_[j + 1]; q++)
            if (J_[q] == k) {
                rhs[j] -= A_[q] * sol;
                A_[q] = 0.0;
            }
    }
    // The old diagonal has been summed into akk and zeroed, so whatever the policy stores at this
    // one position is the complete diagonal.
    const int d = FindCSR(k, k);
    switch (dpolicy) {
    case DIAG_ONE:
        FEM_VERIFY(d >= 0, "SparseMatrix::EliminateRowCol: row " << k << " has no diagonal entry");
        A_[d] = 1.0;
        rhs[k] = sol;
        break;
    case DIAG_KEEP:
        if (d >= 0) A_[d] = akk;
        rhs[k] = akk * sol;
        break;
    case DIAG_ZERO:
        rhs[k] = 0.0;
        break;
    }
}

// Clears row and column k without a right-hand side, so the caller has to account for the
// prescribed value itself. It relies on a symmetric pattern too, and DIAG_ZERO needs no branch
// because the diagonal is already cleared.
void SparseMatrix::EliminateRowCol(int k, DiagonalPolicy dpolicy) {
    VerifyFinalized("EliminateRowCol");
    VerifyRow(k, "EliminateRowCol");
    double akk = 0.0;
    for (int p = I_[k]; p < I_[k + 1]; p++) {
        const int j = J_[p];
        if (j == k) akk += A_[p];
        A_[p] = 0.0;
        if (j == k) continue;
        for (int q = I_[j]; q < I_[j + 1]; q++)
            if (J_[q] == k) A_[q] = 0.0;
    }
    const int d = FindCSR(k, k);
    if (dpolicy == DIAG_ONE) {
        FEM_VERIFY(d >= 0, "SparseMatrix::EliminateRowCol: row " << k << " has no diagonal entry");
        A_[d] = 1.0;
    } else if (dpolicy == DIAG_KEEP && d >= 0) {
        A_[d] = akk;
    }
}

// Moves what it removes into Ae, so that this matrix plus Ae still equals the matrix before the
// call, provided nothing else changes either. The eliminated part can then be used later, for
// example to correct right-hand sides for new boundary values. If Ae is finalized, its pattern
// must hold each nonzero entry moved there.
void SparseMatrix::EliminateRowCol(int k, SparseMatrix& Ae, DiagonalPolicy dpolicy) {
    VerifyFinalized("EliminateRowCol");
    VerifyRow(k, "EliminateRowCol");
    FEM_VERIFY(Ae.height == height && Ae.width == width, "SparseMatrix::EliminateRowCol: Ae is "
                                                             << Ae.height << " x " << Ae.width
                                                             << ", expected " << height << " x " << width);
    double akk = 0.0;
    for (int p = I_[k]; p < I_[k + 1]; p++) {
        const int j = J_[p];
        if (j == k) {
            akk += A_[p];
            A_[p] = 0.0;
            continue;
        }
        // Must run before the entry is cleared. Zeros are not passed on, so they neither enlarge
        // an editable Ae nor require a place in a finalized one.
        if (A_[p] != 0.0) Ae.Add(k, j, A_[p]);
        A_[p] = 0.0;
        for (int q = I_[j]; q < I_[j + 1]; q++)
            if (J_[q] == k) {
                if (A_[q] != 0.0) Ae.Add(j, k, A_[q]);
                A_[q] = 0.0;
            }
    }
    const int d = FindCSR(k, k);
    switch (dpolicy) {
    case DIAG_ONE:
        FEM_VERIFY(d >= 0, "SparseMatrix::EliminateRowCol: row " << k << " has no diagonal entry");
        A_[d] = 1.0;
        // Ae receives the old diagonal less the 1 that stays here: for akk = 4 it gets 3, and 1 +
        // 3 gives 4 again.
        if (akk != 1.0) Ae.Add(k, k, akk - 1.0);
        break;
    case DIAG_KEEP:
        if (d >= 0) A_[d] = akk;
        break;
    case DIAG_ZERO:
        if (akk != 0.0) Ae.Add(k, k, akk);
        break;
    }
}

// Clears row k only, so column k keeps its entries in the other rows and a symmetric matrix
// generally loses its symmetry. No symmetric pattern is needed.
void SparseMatrix::EliminateRow(int k, DiagonalPolicy dpolicy) {
    VerifyFinalized("EliminateRow");
    VerifyRow(k, "EliminateRow");
    double akk = 0.0;
    for (int p = I_[k]; p < I_[k + 1]; p++) {
        if (J_[p] == k) akk += A_[p];
        A_[p] = 0.0;
    }
    const int d = FindCSR(k, k);
    if (dpolicy == DIAG_ONE) {
        FEM_VERIFY(d >= 0, "SparseMatrix::EliminateRow: row " << k << " has no diagonal entry");
        A_[d] = 1.0;
    } else if (dpolicy == DIAG_KEEP && d >= 0) {
        A_[d] = akk;
    }
}

// Visits each stored entry, because row storage gives no direct way to a column. Each call
// therefore costs a pass over the whole matrix; EliminateCols handles many columns in one.
void SparseMatrix::EliminateCol(int k, DiagonalPolicy dpolicy) {
    VerifyFinalized("EliminateCol");
    double akk = 0.0;
    for (int i = 0; i < height; i++)
        for (int p = I_[i]; p < I_[i + 1]; p++)
            if (J_[p] == k) {
                if (i == k) akk += A_[p];
                A_[p] = 0.0;
            }
    // A matrix with more columns than rows may have no row k, and FindCSR must not be asked for
    // one.
    const int d = k < height ? FindCSR(k, k) : -1;
    if (dpolicy == DIAG_ONE) {
        FEM_VERIFY(d >= 0, "SparseMatrix::EliminateCol: row " << k << " has no diagonal entry");
        A_[d] = 1.0;
    } else if (dpolicy == DIAG_KEEP && d >= 0) {
        A_[d] = akk;
    }
}

// cols is a marker with one entry per column, not a list of column indices. With x and b given,
// each cleared a_ij first takes a_ij * x_j from b_i, so known values move to the right-hand side:
// a_ij = 2 and x_j = 3 lower b_i by 6.
void SparseMatrix::EliminateCols(const Array<int>& cols, const Vector* x, Vector* b) {
    VerifyFinalized("EliminateCols");
    FEM_VERIFY(cols.Size() == width, "SparseMatrix::EliminateCols: a marker of "
                                         << cols.Size() << " entries for " << width << " columns");
    FEM_VERIFY((x == nullptr) == (b == nullptr),
               "SparseMatrix::EliminateCols: give both x and b, or neither");
    for (int i = 0; i < height; i++)
        for (int p = I_[i]; p < I_[i + 1]; p++)
            if (cols[J_[p]]) {
                if (x) (*b)[i] -= A_[p] * (*x)[J_[p]];
                A_[p] = 0.0;
            }
}

// Puts 1 on the diagonal of each row whose largest absolute value is at most threshold. The row's
// other entries keep their values, and a row without a diagonal entry in its pattern is left as it
// is.
void SparseMatrix::EliminateZeroRows(const double threshold) {
    VerifyFinalized("EliminateZeroRows");
    for (int i = 0; i < height; i++) {
        double m = 0.0;
        for (int p = I_[i]; p < I_[i + 1]; p++)
            m = std::max(m, std::abs(A_[p]));
        if (m <= threshold) {
            const int d = FindCSR(i, i);
            if (d >= 0) A_[d] = 1.0;
        }
    }
}

void SparseMatrix::SetDiagIdentity() {
    VerifyFinalized("SetDiagIdentity");
    for (int i = 0; i < std::min(height, width); i++) {
        const int d = FindCSR(i, i);
        if (d >= 0) A_[d] = 1.0;
    }
}

void SparseMatrix::PrintMatlab(std::ostream& out, int, int) const {
    std::ios_base::fmtflags flags = out.flags();
    // Sixteen digits after the point make seventeen significant ones, enough to read a double back
    // exactly.
    out << std::scientific << std::setprecision(16);
    if (Finalized()) {
        for (int i = 0; i < height; i++)
            for (int p = I_[i]; p < I_[i + 1]; p++)
                out << i + 1 << ' ' << J_[p] + 1 << ' ' << A_[p] << '\n';
    } else {
        for (int i = 0; i < height; i++)
            for (const Entry& e : rows_[i])
                out << i + 1 << ' ' << e.col + 1 << ' ' << e.val << '\n';
    }
    // Size marker: a zero at (height, width) lets readers recover the dimensions.
    out << height << ' ' << width << ' ' << 0.0 << '\n';
    out.flags(flags);
}

// Writes the height, then the offsets, columns and values, one number per line, with offsets and
// columns counted from 1. The width is not written, so a reader has to know it.
void SparseMatrix::PrintCSR(std::ostream& out) const {
    VerifyFinalized("PrintCSR");
    out << height << '\n';
    for (int i = 0; i <= height; i++)
        out << I_[i] + 1 << '\n';
    for (int k = 0; k < I_[height]; k++)
        out << J_[k] + 1 << '\n';
    for (int k = 0; k < I_[height]; k++)
        out << A_[k] << '\n';
}

// Works in both states, since it reads through GetRow. width_ is the number of entries per output
// line and must not be zero, because it is used as a divisor.
void SparseMatrix::Print(std::ostream& out, int width_) const {
    for (int i = 0; i < height; i++) {
        out << "[row " << i << "]\n";
        Array<int> cols;
        Vector vals;
        GetRow(i, cols, vals);
        for (int k = 0; k < cols.Size(); k++) {
            out << " (" << cols[k] << ", " << vals[k] << ")";
            if ((k + 1) % width_ == 0 || k + 1 == cols.Size()) out << '\n';
        }
    }
}

// Transposes by counting, in time proportional to the entries plus the sizes. Stored zeros are
// carried over, so the pattern is transposed exactly. The caller owns the result.
SparseMatrix* Transpose(const SparseMatrix& A) {
    FEM_VERIFY(A.Finalized(), "Transpose(SparseMatrix): the matrix must be finalized first");
    const int m = A.Height(), n = A.Width(), nnz = A.NumNonZeroElems();
    const int* I = A.GetI();
    const int* J = A.GetJ();
    const double* V = A.GetData();
    // Counts go one place to the right so that the running sum turns them into row starts. Columns
    // 0, 2, 0 with n = 3 give 0, 2, 0, 1 and then 0, 2, 2, 3.
    int* It = new int[n + 1]();
    int* Jt = new int[std::max(1, nnz)];
    double* Vt = new double[std::max(1, nnz)];
    for (int k = 0; k < nnz; k++)
        It[J[k] + 1]++;
    for (int j = 0; j < n; j++)
        It[j + 1] += It[j];
    // A separate copy of the row starts serves as the next free place in each row, because It
    // itself must remain the finished offsets.
    std::vector<int> pos(It, It + n);
    for (int i = 0; i < m; i++)
        for (int k = I[i]; k < I[i + 1]; k++) {
            const int p = pos[J[k]]++;
            Jt[p] = i;
            Vt[p] = V[k];
        }
    // Rows of A are visited in order, so each row of A^T is sorted.
    return new SparseMatrix(It, Jt, Vt, n, m, true, true, true);
}

// Forms row i of A B by adding up the rows of B that row i of A refers to. Positions whose terms
// cancel to zero remain stored, so the pattern depends only on the patterns of A and B. Without
// OAB the caller owns the returned matrix.
SparseMatrix* Mult(const SparseMatrix& A, const SparseMatrix& B, SparseMatrix* OAB) {
    FEM_VERIFY(A.Finalized() && B.Finalized(), "Mult(SparseMatrix): both matrices must be finalized");
    FEM_VERIFY(A.Width() == B.Height(), "Mult(SparseMatrix): A is " << A.Height() << " x " << A.Width()
                                                                    << " but B is " << B.Height() << " x "
                                                                    << B.Width());
    const int m = A.Height(), n = B.Width();
    const int *Ai = A.GetI(), *Aj = A.GetJ(), *Bi = B.GetI(), *Bj = B.GetJ();
    const double *Av = A.GetData(), *Bv = B.GetData();
    CsrBuilder b;
    std::vector<int> marker(n, -1);
    std::vector<double> acc(n, 0.0);
    std::vector<int> cols;
    for (int i = 0; i < m; i++) {
        cols.clear();
        for (int ka = Ai[i]; ka < Ai[i + 1]; ka++) {
            const int l = Aj[ka];
            const double a = Av[ka];
            for (int kb = Bi[l]; kb < Bi[l + 1]; kb++) {
                const int j = Bj[kb];
                // marker[j] holds the last row that reached column j. Comparing it with i shows
                // whether acc[j] is stale, so neither array has to be cleared between rows.
                if (marker[j] != i) {
                    marker[j] = i;
                    acc[j] = 0.0;
                    cols.push_back(j);
                }
                acc[j] += a * Bv[kb];
            }
        }
        // Columns were collected in the order they were met, while FromBuilder declares its rows
        // sorted.
        std::sort(cols.begin(), cols.end());
        for (int j : cols) {
            b.J.push_back(j);
            b.A.push_back(acc[j]);
        }
        b.I.push_back(static_cast<int>(b.J.size()));
    }
    SparseMatrix* C = FromBuilder(b, m, n);
    // The product is complete before OAB is replaced, so OAB may be A or B itself. Its former
    // contents are freed by the move assignment.
    if (OAB) {
        *OAB = std::move(*C);
        // The move has left C with empty state, so this frees only the object and not the arrays
        // now held by OAB.
        delete C;
        return OAB;
    }
    return C;
}

// Builds A^T explicitly, because Mult needs its left operand by rows; the temporary is released on
// return.
SparseMatrix* TransposeMult(const SparseMatrix& A, const SparseMatrix& B) {
    std::unique_ptr<SparseMatrix> At(Transpose(A));
    return Mult(*At, B);
}

// Forms a A + b B over the union of both patterns, using the same row markers as the sparse
// product. The operands need not be sorted, and positions that cancel stay stored as zeros.
SparseMatrix* Add(double a, const SparseMatrix& A, double b, const SparseMatrix& B) {
    FEM_VERIFY(A.Finalized() && B.Finalized(), "Add(SparseMatrix): both matrices must be finalized");
    FEM_VERIFY(A.Height() == B.Height() && A.Width() == B.Width(),
               "Add(SparseMatrix): sizes " << A.Height() << " x " << A.Width() << " and " << B.Height()
                                           << " x " << B.Width() << " differ");
    const int m = A.Height(), n = A.Width();
    CsrBuilder c;
    std::vector<int> marker(n, -1);
    std::vector<double> acc(n, 0.0);
    std::vector<int> cols;
    for (int i = 0; i < m; i++) {
        cols.clear();
        auto gather = [&](const SparseMatrix& M, double s) {
            for (int k = M.GetI()[i]; k < M.GetI()[i + 1]; k++) {
                const int j = M.GetJ()[k];
                if (marker[j] != i) {
                    marker[j] = i;
                    acc[j] = 0.0;
                    cols.push_back(j);
                }
                acc[j] += s * M.GetData()[k];
            }
        };
        gather(A, a);
        gather(B, b);
        std::sort(cols.begin(), cols.end());
        for (int j : cols) {
            c.J.push_back(j);
            c.A.push_back(acc[j]);
        }
        c.I.push_back(static_cast<int>(c.J.size()));
    }
    return FromBuilder(c, m, n);
}

SparseMatrix* Add(const SparseMatrix& A, const SparseMatrix& B) {
    return Add(1.0, A, 1.0, B);
}

// Adds the matrices one after another into a copy of the first, so the inputs are unchanged and
// the caller owns the result.
SparseMatrix* Add(Array<SparseMatrix*>& Ai) {
    FEM_VERIFY(Ai.Size() > 0, "Add(Array<SparseMatrix*>): the list is empty");
    std::unique_ptr<SparseMatrix> sum(new SparseMatrix(*Ai[0]));
    // Add builds the new sum in full before reset deletes the old one, which it has been reading.
    for (int k = 1; k < Ai.Size(); k++)
        sum.reset(Add(1.0, *sum, 1.0, *Ai[k]));
    // Results of Add are already sorted, so this matters for a list of one matrix, where the sum
    // is still a plain copy.
    if (!sum->ColumnsAreSorted()) sum->SortColumnIndices();
    return sum.release();
}

// Computes R^T A R, for example a matrix restricted to a coarser space whose prolongation is R. An
// ORAP that is given receives the product and is returned.
SparseMatrix* RAP(const SparseMatrix& A, const SparseMatrix& R, SparseMatrix* ORAP) {
    std::unique_ptr<SparseMatrix> AR(Mult(A, R));
    std::unique_ptr<SparseMatrix> Rt(Transpose(R));
    return Mult(*Rt, *AR, ORAP);
}

// The first argument is itself transposed here, so the product is Rt^T A P; pass the transpose of
// the matrix meant to stand on the left.
SparseMatrix* RAP(const SparseMatrix& Rt, const SparseMatrix& A, const SparseMatrix& P) {
    std::unique_ptr<SparseMatrix> AP(Mult(A, P));
    std::unique_ptr<SparseMatrix> R(Transpose(Rt));
    return Mult(*R, *AP);
}

// Applies A to one column at a time through references into the dense storage, so the products
// land directly in C. c already has A.Height() entries, so Mult does not need to change its size.
// The caller owns the result.
DenseMatrix* Mult(const SparseMatrix& A, DenseMatrix& B) {
    FEM_VERIFY(A.Width() == B.Height(), "Mult(SparseMatrix, DenseMatrix): A is "
                                            << A.Height() << " x " << A.Width() << " but B is " << B.Height()
                                            << " x " << B.Width());
    auto* C = new DenseMatrix(A.Height(), B.Width());
    Vector b, c;
    for (int j = 0; j < B.Width(); j++) {
        B.GetColumnReference(j, b);
        C->GetColumnReference(j, c);
        A.Mult(b, c);
    }
    return C;
}

} // namespace fem
