/*
 * Compares the kind of a condition's marker with the kinds the condition supports and throws with
 * a readable list of them on a mismatch.
 */
#include "Base/Traits/ConditionMarkers.hpp"

#include "Base/Traits/Validators.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace ostrel::Validators {

void requireSupportedMarker(ConditionTrait const& condition) {
    Marker const& marker = condition.getMarker();
    auto const supported = condition.supportedEntities();
    // Where values serve as bits of the mask, so one shared bit is enough to accept the marker.
    if ((static_cast<ConditionTrait::EntityMask>(marker.getWhere()) & supported) != 0) return;
    std::string kinds;
    // Two supported kinds are joined with " or "; the order follows this list, not the mask.
    for (Where where :
         {Where::Volume, Where::Boundary, Where::Face, Where::Edge, Where::Point, Where::Interface})
        if ((static_cast<ConditionTrait::EntityMask>(where) & supported) != 0)
            kinds += (kinds.empty() ? "" : " or ") + std::string(to_string(where));
    throw std::invalid_argument(fmt::format(
        "The marker is not supported by the condition {}: it takes {} markers, got a {} marker ({}).",
        condition.getName(), kinds, to_string(marker.getWhere()), describeMarker(marker)));
}

} // namespace ostrel::Validators
