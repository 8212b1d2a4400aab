#include "Core/Weakforms/FastIntegrators/CooToCsrMap.hpp"

#include "Core/Machine/Threads.hpp"

#include "Fem/general/error.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

CooPatternArrays::CooPatternArrays(CooPatternArrays&& o) noexcept
    : rows_(std::exchange(o.rows_, nullptr)), cols_(std::exchange(o.cols_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

CooPatternArrays& CooPatternArrays::operator=(CooPatternArrays&& o) noexcept {
    std::swap(rows_, o.rows_);
    std::swap(cols_, o.cols_);
    std::swap(size_, o.size_);
    return *this;
}

CooPatternArrays::~CooPatternArrays() {
    std::free(rows_);
    std::free(cols_);
}

CooToCsrMap CooToCsrMap::build(int nrows, int ncols, const std::vector<int>& rows,
                               const std::vector<int>& cols) {
    FEM_VERIFY(rows.size() == cols.size(), "CooToCsrMap::build: rows / cols length mismatch.");
    return buildFromArrays(nrows, ncols, std::span<const int>(rows), std::span<const int>(cols));
}

// The map of n pairs given by forEachPair(f), which calls f(p, row) for p = 0, 1, ..., n - 1, and
// columnOf(p). A stable counting sort by row, then within each row a stable counting sort by column
// over the row's distinct columns: positions ordered by (row, column, position) in linear time,
// with no array of the COO length besides the permutation itself.
template <class ForEachPair, class ColumnOf>
void CooToCsrMap::fill(int n, ForEachPair&& forEachPair, ColumnOf&& columnOf) {
    rowPtr_.assign(std::size_t(nrows_) + 1, 0);
    perm_.assign(static_cast<std::size_t>(n), 0);
    segOffsets_.clear();
    colIdx_.clear();
    std::vector<int> first(std::size_t(nrows_) + 1,
                           0); // row r: permutation positions [first[r], first[r + 1])
    forEachPair([&](int, int row) { ++first[std::size_t(row) + 1]; });
    for (int r = 0; r < nrows_; ++r)
        first[std::size_t(r) + 1] += first[std::size_t(r)];
    {
        std::vector<int> next(first.begin(), first.end() - 1);
        forEachPair([&](int p, int row) { perm_[std::size_t(next[std::size_t(row)]++)] = p; });
    }
    std::vector<int> seen(static_cast<std::size_t>(ncols_), -1), count(seen.size()), start(seen.size());
    std::vector<int> distinct, sorted;
    for (int r = 0; r < nrows_; ++r) {
        const int a = first[std::size_t(r)], b = first[std::size_t(r) + 1];
        distinct.clear();
        for (int j = a; j < b; ++j) {
            const auto c = static_cast<std::size_t>(columnOf(perm_[std::size_t(j)]));
            if (seen[c] != r) {
                seen[c] = r;
                count[c] = 0;
                distinct.push_back(static_cast<int>(c));
            }
            ++count[c];
        }
        std::sort(distinct.begin(), distinct.end());
        int at = a;
        for (const int c : distinct) {
            start[std::size_t(c)] = at;
            colIdx_.push_back(c);
            segOffsets_.push_back(at);
            at += count[std::size_t(c)];
        }
        rowPtr_[std::size_t(r) + 1] = static_cast<int>(distinct.size());
        sorted.resize(std::size_t(b - a));
        for (int j = a; j < b; ++j) {
            const int p = perm_[std::size_t(j)];
            sorted[std::size_t(start[std::size_t(columnOf(p))]++ - a)] = p;
        }
        std::copy(sorted.begin(), sorted.end(), perm_.begin() + a);
    }
    segOffsets_.push_back(n);
    for (int r = 0; r < nrows_; ++r)
        rowPtr_[std::size_t(r) + 1] += rowPtr_[std::size_t(r)];
}

CooToCsrMap CooToCsrMap::buildFromArrays(int nrows, int ncols, std::span<const int> rows,
                                         std::span<const int> cols) {
    FEM_VERIFY(rows.size() == cols.size(), "CooToCsrMap::build: rows / cols length mismatch.");
    FEM_VERIFY(rows.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
               "CooToCsrMap::build: COO length " << rows.size() << " overflows int.");
    FEM_VERIFY(nrows >= 0 && ncols >= 0, "CooToCsrMap::build: negative size " << nrows << " x " << ncols);
    const int n = static_cast<int>(rows.size());
    // An index outside the matrix would write outside the row pointers or give a broken CSR.
    for (int p = 0; p < n; ++p) {
        FEM_VERIFY(rows[p] >= 0 && rows[p] < nrows && cols[p] >= 0 && cols[p] < ncols,
                   "CooToCsrMap::build: entry " << p << " at (" << rows[p] << ", " << cols[p]
                                                << ") lies outside the " << nrows << " x " << ncols
                                                << " matrix.");
    }
    CooToCsrMap map;
    map.nrows_ = nrows;
    map.ncols_ = ncols;
    map.fill(
        n,
        [&](auto&& f) {
            for (int p = 0; p < n; ++p)
                f(p, rows[std::size_t(p)]);
        },
        [&](int p) { return cols[std::size_t(p)]; });
    return map;
}

CooToCsrMap CooToCsrMap::buildFromElementBlocks(int nrows, int ncols,
                                                std::span<const CooElementBlock> blocks) {
    FEM_VERIFY(nrows >= 0 && ncols >= 0, "CooToCsrMap::build: negative size " << nrows << " x " << ncols);
    // Where each block's pairs start, and the blocks' dofs checked against the matrix.
    std::vector<std::int64_t> begin(blocks.size() + 1, 0);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const CooElementBlock& block = blocks[b];
        const auto P = static_cast<std::size_t>(block.dofsPerElement);
        FEM_VERIFY(block.dofsPerElement > 0 && block.dofs.size() % P == 0,
                   "CooToCsrMap::build: block " << b << " lists " << block.dofs.size()
                                                << " dofs, not a multiple of its " << block.dofsPerElement
                                                << " dofs per element.");
        for (std::size_t k = 0; k < block.dofs.size(); ++k)
            FEM_VERIFY(block.dofs[k] >= 0 && block.dofs[k] < nrows && block.dofs[k] < ncols,
                       "CooToCsrMap::build: dof " << block.dofs[k] << " at " << k << " of block " << b
                                                  << " lies outside the " << nrows << " x " << ncols
                                                  << " matrix.");
        begin[b + 1] = begin[b] + static_cast<std::int64_t>(block.dofs.size() * P);
    }
    FEM_VERIFY(begin.back() <= std::numeric_limits<int>::max(),
               "CooToCsrMap::build: COO length " << begin.back() << " overflows int.");
    CooToCsrMap map;
    map.nrows_ = nrows;
    map.ncols_ = ncols;
    map.fill(
        static_cast<int>(begin.back()),
        [&](auto&& f) {
            int p = 0;
            for (const CooElementBlock& block : blocks) {
                const std::size_t P = static_cast<std::size_t>(block.dofsPerElement);
                for (std::size_t e = 0; e < block.dofs.size(); e += P)
                    for (std::size_t r = 0; r < P; ++r)
                        for (std::size_t c = 0; c < P; ++c)
                            f(p++, block.dofs[e + r]);
            }
        },
        [&](int p) {
            const auto b =
                static_cast<std::size_t>(std::upper_bound(begin.begin(), begin.end(), p) - begin.begin() - 1);
            const auto q = static_cast<std::size_t>(p - begin[b]);
            const auto P = static_cast<std::size_t>(blocks[b].dofsPerElement);
            return blocks[b].dofs[q / (P * P) * P + q % P];
        });
    return map;
}

std::unique_ptr<fem::SparseMatrix> CooToCsrMap::apply(std::span<const double> vals) const {
    FEM_VERIFY(vals.size() == perm_.size(), "CooToCsrMap::apply: vals length != COO length");
    const int m = static_cast<int>(colIdx_.size());
    if (m == 0) {
        auto empty = std::make_unique<fem::SparseMatrix>(nrows_, ncols_);
        empty->Finalize(1);
        return empty;
    }
    int* I = new int[std::size_t(nrows_) + 1];
    int* J = new int[m];
    double* data = new double[m];
    std::copy(rowPtr_.begin(), rowPtr_.end(), I);
    std::copy(colIdx_.begin(), colIdx_.end(), J);
    const auto sum = [&](int begin, int end) {
        for (int k = begin; k < end; ++k) {
            double s = 0.0;
            for (int p = segOffsets_[k]; p < segOffsets_[k + 1]; ++p)
                s += vals[perm_[p]];
            data[k] = s;
        }
    };
    const int nthreads = omp_get_max_threads();
    if (omp_in_parallel() || nthreads <= 1) {
        sum(0, m);
    } else {
        ostrel::Threads::for_each_chunk(nthreads, [&](int i) {
            const auto begin = static_cast<int>(std::int64_t(i) * m / nthreads);
            const auto end = static_cast<int>(std::int64_t(i + 1) * m / nthreads);
            sum(begin, end);
        });
    }
    return std::make_unique<fem::SparseMatrix>(I, J, data, nrows_, ncols_, true, true, true);
}

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
