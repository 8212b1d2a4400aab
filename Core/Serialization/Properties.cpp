/*
 * Implements the untemplated half of a JSON key/value wrapper: copying, lookup, storing and error
 * texts. The other save overloads end in the one taking an rvalue, which puts the value into
 * json_. Typed reads go through member, which returns an existing member or throws. The detail
 * functions build the exceptions that the header's templates raise.
 */
#include "Core/Serialization/Properties.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Assert.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ios>

namespace {
std::string key_not_found_text(std::string_view key) {
    return fmt::format("Unknown key \"{}\" encountered during deserialization.", key);
}
} // namespace

Properties::Properties(const nlohmann::json& json) : json_(ostrel::document::copy(json)) {}

Properties::Properties(const Properties& other) : json_(ostrel::document::copy(other.json_)) {}

Properties& Properties::operator=(const Properties& other) {
    // Self-assignment would only copy the whole tree onto itself.
    if (this != &other) json_ = ostrel::document::copy(other.json_);
    return *this;
}

bool Properties::hasKey(std::string_view key) const {
    return json_.is_object() && json_.find(std::string(key)) != json_.end();
}

void Properties::save(std::string_view key, const nlohmann::json& value) {
    // The copy is a temporary, so this picks the rvalue overload rather than calling itself.
    save(key, ostrel::document::copy(value));
}

void Properties::save(std::string_view key, nlohmann::json&& value) {
    // operator[] turns null into an object and refuses arrays and scalars (type error 305).
    json_[std::string(key)] = std::move(value);
}

void Properties::save(std::string_view key, const SerializationTrait& child) {
    // Starts as null, so a child that saves nothing is stored as null, not as an empty object.
    Properties properties;
    child.save(properties);
    save(key, std::move(properties.json_));
}

void Properties::raise_key_not_found_error(std::string_view key) {
    assert_with_message(false, key_not_found_text(key));
}

// The reference points into json_ and lasts only until that member is replaced or the object goes
// away.
const nlohmann::json& Properties::member(std::string_view key) const {
    const std::string name(key);
    if (!json_.is_object()) {
        raise_key_not_found_error(key);
        // The JSON library's own error for a string index into a non-object (type error 305).
        return json_[name];
    }
    const auto found = json_.find(name);
    if (found == json_.end()) {
        raise_key_not_found_error(key);
        throw ApplicationException(key_not_found_text(key));
    }
    return *found;
}

std::ostream& operator<<(std::ostream& out, const Properties& properties) {
    out << "Properties:\n";
    // A null value has no items and prints the heading alone.
    for (const auto& item : properties.getJson().items()) {
        out << std::left << item.key() << " : " << item.value().dump() << "\n";
    }
    return out;
}

void detail::throw_unknown_enum_value(std::string_view type, const std::string& value, std::string_view key) {
    throw std::runtime_error(
        fmt::format("Properties::load: unknown {} value '{}' for key '{}'.", type, value, key));
}

// Raised for a null shared pointer in a vector or map being saved; a lone null pointer is stored
// as null instead.
void detail::throw_empty_list_entry(std::string_view key) {
    throw ApplicationException("Properties::save: the list under key '{}' holds an empty object; only "
                               "existing objects can be saved.",
                               key);
}

namespace {
// A value as an error message shows it: scalars as JSON text (long text cut), containers by kind.
std::string jsonExcerpt(const nlohmann::json& value) {
    // Containers are not dumped, so a large or deeply nested value neither floods the message nor
    // recurses.
    if (value.is_object()) return "{...}";
    if (value.is_array()) return "[...]";
    // The library would print these as null, hiding whether the value was nan or inf.
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        return fmt::format("{}", value.get<double>());
    // Invalid UTF-8 is replaced rather than raised, so building the message does not throw a type
    // error in place of the real one.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    constexpr std::size_t longest = 60;
    if (text.size() > longest) text = text.substr(0, longest) + "...";
    return text;
}
} // namespace

// For example, 300 read into a std::uint8_t gives "the value 300 ... is not an integer from 0 to
// 255".
void detail::throw_not_an_integer(std::string_view key, const nlohmann::json& value, std::intmax_t lowest,
                                  std::uintmax_t highest) {
    throw ApplicationException("Properties::load: the value {} for key '{}' is not an integer from {} to {}.",
                               jsonExcerpt(value), key, lowest, highest);
}

void detail::throw_not_a_finite_number(std::string_view key, const nlohmann::json& value) {
    throw ApplicationException("Properties::load: the value {} for key '{}' is not a finite number.",
                               jsonExcerpt(value), key);
}

// Takes the widest floating type so that one function serves them all; narrowing to double for the
// message keeps nan and infinity as they are.
void detail::throw_non_finite_save(std::string_view key, long double value) {
    throw ApplicationException(
        "Properties::save: the value {} for key '{}' is not finite; only finite numbers "
        "can be saved.",
        static_cast<double>(value), key);
}
