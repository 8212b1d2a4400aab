/*
 * Checks names, lookup and listing of enumerators for scoped, nested and signed enumerations.
 */
#include "Core/Common/EnumNames.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace outer {
// The gap between 2 and 32 shows that unnamed values are skipped.
enum class Where : std::uint8_t { None = 0, Volume = 1, Boundary = 2, Interface = 32 };
struct Event {
    enum Kind : std::uint8_t { Initialization, RunCompletion, TimeStep, Iteration };
};
// Low and High sit exactly on the ends of the default scanned range.
enum Signed : int { Low = -128, Minus = -1, High = 256 };
} // namespace outer

TEST(EnumNames, IdentifiersTypeNamesAndLookup) {
    EXPECT_EQ(ostrel::enum_type_name<outer::Where>(), "Where");
    EXPECT_EQ(ostrel::enum_type_name<outer::Event::Kind>(), "Kind");
    EXPECT_EQ(ostrel::enum_name(outer::Where::Interface), "Interface");
    EXPECT_EQ(ostrel::enum_name(outer::Event::Iteration), "Iteration");
    EXPECT_EQ(ostrel::enum_name(outer::Low), "Low");
    EXPECT_EQ(ostrel::enum_name(outer::Minus), "Minus");
    EXPECT_EQ(ostrel::enum_name(outer::High), "High");
    // 3 is scanned but names nothing, while 100000 below lies outside the range and returns before
    // the table is indexed.
    EXPECT_EQ(ostrel::enum_name(static_cast<outer::Where>(3)), "");
    EXPECT_EQ(ostrel::enum_name(static_cast<outer::Signed>(100000)), "");

    EXPECT_EQ(ostrel::enum_cast<outer::Where>("Boundary"), outer::Where::Boundary);
    EXPECT_FALSE(ostrel::enum_cast<outer::Where>("boundary"));
    // Unnamed values are stored as empty strings, so an empty search text must be kept from
    // matching them.
    EXPECT_FALSE(ostrel::enum_cast<outer::Where>(""));
    EXPECT_EQ(ostrel::enum_cast<outer::Signed>("Minus"), outer::Minus);

    const auto kinds = ostrel::enum_values<outer::Where>();
    EXPECT_EQ(kinds, (std::vector<outer::Where>{outer::Where::None, outer::Where::Volume,
                                                outer::Where::Boundary, outer::Where::Interface}));
}
