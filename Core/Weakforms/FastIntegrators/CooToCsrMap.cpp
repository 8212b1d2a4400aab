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
    map.rowPtr_.assign(std::size_t(nrows) + 1, 0);
    if (n == 0) {
        map.segOffsets_ = {0};
        return map;
    }
    // Two stable counting sorts, by column and then by row, order the positions by (row, column,
    // position) in linear time.
    std::vector<int> byColumn(static_cast<std::size_t>(n));
    {
        std::vector<int> start(std::size_t(ncols) + 1, 0);
        for (int p = 0; p < n; ++p)
            ++start[std::size_t(cols[p]) + 1];
        for (int c = 0; c < ncols; ++c)
            start[std::size_t(c) + 1] += start[std::size_t(c)];
        for (int p = 0; p < n; ++p)
            byColumn[std::size_t(start[std::size_t(cols[p])]++)] = p;
    }
    map.perm_.resize(static_cast<std::size_t>(n));
    {
        std::vector<int> start(std::size_t(nrows) + 1, 0);
        for (int p = 0; p < n; ++p)
            ++start[std::size_t(rows[p]) + 1];
        for (int r = 0; r < nrows; ++r)
            start[std::size_t(r) + 1] += start[std::size_t(r)];
        for (const int p : byColumn)
            map.perm_[std::size_t(start[std::size_t(rows[p])]++)] = p;
    }
    byColumn = {};
    // A new CSR entry starts wherever the (row, column) pair changes along the permutation.
    int prevRow = -1, prevCol = -1;
    for (int j = 0; j < n; ++j) {
        const int p = map.perm_[std::size_t(j)];
        const int r = rows[p], c = cols[p];
        if (r != prevRow || c != prevCol) {
            ++map.rowPtr_[std::size_t(r) + 1];
            map.colIdx_.push_back(c);
            map.segOffsets_.push_back(j);
            prevRow = r;
            prevCol = c;
        }
    }
    map.segOffsets_.push_back(n);
    for (int r = 0; r < nrows; ++r)
        map.rowPtr_[std::size_t(r) + 1] += map.rowPtr_[std::size_t(r)];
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
