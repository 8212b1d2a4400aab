/*
 * Stores rows of integers in compressed form: row r occupies J_ from I_[r] up to, not including,
 * I_[r + 1], so I_ has one entry more than there are rows. One way to fill a table is MakeI,
 * counting per row, MakeJ, adding the entries and ShiftUpI, in that order; Transpose and Mult work
 * this way. The other is SetSize, which reserves equal rows of -1 slots, then Push and finally
 * Finalize to squeeze out unused slots. DSTable separately numbers unordered index pairs.
 */
#include "Fem/general/table.hpp"

#include <algorithm>

namespace fem {

Table::Table(int nrows, int connections_per_row) {
    SetSize(nrows, connections_per_row);
}

Table::Table(const Table& other) : size_(other.size_), I_(other.I_), J_(other.J_) {}

Table& Table::operator=(const Table& other) {
    // Self-assignment must be skipped, since DeleteAll would empty the source before it is copied.
    if (this != &other) {
        size_ = other.size_;
        I_.DeleteAll();
        J_.DeleteAll();
        other.I_.Copy(I_);
        other.J_.Copy(J_);
    }
    return *this;
}

Table::Table(Table&& other) noexcept {
    Swap(other);
}

Table& Table::operator=(Table&& other) noexcept {
    if (this != &other) {
        Clear();
        Swap(other);
    }
    return *this;
}

void Table::MakeI(int nrows) {
    FEM_VERIFY(nrows >= 0, "Table::MakeI: negative row count " << nrows);
    size_ = nrows;
    I_.DeleteAll();
    I_.SetSize(nrows + 1, 0);
    J_.DeleteAll();
}

void Table::MakeJ() {
    // Counts become row starts shifted by one row; AddConnection advances them, ShiftUpI restores.
    int sum = 0;
    // Counts 2, 0, 3 become starts 0, 2, 2, and the total 5 goes into the extra last entry.
    for (int i = 0; i < size_; i++) {
        const int cnt = I_[i];
        I_[i] = sum;
        sum += cnt;
    }
    I_[size_] = sum;
    J_.DeleteAll();
    J_.SetSize(sum, -1);
}

void Table::AddConnections(int r, const int* c, int nc) {
    for (int k = 0; k < nc; k++)
        J_[I_[r]++] = c[k];
}

// After filling, I_[r] has advanced to the end of row r, which is the start of row r + 1. Moving
// entries up from the back keeps each value until it is copied: 2, 2, 5, 5 becomes 0, 2, 2, 5.
void Table::ShiftUpI() {
    for (int i = size_; i > 0; i--)
        I_[i] = I_[i - 1];
    if (size_ >= 0 && I_.Size() > 0) I_[0] = 0;
}

void Table::SetSize(int nrows, int connections_per_row) {
    FEM_VERIFY(nrows >= 0 && connections_per_row >= 0,
               "Table::SetSize: invalid dimensions " << nrows << " x " << connections_per_row);
    size_ = nrows;
    I_.DeleteAll();
    J_.DeleteAll();
    I_.SetSize(nrows + 1);
    for (int i = 0; i <= nrows; i++)
        I_[i] = i * connections_per_row;
    J_.SetSize(nrows * connections_per_row, -1);
}

// Sets only the first and last row offsets; the caller must write those between, and the columns,
// before using rows.
void Table::SetDims(int rows, int nnz) {
    size_ = rows;
    I_.DeleteAll();
    J_.DeleteAll();
    I_.SetSize(rows + 1, 0);
    I_[rows] = nnz;
    J_.SetSize(nnz, 0);
}

// Returns the position in J_, also for a column already present. The scan stops at the first -1,
// so used slots must precede free ones.
int Table::Push(int r, int c) {
    FEM_VERIFY(r >= 0 && r < size_, "Table::Push: row " << r << " outside [0, " << size_ << ")");
    for (int k = I_[r]; k < I_[r + 1]; k++) {
        if (J_[k] == c) return k;
        if (J_[k] == -1) {
            J_[k] = c;
            return k;
        }
    }
    FEM_ABORT("Table::Push: row " << r << " is full (" << RowSize(r) << " slots)");
}

void Table::Finalize() {
    int pos = 0;
    int start = 0;
    for (int i = 0; i < size_; i++) {
        // The old end is read before the next pass overwrites it. Rows (4, -1, -1) and (7, 8, -1)
        // pack to 4, 7, 8 with offsets 0, 1, 3, so positions returned by Push may change.
        const int end = I_[i + 1];
        I_[i] = pos;
        for (int k = start; k < end; k++)
            if (J_[k] != -1) J_[pos++] = J_[k];
        start = end;
    }
    I_[size_] = pos;
    J_.SetSize(pos);
}

int Table::Width() const {
    int w = -1;
    const int nnz = Size_of_connections();
    for (int k = 0; k < nnz; k++)
        w = std::max(w, J_[k]);
    return w + 1;
}

void Table::GetRow(int i, Array<int>& row) const {
    FEM_VERIFY(i >= 0 && i < size_, "Table::GetRow: row " << i << " outside [0, " << size_ << ")");
    row.SetSize(RowSize(i));
    std::copy(GetRow(i), GetRow(i) + RowSize(i), row.GetData());
}

int Table::operator()(int r, int c) const {
    for (int k = I_[r]; k < I_[r + 1]; k++)
        if (J_[k] == c) return k;
    return -1;
}

void Table::Swap(Table& other) {
    std::swap(size_, other.size_);
    I_.Swap(other.I_);
    J_.Swap(other.J_);
}

void Table::Clear() {
    size_ = 0;
    I_.DeleteAll();
    J_.DeleteAll();
}

void Table::Print(std::ostream& out, int width) const {
    for (int i = 0; i < size_; i++) {
        out << "[row " << i << "]\n";
        for (int k = I_[i], n = 0; k < I_[i + 1]; k++, n++) {
            out << J_[k];
            out << ((n + 1) % width == 0 || k + 1 == I_[i + 1] ? '\n' : ' ');
        }
    }
}

// At must not be A, whose arrays are read while At is rebuilt. Rows are visited in ascending
// order, so each row of At comes out sorted.
void Transpose(const Table& A, Table& At, int ncols_A) {
    const int n = ncols_A < 0 ? A.Width() : ncols_A;
    const int* i = A.GetI();
    const int* j = A.GetJ();
    At.MakeI(n);
    for (int k = 0; k < A.Size_of_connections(); k++) {
        FEM_VERIFY(j[k] >= 0 && j[k] < n, "Transpose(Table): column " << j[k] << " outside [0, " << n << ")");
        At.AddAColumnInRow(j[k]);
    }
    At.MakeJ();
    for (int r = 0; r < A.Size(); r++)
        for (int k = i[r]; k < i[r + 1]; k++)
            At.AddConnection(j[k], r);
    At.ShiftUpI();
}

Table* Transpose(const Table& A) {
    auto* At = new Table;
    Transpose(A, *At);
    return At;
}

void Mult(const Table& A, const Table& B, Table& C) {
    const int nc = B.Width();
    std::vector<int> mark(nc, -1);
    C.MakeI(A.Size());
    for (int pass = 0; pass < 2; pass++) {
        // Pass 0 counts and pass 1 fills. Marks left from counting would make the second pass skip
        // entries, so they are reset.
        std::fill(mark.begin(), mark.end(), -1);
        for (int r = 0; r < A.Size(); r++) {
            for (int a = 0; a < A.RowSize(r); a++) {
                const int j = A.GetRow(r)[a];
                for (int b = 0; b < B.RowSize(j); b++) {
                    const int c = B.GetRow(j)[b];
                    if (mark[c] == r) continue;
                    mark[c] = r;
                    if (pass == 0)
                        C.AddAColumnInRow(r);
                    else
                        C.AddConnection(r, c);
                }
            }
        }
        if (pass == 0) C.MakeJ();
    }
    C.ShiftUpI();
}

DSTable::DSTable(int nrows) {
    FEM_VERIFY(nrows >= 0, "DSTable: negative row count " << nrows);
    rows_.resize(nrows);
}

// Pairs (5, 2) and (2, 5) share row 2, column 5, and one index; new pairs are numbered from the
// running count.
int DSTable::Push(int a, int b) {
    const int r = std::min(a, b), c = std::max(a, b);
    FEM_VERIFY(r >= 0 && c < NumberOfRows(),
               "DSTable::Push: pair (" << a << ", " << b << ") outside [0, " << NumberOfRows() << ")");
    for (const Node& n : rows_[r])
        if (n.column == c) return n.index;
    rows_[r].push_back({c, num_entries_});
    return num_entries_++;
}

int DSTable::operator()(int a, int b) const {
    const int r = std::min(a, b), c = std::max(a, b);
    // Unlike Push, a lookup outside the range reports -1 instead of throwing.
    if (r < 0 || c >= NumberOfRows()) return -1;
    for (const Node& n : rows_[r])
        if (n.column == c) return n.index;
    return -1;
}

} // namespace fem
