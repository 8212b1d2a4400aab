/*
 * Checks the unsteady runner's progress line, its local-time contexts and its saved form without
 * running a simulation. Most tests restore a runner at a chosen time from hand-written properties,
 * then call one method on it directly. Progress is printed from the runner's current time and the
 * step durations passed in; printing does not move the time, so repeated calls see the same number
 * of steps left.
 */
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Builds a runner in the middle of a run, a state the public constructor cannot give. All six
// values must be present, as a missing key makes the restore throw. With one inner iteration per
// step, the iteration count equals the step number, so one argument serves both.
std::shared_ptr<UnsteadyRunner> restoredAt(double totalTime, double step, double time, unsigned stepNumber) {
    Properties properties;
    properties.save("ClassName", "UnsteadyRunner");
    properties.save("TotalTime", totalTime);
    properties.save("TimeStepSize", step);
    properties.save("TotalInnerIterations", 1u);
    properties.save("CurrentTime", time);
    properties.save("CurrentTimeStep", stepNumber);
    properties.save("IterationCount", stepNumber);
    return std::dynamic_pointer_cast<UnsteadyRunner>(Serialization::create("UnsteadyRunner", properties));
}

// The progress line as printed when standard output is (or is not) a terminal.
std::string progress(UnsteadyRunner& runner, double seconds, bool terminal = true) {
    // The override has to be in place before the line is printed, since it decides whether the bar
    // appears. It is process-wide, so it is withdrawn right afterwards to keep it from reaching
    // other tests.
    Logger::setOutputIsTerminal(terminal);
    testing::internal::CaptureStdout();
    runner.logStepProgress(seconds);
    Logger::setOutputIsTerminal(std::nullopt);
    return testing::internal::GetCapturedStdout();
}

// Stands in for a sub-stepping model and keeps the last pointer it was handed, so a test can see
// both the opening and the closing of a context.
struct Owner : LocalTimeAware {
    ModelLocalTimeContext* context = nullptr;
    void setTimeContext(ModelLocalTimeContext* c) override { context = c; }
};

} // namespace

TEST(UnsteadyRunnerProgress, LineBarAndEstimate) {
    Machine const machine(false, Verbosity::DEFAULT);
    auto runner = restoredAt(1.0, 0.1, 0.1 + 0.1 + 0.1, 3);
    ASSERT_TRUE(runner);
    // The bar has 20 cells, and 30 % fills 6 of them. About 7 steps remain at 0.5 s each, so 3.5 s
    // is shown as 4 s. The summed time is 0.30000000000000004, but it is printed with the single
    // decimal of the step size 0.1.
    EXPECT_EQ(progress(*runner, 0.5),
              "Progress: "
              "[\u2588\u2588\u2588\u2588\u2588\u2588\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591"
              "\u2591\u2591\u2591\u2591\u2591]  30.0%  t=0.3/1 s  \u0394t=0.1  ETA 4s\n");

    // In the fourth case 100000 steps of 1 s remain: 86400 + 3·3600 + 46·60 + 40 s. An infinite
    // duration has no estimate and prints a question mark. The time takes its decimals from the
    // step size, so 0.25 becomes 0.250 with a step of 0.001.
    struct Case {
        double total, step, time, seconds;
        char const* tail;
    };
    // The estimate is the average step time times the steps left, rounded to whole seconds.
    Case const cases[] = {
        {1.0, 0.1, 0.5, 0.09, "t=0.5/1 s  \u0394t=0.1  ETA 0s\n"},        // 0.45 s
        {3601.0, 1.0, 1.0, 1.0, "t=1/3601 s  \u0394t=1  ETA 1h:0m:0s\n"}, // 3600 s, step 1: no decimals
        {120.0, 1.0, 1.0, 0.5, "t=1/120 s  \u0394t=1  ETA 1m:0s\n"},      // 59.5 s rounds up
        {1e6, 10.0, 0.0, 1.0, "t=0/1e+06 s  \u0394t=10  ETA 1d:3h:46m:40s\n"},
        {1.0, 0.001, 0.25, std::numeric_limits<double>::infinity(), "t=0.250/1 s  \u0394t=0.001  ETA ?\n"},
    };
    for (auto const& c : cases) {
        // A fresh runner for every case keeps the durations of earlier cases out of the average.
        auto r = restoredAt(c.total, c.step, c.time, 1);
        std::string const line = progress(*r, c.seconds);
        // Cuts off the bar and percentage, which the table does not list; the first match is the
        // time, as the step size comes later in the line.
        EXPECT_EQ(line.substr(line.find("t=")), c.tail) << line;
    }
}

TEST(UnsteadyRunnerProgress, NoBarOutsideATerminal) {
    Machine const machine(false, Verbosity::DEFAULT);
    auto runner = restoredAt(1.0, 0.1, 0.1 + 0.1 + 0.1, 3);
    // Same values as in the terminal test above; just the bar and its brackets are gone.
    EXPECT_EQ(progress(*runner, 0.5, false), "Progress:  30.0%  t=0.3/1 s  \u0394t=0.1  ETA 4s\n");
    auto done = restoredAt(1.0, 0.1, 1.0, 10);
    EXPECT_EQ(progress(*done, 0.0, false), "Progress: 100.0%  t=1.0/1 s  \u0394t=0.1  ETA 0s\n");
}

