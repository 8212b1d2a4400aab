/*
 * Stops steady and unsteady runs through the interrupt check and tests which state the stop leaves
 * behind and where the next run picks up. A test attaches its runner to the fixture's simulation,
 * installs a check that throws at a chosen call, and compares the places asked, the journal and
 * the counters. The installed check stays in force until it is replaced, so a test that resumes a
 * run first closes the scope that holds it. The last test needs no simulation and covers
 * installing, handing back and removing a check.
 */
#include "Core/Runners/RunInterrupt.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Runners/tests/RunnerFixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

using Names = std::vector<std::string>;
using Numbers = std::vector<unsigned>;
using ostrel::runners::RunInterrupted;

namespace {
// Installs an interrupt check that records where it was asked and stops the run at its `stopAt`-th
// call; the previous check is back when the scope ends.
class StopAtCall {
public:
    // The installed lambda keeps `this`, so the object has to stay at one address while the check
    // is in force. `places` is declared before `previous` and is therefore constructed before the
    // check is installed.
    explicit StopAtCall(std::size_t stopAt)
        : previous(ostrel::runners::setInterruptCheck([this, stopAt](std::string_view where) {
              // Recorded before the throw, so the stopping call is the last entry: with `stopAt` 5
              // the list ends up with five places.
              places.emplace_back(where);
              if (places.size() == stopAt) throw RunInterrupted(std::string(where));
          })) {}
    // Also takes the lambda out of use before the object it points to is gone.
    ~StopAtCall() { ostrel::runners::setInterruptCheck(std::move(previous)); }
    // A copy would put the previous check back a second time, while the installed lambda would
    // still fill the first object's list.
    StopAtCall(StopAtCall const&) = delete;
    StopAtCall& operator=(StopAtCall const&) = delete;

    Names places;

private:
    ostrel::runners::InterruptCheck previous;
};
} // namespace

// Four steps of two inner iterations make eight iterations, numbered 0 to 7. The stop after step 2
// uses up 0 to 3, which leaves 4 to 7 for the resumed run.
TEST_F(RunnerTest, UnsteadyInterruptStopsBetweenStepsAndTheRunGoesOnFromThere) {
    addModel();
    recordEvents();
    auto const runner = std::make_shared<UnsteadyRunner>(1.0, 0.25, 2);
    simulation->setRunner(runner);
    std::string const t = "thermal.SolidTemperatureModel";
    {
        // The check is asked once before the first step, then twice per step: between its two
        // inner iterations and after it. Call 1 + 2 * 2 = 5 is thus the one after step 2.
        StopAtCall stop(5);
        std::string out;
        try {
            out = printed([&] { simulation->run(); });
            ADD_FAILURE() << "the run was not stopped";
        } catch (RunInterrupted const& interrupted) {
            EXPECT_EQ(std::string(interrupted.what()), "run interrupted after step 2 (t = 0.5)");
        }
        // Between steps and between the inner iterations of a step.
        EXPECT_EQ(
            stop.places,
            (Names{"after step 0 (t = 0)", "during step 1 (t = 0.25); the step is not taken, t = 0",
                   "after step 1 (t = 0.25)", "during step 2 (t = 0.5); the step is not taken, t = 0.25",
                   "after step 2 (t = 0.5)"}));
        // `printed` returns nothing when the call throws; it adds the captured text to `log`
        // before rethrowing, so the line is looked up there.
        EXPECT_NE(log.find("Run interrupted after step 2 (t = 0.5); the simulation keeps that state"),
                  std::string::npos)
            << log;
    }
    // Two whole steps: every iteration of each, each step finished, no third one begun.
    EXPECT_EQ(runner->getTime(), 0.5);
    EXPECT_EQ(runner->getCurrentTimeStep(), 2.0);
    // Two steps of two inner iterations give four solves.
    EXPECT_EQ(entries("solve:").size(), 4u);
    // The entry for time 0 comes before the first step; the resumed run below does not write it
    // again.
    EXPECT_EQ(entries("finalize:"),
              (Names{"finalize:" + t + ":0", "finalize:" + t + ":0.25", "finalize:" + t + ":0.5"}));
    EXPECT_EQ(entries("update:").size(), 2u);
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "RunCompletion"), 0);

    // Without a check the run goes on from the interrupted state and ends where an uninterrupted one
    // would have.
    journal->clear();
    std::string const out = printed([&] { simulation->run(); });
    // The iteration count carries on across the stop instead of restarting at 0.
    EXPECT_EQ(iteratedAt(out), (Numbers{4, 5, 6, 7}));
    EXPECT_EQ(entries("finalize:"), (Names{"finalize:" + t + ":0.75", "finalize:" + t + ":1"}));
    EXPECT_EQ(runner->getTime(), 1.0);
    EXPECT_EQ(fired.back(), "RunCompletion");
}

