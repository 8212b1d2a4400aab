#pragma once
// A condition that can act on one kind of marker only (a port on boundary faces) refuses another kind
// where it is made, instead of at the first run.
#include "Base/Traits/MaterialTraits.hpp"

namespace ostrel::Validators {

/// Throws std::invalid_argument when the condition's marker kind is not among its supported entities:
/// "The marker is not supported by the condition <name>: it takes <kinds> markers, got a <kind> marker
/// (<sets or attributes>)."
void requireSupportedMarker(ConditionTrait const& condition);

} // namespace ostrel::Validators
