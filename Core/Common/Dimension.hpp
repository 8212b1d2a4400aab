#pragma once
// Dimension: the physical dimension of a quantity as the exponents of the SI base units, and its
// unit text in SI symbols (kg·m·s⁻³·A⁻¹ for an electric field, "1" when dimensionless).
#include <cstdint>
#include <string>

struct Dimension {
    std::int8_t length = 0;            // m
    std::int8_t mass = 0;              // kg
    std::int8_t time = 0;              // s
    std::int8_t current = 0;           // A
    std::int8_t temperature = 0;       // K
    std::int8_t luminousIntensity = 0; // cd

    friend bool operator==(const Dimension&, const Dimension&) = default;
};

/// The unit text: factors in the order kg, m, s, A, K, cd joined by a middle dot, exponents other
/// than 1 written as superscripts; "1" when every exponent is zero.
std::string to_string(const Dimension& dimension);