// A steady run asks before its first iteration and after each one, so the third call comes with
// two iterations done.
TEST_F(RunnerTest, SteadyInterruptStopsBetweenIterationsOfRunAndAdvance) {
    addModel();
    auto const runner = std::make_shared<SteadyRunner>(5);
    simulation->setRunner(runner);
    {
        StopAtCall stop(3);
        EXPECT_THROW(printed([&] { simulation->run(); }), RunInterrupted);
        EXPECT_EQ(stop.places, (Names{"after iteration 0", "after iteration 1", "after iteration 2"}));
    }
    EXPECT_EQ(runner->getCycleValue(), 2.0);
    EXPECT_EQ(entries("solve:").size(), 2u);
    {
        // A new scope starts with an empty list, so the count of 2 covers only the calls made by
        // `advance`. Its first call repeats "after iteration 2", the state the stopped run left.
        StopAtCall stop(2);
        EXPECT_THROW(printed([&] { runner->advance(4); }), RunInterrupted);
        EXPECT_EQ(stop.places, (Names{"after iteration 2", "after iteration 3"}));
    }
    EXPECT_EQ(runner->getCycleValue(), 3.0);
    // From iteration 2, `advance(4)` raised the total from 5 to 2 + 4 = 6. One of the four was
    // done before the stop, which leaves the iterations logged as 3, 4 and 5.
    EXPECT_EQ(iteratedAt(printed([&] { simulation->run(); })), (Numbers{3, 4, 5}));
    EXPECT_EQ(runner->getCycleValue(), 6.0) << "advance raised the total to 6 before it was stopped";
}

TEST_F(RunnerTest, UnsteadyAdvanceIsInterruptedBeforeAnyStep) {
    addModel();
    auto const runner = std::make_shared<UnsteadyRunner>(1.0, 0.25, 1);
    simulation->setRunner(runner);
    StopAtCall stop(1);
    // The first call comes before any step, so neither the time nor the model has moved.
    EXPECT_THROW(printed([&] { runner->advance(3); }), RunInterrupted);
    EXPECT_EQ(runner->getTime(), 0.0);
    EXPECT_TRUE(entries("solve:").empty());
}

TEST_F(RunnerTest, UnsteadyInterruptBetweenInnerIterationsUndoesTheStepBegun) {
    addModel();
    auto const runner = std::make_shared<UnsteadyRunner>(0.5, 0.25, 2);
    simulation->setRunner(runner);
    {
        // Call 1 precedes step 1 and call 2 falls between its two inner iterations, so the step is
        // begun but not finished.
        StopAtCall stop(2);
        EXPECT_THROW(printed([&] { simulation->run(); }), RunInterrupted);
    }
    EXPECT_EQ(runner->getTime(), 0.0);
    EXPECT_EQ(runner->getCurrentTimeStep(), 0.0);
    EXPECT_EQ(entries("solve:").size(), 1u) << "one inner iteration of step 1 had run";
    // Numbering from 0 shows that the iteration count is taken back along with the time and the
    // step number. The 0.5 / 0.25 = 2 steps then run in full, with four iterations.
    EXPECT_EQ(iteratedAt(printed([&] { simulation->run(); })), (Numbers{0, 1, 2, 3}));
    EXPECT_EQ(runner->getTime(), 0.5);
}

TEST(RunInterrupt, WithoutACheckNothingStopsAndAnInstalledCheckIsHandedBack) {
    EXPECT_NO_THROW(ostrel::runners::checkForInterrupt("after step 1"));
    int calls = 0;
    auto previous = ostrel::runners::setInterruptCheck([&calls](std::string_view) { ++calls; });
    // An empty check tests false. This also relies on earlier tests having put back what they
    // replaced.
    EXPECT_FALSE(previous);
    ostrel::runners::checkForInterrupt("after step 1");
    EXPECT_EQ(calls, 1);
    // Installing the empty check removes the counting one, which comes back as the return value;
    // the count then stays at 1.
    auto const mine = ostrel::runners::setInterruptCheck(std::move(previous));
    ASSERT_TRUE(mine);
    ostrel::runners::checkForInterrupt("after step 2");
    EXPECT_EQ(calls, 1) << "removed";
}
