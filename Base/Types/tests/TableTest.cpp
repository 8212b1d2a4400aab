/*
 * Checks that Table and Table2D refuse arrays whose lengths disagree, and that a refused load
 * leaves the old contents in place. Tables are saved to Properties and loaded back, or loaded from
 * JSON text written in the test. The grid tests also fix the order in which values are stored.
 */
#include "Base/Types/Table.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {
// Returns the message of the exception f throws, or a marker text when it throws none, so one
// comparison checks both.
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "(no error)";
}
} // namespace

TEST(Table, LengthsAreCheckedOnConstructionAndLoad) {
    EXPECT_EQ(errorOf([] { Table({0, 1, 2}, {1, 2}); }), "Table::Table: x and y must have the same size");
    // The x values are not in ascending order, and the constructor accepts them.
    Table table({0, 0.5, 1e-300}, {1, -2, 3});
    Properties saved;
    table.save(saved);
    EXPECT_EQ(saved.getJson().dump(), R"({"X":[0.0,0.5,1e-300],"Y":[1.0,-2.0,3.0]})");
    Table back;
    back.load(saved);
    EXPECT_EQ(back.getX(), table.getX());
    EXPECT_EQ(back.getY(), table.getY());

    EXPECT_EQ(errorOf([&] { back.load(Properties(nlohmann::json::parse(R"({"X": [1, 2], "Y": [3]})"))); }),
              "Table::load: x and y must have the same size (got 2 and 1)");
    EXPECT_EQ(back.getX(), table.getX());
    // The bad element follows a good one, so the error arises partway through the array.
    EXPECT_NE(errorOf([&] {
                  back.load(Properties(nlohmann::json::parse(R"({"X": [1, "a"], "Y": [3, 4]})")));
              }).find("type must be number"),
              std::string::npos);
}

TEST(Table2D, LayoutLoadAndComplexRoundTrip) {
    Table2D<double> grid({1, 2, 3}, {4, 5});
    ASSERT_EQ(grid.getValues().size(), 6u);
    // Y runs fastest: with two y values, (2, 1) is at 2·2 + 1 = 5, the last of six.
    grid(2, 1) = 7.0;
    EXPECT_EQ(grid.getValues()[5], 7.0);

    Table2D<double> loaded;
    loaded.load(Properties(nlohmann::json::parse(R"({"X": [0, 1], "Y": [0, 1], "Values": [1, 2, 3, 4]})")));
    // Index 1·2 + 0 = 2 holds 3; with X running fastest it would be 2.
    EXPECT_EQ(loaded(1, 0), 3.0);
    EXPECT_EQ(errorOf([&] {
                  loaded.load(Properties(
                      nlohmann::json::parse(R"({"X": [0, 1], "Y": [0, 1], "Values": [1, 2, 3]})")));
              }),
              "Table2D::load: expected 4 values for a 2 by 2 grid, got 3");
    EXPECT_EQ(loaded(1, 0), 3.0);
    // An empty grid is valid, since 0 by 0 expects 0 values.
    loaded.load(Properties(nlohmann::json::parse(R"({"X": [], "Y": [], "Values": []})")));
    EXPECT_TRUE(loaded.getValues().empty());

    Table2D<ComplexFixedVector> field({0, 1}, {0});
    field(1, 0) = ComplexFixedVector({1, -2}, {3.5, 4}, {0, -1e-9});
    Properties saved;
    field.save(saved);
    Table2D<ComplexFixedVector> back;
    back.load(saved);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(back(1, 0)[c], field(1, 0)[c]);
    // This entry was not set, so it must be zero after construction and stay so through the round
    // trip.
    EXPECT_EQ(back(0, 0)[0], std::complex<double>(0, 0));
}
