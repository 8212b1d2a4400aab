#pragma once
// ProbeMonitor: the history of a probe report. At every firing of its events it records the cycle
// value together with the (point, value) pairs of all the report's points, so it follows probes of
// any number of points. The report is saved in full inside the monitor and restored as an object of
// its own (not looked up by name). A monitor always has a report: an empty one is refused when it is
// made or restored.
#include "Base/Traits/ConfigureAfterRestoreTrait.hpp"
#include "Core/Analysis/MonitorTrait.hpp"
#include "Core/Analysis/ProbeReport.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class ProbeMonitor : public MonitorTrait, public SerializableObject, public ConfigureAfterRestoreTrait {
public:
    using Sample = std::pair<double, ProbeReport::Result>;

    /// An empty event list keeps the default events.
    ProbeMonitor(std::string const& name, std::shared_ptr<ProbeReport> report,
                 std::vector<std::shared_ptr<Event>> const& events);
    explicit ProbeMonitor(Properties const& properties);

    std::string_view getName() const override { return name; }
    /// Appends (time, the report's evaluateAll()).
    void evaluate(double time) const override;
    std::vector<Sample> const& getSamples() const { return samples; }
    std::shared_ptr<ProbeReport> const& getReport() const { return report; }

    /// Subscribes the restored events.
    void configureAfterRestore() override;
    void save(Properties& properties) const override;
    /// Replaces name, report, events and history; a "Report" that is null is refused.
    void load(Properties const& properties) override;

private:
    std::string name;
    std::shared_ptr<ProbeReport> report;
    mutable std::vector<Sample> samples;
};
