/*
 * Gives objects process-wide numbers, keeps a table from number to live object, and applies a
 * client's edits to an object. Construction draws a number and then enters the object in the
 * table; destruction takes it out again. The counter is atomic and the table is used under one
 * mutex, since several threads reach them. An edit passes through the object's own panel, save and
 * load: the panel decides which keys are allowed, save supplies the remaining values, and load
 * applies the result.
 */
#include "Core/ClientServer/ClientServerObject.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/Assert.hpp"
#include "Core/Serialization/Properties.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace {
// Objects are made on the script thread while the local server's handlers look them up on theirs.
std::atomic<std::uint64_t> unique_counter = 0;
std::mutex objects_mutex;

// A function-local static is built on first use, so objects constructed during static
// initialisation of other files already find a usable map. Callers must hold objects_mutex while
// they use the reference.
std::unordered_map<std::uint64_t, ClientServerObject*>& objects() {
    static std::unordered_map<std::uint64_t, ClientServerObject*> objects_ = [] {
        std::unordered_map<std::uint64_t, ClientServerObject*> map;
        map.max_load_factor(1.0f);
        return map;
    }();
    return objects_;
}

std::uint64_t fresh_identifier() {
    // Pre-increment returns the new value in one atomic step, so two threads cannot draw the same
    // number and the first one is 1.
    const std::uint64_t id = ++unique_counter;
    assert_with_message(id != std::numeric_limits<std::uint64_t>::max(),
                        "UniqueObjectIdentifier: unique_counter has reached its maximum value");
    return id;
}
} // namespace

UniqueObjectIdentifier::UniqueObjectIdentifier() : id_(fresh_identifier()) {}

UniqueObjectIdentifier::UniqueObjectIdentifier(const Properties& properties) : id_(0) {
    properties.load(id_, "ID");
}

UniqueObjectIdentifier::UniqueObjectIdentifier(const std::string& text)
    : id_(std::stoull(text, nullptr, 10)) {}

ClientServerObject::ClientServerObject() {
    ClientServerObjectRegistry::registerObject(*this);
}

// The identifier base is default-constructed rather than copied from `other`; copying it would
// give two objects one number, and the registry would keep only the first.
ClientServerObject::ClientServerObject(const ClientServerObject& other)
    : SerializationTrait(other), UserInterfacePropertiesPanelTrait(other), UniqueObjectIdentifier() {
    ClientServerObjectRegistry::registerObject(*this);
}

ClientServerObject::~ClientServerObject() {
    ClientServerObjectRegistry::unregisterObject(*this);
}

void ClientServerObject::load(const Properties& /*properties*/) {}

namespace {
// The properties a client may set: the keys of the panel's number fields and toggles (a text element
// shows a text).
std::vector<std::string> editableFields(const PropertiesPanel& panel) {
    std::vector<std::string> fields;
    // Held in a named local so that the JSON being iterated stays alive for the whole loop.
    const Properties widgets = panel.getProperties();
    for (const auto& widget : widgets.getJson()) {
        if (!widget.is_object() || !widget.contains("Field") || !widget["Field"].is_string()) continue;
        // A widget without a "ClassName" is not skipped here and counts as editable.
        if (widget.contains("ClassName") && widget["ClassName"] == "ux.common.TextWidgetElement") continue;
        fields.push_back(widget["Field"].get<std::string>());
    }
    return fields;
}

std::string shownValue(const nlohmann::json& value) {
    // Invalid UTF-8 is replaced instead of making dump throw, so building an error message does
    // not fail on the very value it reports.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > 80) text = text.substr(0, 80) + "...";
    return text;
}
} // namespace

// Goes through the body three times: to check the keys, to merge the values over the saved state,
// and to compare the saved state after load with what was asked. For {"ID": 3, "Order": 5}, "ID"
// is passed over, "Order" must be a panel field, and load receives the full saved properties with
// "Order" replaced by 5.
void ClientServerObject::update(const Properties& changes) {
    const PropertiesPanel panel = getPropertiesPanel();
    const std::string who = fmt::format("object {}{}", getUniqueId(),
                                        panel.getTitle().empty() ? "" : " (" + panel.getTitle() + ")");
    const std::vector<std::string> editable = editableFields(panel);
    const nlohmann::json& body = changes.getJson();
    if (!body.is_object())
        throw std::invalid_argument(fmt::format("update of {}: the body is not an object", who));
    std::vector<std::string> asked;
    for (const auto& [key, value] : body.items()) {
        if (key == "ID") continue;
        if (std::find(editable.begin(), editable.end(), key) == editable.end())
            throw std::invalid_argument(fmt::format(
                "update of {}: it has no property \"{}\" that an update can set (got {}); {}", who, key,
                shownValue(value),
                editable.empty()
                    ? std::string("it takes no update")
                    : fmt::format("the properties it takes: \"{}\"", fmt::join(editable, "\", \""))));
        asked.push_back(fmt::format("\"{}\" = {}", key, shownValue(value)));
    }
    // A body that is empty or holds just "ID" ends here, without a save or a load.
    if (asked.empty()) return;
    Properties before;
    save(before);
    // Starting from the full saved state lets load find the keys the client did not send.
    nlohmann::json merged = before.getJson();
    for (const auto& [key, value] : body.items())
        if (key != "ID") merged[key] = value;
    try {
        load(Properties(merged));
    } catch (const std::exception& refusal) {
        // Whatever standard exception load throws becomes std::invalid_argument, with the object
        // and the requested values put in front of its text.
        throw std::invalid_argument(
            fmt::format("update of {} with {} refused: {}", who, fmt::join(asked, ", "), refusal.what()));
    }
    Properties after;
    save(after);
    for (const auto& [key, value] : body.items()) {
        // Keys that save does not write cannot be checked and are passed over. JSON numbers
        // compare by value, so a requested 5 matches a saved 5.0.
        if (key == "ID" || !after.getJson().contains(key) || after.getJson()[key] == value) continue;
        // The object's load does not take this property: put back what was there.
        const std::string kept = shownValue(after.getJson()[key]);
        try {
            // An exception from this reload is dropped so that the caller still gets the refusal
            // below.
            load(before);
        } catch (...) {
        }
        throw std::invalid_argument(
            fmt::format("update of {}: the property \"{}\" cannot be set to {} by an update (it stays {})",
                        who, key, shownValue(value), kept));
    }
}

void ClientServerObject::save(Properties& properties) const {
    properties.save("ID", getUniqueId());
}

void ClientServerObjectRegistry::registerObject(ClientServerObject& object) {
    std::lock_guard guard(objects_mutex);
    objects().emplace(object.getUniqueId(), &object);
}

ClientServerObject& ClientServerObjectRegistry::getObject(const UniqueObjectIdentifier& id) {
    std::lock_guard guard(objects_mutex);
    return *objects().at(id.getUniqueId());
}

void ClientServerObjectRegistry::unregisterObject(const ClientServerObject& object) {
    std::lock_guard guard(objects_mutex);
    auto& map = objects();
    const auto found = map.find(object.getUniqueId());
    // The pointer is compared because registerObject keeps the first object under a number; a
    // second one with that number must not remove the first one's entry.
    if (found != map.end() && found->second == &object) map.erase(found);
}
