/*
 * Supplies the two ideal walls of the model, neither of which adds a weak form. The electric
 * conductor works through setConstraint, which collects the constrained degrees of freedom and
 * writes zero tangential values into the variable. The magnetic conductor needs only its
 * constructors, because the natural condition holds without any term.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Serialization.hpp"

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

namespace {
// Each class has its own key, so a saved condition is restored as the right type of wall.
bool const
    OSTREL_UNIQUE_NAME(registeredPec) = Serialization::registerClass<PerfectElectricConductorCondition>(
        PerfectElectricConductorCondition::factoryKey);
bool const
    OSTREL_UNIQUE_NAME(registeredPmc) = Serialization::registerClass<PerfectMagneticConductorCondition>(
        PerfectMagneticConductorCondition::factoryKey);
} // namespace

PerfectElectricConductorCondition::PerfectElectricConductorCondition(std::string const& name,
                                                                     Marker const& marker)
    : TimeHarmonicMaxwellBoundaryCondition(factoryKey, name, marker) {}
PerfectElectricConductorCondition::PerfectElectricConductorCondition(Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(factoryKey, properties) {}

std::optional<fem::Array<int>>
PerfectElectricConductorCondition::setConstraint(GfVariableComplex& variable) const {
    fem::Array<int> dofs;
    // A marker that is not on a boundary yields an empty list rather than an empty optional, so
    // the caller still receives a constraint result.
    if (marker.getWhere() != Where::Boundary) return dofs;
    // The marker hands out a const array, while the calls below are given a mutable reference.
    auto& attributes = const_cast<fem::Array<int>&>(marker.getMarker());
    variable.getSpace().GetEssentialTrueDofs(attributes, dofs, -1);
    CffConstantVector::CffEngine zero(0.0, 0.0, 0.0);
    // Only the tangential part is projected, as the normal component of E is free on a conductor.
    // Both parts of the complex field need it, or the constrained entries would keep old values in
    // one of them.
    variable.getGridFunction().real().ProjectBdrCoefficientTangent(zero, attributes);
    variable.getGridFunction().imag().ProjectBdrCoefficientTangent(zero, attributes);
    return dofs;
}

PerfectMagneticConductorCondition::PerfectMagneticConductorCondition(std::string const& name,
                                                                     Marker const& marker)
    : TimeHarmonicMaxwellBoundaryCondition(factoryKey, name, marker) {}
PerfectMagneticConductorCondition::PerfectMagneticConductorCondition(Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(factoryKey, properties) {}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
