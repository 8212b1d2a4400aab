// AdviseHugePages is only a request to the kernel: the contents of the array stay as they are, touched or
// not, whatever its alignment and size, and small arrays and null are left alone. AssignFresh gives the
// copies of its value whatever the vector held; huge arrays hold what is written into them.
#include "Fem/general/huge_pages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

namespace fem {
namespace {

TEST(HugePages, AdviceLeavesTheContentsAsTheyAre) {
    constexpr std::size_t n = (std::size_t(24) << 20) / sizeof(int) + 3; // 24 MiB and an odd tail
    auto data = std::make_unique<int[]>(n);
    std::iota(data.get(), data.get() + n / 2, 7);
    // Advised from an unaligned address: the half already written keeps its values, the rest reads as
    // zero and takes what is written afterwards.
    AdviseHugePages(data.get() + 1, (n - 1) * sizeof(int));
    for (std::size_t i = 0; i < n / 2; ++i)
        ASSERT_EQ(data[i], static_cast<int>(7 + i)) << i;
    for (std::size_t i = n / 2; i < n; ++i)
        ASSERT_EQ(data[i], 0) << i;
    for (std::size_t i = n / 2; i < n; ++i)
        data[i] = static_cast<int>(i % 1000);
    for (std::size_t i = n / 2; i < n; ++i)
        ASSERT_EQ(data[i], static_cast<int>(i % 1000)) << i;
    int small[16] = {1, 2, 3};
    AdviseHugePages(small, sizeof(small));
    EXPECT_EQ(small[2], 3);
    AdviseHugePages(nullptr, std::size_t(1) << 30);
}

TEST(HugePages, AssignFreshGivesCopiesOfTheValue) {
    // Large (mapped on the threads first) and small, from empty, from a shorter and from a longer vector.
    for (const std::size_t n : {std::size_t(0), std::size_t(5), (std::size_t(3) << 20) / sizeof(int) + 1,
                                (std::size_t(12) << 20) / sizeof(int) + 7}) {
        for (const std::size_t before : {std::size_t(0), n / 2, n + 9}) {
            std::vector<int> v(before, 3);
            AssignFresh(v, n, -1);
            ASSERT_EQ(v.size(), n) << before;
            EXPECT_EQ(std::count(v.begin(), v.end(), -1), static_cast<long>(n)) << n << " " << before;
        }
    }
    std::vector<double> d{1.5, 2.5};
    AssignFresh(d, (std::size_t(9) << 20) / sizeof(double));
    EXPECT_EQ(std::count(d.begin(), d.end(), 0.0), static_cast<long>(d.size()));
}

// Arrays of every size hold what is written into them, to their last entry; a large one starts on a 2 MiB
// boundary (its pages are its own), and each is released with the size it was made with.
TEST(HugePages, HugeArraysHoldTheirValuesAndLargeOnesStartOnAHugePage) {
    constexpr std::size_t huge = std::size_t(2) << 20;
    for (const std::size_t n :
         {std::size_t(0), std::size_t(1), std::size_t(1000), (4 * huge) / sizeof(int) - 1,
          (4 * huge) / sizeof(int), (5 * huge) / sizeof(int) + 3}) {
        int* data = AllocateHugeArray<int>(n);
        ASSERT_NE(data, nullptr) << n;
        if (n * sizeof(int) >= 4 * huge) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % huge, 0u) << n;
        }
        for (std::size_t i = 0; i < n; ++i)
            data[i] = static_cast<int>(i * 7 % 1001);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(data[i], static_cast<int>(i * 7 % 1001)) << n << ": " << i;
        FreeHugeArray(data, n);
    }
    FreeHugeArray<double>(nullptr, 12345);
}

} // namespace
} // namespace fem
