/*
 * Checks how the event manager groups, fires, times and saves, and how events survive the way
 * through JSON and back. The tests that call fire build a Machine first; the others work on
 * events, descriptions and saved properties alone. Callbacks leave their trace in local variables,
 * so the order and number of calls can be compared exactly.
 */
#include "Core/Events/EventManager.hpp"
#include "Core/Events/TimeEvent.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// The tracker prints to standard output, so its tree is read by capturing that stream.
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
    // One object subscribed twice below: it holds the callbacks a and b but has a single counter.
    auto const everySecond = std::make_shared<StrideEvent>(Event::Kind::Iteration, 2);
    auto const always = std::make_shared<Event>(Event::Kind::Iteration);
    events.subscribe(everySecond, [&] { calls.push_back("a"); });
    events.subscribe(always, [&] { calls.push_back("always"); });
    events.subscribe(everySecond, [&] { calls.push_back("b"); });
    events.subscribe(always, nullptr); // empty callbacks are skipped
    for (int i = 0; i < 4; ++i)
        events.fire(Event::Kind::Iteration);
    // The stride event was subscribed first, so a and b come before "always" within a firing. At
    // counts 1 and 3 only "always" runs; at 2 and 4 all three do. If the event were asked once per
    // callback, b would run in each firing and a in none.
    EXPECT_EQ(calls, (std::vector<std::string>{"always", "a", "b", "always", "always", "a", "b", "always"}));

    calls.clear();
    // Nothing is subscribed to these two kinds, so the callbacks of the Iteration events must stay
    // silent.
    events.fire(Event::Kind::TimeStep);
    events.fire(Event::Kind::RunCompletion);
    EXPECT_TRUE(calls.empty());
}

TEST(EventManager, TimingScopesNameTheKindAndOnlyWhenSomeoneListens) {
    Machine const machine(false, Verbosity::DEFAULT);
    EventManager events;
    // Nobody listens yet, so this call must not add a scope to the tree.
    events.fire(Event::Kind::Initialization);
    EXPECT_EQ(timingTree().find("EventManager::fire(Initialization)"), std::string::npos);

    events.subscribe(std::make_shared<Event>(Event::Kind::TimeStep), [] {});
    // The enumeration has a fixed underlying type, so 7 is a valid value without a name. It works
    // as a map key like the others, and its scope is named Unknown.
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
    // With stride 1 this event would fire at its first occurrence. A count of 0 therefore shows
    // that the exception ended the loop, not that the event declined.
    auto const second = std::make_shared<StrideEvent>(Event::Kind::Iteration, 1);
    events.subscribe(first, [] { throw std::runtime_error("monitor failed"); });
    events.subscribe(second, [&] { ++later; });
    EXPECT_THROW(events.fire(Event::Kind::Iteration), std::runtime_error);
    EXPECT_EQ(later, 0);
}

TEST(EventManager, SavesOnlyItsClassName) {
    EventManager events;
    // A live subscription is present, so the exact comparison below proves that it is left out of
    // the saved form.
    events.subscribe(std::make_shared<Event>(Event::Kind::Iteration), [] {});
    Properties saved;
    events.save(saved);
    EXPECT_EQ(saved.getJson(), nlohmann::json::parse(R"({"ClassName": "EventManager"})"));
    // The object is built by name, which works through the registration made beside the class's
    // implementation.
    EXPECT_TRUE(std::dynamic_pointer_cast<EventManager>(Serialization::create("EventManager", saved)));
}

TEST(StrideEvent, CountsEveryOccurrenceAndRefusesStridesBelowOne) {
    StrideEvent every(Event::Kind::TimeStep, 3);
    std::vector<bool> answers;
    for (int i = 0; i < 7; ++i)
        answers.push_back(every.shouldFire());
    // The count reaches 3 and 6 within seven calls, so the third and sixth answers are true. It
    // ends at 7 because a firing does not reset it.
    EXPECT_EQ(answers, (std::vector<bool>{false, false, true, false, false, true, false}));
    EXPECT_EQ(every.counter, 7);
    EXPECT_TRUE(StrideEvent(Event::Kind::Iteration, 1).shouldFire());
    EXPECT_TRUE(Event(Event::Kind::Iteration).shouldFire());
    // Zero would divide by zero in shouldFire, so the constructor refuses it along with negative
    // strides.
    for (int stride : {0, -2}) {
        try {
            StrideEvent bad(Event::Kind::Iteration, stride);
            ADD_FAILURE() << stride;
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "StrideEvent stride must be >= 1");
        }
    }
}

