#pragma once
// Properties: the key/value bag every persistent object loads from and saves to.
//
// A thin wrapper of one JSON value (an object of named members in practice) with typed readers
// and writers by key. Numbers, booleans and strings go through the JSON library's conversions;
// enumerations are stored by the identifier of their value; a SerializationTrait is a nested
// object; optionals and shared pointers are null when empty; vectors and maps become arrays.
// Objects keep their members sorted, so a written document lists keys in byte order.
//
// A reader whose key is missing reports "Unknown key \"...\" encountered during deserialization."
// on standard error and then refuses the read with an ApplicationException carrying the same
// text, so a document that lacks a member never loads half-filled.
#include "Core/Common/EnumNames.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

class Properties;

/// Read and written as a nested object.
template <class T>
concept Serializable = std::derived_from<T, SerializationTrait>;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_key_value_container : std::false_type {};
template <class T, class C, class A>
struct is_key_value_container<std::map<std::string, std::shared_ptr<T>, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct is_key_value_container<std::unordered_map<std::string, std::shared_ptr<T>, H, E, A>> : std::true_type {
};

/// The object behind a pointer as something that can save itself; std::bad_cast when it cannot.
template <class T>
const SerializationTrait& as_serializable(const T& object) {
    if constexpr (std::is_base_of_v<SerializationTrait, T>) {
        return object;
    } else {
        return dynamic_cast<const SerializationTrait&>(object);
    }
}

[[noreturn]] void throw_unknown_enum_value(std::string_view type, const std::string& value,
                                           std::string_view key);
[[noreturn]] void throw_empty_list_entry(std::string_view key);
} // namespace detail

/// A std::map or std::unordered_map from string to shared pointer.
template <class T>
concept IsKeyValueContainer = detail::is_key_value_container<T>::value;

class Properties {
public:
    Properties() = default;
    explicit Properties(const nlohmann::json& json) : json_(json) {}

    /// A Properties holding null.
    static Properties empty() { return Properties(); }

    nlohmann::json& getJson() { return json_; }
    const nlohmann::json& getJson() const { return json_; }

    /// True only when the value is an object with a member of that name.
    bool hasKey(std::string_view key) const;

    /// Sets the member (replacing); null becomes an empty object first; an array or a scalar
    /// raises the JSON library's type error.
    void save(std::string_view key, const nlohmann::json& value);
    /// Stores what the child writes into a fresh Properties.
    void save(std::string_view key, const SerializationTrait& child);

    /// Writes "Unknown key \"<key>\" encountered during deserialization." to standard error.
    static void raise_key_not_found_error(std::string_view key);

    /// Fills the target from the member under the key.
    template <class T>
    void load(T& target, std::string_view key) const;

    /// Sets the member under the key from the value.
    template <class T>
    requires(!std::is_convertible_v<const T&, const SerializationTrait&> &&
             !std::is_same_v<std::remove_cvref_t<T>, nlohmann::json>) void save(std::string_view key,
                                                                                const T& value);

private:
    /// The member under the key, after reporting and refusing a missing one.
    const nlohmann::json& member(std::string_view key) const;

    template <class E>
    static nlohmann::json to_json_value(const E& value);
    template <class E>
    static E element_from_json(const nlohmann::json& element);

    nlohmann::json json_;
};

/// "Properties:" then one line per member: key, " : ", the value as compact JSON.
std::ostream& operator<<(std::ostream& out, const Properties& properties);

// ------------------------------------------------------------------------------------------------

template <class E>
nlohmann::json Properties::to_json_value(const E& value) {
    if constexpr (std::is_same_v<E, Properties>) {
        return value.getJson();
    } else if constexpr (std::is_enum_v<E>) {
        return std::string(ostrel::enum_name(value));
    } else if constexpr (detail::is_shared_ptr<E>::value) {
        if (!value) return nullptr;
        Properties child;
        detail::as_serializable(*value).save(child);
        return child.json_;
    } else if constexpr (detail::is_optional<E>::value) {
        if (!value) return nullptr;
        return to_json_value(*value);
    } else if constexpr (Serializable<E>) {
        Properties child;
        value.save(child);
        return child.json_;
    } else {
        return nlohmann::json(value);
    }
}

template <class E>
E Properties::element_from_json(const nlohmann::json& element) {
    if constexpr (Serializable<E>) {
        return E(Properties(element));
    } else {
        return element.get<E>();
    }
}

template <class T>
void Properties::load(T& target, std::string_view key) const {
    const nlohmann::json& value = member(key);
    if constexpr (std::is_same_v<T, Properties>) {
        target = Properties(value);
    } else if constexpr (std::is_enum_v<T>) {
        const auto text = value.get<std::string>();
        const auto parsed = ostrel::enum_cast<T>(text);
        if (!parsed) detail::throw_unknown_enum_value(ostrel::enum_type_name<T>(), text, key);
        target = *parsed;
    } else if constexpr (detail::is_optional<T>::value) {
        using V = typename T::value_type;
        if (value.is_null()) {
            target.reset();
        } else if constexpr (Serializable<V>) {
            target.reset();
            target.emplace();
            target->load(Properties(value));
        } else {
            target = value.get<V>();
        }
    } else if constexpr (detail::is_vector<T>::value) {
        using V = typename T::value_type;
        // A scalar is read as a one-element list and null as an empty one, after a report.
        if (!value.is_array()) raise_key_not_found_error(key);
        T result;
        result.reserve(value.size());
        for (const auto& element : value) {
            if constexpr (detail::is_shared_ptr<V>::value) {
                using P = typename V::element_type;
                result.push_back(std::make_shared<P>(Properties(element)));
            } else {
                result.push_back(element_from_json<V>(element));
            }
        }
        target = std::move(result);
    } else if constexpr (Serializable<T>) {
        target.load(Properties(value));
    } else {
        target = value.get<T>();
    }
}

template <class T>
requires(!std::is_convertible_v<const T&, const SerializationTrait&> &&
         !std::is_same_v<std::remove_cvref_t<T>, nlohmann::json>) void Properties::save(std::string_view key,
                                                                                        const T& value) {
    if constexpr (detail::is_vector<T>::value) {
        using V = typename T::value_type;
        nlohmann::json list = nlohmann::json::array();
        for (const auto& element : value) {
            if constexpr (detail::is_shared_ptr<V>::value) {
                if (!element) detail::throw_empty_list_entry(key);
            }
            list.push_back(to_json_value(element));
        }
        save(key, list);
    } else if constexpr (IsKeyValueContainer<T>) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [name, object] : value) {
            if (!object) detail::throw_empty_list_entry(key);
            list.push_back(to_json_value(object));
        }
        save(key, list);
    } else {
        save(key, to_json_value(value));
    }
}
