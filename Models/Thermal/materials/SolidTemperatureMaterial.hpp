#pragma once
// A solid region of the heat-conduction model with its conductivity k, specific heat capacity c_p and
// density ρ, each given by a property method. Its forms over its marker, with T the current and T_old
// the previous-step temperature:
//   tangent   ∫ k ∇u·∇v                      residual  −∫ k ∇T·∇v
//   unsteady: ∫ (ρ c_p / Δt) u v                        ∫ ρ c_p (T_old − T)/Δt v
// so one Newton step of backward Euler for ρ c_p ∂T/∂t = ∇·(k ∇T). Δt is the runner's current step size,
// read whenever the forms are evaluated.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Thermal/ThermalTraits.hpp"
#include "Models/Thermal/materials/ThermalPropertyMethods.hpp"

#include <memory>
#include <string>

namespace ostrel::Models::Thermal {

/// q = −k ∇T, as many components as the mesh's space dimension.
class CffHeatFlux {
public:
    class CffEngine;
};

/// ρ c_p.
class CffVolumetricHeatCapacity {
public:
    class CffEngine;
};

class SolidTemperatureMaterial : public TemperatureMaterialTrait,
                                 public SerializableObject,
                                 public SerializationTrait {
public:
    static constexpr std::string_view className = "thermal.SolidTemperatureMaterial";

    /// The conductivity method is required; a heat capacity and a density are needed only by unsteady
    /// runs and by the property engines, which refuse a material without them.
    SolidTemperatureMaterial(std::string const& name, Marker const& marker,
                             std::shared_ptr<ThermalConductivityMethodTrait> thermalConductivity,
                             std::shared_ptr<SpecificHeatCapacityMethodTrait> specificHeatCapacity,
                             std::shared_ptr<DensityMethodTrait> density);
    explicit SolidTemperatureMaterial(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }

    std::shared_ptr<fem::Coefficient const> getThermalConductivity() const override;
    std::shared_ptr<fem::Coefficient const> getHeatCapacity() const override;
    std::shared_ptr<fem::Coefficient const> getDensity() const override;

    void registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const override;

    /// Reads name and marker; the methods stay.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::shared_ptr<ThermalConductivityMethodTrait> const& getThermalConductivityMethod() const {
        return conductivity;
    }
    std::shared_ptr<SpecificHeatCapacityMethodTrait> const& getSpecificHeatCapacityMethod() const {
        return heatCapacity;
    }
    std::shared_ptr<DensityMethodTrait> const& getDensityMethod() const { return density; }

private:
    Name name;
    Marker marker;
    std::shared_ptr<ThermalConductivityMethodTrait> conductivity;
    std::shared_ptr<SpecificHeatCapacityMethodTrait> heatCapacity;
    std::shared_ptr<DensityMethodTrait> density;
};

} // namespace ostrel::Models::Thermal