// A described event comes back of its kind and type, counted as far as it was; a malformed description is
// refused naming its owner and what is wrong.
TEST(EventManager, DescribedEventsComeBackCountedAndMalformedOnesAreRefused) {
    auto stride = std::make_shared<StrideEvent>(Event::Kind::TimeStep, 3);
    // A count beyond the first firing: a restore that began again at 0 would be noticed.
    stride->counter = 4;
    auto time = std::make_shared<TimeEvent>(std::vector<double>{0.5, 2.0, 1.0});
    // The constructor has sorted the targets to 0.5, 1.0, 2.0, so index 2 stands at 2.0.
    time->nextIndex = 2;
    auto const every = std::make_shared<Event>(Event::Kind::Iteration);
    // The events are held as base pointers, so describe has to find each one's real type.
    // Comparing the two descriptions covers the fields of every type with one check.
    for (std::shared_ptr<Event> const& event : std::vector<std::shared_ptr<Event>>{stride, time, every}) {
        nlohmann::json const description = EventManager::describe(*event);
        std::shared_ptr<Event> const back = EventManager::fromDescription(description, "test");
        EXPECT_EQ(back->kind(), event->kind());
        EXPECT_EQ(EventManager::describe(*back), description);
    }
    // Equal descriptions would not reveal a mistake that both directions share, so the fields are
    // also read directly.
    auto const again = std::dynamic_pointer_cast<StrideEvent>(
        EventManager::fromDescription(EventManager::describe(*stride), "test"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stride, 3);
    EXPECT_EQ(again->counter, 4);
    auto const later = std::dynamic_pointer_cast<TimeEvent>(
        EventManager::fromDescription(EventManager::describe(*time), "test"));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->times, (std::vector<double>{0.5, 1.0, 2.0}));
    EXPECT_EQ(later->nextIndex, 2u);

    struct Case {
        char const* description;
        char const* message;
    };
    // The first failing check decides the message: Kind is read before Type, and the fields of
    // that type come last. With one target a NextIndex of 1 would be accepted as all reached, so 2
    // is the smallest refused value.
    for (Case const& bad : std::vector<Case>{
             {R"(7)", "is not an object"},
             {R"({"Type": "Every"})", "has no \"Kind\" text"},
             {R"({"Kind": "Steps", "Type": "Every"})", "has the unknown kind 'Steps'"},
             {R"({"Kind": "TimeStep", "Type": "Often"})", "has the unknown type 'Often'"},
             {R"({"Kind": "TimeStep", "Type": "Stride", "Stride": 0, "Counter": 0})", "has the stride 0"},
             {R"({"Kind": "TimeStep", "Type": "Stride", "Stride": 2, "Counter": -1})", "and the count -1"},
             {R"({"Kind": "TimeStep", "Type": "Stride", "Stride": 2.5, "Counter": 0})",
              "no whole number \"Stride\""},
             {R"({"Kind": "TimeStep", "Type": "Time", "Times": [1.0], "NextIndex": 2})",
              "has the next target 2 of 1 targets"},
             {R"({"Kind": "TimeStep", "Type": "Time", "Times": [1.0, "x"], "NextIndex": 0})",
              "has the time \"x\", which is not a finite number"},
             {R"({"Kind": "TimeStep", "Type": "Time", "NextIndex": 0})", "has no list of \"Times\""},
         }) {
        try {
            EventManager::fromDescription(nlohmann::json::parse(bad.description), "Owner 'x'");
            ADD_FAILURE() << bad.description << " was taken";
        } catch (std::runtime_error const& error) {
            std::string const message = error.what();
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix. The reason itself may stand anywhere after it.
            EXPECT_EQ(message.rfind("Owner 'x': the saved event ", 0), 0u) << message;
            EXPECT_NE(message.find(bad.message), std::string::npos) << message;
        }
    }
}
