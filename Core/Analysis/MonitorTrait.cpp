/*
 * Holds the event list of a monitor and turns each firing into an evaluate call. The constructor
 * fills in the default events, setEvents or loadEvents may replace them, and subscribeEvents then
 * hands them to the event manager and locks the list. The flag initializationSampled_ links firing
 * to restoring: the callback sets it, saveEvents writes it, and loadEvents uses it to drop
 * initialization events.
 */
#include "Core/Analysis/MonitorTrait.hpp"

#include "Core/Events/Event.hpp"
#include "Core/Events/EventManager.hpp"
#include "Core/Events/TimeEvent.hpp"
#include "Core/Runners/RunnerTrait.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Simulation.hpp"

#include <stdexcept>
#include <string>

namespace {
constexpr const char* events_locked =
    "MonitorTrait::setEvents must be called before the monitor is added to MonitorManager.";

// The match is exact and case-sensitive. Any other text throws, which ends loadEvents while
// events_ still holds its previous list.
Event::Kind kind_from_name(const std::string& name) {
    if (name == "Initialization") return Event::Kind::Initialization;
    if (name == "RunCompletion") return Event::Kind::RunCompletion;
    if (name == "TimeStep") return Event::Kind::TimeStep;
    if (name == "Iteration") return Event::Kind::Iteration;
    throw std::runtime_error("MonitorTrait::loadEvents: unknown event kind '" + name + "'.");
}
} // namespace

MonitorTrait::MonitorTrait()
    : events_{std::make_shared<Event>(Event::Kind::Initialization),
              std::make_shared<Event>(Event::Kind::TimeStep)} {}

MonitorTrait::~MonitorTrait() = default;

void MonitorTrait::setEvents(const std::vector<std::shared_ptr<Event>>& events) {
    if (subscribed_) throw std::runtime_error(events_locked);
    events_ = events;
}

void MonitorTrait::subscribeEvents() {
    if (subscribed_) return;
    auto& eventManager = *Simulation::current("a monitor").getEventManager();
    for (const auto& event : events_) {
        // Read once here and captured by value, so the callback does not need the event when it
        // fires.
        const bool initialization = event->kind() == Event::Kind::Initialization;
        // The monitor manager keeps every subscribed monitor for its whole life.
        eventManager.subscribe(event, [this, initialization] {
            evaluate(Simulation::current("a monitor").getRunner()->getCycleValue());
            // Set after evaluate returns, so a sample that throws does not count as taken.
            if (initialization) initializationSampled_ = true;
        });
    }
    subscribed_ = true;
}

void MonitorTrait::saveEvents(Properties& properties) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& event : events_)
        list.push_back(EventManager::describe(*event));
    properties.save("Events", list);
    properties.save("InitializationSampled", initializationSampled_);
}

void MonitorTrait::loadEvents(const Properties& properties) {
    if (!properties.hasKey("Events")) return;
    if (properties.hasKey("InitializationSampled"))
        properties.load(initializationSampled_, "InitializationSampled");
    Properties list;
    properties.load(list, "Events");
    std::vector<std::shared_ptr<Event>> events;
    for (const auto& element : list.getJson()) {
        const Properties entry(element);
        std::string kindText, type;
        entry.load(kindText, "Kind");
        const Event::Kind kind = kind_from_name(kindText);
        entry.load(type, "Type");
        // A run that has already sampled its initialization must not do so again after a restore:
        // a saved list of Initialization and TimeStep comes back as TimeStep alone when the flag
        // is true.
        if (kind == Event::Kind::Initialization && initializationSampled_) continue;
        if (type == "Time") {
            std::vector<double> times;
            std::uint64_t next = 0;
            entry.load(times, "Times");
            entry.load(next, "NextIndex");
            auto event = std::make_shared<TimeEvent>(std::move(times));
            // The saved position is put back so the event resumes within its list of times instead
            // of at the first one.
            event->nextIndex = static_cast<std::size_t>(next);
            events.push_back(std::move(event));
        } else if (type == "Stride") {
            int stride = 0, counter = 0;
            entry.load(stride, "Stride");
            entry.load(counter, "Counter");
            auto event = std::make_shared<StrideEvent>(kind, stride);
            event->counter = counter;
            events.push_back(std::move(event));
        } else {
            // Any type other than "Time" or "Stride" becomes a plain event that carries just its
            // kind.
            events.push_back(std::make_shared<Event>(kind));
        }
    }
    if (subscribed_) throw std::runtime_error(events_locked);
    events_ = std::move(events);
}
