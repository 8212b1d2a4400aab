#pragma once
// Compact forms of a sparse matrix and a vector that are empty outside a few rows: they keep only the
// used part, so adding them into a full-size vector costs their own size.
#include "Fem/general/array.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/linalg/vector.hpp"

namespace ostrel {

class CompactSparseMatrix {
public:
    /// a: square and finalised; every row and column holding a stored entry (zeros included) is kept.
    explicit CompactSparseMatrix(const fem::SparseMatrix& a);

    /// y += a x, x and y of the full size.
    void AddMult(const fem::Vector& x, fem::Vector& y) const;
    const fem::Array<int>& activeIndices() const { return active_; }
    const fem::SparseMatrix& compactMatrix() const { return compact_; }

private:
    int fullSize_ = 0;
    fem::Array<int> active_;
    fem::SparseMatrix compact_;
    mutable fem::Vector input_;
    mutable fem::Vector product_;
};

class CompactVector {
public:
    /// Keeps the entries of v that are not exactly zero.
    explicit CompactVector(const fem::Vector& v);

    /// y[i] += s v[i] for the kept entries; y of the full size.
    void AddTo(fem::Vector& y, double s) const;
    const fem::Array<int>& indices() const { return indices_; }
    const fem::Vector& values() const { return values_; }

private:
    int fullSize_ = 0;
    fem::Array<int> indices_;
    fem::Vector values_;
};

} // namespace ostrel
