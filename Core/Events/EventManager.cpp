#include "Core/Events/EventManager.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"

#include "Core/Machine/PerformanceTracker.hpp"

#include <algorithm>

namespace {
bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<EventManager>("EventManager");
} // namespace

EventManager::EventManager() : SerializableObject("EventManager") {}

EventManager::EventManager(Properties const& properties) : SerializableObject("EventManager", properties) {}

void EventManager::subscribe(std::shared_ptr<Event> event, std::function<void()> callback) {
    auto& list = subscriptions[event->kind()];
    for (auto& subscription : list)
        if (subscription.event == event) {
            subscription.callbacks.push_back(std::move(callback));
            return;
        }
    list.push_back({std::move(event), {std::move(callback)}});
}

void EventManager::fire(Event::Kind kind) const {
    auto const found = subscriptions.find(kind);
    if (found == subscriptions.end()) return;
    PerformanceTracker const scope("EventManager::fire(" + kindName(kind) + ")");
    for (auto const& subscription : found->second) {
        if (!subscription.event->shouldFire()) continue;
        for (auto const& callback : subscription.callbacks)
            if (callback) callback();
    }
}

void EventManager::load(Properties const&) {}

void EventManager::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
}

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
    return "Unknown";
}
