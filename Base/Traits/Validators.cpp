#include "Base/Traits/Validators.hpp"

#include "Core/Mesh/MeshTopology.hpp"

#include <fmt/format.h>

namespace ostrel::Validators {

Validation validateMarker(ConditionTrait const& condition, ValidationContext const& context) {
    Validation result;
    Marker const& marker = condition.getMarker();
    auto const where = static_cast<ConditionTrait::EntityMask>(marker.getWhere());
    if ((where & condition.supportedEntities()) == 0)
        result.append(
            Validation::Error("The marker is not supported by the condition " + std::string(condition.getName())));
    if (context.topology && !context.topology->isPopulated(marker))
        result.append(Validation::Error(fmt::format("Condition '{}' marker ({}) matches no mesh entities.",
                                                    condition.getName(), join_attribute_names(marker, ", "))));
    return result;
}

bool sameAttributes(Marker const& marker, std::vector<fem::Array<int> const*> const& materialAttributes) {
    std::set<int> covered;
    for (auto const* attributes : materialAttributes)
        for (int k = 0; k < attributes->Size(); ++k)
            covered.insert((*attributes)[k]);
    std::set<int> region;
    auto const& own = marker.getAssociatedAttributes();
    for (int k = 0; k < own.Size(); ++k)
        region.insert(own[k]);
    return covered == region;
}

std::string inconsistentDomainMessage(std::string_view modelName) {
    return fmt::format("ModelManager: Model '{}' has inconsistent domain and material definitions.", modelName);
}

} // namespace ostrel::Validators
