#pragma once
// MonitorTrait: a named, persistent object that samples when one of its events fires and keeps
// whatever history it needs. A new monitor samples at initialization and after every time step;
// setEvents chooses other events until the monitor is subscribed (added to the MonitorManager),
// after which its event list is fixed. Subscriptions are not saved: a restored monitor subscribes
// again from its configureAfterRestore.
#include "Core/Serialization/NameTrait.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <memory>
#include <vector>

class Event;

class MonitorTrait : public NameTrait, public SerializationTrait {
public:
    MonitorTrait();
    ~MonitorTrait() override;

    /// Samples at the given cycle value (the time of an unsteady run, the iteration of a steady one).
    virtual void evaluate(double time) const = 0;

    /// Replaces the events; refused once the monitor is subscribed.
    void setEvents(const std::vector<std::shared_ptr<Event>>& events);
    const std::vector<std::shared_ptr<Event>>& getEvents() const { return events_; }
    /// Subscribes every event with the simulation's event manager, once.
    void subscribeEvents();
    bool isSubscribed() const { return subscribed_; }
    bool isInitializationSampled() const { return initializationSampled_; }

    /// Writes "Events" and "InitializationSampled".
    void saveEvents(Properties& properties) const;
    /// Reads them back; without "Events" nothing changes.
    void loadEvents(const Properties& properties);

private:
    std::vector<std::shared_ptr<Event>> events_;
    bool subscribed_ = false;
    mutable bool initializationSampled_ = false;
};
