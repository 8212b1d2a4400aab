/*
 * Checks that the version string contains exactly two dots.
 */
#include "Core/Version.hpp"

#include <gtest/gtest.h>

#include <algorithm>

TEST(Version, IsSemantic) {
    const std::string v = ostrel::version();
    EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2);
}
