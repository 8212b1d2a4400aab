#pragma once
// ApplicationException: the framework's error for conditions a user can cause (an unknown class
// key, a wrong model name, a failed check). Its text is the message alone; the place that raised
// it travels along as a std::source_location for debugging.
#include <fmt/format.h>

#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace detail {
/// A format text checked against its arguments at compile time, together with the location of
/// the code that wrote it. A string literal converts implicitly, so raise sites pass a literal.
template <class... Args>
struct FormatLoc {
    fmt::format_string<Args...> format;
    std::source_location location;

    template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
    consteval FormatLoc(const S& text, std::source_location where = std::source_location::current())
        : format(text), location(where) {}
};
} // namespace detail

class ApplicationException : public std::runtime_error {
public:
    explicit ApplicationException(const std::string& message,
                                  std::source_location where = std::source_location::current());

    /// Formats the message from the text and the arguments ("{}" fields, "{:.3e}" and so on).
    template <class... Args>
    requires(sizeof...(Args) > 0)
        ApplicationException(detail::FormatLoc<std::type_identity_t<Args>...> text, Args&&... args)
        : ApplicationException(fmt::format(text.format, std::forward<Args>(args)...), text.location) {}

    /// Where the exception was raised (not part of `what()`).
    const std::source_location& location() const noexcept { return location_; }

private:
    std::source_location location_;
};
