#pragma once
// ReportMonitor: follows one report, named when the monitor is made. At every firing of its events it
// evaluates the report, prints "ReportMonitor: <name> : <value>" and appends (cycle value, value) to
// its history. Saved with the whole history; after a restore it finds its report again by name and
// subscribes again.
#include "Base/Traits/ConfigureAfterRestoreTrait.hpp"
#include "Base/Types/Value.hpp"
#include "Core/Analysis/MonitorTrait.hpp"
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class ReportMonitor : public MonitorTrait, public SerializableObject, public ConfigureAfterRestoreTrait {
public:
    using Sample = std::pair<double, Value>;

    /// Binds the report of that name at once; an empty event list keeps the default events.
    ReportMonitor(std::string const& name, std::string const& reportName,
                  std::vector<std::shared_ptr<Event>> const& events);
    explicit ReportMonitor(Properties const& properties);

    std::string_view getName() const override { return name; }
    std::string const& getReportName() const { return reportName; }
    /// Takes one sample at the given cycle value; refused while no report is bound.
    void evaluate(double time) const override;
    /// The history, in the order taken.
    std::vector<Sample> const& getValues() const { return values; }

    /// Binds the report by name again and subscribes the restored events.
    void configureAfterRestore() override;
    void save(Properties& properties) const override;
    void load(Properties const& properties) override;

private:
    std::string name;
    std::string reportName;
    bool printValues = true;
    std::shared_ptr<ReportTrait> report;
    mutable std::vector<Sample> values;
};
