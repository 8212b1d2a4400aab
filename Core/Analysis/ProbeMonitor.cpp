/*
 * Records the full result of a probe report each time one of the monitor's events fires. The
 * callback set up by MonitorTrait calls evaluate, which asks the report for all its values and
 * appends them with the cycle value to samples. Saving writes report, events and samples together,
 * and load reads them back. A restored monitor does not sample until configureAfterRestore has
 * subscribed its events.
 */
#include "Core/Analysis/ProbeMonitor.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Server/StepLock.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace {
// The initializer runs for its side effect: it registers the class under the name that save writes
// as "ClassName". The bool itself is not read.
[[maybe_unused]] bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<ProbeMonitor>("ProbeMonitor");
} // namespace

ProbeMonitor::ProbeMonitor(std::string const& name, std::shared_ptr<ProbeReport> report,
                           std::vector<std::shared_ptr<Event>> const& events)
    : SerializableObject("ProbeMonitor"), ConfigureAfterRestoreTrait(*this), name(name),
      report(std::move(report)) {
    // The parameter of the same name has been moved from by now, so the check has to go through
    // this->report.
    if (!this->report)
        throw std::invalid_argument(
            fmt::format("ProbeMonitor '{}': the probe report is empty; give an existing ProbeReport.", name));
    // Passing an empty list on to setEvents would wipe the default events.
    if (!events.empty()) setEvents(events);
}

ProbeMonitor::ProbeMonitor(Properties const& properties)
    : SerializableObject("ProbeMonitor", properties), ConfigureAfterRestoreTrait(*this) {
    load(properties);
}

void ProbeMonitor::evaluate(double time) const {
    if (!std::isfinite(time))
        throw std::invalid_argument(
            fmt::format("ProbeMonitor '{}': the cycle value must be a finite number, got {}.", name, time));
    if (!report) throw std::runtime_error(fmt::format("ProbeMonitor '{}': no probe report to sample.", name));
    // Sampling happens before the lock is taken, so the lock is held just for the append. If
    // evaluateAll throws, the history stays as it was.
    auto values = report->evaluateAll();
    std::lock_guard step(StepLock::instance()); // a server save may be reading the history
    samples.emplace_back(time, std::move(values));
}

void ProbeMonitor::configureAfterRestore() {
    subscribeEvents();
}

void ProbeMonitor::save(Properties& properties) const {
    // Held until the end, so evaluate cannot append to samples while the loop walks over them.
    std::lock_guard step(StepLock::instance());
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Report", report);
    saveEvents(properties);
    nlohmann::json list = nlohmann::json::array();
    for (auto const& [time, values] : samples) {
        nlohmann::json pointList = nlohmann::json::array();
        for (auto const& [point, value] : values)
            pointList.push_back({{"Point", nlohmann::json::array({point.x, point.y, point.z})},
                                 {"Value", valueToJson(value)}});
        list.push_back({{"Time", time}, {"Points", std::move(pointList)}});
    }
    properties.save("Samples", std::move(list));
}

// Name and report are read into locals and moved into the members after the null check and
// loadEvents have passed, so a failure in those steps leaves the old name and report in place.
void ProbeMonitor::load(Properties const& properties) {
    std::string newName;
    properties.load(newName, "Name");
    std::shared_ptr<ProbeReport> restored;
    Serialization::restore(properties, restored, "Report");
    // A monitor without its report could never sample: refuse it here rather than when it fires.
    if (!restored)
        throw std::runtime_error(fmt::format(
            "ProbeMonitor '{}': \"Report\" is null; a probe monitor needs its saved ProbeReport.", newName));
    loadEvents(properties);
    name = std::move(newName);
    report = std::move(restored);
    samples.clear();
    if (!properties.hasKey("Samples")) return;
    for (auto const& entry : properties.getJson().at("Samples")) {
        ProbeReport::Result values;
        for (auto const& pointEntry : entry.at("Points")) {
            // The coordinates are read by position, x, y, z, in the order save writes them.
            auto const& p = pointEntry.at("Point");
            values.emplace_back(Point(p.at(0).get<double>(), p.at(1).get<double>(), p.at(2).get<double>()),
                                valueFromJson(pointEntry.at("Value")));
        }
        samples.emplace_back(entry.at("Time").get<double>(), std::move(values));
    }
}
