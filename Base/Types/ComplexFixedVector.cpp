/*
 * Gives fem::ComplexVector a fixed length of three, with scaling, printing and JSON conversion.
 * Both JSON directions take their names from componentKeys, so component i is written and read
 * under the same key.
 */
#include "Base/Types/ComplexFixedVector.hpp"

#include "Core/Serialization/Properties.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace {
constexpr std::array<char const*, 3> componentKeys{"X", "Y", "Z"};

std::string componentText(std::complex<double> c) {
    return fmt::format("{} {} {} j", c.real(), c.imag() < 0.0 ? '-' : '+', std::fabs(c.imag()));
}
} // namespace

ComplexFixedVector::ComplexFixedVector() : fem::ComplexVector(3) {}

ComplexFixedVector::ComplexFixedVector(std::complex<double> x, std::complex<double> y, std::complex<double> z)
    : fem::ComplexVector(3) {
    (*this)[0] = x;
    (*this)[1] = y;
    (*this)[2] = z;
}

ComplexFixedVector operator*(std::complex<double> s, ComplexFixedVector const& v) {
    return ComplexFixedVector(s * v[0], s * v[1], s * v[2]);
}

std::ostream& operator<<(std::ostream& out, ComplexFixedVector const& v) {
    return out << fmt::format("[{}, {}, {}]", componentText(v[0]), componentText(v[1]), componentText(v[2]));
}

void to_json(nlohmann::json& json, ComplexFixedVector const& v) {
    json = nlohmann::json::object();
    for (int i = 0; i < 3; ++i)
        json[componentKeys[i]] = {{"Real", v[i].real()}, {"Imag", v[i].imag()}};
}

void from_json(nlohmann::json const& json, ComplexFixedVector& v) {
    // Component i takes slots 2i (real) and 2i + 1 (imaginary), so Z ends up in slots 4 and 5.
    std::array<double, 6> parts{};
    for (int i = 0; i < 3; ++i) {
        auto const& component = json.at(componentKeys[i]);
        // Finite numbers only, as for every number a saved document holds.
        parts[2 * i] = detail::number_from_json<double>(component.at("Real"), "Real");
        parts[2 * i + 1] = detail::number_from_json<double>(component.at("Imag"), "Imag");
    }
    for (int i = 0; i < 3; ++i)
        v[i] = {parts[2 * i], parts[2 * i + 1]};
}
