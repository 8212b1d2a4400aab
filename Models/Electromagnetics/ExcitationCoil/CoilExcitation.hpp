#pragma once
// What drives a coil: an impressed current, or an impressed voltage behind a series resistance. The
// excitation hands the impressed quantity to the coil's current density as a coefficient and holds the
// other circuit quantity (the terminal voltage of a current-driven coil, the current of a voltage-driven
// one) that the coupled circuit solve computes. In the time domain every quantity is real; at one
// frequency they are phasors (an imaginary input makes the computed quantity complex).
#include "Base/Types/Value.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <complex>
#include <memory>
#include <string_view>

namespace ostrel {

/// A scalar engine that reads one part of a Value someone else keeps updating: the real part (or the
/// real scalar), or the imaginary part (0 for a real value). It shares ownership of the value, so it
/// never reads storage that is gone, and it follows the value when it changes its kind.
class CffScalarReference : public ScalarEngine<CffScalarReference> {
public:
    CffScalarReference(std::shared_ptr<Value const> value, bool imaginary)
        : value(std::move(value)), imaginary(imaginary) {}
    double evaluate(fem::ElementTransformation&, fem::IntegrationPoint const&) const;

private:
    std::shared_ptr<Value const> value;
    bool imaginary;
};

} // namespace ostrel

namespace ostrel::Electromagnetics::ExcitationCoil {

class CoilExcitation : public SerializationTrait {
public:
    ~CoilExcitation() override = default;
    /// The impressed or computed current as a coefficient (real or imaginary part).
    virtual std::shared_ptr<fem::Coefficient const> getExcitationCurrent(bool imaginary) const = 0;
    /// The impressed or computed voltage as a coefficient (real or imaginary part).
    virtual std::shared_ptr<fem::Coefficient const> getExcitationVoltage(bool imaginary) const = 0;
    virtual Value getCurrent() const = 0;
    virtual Value getVoltage() const = 0;
    virtual double getResistance() const = 0;
    /// Sets the computed quantity back to zero.
    virtual void reset() = 0;
    /// True when an imaginary input was given (a phasor excitation).
    virtual bool hasImaginaryPart() const = 0;
};

/// Evaluates a coefficient input as a function of time only (no element, the reference origin).
double evaluate_now(CffScalarVariableInputTrait const& input);

class CoilExcitationCurrent : public CoilExcitation, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoil.CoilExcitationCurrent";

    /// A null current is refused.
    explicit CoilExcitationCurrent(std::shared_ptr<CffScalarVariableInputTrait> current);
    CoilExcitationCurrent(std::shared_ptr<CffScalarVariableInputTrait> current,
                          std::shared_ptr<CffScalarVariableInputTrait> currentImag);
    /// Reads "ElectricCurrent" (required), "ElectricCurrentImag" (null: none) and "Voltage".
    explicit CoilExcitationCurrent(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::shared_ptr<fem::Coefficient const> getExcitationCurrent(bool imaginary) const override;
    std::shared_ptr<fem::Coefficient const> getExcitationVoltage(bool imaginary) const override;
    Value getCurrent() const override;
    Value getVoltage() const override { return *voltage; }
    double getResistance() const override { return 0.0; }
    void reset() override;
    bool hasImaginaryPart() const override { return currentImag != nullptr; }
    void setVoltage(Value const& value);

    std::shared_ptr<CffScalarVariableInputTrait> const& getCurrentInput() const { return current; }
    std::shared_ptr<CffScalarVariableInputTrait> const& getCurrentImagInput() const { return currentImag; }

private:
    std::shared_ptr<CffScalarVariableInputTrait> current;
    std::shared_ptr<CffScalarVariableInputTrait> currentImag;
    std::shared_ptr<Value> voltage;
};

class CoilExcitationVoltage : public CoilExcitation, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoil.CoilExcitationVoltage";

    /// Null inputs are refused.
    CoilExcitationVoltage(std::shared_ptr<CffScalarVariableInputTrait> voltage,
                          std::shared_ptr<CffScalarVariableInputTrait> resistance);
    CoilExcitationVoltage(std::shared_ptr<CffScalarVariableInputTrait> voltage,
                          std::shared_ptr<CffScalarVariableInputTrait> voltageImag,
                          std::shared_ptr<CffScalarVariableInputTrait> resistance);
    /// Reads "Voltage" and "Resistance" (required), "VoltageImag" (null: none) and "Current".
    explicit CoilExcitationVoltage(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::shared_ptr<fem::Coefficient const> getExcitationCurrent(bool imaginary) const override;
    std::shared_ptr<fem::Coefficient const> getExcitationVoltage(bool imaginary) const override;
    /// The voltage across the coil's own terminals, U − R·I with I the current the circuit solve holds
    /// (real or imaginary part); U itself while that current is zero.
    std::shared_ptr<fem::Coefficient const> getTerminalVoltage(bool imaginary) const;
    Value getCurrent() const override { return *current; }
    Value getVoltage() const override;
    double getResistance() const override;
    void reset() override;
    bool hasImaginaryPart() const override { return voltageImag != nullptr; }
    void setCurrent(Value const& value);

    std::shared_ptr<CffScalarVariableInputTrait> const& getVoltageInput() const { return voltage; }
    std::shared_ptr<CffScalarVariableInputTrait> const& getVoltageImagInput() const { return voltageImag; }
    std::shared_ptr<CffScalarVariableInputTrait> const& getResistanceInput() const { return resistance; }

private:
    std::shared_ptr<CffScalarVariableInputTrait> voltage;
    std::shared_ptr<CffScalarVariableInputTrait> voltageImag;
    std::shared_ptr<CffScalarVariableInputTrait> resistance;
    std::shared_ptr<Value> current;
};

/// A current or voltage as a phasor: a real value is a phasor of phase 0 (a coil given a real current at one
/// frequency, or a circuit voltage not yet found). Other kinds throw as Value::Complex does.
std::complex<double> value_phasor(Value const& value);

} // namespace ostrel::Electromagnetics::ExcitationCoil
