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
};

class SpecificHeatCapacityPropertyMethodConstant
    : public SpecificHeatCapacityMethodTrait,
      public ostrel::Common::MethodScalarConstant<SpecificHeatCapacityPropertyMethodConstant,
                                                  EngineType::Scalar> {
public:
    static constexpr std::string_view factoryKey =
        "Models.Thermal.SpecificHeatCapacityPropertyMethodConstant";
    using MethodScalarConstant::MethodScalarConstant;
};

class SpecificHeatCapacityMethodLinearTemperatureCoefficient
    : public SpecificHeatCapacityMethodTrait,
      public ostrel::Common::MethodScalarLinearTemperatureCoefficient<
          SpecificHeatCapacityMethodLinearTemperatureCoefficient, EngineType::Scalar> {
public:
    static constexpr std::string_view factoryKey =
        "Models.Thermal.SpecificHeatCapacityMethodLinearTemperatureCoefficient";
    using MethodScalarLinearTemperatureCoefficient::MethodScalarLinearTemperatureCoefficient;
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
    void registerWeakForms(WeakFormManager& manager, Marker const& marker,
                           SolidTemperatureModel const& model) const override;
};

class ThermalConductivityMethodConstant
    : public ThermalConductivityMethodTrait,
      public ostrel::Common::MethodScalarConstant<ThermalConductivityMethodConstant, EngineType::Scalar> {
public:
    static constexpr std::string_view factoryKey = "Models.Thermal.ThermalConductivityMethodConstant";
    using MethodScalarConstant::MethodScalarConstant;
};

class ThermalConductivityMethodLinearTemperatureCoefficient
    : public ThermalConductivityMethodTrait,
      public ostrel::Common::MethodScalarLinearTemperatureCoefficient<
          ThermalConductivityMethodLinearTemperatureCoefficient, EngineType::Scalar> {
public:
    static constexpr std::string_view factoryKey =
        "Models.Thermal.ThermalConductivityMethodLinearTemperatureCoefficient";
    using MethodScalarLinearTemperatureCoefficient::MethodScalarLinearTemperatureCoefficient;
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
    void registerWeakForms(WeakFormManager& manager, Marker const& marker,
                           SolidTemperatureModel const& model) const override;
};

} // namespace ostrel::Models::Thermal
