/*
 * Supplies the default of no multi-point rows and the shared null check, which throws
 * std::invalid_argument with the owner's type, the object's name and the missing quantity in its
 * message.
 */
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditionTrait.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::Electrostatics {

std::optional<MultiPointConstraints>
ElectrostaticConditionTrait::setMultiValueConstraints(GfVariable&) const {
    return std::nullopt;
}

void requireCoefficient(bool present, std::string_view owner, std::string_view name, std::string_view what) {
    if (!present)
        throw std::invalid_argument(fmt::format(
            "{} '{}': no {} was given (null); expected a coefficient function.", owner, name, what));
}

} // namespace ostrel::Electromagnetics::Electrostatics
