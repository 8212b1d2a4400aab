#pragma once
// A reusable map from coordinate triplets (COO, in the order the ceed layer assembles them) to a
// compressed-row matrix: build orders the (row, column) pairs once, by stable counting sorts (by
// row, then by column within each row; linear in the number of pairs; on the threads, the same map on
// any number of them); apply sums the values of each pair, in
// ascending COO position, into a new sparse matrix without sorting. The map depends only on the row and
// column sequences, so it serves every re-assembly of an unchanged operator.
#include "Fem/linalg/sparsemat.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

/// The (row, column) sequences of a COO pattern in arrays allocated with malloc (as the ceed layer
/// hands them out), owned and freed here, so that a pattern is kept without a copy.
class CooPatternArrays {
public:
    CooPatternArrays() = default;
    /// Takes ownership of `rows` and `cols` (each of `size` entries, from malloc).
    CooPatternArrays(int* rows, int* cols, std::size_t size) : rows_(rows), cols_(cols), size_(size) {}
    CooPatternArrays(CooPatternArrays&& o) noexcept;
    CooPatternArrays& operator=(CooPatternArrays&& o) noexcept;
    CooPatternArrays(const CooPatternArrays&) = delete;
    CooPatternArrays& operator=(const CooPatternArrays&) = delete;
    ~CooPatternArrays();

    std::span<const int> rows() const { return {rows_, size_}; }
    std::span<const int> cols() const { return {cols_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    int* rows_ = nullptr;
    int* cols_ = nullptr;
    std::size_t size_ = 0;
};

/// Elements of one kind in the order of a one-component operator's COO pattern: each element's
/// dofsPerElement dofs d give the pairs (d[r], d[c]), r and c ascending, row by row.
struct CooElementBlock {
    std::span<const int> dofs; ///< element after element (not owned)
    int dofsPerElement = 1;
};

/// The compressed-row pattern of the pairs of element blocks taken chunk by chunk: each row's distinct
/// columns ascending (the rows and columns CooToCsrMap gives for the same pairs), and for each row the
/// chunk whose elements alone reach it (-1 when elements of several chunks do, or none). Element
/// matrices can then be added straight into a matrix of this pattern, row by row, without the COO
/// values or their permutation.
class CsrElementPattern {
public:
    /// The pattern of chunkBlocks[0]'s blocks, then chunkBlocks[1]'s, ... on an n × n matrix.
    static CsrElementPattern build(int n, std::span<const std::vector<CooElementBlock>> chunkBlocks);

    int size() const { return n_; }
    int nonZeros() const { return static_cast<int>(colIdx_.size()); }
    /// Number of pairs (element-matrix entries) the blocks gave.
    std::size_t pairs() const { return pairs_; }
    const std::vector<int>& rowPointers() const { return rowPtr_; }
    const std::vector<int>& columnIndices() const { return colIdx_; }
    /// The chunk that alone reaches each row, or -1.
    const std::vector<int>& rowOwners() const { return owner_; }
    /// The position of (row, col) in the column indices; the pair must be in the pattern.
    int position(int row, int col) const {
        const int* begin = colIdx_.data() + rowPtr_[std::size_t(row)];
        const int* end = colIdx_.data() + rowPtr_[std::size_t(row) + 1];
        return static_cast<int>(std::lower_bound(begin, end, col) - colIdx_.data());
    }

private:
    std::vector<int> rowPtr_, colIdx_, owner_;
    std::size_t pairs_ = 0;
    int n_ = 0;
};

class CooToCsrMap {
public:
    CooToCsrMap() = default;
    CooToCsrMap(CooToCsrMap&&) noexcept = default;
    CooToCsrMap& operator=(CooToCsrMap&&) noexcept = default;
    CooToCsrMap(const CooToCsrMap&) = default;
    CooToCsrMap& operator=(const CooToCsrMap&) = default;

    /// Rows must lie in [0, nrows) and columns in [0, ncols).
    static CooToCsrMap build(int nrows, int ncols, const std::vector<int>& rows,
                             const std::vector<int>& cols);
    /// The same on borrowed arrays of equal length (a pattern the ceed layer or a chunk holds).
    static CooToCsrMap buildFromArrays(int nrows, int ncols, std::span<const int> rows,
                                       std::span<const int> cols);
    /// The same for the pattern of the element blocks one after the other, without forming it.
    static CooToCsrMap buildFromElementBlocks(int nrows, int ncols, std::span<const CooElementBlock> blocks);
    /// The nrows × ncols matrix of `vals` (COO order, length cooLength()), duplicates summed.
    std::unique_ptr<fem::SparseMatrix> apply(std::span<const double> vals) const;

    std::size_t cooLength() const { return perm_.size(); }
    int numRows() const { return nrows_; }
    int numCols() const { return ncols_; }
    /// COO positions sorted by (row, column, position).
    const std::vector<int>& permutation() const { return perm_; }
    /// CSR entry k sums the COO values at permutation positions [segOffsets[k], segOffsets[k + 1]).
    const std::vector<int>& segmentOffsets() const { return segOffsets_; }
    const std::vector<int>& rowPointers() const { return rowPtr_; }
    const std::vector<int>& columnIndices() const { return colIdx_; }

private:
    template <class ForEachPairIn, class ColumnOf>
    void fill(int n, int parts, ForEachPairIn&& forEachPairIn, ColumnOf&& columnOf);

    std::vector<int> perm_;
    std::vector<int> segOffsets_;
    std::vector<int> rowPtr_;
    std::vector<int> colIdx_;
    int nrows_ = 0;
    int ncols_ = 0;
};

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
