/*
 * Folds the samples of one report into a running mean or a running trapezoidal integral, one
 * evaluate call at a time. A call reads the report through sample, then takes the step lock and
 * either counts the sample as skipped or updates the running state; save takes the same lock. A
 * monitor made from Properties first loads its state and has no report until configureAfterRestore
 * runs, so sampling before that throws.
 */
#include "Core/Analysis/TimeMonitors.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Analysis/ReportManager.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Server/StepLock.hpp"
#include "Core/Simulation.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace {
// Initialising these constants performs the registration; nothing reads them afterwards. The
// strings equal the class names the constructors pass on, which saveHead writes as ClassName.
[[maybe_unused]] bool const
    OSTREL_UNIQUE_NAME(registeredAverage) = Serialization::registerClass<AverageMonitor>("AverageMonitor");
[[maybe_unused]] bool const OSTREL_UNIQUE_NAME(registeredIntegration) =
    Serialization::registerClass<TimeIntegrationMonitor>("TimeIntegrationMonitor");

std::shared_ptr<ReportTrait> findMonitoredReport(std::string const& reportName) {
    return Simulation::current("a monitor").getReportManager()->getReport(reportName);
}

Value loadValue(Properties const& properties, std::string_view key) {
    Value value;
    properties.load(value, key);
    return value;
}
} // namespace

WindowMonitor::WindowMonitor(std::string_view className, std::string const& name,
                             std::string const& reportName, double startTime, double stopTime)
    : SerializableObject(className), ConfigureAfterRestoreTrait(*this), reportName(reportName), name(name),
      report(findMonitoredReport(reportName)), startTime(startTime), stopTime(stopTime) {}

WindowMonitor::WindowMonitor(std::string_view className, Properties const& properties)
    : SerializableObject(className, properties), ConfigureAfterRestoreTrait(*this) {}

// The report is bound before the events are subscribed, so a firing event already finds it.
void WindowMonitor::configureAfterRestore() {
    report = findMonitoredReport(reportName);
    subscribeEvents();
}

Value WindowMonitor::sample(double time) const {
    // The report never sees the time; the check protects the window tests. A NaN fails both
    // comparisons in AverageMonitor::evaluate and would otherwise be counted as inside the window.
    if (!std::isfinite(time))
        throw std::invalid_argument(fmt::format("{} '{}': the cycle value must be a finite number, got {}.",
                                                getClassName(), name, time));
    if (!report)
        throw std::runtime_error(fmt::format(
            "{} '{}': report '{}' is not bound; a restored monitor samples only after the simulation's "
            "restore has completed.",
            getClassName(), name, reportName));
    return report->evaluate();
}

void WindowMonitor::skip(double time) const {
    // The count is saved with the monitor, so one restored with skipped samples does not warn
    // again.
    if (skippedCount++ == 0)
        print("Warning: ", getClassName(), " '", name, "': report '", reportName,
              "' returned no valid value at ", time, "; such samples are skipped.");
}

// Takes no lock itself: the save methods that call it already hold the step lock.
void WindowMonitor::saveHead(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Report", reportName);
    properties.save("StartTime", startTime);
    properties.save("StopTime", stopTime);
}

void WindowMonitor::loadHead(Properties const& properties) {
    properties.load(name, "Name");
    properties.load(reportName, "Report");
    properties.load(startTime, "StartTime");
    properties.load(stopTime, "StopTime");
}

// ---- AverageMonitor -------------------------------------------------------------------------------

AverageMonitor::AverageMonitor(std::string const& name, std::string const& reportName, double startTime,
                               double stopTime)
    : WindowMonitor("AverageMonitor", name, reportName, startTime, stopTime) {}

AverageMonitor::AverageMonitor(Properties const& properties) : WindowMonitor("AverageMonitor", properties) {
    // Called here and not in the base constructor, where the members of this class do not exist
    // yet.
    load(properties);
}

void AverageMonitor::evaluate(double time) const {
    // Both ends belong to the window; outside it the report is not even evaluated.
    if (time < startTime || time > stopTime) return;
    Value const value = sample(time);
    std::lock_guard step(StepLock::instance()); // a server save may be reading the state
    if (!value.isValid()) {
        skip(time);
        return;
    }
    // The first sample is assigned, which gives the sum its kind. The count rises only after the
    // addition has succeeded, so a throw leaves sum and count matching.
    if (accumulatedCount == 0)
        accumulatedValue = value;
    else
        accumulatedValue += value;
    ++accumulatedCount;
}

