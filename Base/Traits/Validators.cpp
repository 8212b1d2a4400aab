/*
 * Checks the markers, materials and conditions of a model before it is used. The validate
 * functions collect their findings in a Validation, so one pass can report several problems, while
 * the require functions throw at the first wrong marker. The material and condition checks work on
 * plain claim records, which the templates in the header fill from the typed lists, so the logic
 * here is compiled once for all types. The mesh topology is optional: without it the checks that
 * count or look up mesh entities are skipped.
 */
#include "Base/Traits/Validators.hpp"

#include "Core/Mesh/MeshTopology.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <stdexcept>

namespace ostrel::Validators {

std::string describeMarker(Marker const& marker) {
    std::string text = join_attribute_names(marker, ", ");
    if (!text.empty()) return text;
    fem::Array<int> const& attributes = marker.getAssociatedAttributes();
    return fmt::format("{}", fmt::join(attributes.begin(), attributes.end(), ", "));
}

Validation validateMarker(ConditionTrait const& condition, ValidationContext const& context) {
    return validateMarker(condition.getName(), condition.getMarker(), condition.supportedEntities(), context);
}

Validation validateMarker(std::string_view name, Marker const& marker, ConditionTrait::EntityMask supported,
                          ValidationContext const& context) {
    Validation result;
    // The marker's kind is read as bits of the same mask, so a condition may support several kinds
    // at once. The topology check below runs even after this one has failed, so one marker can
    // yield two errors.
    auto const where = static_cast<ConditionTrait::EntityMask>(marker.getWhere());
    if ((where & supported) == 0)
        result.append(Validation::Error("The marker is not supported by the condition " + std::string(name)));
    if (context.topology && !context.topology->isPopulated(marker))
        result.append(Validation::Error(fmt::format("Condition '{}' marker ({}) matches no mesh entities.",
                                                    name, describeMarker(marker))));
    return result;
}

void requireVolume(std::string_view subject, Marker const& marker) {
    if (marker.getWhere() == Where::Volume) return;
    throw std::invalid_argument(fmt::format("{} needs a volume marker (@ Vol), got a {} marker ({}).",
                                            subject, to_string(marker.getWhere()), describeMarker(marker)));
}

void requireVolumeMarker(std::string_view owner, std::string_view name, Marker const& marker) {
    // Testing here first avoids building the subject text for a marker that passes; requireVolume
    // repeats the test and throws.
    if (marker.getWhere() == Where::Volume) return;
    requireVolume(fmt::format("{}: material '{}'", owner, name), marker);
}

void requireVolumeRegion(std::string_view model, Marker const& region) {
    if (region.getWhere() == Where::Volume) return;
    requireVolume(fmt::format("{}: the model's region", model), region);
}

Validation validateMaterialClaims(std::string_view owner, Marker const& region,
                                  std::vector<MaterialClaim> const& claims) {
    Validation result;
    // Maps each attribute to the first claim that took it. The pointers refer to elements of
    // `claims`, which stays unchanged during the call, so they remain valid.
    std::map<int, MaterialClaim const*> claimedBy;
    std::set<void const*> listedTwice;
    for (auto const& claim : claims) {
        fem::Array<int> const& attributes = *claim.attributes;
        for (int k = 0; k < attributes.Size(); ++k) {
            // emplace leaves an existing entry alone, so later claims are compared with the first.
            // With A covering {1, 2} and B covering {2, 3}, attribute 2 stays with A and B's claim
            // to it becomes an error, while 3 goes to B.
            auto [where, inserted] = claimedBy.emplace(attributes[k], &claim);
            if (inserted) continue;
            // Identity decides, not the name: two different materials with equal names still
            // conflict. For the same material, a different claim record means it was listed again,
            // whereas the same record only means its own list repeats an attribute. `listedTwice`
            // limits the report to one per material, however many attributes collide.
            if (where->second->identity != claim.identity)
                result.append(
                    Validation::Error(fmt::format("{}: attribute {} is claimed by the materials \"{}\" and "
                                                  "\"{}\"; each attribute takes one "
                                                  "material.",
                                                  owner, attributes[k], where->second->name, claim.name)));
            else if (where->second != &claim && listedTwice.insert(claim.identity).second)
                result.append(Validation::Error(
                    fmt::format("{}: the material \"{}\" was added twice.", owner, claim.name)));
        }
    }
    // The two remaining checks compare in opposite directions. For a region {1, 2, 3} with A on
    // {1, 2} and B on {4}, attribute 3 is reported as uncovered and B as covering 4 outside the
    // region.
    std::set<int> inRegion;
    std::vector<int> uncovered;
    fem::Array<int> const& own = region.getAssociatedAttributes();
    for (int k = 0; k < own.Size(); ++k) {
        inRegion.insert(own[k]);
        if (!claimedBy.count(own[k])) uncovered.push_back(own[k]);
    }
    if (!uncovered.empty())
        result.append(
            Validation::Error(fmt::format("{}: the attributes {} of the model's region have no material; "
                                          "each attribute of the region takes one material.",
                                          owner, uncovered)));
    // Uncovered attributes share one error above, but here each claim gets its own, so that the
    // message can name the material.
    for (auto const& claim : claims) {
        std::vector<int> outside;
        fem::Array<int> const& attributes = *claim.attributes;
        for (int k = 0; k < attributes.Size(); ++k)
            if (!inRegion.count(attributes[k])) outside.push_back(attributes[k]);
        if (!outside.empty())
            result.append(Validation::Error(fmt::format(
                "{}: the material \"{}\" covers the attributes {}, which are not in the model's region.",
                owner, claim.name, outside)));
    }
    return result;
}

namespace {
std::string facesOf(MeshTopology const* topology, Marker const& marker, int attribute) {
    // An empty text lets the caller append the result unconditionally; face counts make sense for
    // boundary attributes only.
    if (!topology || marker.getWhere() != Where::Boundary) return "";
    int const count = topology->boundaryFaceCount(attribute);
    return fmt::format(" ({} face{})", count, count == 1 ? "" : "s");
}

// Whether two conditions on one face cannot both hold there.
bool cannotMeet(ConditionClaim const& a, ConditionClaim const& b) {
    if (a.role == FaceRole::AddedFlux && b.role == FaceRole::AddedFlux) return false;
    if (a.role == FaceRole::ZeroTrace && b.role == FaceRole::ZeroTrace) return false;
    // Two that fix different things (components, say) leave each other alone.
    if (a.role == FaceRole::Trace && b.role == FaceRole::Trace) return a.prescribes == b.prescribes;
    // What remains is two Flux claims or a mix of roles. These conflict whatever their texts say,
    // since `prescribes` is compared only between two traces.
    return true;
}
} // namespace

Validation validateExclusiveConditions(std::string_view owner, std::vector<ConditionClaim> const& claims,
                                       MeshTopology const* topology) {
    Validation result;
    for (std::size_t i = 0; i < claims.size(); ++i) {
        ConditionClaim const& a = claims[i];
        if (a.prescribes.empty()) continue;
        // Starting at i + 1 visits each pair once and never pairs an entry with itself.
        for (std::size_t j = i + 1; j < claims.size(); ++j) {
            ConditionClaim const& b = claims[j];
            // Attribute numbers are comparable only within one kind: boundary attribute 3 and
            // volume attribute 3 are different things.
            if (b.prescribes.empty() || b.marker->getWhere() != a.marker->getWhere()) continue;
            // This must come before cannotMeet, which lets added fluxes stack and would therefore
            // accept the same load listed twice. The continue keeps the pair from also being
            // reported as an overlap with itself.
            if (a.identity == b.identity) {
                result.append(
                    Validation::Error(fmt::format("{}: the condition '{}' was added twice.", owner, a.name)));
                continue;
            }
            if (!cannotMeet(a, b)) continue;
            fem::Array<int> const& first = a.marker->getAssociatedAttributes();
            fem::Array<int> const& second = b.marker->getAssociatedAttributes();
            for (int k = 0; k < first.Size(); ++k)
                if (second.Find(first[k]) >= 0) {
                    std::string const where =
                        fmt::format("{} attribute {}{}", to_string(a.marker->getWhere()), first[k],
                                    facesOf(topology, *a.marker, first[k]));
                    if (a.role == FaceRole::Trace && b.role == FaceRole::Trace)
                        result.append(Validation::Error(fmt::format(
                            "{}: the conditions '{}' and '{}' both prescribe {} on {}; an attribute "
                            "takes one such condition.",
                            owner, a.name, b.name, a.prescribes, where)));
                    else
                        result.append(Validation::Error(fmt::format(
                            "{}: the conditions '{}' ({}) and '{}' ({}) both act on {}; one would override "
                            "or be lost beside the other. A face takes one condition that fixes the field "
                            "or sets its flux (only added fluxes stack).",
                            owner, a.name, a.prescribes, b.name, b.prescribes, where)));
                    // One shared attribute is enough to report the pair. For {1, 2, 3} against {3,
                    // 2} the error names attribute 2, the first of `first` found in `second`.
                    break;
                }
        }
    }
    return result;
}

Validation validateOnRegionBoundary(std::string_view owner, std::string_view name, Marker const& faces,
                                    Marker const& region, MeshTopology const* topology) {
    Validation result;
    // Without a topology there are no faces to count, and other kinds of marker do not select
    // boundary faces, so both pass with no issue.
    if (!topology || faces.getWhere() != Where::Boundary) return result;
    fem::Array<int> const& attributes = faces.getAssociatedAttributes();
    for (int k = 0; k < attributes.Size(); ++k) {
        int const inside = topology->interiorFaceCount(attributes[k], region);
        // A single interior face is enough for an error, even when the attribute's other faces do
        // lie on the region's boundary.
        if (inside == 0) continue;
        result.append(Validation::Error(fmt::format(
            "{}: the condition '{}' acts on the boundary of the model's region only, but Boundary attribute "
            "{} has {} face{} inside the region, with the region on both sides ({} faces in all); give it "
            "faces of the region's boundary.",
            owner, name, attributes[k], inside, inside == 1 ? "" : "s",
            topology->boundaryFaceCount(attributes[k]))));
    }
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
    // Sets ignore order and repeats: materials on {2, 1} and {2, 3} match a region {1, 2, 3}. The
    // double claim on 2 goes unnoticed here; validateMaterialClaims is the check that reports it.
    // Two empty sets also match.
    return covered == region;
}

std::string inconsistentDomainMessage(std::string_view modelName) {
    return fmt::format("ModelManager: Model '{}' has inconsistent domain and material definitions.",
                       modelName);
}

} // namespace ostrel::Validators
