// Runners refuse what would make a run hang or wrap its counters, and fail cleanly when the
// simulation they belong to is gone.
#include "Core/Common/ApplicationException.hpp"
#include "Core/Events/TimeEvent.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Runners/tests/RunnerFixture.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

/// The message of the ApplicationException `call` throws; fails the test when it throws none.
std::string refusal(std::function<void()> const& call) {
    // Only ApplicationException counts as a refusal; an exception of another type passes through
    // to the caller.
    try {
        call();
    } catch (ApplicationException const& e) {
        return e.what();
    }
    // This failure does not end the test, so the empty string goes on to the caller's comparison
    // with the expected message.
    ADD_FAILURE() << "no ApplicationException";
    return {};
}

// Builds by hand the state of a runner in mid-run, including values a runner would not save.
// `stepNumber` also serves as the iteration count, which agrees with the one inner iteration per
// step.
Properties savedUnsteady(double total, double step, double time, unsigned stepNumber = 0) {
    Properties properties;
    properties.save("ClassName", "UnsteadyRunner");
    // Written into the JSON value directly: saving refuses what is not finite.
    properties.getJson()["TotalTime"] = total;
    properties.getJson()["TimeStepSize"] = step;
    properties.save("TotalInnerIterations", 1u);
    properties.getJson()["CurrentTime"] = time;
    properties.save("CurrentTimeStep", stepNumber);
    properties.save("IterationCount", stepNumber);
    return properties;
}

// The result is null when the created object is not an UnsteadyRunner, so tests that go on to use
// it assert it first.
std::shared_ptr<UnsteadyRunner> restored(Properties const& properties) {
    return std::dynamic_pointer_cast<UnsteadyRunner>(Serialization::create("UnsteadyRunner", properties));
}

} // namespace

TEST(RunnerWithoutSimulation, EveryPathThatNeedsTheSimulationThrowsAClearError) {
    // An assertion that ends the test, because with a live simulation the calls below would not
    // meet the condition under test.
    ASSERT_FALSE(Simulation::hasInstance());
    SteadyRunner steady(2);
    UnsteadyRunner unsteady(1.0, 0.5, 1);
    TimeEvent event({0.5});
    struct Case {
        char const* name;
        std::function<void()> call;
    };
    // `name` is both the label of a failure and the text expected in the message. The last two
    // rows share one since both coupling calls report the same need. The runners are shared by the
    // rows, so the checks after the loop cover all the calls together.
    Case const cases[] = {
        {"SteadyRunner.run", [&] { steady.run(); }},
        {"SteadyRunner.advance", [&] { steady.advance(1); }},
        {"SteadyRunner.initialize", [&] { steady.initialize(); }},
        {"UnsteadyRunner.run", [&] { unsteady.run(); }},
        {"UnsteadyRunner.advance", [&] { unsteady.advance(1); }},
        {"UnsteadyRunner.initialize", [&] { unsteady.initialize(); }},
        {"a time event", [&] { event.shouldFire(); }},
        {"a coupling between models", [&] { ostrel::Coupling::registry(); }},
        {"a coupling between models", [&] { ostrel::Coupling::temperature("heat"); }},
    };
    for (auto const& c : cases) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // `refusal` catches the exception inside the captures, so both are read and closed before
        // the next row opens new ones.
        std::string const message = refusal(c.call);
        std::string const out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_TRUE(message.starts_with(std::string("no simulation: ") + c.name + " needs the simulation"))
            << message;
        EXPECT_EQ(out, "") << c.name << ": nothing is logged before the refusal";
    }
    // Nothing moved.
    EXPECT_EQ(steady.getCycleValue(), 0.0);
    // `advance(1)` is refused before it can raise the total of 2.
    EXPECT_EQ(steady.getTotalIterations(), 2u);
    EXPECT_EQ(unsteady.getCycleValue(), 0.0);
    EXPECT_EQ(unsteady.getCurrentTimeStep(), 0.0);
}

