#pragma once
// A laminated core of the transient magnetic model: a stack of thin conducting iron sheets with
// non-magnetic, insulating interlayers, homogenised over the material's region (see LaminationInputs for
// the inputs). In the A formulation it registers, on its marker:
//   <marker>::TimeDomainMagneticLaminationMaterial::CurlNuCurl           ∫ ν_eff curl a·curl w
//   <marker>::TimeDomainMagneticLaminationMaterial::EddyCurrent          ∫ (σ_eff/Δt) a·w   (eddy currents)
//   <marker>::TimeDomainMagneticLaminationMaterial::Regularization       ∫ κ a·w, κ = 1e-5·tr(ν_eff)/3
//   <marker>::TimeDomainMagneticLaminationMaterial::HomogenizationCorrection
//                                                                        ∫ p curl a·curl w, p = σ d²/(12 Δt)
// (the last with eddy currents and the correction on; neither transient term in the magnetostatic
// initialisation; the regularisation when the model asks for it). The transient terms carry the Newton
// residual and the previous step's potential as auxiliary source, so they contribute −σ_eff(A − A_old)/Δt
// and −p(curl A − curl A_old). Δt is read from the unsteady runner at each evaluation; registering the
// transient terms under any other runner is refused ("NeedsA failed.") before any form is added, and the
// T-Ω formulation is refused likewise.
//
// With the correction on, the in-sheet eddy currents add (σ d²/12)·∂B/∂t to H and σ d² |∂B/∂t|²/12 to
// the Ohmic heating, ∂B/∂t = (B − B_old)/Δt (zero without an unsteady runner).
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminationInputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ContributionProviders.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticLaminationMaterial
    : public TimeDomainMagneticMaterialTrait,
      public ostrel::Electromagnetics::MagneticFieldContributionProvider<TimeDomainMagneticModel>,
      public ostrel::Electromagnetics::OhmicHeatingContributionProvider<TimeDomainMagneticModel>,
      public SerializableObject,
      public Lamination::LaminationInputs {
public:
    static constexpr std::string_view factoryKey = "TimeDomainMagneticLaminationMaterial";

    /// Refuses a missing input and constant inputs out of range (std::invalid_argument).
    TimeDomainMagneticLaminationMaterial(std::string const& name, Marker const& marker,
                                         std::shared_ptr<CffScalarVariableInputTrait> sheetPermeability,
                                         std::shared_ptr<CffScalarVariableInputTrait> sheetConductivity,
                                         std::shared_ptr<CffVectorVariableInputTrait> stackingDirection,
                                         std::shared_ptr<CffScalarVariableInputTrait> stackingFactor,
                                         std::shared_ptr<CffScalarVariableInputTrait> laminationThickness,
                                         bool hasEddyCurrents = true,
                                         bool withHomogenizationCorrection = true);
    /// Every key is required; a null input is refused naming the material.
    explicit TimeDomainMagneticLaminationMaterial(Properties const& properties);

    std::string_view getName() const override { return LaminationInputs::getName(); }
    Marker const& getMarker() const override { return LaminationInputs::getMarker(); }
    fem::Array<int> const& getAttributes() const override { return getMarker().getAssociatedAttributes(); }

    std::shared_ptr<fem::MatrixCoefficient const>
    getReluctivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::MatrixCoefficient const>
    getConductivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::VectorCoefficient const> getRemanence() const override;
    /// ½ B·(ν_eff B).
    std::shared_ptr<fem::Coefficient const>
    getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    bool hasEddyCurrents() const override { return LaminationInputs::hasEddyCurrents(); }
    void registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                           bool magnetostatic) const override;

    std::shared_ptr<fem::VectorCoefficient const>
    getMagneticFieldContribution(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::Coefficient const>
    getOhmicHeatingContribution(TimeDomainMagneticModel const& model) const override;

    /// κ = 1e-5·(ν₁₁ + ν₂₂ + ν₃₃)/3 of ν_eff.
    std::shared_ptr<fem::Coefficient const> getRegularization(TimeDomainMagneticModel const& model) const;

    void load(Properties const&) override {}
    void save(Properties& properties) const override;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
