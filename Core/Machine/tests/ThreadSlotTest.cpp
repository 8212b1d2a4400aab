/*
 * Checks that a thread keeps its slot number for life and that no two threads get the same one,
 * even after the first has ended. It also checks at compile time that deriving from
 * NonCopyableTrait removes copying but keeps default construction.
 */
#include "Core/Common/NonCopyableTrait.hpp"
#include "Core/Machine/ThreadSlot.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <type_traits>
#include <vector>

TEST(ThreadSlot, StablePerThreadAndNeverShared) {
    const int mine = ostrel::Core::Machine::thread_slot();
    EXPECT_EQ(ostrel::Core::Machine::thread_slot(), mine);
    std::vector<int> slots(4, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&slots, t] {
            // Each thread writes its own element, so no lock is needed; -2 records a number that
            // changed.
            slots[t] = ostrel::Core::Machine::thread_slot();
            if (ostrel::Core::Machine::thread_slot() != slots[t]) slots[t] = -2;
        });
    for (auto& thread : threads)
        thread.join();
    std::set<int> distinct(slots.begin(), slots.end());
    distinct.insert(mine);
    EXPECT_EQ(distinct.size(), 5u);
    EXPECT_EQ(distinct.count(-1) + distinct.count(-2), 0u);
    // A thread started later gets a number not handed out before.
    int later = -1;
    std::thread([&] { later = ostrel::Core::Machine::thread_slot(); }).join();
    EXPECT_GT(later, *distinct.rbegin());
}

struct Unique : NonCopyableTrait {};
static_assert(!std::is_copy_constructible_v<Unique> && !std::is_copy_assignable_v<Unique>);
static_assert(std::is_default_constructible_v<Unique>);
