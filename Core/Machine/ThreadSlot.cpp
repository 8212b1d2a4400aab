/*
 * An atomic counter gives each thread its own number, fetched only once.
 */
#include "Core/Machine/ThreadSlot.hpp"

#include <atomic>

namespace ostrel::Core::Machine {

int thread_slot() {
    static std::atomic<int> next{0};
    thread_local const int slot = next.fetch_add(1);
    return slot;
}

} // namespace ostrel::Core::Machine
