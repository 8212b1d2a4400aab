#include "Core/Events/EventManager.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {
std::string timingTree() {
    testing::internal::CaptureStdout();
    PerformanceTracker::print();
    return testing::internal::GetCapturedStdout();
}
} // namespace

TEST(EventManager, SharedEventCountsOncePerFiringAndRunsEveryCallback) {
    Machine const machine(false, Verbosity::DEFAULT);
    EventManager events;
    std::vector<std::string> calls;
    auto const everySecond = std::make_shared<StrideEvent>(Event::Kind::Iteration, 2);
    auto const always = std::make_shared<Event>(Event::Kind::Iteration);
    events.subscribe(everySecond, [&] { calls.push_back("a"); });
    events.subscribe(always, [&] { calls.push_back("always"); });
    events.subscribe(everySecond, [&] { calls.push_back("b"); });
    events.subscribe(always, nullptr); // empty callbacks are skipped
    for (int i = 0; i < 4; ++i)
        events.fire(Event::Kind::Iteration);
    EXPECT_EQ(calls, (std::vector<std::string>{"always", "a", "b", "always", "always", "a", "b", "always"}));

    calls.clear();
    events.fire(Event::Kind::TimeStep);
    events.fire(Event::Kind::RunCompletion);
    EXPECT_TRUE(calls.empty());
}

TEST(EventManager, TimingScopesNameTheKindAndOnlyWhenSomeoneListens) {
    Machine const machine(false, Verbosity::DEFAULT);
    EventManager events;
    events.fire(Event::Kind::Initialization);
    EXPECT_EQ(timingTree().find("EventManager::fire(Initialization)"), std::string::npos);

    events.subscribe(std::make_shared<Event>(Event::Kind::TimeStep), [] {});
    events.subscribe(std::make_shared<Event>(static_cast<Event::Kind>(7)), [] {});
    events.fire(Event::Kind::TimeStep);
    events.fire(static_cast<Event::Kind>(7));
    std::string const tree = timingTree();
    EXPECT_NE(tree.find("EventManager::fire(TimeStep)"), std::string::npos) << tree;
    EXPECT_NE(tree.find("EventManager::fire(Unknown)"), std::string::npos) << tree;
    EXPECT_EQ(EventManager::kindName(Event::Kind::Initialization), "Initialization");
    EXPECT_EQ(EventManager::kindName(Event::Kind::RunCompletion), "RunCompletion");
    EXPECT_EQ(EventManager::kindName(Event::Kind::Iteration), "Iteration");
}

TEST(EventManager, AFailingCallbackStopsTheFiring) {
    Machine const machine(false, Verbosity::DEFAULT);
    EventManager events;
    int later = 0;
    auto const first = std::make_shared<Event>(Event::Kind::Iteration);
    auto const second = std::make_shared<StrideEvent>(Event::Kind::Iteration, 1);
    events.subscribe(first, [] { throw std::runtime_error("monitor failed"); });
    events.subscribe(second, [&] { ++later; });
    EXPECT_THROW(events.fire(Event::Kind::Iteration), std::runtime_error);
    EXPECT_EQ(later, 0);
}

TEST(EventManager, SavesOnlyItsClassName) {
    EventManager events;
    events.subscribe(std::make_shared<Event>(Event::Kind::Iteration), [] {});
    Properties saved;
    events.save(saved);
    EXPECT_EQ(saved.getJson(), nlohmann::json::parse(R"({"ClassName": "EventManager"})"));
    EXPECT_TRUE(std::dynamic_pointer_cast<EventManager>(Serialization::create("EventManager", saved)));
}

TEST(StrideEvent, CountsEveryOccurrenceAndRefusesStridesBelowOne) {
    StrideEvent every(Event::Kind::TimeStep, 3);
    std::vector<bool> answers;
    for (int i = 0; i < 7; ++i)
        answers.push_back(every.shouldFire());
    EXPECT_EQ(answers, (std::vector<bool>{false, false, true, false, false, true, false}));
    EXPECT_EQ(every.counter, 7);
    EXPECT_TRUE(StrideEvent(Event::Kind::Iteration, 1).shouldFire());
    EXPECT_TRUE(Event(Event::Kind::Iteration).shouldFire());
    for (int stride : {0, -2}) {
        try {
            StrideEvent bad(Event::Kind::Iteration, stride);
            ADD_FAILURE() << stride;
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "StrideEvent stride must be >= 1");
        }
    }
}
