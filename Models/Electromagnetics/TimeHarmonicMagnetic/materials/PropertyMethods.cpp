/*
 * Supplies the constant and temperature-dependent material laws of the model as matrix
 * coefficients. Permeabilities are entered as relative values but handed out as reluctivities,
 * while conductivities are handed out as they are. Input is validated before it is stored, both
 * from constructors and from saved properties, so getMethod of the constant laws can use its value
 * unchecked. The temperature-dependent laws delegate storage and evaluation to a nested law
 * object, and wrap its scalar result in a matrix.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/PropertyMethods.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/Common/CheckedConductivity.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
// Registration happens as a side effect of initialising this constant, before the classes can be
// restored by key. The chain short-circuits: if one registration returned false, those after it
// would not run, so a new class belongs in the chain with its own factoryKey.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MagneticPermeabilityPropertyMethodConstant>(
        MagneticPermeabilityPropertyMethodConstant::factoryKey) &&
    Serialization::registerClass<MagneticPermeabilityPropertyMethodConstantTensor>(
        MagneticPermeabilityPropertyMethodConstantTensor::factoryKey) &&
    Serialization::registerClass<ElectricConductivityPropertyMethodConstant>(
        ElectricConductivityPropertyMethodConstant::factoryKey) &&
    Serialization::registerClass<ElectricConductivityPropertyMethodConstantTensor>(
        ElectricConductivityPropertyMethodConstantTensor::factoryKey) &&
    Serialization::registerClass<ElectricConductivityPropertyMethodInsulating>(
        ElectricConductivityPropertyMethodInsulating::factoryKey) &&
    Serialization::registerClass<ElectricConductivityMethodTemperatureTable>(
        ElectricConductivityMethodTemperatureTable::factoryKey) &&
    Serialization::registerClass<ElectricConductivityMethodLinearTemperatureCoefficient>(
        ElectricConductivityMethodLinearTemperatureCoefficient::factoryKey);

// Starts from the null matrix so that the off-diagonal entries are zero, then puts the same value
// on the diagonal.
std::shared_ptr<fem::MatrixCoefficient const> isotropic(double value) {
    FixedMatrix m = FixedMatrix::Null;
    m(0, 0) = m(1, 1) = m(2, 2) = value;
    return std::make_shared<CffConstantMatrix::CffEngine const>(m);
}

// The condition is written as a negated conjunction so that NaN, which fails any comparison, is
// refused along with infinities. Zero is refused too, because getMethod divides by the value.
void require_relative_permeability(double mu) {
    if (!(std::isfinite(mu) && mu > 0.0))
        throw std::invalid_argument(
            fmt::format("{}: the relative permeability must be a finite number > 0, got {}.",
                        MagneticPermeabilityPropertyMethodConstant::factoryKey, mu));
}

// Unlike the permeability, zero is allowed here: conductivity is never inverted in this code, and
// 0 S/m describes a non-conducting region. The method and what arguments only serve to tell the
// caller which input was refused.
void require_conductivity(std::string_view method, std::string_view what, double sigma) {
    if (!(std::isfinite(sigma) && sigma >= 0.0))
        throw std::invalid_argument(fmt::format(
            "{}: {} must be a finite conductivity of at least 0 S/m, got {}.", method, what, sigma));
}
} // namespace

// ---- permeability ----------------------------------------------------------------------------------------

MagneticPermeabilityPropertyMethodConstant::MagneticPermeabilityPropertyMethodConstant(
    double relativePermeability)
    : SerializableObject(factoryKey) {
    // Checked before the assignment, so an object never exists with a value that getMethod cannot
    // invert.
    require_relative_permeability(relativePermeability);
    value = relativePermeability;
}

MagneticPermeabilityPropertyMethodConstant::MagneticPermeabilityPropertyMethodConstant(
    Properties const& properties)
    : SerializableObject(factoryKey) {
    // A virtual call inside a constructor resolves to this class's own load, so the value gets the
    // same check as in the other constructor.
    load(properties);
}

std::shared_ptr<fem::MatrixCoefficient const> MagneticPermeabilityPropertyMethodConstant::getMethod() const {
    // The solver-side quantity is the reluctivity 1/(μr·μ0), not the permeability that was
    // entered. A relative permeability of 1000 gives about 795.8 m/H on the diagonal.
    return isotropic(1.0 / (value * ostrel::Electromagnetics::mu0));
}

void MagneticPermeabilityPropertyMethodConstant::load(Properties const& properties) {
    // Reads into a local first: if the value is refused, the exception leaves the previously
    // stored permeability untouched.
    double read = 0.0;
    properties.load(read, "Value");
    require_relative_permeability(read);
    value = read;
}

void MagneticPermeabilityPropertyMethodConstant::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Value", value);
}

void MagneticPermeabilityPropertyMethodConstantTensor::validateValue(FixedMatrix const& tensor) {
    ostrel::Common::method_detail::require_symmetric_positive(factoryKey, tensor, true);
}

// ---- conductivity
// ------------------------------------------------------------------------------------------

ElectricConductivityPropertyMethodConstant::ElectricConductivityPropertyMethodConstant(double conductivity)
    : SerializableObject(factoryKey) {
    require_conductivity(factoryKey, "Value", conductivity);
    value = conductivity;
}

ElectricConductivityPropertyMethodConstant::ElectricConductivityPropertyMethodConstant(
    Properties const& properties)
    : SerializableObject(factoryKey) {
    load(properties);
}

std::shared_ptr<fem::MatrixCoefficient const> ElectricConductivityPropertyMethodConstant::getMethod() const {
    // No inversion here, in contrast to the permeability: the stored S/m value goes directly onto
    // the diagonal.
    return isotropic(value);
}

void ElectricConductivityPropertyMethodConstant::load(Properties const& properties) {
    // Same order as for the permeability, read, check, then store, so a failed load does not
    // change the conductivity in use.
    double read = 0.0;
    properties.load(read, "Value");
    require_conductivity(factoryKey, "Value", read);
    value = read;
}

void ElectricConductivityPropertyMethodConstant::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Value", value);
}

void ElectricConductivityPropertyMethodConstantTensor::validateValue(FixedMatrix const& tensor) {
    ostrel::Common::method_detail::require_symmetric_positive(factoryKey, tensor, false);
}

std::shared_ptr<fem::MatrixCoefficient const>
ElectricConductivityPropertyMethodInsulating::getMethod() const {
    // The null matrix is the same tensor that a constant conductivity of 0 S/m yields, but here it
    // needs no parameter.
    return std::make_shared<CffConstantMatrix::CffEngine const>(FixedMatrix::Null);
}

// There is no value to store: the class name alone is enough to restore this method.
void ElectricConductivityPropertyMethodInsulating::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
}

// Applies the constant conductivity's rule to a sample of the law, so 0 S/m is a valid entry while
// negative or non-finite ones throw with this method's key and the sample's description.
void ElectricConductivityMethodTemperatureTable::Law::validateSample(std::string_view what, double value) {
    require_conductivity(factoryKey, what, value);
}

ElectricConductivityMethodTemperatureTable::ElectricConductivityMethodTemperatureTable(
    ostrel::Common::TemperatureTable const& samples)
    : SerializableObject(factoryKey), law(samples) {}

ElectricConductivityMethodTemperatureTable::ElectricConductivityMethodTemperatureTable(
    Properties const& properties)
    : SerializableObject(factoryKey), law(properties) {}

// The law yields a scalar conductivity; the wrapper turns it into the matrix form that the other
// conductivity methods also return.
std::shared_ptr<fem::MatrixCoefficient const> ElectricConductivityMethodTemperatureTable::getMethod() const {
    return std::make_shared<CffMatrixFromScalar::CffEngine const>(law.getMethod(), false);
}

void ElectricConductivityMethodLinearTemperatureCoefficient::Law::validateSample(std::string_view what,
                                                                                 double value) {
    // Covers only the values passed in, not what the law produces at other temperatures; getMethod
    // adds a check for those.
    require_conductivity(factoryKey, what, value);
}

ElectricConductivityMethodLinearTemperatureCoefficient::
    ElectricConductivityMethodLinearTemperatureCoefficient(
        ostrel::Common::LinearTemperatureCoefficient const& coefficient)
    : SerializableObject(factoryKey), law(coefficient) {}

ElectricConductivityMethodLinearTemperatureCoefficient::
    ElectricConductivityMethodLinearTemperatureCoefficient(Properties const& properties)
    : SerializableObject(factoryKey), law(properties) {}

// Valid inputs do not bound the result. A line falling from 100 S/m at 300 K to 50 S/m at 400 K
// reaches zero at 500 K and is negative above it, so the check has to wrap the scalar law before
// it becomes a matrix.
std::shared_ptr<fem::MatrixCoefficient const>
ElectricConductivityMethodLinearTemperatureCoefficient::getMethod() const {
    // A linear law turns negative beyond some temperature: refused where it is evaluated.
    return std::make_shared<CffMatrixFromScalar::CffEngine const>(
        checked_conductivity_law(law.getMethod(), std::string(factoryKey)), false);
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
