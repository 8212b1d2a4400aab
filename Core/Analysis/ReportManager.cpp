/*
 * Keeps reports in a map under the names they give themselves and saves and restores them as a
 * list. The name is read when a report is stored, and the map key is not updated afterwards.
 * Reports are shared: a ReportMonitor that looked one up holds its own pointer to it.
 */
#include "Core/Analysis/ReportManager.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Server/StepLock.hpp"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

namespace {
[[maybe_unused]] const bool
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<ReportManager>("ReportManager");
} // namespace

ReportManager::ReportManager() : SerializableObject("ReportManager") {}

ReportManager::ReportManager(const Properties& properties) : SerializableObject("ReportManager", properties) {
    // With duplicate names in the saved list, the last one wins. std::move is just a cast here;
    // the pointer is moved inside insert_or_assign, after the key has been built.
    for (auto& report : Serialization::restoreList<ReportTrait>(properties, "Reports"))
        reports_.insert_or_assign(std::string(report->getName()), std::move(report));
}

void ReportManager::addReport(std::shared_ptr<ReportTrait> report) {
    if (!report)
        throw std::invalid_argument(
            "ReportManager::addReport: the report is empty; give an existing report.");
    std::string name(report->getName());
    // A monitor already bound to a replaced report keeps sampling the old object, since it holds
    // its own shared pointer.
    reports_.insert_or_assign(std::move(name), std::move(report));
}

void ReportManager::addReports(const std::vector<std::shared_ptr<ReportTrait>>& reports) {
    // Reports are stored one at a time, so an empty pointer in the middle throws with the earlier
    // ones already added.
    for (const auto& report : reports)
        addReport(report);
}

void ReportManager::clearReports() {
    reports_.clear();
}

std::shared_ptr<ReportTrait> ReportManager::getReport(std::string_view name) const {
    // The map's std::less<> comparator allows a lookup by string_view without building a
    // std::string.
    const auto found = reports_.find(name);
    if (found == reports_.end())
        throw std::runtime_error(fmt::format("Report named: \"{}\" not found", name));
    return found->second;
}

void ReportManager::load(const Properties& /*properties*/) {}

void ReportManager::save(Properties& properties) const {
    // The server saves on its own thread while a run may be stepping.
    std::lock_guard step(StepLock::instance());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, report] : reports_) {
        Properties child;
        // ProbeReport::save takes StepLock again while it is held here, so the lock has to be
        // re-entrant.
        report->save(child);
        list.push_back(std::move(child.getJson()));
    }
    properties.save("ClassName", getClassName());
    properties.save("Reports", list);
}
