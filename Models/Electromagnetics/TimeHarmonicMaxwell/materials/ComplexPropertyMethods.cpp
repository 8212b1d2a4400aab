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

template <class T>
bool registerMethod() {
    return Serialization::registerClass<T>(T::factoryKey);
}

bool const
    OSTREL_UNIQUE_NAME(registered) = registerMethod<ComplexElectricConductivityMethodConstantTensor>() &&
                                     registerMethod<ComplexElectricConductivityMethodInsulating>() &&
                                     registerMethod<ComplexElectricPermittivityMethodConstantTensor>() &&
                                     registerMethod<ComplexMagneticPermeabilityMethodConstantTensor>() &&
                                     registerMethod<ComplexElectricConductivityMethodLinearIsotropic>() &&
                                     registerMethod<ComplexElectricPermittivityMethodLinearIsotropic>() &&
                                     registerMethod<ComplexMagneticPermeabilityMethodLinearIsotropic>();

constexpr char const* diagonalNames[3] = {"XX", "YY", "ZZ"};

/// A negative diagonal entry is no physical permittivity or conductivity.
void requireNonNegativeDiagonal(std::string_view method, std::string_view property,
                                FixedMatrix const& value) {
    for (int i = 0; i < 3; ++i)
        if (value(i, i) < 0.0)
            throw std::invalid_argument(fmt::format("{}: the {} must not be negative, got {} in entry {}.",
                                                    method, property, value(i, i), diagonalNames[i]));
}

void requireNonNegative(std::string_view method, std::string_view property, double value) {
    if (!(value >= 0.0))
        throw std::invalid_argument(fmt::format("{}: the {} must be a finite number, not negative, got {}.",
                                                method, property, value));
}

double determinant(FixedMatrix const& m) {
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
           m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

/// Invertible: a finite determinant clearly away from zero relative to the size of the entries.
void requireInvertible(std::string_view method, std::string_view what, FixedMatrix const& m) {
    double scale = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            scale = std::max(scale, std::abs(m(i, j)));
    double const det = determinant(m);
    if (!std::isfinite(det) || scale == 0.0 || std::abs(det) <= 1e-12 * scale * scale * scale)
        throw std::invalid_argument(
            fmt::format("{}: the {} has no inverse (determinant {}).", method, what, det));
}

} // namespace

// ---- conductivity
// ------------------------------------------------------------------------------------------

void ComplexElectricConductivityMethodConstantTensor::validateValue(FixedMatrix const& sigma) {
    requireNonNegativeDiagonal(factoryKey, "electric conductivity", sigma);
}

ComplexElectricConductivityMethodInsulating::ComplexElectricConductivityMethodInsulating()
    : SerializableObject(factoryKey) {}
ComplexElectricConductivityMethodInsulating::ComplexElectricConductivityMethodInsulating(Properties const&)
    : SerializableObject(factoryKey) {}

std::shared_ptr<fem::MatrixCoefficient const> ComplexElectricConductivityMethodInsulating::getMethod() const {
    return std::make_shared<CffConstantMatrix::CffEngine const>(FixedMatrix::Null);
}

void ComplexElectricConductivityMethodInsulating::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
}

void ComplexElectricConductivityMethodLinearIsotropic::validateValue(double sigma) {
    requireNonNegative(factoryKey, "electric conductivity", sigma);
}

// ---- permittivity
// ------------------------------------------------------------------------------------------

ComplexElectricPermittivityMethodConstantTensor::ComplexElectricPermittivityMethodConstantTensor(
    FixedMatrix const& relative)
    : MethodTensorConstant(FixedMatrix::Isotropic(eps0) * relative) {}
ComplexElectricPermittivityMethodConstantTensor::ComplexElectricPermittivityMethodConstantTensor(
    Properties const& properties)
    : MethodTensorConstant(properties) {}

void ComplexElectricPermittivityMethodConstantTensor::validateValue(FixedMatrix const& epsilon) {
    requireNonNegativeDiagonal(factoryKey, "electric permittivity", epsilon);
}

ComplexElectricPermittivityMethodLinearIsotropic::ComplexElectricPermittivityMethodLinearIsotropic(
    double relative)
    : MethodTensorIsotropic(
          (requireNonNegative(factoryKey, "relative electric permittivity", relative), relative * eps0)) {}
ComplexElectricPermittivityMethodLinearIsotropic::ComplexElectricPermittivityMethodLinearIsotropic(
    Properties const& properties)
    : MethodTensorIsotropic(properties) {}

void ComplexElectricPermittivityMethodLinearIsotropic::validateValue(double epsilon) {
    requireNonNegative(factoryKey, "electric permittivity", epsilon);
}

// ---- permeability
// ------------------------------------------------------------------------------------------

FixedMatrix ComplexMagneticPermeabilityMethodConstantTensor::reluctivityOf(FixedMatrix const& relative) {
    ostrel::Common::method_detail::require_finite(factoryKey, relative);
    requireInvertible(factoryKey, "relative magnetic permeability", relative);
    FixedMatrix const mu = FixedMatrix::Isotropic(mu0) * relative;
    FixedMatrix nu;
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
    requireInvertible(factoryKey, "magnetic reluctivity", reluctivity);
}

double ComplexMagneticPermeabilityMethodLinearIsotropic::reluctivityOf(double relative) {
    if (!std::isfinite(relative) || relative == 0.0)
        throw std::invalid_argument(fmt::format(
            "{}: the relative magnetic permeability has no inverse or is not finite (determinant {}).",
            factoryKey, relative * relative * relative));
    return 1.0 / (relative * mu0);
}

ComplexMagneticPermeabilityMethodLinearIsotropic::ComplexMagneticPermeabilityMethodLinearIsotropic(
    double relative)
    : MethodTensorIsotropic(reluctivityOf(relative)) {}
ComplexMagneticPermeabilityMethodLinearIsotropic::ComplexMagneticPermeabilityMethodLinearIsotropic(
    Properties const& properties)
    : MethodTensorIsotropic(properties) {}

void ComplexMagneticPermeabilityMethodLinearIsotropic::validateValue(double reluctivity) {
    if (reluctivity == 0.0)
        throw std::invalid_argument(
            fmt::format("{}: the magnetic reluctivity has no inverse (determinant 0).", factoryKey));
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
