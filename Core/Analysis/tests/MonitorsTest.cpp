/*
 * Tests the monitors that sample a named report over time: one keeps every value, one averages
 * over a time window and one integrates over it. Most tests register a scripted report that reads
 * the fixture's clock, then move the clock and call the monitor directly, so expected results can
 * be worked out by hand. The first test goes through a real run and a saved file instead. Restored
 * monitors must be bound to their report by configureAfterRestore before they can sample. The last
 * test holds the step lock in a second thread and checks that saving waits for it.
 */
#include "Core/Analysis/IntegralReports.hpp"
#include "Core/Analysis/MonitorManager.hpp"
#include "Core/Analysis/ReportManager.hpp"
#include "Core/Analysis/ReportMonitor.hpp"
#include "Core/Analysis/TimeMonitors.hpp"
#include "Core/Analysis/tests/AnalysisFixture.hpp"
#include "Core/Events/Event.hpp"
#include "Core/Events/EventManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Server/StepLock.hpp"

#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace analysistest;

namespace {

/// A report whose value the test chooses; counts its evaluations.
class ScriptedReport : public ReportTrait, public SerializableObject {
public:
    ScriptedReport(std::string name, std::function<Value()> value)
        : SerializableObject("test.ScriptedReport"), name(std::move(name)), value(std::move(value)) {}
    std::string_view getName() const override { return name; }
    // The call is counted before the script runs, so an evaluation that throws or returns an
    // invalid value counts too.
    Value evaluate() const override {
        ++calls;
        return value();
    }
    // The script is a function and cannot be saved, so there is nothing to load back.
    void load(Properties const&) override {}
    void save(Properties& p) const override {
        p.save("ClassName", getClassName());
        p.save("Name", name);
    }
    std::string name;
    std::function<Value()> value;
    mutable int calls = 0;
};

// Counts occurrences of the text anywhere, not just at line starts. The search resumes one
// character after each match, so overlapping matches count: "aa" is found twice in "aaa".
std::size_t lines(std::string const& text, std::string const& start) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = text.find(start, pos)) != std::string::npos; ++pos)
        ++n;
    return n;
}

class MonitorsTest : public AnalysisTest {
protected:
    void SetUp() override { loadBox(1, false); }
    /// Registers a report that returns what `value` gives for the clock's current reading.
    std::shared_ptr<ScriptedReport> script(std::function<Value(double)> value) {
        // The lambda reads the clock through the fixture at the time of evaluation, so a later
        // change of the clock is seen. The name "r" is the one the tests pass to their monitors.
        auto report = std::make_shared<ScriptedReport>("r", [this, value] { return value(clock); });
        simulation->getReportManager()->addReport(report);
        return report;
    }
    /// Samples the monitor at each cycle value.
    template <class M>
    void sampleAt(M const& monitor, std::vector<double> const& times) {
        for (double t : times) {
            // The clock has to move before the evaluation: the report reads it while the monitor
            // receives the same time as its argument.
            clock = t;
            monitor.evaluate(t);
        }
    }
    double clock = 0.0;
};

