// Transparent huge pages for large arrays that are about to be filled: where the kernel backs memory with
// 2 MiB pages only on request (transparent huge pages in "madvise" mode, as here), each first touch of a
// fresh 4 KiB page of a large array is a page fault of its own, a large share of the time of filling it on
// a virtual machine. Asking for huge pages before the first touch makes that one fault per 2 MiB.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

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

} // namespace fem
