/*
 * Maps class keys to creators and builds saved objects through that map. Registration fills it
 * through the one shared instance; create looks a key up there and hands the properties to the
 * creator it finds. The helpers at the end serve restoreRequired and restoreList, which fetch a
 * member with memberOf, test its JSON type, and call a refuse function to raise an error naming
 * the key and the kind of value found.
 */
#include "Core/Serialization/Serialization.hpp"

#include <deque>

Serialization::Serialization() {
    creators_.max_load_factor(1.0f);
}

Serialization& Serialization::getInstance() {
    // Built on the first call, so a registration that runs while another source file's statics are
    // being initialized finds a ready map, whatever the order of those files.
    static Serialization instance;
    return instance;
}

bool Serialization::registerClass(std::string_view key, Creator creator) {
    // Checked before the key is stored, so a refused duplicate adds neither a string nor a map
    // entry.
    if (creators_.contains(key))
        throw ApplicationException("Class \"{}\" has already been registered with the serialization factory.",
                                   key);
    // The registry owns its keys: a class registered under a temporary name keeps its key after the
    // caller's string is gone. A deque never moves the strings it holds, so the views stay valid.
    static std::deque<std::string> keys;
    creators_.emplace(std::string_view(keys.emplace_back(key)), std::move(creator));
    return true;
}

std::shared_ptr<SerializableObject> Serialization::create(const std::string& key,
                                                          const Properties& properties) {
    const auto& creators = getInstance().creators_;
    const auto found = creators.find(std::string_view(key));
    if (found == creators.end())
        throw ApplicationException("Unknown class name encountered during deserialization: \"{}\".", key);
    return found->second(properties);
}

bool Serialization::isRegistered(std::string_view key) {
    return getInstance().creators_.contains(key);
}

namespace {
const char* kind_of(const nlohmann::json& value) {
    if (value.is_null()) return "null";
    if (value.is_object()) return "an object";
    if (value.is_array()) return "a list";
    // What remains is a string, a number or a boolean.
    return "a single value";
}
} // namespace

const nlohmann::json& Serialization::memberOf(const Properties& parent, std::string_view key) {
    if (!parent.getJson().is_object()) {
        Properties::raise_key_not_found_error(key);
        // The JSON library's own error for a string index into a non-object (type error 305).
        return parent.getJson()[std::string(key)];
    }
    if (!parent.hasKey(key)) {
        Properties::raise_key_not_found_error(key);
        throw ApplicationException("Unknown key \"{}\" encountered during deserialization.", key);
    }
    // The reference points into the parent's own tree, so the parent must outlive it and stay
    // unchanged meanwhile.
    return *parent.getJson().find(std::string(key));
}

void Serialization::refuseMember(const nlohmann::json& value, std::string_view key) {
    throw ApplicationException("The saved document holds {} under \"{}\", where a saved object with a "
                               "\"ClassName\" is expected.",
                               kind_of(value), key);
}

void Serialization::refuseList(const nlohmann::json& value, std::string_view key) {
    throw ApplicationException("The saved document holds {} under \"{}\", where a list of saved objects is "
                               "expected.",
                               kind_of(value), key);
}

void Serialization::refuseListEntry(const nlohmann::json& value, std::string_view key) {
    throw ApplicationException(
        "The saved list \"{}\" holds {}, where only saved objects with a \"ClassName\" "
        "are expected.",
        key, kind_of(value));
}
