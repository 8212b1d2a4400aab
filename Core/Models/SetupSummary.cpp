/*
 * Describes a model's set-up as lines of text by matching its conditions' markers against the
 * mesh. setup_summary finds what the model offers through dynamic_cast: the condition list is
 * required, while a region marker and the drive interface are optional. It first counts what each
 * condition acts on, then walks the boundary for outer faces left without a condition, and finally
 * asks whether anything drives the model. log_setup_summary only turns the resulting lines into
 * log calls.
 */
#include "Core/Models/SetupSummary.hpp"

#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MarkerTrait.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <exception>
#include <set>

namespace {

/// "3 faces", "1 face", "12 cells".
std::string count_text(std::size_t count, bool cells) {
    return fmt::format("{} {}{}", count, cells ? "cell" : "face", count == 1 ? "" : "s");
}

/// The boundary set names holding `attribute`, or the attribute's number when no set holds it.
std::string boundary_names(fem::Mesh const& mesh, std::set<int> const& attributes) {
    // The ordered set removes duplicates and fixes the order of the text. Sorting is by
    // characters, so quoted set names come before bare attributes, and "attribute 10" comes before
    // "attribute 2".
    std::set<std::string> names;
    std::set<int> unnamed = attributes;
    for (std::string const& name : mesh.bdr_attribute_sets.GetAttributeSetNames()) {
        fem::Array<int> const& set = mesh.bdr_attribute_sets.GetAttributeSet(name);
        bool inside = false;
        // One shared attribute is enough for a set to be named, even if its other attributes are
        // not in the request. The loop goes on after a match so that every attribute the set holds
        // is struck from the unnamed ones.
        for (int a : set)
            if (attributes.count(a)) {
                inside = true;
                unnamed.erase(a);
            }
        if (inside) names.insert(fmt::format("\"{}\"", name));
    }
    for (int a : unnamed)
        names.insert(fmt::format("attribute {}", a));
    std::string text;
    for (auto const& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

/// The marker of a condition or a model; none for one that acts without a marker (a grounded point).
Marker const* marker_of(MarkerTrait const& owner) {
    // getMarker signals a missing marker by throwing, which is turned into a null pointer here so
    // that callers can test for it.
    try {
        return &owner.getMarker();
    } catch (std::exception const&) {
        return nullptr;
    }
}

} // namespace

std::vector<SetupSummaryLine> setup_summary(ModelTrait const& model, fem::Mesh const& mesh) {
    std::vector<SetupSummaryLine> lines;
    auto const* list = dynamic_cast<ConditionListTrait const*>(&model);
    // Without a condition list there is no summary at all, and the missing drive is not checked
    // either.
    if (!list) return lines;
    std::string const who = fmt::format("{} model", model.getModelName());
    auto const* regionTrait = dynamic_cast<MarkerTrait const*>(&model);
    // A null region means that the model is not limited to part of the mesh, so inRegion then
    // accepts each element.
    Marker const* region = regionTrait ? marker_of(*regionTrait) : nullptr;
    auto const inRegion = [&](int element) {
        return !region || region->isEverywhere() || region->contains(mesh.GetAttribute(element));
    };

    std::vector<ConditionTrait const*> const conditions = list->listConditions();
    std::string described;
    for (ConditionTrait const* condition : conditions) {
        Marker const* marker = marker_of(*condition);
        // A condition without a marker has nothing to count and is listed by name alone.
        if (!marker) {
            described += fmt::format("{}'{}'", described.empty() ? "" : ", ", condition->getName());
            continue;
        }
        bool const cells = marker->getWhere() == Where::Volume;
        std::size_t count = 0;
        // The marker's kind decides which attributes it is compared with: element attributes for a
        // volume marker, boundary attributes otherwise. Each comparison adds 0 or 1 to the count,
        // and cells must also lie in the model's region.
        if (cells) {
            for (int e = 0; e < mesh.GetNE(); ++e)
                count += marker->contains(mesh.GetAttribute(e)) && inRegion(e);
        } else {
            for (int b = 0; b < mesh.GetNBE(); ++b)
                count += marker->isEverywhere() || marker->contains(mesh.GetBdrAttribute(b));
        }
        described += fmt::format("{}'{}' on {}", described.empty() ? "" : ", ", condition->getName(),
                                 count_text(count, cells));
    }
    lines.push_back({false, conditions.empty() ? who + ": no conditions"
                                               : fmt::format("{}: conditions {}", who, described)});

    // The outer faces of the model's region that no boundary condition covers.
    std::set<int> natural;
    std::size_t naturalFaces = 0;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        int const face = mesh.GetBdrElementFaceIndex(b);
        // A boundary element can also lie on a face between two cells; such a face is not part of
        // the outer boundary and is left out.
        if (face < 0 || mesh.FaceIsInterior(face)) continue;
        int element = -1, other = -1;
        mesh.GetFaceElements(face, &element, &other);
        // An outer face has a cell on one side only, so that cell alone decides whether the face
        // belongs to the model's region.
        if (element < 0 || !inRegion(element)) continue;
        int const attribute = mesh.GetBdrAttribute(b);
        bool covered = false;
        for (ConditionTrait const* condition : conditions) {
            Marker const* marker = marker_of(*condition);
            // Volume markers are excluded because they hold cell attributes, whose numbers could
            // coincide with a boundary attribute and make the face look covered.
            if (marker && marker->getWhere() != Where::Volume &&
                (marker->isEverywhere() || marker->contains(attribute))) {
                covered = true;
                break;
            }
        }
        if (covered) continue;
        natural.insert(attribute);
        ++naturalFaces;
    }
    auto const* drive = dynamic_cast<DriveTrait const*>(&model);
    // The verb follows the count: "1 face of the outer boundary (...) keeps" but "3 faces of the
    // outer boundary (...) keep".
    if (naturalFaces > 0)
        lines.push_back(
            {false, fmt::format("{}: {} of the outer boundary ({}) keep{} the natural condition{}", who,
                                count_text(naturalFaces, false), boundary_names(mesh, natural),
                                naturalFaces == 1 ? "s" : "",
                                drive ? " (" + drive->naturalCondition() + ")" : std::string())});
    // Added after the other lines so that the warning stays last. A model without the drive
    // interface gets none.
    if (drive)
        if (auto const missing = drive->missingDrive())
            lines.push_back(
                {true, fmt::format("{}: nothing drives this model ({}); its solution will be zero", who,
                                   *missing)});
    return lines;
}

void log_setup_summary(ModelTrait const& model, fem::Mesh const& mesh) {
    for (auto const& line : setup_summary(model, mesh))
        Logger::log(line.warning ? Verbosity::WARNING : Verbosity::INFO, line.text);
}