TEST(UnsteadyRunnerProgress, RingAveragesTheLastTenSteps) {
    Machine const machine(false, Verbosity::DEFAULT);
    // At time 0 with step 1 and total 10, ten steps are left throughout.
    auto runner = restoredAt(10.0, 1.0, 0.0, 0);
    // Ten slow steps, then ten fast ones: the average forgets the slow ones.
    for (int i = 0; i < 10; ++i)
        progress(*runner, 100.0);
    // The eleventh duration displaces the first, which gives 90.1 s on average and 901 s in total,
    // or 15m:1s.
    EXPECT_NE(progress(*runner, 1.0).find("ETA 15m:1s"), std::string::npos) << "(9·100 + 1)/10 s × 10 steps";
    std::string last;
    for (int i = 0; i < 9; ++i)
        last = progress(*runner, 1.0);
    // With nine more fast steps the last ten durations are all 1 s, so the estimate is 10 · 1 s.
    EXPECT_NE(last.find("ETA 10s"), std::string::npos) << last;
}

// The percentage is padded to five characters, which is why 100.0 follows the bracket after one
// blank and 0.0 after three. A total time of 0 would make the fraction 0/0, so it needs its own
// answer.
TEST(UnsteadyRunnerProgress, FullAndEmptyBars) {
    Machine const machine(false, Verbosity::DEFAULT);
    auto done = restoredAt(1.0, 0.1, 1.0, 10);
    EXPECT_NE(progress(*done, 0.0).find("] 100.0%"), std::string::npos);
    auto none = restoredAt(0.0, 0.1, 0.0, 0);
    EXPECT_NE(progress(*none, 0.0).find("] 100.0%"), std::string::npos) << "a total time of 0 counts as done";
    auto start = restoredAt(10.0, 0.1, 0.0, 0);
    EXPECT_NE(progress(*start, 0.0)
                  .find("[\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591"
                        "\u2591\u2591\u2591\u2591\u2591\u2591\u2591]   0.0%"),
              std::string::npos);
}

TEST(UnsteadyRunnerTime, LocalTimeContextsOfSubSteppingModels) {
    auto runner = restoredAt(1.0, 0.25, 0.5, 2);
    Owner first, second;
    EXPECT_EQ(runner->getTime(), 0.5);
    {
        // Opening a context registers it with the runner and hands its address to the owner. Its
        // local time starts at 0.5 − 0.25 = 0.25.
        ModelLocalTimeContext outer(*runner, first);
        EXPECT_EQ(first.context, &outer);
        EXPECT_EQ(outer.localTime, 0.25) << "opens at the start of the current step";
        outer.localTime = 0.375;
        EXPECT_EQ(runner->getTime(), 0.375);
        // The local time changes getTime alone; the cycle value remains the end of the current
        // step.
        EXPECT_EQ(runner->getCycleValue(), 0.5);

        testing::internal::CaptureStderr();
        // The assertion is reported but does not stop construction, so the second context takes
        // over. It is held by pointer so that it can be closed while the first is still open.
        auto inner = std::make_unique<ModelLocalTimeContext>(*runner, second);
        EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            "Assertion failed: UnsteadyRunner: a local-time context is already active; only one model may "
            "sub-step at a time.\n");
        inner->localTime = 0.4;
        EXPECT_EQ(runner->getTime(), 0.4) << "the newer context is the active one";
        // A context can clear itself only while it is the active one, so this call has no effect
        // on the newer context.
        runner->clearActiveTimeContext(&outer);
        EXPECT_EQ(runner->getTime(), 0.4) << "closing the older one leaves the newer active";
        inner.reset();
        EXPECT_EQ(second.context, nullptr);
    }
    // Leaving the block closed the outer context: its owner was handed null, and the runner
    // answers with its own time again.
    EXPECT_EQ(first.context, nullptr);
    EXPECT_EQ(runner->getTime(), 0.5);
}

TEST(UnsteadyRunnerPersistence, SaveOrderAndMissingKeys) {
    UnsteadyRunner const runner(2.0, 0.5, 3);
    Properties saved;
    runner.save(saved);
    EXPECT_EQ(saved.getJson(), nlohmann::json::parse(R"({"ClassName": "UnsteadyRunner", "TotalTime": 2.0,
        "TimeStepSize": 0.5, "TotalInnerIterations": 3, "CurrentTime": 0.0, "CurrentTimeStep": 0,
        "IterationCount": 0})"));
    // JSON equality treats 0 and 0.0 as equal, so the number kinds are checked separately.
    EXPECT_TRUE(saved.getJson()["TotalInnerIterations"].is_number_unsigned());
    EXPECT_TRUE(saved.getJson()["CurrentTime"].is_number_float());

    for (char const* key : {"TotalTime", "TimeStepSize", "TotalInnerIterations", "CurrentTime",
                            "CurrentTimeStep", "IterationCount"}) {
        // Starts from the full set again, so exactly one key is missing in each pass.
        Properties partial = saved;
        partial.getJson().erase(key);
        testing::internal::CaptureStderr();
        EXPECT_THROW(Serialization::create("UnsteadyRunner", partial), std::exception) << key;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Assertion failed: Unknown key \"") +
                                                              key +
                                                              "\" encountered during deserialization.\n");
    }
    Properties wrong = saved;
    wrong.getJson()["TimeStepSize"] = "fast";
    EXPECT_THROW(Serialization::create("UnsteadyRunner", wrong), nlohmann::json::type_error);
}
