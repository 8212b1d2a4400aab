/*
 * Keeps monitors in a hash map for lookup by name, next to a list of the same names that remembers
 * their order. Adding and restoring update both together, and save relies on that when it walks
 * the list and fetches each monitor from the map.
 */
#include "Core/Analysis/MonitorManager.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Server/StepLock.hpp"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

namespace {
[[maybe_unused]] const bool
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<MonitorManager>("MonitorManager");

MonitorManager::Monitors empty_monitors() {
    MonitorManager::Monitors monitors;
    monitors.max_load_factor(1.0f);
    return monitors;
}
} // namespace

MonitorManager::MonitorManager() : SerializableObject("MonitorManager"), monitors_(empty_monitors()) {}

// A repeated name keeps its first place but the last monitor: saved A, B, A gives the order A, B
// with the second A stored.
MonitorManager::MonitorManager(const Properties& properties)
    : SerializableObject("MonitorManager", properties), monitors_(empty_monitors()) {
    for (auto& monitor : Serialization::restoreList<MonitorTrait>(properties, "Monitors")) {
        std::string name(monitor->getName());
        if (!monitors_.contains(name)) order_.push_back(name);
        monitors_.insert_or_assign(std::move(name), std::move(monitor));
    }
}

void MonitorManager::addMonitor(std::shared_ptr<MonitorTrait> monitor) {
    if (!monitor)
        throw std::invalid_argument(
            "MonitorManager::addMonitor: the monitor is empty; give an existing monitor.");
    std::string name(monitor->getName());
    if (monitors_.contains(name))
        throw std::runtime_error(fmt::format("Monitor with name '{}' already exists.", name));
    // Comes after both refusals, so a rejected monitor is never subscribed, and before the
    // storing, so an exception thrown here leaves the manager unchanged.
    monitor->subscribeEvents();
    order_.push_back(name);
    monitors_.emplace(std::move(name), std::move(monitor));
}

std::shared_ptr<MonitorTrait> MonitorManager::getMonitor(std::string_view name) const {
    // The map is keyed by std::string without transparent lookup, so the view has to be copied
    // into a string.
    const auto found = monitors_.find(std::string(name));
    if (found == monitors_.end())
        throw std::runtime_error(fmt::format("Monitor with name '{}' not found.", name));
    return found->second;
}

void MonitorManager::load(const Properties& /*properties*/) {}

void MonitorManager::save(Properties& properties) const {
    // The server saves on its own thread while a run may be stepping.
    std::lock_guard step(StepLock::instance());
    nlohmann::json list = nlohmann::json::array();
    // Walks the list because the map's iteration order is unspecified; without monitors an empty
    // array is written.
    for (const auto& name : order_) {
        Properties child;
        monitors_.at(name)->save(child);
        list.push_back(std::move(child.getJson()));
    }
    properties.save("ClassName", getClassName());
    properties.save("Monitors", list);
}
