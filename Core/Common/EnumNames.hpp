#pragma once
// Names of enumerators without a hand-written table.
//
// Enumerations are saved by the identifier of their value ("HILBERT", "Volume", ...) and named in
// messages by their bare type name ("MeshOrdering"). Both are read off the compiler's description
// of a template instantiation (__PRETTY_FUNCTION__), scanning the values in a range that covers
// every enumeration of the framework (-128 .. 256, clipped to the underlying type). A type needing
// a wider range specialises `ostrel::EnumRange`.
#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel {

/// The scanned range of an enumeration's values; specialise for wider enumerations.
template <class E>
struct EnumRange {
    static constexpr long long min = -128;
    static constexpr long long max = 256;
};

namespace detail {

// Extracts the text after "<marker> = " up to the end of the template argument list.
constexpr std::string_view pretty_argument(std::string_view pretty, std::string_view marker) {
    const auto start = pretty.find(marker);
    if (start == std::string_view::npos) return {};
    pretty.remove_prefix(start + marker.size());
    const auto end = pretty.find_first_of(";]");
    return pretty.substr(0, end);
}

constexpr std::string_view strip_scope(std::string_view name) {
    const auto colon = name.rfind("::");
    return colon == std::string_view::npos ? name : name.substr(colon + 2);
}

template <auto V>
constexpr std::string_view enumerator_name() {
    constexpr std::string_view text = pretty_argument(__PRETTY_FUNCTION__, "V = ");
    // A value that is not an enumerator is shown as a cast: "(Type)5".
    if constexpr (text.empty() || text.front() == '(' || text.front() == '-' ||
                  (text.front() >= '0' && text.front() <= '9')) {
        return {};
    } else {
        return strip_scope(text);
    }
}

template <class E>
constexpr std::string_view enum_type_name_raw() {
    return strip_scope(pretty_argument(__PRETTY_FUNCTION__, "E = "));
}

template <class E>
struct EnumBounds {
    using U = std::underlying_type_t<E>;
    static constexpr long long lo =
        std::max<long long>(EnumRange<E>::min, static_cast<long long>(std::numeric_limits<U>::min()));
    static constexpr long long hi = std::min<long long>(
        EnumRange<E>::max, static_cast<long long>(std::min<unsigned long long>(
                               std::numeric_limits<U>::max(), std::numeric_limits<long long>::max())));
    static constexpr std::size_t count = static_cast<std::size_t>(hi - lo + 1);
};

template <class E, std::size_t... Is>
constexpr auto scan_enumerators(std::index_sequence<Is...>) {
    using U = std::underlying_type_t<E>;
    return std::array<std::string_view, sizeof...(Is)>{
        enumerator_name<static_cast<E>(static_cast<U>(EnumBounds<E>::lo + static_cast<long long>(Is)))>()...};
}

template <class E>
struct EnumTable {
    static constexpr auto names = scan_enumerators<E>(std::make_index_sequence<EnumBounds<E>::count>{});
};

} // namespace detail

/// The enumeration's name without namespace or enclosing class ("MeshOrdering", "Kind").
template <class E>
requires std::is_enum_v<E>
constexpr std::string_view enum_type_name() {
    return detail::enum_type_name_raw<E>();
}

/// The identifier of an enumerator as written in the source; empty for a value that is none.
template <class E>
requires std::is_enum_v<E>
constexpr std::string_view enum_name(E value) {
    using B = detail::EnumBounds<E>;
    const auto v = static_cast<long long>(static_cast<std::underlying_type_t<E>>(value));
    if (v < B::lo || v > B::hi) return {};
    return detail::EnumTable<E>::names[static_cast<std::size_t>(v - B::lo)];
}

/// The enumerator whose identifier is exactly `name` (case-sensitive), if there is one.
template <class E>
requires std::is_enum_v<E>
constexpr std::optional<E> enum_cast(std::string_view name) {
    using B = detail::EnumBounds<E>;
    const auto& names = detail::EnumTable<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty() && names[i] == name)
            return static_cast<E>(static_cast<std::underlying_type_t<E>>(B::lo + static_cast<long long>(i)));
    return std::nullopt;
}

/// Every enumerator in ascending order of value.
template <class E>
requires std::is_enum_v<E> std::vector<E> enum_values() {
    using B = detail::EnumBounds<E>;
    std::vector<E> values;
    const auto& names = detail::EnumTable<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty())
            values.push_back(
                static_cast<E>(static_cast<std::underlying_type_t<E>>(B::lo + static_cast<long long>(i))));
    return values;
}

} // namespace ostrel
