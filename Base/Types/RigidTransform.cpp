/*
 * Applies, inverts and converts rigid transforms to and from JSON. Points, directions and the
 * inverse's translation all go through row(), so they share one rounding behaviour.
 */
#include "Base/Types/RigidTransform.hpp"

#include <array>
#include <cmath>
#include <string_view>

namespace ostrel::Types {
namespace {
// Row letter first, then column letter.
constexpr std::array<std::string_view, 9> rotationKeys{"XX", "XY", "XZ", "YX", "YY", "YZ", "ZX", "ZY", "ZZ"};
constexpr std::array<std::string_view, 3> translationKeys{"X", "Y", "Z"};

// Only the first product is rounded by itself; each fused step then rounds once. Reordering the
// terms can change the last bits of apply(), rotate() and inverse().
double row(FixedMatrix const& R, int i, double const* x) {
    double sum = R(i, 1) * x[1];
    sum = std::fma(R(i, 0), x[0], sum);
    sum = std::fma(R(i, 2), x[2], sum);
    return sum;
}
} // namespace

FixedVector RigidTransform::apply(double const* x) const {
    return {row(rotation, 0, x) + translation(0), row(rotation, 1, x) + translation(1),
            row(rotation, 2, x) + translation(2)};
}

FixedVector RigidTransform::rotate(double const* v) const {
    return {row(rotation, 0, v), row(rotation, 1, v), row(rotation, 2, v)};
}

RigidTransform inverse(RigidTransform const& transform) {
    RigidTransform result;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            result.rotation(i, j) = transform.rotation(j, i);
    double const* t = transform.translation.GetData();
    // Needs the transposed rotation from the loop above. For a quarter turn about Z with t = (1,
    // 0, 0), row 1 of the transpose is (-1, 0, 0), so the new translation is (0, 1, 0).
    for (int i = 0; i < 3; ++i)
        result.translation(i) = -row(result.rotation, i, t);
    return result;
}

void to_json(nlohmann::json& json, RigidTransform const& transform) {
    nlohmann::json rotation = nlohmann::json::object();
    // k / 3 is the row and k % 3 the column: k = 5 is "YZ", R(1, 2). In FixedMatrix::save the same
    // key means row 2, column 1.
    for (int k = 0; k < 9; ++k)
        rotation[std::string(rotationKeys[k])] = static_cast<double>(transform.rotation(k / 3, k % 3));
    nlohmann::json translation = nlohmann::json::object();
    for (int i = 0; i < 3; ++i)
        translation[std::string(translationKeys[i])] = static_cast<double>(transform.translation(i));
    json = nlohmann::json{{"Rotation", rotation}, {"Translation", translation}};
}

void from_json(nlohmann::json const& json, RigidTransform& transform) {
    auto const& rotation = json.at("Rotation");
    for (int k = 0; k < 9; ++k)
        transform.rotation(k / 3, k % 3) = rotation.at(std::string(rotationKeys[k])).get<double>();
    auto const& translation = json.at("Translation");
    for (int i = 0; i < 3; ++i)
        transform.translation(i) = translation.at(std::string(translationKeys[i])).get<double>();
}

} // namespace ostrel::Types