TEST_F(MonitorsTest, AReportMonitorSamplesAtInitializationAndEveryStepAndKeepsItThroughARestore) {
    // The report must be registered before the monitor is built, because the monitor's constructor
    // looks it up by name and throws when it is absent.
    simulation->getReportManager()->addReport(
        std::make_shared<VolumeIntegralReport>("t", Marker(Where::Volume, true), "Time"));
    auto const runner = std::make_shared<UnsteadyRunner>(1.0, 0.25, 1);
    simulation->setRunner(runner);
    // Here an empty event list stands for the defaults, Initialization and TimeStep, which is why
    // the run gives one sample more than it has steps.
    auto const monitor = std::make_shared<ReportMonitor>("m", "t", std::vector<std::shared_ptr<Event>>{});
    simulation->getMonitorManager()->addMonitor(monitor);
    std::string const out = printed([&] { simulation->run(); });
    ASSERT_EQ(monitor->getValues().size(), 5u); // 4 steps
    EXPECT_EQ(lines(out, "ReportMonitor: m : "), 5u);
    EXPECT_NE(out.find("ReportMonitor: m : 0.25\n"), std::string::npos);
    for (std::size_t i = 0; i < 5; ++i) {
        // Multiples of 0.25 are exact in binary, so the times can be compared with ==; the
        // integrated values may carry rounding and get a tolerance.
        EXPECT_EQ(monitor->getValues()[i].first, 0.25 * static_cast<double>(i));
        EXPECT_NEAR(monitor->getValues()[i].second.Scalar(), 0.25 * static_cast<double>(i), 1e-14);
    }

    auto const file = scratch.path / "saved.json";
    simulation->saveProperties(file);
    printed([&] { simulation->loadFromFile(file); });
    auto const restored =
        std::dynamic_pointer_cast<ReportMonitor>(simulation->getMonitorManager()->getMonitor("m"));
    ASSERT_TRUE(restored);
    // Loading builds new objects, so the monitor has to be fetched again by name; the old pointer
    // still refers to the one from before the load.
    ASSERT_NE(restored, monitor);
    EXPECT_TRUE(restored->isSubscribed());
    EXPECT_TRUE(restored->isInitializationSampled());
    ASSERT_EQ(restored->getValues().size(), 5u);
    EXPECT_EQ(restored->getValues()[4].first, 1.0);
    auto& events = *simulation->getEventManager();
    // The initialization sample is already in the restored history, so firing the event again must
    // neither print nor add a value.
    EXPECT_EQ(printed([&] { events.fire(Event::Kind::Initialization); }), "");
    EXPECT_EQ(restored->getValues().size(), 5u);
    printed([&] { events.fire(Event::Kind::TimeStep); });
    EXPECT_EQ(restored->getValues().size(), 6u);
}

TEST_F(MonitorsTest, AReportMonitorNeedsItsReport) {
    EXPECT_EQ(errorOf([] { ReportMonitor("m", "absent", {}); }), "Report named: \"absent\" not found");
    script([](double t) { return Value(2 * t); });
    ReportMonitor const monitor("m", "r", {std::make_shared<Event>(Event::Kind::Iteration)});
    EXPECT_EQ(monitor.getEvents().size(), 1u);
    // The script returns 2 x 2.5 = 5 for this time.
    EXPECT_EQ(printed([&] { sampleAt(monitor, {2.5}); }), "ReportMonitor: m : 5\n");
    ASSERT_EQ(monitor.getValues().size(), 1u);
    EXPECT_EQ(monitor.getValues()[0].first, 2.5);
    EXPECT_EQ(errorOf([&] { monitor.evaluate(INFINITY); }),
              "ReportMonitor 'm': the cycle value must be a finite number, got inf.");
    // The time is checked before anything is stored, so the refused call leaves the history alone.
    EXPECT_EQ(monitor.getValues().size(), 1u);

    // Restored on its own, the monitor has no report until the simulation's restore binds it.
    Properties saved;
    monitor.save(saved);
    auto const restored =
        std::dynamic_pointer_cast<ReportMonitor>(Serialization::create("ReportMonitor", saved));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getValues().size(), 1u);
    EXPECT_EQ(errorOf([&] { restored->evaluate(1.0); }),
              "ReportMonitor 'm': report 'r' is not bound; a restored monitor samples only after the "
              "simulation's restore has completed.");
    EXPECT_EQ(restored->getValues().size(), 1u);
    // This looks the report up by its saved name; the history loaded earlier is kept and the next
    // sample is appended to it.
    restored->configureAfterRestore();
    printed([&] { restored->evaluate(1.0); });
    EXPECT_EQ(restored->getValues().size(), 2u);
    saved.getJson()["Report"] = "gone";
    // Construction from saved properties accepts a name that does not exist, since the lookup is
    // put off until configureAfterRestore. The ordinary constructor fails at once.
    ReportMonitor orphan(saved);
    EXPECT_EQ(errorOf([&] { orphan.configureAfterRestore(); }), "Report named: \"gone\" not found");
    EXPECT_FALSE(orphan.isSubscribed());
}

