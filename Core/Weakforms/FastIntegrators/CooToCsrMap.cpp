#include "Core/Weakforms/FastIntegrators/CooToCsrMap.hpp"

#include "Core/Machine/Threads.hpp"

#include "Fem/general/error.hpp"
#include "Fem/general/huge_pages.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

namespace {
/// Matrix entries summed per unit of the threaded loops' work.
constexpr int kEntriesPerWorkUnit = 64;

/// The parts (threads) the map of n pairs is built in: a pair counted, placed and sorted costs about
/// what an entry summed does.
int mapParts(int n) {
    return omp_in_parallel() ? 1
                             : ostrel::Threads::threads_for(omp_get_max_threads(), n / kEntriesPerWorkUnit);
}
} // namespace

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

// The map of n pairs cut into `parts` contiguous ranges of positions: forEachPairIn(t, f) calls
// f(p, row) for the positions p of part t in ascending order (part 0's first), and columnOf(p) gives
// p's column. A stable counting sort by row, then within each row a stable counting sort by column over
// the row's distinct columns: positions ordered by (row, column, position) in linear time, with no array
// of the COO length besides the permutation itself. Each part is counted and placed by its own thread,
// its positions in a row after those of the parts before it; the rows are then ordered in contiguous
// ranges of about equal numbers of pairs, one per thread. The map is the same for any number of parts.
template <class ForEachPairIn, class ColumnOf>
void CooToCsrMap::fill(int n, int parts, ForEachPairIn&& forEachPairIn, ColumnOf&& columnOf) {
    const auto rows = std::size_t(nrows_);
    rowPtr_.assign(rows + 1, 0);
    perm_.resize(static_cast<std::size_t>(n));
    std::vector<int> first(rows + 1, 0); // row r: permutation positions [first[r], first[r + 1])
    std::vector<std::vector<int>> counts(static_cast<std::size_t>(parts));
    std::vector<std::vector<int>> partColumns(static_cast<std::size_t>(parts)),
        partSegments(static_cast<std::size_t>(parts));
    std::vector<int> rowBegin(static_cast<std::size_t>(parts) + 1, nrows_);
    rowBegin[0] = 0;
#pragma omp parallel num_threads(parts) if (parts > 1)
    {
        // A team smaller than asked for takes every part all the same, a thread after another.
        const int tid = omp_get_thread_num(), team = omp_get_num_threads();
        for (int t = tid; t < parts; t += team) {
            std::vector<int>& mine = counts[std::size_t(t)];
            mine.assign(rows, 0);
            forEachPairIn(t, [&](int, int row) { ++mine[std::size_t(row)]; });
        }
#pragma omp barrier
        // Row r's positions: part 0's, then part 1's, ...; each part's count becomes its first place
        // within the row.
#pragma omp for schedule(static)
        for (int r = 0; r < nrows_; ++r) {
            int total = 0;
            for (int u = 0; u < parts; ++u) {
                int& c = counts[std::size_t(u)][std::size_t(r)];
                const int here = c;
                c = total;
                total += here;
            }
            first[std::size_t(r) + 1] = total;
        }
#pragma omp single
        {
            for (std::size_t r = 0; r < rows; ++r)
                first[r + 1] += first[r];
            // Rows cut where the pairs before them reach t·n / parts.
            for (int u = 1; u < parts; ++u) {
                const auto target = static_cast<int>(std::int64_t(n) * u / parts);
                rowBegin[std::size_t(u)] =
                    std::max(rowBegin[std::size_t(u) - 1],
                             static_cast<int>(std::lower_bound(first.begin(), first.end() - 1, target) -
                                              first.begin()));
            }
        }
        for (int t = tid; t < parts; t += team) {
            std::vector<int>& mine = counts[std::size_t(t)];
            forEachPairIn(t, [&](int p, int row) {
                const auto r = std::size_t(row);
                perm_[std::size_t(first[r] + mine[r]++)] = p;
            });
            mine = std::vector<int>();
        }
#pragma omp barrier
        // Each row's positions sorted by column (stably), its distinct columns and where their segments
        // start kept in the part's own lists, its number of distinct columns in the row pointers.
        std::vector<int> seen(static_cast<std::size_t>(ncols_), -1), count(seen.size()), start(seen.size());
        std::vector<int> distinct, sorted;
        for (int t = tid; t < parts; t += team) {
            std::vector<int>& columns = partColumns[std::size_t(t)];
            std::vector<int>& segments = partSegments[std::size_t(t)];
            for (int r = rowBegin[std::size_t(t)]; r < rowBegin[std::size_t(t) + 1]; ++r) {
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
                    columns.push_back(c);
                    segments.push_back(at);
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
        }
    }
    std::vector<std::size_t> at(static_cast<std::size_t>(parts) + 1, 0);
    for (std::size_t t = 0; t < std::size_t(parts); ++t)
        at[t + 1] = at[t] + partColumns[t].size();
    colIdx_.resize(at.back());
    segOffsets_.resize(at.back() + 1);
#pragma omp parallel for schedule(static, 1) num_threads(parts) if (parts > 1)
    for (int t = 0; t < parts; ++t) {
        std::copy(partColumns[std::size_t(t)].begin(), partColumns[std::size_t(t)].end(),
                  colIdx_.begin() + static_cast<std::ptrdiff_t>(at[std::size_t(t)]));
        std::copy(partSegments[std::size_t(t)].begin(), partSegments[std::size_t(t)].end(),
                  segOffsets_.begin() + static_cast<std::ptrdiff_t>(at[std::size_t(t)]));
    }
    segOffsets_.back() = n;
    for (std::size_t r = 0; r < rows; ++r)
        rowPtr_[r + 1] += rowPtr_[r];
}

CooToCsrMap CooToCsrMap::buildFromArrays(int nrows, int ncols, std::span<const int> rows,
                                         std::span<const int> cols) {
    FEM_VERIFY(rows.size() == cols.size(), "CooToCsrMap::build: rows / cols length mismatch.");
    FEM_VERIFY(rows.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
               "CooToCsrMap::build: COO length " << rows.size() << " overflows int.");
    FEM_VERIFY(nrows >= 0 && ncols >= 0, "CooToCsrMap::build: negative size " << nrows << " x " << ncols);
    const int n = static_cast<int>(rows.size());
    const int parts = mapParts(n);
    // An index outside the matrix would write outside the row pointers or give a broken CSR: the first
    // such entry is named.
    int bad = n;
#pragma omp parallel for schedule(static) reduction(min : bad) num_threads(parts) if (parts > 1)
    for (int p = 0; p < n; ++p)
        if (!(rows[p] >= 0 && rows[p] < nrows && cols[p] >= 0 && cols[p] < ncols)) bad = std::min(bad, p);
    FEM_VERIFY(bad == n, "CooToCsrMap::build: entry " << bad << " at (" << rows[std::size_t(bad)] << ", "
                                                      << cols[std::size_t(bad)] << ") lies outside the "
                                                      << nrows << " x " << ncols << " matrix.");
    CooToCsrMap map;
    map.nrows_ = nrows;
    map.ncols_ = ncols;
    map.fill(
        n, parts,
        [&](int t, auto&& f) {
            const auto end = static_cast<int>(std::int64_t(n) * (t + 1) / parts);
            for (auto p = static_cast<int>(std::int64_t(n) * t / parts); p < end; ++p)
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
    // Parts of whole elements: part t takes the elements [E·t / parts, E·(t + 1) / parts) of all blocks.
    std::vector<std::int64_t> firstElement(blocks.size() + 1, 0);
    for (std::size_t b = 0; b < blocks.size(); ++b)
        firstElement[b + 1] =
            firstElement[b] + static_cast<std::int64_t>(blocks[b].dofs.size()) / blocks[b].dofsPerElement;
    const std::int64_t E = firstElement.back();
    const int parts = mapParts(static_cast<int>(begin.back()));
    map.fill(
        static_cast<int>(begin.back()), parts,
        [&](int t, auto&& f) {
            const std::int64_t e0 = E * t / parts, e1 = E * (t + 1) / parts;
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                const std::int64_t lo = std::max(e0, firstElement[b]), hi = std::min(e1, firstElement[b + 1]);
                const auto P = static_cast<std::size_t>(blocks[b].dofsPerElement);
                for (std::int64_t e = lo; e < hi; ++e) {
                    auto p = static_cast<int>(begin[b] + (e - firstElement[b]) * std::int64_t(P * P));
                    const int* d = blocks[b].dofs.data() + (e - firstElement[b]) * std::int64_t(P);
                    for (std::size_t r = 0; r < P; ++r)
                        for (std::size_t c = 0; c < P; ++c)
                            f(p++, d[r]);
                }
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

CsrElementPattern CsrElementPattern::build(int n, std::span<const std::vector<CooElementBlock>> chunkBlocks) {
    FEM_VERIFY(n >= 0, "CsrElementPattern::build: negative size " << n);
    // The blocks one after the other, with their chunk and the number of their first element.
    struct Block {
        const int* dofs;
        int P;
        int chunk;
    };
    std::vector<Block> blocks;
    std::vector<std::int64_t> firstElement{0};
    std::size_t pairs = 0, uses = 0;
    for (std::size_t t = 0; t < chunkBlocks.size(); ++t)
        for (const CooElementBlock& block : chunkBlocks[t]) {
            const auto P = static_cast<std::size_t>(block.dofsPerElement);
            FEM_VERIFY(block.dofsPerElement > 0 && block.dofs.size() % P == 0,
                       "CsrElementPattern::build: a block of chunk "
                           << t << " lists " << block.dofs.size() << " dofs, not a multiple of its "
                           << block.dofsPerElement << " dofs per element.");
            blocks.push_back({block.dofs.data(), block.dofsPerElement, static_cast<int>(t)});
            firstElement.push_back(firstElement.back() + static_cast<std::int64_t>(block.dofs.size() / P));
            pairs += block.dofs.size() * P;
            uses += block.dofs.size();
        }
    FEM_VERIFY(firstElement.back() <= std::numeric_limits<int>::max() &&
                   uses <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
               "CsrElementPattern::build: " << firstElement.back() << " elements with " << uses
                                            << " dofs overflow int.");

    // Everything below runs in one team of threads, each on its own contiguous range of the elements
    // and then of the rows; the arrays are mapped fresh (huge pages where the kernel has them).
    const int threads =
        omp_in_parallel() ? 1 : ostrel::Threads::threads_for(omp_get_max_threads(), std::int64_t(uses));
    const std::int64_t E = firstElement.back();
    // Visits the dofs of the elements [e0, e1): f(element, its dofs, their count).
    const auto forEachElement = [&](std::int64_t e0, std::int64_t e1, auto&& f) {
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const std::int64_t lo = std::max(e0, firstElement[b]), hi = std::min(e1, firstElement[b + 1]);
            const int P = blocks[b].P;
            for (std::int64_t e = lo; e < hi; ++e)
                f(static_cast<int>(e), blocks[b].dofs + (e - firstElement[b]) * P, P);
        }
    };
    const auto blockOf = [&](int e) {
        return static_cast<std::size_t>(std::upper_bound(firstElement.begin(), firstElement.end(), e) -
                                        firstElement.begin() - 1);
    };
    std::vector<int> first, elements;
    fem::AssignFresh(first, std::size_t(n) + 1, 0);
    fem::AssignFresh(elements, uses, 0);
    CsrElementPattern pattern;
    pattern.n_ = n;
    pattern.pairs_ = pairs;
    fem::AssignFresh(pattern.rowPtr_, std::size_t(n) + 1, 0);
    fem::AssignFresh(pattern.owner_, std::size_t(n), -1);
    std::vector<std::vector<int>> counts(static_cast<std::size_t>(threads));
    int largest = 0; // dofs of the largest element
    for (const Block& block : blocks)
        largest = std::max(largest, block.P);
    // The first dof outside [0, n) (its element and place there), or none.
    std::int64_t outside = std::numeric_limits<std::int64_t>::max();
    int outsideDof = 0, outsidePlace = 0;
    std::int64_t total = 0;
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        const std::int64_t e0 = E * t / threads, e1 = E * (t + 1) / threads;
        std::vector<int>& mine = counts[std::size_t(t)];
        fem::AssignFresh(mine, std::size_t(n), 0);
        // The elements reaching each row, in ascending order: a counting sort by row, each thread's uses
        // of a row placed after those of the threads before it.
        std::int64_t bad = std::numeric_limits<std::int64_t>::max();
        int badDof = 0, badPlace = 0;
        forEachElement(e0, e1, [&](int e, const int* d, int P) {
            for (int k = 0; k < P; ++k) {
                if (d[k] < 0 || d[k] >= n) {
                    if (e < bad) bad = e, badDof = d[k], badPlace = k;
                    continue;
                }
                ++mine[std::size_t(d[k])];
            }
        });
#pragma omp critical(csr_element_pattern_outside)
        if (bad < outside) outside = bad, outsideDof = badDof, outsidePlace = badPlace;
#pragma omp barrier
        if (outside == std::numeric_limits<std::int64_t>::max()) {
            // Row r's uses: counts[0][r] of thread 0, then thread 1's, ...; each thread's count becomes
            // its first place within the row.
#pragma omp for schedule(static)
            for (int r = 0; r < n; ++r) {
                int sum = 0;
                for (int u = 0; u < threads; ++u) {
                    const int c = counts[std::size_t(u)][std::size_t(r)];
                    counts[std::size_t(u)][std::size_t(r)] = sum;
                    sum += c;
                }
                first[std::size_t(r) + 1] = sum;
            }
#pragma omp single
            for (int r = 0; r < n; ++r)
                first[std::size_t(r) + 1] += first[std::size_t(r)];
            forEachElement(e0, e1, [&](int e, const int* d, int P) {
                for (int k = 0; k < P; ++k) {
                    const auto r = std::size_t(d[k]);
                    elements[std::size_t(first[r] + mine[r]++)] = e;
                }
            });
#pragma omp barrier
            // The counts are spent: their array, already mapped, marks the columns seen.
            std::vector<int> seen = std::move(mine);
            std::fill(seen.begin(), seen.end(), -1);
            // Visits the distinct columns of row r, in the order its elements first reach them.
            const auto forEachColumn = [&](int r, auto&& f) {
                for (int j = first[std::size_t(r)]; j < first[std::size_t(r) + 1]; ++j) {
                    const int e = elements[std::size_t(j)];
                    const std::size_t b = blockOf(e);
                    const int P = blocks[b].P;
                    const int* d = blocks[b].dofs + (e - firstElement[b]) * P;
                    for (int k = 0; k < P; ++k)
                        if (seen[std::size_t(d[k])] != r) {
                            seen[std::size_t(d[k])] = r;
                            f(d[k]);
                        }
                }
            };
            // Each thread's rows, a contiguous range: their columns, sorted, into a buffer of its own (with
            // each row's length and owner), then copied into the pattern once every row's place is known.
            // One pass over the rows' elements instead of one to count the columns and one to write them.
            const int r0 = static_cast<int>(std::int64_t(n) * t / threads);
            const int r1 = static_cast<int>(std::int64_t(n) * (t + 1) / threads);
            // At most the range's element uses times the largest element: reserved, so that only the pages
            // written are mapped.
            std::vector<int> columns;
            const std::size_t bound =
                std::size_t(first[std::size_t(r1)] - first[std::size_t(r0)]) * std::size_t(largest);
            columns.reserve(bound);
            fem::AdviseHugePages(columns.data(), bound * sizeof(int));
            for (int r = r0; r < r1; ++r) {
                const std::size_t start = columns.size();
                forEachColumn(r, [&](int c) { columns.push_back(c); });
                std::sort(columns.begin() + std::ptrdiff_t(start), columns.end());
                pattern.rowPtr_[std::size_t(r) + 1] = static_cast<int>(columns.size() - start);
                if (first[std::size_t(r)] < first[std::size_t(r) + 1]) {
                    const int a = blocks[blockOf(elements[std::size_t(first[std::size_t(r)])])].chunk;
                    const int b = blocks[blockOf(elements[std::size_t(first[std::size_t(r) + 1] - 1)])].chunk;
                    pattern.owner_[std::size_t(r)] = a == b ? a : -1;
                }
            }
#pragma omp atomic
            total += std::int64_t(columns.size());
#pragma omp barrier
#pragma omp single
            {
                if (total <= std::numeric_limits<int>::max()) {
                    for (int r = 0; r < n; ++r)
                        pattern.rowPtr_[std::size_t(r) + 1] += pattern.rowPtr_[std::size_t(r)];
                    pattern.colIdx_.reserve(std::size_t(total));
                    fem::AdviseHugePages(pattern.colIdx_.data(), std::size_t(total) * sizeof(int));
                }
            }
            if (total <= std::numeric_limits<int>::max()) {
                // The columns' pages are first touched by the threads, not one after the other by the one
                // that sizes the array (storage past the size holds no elements yet: a byte only maps it).
                unsigned char* const raw = reinterpret_cast<unsigned char*>(pattern.colIdx_.data());
                const auto pages =
                    static_cast<std::int64_t>((std::size_t(total) * sizeof(int) + 4095) / 4096);
#pragma omp for schedule(static)
                for (std::int64_t p = 0; p < pages; ++p)
                    raw[std::size_t(p) * 4096] = 0;
#pragma omp single
                pattern.colIdx_.resize(std::size_t(total));
                std::copy(columns.begin(), columns.end(),
                          pattern.colIdx_.begin() + std::ptrdiff_t(pattern.rowPtr_[std::size_t(r0)]));
            }
            std::vector<int>().swap(columns);
        }
    }
    if (outside != std::numeric_limits<std::int64_t>::max()) {
        // Named by its place in its block's dofs.
        const std::size_t b = blockOf(static_cast<int>(outside));
        const std::int64_t at = (outside - firstElement[b]) * blocks[b].P + outsidePlace;
        FEM_VERIFY(false, "CsrElementPattern::build: dof "
                              << outsideDof << " at " << at << " of a block of chunk " << blocks[b].chunk
                              << " lies outside the " << n << " x " << n << " matrix.");
    }
    FEM_VERIFY(total <= std::numeric_limits<int>::max(),
               "CsrElementPattern::build: " << total << " nonzeros overflow int.");
    return pattern;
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
    // Each part of the entries copies its column indices where it sums its values, so that the new
    // matrix's pages are first touched on the threads that fill them.
    const auto sum = [&](int begin, int end) {
        std::copy(colIdx_.begin() + begin, colIdx_.begin() + end, J + begin);
        for (int k = begin; k < end; ++k) {
            double s = 0.0;
            for (int p = segOffsets_[k]; p < segOffsets_[k + 1]; ++p)
                s += vals[perm_[p]];
            data[k] = s;
        }
    };
    // A sum of one or two values per entry is a small part of a unit of the threaded loops' work (an
    // element's worth): counted as a sixty-fourth, the matrix of a mesh of a few thousand elements is
    // summed on one thread, where waking a team (and its spinning after) cost more than the sums.
    const int nthreads = ostrel::Threads::threads_for(omp_get_max_threads(), m / kEntriesPerWorkUnit);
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
