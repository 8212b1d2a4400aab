#pragma once
// A laminated core of the time-harmonic magnetic model (inputs and persistence as in LaminationInputs).
// At ω = 2πf its complex terms on the material's marker are
//   ∫ (ν_eff + i·(ω σ d²/12)·I) curl a·curl w      the imaginary part only with eddy currents and the
//                                                  in-sheet correction on
//   ∫ 1e-5·ν_eff a·w                               regularisation
//   i ∫ ω σ_eff a·w                                 with eddy currents (the stack's own macroscopic currents)
// (staticOnly leaves both imaginary terms out). With the correction and eddy currents on, the in-sheet
// currents add i·(ω σ d²/12)·B to the magnetic field and σ ω² d² |B|²/24 (peak phasor B) to the Ohmic
// heating; the engines fix ω when they are made.
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminationInputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterialTrait.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticLaminationMaterial : public TimeHarmonicMagneticMaterialTrait,
                                               public MagneticFieldContributionProvider,
                                               public OhmicHeatingContributionProvider,
                                               public SerializableObject,
                                               public Lamination::LaminationInputs {
public:
    static constexpr std::string_view factoryKey = "TimeHarmonicMagneticLaminationMaterial";
    static constexpr double regularizationValue = 1e-5;

    /// Refuses a missing input and constant inputs out of range (std::invalid_argument).
    TimeHarmonicMagneticLaminationMaterial(std::string const& name, Marker const& marker,
                                           std::shared_ptr<CffScalarVariableInputTrait> sheetPermeability,
                                           std::shared_ptr<CffScalarVariableInputTrait> sheetConductivity,
                                           std::shared_ptr<CffVectorVariableInputTrait> stackingDirection,
                                           std::shared_ptr<CffScalarVariableInputTrait> stackingFactor,
                                           std::shared_ptr<CffScalarVariableInputTrait> laminationThickness,
                                           bool hasEddyCurrents = true,
                                           bool withHomogenizationCorrection = true);
    /// Every key is required; a null input is refused naming the material.
    explicit TimeHarmonicMagneticLaminationMaterial(Properties const& properties);

    std::string_view getName() const override { return LaminationInputs::getName(); }
    Marker const& getMarker() const override { return LaminationInputs::getMarker(); }
    fem::Array<int> const& getAttributes() const override { return getMarker().getAssociatedAttributes(); }

    void registerWeakForms(TimeHarmonicMagneticModel const& model, WeakFormManagerComplex& manager,
                           bool staticOnly) const override;
    /// ν_eff.
    std::shared_ptr<fem::MatrixCoefficient const> getReluctivity() const override;
    /// σ_eff.
    std::shared_ptr<fem::MatrixCoefficient const> getConductivity() const override;
    bool hasEddyCurrents() const override { return LaminationInputs::hasEddyCurrents(); }
    using LaminationInputs::setEddyCurrents;

    std::shared_ptr<fem::ComplexVectorCoefficient const>
    getMagneticFieldContribution(TimeHarmonicMagneticModel const& model) const override;
    std::shared_ptr<fem::Coefficient const>
    getOhmicHeatingContribution(TimeHarmonicMagneticModel const& model) const override;

    /// (ω σ d²/12)·I for ω in rad/s.
    std::shared_ptr<fem::MatrixCoefficient const> buildReluctivityImagAugmentation(double omega) const;
    /// 1e-5·ν_eff.
    std::shared_ptr<fem::MatrixCoefficient const> getRegularization() const;

    void load(Properties const&) override {}
    void save(Properties& properties) const override;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
