/*
 * Pins the text layout of the residual table and checks which objects a static broadcast reaches.
 * The printer tests compare whole strings, so padding, separators and number width all count. The
 * last test depends on object lifetime: creating or copying an instance registers it, destroying
 * it removes it.
 */
#include "Core/Models/ResidualPrinter.hpp"
#include "Core/Models/TimeStepUpdateTrait.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

TEST(ResidualPrinter, HeaderWidensLongTitlesAndPadsShortOnes) {
    std::vector<std::string_view> const titles{"Thermal", "A twenty char title!"};
    ResidualPrinter const printer(titles);
    EXPECT_EQ(printer.getHeader(), "Iteration |       Thermal | A twenty char title! |");
    std::vector<std::string_view> const single{"A twenty char title!"};
    // "Iteration |" takes 11 characters; a space, the 20-character title and " |" add 23, giving
    // 34.
    EXPECT_EQ(ResidualPrinter(single).getHeader().size(), 34u);
}

TEST(ResidualPrinter, RowShowsValuesFrozenEntriesAndExtraColumns) {
    std::vector<std::string_view> const titles{"Thermal"};
    ResidualPrinter const printer(titles);
    // One title but two values: the extra value still gets a column, and nullopt prints as Frozen.
    EXPECT_EQ(printer.getRow(7, {1.0, std::nullopt}), "        7 |  1.000000e+00 |        Frozen |");
    EXPECT_EQ(printer.getRow(3, {}), "  - No residuals available -  ");
    // A value wider than its column simply grows the row.
    EXPECT_EQ(printer.getRow(1, {-1e150}), "        1 | -1.000000e+100 |");
}

TEST(ResidualPrinter, EngineeringFormatClampsTheExponent) {
    struct Case {
        double value;
        char const* text;
    };
    // Nonzero magnitudes below 1e-99 become 1e-99 with their sign kept, so 2.5e-200 loses its
    // mantissa; zero is exempt. At the upper end -1e150 stops at e+100.
    Case const cases[] = {
        {0.0, "0.000000e+00"},          {1.2345678e-5, "1.234568e-05"}, {-300.0, "-3.000000e+02"},
        {1e-120, "1.000000e-99"},       {2.5e-200, "1.000000e-99"},     {-1e150, "-1.000000e+100"},
        {9.9999994e99, "9.999999e+99"}, {-2.5e-200, "-1.000000e-99"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ResidualPrinter::to_engineering_format(c.value), c.text) << c.value;
    EXPECT_EQ(ResidualPrinter::to_engineering_format(std::numeric_limits<double>::quiet_NaN()), "nan");
}

namespace {
struct CountingUpdate : TimeStepUpdateTrait {
    int calls = 0;
    void updateTimeStep() override { ++calls; }
};
} // namespace

TEST(TimeStepUpdateTrait, CallAllReachesExactlyTheLiveInstances) {
    TimeStepUpdateTrait::callAll(); // nothing registered by this test yet: harmless
    CountingUpdate a;
    auto b = std::make_unique<CountingUpdate>();
    TimeStepUpdateTrait::callAll();
    // Destruction has to unregister b, or the next broadcast would call into a dead object.
    b.reset();
    TimeStepUpdateTrait::callAll();
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(TimeStepUpdateTrait::instances.count(&a), 1u);
    // The copy starts with a count of 2 and must register under its own address, so one more
    // broadcast brings both to 3.
    CountingUpdate copy = a;
    TimeStepUpdateTrait::callAll();
    EXPECT_EQ(copy.calls, 3);
    EXPECT_EQ(a.calls, 3);
}
