#pragma once
// How a transient magnetic material knows its electric conductivity σ (S/m): a scalar or a 3×3
// coefficient for the eddy-current terms, its matrix view for the Newton linearisation of laws that
// depend on the field, and one constant number when there is one (the solver's accelerator uses it).
//
//   ElectricConductivityPropertyMethodInsulating                σ = 0
//   ElectricConductivityPropertyMethodConstant                  σ ≥ 0, finite
//   ElectricConductivityPropertyMethodConstantTensor            symmetric positive semi-definite tensor
//   ElectricConductivityMethodLinearTemperatureCoefficient      σ0 + α·(T − T0) at the coupled temperature
//   ElectricConductivityMethodTemperatureTable                  table over the coupled temperature, values ≥
//   0
//
// isZero() says the method can carry no current at all; the material then counts as non-conductive.
#include "Base/Methods/MethodScalarLaws.hpp"
#include "Base/Methods/PropertyMethods.hpp"
#include "Core/Mesh/Marker.hpp"

#include <memory>
#include <optional>
#include <string_view>

class WeakFormManager;

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

class ElectricConductivityMethodTrait
    : public virtual ostrel::Common::AssemblyMethodTrait<TimeDomainMagneticModel>,
      public virtual SerializationTrait {
public:
    ~ElectricConductivityMethodTrait() override = default;
    virtual void registerWeakForms(WeakFormManager& /*manager*/, Marker const& /*marker*/) const {}
    virtual int coefficientOrder() const { return 0; }
    /// The 3×3 view of getMethod for the same model.
    virtual std::shared_ptr<fem::MatrixCoefficient const>
    getJacobianMethod(TimeDomainMagneticModel const& model) const;
    /// σ when it is one constant number.
    virtual std::optional<double> getConstantConductivity() const { return std::nullopt; }
    /// True when σ is identically 0.
    virtual bool isZero() const { return false; }
    /// True when σ depends on the solved field (a power law).
    virtual bool isFieldDependent() const { return false; }
};

class ElectricConductivityPropertyMethodConstant
    : public ElectricConductivityMethodTrait,
      public ostrel::Common::MethodScalarConstant<ElectricConductivityPropertyMethodConstant> {
public:
    static constexpr std::string_view factoryKey =
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodConstant";
    using MethodScalarConstant::MethodScalarConstant;
    /// σ ≥ 0.
    static void validateValue(double sigma);

    ostrel::Common::MethodCoefficient getMethod(TimeDomainMagneticModel const& model) const override;
    using MethodScalarConstant::getMethod;
    bool isConstant() const override { return true; }
    std::optional<double> getConstantConductivity() const override { return getValue(); }
    bool isZero() const override { return getValue() == 0.0; }
};

class ElectricConductivityPropertyMethodConstantTensor
    : public ElectricConductivityMethodTrait,
      public ostrel::Common::MethodTensorConstant<ElectricConductivityPropertyMethodConstantTensor> {
public:
    static constexpr std::string_view factoryKey =
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodConstantTensor";
    using MethodTensorConstant::MethodTensorConstant;
    /// Symmetric positive semi-definite.
    static void validateValue(FixedMatrix const& tensor);

    ostrel::Common::MethodCoefficient getMethod(TimeDomainMagneticModel const& model) const override;
    using MethodTensorConstant::getMethod;
    bool isConstant() const override { return true; }
    bool isZero() const override;
};

class ElectricConductivityPropertyMethodInsulating
    : public ElectricConductivityMethodTrait,
      public ostrel::Common::MethodScalarZero<ElectricConductivityPropertyMethodInsulating> {
public:
    static constexpr std::string_view factoryKey =
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodInsulating";
    using MethodScalarZero::MethodScalarZero;

    ostrel::Common::MethodCoefficient getMethod(TimeDomainMagneticModel const& model) const override;
    using MethodScalarZero::getMethod;
    bool isConstant() const override { return true; }
    bool isZero() const override { return true; }
};

class ElectricConductivityMethodLinearTemperatureCoefficient
    : public ElectricConductivityMethodTrait,
      public ostrel::Common::MethodScalarLinearTemperatureCoefficient<
          ElectricConductivityMethodLinearTemperatureCoefficient> {
public:
    static constexpr std::string_view factoryKey =
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityMethodLinearTemperatureCoefficient";
    /// The reference value must not be negative.
    explicit ElectricConductivityMethodLinearTemperatureCoefficient(
        ostrel::Common::LinearTemperatureCoefficient const& law);
    explicit ElectricConductivityMethodLinearTemperatureCoefficient(Properties const& properties);

    /// σ(T)·I at the coupled temperature.
    ostrel::Common::MethodCoefficient getMethod(TimeDomainMagneticModel const& model) const override;
    using MethodScalarLinearTemperatureCoefficient::getMethod;
    int coefficientOrder() const override { return 1; }
    void load(Properties const& properties) override;
};

class ElectricConductivityMethodTemperatureTable
    : public ElectricConductivityMethodTrait,
      public ostrel::Common::MethodScalarTemperatureTable<ElectricConductivityMethodTemperatureTable> {
public:
    static constexpr std::string_view factoryKey =
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityMethodTemperatureTable";
    /// Every value must be finite and not negative.
    explicit ElectricConductivityMethodTemperatureTable(ostrel::Common::TemperatureTable const& samples);
    explicit ElectricConductivityMethodTemperatureTable(Properties const& properties);

    /// σ(T)·I at the coupled temperature.
    ostrel::Common::MethodCoefficient getMethod(TimeDomainMagneticModel const& model) const override;
    using MethodScalarTemperatureTable::getMethod;
    int coefficientOrder() const override { return 1; }
    void load(Properties const& properties) override;
    bool isZero() const override;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
