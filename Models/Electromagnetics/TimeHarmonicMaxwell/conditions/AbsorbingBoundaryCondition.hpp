#pragma once
// The first-order absorbing boundary of the time-harmonic Maxwell model: outgoing waves see the wave
// impedance Z of the material behind the boundary, through ∫ (iω/Z) E_t·F_t over the marked faces. It
// fixes no degree of freedom. The far-field sensor integrates over the union of these boundaries.
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditionTrait.hpp"

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class AbsorbingBoundaryCondition : public TimeHarmonicMaxwellBoundaryCondition {
public:
    static constexpr std::string_view factoryKey = "electromagnetics.AbsorbingBoundaryCondition";
    AbsorbingBoundaryCondition(std::string const& name, Marker const& marker);
    explicit AbsorbingBoundaryCondition(Properties const& properties);

    void registerWeakForms(WeakFormManagerComplex& manager,
                           TimeHarmonicMaxwellModel const& model) const override;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
