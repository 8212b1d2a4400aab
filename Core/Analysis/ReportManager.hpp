#pragma once
// ReportManager: the simulation's reports by name, in ascending byte order of the names. Monitors
// and models look their reports up here. Saved as "Reports", one object per report; restored
// object by object through the serialization factory.
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Core/Analysis/ReportTrait.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class ReportManager : public SerializableObject, public SerializationTrait {
public:
    using Reports = std::map<std::string, std::shared_ptr<ReportTrait>, std::less<>>;

    ReportManager();
    /// Restores every report under "Reports" (required).
    explicit ReportManager(const Properties& properties);

    /// Stores the report under its name, replacing one stored under that name before.
    void addReport(std::shared_ptr<ReportTrait> report);
    void addReports(const std::vector<std::shared_ptr<ReportTrait>>& reports);
    void clearReports();
    /// The report of that name (exact match); std::runtime_error when there is none.
    std::shared_ptr<ReportTrait> getReport(std::string_view name) const;
    const Reports& getReports() const { return reports_; }

    /// Reads nothing: a manager is filled from saved data only when it is constructed.
    void load(const Properties& properties) override;
    void save(Properties& properties) const override;

private:
    Reports reports_;
};
