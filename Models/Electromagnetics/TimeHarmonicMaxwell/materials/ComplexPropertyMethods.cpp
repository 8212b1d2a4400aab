/*
 * Turns relative material numbers and tensors into the absolute values the time-harmonic Maxwell
 * forms use, and registers the seven property methods with the serializer. Two paths lead into a
 * stored value. The public constructors for permittivity and permeability check the relative input
 * first and then scale or invert it, while the constructors taking Properties hand the stored
 * absolute value straight to the base class. The validateValue functions therefore judge the
 * absolute quantity, not the relative one, and share the sign and definiteness checks with the
 * constructors.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/ComplexPropertyMethods.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Serialization.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

namespace {

// Registers T under its own factoryKey and returns the outcome, so that the calls can be chained
// in one static initializer.
template <class T>
bool registerMethod() {
    return Serialization::registerClass<T>(T::factoryKey);
}

// Runs during static initialization, before any restore looks up a key. The && chain
// short-circuits: a registration that returned false would leave those after it undone.
bool const
    OSTREL_UNIQUE_NAME(registered) = registerMethod<ComplexElectricConductivityMethodConstantTensor>() &&
                                     registerMethod<ComplexElectricConductivityMethodInsulating>() &&
                                     registerMethod<ComplexElectricPermittivityMethodConstantTensor>() &&
                                     registerMethod<ComplexMagneticPermeabilityMethodConstantTensor>() &&
                                     registerMethod<ComplexElectricConductivityMethodLinearIsotropic>() &&
                                     registerMethod<ComplexElectricPermittivityMethodLinearIsotropic>() &&
                                     registerMethod<ComplexMagneticPermeabilityMethodLinearIsotropic>();

using ostrel::Common::method_detail::require_finite;
using ostrel::Common::method_detail::require_symmetric_positive;

/// A number that must be positive (permittivity, permeability) or not negative (conductivity) and finite.
void requireSign(std::string_view method, std::string_view property, double value, bool positive) {
    // The finite test rejects NaN and infinity. Zero depends on the flag: 0.0 passes as a
    // conductivity (positive is false) but is refused as a permittivity or permeability.
    if (std::isfinite(value) && (positive ? value > 0.0 : value >= 0.0)) return;
    throw std::invalid_argument(fmt::format("{}: the {} must be a finite number {}, got {}.", method,
                                            property, positive ? "above 0" : "not below 0", value));
}

/// The relative tensor a method is built from, checked before it is scaled (or inverted): finite,
/// symmetric and positive definite. An indefinite tensor is an active medium: it makes energy.
FixedMatrix const& checkedRelative(std::string_view method, FixedMatrix const& relative) {
    // Finiteness is tested first, so the symmetry and definiteness test works on real numbers
    // only. The argument itself is returned by reference, which lets a constructor check and scale
    // in one initializer expression.
    require_finite(method, relative);
    require_symmetric_positive(method, relative, true);
    return relative;
}

} // namespace

// ---- conductivity
// ------------------------------------------------------------------------------------------

void ComplexElectricConductivityMethodConstantTensor::validateValue(FixedMatrix const& sigma) {
    // The false flag asks for semi-definite only, so a medium that conducts along one axis, such
    // as diag(5, 0, 0), or not at all, is accepted.
    require_symmetric_positive(factoryKey, sigma, false);
}

ComplexElectricConductivityMethodInsulating::ComplexElectricConductivityMethodInsulating()
    : SerializableObject(factoryKey) {}
ComplexElectricConductivityMethodInsulating::ComplexElectricConductivityMethodInsulating(Properties const&)
    : SerializableObject(factoryKey) {}

// Builds a new zero engine on each call, so callers share no state through it.
std::shared_ptr<fem::MatrixCoefficient const> ComplexElectricConductivityMethodInsulating::getMethod() const {
    return std::make_shared<CffConstantMatrix::CffEngine const>(FixedMatrix::Null);
}

void ComplexElectricConductivityMethodInsulating::save(Properties& properties) const {
    // The class name is enough to restore this method, as it has no value; load is accordingly
    // empty.
    properties.save("ClassName", getClassName());
}

void ComplexElectricConductivityMethodLinearIsotropic::validateValue(double sigma) {
    requireSign(factoryKey, "electric conductivity", sigma, false);
}

// ---- permittivity
// ------------------------------------------------------------------------------------------

ComplexElectricPermittivityMethodConstantTensor::ComplexElectricPermittivityMethodConstantTensor(
    FixedMatrix const& relative)
    : MethodTensorConstant(FixedMatrix::Isotropic(eps0) * checkedRelative(factoryKey, relative)) {}
ComplexElectricPermittivityMethodConstantTensor::ComplexElectricPermittivityMethodConstantTensor(
    Properties const& properties)
    : MethodTensorConstant(properties) {}

// Receives ε in F/m, after the scaling by ε0, so the entries are tiny. The true flag demands
// strict definiteness: a zero eigenvalue is refused here, unlike for the conductivity.
void ComplexElectricPermittivityMethodConstantTensor::validateValue(FixedMatrix const& epsilon) {
    require_symmetric_positive(factoryKey, epsilon, true);
}

// The comma operator runs the check before the product is formed, so a bad value is reported as
// the relative number the caller gave. A relative value of 2 is stored as about 1.77e-11 F/m.
ComplexElectricPermittivityMethodLinearIsotropic::ComplexElectricPermittivityMethodLinearIsotropic(
    double relative)
    : MethodTensorIsotropic(
          (requireSign(factoryKey, "relative electric permittivity", relative, true), relative * eps0)) {}
ComplexElectricPermittivityMethodLinearIsotropic::ComplexElectricPermittivityMethodLinearIsotropic(
    Properties const& properties)
    : MethodTensorIsotropic(properties) {}

void ComplexElectricPermittivityMethodLinearIsotropic::validateValue(double epsilon) {
    requireSign(factoryKey, "electric permittivity", epsilon, true);
}

// ---- permeability
// ------------------------------------------------------------------------------------------

FixedMatrix ComplexMagneticPermeabilityMethodConstantTensor::reluctivityOf(FixedMatrix const& relative) {
    // The check must come before the inversion: a positive definite tensor is invertible, a merely
    // symmetric one need not be. The returned reference is not needed, since it is the argument
    // itself.
    checkedRelative(factoryKey, relative);
    FixedMatrix const mu = FixedMatrix::Isotropic(mu0) * relative;
    FixedMatrix nu;
    // Writes the inverse into nu. For a relative tensor diag(2, 2, 2), each diagonal entry of the
    // result is 1/(2·μ0), about 3.98e5 m/H.
    fem::CalcInverse(mu, nu);
    return nu;
}

ComplexMagneticPermeabilityMethodConstantTensor::ComplexMagneticPermeabilityMethodConstantTensor(
    FixedMatrix const& relative)
    : MethodTensorConstant(reluctivityOf(relative)) {}
ComplexMagneticPermeabilityMethodConstantTensor::ComplexMagneticPermeabilityMethodConstantTensor(
    Properties const& properties)
    : MethodTensorConstant(properties) {}

void ComplexMagneticPermeabilityMethodConstantTensor::validateValue(FixedMatrix const& reluctivity) {
    require_symmetric_positive(factoryKey, reluctivity, true);
}

double ComplexMagneticPermeabilityMethodLinearIsotropic::reluctivityOf(double relative) {
    // Refusing zero here keeps the division below from producing infinity. A relative value of 1
    // gives about 7.96e5 m/H.
    requireSign(factoryKey, "relative magnetic permeability", relative, true);
    return 1.0 / (relative * mu0);
}

ComplexMagneticPermeabilityMethodLinearIsotropic::ComplexMagneticPermeabilityMethodLinearIsotropic(
    double relative)
    : MethodTensorIsotropic(reluctivityOf(relative)) {}
ComplexMagneticPermeabilityMethodLinearIsotropic::ComplexMagneticPermeabilityMethodLinearIsotropic(
    Properties const& properties)
    : MethodTensorIsotropic(properties) {}

// Tests the inverse that is stored, not μr. The sign survives inversion, so the same strict test
// applies to both.
void ComplexMagneticPermeabilityMethodLinearIsotropic::validateValue(double reluctivity) {
    requireSign(factoryKey, "magnetic reluctivity", reluctivity, true);
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
