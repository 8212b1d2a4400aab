// Table: rows of integer connections in CSR form (element-to-vertex, vertex-to-element, ...), and
// DSTable: a set of unordered integer pairs numbered by first insertion (mesh edges).
#pragma once

#include "Fem/general/array.hpp"

#include <ostream>
#include <vector>

namespace fem {

/// CSR rows of ints. Built in two passes: MakeI(n); AddAColumnInRow(r) per entry; MakeJ();
/// AddConnection(r, c) per entry; ShiftUpI(). Finalize() drops unused (-1) slots.
class Table {
public:
    Table() = default;
    /// nrows rows of connections_per_row slots each, all -1 (filled with Push).
    explicit Table(int nrows, int connections_per_row = 3);
    Table(const Table&);
    Table& operator=(const Table&);
    Table(Table&&) noexcept;
    Table& operator=(Table&&) noexcept;
    ~Table() = default;

    void MakeI(int nrows);
    void AddAColumnInRow(int r) { I_[r]++; }
    void AddColumnsInRow(int r, int ncol) { I_[r] += ncol; }
    void MakeJ();
    void AddConnection(int r, int c) { J_[I_[r]++] = c; }
    void AddConnections(int r, const int* c, int nc);
    void ShiftUpI();
    /// Adds c to row r of a table built with Table(nrows, slots); returns the slot, or the existing one.
    int Push(int r, int c);
    /// Drops the -1 slots left by Push.
    void Finalize();

    void SetSize(int nrows, int connections_per_row);
    /// Rows and connections only (J contents unspecified).
    void SetDims(int rows, int nnz);

    int Size() const { return size_; }
    int Size_of_connections() const { return size_ > 0 ? I_[size_] : 0; }
    /// One past the largest column index (0 when empty).
    int Width() const;
    int RowSize(int i) const { return I_[i + 1] - I_[i]; }
    const int* GetRow(int i) const { return J_.GetData() + I_[i]; }
    int* GetRow(int i) { return J_.GetData() + I_[i]; }
    void GetRow(int i, Array<int>& row) const;
    /// Position of column c within row r, or -1.
    int operator()(int r, int c) const;

    int* GetI() { return I_.GetData(); }
    int* GetJ() { return J_.GetData(); }
    const int* GetI() const { return I_.GetData(); }
    const int* GetJ() const { return J_.GetData(); }

    void Swap(Table& other);
    void Clear();
    void Copy(Table& copy) const { copy = *this; }
    void Print(std::ostream& out, int width = 4) const;

private:
    int size_ = 0;
    Array<int> I_, J_;
};

/// At(j, i) lists the rows of A that contain column j. ncols_A < 0 means A.Width().
void Transpose(const Table& A, Table& At, int ncols_A = -1);
Table* Transpose(const Table& A);
/// C = A * B as connections: row i of C is the union of rows B(j) over j in A(i).
void Mult(const Table& A, const Table& B, Table& C);

/// A set of unordered pairs {a, b} with a, b in [0, nrows). Each pair gets the index of its first Push.
class DSTable {
    struct Node {
        int column;
        int index;
    };

public:
public:
    explicit DSTable(int nrows);

    int NumberOfRows() const { return static_cast<int>(rows_.size()); }
    int NumberOfEntries() const { return num_entries_; }
    /// Index of {a, b}: the existing one, or the next free one.
    int Push(int a, int b);
    /// Index of {a, b}, or -1 when absent.
    int operator()(int a, int b) const;

    /// Walks the pairs stored in row r (those with r the smaller member), in insertion order.
    /// Usage: for (DSTable::RowIterator it(t, r); !it; ++it) { it.Column(); it.Index(); }
    class RowIterator {
    public:
        RowIterator(const DSTable& t, int r) : row_(&t.rows_[r]) {}
        /// True while the iterator points at an entry.
        bool operator!() const { return pos_ < row_->size(); }
        void operator++() { pos_++; }
        int Column() const { return (*row_)[pos_].column; }
        int Index() const { return (*row_)[pos_].index; }
        void SetIndex(int new_idx) { const_cast<Node&>((*row_)[pos_]).index = new_idx; }

    private:
        friend class DSTable;
        const std::vector<Node>* row_;
        std::size_t pos_ = 0;
    };

private:
    std::vector<std::vector<Node>> rows_;
    int num_entries_ = 0;
};

} // namespace fem
