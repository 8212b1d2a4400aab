/*
 * Implements the constant permittivity and conductivity methods and makes both creatable by name.
 * Each validateValue checks a number before it may serve as a material value, and the
 * permittivity's getMethod turns the stored relative value into an absolute one.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/PropertyMethods.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace {
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<ElectricPermittivityMethodLinearIsotropic>(
                                         ElectricPermittivityMethodLinearIsotropic::factoryKey) &&
                                     Serialization::registerClass<ElectricConductivityMethodLinearIsotropic>(
                                         ElectricConductivityMethodLinearIsotropic::factoryKey);
} // namespace

void ElectricPermittivityMethodLinearIsotropic::validateValue(double relativePermittivity) {
    // The negated comparison refuses NaN as well as zero and negative values.
    if (!(relativePermittivity > 0.0))
        throw std::invalid_argument(fmt::format("{}: Value must be a relative permittivity above 0, got {}.",
                                                factoryKey, relativePermittivity));
}

std::shared_ptr<fem::Coefficient const> ElectricPermittivityMethodLinearIsotropic::getMethod() const {
    // The stored value stays relative, and the product is formed on each call: Value 4 gives a
    // constant 4·ε₀.
    return std::make_shared<CffConstantScalar::CffEngine const>(getValue() * vacuumPermittivity);
}

void ElectricConductivityMethodLinearIsotropic::validateValue(double conductivity) {
    // Zero is allowed here, unlike for the permittivity, and makes isConductive false.
    if (!(conductivity >= 0.0))
        throw std::invalid_argument(fmt::format("{}: Value must be a conductivity of at least 0 S/m, got {}.",
                                                factoryKey, conductivity));
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
