#pragma once
// The permeability and conductivity laws of the time-harmonic magnetic materials. Every method hands out
// a new real 3×3 engine per getMethod() call: the permeability methods the reluctivity ν (m/H), the
// conductivity methods σ (S/m). Each saves "ClassName" (its factory key) first, then its own keys.
//
//   MagneticPermeabilityPropertyMethodConstant            μr > 0          ν = 1/(μr·μ0)·I        "Value"
//   MagneticPermeabilityPropertyMethodConstantTensor      ν, symmetric positive definite (m/H)   "Value"
//   ElectricConductivityPropertyMethodConstant            σ ≥ 0           σ·I                    "Value"
//   ElectricConductivityPropertyMethodConstantTensor      σ, symmetric positive semi-definite     "Value"
//   ElectricConductivityPropertyMethodInsulating          0                                      –
//   ElectricConductivityMethodTemperatureTable            σ(T)·I, table over the coupled T        "Table"
//   ElectricConductivityMethodLinearTemperatureCoefficient σ0 + α(T − T0), times I                 three
//   numbers
//
// Values no material has (non-finite numbers, μr ≤ 0, σ < 0, tables with fewer than two samples or not
// strictly increasing temperatures) are refused when given or restored, naming the method and the value.
#include "Base/Methods/MethodScalarLaws.hpp"
#include "Base/Methods/PropertyMethods.hpp"
#include "Models/Electromagnetics/Common/ComplexPropertyTraits.hpp"

#include <memory>
#include <string_view>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

using Common::ComplexElectricConductivityPropertyTrait;
using Common::ComplexMagneticPermeabilityPropertyTrait;

class MagneticPermeabilityPropertyMethodConstant : public ComplexMagneticPermeabilityPropertyTrait,
                                                   public SerializableObject {
public:
    static constexpr std::string_view factoryKey =
        "Models.Electromagnetics.TimeHarmonicMagnetic.MagneticPermeabilityPropertyMethodConstant";
    /// μr must be finite and positive.
    explicit MagneticPermeabilityPropertyMethodConstant(double relativePermeability);
    explicit MagneticPermeabilityPropertyMethodConstant(Properties const& properties);
    /// ν·I with ν = 1/(μr·μ0).
    std::shared_ptr<fem::MatrixCoefficient const> getMethod() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    double getValue() const { return value; }

private:
    double value = 1.0;
};

class MagneticPermeabilityPropertyMethodConstantTensor
    : public ComplexMagneticPermeabilityPropertyTrait,
      public ostrel::Common::MethodTensorConstant<MagneticPermeabilityPropertyMethodConstantTensor> {
public:
    static constexpr std::string_view factoryKey =
        "Models.Electromagnetics.TimeHarmonicMagnetic.MagneticPermeabilityPropertyMethodConstantTensor";
    using MethodTensorConstant::MethodTensorConstant;
    /// A reluctivity tensor: symmetric positive definite.
    static void validateValue(FixedMatrix const& tensor);
    using MethodTensorConstant::getMethod;
};

class ElectricConductivityPropertyMethodConstant : public ComplexElectricConductivityPropertyTrait,
                                                   public SerializableObject {
public:
    static constexpr std::string_view factoryKey =
        "Models.Electromagnetics.TimeHarmonicMagnetic.ElectricConductivityPropertyMethodConstant";
    /// σ must be finite and not negative.
    explicit ElectricConductivityPropertyMethodConstant(double conductivity);
    explicit ElectricConductivityPropertyMethodConstant(Properties const& properties);
    std::shared_ptr<fem::MatrixCoefficient const> getMethod() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    double getValue() const { return value; }

private:
    double value = 0.0;
};

class ElectricConductivityPropertyMethodConstantTensor
    : public ComplexElectricConductivityPropertyTrait,
      public ostrel::Common::MethodTensorConstant<ElectricConductivityPropertyMethodConstantTensor> {
public:
    static constexpr std::string_view factoryKey =
        "Models.Electromagnetics.TimeHarmonicMagnetic.ElectricConductivityPropertyMethodConstantTensor";
    using MethodTensorConstant::MethodTensorConstant;
    /// Symmetric positive semi-definite.
    static void validateValue(FixedMatrix const& tensor);
    using MethodTensorConstant::getMethod;
};

class ElectricConductivityPropertyMethodInsulating : public ComplexElectricConductivityPropertyTrait,
                                                     public SerializableObject {
public:
    static constexpr std::string_view factoryKey =
        "Models.Electromagnetics.TimeHarmonicMagnetic.ElectricConductivityPropertyMethodInsulating";
    ElectricConductivityPropertyMethodInsulating() : SerializableObject(factoryKey) {}
    explicit ElectricConductivityPropertyMethodInsulating(Properties const&)
        : SerializableObject(factoryKey) {}
    std::shared_ptr<fem::MatrixCoefficient const> getMethod() const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
};

class ElectricConductivityMethodTemperatureTable : public ComplexElectricConductivityPropertyTrait,
                                                   public SerializableObject {
public:
    static constexpr std::string_view factoryKey =
        "Models.Electromagnetics.TimeHarmonicMagnetic.ElectricConductivityMethodTemperatureTable";
    /// At least two samples, strictly increasing temperatures, finite conductivities ≥ 0.
    explicit ElectricConductivityMethodTemperatureTable(ostrel::Common::TemperatureTable const& samples);
    explicit ElectricConductivityMethodTemperatureTable(Properties const& properties);
    /// σ(T)·I at the temperature coupled when the engine is made.
    std::shared_ptr<fem::MatrixCoefficient const> getMethod() const override;
    void load(Properties const& properties) override { law.load(properties); }
    void save(Properties& properties) const override { law.save(properties); }
    ::Table const& getTable() const { return law.getTable(); }

    struct Law : ostrel::Common::MethodScalarTemperatureTable<Law> {
        static constexpr std::string_view factoryKey = ElectricConductivityMethodTemperatureTable::factoryKey;
        static void validateSample(std::string_view what, double value);
        using MethodScalarTemperatureTable::MethodScalarTemperatureTable;
    };

private:
    Law law;
};

class ElectricConductivityMethodLinearTemperatureCoefficient
    : public ComplexElectricConductivityPropertyTrait,
      public SerializableObject {
public:
    static constexpr std::string_view factoryKey =
        "Models.Electromagnetics.TimeHarmonicMagnetic.ElectricConductivityMethodLinearTemperatureCoefficient";
    /// Finite numbers; the reference value not negative.
    explicit ElectricConductivityMethodLinearTemperatureCoefficient(
        ostrel::Common::LinearTemperatureCoefficient const& law);
    explicit ElectricConductivityMethodLinearTemperatureCoefficient(Properties const& properties);
    /// (σ0 + α(T − T0))·I at the temperature coupled when the engine is made.
    std::shared_ptr<fem::MatrixCoefficient const> getMethod() const override;
    void load(Properties const& properties) override { law.load(properties); }
    void save(Properties& properties) const override { law.save(properties); }

    struct Law : ostrel::Common::MethodScalarLinearTemperatureCoefficient<Law> {
        static constexpr std::string_view factoryKey =
            ElectricConductivityMethodLinearTemperatureCoefficient::factoryKey;
        static void validateSample(std::string_view what, double value);
        using MethodScalarLinearTemperatureCoefficient::MethodScalarLinearTemperatureCoefficient;
    };

private:
    Law law;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
