/*
 * Tests the logger's threshold, prefixes and formatting, the print function, the text and source
 * location of the application exception, and the assert that only reports. The logger and print
 * tests build a Machine where one is needed, capture an output stream and compare its whole text.
 * A capture has to be closed before the next one opens, because googletest allows one capturer per
 * stream at a time.
 */
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Assert.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"

#include <gtest/gtest.h>

namespace {

// Installs a fresh logger, so each call starts from its own threshold and write flag, then sends
// one message per level from lowest to highest.
std::string logAll(Verbosity threshold, bool write) {
    Logger::createInstance(write, threshold);
    testing::internal::CaptureStdout();
    Logger::log(Verbosity::DEBUG, "d");
    Logger::log(Verbosity::INFO, "i");
    Logger::log(Verbosity::DEFAULT, "plain");
    Logger::log(static_cast<Verbosity>(3), "three");
    Logger::log(Verbosity::WARNING, "w");
    Logger::log(Verbosity::ERROR, "e");
    return testing::internal::GetCapturedStdout();
}

TEST(Logger, ThresholdAndPrefixes) {
    Machine machine(false, Verbosity::DEFAULT);
    struct Case {
        Verbosity threshold;
        bool write;
        const char* expected;
    };
    // A message passes when its level is at or above the threshold: WARNING drops d, i, plain and
    // three, and keeps w and e. DEFAULT and the value 3 come out without a prefix. In the last row
    // the false write flag silences even the lowest threshold.
    const Case cases[] = {
        {Verbosity::DEBUG, true, "[DEBUG] d\n[INFO] i\nplain\nthree\n[WARNING] w\n[ERROR] e\n"},
        {Verbosity::DEFAULT, true, "plain\nthree\n[WARNING] w\n[ERROR] e\n"},
        {Verbosity::WARNING, true, "[WARNING] w\n[ERROR] e\n"},
        {Verbosity::ERROR, true, "[ERROR] e\n"},
        {Verbosity::DEBUG, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logAll(c.threshold, c.write), c.expected) << static_cast<int>(c.threshold) << c.write;
}

TEST(Logger, FormatsOnlyWhatIsKept) {
    Machine machine(false, Verbosity::INFO);
    EXPECT_EQ(Logger::getLogLevel(), Verbosity::INFO);
    testing::internal::CaptureStdout();
    Logger::log(Verbosity::INFO, "{} of {:.3e}", 2, 0.5);
    // A broken format below the threshold is never evaluated.
    Logger::log(Verbosity::DEBUG, "{:d}", "not a number");
    // The INFO level was kept a moment ago. After this raise it is dropped before formatting, so
    // the text argument for {:d} causes no error.
    Logger::setLogLevel(Verbosity::WARNING);
    Logger::log(Verbosity::INFO, "{:d}", "not a number");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] 2 of 5.000e-01\n");
    EXPECT_EQ(Logger::getLogLevel(), Verbosity::WARNING);
}

TEST(Logger, NewMachineReplacesTheLogger) {
    Machine first(false, Verbosity::ERROR);
    EXPECT_EQ(Logger::getLogLevel(), Verbosity::ERROR);
    // The first machine is still alive here, and the level of the newest one counts.
    Machine second(false, Verbosity::DEBUG);
    EXPECT_NE(Logger::getInstance(), nullptr);
    EXPECT_EQ(Logger::getLogLevel(), Verbosity::DEBUG);
}

// ctest runs every test in its own process, where no Machine exists yet.
TEST(Print, BeforeAnyMachineIsAnError) {
    try {
        // The capture opens inside the try, so both the normal path and the handler have to close
        // it.
        testing::internal::CaptureStdout();
        print("x");
        testing::internal::GetCapturedStdout();
        GTEST_SKIP() << "a Machine was built by an earlier test in this process";
    } catch (const std::runtime_error& e) {
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(e.what(), "isMainProcess() called before Machine object was created");
    }
}

TEST(Print, WritesArgumentsAndALineFeed) {
    Machine machine(false, Verbosity::DEFAULT);
    testing::internal::CaptureStdout();
    // The arguments are joined without separators: the one space in the result is the ' '
    // argument.
    print("a", 1, ' ', 2.5);
    print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a1 2.5\n\n");
}

TEST(ApplicationException, WhatIsTheMessageAloneAndTheLocationIsKept) {
    // The construction must stay on the very next line, or the expected line number is off.
    const int line = __LINE__ + 1;
    // 0.125 is exact in binary and lies halfway between 0.12 and 0.13; the tie goes to the even
    // digit, hence 0.12.
    const ApplicationException formatted("Model \"{}\" needs {} of {:.2f}", "Thermal", 3, 0.125);
    EXPECT_STREQ(formatted.what(), "Model \"Thermal\" needs 3 of 0.12");
    EXPECT_EQ(formatted.location().line(), static_cast<unsigned>(line));
    EXPECT_NE(std::string(formatted.location().file_name()).find("LoggerTest.cpp"), std::string::npos);

    // A text without further arguments is taken as it is, so its braces need no escaping.
    const ApplicationException plain("braces {} stay");
    EXPECT_STREQ(plain.what(), "braces {} stay");
    const std::runtime_error& base = plain;
    EXPECT_STREQ(base.what(), "braces {} stay");
}

TEST(AssertWithMessage, ReportsOnlyFalseConditionsAndReturns) {
    testing::internal::CaptureStderr();
    assert_with_message(true, "fine");
    // The test goes on after the false condition, which shows that the call returns.
    assert_with_message(false, "broken");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Assertion failed: broken\n");
}

} // namespace