TEST_F(MonitorsTest, AveragesTakeTheValidSamplesInsideTheWindow) {
    // A default Value is undefined and therefore invalid, which makes 1.5 the one time without a
    // usable result.
    auto const report = script([](double t) { return t == 1.5 ? Value() : Value(10 * t); });
    AverageMonitor const average("a", "r", 1.0, 2.0);
    EXPECT_EQ(average.getValue().getType(), ValueType::Undefined);
    // In the window [1, 2] the valid samples are 10 and 20, so the mean is 15. The time 1.5 comes
    // twice and is skipped twice, but warned about once.
    std::string const out = printed([&] { sampleAt(average, {0, 1, 1.5, 2, 1.5, 3}); });
    EXPECT_EQ(out, "Warning: AverageMonitor 'a': report 'r' returned no valid value at 1.5; such samples are "
                   "skipped.\n");
    EXPECT_EQ(report->calls, 4); // not at 0 and 3
    EXPECT_EQ(average.getSkippedCount(), 2);
    EXPECT_EQ(average.getValue().Scalar(), 15.0);

    // A restored monitor continues the same mean and does not warn again.
    Properties saved;
    average.save(saved);
    AverageMonitor restored(saved);
    restored.configureAfterRestore();
    EXPECT_EQ(printed([&] { sampleAt(restored, {1.5, 1.25}); }), "");
    // The saved state carries the sum and the count: 10 + 20 from before plus 12.5 now, over three
    // samples. The skipped count goes on from 2 to 3.
    EXPECT_EQ(restored.getValue().Scalar(), (10.0 + 20.0 + 12.5) / 3.0);
    EXPECT_EQ(restored.getSkippedCount(), 3);

    AverageMonitor const vectors("v", "r", 0, 10);
    // Replacing the script on the shared report object changes what monitors already bound to it
    // receive.
    report->value = [this] { return Value(FixedVector(clock, -clock, 1)); };
    sampleAt(vectors, {1, 2, 6});
    FixedVector const mean = vectors.getValue().Vector();
    EXPECT_EQ(mean(0), 3.0);
    EXPECT_EQ(mean(1), -3.0);
    EXPECT_EQ(mean(2), 1.0);
    report->value = [] { return Value(1.0); };
    EXPECT_EQ(errorOf([&] { sampleAt(vectors, {7}); }), "Value::operator+=: operand types do not match.");
    // The failed addition must leave both sum and count untouched: 9 / 3 is still 3, whereas a
    // count raised too early would give 9 / 4 = 2.25.
    EXPECT_EQ(vectors.getValue().Vector()(0), 3.0);
}

TEST_F(MonitorsTest, TheTrapezoidalIntegralOfSinEqualsTheHandSum) {
    script([](double t) { return Value(std::sin(t)); });
    TimeIntegrationMonitor const integral("i", "r", 0.0, 1.0);
    EXPECT_EQ(integral.getValue().getType(), ValueType::Undefined);
    std::vector<double> times;
    for (int k = 0; k <= 10; ++k)
        times.push_back(0.1 * k);
    sampleAt(integral, times);
    double hand = 0.0;
    // The terms are grouped and added in this order because the result is compared with == below;
    // an equal formula written differently could differ in the last bit.
    for (std::size_t k = 0; k + 1 < times.size(); ++k)
        hand += (std::sin(times[k]) + std::sin(times[k + 1])) * ((times[k + 1] - times[k]) * 0.5);
    EXPECT_EQ(integral.getValue().Scalar(), hand);
    // For steps of 0.1 the trapezoidal error is about 0.0004, which fits within this tolerance.
    EXPECT_NEAR(hand, 1.0 - std::cos(1.0), 1e-3);
}

