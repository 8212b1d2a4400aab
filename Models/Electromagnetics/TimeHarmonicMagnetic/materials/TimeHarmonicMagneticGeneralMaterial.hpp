#pragma once
// The ordinary material of the time-harmonic magnetic model: a volume region with a permeability method,
// a conductivity method and an eddy-current switch. Its terms in the A formulation:
//
//   ∫ ν curl A·curl v                                   (real part)
//   ∫ s A·v,  s = 1e-6·(ν₁₁ + ν₂₂ + ν₃₃)/3             (real part; regularisation of the curl-curl kernel)
//   i ∫ ω σ_eff A·v,  σ_eff = 0 where the element's eddy-current suppression flag is 1, else σ
//                                                       (imaginary part; only with eddy currents)
//
// Both methods are required: a material without one is refused when it is made or restored, naming it.
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/PropertyMethods.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterialTrait.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class Properties;
namespace fem {
class Coefficient;
}

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticGeneralMaterial : public TimeHarmonicMagneticMaterialTrait,
                                            public SerializableObject {
public:
    static constexpr std::string_view factoryKey = "TimeHarmonicMagneticGeneralMaterial";
    static constexpr double regularizationFactor = 1e-6;

    /// Refuses a null method and a marker that does not select volumes (std::invalid_argument naming the
    /// material).
    TimeHarmonicMagneticGeneralMaterial(
        std::string const& name, Marker const& marker,
        std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> permeability,
        std::shared_ptr<ComplexElectricConductivityPropertyTrait> conductivity, bool hasEddyCurrents);
    /// Reads "Name", "Marker", "HasEddyCurrents", "MagneticPermeabilityProperty" and
    /// "ElectricConductivityProperty"; every key is required and neither method may be null.
    explicit TimeHarmonicMagneticGeneralMaterial(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }
    void registerWeakForms(TimeHarmonicMagneticModel const& model, WeakFormManagerComplex& manager,
                           bool staticOnly) const override;
    std::shared_ptr<fem::MatrixCoefficient const> getReluctivity() const override;
    std::shared_ptr<fem::MatrixCoefficient const> getConductivity() const override;
    bool hasEddyCurrents() const override { return eddyCurrents; }
    /// The switch decides which forms the model builds: the simulation's models are rebuilt at the next run.
    void setEddyCurrents(bool on) {
        eddyCurrents = on;
        mark_simulation_models_changed();
    }
    bool hasFieldDependentReluctivity() const override { return permeability->isFieldDependent(); }
    /// The tangent terms the model's nonlinear step adds to its operator on this region (a saturable law
    /// under the constant relaxation; empty otherwise: Aitken's factor relaxes the secant fixed point).
    std::optional<ComplexMagneticPermeabilityPropertyTrait::TangentCorrection>
    tangentCorrection(TimeHarmonicMagneticModel const& model) const;
    /// s = 1e-6·(ν₁₁ + ν₂₂ + ν₃₃)/3 of the region's reluctivity (m/H).
    std::shared_ptr<fem::Coefficient const> getRegularization() const;

    std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> const& getPermeabilityMethod() const {
        return permeability;
    }
    std::shared_ptr<ComplexElectricConductivityPropertyTrait> const& getConductivityMethod() const {
        return conductivity;
    }

    /// Does nothing: a material reads its state when it is made.
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    void check() const;

    Name name;
    Marker marker;
    std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> permeability;
    std::shared_ptr<ComplexElectricConductivityPropertyTrait> conductivity;
    bool eddyCurrents = true;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
