#pragma once
// A superconducting region of the transient magnetic model (A formulation only). Magnetically it is
// vacuum (ν0·I, no remanence, not ferromagnetic); electrically it carries eddy currents J = σ(E)·E with
// E = ∂A/∂t and σ given by its conductivity method, by default the E-J power law. Its forms:
//
//   ∫ ν0 curl a·curl w                               CurlNuCurl              (Newton residual)
//   ∫ 10⁻⁶·ν0 a·w                                    Regularization          (Newton residual)
//   ∫ (σ(E)/Δt) a·w                                  EddyCurrentSecant       (residual, auxiliary source)
//   ∫ ((dJ/dE − σ(E))/Δt) a·w                        EddyCurrentTangentDelta (system matrix only)
//
// The eddy-current pair is added in transient steps only, so the Newton matrix holds the consistent
// tangent (dJ/dE)/Δt while the residual holds the secant term; Δt is the runner's step when the forms are
// registered. Saved as "ClassName", "Name", "Marker", "ElectricConductivityProperty" (the method nested);
// a document without a method is refused.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class SuperconductorMagneticMaterial : public TimeDomainMagneticMaterialTrait, public SerializableObject {
public:
    static constexpr std::string_view factoryKey = "SuperconductorMagneticMaterial";
    /// ν0 = 1/μ0.
    static constexpr double nu0 = 795774.7150262763;
    /// The coefficient of the regularising mass term, 10⁻⁶·ν0.
    static constexpr double regularization = 0.7957747150262763;

    /// A volume marker and the power law's Ec (V/m), Jc (A/m²) and n (refused unless finite and > 0).
    SuperconductorMagneticMaterial(std::string const& name, Marker const& marker, double Ec, double Jc,
                                   double n);
    /// Reads "Name", "Marker" and "ElectricConductivityProperty"; every key is required.
    explicit SuperconductorMagneticMaterial(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }

    /// ν0·I.
    std::shared_ptr<fem::MatrixCoefficient const>
    getReluctivity(TimeDomainMagneticModel const& model) const override;
    /// The secant conductivity σ(E)·I.
    std::shared_ptr<fem::MatrixCoefficient const>
    getConductivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::VectorCoefficient const> getRemanence() const override;
    /// ½·H·B.
    std::shared_ptr<fem::Coefficient const>
    getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    bool hasEddyCurrents() const override { return true; }
    bool hasFieldDependentLaw() const override { return true; }
    /// Throws in the T-Ω formulation before adding anything.
    void registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                           bool magnetostatic) const override;

    std::shared_ptr<ElectricConductivityMethodTrait> const& getConductivityMethod() const {
        return conductivity;
    }

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity;
    Name name;
    Marker marker;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
