#pragma once
// Checks that models and conditions share when they validate their setup: a condition's marker must be
// of a kind it supports and reach some mesh entity, the materials of a model must cover exactly the
// model's region, and a model gathers the issues of all its conditions.
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Models/ModelTrait.hpp"

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::Validators {

/// "The marker is not supported by the condition <name>" when the marker's kind is not among the
/// condition's supported entities; then "Condition '<name>' marker (<sets>) matches no mesh entities."
/// when the pass has a topology and no mesh entity carries one of the marker's attributes.
Validation validateMarker(ConditionTrait const& condition, ValidationContext const& context);

/// The union of the materials' attributes against the marker's attributes, as sets.
bool sameAttributes(Marker const& marker, std::vector<fem::Array<int> const*> const& materialAttributes);

std::string inconsistentDomainMessage(std::string_view modelName);

/// One error "ModelManager: Model '<model>' has inconsistent domain and material definitions." when the
/// materials together do not cover exactly the attributes of the marker; no issue otherwise.
template <class Material>
Validation validateMatchingDomains(Marker const& marker, std::vector<std::shared_ptr<Material>> const& materials,
                                   std::string_view modelName) {
    std::vector<fem::Array<int> const*> attributes;
    attributes.reserve(materials.size());
    for (auto const& material : materials)
        if (material) attributes.push_back(&material->getAttributes());
    if (sameAttributes(marker, attributes)) return {};
    return Validation::Error(inconsistentDomainMessage(modelName));
}

/// The issues of every condition's own validate, in list order.
template <class Condition>
Validation validateEach(std::vector<std::shared_ptr<Condition>> const& conditions, ValidationContext const& context) {
    Validation result;
    for (auto const& condition : conditions)
        if (condition) result.append(condition->validate(context));
    return result;
}

} // namespace ostrel::Validators