Value AverageMonitor::getValue() const {
    // Avoids dividing by zero. Otherwise a copy is divided and the sum stays intact: samples 2, 4
    // and 9 give 15 / 3 = 5.
    if (accumulatedCount == 0) return Value();
    Value mean = accumulatedValue;
    mean /= static_cast<double>(accumulatedCount);
    return mean;
}

void AverageMonitor::save(Properties& properties) const {
    // Keeps the sum and the count from the same sample.
    std::lock_guard step(StepLock::instance());
    saveHead(properties);
    properties.save("AccumulatedValue", accumulatedValue);
    properties.save("AccumulatedCount", accumulatedCount);
    properties.save("SkippedCount", skippedCount);
    saveEvents(properties);
}

void AverageMonitor::load(Properties const& properties) {
    loadHead(properties);
    accumulatedValue = loadValue(properties, "AccumulatedValue");
    properties.load(accumulatedCount, "AccumulatedCount");
    properties.load(skippedCount, "SkippedCount");
    loadEvents(properties);
}

// ---- TimeIntegrationMonitor -----------------------------------------------------------------------

TimeIntegrationMonitor::TimeIntegrationMonitor(std::string const& name, std::string const& reportName,
                                               double startTime, double stopTime)
    : WindowMonitor("TimeIntegrationMonitor", name, reportName, startTime, stopTime) {}

TimeIntegrationMonitor::TimeIntegrationMonitor(Properties const& properties)
    : WindowMonitor("TimeIntegrationMonitor", properties) {
    load(properties);
}

// Samples before the start are taken too, since the piece that crosses the start is interpolated
// from them. With window [1, 3] and values 0, 4, 8 at times 0, 2, 4, the second call adds (2 + 4)
// * 0.5 = 3 and the third (4 + 6) * 0.5 = 5, giving 8; later calls return at once.
void TimeIntegrationMonitor::evaluate(double time) const {
    // Once a valid sample at or past the stop time is taken, the window is closed.
    if (previousValue.isValid() && previousTime >= stopTime) return;
    Value const value = sample(time);
    std::lock_guard step(StepLock::instance()); // a server save may be reading the state
    if (!value.isValid()) {
        skip(time);
        // Without a previous value the next valid sample only starts a new chain; previousTime is
        // then not read.
        previousValue = Value();
        return;
    }
    // Works on a copy, starting from a zero of the report's kind, so a throw below leaves the
    // integral unchanged.
    Value updated = integral.isValid() ? integral : value * 0.0;
    if (previousValue.isValid()) {
        double const a = previousTime < startTime ? startTime : previousTime;
        double const b = stopTime < time ? stopTime : time;
        // False when the interval lies outside the window or time has not advanced. When true,
        // time exceeds previousTime, so the division in the lambda is never by zero.
        if (b > a) {
            auto at = [&](double s) {
                double const theta = (s - previousTime) / (time - previousTime);
                return previousValue * (1.0 - theta) + value * theta;
            };
            updated += (at(a) + at(b)) * ((b - a) * 0.5); // throws on a change of kind, before any change
        }
    }
    integral = std::move(updated);
    previousValue = value;
    previousTime = time;
}

Value TimeIntegrationMonitor::getValue() const {
    return integral;
}

void TimeIntegrationMonitor::save(Properties& properties) const {
    std::lock_guard step(StepLock::instance());
    saveHead(properties);
    properties.save("Integral", integral);
    // Saving the last sample lets a restored monitor integrate the interval that spans the save.
    properties.save("PreviousValue", previousValue);
    properties.save("PreviousTime", previousTime);
    properties.save("SkippedCount", skippedCount);
    saveEvents(properties);
}

void TimeIntegrationMonitor::load(Properties const& properties) {
    loadHead(properties);
    integral = loadValue(properties, "Integral");
    previousValue = loadValue(properties, "PreviousValue");
    properties.load(previousTime, "PreviousTime");
    properties.load(skippedCount, "SkippedCount");
    loadEvents(properties);
}
