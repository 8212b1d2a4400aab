/*
 * Gathers matrix entries in a map keyed by global row and source entries in a flat list, then
 * freezes both into arrays that are read in sequence on each application. Adding is refused after
 * the freeze and applying before it. Entries that share a row and column are not merged but stay
 * separate terms of the sum.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/CompactOperatorGroup.hpp"

#include "Fem/general/error.hpp"

#include <algorithm>
#include <stdexcept>

namespace ostrel {

void CompactOperatorGroup::addMatrix(CompactSparseMatrix const& matrix) {
    if (finalized)
        throw std::logic_error("CompactOperatorGroup::addMatrix: the group is already finalised; add every "
                               "operator before finalize().");
    fem::SparseMatrix const& a = matrix.compactMatrix();
    fem::Array<int> const& active = matrix.activeIndices();
    // Translates compact indices to global ones. With active = {4, 9}, the compact entry (1, 0) is
    // filed under row 9 with column 4.
    for (int i = 0; i < a.Height(); ++i)
        for (int k = a.GetI()[i]; k < a.GetI()[i + 1]; ++k)
            pending[active[i]].emplace_back(active[a.GetJ()[k]], a.GetData()[k]);
}

int CompactOperatorGroup::addSource(CompactVector const& source) {
    if (finalized)
        throw std::logic_error("CompactOperatorGroup::addSource: the group is already finalised; add every "
                               "source before finalize().");
    int const number = sourceCount++;
    fem::Array<int> const& indices = source.indices();
    for (int k = 0; k < indices.Size(); ++k)
        sourceEntries.push_back({number, indices[k], source.values()(k)});
    return number;
}

void CompactOperatorGroup::finalize() {
    if (finalized) throw std::logic_error("CompactOperatorGroup::finalize: the group is already finalised.");
    rowIndex.clear();
    rowStart.assign(1, 0);
    columns.clear();
    values.clear();
    // The map yields its rows in ascending order. Two rows with 2 and 3 entries give rowStart = 0,
    // 2, 5.
    for (auto const& [row, entries] : pending) {
        rowIndex.push_back(row);
        for (auto const& [column, value] : entries) {
            columns.push_back(column);
            values.push_back(value);
        }
        rowStart.push_back(static_cast<int>(columns.size()));
    }
    pending.clear();
    std::stable_sort(sourceEntries.begin(), sourceEntries.end(),
                     [](SourceEntry const& a, SourceEntry const& b) {
                         // Sources 3 and 60 share block 0 and are interleaved by row, while source
                         // 70 falls in block 1 and follows both.
                         int const ba = a.source / sourceBlockSize, bb = b.source / sourceBlockSize;
                         if (ba != bb) return ba < bb;
                         return a.row < b.row;
                     });
    finalized = true;
}

void CompactOperatorGroup::apply(fem::Vector const& x, fem::Vector& y, std::span<double const> scales) const {
    if (static_cast<int>(scales.size()) != sourceCount)
        fem::fem_error("CompactOperatorGroup: one scale per source.");
    if (!finalized) throw std::logic_error("CompactOperatorGroup::apply: the group is not finalised.");
    double const* xx = x.GetData();
    double* yy = y.GetData();
    // Each row occurs once in rowIndex, so no two threads write the same element of y. The source
    // loop stays serial because several entries may hit one row.
    int const rows = static_cast<int>(rowIndex.size());
#pragma omp parallel for schedule(static) if (rows > 4096)
    for (int r = 0; r < rows; ++r) {
        double sum = 0.0;
        for (int k = rowStart[r]; k < rowStart[r + 1]; ++k)
            sum += values[k] * xx[columns[k]];
        yy[rowIndex[r]] += sum;
    }
    for (SourceEntry const& entry : sourceEntries)
        yy[entry.row] += scales[entry.source] * entry.value;
}

} // namespace ostrel
