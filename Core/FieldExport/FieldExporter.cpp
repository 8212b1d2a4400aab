/*
 * Keeps the configuration of a field export and ties it to the simulation's events. Construction
 * names one body per element attribute; the setters then change what a save will use. getSettings
 * and applySettings carry that state to JSON and back, with the same keys on both sides. Events
 * from setEvents and from a loaded document both pass through subscribe, whose callback ends in
 * onEvent and so in a save with the stored order. The mesh and the coefficient manager are held by
 * plain pointer and must outlive the exporter.
 */
#include "Core/FieldExport/FieldExporter.hpp"

#include "Core/Events/EventManager.hpp"
#include "Core/FieldExport/FieldExportData.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace {

/// An element attribute set names its attribute when it holds that one attribute alone; of several
/// names for one attribute the last in ascending name order wins.
std::map<int, std::string> namesOfAttributes(const fem::Mesh& mesh) {
    std::map<int, std::string> names;
    for (const auto& [name, attributes] : mesh.attribute_sets.GetSets()) {
        // The set folds repeated attributes: a list {3, 3} still names attribute 3, while {3, 4}
        // and an empty list name nothing.
        const std::set<int> distinct(attributes.begin(), attributes.end());
        // Plain assignment lets a later name replace an earlier one, so the result depends on the
        // order in which GetSets iterates.
        if (distinct.size() == 1) names[*distinct.begin()] = name;
    }
    return names;
}

void checkOrder(std::int32_t order, const char* operation) {
    if (order < 1)
        throw std::invalid_argument(
            fmt::format("FieldExporter::{}: order {} is not supported; the export order must be 1 or higher.",
                        operation, order));
}

} // namespace

FieldExporter::FieldExporter(const Mesh& mesh, const CoefficientFunctionManager& coefficientManager)
    : mesh(&mesh), coefficientManager(&coefficientManager) {
    const fem::Mesh* parent = mesh.getParMesh();
    if (parent == nullptr) throw std::runtime_error("FieldExporter: the mesh holds no finite-element mesh.");
    const std::map<int, std::string> names = namesOfAttributes(*parent);
    // The bodies are only named here: a save cuts the sub-meshes it needs, from the mesh as it is then.
    for (const int attribute : parent->attributes) {
        // With attribute 3 alone in a set "Coil" the body is "Coil"; if 3 only appears together
        // with others, it is "Body_3". Names are fixed here, so later changes to the attribute
        // sets do not reach them.
        const auto named = names.find(attribute);
        const std::string name = named != names.end() ? named->second : "Body_" + std::to_string(attribute);
        bodies.push_back(std::make_shared<FieldExportData>(attribute, name));
    }
}

FieldExporter::~FieldExporter() = default;

void FieldExporter::addFieldOutput(const std::string& name) {
    fieldOutputs.insert(name);
}

void FieldExporter::addFieldOutputs(const std::vector<std::string>& names) {
    for (const auto& name : names)
        addFieldOutput(name);
}

