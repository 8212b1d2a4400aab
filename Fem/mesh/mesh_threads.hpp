// The OpenMP threads of the loops that read a mesh and build its topology and checks. Each loop cuts
// its range into contiguous parts, one per thread, and every result is put together in the order of
// the range, so that it does not depend on the number of threads (numbering, orientation, the element
// named by an error). A small mesh runs on one thread: a part must hold some work before another
// thread joins.
#pragma once

#include "Fem/general/huge_pages.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <vector>

namespace fem::mesh_threads {

namespace detail {
inline std::atomic<long>& MinWorkSetting() {
    static std::atomic<long> units{1L << 18};
    return units;
}
} // namespace detail

/// Units of work (entries of the range: elements, occurrences, vertices) a thread must have before
/// another thread joins a loop.
inline long MinWorkPerThread() {
    return detail::MinWorkSetting().load(std::memory_order_relaxed);
}
/// Sets that amount (at least 1) and returns the previous one; tests use it to run small meshes on
/// several threads.
inline long SetMinWorkPerThread(long units) {
    return detail::MinWorkSetting().exchange(std::max(units, 1L));
}

/// Parts (threads) of a loop over n entries.
inline int Parts(long n) {
    const long most = std::max(1L, n / MinWorkPerThread());
    return static_cast<int>(std::clamp<long>(most, 1, std::max(1, omp_get_max_threads())));
}

/// First entry of part p of n entries cut into `parts` contiguous parts.
inline long PartBegin(long n, int parts, int p) {
    return static_cast<long>(static_cast<__int128>(n) * p / parts);
}

/// Runs body(p, begin, end) for every part p of [0, n) cut into `parts`, part p on thread p. The first
/// exception thrown by a part is rethrown on the calling thread after all parts have run.
template <class Body>
void ForEachPart(int parts, long n, Body&& body) {
    if (parts <= 1) {
        body(0, 0L, n);
        return;
    }
    std::exception_ptr error;
#pragma omp parallel for schedule(static, 1) num_threads(parts)
    for (int p = 0; p < parts; ++p) {
        try {
            body(p, PartBegin(n, parts, p), PartBegin(n, parts, p + 1));
        } catch (...) {
#pragma omp critical(fem_mesh_threads_error)
            {
                if (!error) error = std::current_exception();
            }
        }
    }
    if (error) std::rethrow_exception(error);
}

/// ForEachPart with the parts Parts(n) chooses.
template <class Body>
void ForEachPart(long n, Body&& body) {
    ForEachPart(Parts(n), n, static_cast<Body&&>(body));
}

/// The bounds of the parts of [0, n) when entry i weighs offsets[i + 1] - offsets[i] (offsets
/// ascending, n + 1 of them): part p is [bounds[p], bounds[p + 1]), the parts hold about equal weight,
/// and a part must hold MinWorkPerThread() of entries or weight before another joins. For rows of very
/// different lengths (the occurrences led by each vertex, say), where parts of equal counts would not
/// share the work.
template <class Offset>
std::vector<long> WeightedBounds(long n, const Offset* offsets) {
    const long total = n > 0 ? static_cast<long>(offsets[n] - offsets[0]) : 0;
    const int parts = Parts(std::max(total, n));
    std::vector<long> bounds(static_cast<size_t>(parts) + 1, n);
    bounds[0] = 0;
    for (int p = 1; p < parts; ++p) {
        const long weight = PartBegin(total, parts, p);
        bounds[static_cast<size_t>(p)] =
            std::lower_bound(offsets, offsets + n, static_cast<Offset>(offsets[0] + weight)) - offsets;
    }
    return bounds;
}

/// Runs body(p, bounds[p], bounds[p + 1]) for every part p of bounds (as WeightedBounds makes them),
/// part p on thread p; errors as ForEachPart.
template <class Body>
void ForEachBoundedPart(const std::vector<long>& bounds, Body&& body) {
    const int parts = static_cast<int>(bounds.size()) - 1;
    ForEachPart(parts, parts, [&](int p, long, long) {
        body(p, bounds[static_cast<size_t>(p)], bounds[static_cast<size_t>(p) + 1]);
    });
}

/// The first i in [0, n) for which fails(i) holds, or -1: each part stops at its first, and the
/// first part that found one gives it. For checks whose message names the first entry at fault, which
/// the caller then makes on one thread.
template <class Fails>
long FirstOf(long n, const Fails& fails) {
    const int parts = Parts(n);
    std::vector<long> found(static_cast<size_t>(parts), -1);
    ForEachPart(parts, n, [&](int p, long first, long last) {
        for (long i = first; i < last; ++i)
            if (fails(i)) {
                found[static_cast<size_t>(p)] = i;
                return;
            }
    });
    for (long i : found)
        if (i >= 0) return i;
    return -1;
}

/// Maps the pages of fresh storage (allocated and never touched: its contents do not matter yet) on the
/// threads, from huge pages where the kernel has them, by writing a zero byte into each 4 KiB page. On a
/// virtual machine the first touch of a page costs far more than filling it, and one thread touching a
/// large table page by page is most of the time of making it. Storage below 8 MiB is left alone.
inline void MapFreshPages(void* data, std::size_t bytes) {
    if (data == nullptr || bytes < (std::size_t(8) << 20)) return;
    AdviseHugePages(data, bytes);
    unsigned char* const raw = static_cast<unsigned char*>(data);
    const long pages = static_cast<long>((bytes + 4095) / 4096);
    // A part of at least 256 pages (1 MiB): each touch is the whole cost of a page.
    const int parts = static_cast<int>(std::clamp<long>(pages / 256, 1, std::max(1, omp_get_max_threads())));
    ForEachPart(parts, pages, [raw](int, long first, long last) {
        for (long p = first; p < last; ++p)
            raw[static_cast<std::size_t>(p) * 4096] = 0;
    });
}

/// A vector of n copies of `value` made as MapFreshPages makes the pages of its storage (its old
/// contents dropped), then filled on the threads.
template <class T>
void AssignOnThreads(std::vector<T>& v, std::size_t n, const T& value = T()) {
    v.clear();
    v.shrink_to_fit();
    v.reserve(n);
    MapFreshPages(v.data(), n * sizeof(T));
    v.resize(n, value);
}

} // namespace fem::mesh_threads