TEST_F(MonitorsTest, IntegralsInterpolateToTheWindowAndRestartAfterInvalidSamples) {
    auto const report = script([](double) { return Value(3.0); });
    TimeIntegrationMonitor const constant("c", "r", 0.5, 2.5);
    sampleAt(constant, {0, 1, 2, 3});
    // The parts are 0.5 x 3 from [0.5, 1], 3 from [1, 2] and 0.5 x 3 from [2, 2.5]. The samples at
    // 0 and 3 lie outside the window but are needed to interpolate to its ends.
    EXPECT_EQ(constant.getValue().Scalar(), 6.0);
    sampleAt(constant, {4}); // past the stop time: the report is no longer asked
    EXPECT_EQ(report->calls, 4);

    report->value = [this] { return clock == 1 ? Value(0.0, ValueStatus::Error) : Value(clock); };
    TimeIntegrationMonitor const broken("b", "r", 0, 10);
    std::string const out = printed([&] { sampleAt(broken, {0, 1, 2, 3, 3}); });
    EXPECT_EQ(out,
              "Warning: TimeIntegrationMonitor 'b': report 'r' returned no valid value at 1; such samples "
              "are skipped.\n");
    // The invalid sample at 1 breaks the chain, so nothing is bridged from 0 to 2; a bridge would
    // add 2 and give 4.5.
    EXPECT_EQ(broken.getValue().Scalar(), 2.5); // only [2, 3]; the repeated 3 adds nothing

    TimeIntegrationMonitor const early("e", "r", 5, 6);
    sampleAt(early, {2});
    // One sample before the window turns the undefined result into a valid zero.
    ASSERT_TRUE(early.getValue().isValid());
    EXPECT_EQ(early.getValue().Scalar(), 0.0);

    // Saved mid-run, a restored monitor continues the same integral.
    TimeIntegrationMonitor const linear("l", "r", 2, 5);
    sampleAt(linear, {2, 3});
    Properties saved;
    linear.save(saved);
    auto const restored = std::dynamic_pointer_cast<TimeIntegrationMonitor>(
        Serialization::create("TimeIntegrationMonitor", saved));
    ASSERT_TRUE(restored);
    restored->configureAfterRestore();
    sampleAt(*restored, {4});
    // The last sample before the save must be stored with the sum: [2, 3] gives 2.5, and [3, 4]
    // adds 3.5 only if the point at 3 is known.
    EXPECT_EQ(restored->getValue().Scalar(), 6.0);
    EXPECT_EQ(errorOf([&] { restored->evaluate(NAN); }),
              "TimeIntegrationMonitor 'l': the cycle value must be a finite number, got nan.");
    EXPECT_EQ(errorOf([&] { AverageMonitor("a", "none", 0, 1); }), "Report named: \"none\" not found");
}

} // namespace

namespace {

// A save answered by the server must wait for the step a run is in: every save here takes the step lock.
TEST_F(MonitorsTest, SavesWaitForTheStepLock) {
    script([](double t) { return Value(t); });
    auto const monitor = std::make_shared<ReportMonitor>("m", "r", std::vector<std::shared_ptr<Event>>{});
    simulation->getMonitorManager()->addMonitor(monitor);
    std::vector<std::function<void(Properties&)>> const saves = {
        [&](Properties& p) { monitor->save(p); },
        [&](Properties& p) { AverageMonitor("a", "r", 0, 1).save(p); },
        [&](Properties& p) { TimeIntegrationMonitor("i", "r", 0, 1).save(p); },
        [&](Properties& p) { simulation->getMonitorManager()->save(p); },
        [&](Properties& p) { simulation->getReportManager()->save(p); },
        [&](Properties& p) { VolumeIntegralReport("v", Marker(Where::Volume, true), "x").save(p); },
    };
    for (std::size_t i = 0; i < saves.size(); ++i) {
        SCOPED_TRACE(i);
        // A promise can be fulfilled once, so each round needs a new pair.
        std::promise<void> held, release;
        std::thread stepping([&] {
            std::lock_guard step(StepLock::instance());
            held.set_value();
            release.get_future().wait();
        });
        // Waits until the other thread really holds the lock; otherwise the save could get in
        // first and finish.
        held.get_future().wait();
        auto saved = std::async(std::launch::async, [&] {
            Properties p;
            saves[i](p);
        });
        // A timeout means the save is still blocked. The check is EXPECT because an early return
        // would destroy a joinable thread, which terminates the program.
        EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        release.set_value();
        stepping.join();
        // Waits for the save to finish now that the lock is free, and rethrows whatever it threw.
        saved.get();
    }
}

} // namespace
