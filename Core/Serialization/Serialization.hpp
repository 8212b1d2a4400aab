#pragma once
// Serialization: the process-wide factory that re-creates persistent objects from their saved
// "ClassName". Each persistent class registers its key once, from its own source file:
//
//     [[maybe_unused]] static bool registered = Serialization::registerClass<MyClass>("MyClass");
//
// Keys are kept as views: pass string literals or file-level constants.
#include "Core/Common/ApplicationException.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <fmt/format.h>

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/// A class the factory can build: a SerializableObject constructible from its Properties.
template <class T>
concept IsSerializableObject =
    std::derived_from<T, SerializableObject> && std::constructible_from<T, const Properties&>;

class Serialization {
public:
    using Creator = std::function<std::shared_ptr<SerializableObject>(const Properties&)>;

    /// The single factory, created empty on first use.
    static Serialization& getInstance();

    /// Adds a creator under the key; a key registered before raises ApplicationException.
    bool registerClass(std::string_view key, Creator creator);

    /// Registers a creator that builds a new T from the properties.
    template <IsSerializableObject T>
    static bool registerClass(std::string_view key) {
        return getInstance().registerClass(
            key, [](const Properties& properties) -> std::shared_ptr<SerializableObject> {
                return std::make_shared<T>(properties);
            });
    }

    /// Builds the object registered under the key; an unknown key raises ApplicationException.
    static std::shared_ptr<SerializableObject> create(const std::string& key, const Properties& properties);

    /// True when a creator is registered under the key.
    static bool isRegistered(std::string_view key);

    /// Re-creates a polymorphic member from the nested object under the key, by its "ClassName".
    /// Null empties the member; an object that is not a T raises std::runtime_error.
    template <class T>
    static void restore(const Properties& parent, std::shared_ptr<T>& member, std::string_view key) {
        Properties child;
        parent.load(child, key);
        if (child.getJson().is_null()) {
            member.reset();
            return;
        }
        std::string className;
        child.load(className, "ClassName");
        member = std::dynamic_pointer_cast<T>(create(className, child));
        if (!member)
            throw std::runtime_error(fmt::format("Could not restore object of type \"{}\".", className));
    }

    /// Like restore, for a member that must exist: null, a missing key or anything but an object
    /// raises an error naming the key, and the member is left as it was.
    template <class T>
    static void restoreRequired(const Properties& parent, std::shared_ptr<T>& member, std::string_view key) {
        const nlohmann::json& saved = memberOf(parent, key);
        if (!saved.is_object()) refuseMember(saved, key);
        std::shared_ptr<T> restored;
        restore(parent, restored, key);
        member = std::move(restored);
    }

    /// Re-creates each object of the list under the key, by its "ClassName". A missing key, or
    /// anything but a list of objects, raises an error naming the key; an object that is not a T
    /// raises std::runtime_error.
    template <class T>
    static std::vector<std::shared_ptr<T>> restoreList(const Properties& parent, std::string_view key) {
        const nlohmann::json& saved = memberOf(parent, key);
        if (!saved.is_array()) refuseList(saved, key);
        std::vector<std::shared_ptr<T>> objects;
        objects.reserve(saved.size());
        for (const auto& element : saved) {
            if (!element.is_object()) refuseListEntry(element, key);
            const Properties child(element);
            std::string className;
            child.load(className, "ClassName");
            auto object = std::dynamic_pointer_cast<T>(create(className, child));
            if (!object)
                throw std::runtime_error(fmt::format("Could not restore object of type \"{}\".", className));
            objects.push_back(std::move(object));
        }
        return objects;
    }

private:
    Serialization();
    /// The member under the key, after reporting and refusing a missing one.
    static const nlohmann::json& memberOf(const Properties& parent, std::string_view key);
    [[noreturn]] static void refuseMember(const nlohmann::json& value, std::string_view key);
    [[noreturn]] static void refuseList(const nlohmann::json& value, std::string_view key);
    [[noreturn]] static void refuseListEntry(const nlohmann::json& value, std::string_view key);

    std::unordered_map<std::string_view, Creator> creators_;
};
