/*
 * Records the single value of a report, found by name, each time one of the monitor's events
 * fires. The constructor for new monitors looks the report up at once. A restored monitor first
 * reads just the name and is bound in configureAfterRestore, which also subscribes its events.
 * evaluate appends to values and save reads them, both under StepLock.
 */
#include "Core/Analysis/ReportMonitor.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Analysis/ReportManager.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Server/StepLock.hpp"
#include "Core/Simulation.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace {
[[maybe_unused]] bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<ReportMonitor>("ReportMonitor");

// getReport throws for an unknown name, so a new monitor cannot be made before its report is in
// the manager.
std::shared_ptr<ReportTrait> findReport(std::string const& reportName) {
    return Simulation::current("ReportMonitor").getReportManager()->getReport(reportName);
}
} // namespace

ReportMonitor::ReportMonitor(std::string const& name, std::string const& reportName,
                             std::vector<std::shared_ptr<Event>> const& events)
    : SerializableObject("ReportMonitor"), ConfigureAfterRestoreTrait(*this), name(name),
      reportName(reportName), report(findReport(reportName)) {
    if (!events.empty()) setEvents(events);
}

ReportMonitor::ReportMonitor(Properties const& properties)
    : SerializableObject("ReportMonitor", properties), ConfigureAfterRestoreTrait(*this) {
    // The report pointer is still null after this, because load does not look the report up.
    load(properties);
}

void ReportMonitor::evaluate(double time) const {
    PerformanceTracker scope("Report::eval(" + reportName + ")");
    if (!std::isfinite(time))
        throw std::invalid_argument(
            fmt::format("ReportMonitor '{}': the cycle value must be a finite number, got {}.", name, time));
    if (!report)
        throw std::runtime_error(fmt::format(
            "ReportMonitor '{}': report '{}' is not bound; a restored monitor samples only after the "
            "simulation's restore has completed.",
            name, reportName));
    // Evaluated before the lock is taken, so a slow report does not hold up a save. If it throws,
    // nothing is printed or recorded.
    Value value = report->evaluate();
    std::lock_guard step(StepLock::instance()); // a server save may be reading the history
    if (printValues) print("ReportMonitor: ", name, " : ", value);
    values.emplace_back(time, std::move(value));
}

void ReportMonitor::configureAfterRestore() {
    // Binding comes before subscribing, so no event can reach evaluate while the report is
    // unbound. An unknown name throws here and leaves the monitor unsubscribed.
    report = findReport(reportName);
    subscribeEvents();
}

void ReportMonitor::save(Properties& properties) const {
    std::lock_guard step(StepLock::instance());
    properties.save("ClassName", getClassName());
    properties.save("Name", std::string(getName()));
    // Just the name is written; the report itself is saved by ReportManager.
    properties.save("Report", reportName);
    saveEvents(properties);
    nlohmann::json list = nlohmann::json::array();
    for (auto const& [time, value] : values)
        list.push_back({{"Time", time}, {"Value", valueToJson(value)}});
    properties.save("Values", std::move(list));
}

void ReportMonitor::load(Properties const& properties) {
    properties.load(name, "Name");
    properties.load(reportName, "Report");
    loadEvents(properties);
    // The old history is dropped before the check for "Values", so data without that key leaves an
    // empty history rather than the previous one.
    values.clear();
    if (!properties.hasKey("Values")) return;
    for (auto const& entry : properties.getJson().at("Values"))
        values.emplace_back(entry.at("Time").get<double>(), valueFromJson(entry.at("Value")));
}
