#include "Core/Machine/Threads.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using namespace ostrel;

TEST(Threads, EveryIndexExactlyOnce) {
    for (const int n : {0, 1, 7, 1000}) {
        std::vector<int> hits(static_cast<std::size_t>(n), 0);
        Threads::for_each_chunk(n, [&](int i) { ++hits[static_cast<std::size_t>(i)]; });
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), n);
    }
}

TEST(Threads, PerThreadStatesAreBuiltOncePerThread) {
    std::mutex lock;
    int built = 0;
    std::vector<int> owner(200, -1);
    Threads::for_each_chunk(
        200,
        [&] {
            std::lock_guard guard(lock);
            return built++;
        },
        [&](int& state, int i) { owner[static_cast<std::size_t>(i)] = state; });
    EXPECT_LE(built, std::min(200, omp_get_max_threads()));
    EXPECT_EQ(std::count(owner.begin(), owner.end(), -1), 0);
    EXPECT_EQ(std::set<int>(owner.begin(), owner.end()).size(), static_cast<std::size_t>(built));
}

TEST(Threads, FirstExceptionReachesTheCaller) {
    try {
        Threads::for_each_chunk(100, [](int i) {
            if (i == 42) throw std::runtime_error("index 42");
        });
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "index 42");
    }
    EXPECT_THROW(Threads::for_each_chunk(
                     10, []() -> int { throw std::invalid_argument("no state"); }, [](int&, int) {}),
                 std::invalid_argument);
}

TEST(Threads, ReductionsAreIndependentOfTheThreadCount) {
    // Sums of values of very different size expose any change in the order of additions.
    const auto term = [](std::int64_t i) {
        return (i % 3 == 0 ? 1e16 : 1.0) * (i % 2 ? -1.0 : 1.0) + 0.1 * i;
    };
    std::vector<double> results;
    for (const int threads : {1, 2, 3, 8}) {
        omp_set_num_threads(threads);
        const double chunked = Threads::reduce_chunks(
            97, [&](int i, double& partial) { partial = term(i); }, Threads::Sum{}, 0.0);
        const double blocked = Threads::blocked_reduce(
            5000, [] { return 0; }, [&](int&, std::int64_t i, double& partial) { partial += term(i); },
            Threads::Sum{}, 0.0);
        std::vector<double> items(333);
        for (std::size_t i = 0; i < items.size(); ++i)
            items[i] = term(static_cast<std::int64_t>(i));
        const double tree =
            Threads::tree_reduce(items, [](double& left, const double& right) { left += right; });
        results.insert(results.end(), {chunked, blocked, tree});
    }
    for (std::size_t k = 3; k < results.size(); ++k)
        EXPECT_EQ(results[k], results[k % 3]) << k;
    double serial = 0.0;
    for (int i = 0; i < 97; ++i)
        serial = serial + term(i);
    EXPECT_EQ(results[0], serial);
    EXPECT_EQ(Threads::tree_reduce(std::vector<std::string>{}, [](std::string&, const std::string&) {}), "");
    EXPECT_EQ(Threads::tree_reduce(std::vector<std::string>{"a", "b", "c", "d", "e"},
                                   [](std::string& l, const std::string& r) { l += r; }),
              "abcde");
}

TEST(Threads, BlockedLoopsCoverTheRangeInContiguousBlocks) {
    for (const std::int64_t n : {0, 5, 1024, 3001}) {
        std::vector<int> hits(static_cast<std::size_t>(n), 0);
        Threads::blocked_for(
            n, [] { return 0; }, [&](int&, std::int64_t i) { ++hits[static_cast<std::size_t>(i)]; });
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), n);
    }
    EXPECT_EQ(Threads::block_count(3001), 1024);
    EXPECT_EQ(Threads::block_range(3001, 1024, 1023), (std::pair<std::int64_t, std::int64_t>{2998, 3001}));
    EXPECT_EQ(Threads::Sum{}(std::pair<int, double>{1, 0.5}, {2, 0.25}), (std::pair<int, double>{3, 0.75}));
}

} // namespace
