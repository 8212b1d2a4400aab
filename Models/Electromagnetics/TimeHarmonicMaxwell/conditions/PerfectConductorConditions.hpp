#pragma once
// The perfect conductors of the time-harmonic Maxwell model.
//
// PerfectElectricConductorCondition: n × E = 0 on its boundary, an essential condition; it names the
// Nédélec degrees of freedom of the marked boundary and sets them to zero in both parts of the field.
// PerfectMagneticConductorCondition: n × H = 0, the natural condition of the curl-curl form; it adds no
// form and fixes nothing, and makes such a boundary explicit (named and validated).
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditionTrait.hpp"

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class PerfectElectricConductorCondition : public TimeHarmonicMaxwellBoundaryCondition {
public:
    static constexpr std::string_view factoryKey = "electromagnetics.PerfectElectricConductorCondition";
    PerfectElectricConductorCondition(std::string const& name, Marker const& marker);
    explicit PerfectElectricConductorCondition(Properties const& properties);

    void registerWeakForms(WeakFormManagerComplex&, TimeHarmonicMaxwellModel const&) const override {}
    /// The marked boundary's true dofs (always a list, possibly empty), set to zero in the variable.
    std::optional<fem::Array<int>> setConstraint(GfVariableComplex& variable) const override;
};

class PerfectMagneticConductorCondition : public TimeHarmonicMaxwellBoundaryCondition {
public:
    static constexpr std::string_view factoryKey = "electromagnetics.PerfectMagneticConductorCondition";
    PerfectMagneticConductorCondition(std::string const& name, Marker const& marker);
    explicit PerfectMagneticConductorCondition(Properties const& properties);

    void registerWeakForms(WeakFormManagerComplex&, TimeHarmonicMaxwellModel const&) const override {}
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
