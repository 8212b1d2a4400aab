/*
 * Compares the unit text with hand-written strings, including both ends of the exponent range.
 */
#include "Core/Common/Dimension.hpp"

#include <gtest/gtest.h>

TEST(Dimension, UnitText) {
    struct Case {
        Dimension dimension;
        const char* text;
    };
    // Initialisers follow the member order, length before mass, while the text puts kg first.
    // Together the exponents use all ten superscript digits.
    const Case cases[] = {
        {{1, 1, -3, -1, 0, 0}, "kg·m·s⁻³·A⁻¹"},
        {{-2, 1, -2, 0, 0, 0}, "kg·m⁻²·s⁻²"},
        {{0, 0, 1, 0, 0, 0}, "s"},
        {{2, 0, 0, 0, 0, 0}, "m²"},
        {{}, "1"},
        {{0, -10, 0, 0, 0, 0}, "kg⁻¹⁰"},
        {{0, 12, 0, 0, 0, 0}, "kg¹²"},
        {{0, 0, 0, 0, 1, -1}, "K·cd⁻¹"},
        {{0, 0, 0, 0, -128, 0}, "K⁻¹²⁸"},
        {{0, 0, 0, 0, 0, 127}, "cd¹²⁷"},
        {{4, 0, 0, 0, 0, 0}, "m⁴"},
        {{0, 0, 0, 0, 0, 56}, "cd⁵⁶"},
        {{0, 0, 0, 0, 0, 89}, "cd⁸⁹"},
        {{0, 0, 0, 30, 0, 0}, "A³⁰"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_string(c.dimension), c.text);
}
