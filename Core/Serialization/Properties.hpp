#pragma once
// Properties: the key/value bag every persistent object loads from and saves to.
//
// A thin wrapper of one JSON value (an object of named members in practice) with typed readers
// and writers by key. Strings go through the JSON library's conversions; enumerations are stored
// by the identifier of their value; a SerializationTrait is a nested object; optionals and shared
// pointers are null when empty; vectors and maps become arrays. Objects keep their members sorted,
// so a written document lists keys in byte order. Copies of the JSON value are made without
// recursion (ostrel::document::copy), whatever its depth.
//
// Numbers are read exactly or not at all: an integer target takes only a whole number within its
// range (never a fraction, a boolean or null), a floating-point target only a finite number, and a
// boolean only true or false; anything else raises an error naming the key, the value and what was
// expected. A floating-point value that is not finite is refused when saved, since JSON cannot
// hold it.
//
// A reader whose key is missing reports "Unknown key \"...\" encountered during deserialization."
// on standard error and then refuses the read with an ApplicationException carrying the same
// text, so a document that lacks a member never loads half-filled.
#include "Core/Common/EnumNames.hpp"
#include "Core/Serialization/Document.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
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
#include <utility>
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

/// Numbers and booleans, read through the checks of number_from_json.
template <class T>
concept is_number = std::is_arithmetic_v<T>;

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
[[noreturn]] void throw_not_an_integer(std::string_view key, const nlohmann::json& value,
                                       std::intmax_t lowest, std::uintmax_t highest);
[[noreturn]] void throw_not_a_finite_number(std::string_view key, const nlohmann::json& value);
[[noreturn]] void throw_non_finite_save(std::string_view key, long double value);

/// The value as a T, exactly: see the header comment of Properties. Text, arrays and objects
/// raise the JSON library's type error, as for any plain value of the wrong JSON type.
template <is_number T>
T number_from_json(const nlohmann::json& value, std::string_view key) {
    if constexpr (std::is_same_v<T, bool>) {
        return value.get<bool>(); // the library takes nothing but true and false
    } else if constexpr (std::is_integral_v<T>) {
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (std::in_range<T>(number)) return static_cast<T>(number);
        } else if (value.is_number_integer()) {
            const auto number = value.get<std::int64_t>();
            if (std::in_range<T>(number)) return static_cast<T>(number);
        } else if (value.is_number_float()) {
            // A whole number written with a fraction or an exponent (3.0, 1e3) within the range of T.
            const double number = value.get<double>();
            const double bound = std::ldexp(1.0, std::numeric_limits<T>::digits);
            const double lowest = std::is_signed_v<T> ? -bound : 0.0;
            if (std::isfinite(number) && std::trunc(number) == number && number >= lowest && number < bound)
                return static_cast<T>(number);
        } else if (!value.is_null() && !value.is_boolean()) {
            return value.get<T>();
        }
        throw_not_an_integer(key, value, static_cast<std::intmax_t>(std::numeric_limits<T>::min()),
                             static_cast<std::uintmax_t>(std::numeric_limits<T>::max()));
    } else {
        if (value.is_number()) {
            // Read as a double and narrowed only within range (1e300 is no float).
            const double number = value.get<double>();
            if (std::isfinite(number) && std::abs(number) <= std::numeric_limits<T>::max())
                return static_cast<T>(number);
        } else if (!value.is_null() && !value.is_boolean()) {
            return value.get<T>();
        }
        throw_not_a_finite_number(key, value);
    }
}
} // namespace detail

/// A std::map or std::unordered_map from string to shared pointer.
template <class T>
concept IsKeyValueContainer = detail::is_key_value_container<T>::value;

class Properties {
public:
    Properties() = default;
    explicit Properties(const nlohmann::json& json);
    explicit Properties(nlohmann::json&& json) : json_(std::move(json)) {}
    Properties(const Properties& other);
    Properties(Properties&& other) noexcept = default;
    Properties& operator=(const Properties& other);
    Properties& operator=(Properties&& other) noexcept = default;
    ~Properties() = default;

    /// A Properties holding null.
    static Properties empty() { return Properties(); }

    nlohmann::json& getJson() { return json_; }
    const nlohmann::json& getJson() const { return json_; }

    /// True only when the value is an object with a member of that name.
    bool hasKey(std::string_view key) const;

    /// Sets the member (replacing); null becomes an empty object first; an array or a scalar
    /// raises the JSON library's type error.
    void save(std::string_view key, const nlohmann::json& value);
    void save(std::string_view key, nlohmann::json&& value);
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
    static nlohmann::json to_json_value(const E& value, std::string_view key);
    /// A plain value, an enumeration or a nested object read from one JSON value.
    template <class E>
    static E element_from_json(const nlohmann::json& element, std::string_view key);

    nlohmann::json json_;
};

/// "Properties:" then one line per member: key, " : ", the value as compact JSON.
std::ostream& operator<<(std::ostream& out, const Properties& properties);

// ------------------------------------------------------------------------------------------------

template <class E>
nlohmann::json Properties::to_json_value(const E& value, std::string_view key) {
    if constexpr (std::is_same_v<E, Properties>) {
        return Properties(value).json_;
    } else if constexpr (std::is_enum_v<E>) {
        return std::string(ostrel::enum_name(value));
    } else if constexpr (detail::is_shared_ptr<E>::value) {
        if (!value) return nullptr;
        Properties child;
        detail::as_serializable(*value).save(child);
        return std::move(child.json_);
    } else if constexpr (detail::is_optional<E>::value) {
        if (!value) return nullptr;
        return to_json_value(*value, key);
    } else if constexpr (Serializable<E>) {
        Properties child;
        value.save(child);
        return std::move(child.json_);
    } else if constexpr (std::is_floating_point_v<E>) {
        if (!std::isfinite(value)) detail::throw_non_finite_save(key, value);
        return nlohmann::json(value);
    } else {
        return nlohmann::json(value);
    }
}

template <class E>
E Properties::element_from_json(const nlohmann::json& element, std::string_view key) {
    if constexpr (Serializable<E>) {
        return E(Properties(element));
    } else if constexpr (std::is_enum_v<E>) {
        const auto text = element.get<std::string>();
        const auto parsed = ostrel::enum_cast<E>(text);
        if (!parsed) detail::throw_unknown_enum_value(ostrel::enum_type_name<E>(), text, key);
        return *parsed;
    } else if constexpr (detail::is_number<E>) {
        return detail::number_from_json<E>(element, key);
    } else if constexpr (std::is_same_v<E, nlohmann::json>) {
        return ostrel::document::copy(element);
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
        target = element_from_json<T>(value, key);
    } else if constexpr (detail::is_optional<T>::value) {
        using V = typename T::value_type;
        if (value.is_null()) {
            target.reset();
        } else if constexpr (Serializable<V>) {
            target.reset();
            target.emplace();
            target->load(Properties(value));
        } else {
            target = element_from_json<V>(value, key);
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
                result.push_back(element_from_json<V>(element, key));
            }
        }
        target = std::move(result);
    } else if constexpr (Serializable<T>) {
        target.load(Properties(value));
    } else {
        target = element_from_json<T>(value, key);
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
            list.push_back(to_json_value(element, key));
        }
        save(key, list);
    } else if constexpr (IsKeyValueContainer<T>) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [name, object] : value) {
            if (!object) detail::throw_empty_list_entry(key);
            list.push_back(to_json_value(object, key));
        }
        save(key, list);
    } else {
        save(key, to_json_value(value, key));
    }
}
