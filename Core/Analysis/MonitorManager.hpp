#pragma once
// MonitorManager: the simulation's monitors by name. Adding a monitor subscribes its events, which
// is what makes it sample during a run. Saved as "Monitors", one object per monitor; restored
// object by object through the serialization factory (restored monitors subscribe later, in the
// simulation's post-restore pass).
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Core/Analysis/MonitorTrait.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class MonitorManager : public SerializableObject, public SerializationTrait {
public:
    using Monitors = std::unordered_map<std::string, std::shared_ptr<MonitorTrait>>;

    MonitorManager();
    /// Restores every monitor under "Monitors" (required).
    explicit MonitorManager(const Properties& properties);

    /// Subscribes the monitor's events and stores it; a name already taken is refused.
    void addMonitor(std::shared_ptr<MonitorTrait> monitor);
    /// The monitor of that name; std::runtime_error when there is none.
    std::shared_ptr<MonitorTrait> getMonitor(std::string_view name) const;
    const Monitors& getMonitors() const { return monitors_; }
    /// The monitors' names in the order they were added (or restored): the order a save writes them in.
    const std::vector<std::string>& getMonitorOrder() const { return order_; }

    /// Reads nothing: a manager is filled from saved data only when it is constructed.
    void load(const Properties& properties) override;
    void save(Properties& properties) const override;

private:
    Monitors monitors_;
    std::vector<std::string> order_;
};
