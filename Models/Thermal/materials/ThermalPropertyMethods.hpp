#pragma once
// The property methods of the solid thermal material: density (constant), specific heat capacity and
// thermal conductivity (constant, linear in the temperature, or a temperature table). A method hands out
// a new engine of its property at every getMethod(); the temperature-dependent heat capacity and
// conductivity also add the Newton terms of their temperature dependence:
//   heat capacity:  ∫ (dc/dT) ρ (∂T/∂t) δT v            (unsteady runs only)
//   conductivity:   ∫ (dκ/dT) δT ∇T·∇v                   (every run; or its symmetric part)
#include "Base/Methods/MethodScalarLaws.hpp"
#include "Core/Mesh/Marker.hpp"

class WeakFormManager;

namespace ostrel::Models::Thermal {

class SolidTemperatureModel;

using ostrel::Common::EngineType;

/// Refuses a value of a thermal property outside its physical range (conductivity and density greater
/// than 0, heat capacity at least 0), naming the method, the property, the parameter and the value.
void require_thermal_property(std::string_view method, std::string_view property, std::string_view what,
                              double value, bool zeroAllowed);

class DensityMethodTrait : public virtual SerializationTrait,
                           public virtual ostrel::Common::MethodScalarTrait {
public:
    ~DensityMethodTrait() override = default;
};

class SpecificHeatCapacityMethodTrait : public virtual SerializationTrait,
                                        public virtual ostrel::Common::MethodScalarTrait {
public:
    ~SpecificHeatCapacityMethodTrait() override = default;
    /// The linearisation of the heat storage; nothing for a constant heat capacity.
    virtual void registerWeakForms(WeakFormManager&, Marker const&, SolidTemperatureModel const&) const {}
};

class ThermalConductivityMethodTrait : public virtual SerializationTrait,
                                       public virtual ostrel::Common::MethodScalarTrait {
public:
    ~ThermalConductivityMethodTrait() override = default;
    /// The Newton term of the conductivity's temperature dependence; nothing for a constant conductivity.
    virtual void registerWeakForms(WeakFormManager&, Marker const&, SolidTemperatureModel const&) const {}
};

class DensityMethodConstant
    : public DensityMethodTrait,
      public ostrel::Common::MethodScalarConstant<DensityMethodConstant, EngineType::Scalar> {
public:
    static constexpr std::string_view factoryKey = "DensityMethodConstant";
    using MethodScalarConstant::MethodScalarConstant;
    static void validateSample(std::string_view what, double value) {
        require_thermal_property(factoryKey, "density", what, value, false);
    }
};

class SpecificHeatCapacityPropertyMethodConstant
    : public SpecificHeatCapacityMethodTrait,
      public ostrel::Common::MethodScalarConstant<SpecificHeatCapacityPropertyMethodConstant,
                                                  EngineType::Scalar> {
public:
    static constexpr std::string_view factoryKey =
        "Models.Thermal.SpecificHeatCapacityPropertyMethodConstant";
    using MethodScalarConstant::MethodScalarConstant;
    static void validateSample(std::string_view what, double value) {
        require_thermal_property(factoryKey, "specific heat capacity", what, value, true);
    }
};

class SpecificHeatCapacityMethodLinearTemperatureCoefficient
    : public SpecificHeatCapacityMethodTrait,
      public ostrel::Common::MethodScalarLinearTemperatureCoefficient<
          SpecificHeatCapacityMethodLinearTemperatureCoefficient, EngineType::Scalar> {
public:
    static constexpr std::string_view factoryKey =
        "Models.Thermal.SpecificHeatCapacityMethodLinearTemperatureCoefficient";
    using MethodScalarLinearTemperatureCoefficient::MethodScalarLinearTemperatureCoefficient;
    static void validateSample(std::string_view what, double value) {
        require_thermal_property(factoryKey, "specific heat capacity", what, value, true);
    }
    void registerWeakForms(WeakFormManager& manager, Marker const& marker,
                           SolidTemperatureModel const& model) const override;
};

class SpecificHeatCapacityPropertyMethodTemperatureTable
    : public SpecificHeatCapacityMethodTrait,
      public ostrel::Common::MethodScalarTemperatureTable<SpecificHeatCapacityPropertyMethodTemperatureTable,
                                                          EngineType::Scalar> {
public:
    static constexpr std::string_view factoryKey =
        "Models.Thermal.SpecificHeatCapacityPropertyMethodTemperatureTable";
    using MethodScalarTemperatureTable::MethodScalarTemperatureTable;
    static void validateSample(std::string_view what, double value) {
        require_thermal_property(factoryKey, "specific heat capacity", what, value, true);
    }
    void registerWeakForms(WeakFormManager& manager, Marker const& marker,
                           SolidTemperatureModel const& model) const override;
};

class ThermalConductivityMethodConstant
    : public ThermalConductivityMethodTrait,
      public ostrel::Common::MethodScalarConstant<ThermalConductivityMethodConstant, EngineType::Scalar> {
public:
    static constexpr std::string_view factoryKey = "Models.Thermal.ThermalConductivityMethodConstant";
    using MethodScalarConstant::MethodScalarConstant;
    static void validateSample(std::string_view what, double value) {
        require_thermal_property(factoryKey, "thermal conductivity", what, value, false);
    }
};

class ThermalConductivityMethodLinearTemperatureCoefficient
    : public ThermalConductivityMethodTrait,
      public ostrel::Common::MethodScalarLinearTemperatureCoefficient<
          ThermalConductivityMethodLinearTemperatureCoefficient, EngineType::Scalar> {
public:
    static constexpr std::string_view factoryKey =
        "Models.Thermal.ThermalConductivityMethodLinearTemperatureCoefficient";
    using MethodScalarLinearTemperatureCoefficient::MethodScalarLinearTemperatureCoefficient;
    static void validateSample(std::string_view what, double value) {
        require_thermal_property(factoryKey, "thermal conductivity", what, value, false);
    }
    void registerWeakForms(WeakFormManager& manager, Marker const& marker,
                           SolidTemperatureModel const& model) const override;
};

class ThermalConductivityMethodTemperatureTable
    : public ThermalConductivityMethodTrait,
      public ostrel::Common::MethodScalarTemperatureTable<ThermalConductivityMethodTemperatureTable,
                                                          EngineType::Scalar> {
public:
    static constexpr std::string_view factoryKey = "Models.Thermal.ThermalConductivityMethodTemperatureTable";
    using MethodScalarTemperatureTable::MethodScalarTemperatureTable;
    static void validateSample(std::string_view what, double value) {
        require_thermal_property(factoryKey, "thermal conductivity", what, value, false);
    }
    void registerWeakForms(WeakFormManager& manager, Marker const& marker,
                           SolidTemperatureModel const& model) const override;
};

} // namespace ostrel::Models::Thermal
