/*
 * Implements the shared base of the boundary conditions: validation is left to the marker
 * validator, and name and marker are set from arguments or from saved properties. The save method
 * writes the same two keys that the restoring constructor reads.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditionTrait.hpp"

#include "Base/Traits/Validators.hpp"

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

Validation TimeHarmonicMaxwellConditionTrait::validate(ValidationContext const& context) const {
    return Validators::validateMarker(*this, context);
}

TimeHarmonicMaxwellBoundaryCondition::TimeHarmonicMaxwellBoundaryCondition(std::string_view className,
                                                                           std::string const& name,
                                                                           Marker const& marker)
    : SerializableObject(className), marker(marker), name(name) {}

// Name and marker are loaded in the body, so they are already set when a derived constructor
// initialises its own members and runs its checks.
TimeHarmonicMaxwellBoundaryCondition::TimeHarmonicMaxwellBoundaryCondition(std::string_view className,
                                                                           Properties const& properties)
    : SerializableObject(className) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
}

void TimeHarmonicMaxwellBoundaryCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