TEST(UnsteadyRunnerInput, TimesThatCannotEndARunAreRefusedEverywhere) {
    // Both values are greater than zero, so a test for a positive step alone would let them
    // through: one is the smallest positive double, the other half of the smallest normal one.
    double const subnormal = std::numeric_limits<double>::denorm_min();
    double const belowNormal = std::numeric_limits<double>::min() / 2;
    struct Case {
        double total, step;
        char const* refused; // the quantity named in the message
    };
    // Each row spoils one value and keeps the other valid, so the message can only concern the
    // named quantity. -0.0 has a row of its own because it compares equal to 0 and is not less
    // than it.
    Case const cases[] = {
        {infinity, 0.1, "the total time"},      {-infinity, 0.1, "the total time"},
        {notANumber, 0.1, "the total time"},    {-1.0, 0.1, "the total time"},
        {1.0, 0.0, "the time step size"},       {1.0, -0.0, "the time step size"},
        {1.0, -0.1, "the time step size"},      {1.0, notANumber, "the time step size"},
        {1.0, infinity, "the time step size"},  {1.0, -infinity, "the time step size"},
        {1.0, subnormal, "the time step size"}, {1.0, belowNormal, "the time step size"},
    };
    for (auto const& c : cases) {
        std::string const what = std::string("UnsteadyRunner: ") + c.refused + " must be a finite number";
        std::string const built = refusal([&] { UnsteadyRunner(c.total, c.step, 1); });
        EXPECT_TRUE(built.starts_with(what)) << built;

        // Setters refuse the same values and keep the old one.
        UnsteadyRunner runner(2.0, 0.5, 1);
        // Only the setter of the refused quantity is called. The runner starts from 2.0 and 0.5,
        // values found in no row, so a value that slipped in would show.
        std::string const set = refusal([&] {
            if (std::string(c.refused) == "the total time")
                runner.setTotalTime(c.total);
            else
                runner.setTimeStepSize(c.step);
        });
        EXPECT_TRUE(set.starts_with(what)) << set;
        EXPECT_EQ(runner.getTotalTime(), 2.0);
        EXPECT_EQ(runner.getTimeStepSize(), 0.5);

        // So does a restore, naming the saved key.
        std::string const key = std::string(c.refused) == "the total time" ? "TotalTime" : "TimeStepSize";
        std::string const loaded = refusal([&] { restored(savedUnsteady(c.total, c.step, 0.0)); });
        // A value that is not finite is already refused as it is read.
        double const value = key == "TotalTime" ? c.total : c.step;
        // A total of -1.0 is finite, passes the read and is refused by the runner; an infinite
        // total gets no further than Properties::load, whose message names the key too.
        std::string const reason =
            std::isfinite(value)
                ? "UnsteadyRunner: the saved \"" + key + "\" must be a finite number"
                : fmt::format("Properties::load: the value {} for key '{}' is not a finite number.", value,
                              key);
        EXPECT_TRUE(loaded.starts_with(reason)) << loaded;
    }
    // Total and step are valid here, so only the current time can cause the refusal. Of the four
    // values just -0.5 reaches the runner's own check.
    for (double const time : {-0.5, notANumber, infinity, -infinity}) {
        std::string const loaded = refusal([&] { restored(savedUnsteady(1.0, 0.1, time)); });
        std::string const reason =
            std::isfinite(time)
                ? "UnsteadyRunner: the saved \"CurrentTime\" must be a finite number of at least 0"
                : fmt::format("Properties::load: the value {} for key 'CurrentTime' is not a finite number.",
                              time);
        EXPECT_TRUE(loaded.starts_with(reason)) << loaded;
    }
    // The smallest accepted values.
    UnsteadyRunner const smallest(0.0, std::numeric_limits<double>::min(), 1);
    EXPECT_EQ(smallest.getTimeStepSize(), std::numeric_limits<double>::min());
}

TEST_F(RunnerTest, UnsteadyStepLostInRoundingStopsTheRun) {
    addModel();
    double const far = std::ldexp(1.0, 53); // 2^53 + 1 rounds back to 2^53
    for (bool const advancing : {false, true}) {
        // Restored from saved values because the constructor starts at time 0. The total lies 2^20
        // = 1048576 steps ahead, which the 32-bit counters can hold, so `run` gets past the count
        // check and fails at the step itself. Starting at step 7 lets the test tell an untouched
        // counter from a reset one.
        auto const runner = restored(savedUnsteady(far + std::ldexp(1.0, 20), 1.0, far, 7));
        ASSERT_TRUE(runner);
        simulation->setRunner(runner);
        std::string message;
        printed([&] {
            message = refusal([&] {
                if (advancing)
                    runner->advance(3);
                else
                    runner->run();
            });
        });
        // Both numbers are 2^53: neighbouring doubles are 2 apart from there on, and the tie at
        // 2^53 + 1 rounds to the even neighbour.
        EXPECT_EQ(message,
                  "UnsteadyRunner: a time step of 1 does not advance the time 9007199254740992 (the sum "
                  "is 9007199254740992); use a time step size that is larger relative to the time");
        EXPECT_EQ(runner->getCycleValue(), far);
        EXPECT_EQ(runner->getCurrentTimeStep(), 7.0) << "the refused step is not counted";
    }
    // A step that would take the time to infinity is no step either.
    auto const huge = std::make_shared<UnsteadyRunner>(1.0, std::numeric_limits<double>::max(), 1);
    simulation->setRunner(huge);
    std::string overflow;
    // `advance` ignores the total time of 1, so the first call takes the time from 0 to the
    // largest double, which is still finite. The second call doubles that and overflows to
    // infinity.
    printed([&] {
        huge->advance(1);
        overflow = refusal([&] { huge->advance(1); });
    });
    EXPECT_TRUE(
        overflow.starts_with("UnsteadyRunner: a time step of 1.7976931348623157e+308 does not advance the "
                             "time 1.7976931348623157e+308 (the sum is inf)"))
        << overflow;
}

