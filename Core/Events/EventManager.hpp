#pragma once
// Connects the points of a run at which something may happen (initialisation done, an iteration or a time
// step finished, the run completed) with the work subscribers do there. Each subscription pairs an Event
// (a predicate of one kind) with callbacks; firing a kind asks each subscribed event once whether it fires.
// Subscriptions are not saved: subscribers subscribe again after a restore.
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Events/Event.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class EventManager : public SerializableObject, public SerializationTrait {
public:
    struct Subscription {
        std::shared_ptr<Event> event;
        std::vector<std::function<void()>> callbacks;
    };

    EventManager();
    explicit EventManager(Properties const& properties);

    /// Subscribing the same event object again adds a callback to its subscription.
    void subscribe(std::shared_ptr<Event> event, std::function<void()> callback);
    /// Runs the callbacks of every subscribed event of the kind whose shouldFire() answers true.
    void fire(Event::Kind kind) const;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    /// "Initialization", "RunCompletion", "TimeStep", "Iteration", or "Unknown".
    static std::string kindName(Event::Kind kind);
    /// An event as a saved simulation keeps it: {"Kind": its kind's name, "Type": "Every", or "Stride" with
    /// "Stride" and the occurrences counted so far ("Counter"), or "Time" with its "Times" and the first
    /// target not yet reached ("NextIndex")}.
    static nlohmann::json describe(Event const& event);
    /// The event a description of `describe` gives, counted as far as it was. A malformed description
    /// raises std::runtime_error beginning with `owner` and naming the entry.
    static std::shared_ptr<Event> fromDescription(nlohmann::json const& description,
                                                  std::string const& owner);

private:
    std::unordered_map<Event::Kind, std::vector<Subscription>> subscriptions;
};
