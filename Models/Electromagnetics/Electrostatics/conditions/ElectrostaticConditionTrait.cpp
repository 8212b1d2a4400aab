#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditionTrait.hpp"

#include "Core/Mesh/MeshTopology.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::Electrostatics {

std::optional<MultiPointConstraints>
ElectrostaticConditionTrait::setMultiValueConstraints(GfVariable&) const {
    return std::nullopt;
}

Validation validateMarker(ConditionTrait const& condition, ValidationContext const& context) {
    Validation result;
    Marker const& marker = condition.getMarker();
    auto const where = static_cast<ConditionTrait::EntityMask>(marker.getWhere());
    if ((where & condition.supportedEntities()) == 0)
        result.append(Validation::Error("The marker is not supported by the condition " +
                                        std::string(condition.getName())));
    if (context.topology && !context.topology->isPopulated(marker))
        result.append(
            Validation::Error(fmt::format("Condition '{}' marker ({}) matches no mesh entities.",
                                          condition.getName(), join_attribute_names(marker, ", "))));
    return result;
}

void requireCoefficient(bool present, std::string_view owner, std::string_view name, std::string_view what) {
    if (!present)
        throw std::invalid_argument(fmt::format(
            "{} '{}': no {} was given (null); expected a coefficient function.", owner, name, what));
}

} // namespace ostrel::Electromagnetics::Electrostatics
