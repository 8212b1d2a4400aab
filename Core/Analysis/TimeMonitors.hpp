#pragma once
// Monitors that reduce the successive values of one report to a single running quantity over a
// window [start, stop] of cycle values (the time of an unsteady run, the iteration of a steady one):
//
//   AverageMonitor          the arithmetic mean of the valid samples taken inside the window;
//   TimeIntegrationMonitor  int_start^stop r(t) dt by the trapezoidal rule between consecutive valid
//                           samples, the values interpolated linearly to the window's ends.
//
// Samples without a valid value are skipped and counted, with one warning per monitor; for the
// integral such a sample also breaks the chain, so the interval around it is not integrated. The
// running state is saved, so a restored monitor continues the same mean or integral.
#include "Base/Traits/ConfigureAfterRestoreTrait.hpp"
#include "Base/Types/Value.hpp"
#include "Core/Analysis/MonitorTrait.hpp"
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <memory>
#include <string>

/// What the two monitors share: the report by name, the window and the skipped samples.
class WindowMonitor : public MonitorTrait, public SerializableObject, public ConfigureAfterRestoreTrait {
public:
    std::string_view getName() const override { return name; }
    std::string const& getReportName() const { return reportName; }
    double getStartTime() const { return startTime; }
    double getStopTime() const { return stopTime; }
    int getSkippedCount() const { return skippedCount; }

    /// Binds the report by name again and subscribes the restored events.
    void configureAfterRestore() override;

protected:
    /// Binds the report at once: it must be registered before the monitor is made.
    WindowMonitor(std::string_view className, std::string const& name, std::string const& reportName,
                  double startTime, double stopTime);
    WindowMonitor(std::string_view className, Properties const& properties);

    /// The report's value now; refused while no report is bound.
    Value sample(double time) const;
    /// Counts a sample without a valid value, warning on the first one.
    void skip(double time) const;
    void saveHead(Properties& properties) const;
    void loadHead(Properties const& properties);

    std::string reportName;
    std::string name;
    std::shared_ptr<ReportTrait> report;
    double startTime = 0.0;
    double stopTime = 0.0;
    mutable int skippedCount = 0;
};

class AverageMonitor : public WindowMonitor {
public:
    AverageMonitor(std::string const& name, std::string const& reportName, double startTime, double stopTime);
    explicit AverageMonitor(Properties const& properties);

    void evaluate(double time) const override;
    /// The mean of the valid samples so far; the empty Value before the first one.
    Value getValue() const;

    void save(Properties& properties) const override;
    void load(Properties const& properties) override;

private:
    mutable Value accumulatedValue;
    mutable int accumulatedCount = 0;
};

class TimeIntegrationMonitor : public WindowMonitor {
public:
    TimeIntegrationMonitor(std::string const& name, std::string const& reportName, double startTime,
                           double stopTime);
    explicit TimeIntegrationMonitor(Properties const& properties);

    void evaluate(double time) const override;
    /// The integral so far: empty before the first valid sample, then a zero of its kind, then the
    /// integral up to the last valid sample.
    Value getValue() const;

    void save(Properties& properties) const override;
    void load(Properties const& properties) override;

private:
    mutable Value integral;
    mutable Value previousValue;
    mutable double previousTime = 0.0;
};
