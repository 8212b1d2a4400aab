/*
 * Checks the wrappers for communication between processes in the case of a single process, where
 * each reduction must return its own input. RankIndex is taken through its states: its queries
 * throw until the index has been reduced, and setting a new index requires another reduction. The
 * rule that picks the winning rank is tested directly on pairs, since one process cannot produce
 * competing ranks.
 */
#include "Core/Machine/Parallel.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

// An exception of another type is not caught here and fails the test through GoogleTest.
void expectError(const std::function<void()>& call, const char* message) {
    try {
        call();
        ADD_FAILURE() << "expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

constexpr const char* beforeReduction = "RankIndex::getIndex() called before reduction!";

TEST(Parallel, OneProcessAnswers) {
    EXPECT_TRUE(Parallel::isMain());
    EXPECT_EQ(Parallel::GetNumProcesses(), 1);
    EXPECT_EQ(Parallel::GetRank(), 0);
    EXPECT_EQ(Parallel::GetSum(2.5), 2.5);
    EXPECT_EQ(Parallel::GetSum(-3), -3);
    double m = 4.25;
    Parallel::GlobalMax(m);
    Parallel::GlobalMin(m);
    EXPECT_EQ(m, 4.25);
    double values[2] = {1.0, -2.0};
    Parallel::AllReduce(values, 2);
    Parallel::AllReduceMax(values, 2);
    EXPECT_EQ(values[1], -2.0);
    EXPECT_EQ(Parallel::GetRankOfMax(7.0), 0);
}

TEST(RankIndex, ReducedIndexAndErrors) {
    // New() returns an index that is already reduced, so the queries work without a call of
    // reduce().
    const auto seven = RankIndex::New(7);
    EXPECT_EQ(seven.getIndex(), 7);
    EXPECT_TRUE(seven.isOwner());
    EXPECT_TRUE(seven.hasOwner());
    EXPECT_TRUE(seven.isValid());

    const auto invalid = RankIndex::New(-1);
    EXPECT_FALSE(invalid.isValid());
    EXPECT_TRUE(invalid.isOwner());
    EXPECT_TRUE(invalid.hasOwner());
    expectError([&] { invalid.getIndex(); },
                "RankIndex::getIndex() called on a RankIndex with invalid index!");

    auto empty = RankIndex::Empty();
    expectError([&] { empty.getIndex(); }, beforeReduction);
    expectError([&] { empty.isValid(); }, beforeReduction);
    expectError([&] { empty.isOwner(); }, beforeReduction);
    expectError([&] { empty.hasOwner(); }, beforeReduction);
    // Reducing without an index is allowed and ends the error state; the result is an invalid
    // index.
    empty.reduce();
    EXPECT_FALSE(empty.isValid());

    empty.setIndex(3);
    expectError([&] { empty.isValid(); }, beforeReduction);
    empty.reduce();
    EXPECT_EQ(empty.getIndex(), 3);
}

TEST(RankIndex, SmallestValidIndexWinsTheReduction) {
    struct Case {
        // Each pair is (rank, index), and a negative index is invalid.
        std::pair<int, int> in, held, expected;
    };
    const Case cases[] = {
        {{1, 4}, {0, 9}, {1, 4}},  // smaller valid index wins
        {{1, 9}, {0, 4}, {0, 4}},  // larger one does not
        {{1, 4}, {0, 4}, {0, 4}},  // ties keep the held pair
        {{1, 4}, {0, -1}, {1, 4}}, // valid beats invalid
        {{1, -1}, {0, 4}, {0, 4}}, // invalid never wins
        {{1, -1}, {0, -1}, {0, -1}},
    };
    for (const auto& c : cases) {
        auto in = c.in;
        auto held = c.held;
        // The second argument is both input and result.
        find_rank_min_index(&in, &held, nullptr, nullptr);
        EXPECT_EQ(held, c.expected) << c.in.first << "," << c.in.second;
    }
}

} // namespace
