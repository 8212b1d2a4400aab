/*
 * Builds the unit text factor by factor in one string, whose emptiness decides whether a separator
 * is due and, at the end, whether "1" is returned.
 */
#include "Core/Common/Dimension.hpp"

#include <string_view>

namespace {
// Each superscript takes several bytes in UTF-8, so entries are strings, not chars.
constexpr std::string_view superscript_digits[] = {"⁰", "¹", "²", "³", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹"};

void append_unit(std::string& text, std::string_view symbol, std::int8_t exponent) {
    if (exponent == 0) return;
    if (!text.empty()) text += "·";
    text += symbol;
    if (exponent == 1) return;
    if (exponent == -1) {
        text += "⁻¹";
        return;
    }
    // Widened to int because -128 has no positive counterpart in std::int8_t.
    int value = exponent;
    if (value < 0) {
        text += "⁻";
        value = -value;
    }
    const std::string digits = std::to_string(value);
    for (const char digit : digits)
        text += superscript_digits[digit - '0'];
}
} // namespace

std::string to_string(const Dimension& dimension) {
    std::string text;
    append_unit(text, "kg", dimension.mass);
    append_unit(text, "m", dimension.length);
    append_unit(text, "s", dimension.time);
    append_unit(text, "A", dimension.current);
    append_unit(text, "K", dimension.temperature);
    append_unit(text, "cd", dimension.luminousIntensity);
    return text.empty() ? "1" : text;
}
