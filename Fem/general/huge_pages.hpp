// Transparent huge pages for large arrays that are about to be filled: where the kernel backs memory with
// 2 MiB pages only on request (transparent huge pages in "madvise" mode, as here), each first touch of a
// fresh 4 KiB page of a large array is a page fault of its own, a large share of the time of filling it on
// a virtual machine. Asking for huge pages before the first touch makes that one fault per 2 MiB.
#pragma once

#include <omp.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace fem {

/// Asks for huge pages on the whole 2 MiB pages inside [data, data + bytes) (nothing below 4 MiB).
/// Only a request: the contents do not change, and pages already touched stay as they are.
inline void AdviseHugePages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    if (data == nullptr || bytes < 2 * huge) return;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (at + huge - 1) & ~(huge - 1), end = (at + bytes) & ~(huge - 1);
    if (end > begin) static_cast<void>(::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE));
}

/// Uninitialised storage for n values of a plain type T. An array of 4 MiB or more is placed on whole
/// 2 MiB pages of its own (aligned, its size rounded up) and asks for huge pages, so that each of its
/// first touches maps 2 MiB: a fresh array whose ends share 4 KiB pages with other memory keeps up to
/// 4 MiB of small pages, one fault each. Release with FreeHugeArray(p, n), the same n.
template <class T>
T* AllocateHugeArray(std::size_t n) {
    constexpr std::size_t huge = std::size_t(2) << 20;
    const std::size_t bytes = n * sizeof(T);
    if (bytes < 2 * huge) return static_cast<T*>(::operator new(bytes > 0 ? bytes : 1));
    void* p = ::operator new((bytes + huge - 1) / huge * huge, std::align_val_t(huge));
    AdviseHugePages(p, (bytes + huge - 1) / huge * huge);
    return static_cast<T*>(p);
}

template <class T>
void FreeHugeArray(T* p, std::size_t n) {
    if (p == nullptr) return;
    constexpr std::size_t huge = std::size_t(2) << 20;
    if (n * sizeof(T) < 2 * huge)
        ::operator delete(static_cast<void*>(p));
    else
        ::operator delete(static_cast<void*>(p), std::align_val_t(huge));
}

/// Makes `v` n copies of `value`, its old contents dropped. The storage of a vector of 1 MiB or more is first
/// mapped on the OpenMP threads, from huge pages where the kernel has them, so that the fill on this thread
/// writes into pages already there: on a virtual machine the first touch of each page, one by one on one
/// thread, is most of the time of filling a fresh array (a few megabytes cost milliseconds). The result is
/// the same on any number of threads.
template <class T>
void AssignFresh(std::vector<T>& v, std::size_t n, const T& value = T()) {
    v.clear();
    v.reserve(n);
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= (std::size_t(1) << 20)) {
        AdviseHugePages(v.data(), bytes);
        // Storage past the size holds no elements yet: a byte written into each page only maps it.
        unsigned char* const raw = reinterpret_cast<unsigned char*>(v.data());
        const long pages = static_cast<long>((bytes + 4095) / 4096);
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
        for (long p = 0; p < pages; ++p)
            raw[static_cast<std::size_t>(p) * 4096] = 0;
    }
    v.assign(n, value);
}

} // namespace fem
