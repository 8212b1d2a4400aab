#pragma once
// Several compact sparse operators and compact source vectors merged into one structure, applied in one
// pass: y += (Σ A_k) x + Σ_i s_i·v_i. The matrices' entries are gathered per global row (entries of
// several matrices on one row and column stay side by side, so their effects add) and compressed over
// the touched rows when the group is finalised; source entries are sorted by blocks of 64 source
// numbers, then by row. A group is filled, finalised once, and then only applied.
#include "Numerics/Math/CompactSparseMatrix.hpp"

#include <map>
#include <span>
#include <utility>
#include <vector>

namespace ostrel {

class CompactOperatorGroup {
public:
    /// Sources are sorted in blocks of this many source numbers.
    static constexpr int sourceBlockSize = 64;

    /// Appends every stored entry of the matrix (refused after finalize).
    void addMatrix(CompactSparseMatrix const& matrix);
    /// Records the vector as the next source and returns its number: 0, 1, 2, … (refused after finalize).
    int addSource(CompactVector const& source);
    /// Compresses the rows and orders the source entries (refused when called twice).
    void finalize();

    /// y += merged matrices · x + Σ scales[i]·source_i; exactly one scale per source (refused before
    /// finalize).
    void apply(fem::Vector const& x, fem::Vector& y, std::span<double const> scales) const;

    int numSources() const { return sourceCount; }
    /// The number of 64-source blocks the source entries are sorted into.
    int numSourceBlocks() const { return (sourceCount + sourceBlockSize - 1) / sourceBlockSize; }
    /// The number of rows the merged matrices touch.
    int numRows() const { return static_cast<int>(rowIndex.size()); }
    bool isFinalized() const { return finalized; }

private:
    struct SourceEntry {
        int source;
        int row;
        double value;
    };

    std::map<int, std::vector<std::pair<int, double>>> pending; // row → (column, value), before finalize
    std::vector<SourceEntry> sourceEntries;
    int sourceCount = 0;
    bool finalized = false;
    std::vector<int> rowIndex; // the merged rows, ascending
    std::vector<int> rowStart; // CSR offsets into columns/values, one more than rows
    std::vector<int> columns;
    std::vector<double> values;
};

} // namespace ostrel
