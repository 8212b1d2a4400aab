#pragma once
// The conditions of the heat-conduction model. Each adds its terms with the model's sign convention:
// the heat input at the current temperature as a load (positive when heat enters the body) and minus its
// derivative with respect to the temperature as a matrix term.
//   Adiabatic          nothing (the natural condition)
//   Temperature        T = T_D on the marked boundary or volume (essential)
//   Convection         q = h (T_c − T);                     J: ∫ h u v
//   HeatFlux           q = q_n;                             J: ∫ −(∂q_n/∂T) u v   (when given)
//   VolumetricHeatSource  f in the marked volume
//   Radiation          q = −σ ε (T⁴ − T_amb⁴);              J: ∫ 4 σ ε |T|³ u v
//   MushyZone          latent heat ρ L (φ(T_old) − φ(T)) / Δt; J: ∫ ρ L φ'(T)/Δt u v  (unsteady only)
//   MatchingInterface  the temperatures of two coincident boundaries tied dof by dof
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Thermal/ThermalTraits.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::Models::Thermal {

using ScalarInput = std::shared_ptr<CffScalarVariableInputTrait>;

/// What every thermal condition holds and saves: its name and marker.
class ThermalConditionBase : public TemperatureConditionTrait, public SerializableObject {
public:
    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    std::optional<fem::Array<int>> setConstraint(GfVariable&) const override { return std::nullopt; }
    void registerWeakForms(WeakFormManager&, SolidTemperatureModel const&) const override {}
    void load(Properties const&) override {}

protected:
    ThermalConditionBase(std::string_view key, std::string name, Marker const& marker);
    /// Reads "Name" and "Marker".
    ThermalConditionBase(std::string_view key, Properties const& properties,
                         char const* markerKey = "Marker");
    /// Writes "ClassName", "Name" and "Marker".
    void saveShape(Properties& properties) const;
    /// Refuses an empty input, naming the condition and what is missing.
    void requireInput(ScalarInput const& input, std::string_view what) const;

    Name name;
    Marker marker;
};

class AdiabaticBoundaryCondition : public ThermalConditionBase {
public:
    static constexpr std::string_view className = "Thermal.AdiabaticBoundaryCondition";
    AdiabaticBoundaryCondition(std::string name, Marker const& marker);
    explicit AdiabaticBoundaryCondition(Properties const& properties);
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    std::string_view conditionClass() const override { return "AdiabaticBoundaryCondition"; }
    void save(Properties& properties) const override;
};

class TemperatureCondition : public ThermalConditionBase {
public:
    static constexpr std::string_view className = "Thermal.TemperatureCondition";
    TemperatureCondition(std::string name, Marker const& marker, ScalarInput temperature);
    explicit TemperatureCondition(Properties const& properties);
    EntityMask supportedEntities() const override {
        return static_cast<EntityMask>(Where::Volume) | static_cast<EntityMask>(Where::Boundary);
    }
    std::string_view conditionClass() const override { return "TemperatureCondition"; }
    /// Writes T_D into the dofs of the marked boundary (or volume) and returns them.
    std::optional<fem::Array<int>> setConstraint(GfVariable& variable) const override;
    void save(Properties& properties) const override;

private:
    ScalarInput temperature;
};

class ConvectionBoundaryCondition : public ThermalConditionBase {
public:
    static constexpr std::string_view className = "Thermal.ConvectionBoundaryCondition";
    ConvectionBoundaryCondition(std::string name, Marker const& marker, ScalarInput efficiency,
                                ScalarInput mediumTemperature);
    explicit ConvectionBoundaryCondition(Properties const& properties);
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    std::string_view conditionClass() const override { return "ConvectionBoundaryCondition"; }
    void registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const override;
    void save(Properties& properties) const override;

private:
    /// A constant h must be a finite number of at least 0.
    void checkConstantEfficiency() const;
    ScalarInput efficiency;
    ScalarInput mediumTemperature;
};

class HeatFluxBoundaryCondition : public ThermalConditionBase {
public:
    static constexpr std::string_view className = "Thermal.HeatFluxBoundaryCondition";
    /// The linearisation ∂q_n/∂T may be empty.
    HeatFluxBoundaryCondition(std::string name, Marker const& marker, ScalarInput normalHeatFlux,
                              ScalarInput linearization);
    explicit HeatFluxBoundaryCondition(Properties const& properties);
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    std::string_view conditionClass() const override { return "HeatFluxBoundaryCondition"; }
    void registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const override;
    void save(Properties& properties) const override;

private:
    ScalarInput normalHeatFlux;
    ScalarInput linearization;
};

class VolumetricHeatSourceCondition : public ThermalConditionBase {
public:
    static constexpr std::string_view className = "Thermal.VolumetricHeatSourceCondition";
    VolumetricHeatSourceCondition(std::string name, Marker const& marker, ScalarInput heatPowerDensity);
    explicit VolumetricHeatSourceCondition(Properties const& properties);
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Volume); }
    std::string_view conditionClass() const override { return "VolumetricHeatSourceCondition"; }
    void registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const override;
    void save(Properties& properties) const override;
    ScalarInput const& getHeatPowerDensity() const { return heatPowerDensity; }

