/*
 * Draws stamps from one atomic counter, leaving 0 to default-constructed ones.
 */
#include "Core/Mesh/TimeStamp.hpp"

#include <atomic>

namespace {
std::atomic<std::uint64_t> counter{0};
} // namespace

TimeStamp TimeStamp::next() {
    return TimeStamp(counter.fetch_add(1, std::memory_order_seq_cst) + 1);
}
