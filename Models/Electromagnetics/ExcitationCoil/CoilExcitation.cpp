/*
 * Implements the current and voltage drives of a coil and the small engines that pass their
 * numbers to the finite element code. The impressed quantity comes from the engines of its inputs,
 * while the quantity found by the circuit solve sits in one shared Value. Coefficients handed out
 * for it hold that same Value, so setVoltage, setCurrent, reset and load write into it and never
 * swap the pointer. Constructors refuse a missing required input, which lets the later methods
 * dereference it unchecked.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace ostrel {

// A complex value 3+4i answers 3 or 4 depending on the part asked for, and a real 5 answers 5 or
// 0. A complex value whose status is not OK skips the first branch and ends at Scalar().
double CffScalarReference::evaluate(fem::ElementTransformation&, fem::IntegrationPoint const&) const {
    if (value->getType() == ValueType::Complex && value->getStatus() == ValueStatus::OK)
        return imaginary ? value->Complex().imag() : value->Complex().real();
    // Read even when the imaginary part is wanted, so an invalid value is refused there too
    // instead of passing as 0.
    double const real = value->Scalar(); // refuses anything but a valid real scalar
    return imaginary ? 0.0 : real;
}

} // namespace ostrel

namespace ostrel::Electromagnetics::ExcitationCoil {

namespace {
// The flag exists only so that the registration runs during static initialisation.
[[maybe_unused]] bool const currentRegistered =
    Serialization::registerClass<CoilExcitationCurrent>(CoilExcitationCurrent::className);
[[maybe_unused]] bool const voltageRegistered =
    Serialization::registerClass<CoilExcitationVoltage>(CoilExcitationVoltage::className);

// Hands the input back so the check fits into a member initialiser; the restoring constructors
// call it for the throw alone.
std::shared_ptr<CffScalarVariableInputTrait> required(std::shared_ptr<CffScalarVariableInputTrait> input,
                                                      std::string_view owner, std::string_view key) {
    if (!input) throw std::invalid_argument(fmt::format("{}: \"{}\" must be given (got none).", owner, key));
    return input;
}

// A missing input is written as an explicit null, so the key is present either way.
void saveInput(Properties& properties, std::string_view key,
               std::shared_ptr<CffScalarVariableInputTrait> const& input) {
    if (input)
        properties.save(key, static_cast<SerializationTrait const&>(*input));
    else
        properties.save(key, nlohmann::json(nullptr));
}

// The computed quantity starts in the kind the inputs imply: a complex zero with an imaginary
// input, otherwise a real zero.
Value startValue(bool complex) {
    return complex ? Value::NewComplex(0.0, 0.0) : Value(0.0);
}

// A missing input acts as the constant 0, so callers can ask for an imaginary part without testing
// for it.
std::shared_ptr<fem::Coefficient const> engineOf(std::shared_ptr<CffScalarVariableInputTrait> const& input) {
    if (!input) return std::make_shared<CffConstantScalar::CffEngine>(0.0);
    return input->getEngine();
}

/// U − R·I: the impressed voltage less the drop over the series resistance.
class TerminalVoltageEngine : public ScalarEngine<TerminalVoltageEngine> {
public:
    TerminalVoltageEngine(std::shared_ptr<fem::Coefficient const> voltage,
                          std::shared_ptr<fem::Coefficient const> resistance,
                          std::shared_ptr<fem::Coefficient const> current)
        : voltage(std::move(voltage)), resistance(std::move(resistance)), current(std::move(current)) {}
    // With U = 10, R = 2 and I = 1.5 the result is 7. The casts are needed because Eval is not
    // const.
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const I = const_cast<fem::Coefficient&>(*current).Eval(T, ip);
        double const U = const_cast<fem::Coefficient&>(*voltage).Eval(T, ip);
        // Without current there is no drop, and the resistance is not evaluated at all.
        if (I == 0.0) return U;
        return U - const_cast<fem::Coefficient&>(*resistance).Eval(T, ip) * I;
    }

private:
    std::shared_ptr<fem::Coefficient const> voltage, resistance, current;
};
} // namespace

// The transformation stays unbound to any element, so the input's engine must not depend on the
// element or its geometry.
double evaluate_now(CffScalarVariableInputTrait const& input) {
    auto engine = std::const_pointer_cast<fem::Coefficient>(input.getEngine());
    fem::IsoparametricTransformation T;
    fem::IntegrationPoint ip;
    ip.Init(0);
    ip.Set(0.0, 0.0, 0.0, 0.0);
    return engine->Eval(T, ip);
}

// ---- current ----------------------------------------------------------------------------------------------

CoilExcitationCurrent::CoilExcitationCurrent(std::shared_ptr<CffScalarVariableInputTrait> current)
    : SerializableObject(className),
      current(required(std::move(current), "CoilExcitationCurrent", "ElectricCurrent")),
      voltage(std::make_shared<Value>(0.0)) {}

// The voltage's start value tests this->currentImag because the parameter of that name has already
// been moved from. This relies on currentImag being declared before voltage, since members are
// initialised in declaration order.
CoilExcitationCurrent::CoilExcitationCurrent(std::shared_ptr<CffScalarVariableInputTrait> current,
                                             std::shared_ptr<CffScalarVariableInputTrait> currentImag)
    : SerializableObject(className),
      current(required(std::move(current), "CoilExcitationCurrent", "ElectricCurrent")),
      currentImag(std::move(currentImag)),
      voltage(std::make_shared<Value>(startValue(this->currentImag != nullptr))) {}

// The voltage Value is allocated before the body runs because load writes through the pointer.
CoilExcitationCurrent::CoilExcitationCurrent(Properties const& properties)
    : SerializableObject(className, properties), voltage(std::make_shared<Value>()) {
    Serialization::restore(properties, current, "ElectricCurrent");
    required(current, "CoilExcitationCurrent", "ElectricCurrent");
    Serialization::restore(properties, currentImag, "ElectricCurrentImag");
    load(properties);
}

// Restores only the computed voltage; the inputs are read by the constructor. The Value is
// overwritten in place, so coefficients already handed out see the restored number.
void CoilExcitationCurrent::load(Properties const& properties) {
    Value restored;
    properties.load(restored, "Voltage");
    *voltage = restored;
}

void CoilExcitationCurrent::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    saveInput(properties, "ElectricCurrent", current);
    saveInput(properties, "ElectricCurrentImag", currentImag);
    properties.save("Voltage", static_cast<SerializationTrait const&>(*voltage));
}

std::shared_ptr<fem::Coefficient const> CoilExcitationCurrent::getExcitationCurrent(bool imaginary) const {
    return imaginary ? engineOf(currentImag) : engineOf(current);
}

// Returns a live view: a later setVoltage or reset shows in it without asking for a new
// coefficient.
std::shared_ptr<fem::Coefficient const> CoilExcitationCurrent::getExcitationVoltage(bool imaginary) const {
    return std::make_shared<CffScalarReference>(voltage, imaginary);
}

// Evaluates the inputs at the moment of the call. The result is complex exactly when an imaginary
// input exists, even if that input evaluates to 0.
Value CoilExcitationCurrent::getCurrent() const {
    double const real = evaluate_now(*current);
    if (!currentImag) return Value(real);
    return Value::NewComplex(real, evaluate_now(*currentImag));
}

void CoilExcitationCurrent::reset() {
    voltage->zero();
}

void CoilExcitationCurrent::setVoltage(Value const& value) {
    *voltage = value;
}

// ---- voltage ----------------------------------------------------------------------------------------------

CoilExcitationVoltage::CoilExcitationVoltage(std::shared_ptr<CffScalarVariableInputTrait> voltage,
                                             std::shared_ptr<CffScalarVariableInputTrait> resistance)
    : SerializableObject(className),
      voltage(required(std::move(voltage), "CoilExcitationVoltage", "Voltage")),
      resistance(required(std::move(resistance), "CoilExcitationVoltage", "Resistance")),
      current(std::make_shared<Value>(0.0)) {}

// As for the current drive, this->voltageImag is the initialised member, not the moved-from
// parameter, and must stay declared before current.
CoilExcitationVoltage::CoilExcitationVoltage(std::shared_ptr<CffScalarVariableInputTrait> voltage,
                                             std::shared_ptr<CffScalarVariableInputTrait> voltageImag,
                                             std::shared_ptr<CffScalarVariableInputTrait> resistance)
    : SerializableObject(className),
      voltage(required(std::move(voltage), "CoilExcitationVoltage", "Voltage")),
      voltageImag(std::move(voltageImag)),
      resistance(required(std::move(resistance), "CoilExcitationVoltage", "Resistance")),
      current(std::make_shared<Value>(startValue(this->voltageImag != nullptr))) {}

// Both required inputs are checked right after being restored, before load fills the current
// allocated in the initialiser list.
CoilExcitationVoltage::CoilExcitationVoltage(Properties const& properties)
    : SerializableObject(className, properties), current(std::make_shared<Value>()) {
    Serialization::restore(properties, voltage, "Voltage");
    required(voltage, "CoilExcitationVoltage", "Voltage");
    Serialization::restore(properties, voltageImag, "VoltageImag");
    Serialization::restore(properties, resistance, "Resistance");
    required(resistance, "CoilExcitationVoltage", "Resistance");
    load(properties);
}

// Overwrites the shared current in place, which keeps existing current and terminal voltage
// coefficients connected to it.
void CoilExcitationVoltage::load(Properties const& properties) {
    Value restored;
    properties.load(restored, "Current");
    *current = restored;
}

void CoilExcitationVoltage::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    saveInput(properties, "Voltage", voltage);
    saveInput(properties, "VoltageImag", voltageImag);
    saveInput(properties, "Resistance", resistance);
    properties.save("Current", static_cast<SerializationTrait const&>(*current));
}

std::shared_ptr<fem::Coefficient const> CoilExcitationVoltage::getExcitationVoltage(bool imaginary) const {
    return imaginary ? engineOf(voltageImag) : engineOf(voltage);
}

std::shared_ptr<fem::Coefficient const> CoilExcitationVoltage::getExcitationCurrent(bool imaginary) const {
    return std::make_shared<CffScalarReference>(current, imaginary);
}

// The resistance is real, so the two parts separate and the same resistance engine serves both.
// For U = 10, R = 2 and I = 1+0.5i the real part is 8 and the imaginary part is -1.
std::shared_ptr<fem::Coefficient const> CoilExcitationVoltage::getTerminalVoltage(bool imaginary) const {
    return std::make_shared<TerminalVoltageEngine>(getExcitationVoltage(imaginary), engineOf(resistance),
                                                   getExcitationCurrent(imaginary));
}

Value CoilExcitationVoltage::getVoltage() const {
    double const real = evaluate_now(*voltage);
    if (!voltageImag) return Value(real);
    return Value::NewComplex(real, evaluate_now(*voltageImag));
}

// Evaluated at each call, so a resistance that varies in time gives its present value.
double CoilExcitationVoltage::getResistance() const {
    return evaluate_now(*resistance);
}

void CoilExcitationVoltage::reset() {
    current->zero();
}

void CoilExcitationVoltage::setCurrent(Value const& value) {
    *current = value;
}

// A real 5 becomes 5+0i; anything that is not a real scalar is left to Complex() to accept or
// refuse.
std::complex<double> value_phasor(Value const& value) {
    if (value.getType() == ValueType::Scalar) return {value.Scalar(), 0.0};
    return value.Complex();
}

} // namespace ostrel::Electromagnetics::ExcitationCoil
