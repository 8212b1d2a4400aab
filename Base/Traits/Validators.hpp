#pragma once
// Checks that models and conditions share when they validate their setup: a condition's marker must be
// of a kind it supports and reach some mesh entity, the materials of a model must cover exactly the
// model's region (each attribute once), conditions that prescribe the same thing must not meet on one
// attribute, a material's marker must select volumes, and a model gathers the issues of all its
// conditions.
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Models/ModelTrait.hpp"

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class MeshTopology;

namespace ostrel::Validators {

/// "The marker is not supported by the condition <name>" when the marker's kind is not among the
/// condition's supported entities; then "Condition '<name>' marker (<sets>) matches no mesh entities."
/// when the pass has a topology and no mesh entity carries one of the marker's attributes.
Validation validateMarker(ConditionTrait const& condition, ValidationContext const& context);
/// The same checks for any marker of a condition (an interface condition's second side, say).
Validation validateMarker(std::string_view name, Marker const& marker, ConditionTrait::EntityMask supported,
                          ValidationContext const& context);

/// The names of the marker's attribute sets, or its attribute numbers when it names none.
std::string describeMarker(Marker const& marker);

/// Refuses (std::invalid_argument) a marker that does not select volumes:
/// "<subject> needs a volume marker (@ Vol), got a <kind> marker (<sets>)."
void requireVolume(std::string_view subject, Marker const& marker);

/// Refuses (std::invalid_argument) a material whose marker does not select volumes:
/// "<owner>: material '<name>' needs a volume marker (@ Vol), got a <kind> marker (<sets>)."
void requireVolumeMarker(std::string_view owner, std::string_view name, Marker const& marker);

/// Refuses (std::invalid_argument) a model region that is not a volume marker (a boundary marker
/// given where the model's domain is expected): "<model>: the model's region needs a volume marker
/// (@ Vol), got a <kind> marker (<sets>)."
void requireVolumeRegion(std::string_view model, Marker const& region);

/// Runs `make`, which builds a property of the material `name` (a method made from a plain number, say);
/// a refusal of the value (std::invalid_argument) is raised again with "<owner> '<name>': " before its
/// text, so the message names the material as well as the property and the value.
template <class Make>
auto namingMaterial(std::string_view owner, std::string_view name, Make&& make) -> decltype(make()) {
    try {
        return make();
    } catch (std::invalid_argument const& refusal) {
        throw std::invalid_argument(std::string(owner) + " '" + std::string(name) + "': " + refusal.what());
    }
}

/// A material as the claim check sees it: who it is, its name and the attributes it covers.
struct MaterialClaim {
    void const* identity;
    std::string_view name;
    fem::Array<int> const* attributes;
};

/// Errors, each beginning with "<owner>: ", for an attribute claimed by two materials (naming both),
/// a material listed twice, attributes of the region no material covers, and attributes a material
/// covers outside the region. Empty when every attribute of the region has exactly one material.
Validation validateMaterialClaims(std::string_view owner, Marker const& region,
                                  std::vector<MaterialClaim> const& claims);

template <class Material>
Validation validateMaterialClaims(std::string_view owner, Marker const& region,
                                  std::vector<std::shared_ptr<Material>> const& materials) {
    std::vector<MaterialClaim> claims;
    claims.reserve(materials.size());
    for (auto const& material : materials)
        if (material) claims.push_back({material.get(), material->getName(), &material->getAttributes()});
    return validateMaterialClaims(owner, region, claims);
}

/// How a condition acts on the faces of its marker, for the overlap check.
enum class FaceRole : std::uint8_t {
    /// Fixes the field (its value or trace) there: meets no other condition that acts on the face, except
    /// one that fixes something else (another component, say).
    Trace,
    /// Fixes the field at zero (a clamp, a wall): two such conditions on one face agree; it meets no
    /// other condition that acts on the face.
    ZeroTrace,
    /// Sets the flux (or the whole boundary operator: an absorbing wall, a port, an impedance): meets no
    /// other condition that acts on the face.
    Flux,
    /// Adds a flux (a load): stacks with other added fluxes, meets no condition that fixes the field or
    /// sets the flux.
    AddedFlux,
};

/// What a condition does on its faces: `what` says it ("the temperature", "a port's wave"); empty when
/// it does not act on them (a volume source, an interface coupling) and may overlap anything.
struct FaceAction {
    FaceRole role = FaceRole::Trace;
    std::string_view what;
};

/// A condition as the overlap check sees it. `prescribes` names what the condition does on its
/// attributes ("the potential"); empty for conditions the check leaves out.
struct ConditionClaim {
    void const* identity;
    std::string_view name;
    std::string_view prescribes;
    Marker const* marker;
    FaceRole role = FaceRole::Trace;
};

/// One error per pair of conditions that cannot act together on a common attribute of the same kind:
/// two that fix the same thing, "<owner>: the conditions '<a>' and '<b>' both prescribe <what> on
/// Boundary attribute <n> (<k> faces); an attribute takes one such condition.", and a condition that
/// sets the flux beside any other, or one that fixes the field beside a flux, "<owner>: the conditions
/// '<a>' (<what a>) and '<b>' (<what b>) both act on Boundary attribute <n> (<k> faces); ...". Added
/// fluxes stack. A condition listed twice is reported as such. The face counts come from the topology
/// when one is given.
Validation validateExclusiveConditions(std::string_view owner, std::vector<ConditionClaim> const& claims,
                                       MeshTopology const* topology = nullptr);

/// `prescribes(condition)` gives what a condition fixes, as a text (a trace; empty when it may overlap
/// others) or as a FaceAction (empty `what` when it may overlap others).
template <class Condition, class Prescribes>
Validation validateExclusiveConditions(std::string_view owner,
                                       std::vector<std::shared_ptr<Condition>> const& conditions,
                                       Prescribes prescribes, MeshTopology const* topology = nullptr) {
    std::vector<ConditionClaim> claims;
    for (auto const& condition : conditions) {
        if (!condition) continue;
        FaceAction action;
        if constexpr (std::is_convertible_v<decltype(prescribes(*condition)), std::string_view>)
            action.what = prescribes(*condition);
        else
            action = prescribes(*condition);
        // Conditions that may overlap are left out before their marker is asked for (some have none).
        if (!action.what.empty())
            claims.push_back(
                {condition.get(), condition->getName(), action.what, &condition->getMarker(), action.role});
    }
    return validateExclusiveConditions(owner, claims, topology);
}

/// One error per boundary attribute of the condition's marker that has faces inside the model's region
/// (an element of the region on both sides), for a condition that only acts on the region's boundary:
/// "<owner>: the condition '<name>' acts on the boundary of the model's region only, but Boundary
/// attribute <n> has <k> faces inside the region (<m> faces in all); give it faces of the region's
/// boundary." Nothing without a topology.
Validation validateOnRegionBoundary(std::string_view owner, std::string_view name, Marker const& faces,
                                    Marker const& region, MeshTopology const* topology);

/// validateOnRegionBoundary for every condition of the list that `boundaryOnly(condition)` says acts on
/// the region's boundary only.
template <class Condition, class BoundaryOnly>
Validation
validateOnRegionBoundary(std::string_view owner, std::vector<std::shared_ptr<Condition>> const& conditions,
                         Marker const& region, MeshTopology const* topology, BoundaryOnly boundaryOnly) {
    Validation result;
    if (!topology) return result;
    for (auto const& condition : conditions)
        if (condition && boundaryOnly(*condition))
            result.append(validateOnRegionBoundary(owner, condition->getName(), condition->getMarker(),
                                                   region, topology));
    return result;
}

/// validateMarker of every condition, in list order.
template <class Condition>
Validation validateMarkers(std::vector<std::shared_ptr<Condition>> const& conditions,
                           ValidationContext const& context) {
    Validation result;
    for (auto const& condition : conditions)
        if (condition) result.append(validateMarker(*condition, context));
    return result;
}

/// The union of the materials' attributes against the marker's attributes, as sets.
bool sameAttributes(Marker const& marker, std::vector<fem::Array<int> const*> const& materialAttributes);

std::string inconsistentDomainMessage(std::string_view modelName);

/// One error "ModelManager: Model '<model>' has inconsistent domain and material definitions." when the
/// materials together do not cover exactly the attributes of the marker; no issue otherwise.
template <class Material>
Validation validateMatchingDomains(Marker const& marker,
                                   std::vector<std::shared_ptr<Material>> const& materials,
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
Validation validateEach(std::vector<std::shared_ptr<Condition>> const& conditions,
                        ValidationContext const& context) {
    Validation result;
    for (auto const& condition : conditions)
        if (condition) result.append(condition->validate(context));
    return result;
}

} // namespace ostrel::Validators
