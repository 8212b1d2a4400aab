#pragma once
// The ordinary material of the transient magnetic model: a volume region with a permeability, a
// conductivity and a magnetisation method and an eddy-current switch. It answers the model's questions
// about the region by asking its methods, and registers the region's terms:
//
//   A formulation    ∫ ν curl a·curl w  (+ the B-H Newton correction)      CurlNuCurl
//                    ∫ M·curl w, M the remanent magnetisation                RemanenceSource
//                    ∫ (σ/Δt) a·w, 0 where eddy currents are suppressed       EddyCurrent
//                    ∫ κ a·w, κ = 1e-5·trace(ν)/3                            Regularization
//   T-Ω formulation  ∫ μ ∇ψ·∇v (or the Newton tangent with its correction)  GradMuGrad /
//   GradNewtonTangentGrad
//                    ∫ Br·∇v                                                 RemanenceGrad
//                    ∫ (Δt/σ₁₁) curl T·curl w + ∫ μ T·w + ∫ μ ∇ψ·w = ∫ μ H_old·w   (eddy region)
//
// Δt is read from the runner whenever a coefficient is evaluated, so a shortened last step is followed
// without registering the forms again. A missing permeability or conductivity method stands for the
// script's defaults (non-magnetic, insulating); a missing magnetisation method means no remanence.
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticGeneralMaterial : public TimeDomainMagneticMaterialTrait, public SerializableObject {
public:
    static constexpr std::string_view factoryKey = "TimeDomainMagneticGeneralMaterial";

    /// Null permeability and conductivity methods become the non-magnetic and the insulating method.
    TimeDomainMagneticGeneralMaterial(std::string const& name, Marker const& marker,
                                      std::shared_ptr<MagneticPermeabilityMethodTrait> permeability,
                                      std::shared_ptr<ElectricConductivityMethodTrait> conductivity,
                                      std::shared_ptr<MagnetizationPropertyTrait> magnetization,
                                      bool hasEddyCurrents);
    /// Reads "Name", "Marker", "HasEddyCurrents" and the three methods; every key is required.
    explicit TimeDomainMagneticGeneralMaterial(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }

    std::shared_ptr<fem::MatrixCoefficient const>
    getReluctivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::MatrixCoefficient const>
    getConductivity(TimeDomainMagneticModel const& model) const override;
    /// The remanent flux density; the zero vector without a magnetisation method.
    std::shared_ptr<fem::VectorCoefficient const> getRemanence() const override;
    std::shared_ptr<fem::MatrixCoefficient const> getPermeability() const override;
    bool isFerromagnetic() const override;
    std::shared_ptr<fem::MatrixCoefficient const>
    getReluctivityNewtonLinearization(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::Coefficient const>
    getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::Coefficient const>
    getTimeStepEnergyLoss(TimeDomainMagneticModel const& model) const override;
    bool hasEddyCurrents() const override { return eddyCurrents; }
    /// Eddy currents switched on and a conductivity that is not identically 0.
    bool isConductive() const override;
    void registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                           bool magnetostatic) const override;

    /// The switch decides which forms the model builds: the simulation's models are rebuilt at the next run.
    void setEddyCurrents(bool on) {
        eddyCurrents = on;
        mark_simulation_models_changed();
    }
    std::optional<double> getConstantConductivity() const;
    std::optional<double> getConstantReluctivity() const;
    /// κ = 1e-5·(ν₁₁ + ν₂₂ + ν₃₃)/3 of the region's reluctivity.
    std::shared_ptr<fem::Coefficient const> getRegularization(TimeDomainMagneticModel const& model) const;

    std::shared_ptr<MagneticPermeabilityMethodTrait> const& getPermeabilityMethod() const {
        return permeability;
    }
    bool hasFieldDependentLaw() const override { return conductivity && conductivity->isFieldDependent(); }
    std::shared_ptr<ElectricConductivityMethodTrait> const& getConductivityMethod() const {
        return conductivity;
    }
    std::shared_ptr<MagnetizationPropertyTrait> const& getMagnetizationMethod() const {
        return magnetization;
    }

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    void registerVectorPotentialForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                                      bool magnetostatic) const;
    void registerScalarPotentialForms(TimeDomainMagneticModel const& model, WeakFormManager& manager) const;
    /// "TimeDomainMagneticGeneralMaterial(<name>)::<term>".
    std::string formName(std::string_view term) const;

    Name name;
    Marker marker;
    std::shared_ptr<MagneticPermeabilityMethodTrait> permeability;
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity;
    std::shared_ptr<MagnetizationPropertyTrait> magnetization;
    bool eddyCurrents = false;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
