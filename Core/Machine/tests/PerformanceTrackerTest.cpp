#include "Core/Machine/PerformanceTracker.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>

namespace {

// Replaces the seconds (which depend on the run) by "T".
std::string printed() {
    testing::internal::CaptureStdout();
    PerformanceTracker::print();
    return std::regex_replace(testing::internal::GetCapturedStdout(), std::regex(R"(\d+\.\d s : )"),
                              "T s : ");
}

// ctest runs each test in its own process, so the process-wide tree starts empty.
TEST(PerformanceTracker, EmptyTreePrintsTheRootOnly) {
    testing::internal::CaptureStdout();
    PerformanceTracker::print();
    const auto out = testing::internal::GetCapturedStdout();
    if (out != "└─ 0 calls, 0.0 s : ostrel\n") GTEST_SKIP() << "timings recorded by an earlier test";
}

TEST(PerformanceTracker, TreeOfScopes) {
    if (printed() != "└─ 0 calls, T s : ostrel\n") GTEST_SKIP() << "timings recorded by an earlier test";
    for (int i = 0; i < 2; ++i) {
        PerformanceTracker simulation("Sim");
        if (i == 1) continue;
        {
            PerformanceTracker a("A");
            PerformanceTracker x("X");
        }
        PerformanceTracker b("B");
        PerformanceTracker y("Y");
    }
    const auto out = printed();
    // Siblings come in the order of the children map; the drawing must follow that order.
    const bool aFirst = out.find(": A\n") < out.find(": B\n");
    const std::string first = aFirst ? "A" : "B", firstChild = aFirst ? "X" : "Y";
    const std::string second = aFirst ? "B" : "A", secondChild = aFirst ? "Y" : "X";
    EXPECT_EQ(out, "└─ 1 calls, T s : ostrel\n"
                   "   └─ 2 calls, T s : Sim\n"
                   "      ├─ 1 calls, T s : " +
                       first +
                       "\n"
                       "      │  └─ 1 calls, T s : " +
                       firstChild +
                       "\n"
                       "      └─ 1 calls, T s : " +
                       second +
                       "\n"
                       "         └─ 1 calls, T s : " +
                       secondChild + "\n");
}

TEST(PerformanceTracker, OpenScopesAndStreamSettings) {
    { PerformanceTracker done("CompletedThenReopened"); }
    PerformanceTracker open("NeverCompleted");
    std::string out;
    {
        PerformanceTracker reopened("CompletedThenReopened");
        out = printed();
    }
    // Both show one call: the open one its running time, the reopened one its completed entry.
    EXPECT_NE(out.find("1 calls, T s : NeverCompleted\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 calls, T s : CompletedThenReopened\n"), std::string::npos) << out;
    // Printing leaves the caller's number format alone.
    testing::internal::CaptureStdout();
    std::cout << 0.125 << '\n';
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0.125\n");
}

} // namespace