std::vector<std::string> FieldExporter::getFieldOutputs() const {
    // The unordered set iterates in no defined order; sorting makes the list, and the saved
    // "Fields" with it, reproducible.
    std::vector<std::string> sorted(fieldOutputs.begin(), fieldOutputs.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

void FieldExporter::removeFieldOutput(const std::string& name) {
    if (fieldOutputs.erase(name) == 0)
        throw std::runtime_error(fmt::format("FieldExporter: field output '{}' is not registered.", name));
}

void FieldExporter::clearFieldOutputs() {
    fieldOutputs.clear();
}

nlohmann::json FieldExporter::getSettings() const {
    nlohmann::json described = nlohmann::json::array();
    for (const auto& event : events)
        described.push_back(EventManager::describe(*event));
    // Each inner list is a pair starting with a string, which makes nlohmann build an object
    // rather than an array. The bodies are left out because the constructor derives them from the
    // mesh.
    return {{"Fields", getFieldOutputs()},
            {"Order", order},
            {"OutputDirectory", outputDirectory.string()},
            {"CompressionLevel", compressionLevel},
            {"Active", active},
            {"Cycle", cycle},
            {"Times", times},
            {"Events", described},
            {"InitializationFired", initializationFired}};
}

// Works in two stages: everything is read and checked into locals first, and the members are
// assigned only afterwards, so a refused document leaves the exporter as it was.
void FieldExporter::applySettings(const nlohmann::json& settings) {
    const auto refuse = [](const char* key) {
        throw std::runtime_error(
            fmt::format("FieldExporter: the saved field exporter's \"{}\" is missing or malformed", key));
    };
    if (!settings.is_object()) refuse("FieldExporter");
    // Returns a reference into the settings document, not a copy; the callers' checks run before
    // any typed get.
    const auto member = [&](const char* key, auto check) -> const nlohmann::json& {
        const auto found = settings.find(key);
        if (found == settings.end() || !check(*found)) refuse(key);
        return *found;
    };
    const auto& fields = member("Fields", [](const nlohmann::json& v) { return v.is_array(); });
    std::vector<std::string> names;
    for (const auto& name : fields) {
        if (!name.is_string()) refuse("Fields");
        names.push_back(name.get<std::string>());
    }
    // Accepts signed and unsigned integers but refuses a floating-point 2.0.
    const auto integer = [](const nlohmann::json& v) { return v.is_number_integer(); };
    const std::int32_t savedOrder = member("Order", integer).get<std::int32_t>();
    const std::int32_t savedLevel = member("CompressionLevel", integer).get<std::int32_t>();
    const std::int32_t savedCycle = member("Cycle", integer).get<std::int32_t>();
    // Same limits as setOrder and setCompressionLevel, repeated because the members are assigned
    // directly below.
    if (savedOrder < 1) refuse("Order");
    if (savedLevel < 0 || savedLevel > 9) refuse("CompressionLevel");
    if (savedCycle < 0) refuse("Cycle");
    const std::string folder =
        member("OutputDirectory", [](const nlohmann::json& v) { return v.is_string(); }).get<std::string>();
    const bool savedActive =
        member("Active", [](const nlohmann::json& v) { return v.is_boolean(); }).get<bool>();
    std::vector<double> savedTimes;
    for (const auto& time : member("Times", [](const nlohmann::json& v) { return v.is_array(); })) {
        if (!time.is_number()) refuse("Times");
        savedTimes.push_back(time.get<double>());
    }
    // Written before the events were kept: none.
    bool savedFired = false;
    if (const auto fired = settings.find("InitializationFired"); fired != settings.end()) {
        if (!fired->is_boolean()) refuse("InitializationFired");
        savedFired = fired->get<bool>();
    }
    std::vector<std::shared_ptr<Event>> savedEvents;
    if (const auto list = settings.find("Events"); list != settings.end()) {
        if (!list->is_array()) refuse("Events");
        for (const auto& entry : *list) {
            auto event =
                EventManager::fromDescription(entry, "FieldExporter: the saved field exporter's \"Events\"");
            // Needs savedFired, hence the flag is read before the list. With the flag true, a
            // saved initialization event and a stride event yield only the stride; with it false,
            // both are kept.
            if (event->kind() == Event::Kind::Initialization && savedFired) continue;
            savedEvents.push_back(std::move(event));
        }
    }
    // Looked up only when there is something to subscribe, so a document without events loads
    // without an event manager.
    EventManager* eventManager = nullptr;
    if (!savedEvents.empty()) {
        eventManager = Simulation::current("FieldExporter: the saved events").getEventManager();
        if (eventManager == nullptr)
            throw std::runtime_error(
                "FieldExporter: the saved field exporter's \"Events\" cannot be subscribed: the simulation "
                "holds no event manager");
    }
    // The members change from here on. Saved events are appended to any already subscribed.
    fieldOutputs = std::unordered_set<std::string>(names.begin(), names.end());
    order = savedOrder;
    compressionLevel = savedLevel;
    cycle = savedCycle;
    outputDirectory = folder;
    active = savedActive;
    times = std::move(savedTimes);
    initializationFired = savedFired;
    for (auto& event : savedEvents)
        subscribe(*eventManager, std::move(event));
}

void FieldExporter::subscribe(EventManager& eventManager, std::shared_ptr<Event> event) {
    // Read now, because the event is moved away at the end.
    const bool initialization = event->kind() == Event::Kind::Initialization;
    // The simulation keeps the exporter and the event manager alive together, so the callback may hold
    // the exporter without owning it.
    eventManager.subscribe(event, [exporter = this, initialization] {
        // Set before onEvent and regardless of the active flag, so the firing is recorded even
        // when no save follows or the save throws.
        if (initialization) exporter->initializationFired = true;
        exporter->onEvent();
    });
    // Kept only after the manager has taken it; if subscribing throws, the event is not listed.
    events.push_back(std::move(event));
}

void FieldExporter::setOrder(std::int32_t newOrder) {
    // Checked before the assignment, so a refused order leaves the old one in force.
    checkOrder(newOrder, "setOrder");
    order = newOrder;
}

void FieldExporter::setOutputDirectory(const std::filesystem::path& directory) {
    outputDirectory = directory;
}

void FieldExporter::setCompressionLevel(std::int32_t level) {
    if (level < 0 || level > 9)
        throw std::invalid_argument(fmt::format(
            "FieldExporter::setCompressionLevel: level {} is not supported; 0 (raw) to 9 expected.", level));
    compressionLevel = level;
}

void FieldExporter::setActive(bool flag) {
    // Subscriptions stay in place while inactive; their callbacks still run but save nothing.
    active = flag;
}

void FieldExporter::setEvents(const std::vector<std::shared_ptr<Event>>& newEvents) {
    // The whole list is checked before the first subscription, so an empty entry at index 2 does
    // not leave events 0 and 1 subscribed.
    for (std::size_t i = 0; i < newEvents.size(); ++i)
        if (!newEvents[i])
            throw std::invalid_argument(
                fmt::format("FieldExporter::setEvents: event {} of the list is empty.", i));
    EventManager& eventManager = *Simulation::current("FieldExporter::setEvents").getEventManager();
    for (const auto& event : newEvents)
        subscribe(eventManager, event);
}

void FieldExporter::onEvent() {
    // The order is read when the event fires, so a later setOrder also affects events subscribed
    // earlier.
    if (active) save(order);
}

void FieldExporter::save() {
    save(order);
}