private:
    ScalarInput heatPowerDensity;
};

class RadiationBoundaryCondition : public ThermalConditionBase {
public:
    static constexpr std::string_view className = "Thermal.RadiationBoundaryCondition";
    static constexpr double stefanBoltzmann = 5.670374419e-8;
    /// A constant emissivity outside [0, 1] is refused here; others where they are evaluated.
    RadiationBoundaryCondition(std::string name, Marker const& marker, ScalarInput emissivity,
                               ScalarInput ambientTemperature);
    explicit RadiationBoundaryCondition(Properties const& properties);
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    std::string_view conditionClass() const override { return "RadiationBoundaryCondition"; }
    void registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const override;
    void save(Properties& properties) const override;

    /// The flux q and its linearisation g at a point of temperature T (the engines' formulas). A
    /// temperature at or below 0 K takes |T|³ in g, so the system stays positive; `warned` reports it once.
    static double flux(double epsilon, double T, double ambient);
    static double linearization(double epsilon, double T);

private:
    void checkConstantEmissivity() const;
    ScalarInput emissivity;
    ScalarInput ambientTemperature;
};

class MushyZoneCondition : public ThermalConditionBase {
public:
    static constexpr std::string_view className = "Thermal.MushyZoneCondition";
    /// L >= 0 and T_s < T_l, all finite.
    MushyZoneCondition(std::string name, Marker const& marker, double latentHeat, double solidus,
                       double liquidus);
    explicit MushyZoneCondition(Properties const& properties);
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Volume); }
    std::string_view conditionClass() const override { return "MushyZoneCondition"; }
    void registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const override;
    /// Reads all five keys and checks them before anything changes.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    double getLatentHeat() const { return latentHeat; }
    double getSolidus() const { return solidus; }
    double getLiquidus() const { return liquidus; }
    /// Liquid fraction φ(T) and its slope φ'(T) (the inner slope at both bounds).
    static double fraction(double T, double solidus, double liquidus);
    static double fractionSlope(double T, double solidus, double liquidus);

private:
    void check(std::string_view name, double L, double Ts, double Tl) const;
    double latentHeat = 0.0;
    double solidus = 0.0;
    double liquidus = 0.0;
};

class MatchingInterfaceCondition : public ThermalConditionBase {
public:
    static constexpr std::string_view className = "Thermal.MatchingInterfaceCondition";
    MatchingInterfaceCondition(std::string name, Marker const& marker0, Marker const& marker1);
    explicit MatchingInterfaceCondition(Properties const& properties);
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    std::string_view conditionClass() const override { return "MatchingInterfaceCondition"; }
    /// The dofs of marker 1's boundary tied to those of the coincident marker 0 boundary.
    std::vector<DofPair> dofPairs(fem::FiniteElementSpace const& space) const override;
    void save(Properties& properties) const override;
    Marker const& getMarker1() const { return marker1; }

protected:
    std::vector<Marker const*> checkedMarkers() const override { return {&marker, &marker1}; }

private:
    Marker marker1;
};

} // namespace ostrel::Models::Thermal