// The step count and the iteration count each have to fit in 32 bits, and the refusal has to come
// before the model is solved even once.
TEST_F(RunnerTest, RunsThatWouldWrapTheCountersAreRefusedBeforeTheFirstStep) {
    addModel();
    std::uint32_t const limit = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        double total, step;
        std::uint32_t inner;
        std::function<void(UnsteadyRunner&)> call;
    };
    // In the second row 1e6 steps of 10000 iterations make 1e10. In the last two the step count
    // itself fits but the iterations do not: 2 * 4294967295 = 8589934590 and 3 * 2147483647 =
    // 6442450941. Multiplied in 32 bits, the latter would wrap to 2147483645 and seem to fit.
    Case const cases[] = {
        // A tiny (but normal) step would need far more steps than the step counter holds.
        {1.0, 1e-300, 1, [](UnsteadyRunner& r) { r.run(); }},
        // Few steps, but too many inner iterations in all.
        {1e6, 1.0, 10000, [](UnsteadyRunner& r) { r.run(); }},
        {1.0, 0.5, 2, [limit](UnsteadyRunner& r) { r.advance(limit); }},
        {1.0, 0.5, 3, [limit](UnsteadyRunner& r) { r.advance(limit / 2); }},
    };
    for (auto const& c : cases) {
        auto const runner = std::make_shared<UnsteadyRunner>(c.total, c.step, c.inner);
        simulation->setRunner(runner);
        // The rows share one journal, so it is emptied to keep the check for solves to this row's
        // call.
        journal->clear();
        std::string message;
        printed([&] { message = refusal([&] { c.call(*runner); }); });
        EXPECT_NE(message.find("exceed the step and iteration counters' limit of 4294967295"),
                  std::string::npos)
            << message;
        EXPECT_TRUE(entries("solve:").empty()) << message;
        EXPECT_EQ(runner->getCurrentTimeStep(), 0.0);
    }

    auto const steady = std::make_shared<SteadyRunner>(3);
    simulation->setRunner(steady);
    // Two iterations from 0 stay within the total of 3, so `advance` leaves the total alone.
    printed([&] { steady->advance(2); });
    std::string message;
    // 2 + 4294967294 = 4294967296 is one more than the counter holds, the smallest excess there
    // is.
    printed([&] { message = refusal([&] { steady->advance(limit - 1); }); });
    EXPECT_EQ(message,
              "SteadyRunner.advance: 4294967294 more iterations after iteration 2 exceed the iteration "
              "counter's limit of 4294967295");
    // The total is still 3, so the refusal comes before `advance` raises it.
    EXPECT_EQ(steady->getTotalIterations(), 3u);
    EXPECT_EQ(steady->getCycleValue(), 2.0);
}

TEST(RunnerPersistence, SaveAndRestoreAreExact) {
    // Awkward values: no short decimal form, the extremes of the accepted range, counters at their limits.
    struct Case {
        double total, step, time;
        std::uint32_t stepNumber;
    };
    // Adding 0.1 three times gives 0.30000000000000004, not 0.3, and `nextafter(1.0, 2.0)` differs
    // from 1 only in the last bit; text with too few digits would lose both. The step number is
    // stored as the iteration count too, so the third row puts both counters at their maximum.
    Case const cases[] = {
        {1.0, 0.1, 0.30000000000000004, 3},
        {0.1 + 0.2, 1.0 / 3.0, 2.0 / 3.0, 2},
        {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(), std::nextafter(1.0, 2.0),
         std::numeric_limits<std::uint32_t>::max()},
        {0.0, std::numeric_limits<double>::max(), 0.0, 0},
    };
    for (auto const& c : cases) {
        // Restoring is the way to set a time and counters without running steps, as the
        // constructor takes neither.
        auto const original = restored(savedUnsteady(c.total, c.step, c.time, c.stepNumber));
        ASSERT_TRUE(original);
        Properties saved;
        original->save(saved);
        // Through the text form, as a saved file holds it.
        auto const again = restored(Properties(nlohmann::json::parse(saved.getJson().dump())));
        ASSERT_TRUE(again);
        // Compared for equality, without a tolerance, since a restored run has to go on from the
        // very same values.
        EXPECT_EQ(again->getTotalTime(), c.total);
        EXPECT_EQ(again->getTimeStepSize(), c.step);
        EXPECT_EQ(again->getCycleValue(), c.time);
        EXPECT_EQ(again->getCurrentTimeStep(), static_cast<double>(c.stepNumber));
        // Saving again compares every key at once, including the iteration count, for which the
        // runner has no getter.
        Properties resaved;
        again->save(resaved);
        EXPECT_EQ(resaved.getJson(), saved.getJson());
    }
    // 4294967295 does not fit a signed 32-bit integer, so this also shows that the count is not
    // narrowed on its way through the text.
    SteadyRunner steady(std::numeric_limits<std::uint32_t>::max());
    Properties saved;
    steady.save(saved);
    auto const back = std::dynamic_pointer_cast<SteadyRunner>(
        Serialization::create("SteadyRunner", Properties(nlohmann::json::parse(saved.getJson().dump()))));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getTotalIterations(), std::numeric_limits<std::uint32_t>::max());
}
