/*
 * Checks how monitors are tied to simulation events: the event list a monitor starts with, its
 * saved form, its restoring, and the sampling that follows once a manager has subscribed it. A
 * recording monitor appends the time it is given, so tests can fire events by hand on a fresh
 * simulation and count the samples. Order matters: events may be set or loaded until the monitor
 * is added to the manager, after which both calls are refused. Further tests cover shared stride
 * counters, rejected input and the rule of one monitor per name.
 */
#include "Core/Events/Event.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Events/EventManager.hpp"
#include "Core/Events/TimeEvent.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Analysis/MonitorManager.hpp"
#include "Core/Analysis/MonitorTrait.hpp"

#include <gtest/gtest.h>

namespace {

Properties parse(const char* text) {
    return Properties(nlohmann::json::parse(text));
}

// Records the cycle values it was evaluated at.
struct RecordingMonitor : SerializableObject, MonitorTrait {
    explicit RecordingMonitor(std::string name)
        : SerializableObject("test.RecordingMonitor"), name(std::move(name)) {}
    explicit RecordingMonitor(const Properties& p) : SerializableObject("test.RecordingMonitor", p) {
        // This virtual call resolves to the version below even while a FailingMonitor is being
        // built, because the derived part does not exist yet.
        load(p);
    }
    std::string_view getName() const override { return name; }
    void evaluate(double time) const override { samples.push_back(time); }
    void load(const Properties& p) override {
        p.load(name, "Name");
        loadEvents(p);
    }
    // The samples are not written, so a monitor restored from this starts with none.
    void save(Properties& p) const override {
        p.save("ClassName", getClassName());
        p.save("Name", name);
        saveEvents(p);
    }
    std::string name;
    // Mutable because evaluate is a const override.
    mutable std::vector<double> samples;
};
// The initializer runs at start-up and ties the class name to the type, which lets MonitorManager
// rebuild this monitor from its saved "ClassName".
[[maybe_unused]] const bool
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<RecordingMonitor>("test.RecordingMonitor");

// Comparing the dump as an exact string works because nlohmann::json keeps object keys sorted, so
// the order of the save calls does not show.
std::string savedEvents(const MonitorTrait& monitor) {
    Properties p;
    monitor.saveEvents(p);
    return p.getJson().dump();
}

class MonitorTest : public testing::Test {
protected:
    void SetUp() override {
        // Whatever is printed while the simulation is created is captured and dropped. The capture
        // has to be ended below, since GoogleTest allows one stdout capture at a time.
        testing::internal::CaptureStdout();
        simulation = Simulation::New("monitors", std::nullopt, false, Verbosity::WARNING);
        testing::internal::GetCapturedStdout();
    }
    void fire(Event::Kind kind) { simulation->getEventManager()->fire(kind); }
    std::shared_ptr<Simulation> simulation;
};

TEST_F(MonitorTest, DefaultEventsAndTheirSavedForm) {
    RecordingMonitor monitor("m");
    EXPECT_EQ(savedEvents(monitor), R"({"Events":[{"Kind":"Initialization","Type":"Every"},)"
                                    R"({"Kind":"TimeStep","Type":"Every"}],"InitializationSampled":false})");
    auto stride = std::make_shared<StrideEvent>(Event::Kind::Iteration, 3);
    // The counter, like nextIndex below, is set to a non-zero value so that the saved form is seen
    // to carry progress as well as the definition.
    stride->counter = 2;
    // The times go in unsorted and are saved as [0.1,0.3], so nextIndex 1 refers to 0.3.
    auto times = std::make_shared<TimeEvent>(std::vector<double>{0.3, 0.1});
    times->nextIndex = 1;
    monitor.setEvents({stride, times, std::make_shared<Event>(Event::Kind::RunCompletion)});
    EXPECT_EQ(savedEvents(monitor),
              R"({"Events":[{"Counter":2,"Kind":"Iteration","Stride":3,"Type":"Stride"},)"
              R"({"Kind":"TimeStep","NextIndex":1,"Times":[0.1,0.3],"Type":"Time"},)"
              R"({"Kind":"RunCompletion","Type":"Every"}],"InitializationSampled":false})");
    // An empty list stays empty here; the defaults are not put back.
    monitor.setEvents({});
    EXPECT_TRUE(monitor.getEvents().empty());
}

TEST_F(MonitorTest, SubscribedMonitorsSampleAndLockTheirEvents) {
    auto monitor = std::make_shared<RecordingMonitor>("m");
    simulation->getMonitorManager()->addMonitor(monitor);
    EXPECT_TRUE(monitor->isSubscribed());
    fire(Event::Kind::Initialization);
    fire(Event::Kind::Iteration);
    fire(Event::Kind::TimeStep);
    // Iteration is not among the default events, so three firings give two samples. Both are at
    // 0.0 because nothing in this test advances the time.
    EXPECT_EQ(monitor->samples, (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(monitor->isInitializationSampled());
    try {
        monitor->setEvents({});
        // FAIL() returns from the test instead of throwing, so the catch below cannot hide a
        // missing exception.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "MonitorTrait::setEvents must be called before the monitor is added to MonitorManager.");
    }
    // The refusal leaves the list as it was, with both default events.
    EXPECT_EQ(monitor->getEvents().size(), 2u);
    try {
        monitor->loadEvents(parse(R"({"Events": []})"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "MonitorTrait::setEvents must be called before the monitor is added to MonitorManager.");
    }
    EXPECT_EQ(monitor->getEvents().size(), 2u);
    // A second subscription subscribes nothing new.
    monitor->subscribeEvents();
    fire(Event::Kind::TimeStep);
    // A doubled subscription would have sampled twice on this firing and given 4.
    EXPECT_EQ(monitor->samples.size(), 3u);
}

struct FailingMonitor : RecordingMonitor {
    using RecordingMonitor::RecordingMonitor;
    void evaluate(double) const override { throw std::runtime_error("cannot sample"); }
};

TEST_F(MonitorTest, AFailedSampleIsNotCountedAsTheInitializationSample) {
    auto monitor = std::make_shared<FailingMonitor>("failing");
    simulation->getMonitorManager()->addMonitor(monitor);
    EXPECT_THROW(fire(Event::Kind::Initialization), std::runtime_error);
    // The flag must stay false when evaluate throws: loading with it set drops the Initialization
    // event, so the sample would never be made up after a restore.
    EXPECT_FALSE(monitor->isInitializationSampled());
}

TEST_F(MonitorTest, SharedStrideEventCountsOncePerFiring) {
    auto stride = std::make_shared<StrideEvent>(Event::Kind::TimeStep, 2);
    auto a = std::make_shared<RecordingMonitor>("a");
    auto b = std::make_shared<RecordingMonitor>("b");
    a->setEvents({stride});
    b->setEvents({stride, stride});
    simulation->getMonitorManager()->addMonitor(a);
    simulation->getMonitorManager()->addMonitor(b);
    for (int step = 0; step < 4; ++step)
        fire(Event::Kind::TimeStep);
    EXPECT_EQ(a->samples.size(), 2u);
    // With stride 2, two of the four firings are due. Monitor b lists the event twice and is
    // evaluated twice for each, hence 2 x 2 = 4.
    EXPECT_EQ(b->samples.size(), 4u);
    // Three subscriptions share this one object, yet four firings raise the counter by 4 and not
    // by 12.
    EXPECT_EQ(stride->counter, 4);
}

TEST_F(MonitorTest, LoadEvents) {
    RecordingMonitor monitor("m");
    monitor.loadEvents(parse(R"({"Events": [
        {"Kind": "Initialization", "Type": "Every"},
        {"Kind": "Iteration", "Type": "Stride", "Stride": 3, "Counter": 4},
        {"Kind": "Iteration", "Type": "Time", "Times": [0.5, 0.2], "NextIndex": 1},
        {"Kind": "RunCompletion", "Type": "Whatever"}], "InitializationSampled": true})"));
    // The Initialization entry is dropped because "InitializationSampled" is true, which leaves
    // three of the four.
    ASSERT_EQ(monitor.getEvents().size(), 3u);
    const auto* stride = dynamic_cast<const StrideEvent*>(monitor.getEvents()[0].get());
    ASSERT_TRUE(stride);
    // The counter is a running total, so 4 is kept although the stride is 3.
    EXPECT_EQ(stride->counter, 4);
    EXPECT_EQ(stride->stride, 3);
    const auto* time = dynamic_cast<const TimeEvent*>(monitor.getEvents()[1].get());
    ASSERT_TRUE(time);
    // The entry says "Iteration", but a loaded time event has the kind TimeStep regardless.
    EXPECT_EQ(time->kind(), Event::Kind::TimeStep);
    EXPECT_EQ(time->times, (std::vector<double>{0.2, 0.5}));
    EXPECT_EQ(time->nextIndex, 1u);
    EXPECT_EQ(monitor.getEvents()[2]->kind(), Event::Kind::RunCompletion);
    // An unknown "Type" falls back to a plain Event. typeid asks for that exact type, where a
    // dynamic_cast would also accept a derived event.
    EXPECT_EQ(typeid(*monitor.getEvents()[2]), typeid(Event));
    EXPECT_TRUE(monitor.isInitializationSampled());

    // Without "Events" nothing changes.
    monitor.loadEvents(parse(R"({"InitializationSampled": false})"));
    // The flag is skipped along with the events: the false in the input does not overwrite the
    // true loaded before.
    EXPECT_TRUE(monitor.isInitializationSampled());
    EXPECT_EQ(monitor.getEvents().size(), 3u);

    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"({"Events": [{"Kind": "Iterations", "Type": "Every"}]})",
         "MonitorTrait::loadEvents: unknown event kind 'Iterations'."},
        {R"({"Events": [{"Kind": "TimeStep", "Type": "Stride", "Stride": 0, "Counter": 0}]})",
         "StrideEvent stride must be >= 1"},
    };
    for (const auto& c : cases) {
        try {
            monitor.loadEvents(parse(c.json));
            ADD_FAILURE() << c.json;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // A load that throws must leave the three events from the earlier load in place.
        EXPECT_EQ(monitor.getEvents().size(), 3u);
    }
}

TEST_F(MonitorTest, ManagerNamesSavingAndRestoring) {
    auto& manager = *simulation->getMonitorManager();
    auto first = std::make_shared<RecordingMonitor>("probe");
    manager.addMonitor(first);
    auto second = std::make_shared<RecordingMonitor>("probe");
    try {
        manager.addMonitor(second);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Monitor with name 'probe' already exists.");
    }
    // The duplicate name is refused before the monitor is subscribed, so its events can still be
    // changed.
    EXPECT_FALSE(second->isSubscribed());
    EXPECT_NO_THROW(second->setEvents({}));
    EXPECT_EQ(manager.getMonitor("probe"), first);
    try {
        // Lookup is case-sensitive.
        manager.getMonitor("Probe");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Monitor with name 'Probe' not found.");
    }

    Properties saved;
    manager.save(saved);
    EXPECT_EQ(saved.getJson()["ClassName"], "MonitorManager");
    ASSERT_EQ(saved.getJson()["Monitors"].size(), 1u);

    auto twice = saved.getJson();
    twice["Monitors"].push_back(twice["Monitors"][0]);
    // The second entry has the same name but no events, which shows the outcome of a duplicate:
    // one monitor remains, and it has the later entry's events.
    twice["Monitors"][1]["Events"] = nlohmann::json::array();
    const MonitorManager restored{Properties(twice)};
    ASSERT_EQ(restored.getMonitors().size(), 1u);
    EXPECT_TRUE(restored.getMonitor("probe")->getEvents().empty());
    // Building a manager from properties alone subscribes nothing.
    EXPECT_FALSE(restored.getMonitor("probe")->isSubscribed());

    const MonitorManager empty{parse(R"({"ClassName": "MonitorManager", "Monitors": []})")};
    EXPECT_TRUE(empty.getMonitors().empty());
    testing::internal::CaptureStderr();
    // An empty "Monitors" array is accepted above, but a missing key is an error.
    EXPECT_THROW(MonitorManager{parse(R"({"ClassName": "MonitorManager"})")}, std::runtime_error);
    testing::internal::GetCapturedStderr();
    try {
        MonitorManager{
            parse(R"({"Monitors": [{"ClassName": "Domain", "MeshPath": "", "MeshOrdering": "NONE"}]})")};
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not restore object of type \"Domain\".");
    }
}

} // namespace
