/*
 * Keeps subscriptions grouped by event kind, runs their callbacks when that kind is fired, and
 * turns single events into JSON and back. Although fire is const, it advances the counters inside
 * the events, which the manager reaches through shared pointers. The functions describe and
 * fromDescription are a pair that touches no subscriptions, so a field name or type text changed
 * in one must change in the other.
 */
#include "Core/Events/EventManager.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"

#include "Core/Events/TimeEvent.hpp"
#include "Core/Machine/PerformanceTracker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {
// Runs during static initialisation, so that Serialization::create can build the class from its
// name.
bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<EventManager>("EventManager");
} // namespace

EventManager::EventManager() : SerializableObject("EventManager") {}

EventManager::EventManager(Properties const& properties) : SerializableObject("EventManager", properties) {}

// Events are matched by pointer, not by equal settings: two separate StrideEvents of stride 2 each
// keep their own counter. The event must not be null, since its kind is read at once.
void EventManager::subscribe(std::shared_ptr<Event> event, std::function<void()> callback) {
    auto& list = subscriptions[event->kind()];
    for (auto& subscription : list)
        if (subscription.event == event) {
            subscription.callbacks.push_back(std::move(callback));
            return;
        }
    // New events go to the end, so a firing follows the order of first subscription.
    list.push_back({std::move(event), {std::move(callback)}});
}

void EventManager::fire(Event::Kind kind) const {
    auto const found = subscriptions.find(kind);
    // A kind without subscribers returns before the timing scope opens and so leaves no entry in
    // the timing tree.
    if (found == subscriptions.end()) return;
    PerformanceTracker const scope("EventManager::fire(" + kindName(kind) + ")");
    for (auto const& subscription : found->second) {
        // Asked once per subscription, not once per callback, as each question advances a stride
        // counter. An exception from a callback leaves the loop, and later subscriptions are then
        // neither asked nor run.
        if (!subscription.event->shouldFire()) continue;
        for (auto const& callback : subscription.callbacks)
            if (callback) callback();
    }
}

void EventManager::load(Properties const&) {}

void EventManager::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
}

// These names are also the saved texts that fromDescription compares, so renaming one makes
// earlier descriptions unreadable.
std::string EventManager::kindName(Event::Kind kind) {
    switch (kind) {
    case Event::Kind::Initialization:
        return "Initialization";
    case Event::Kind::RunCompletion:
        return "RunCompletion";
    case Event::Kind::TimeStep:
        return "TimeStep";
    case Event::Kind::Iteration:
        return "Iteration";
    }
    // Reached by values outside the enumerators, such as a cast 7.
    return "Unknown";
}

nlohmann::json EventManager::describe(Event const& event) {
    nlohmann::json entry;
    entry["Kind"] = kindName(event.kind());
    // Whatever matches neither derived type is written as "Every". A new Event subclass needs a
    // branch here and in fromDescription, or it comes back as a plain event.
    if (auto const* stride = dynamic_cast<StrideEvent const*>(&event)) {
        entry["Type"] = "Stride";
        entry["Stride"] = stride->stride;
        entry["Counter"] = stride->counter;
    } else if (auto const* time = dynamic_cast<TimeEvent const*>(&event)) {
        entry["Type"] = "Time";
        entry["Times"] = time->times;
        entry["NextIndex"] = static_cast<std::uint64_t>(time->nextIndex);
    } else {
        entry["Type"] = "Every";
    }
    return entry;
}

std::shared_ptr<Event> EventManager::fromDescription(nlohmann::json const& description,
                                                     std::string const& owner) {
    // Throws on every call, so the code after a failed check can rely on the checked data.
    auto const refuse = [&owner](std::string const& what) {
        throw std::runtime_error(fmt::format("{}: the saved event {}", owner, what));
    };
    if (!description.is_object()) refuse(fmt::format("{} is not an object", description.dump()));
    auto const text = [&](char const* key) {
        auto const found = description.find(key);
        if (found == description.end() || !found->is_string())
            refuse(fmt::format("{} has no \"{}\" text", description.dump(), key));
        return found->get<std::string>();
    };
    // Refuses 2.5 and also 2.0, because JSON numbers with a fraction part are stored as floating
    // point.
    auto const integer = [&](char const* key) {
        auto const found = description.find(key);
        if (found == description.end() || !found->is_number_integer())
            refuse(fmt::format("{} has no whole number \"{}\"", description.dump(), key));
        return found->get<std::int64_t>();
    };
    std::string const kindText = text("Kind");
    Event::Kind kind{};
    if (kindText == "Initialization")
        kind = Event::Kind::Initialization;
    else if (kindText == "RunCompletion")
        kind = Event::Kind::RunCompletion;
    else if (kindText == "TimeStep")
        kind = Event::Kind::TimeStep;
    else if (kindText == "Iteration")
        kind = Event::Kind::Iteration;
    else
        refuse(fmt::format("has the unknown kind '{}'", kindText));
    std::string const type = text("Type");
    if (type == "Every") return std::make_shared<Event>(kind);
    if (type == "Stride") {
        std::int64_t const stride = integer("Stride"), counter = integer("Counter");
        // The ranges are checked in 64 bits, before the casts below: a stride of 2147483648 is
        // refused here rather than changed by the narrowing.
        if (stride < 1 || stride > std::numeric_limits<std::int32_t>::max() || counter < 0 ||
            counter > std::numeric_limits<std::int32_t>::max())
            refuse(
                fmt::format("{} has the stride {} and the count {}; a stride of 1 or more and a count of 0 "
                            "or more are expected",
                            description.dump(), stride, counter));
        auto event = std::make_shared<StrideEvent>(kind, static_cast<std::int32_t>(stride));
        // The constructor starts at 0, so the count is put back afterwards. With stride 3 and
        // count 4 the next firing is the second occurrence from here, at 6.
        event->counter = static_cast<std::int32_t>(counter);
        return event;
    }
    if (type == "Time") {
        auto const times = description.find("Times");
        if (times == description.end() || !times->is_array())
            refuse(fmt::format("{} has no list of \"Times\"", description.dump()));
        std::vector<double> targets;
        for (auto const& value : *times) {
            // The type test comes first, so a text is refused before it is read as a double. A NaN
            // would also break the ordering that the sort in TimeEvent relies on.
            if (!value.is_number() || !std::isfinite(value.get<double>()))
                refuse(fmt::format("{} has the time {}, which is not a finite number", description.dump(),
                                   value.dump()));
            targets.push_back(value.get<double>());
        }
        std::int64_t const next = integer("NextIndex");
        // An index equal to the number of targets is valid and means that all were reached: with
        // one target, 0 and 1 pass and 2 is refused.
        if (next < 0 || static_cast<std::uint64_t>(next) > targets.size())
            refuse(fmt::format("{} has the next target {} of {} targets", description.dump(), next,
                               targets.size()));
        auto event = std::make_shared<TimeEvent>(std::move(targets));
        // The index counts in the sorted list. It still fits after the constructor's sort because
        // describe writes the times already sorted.
        event->nextIndex = static_cast<std::size_t>(next);
        return event;
    }
    // This call throws, so the return after it is not reached.
    refuse(fmt::format("{} has the unknown type '{}'", description.dump(), type));
    return nullptr;
}
