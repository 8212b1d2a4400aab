/*
 * Implements a material whose permittivity and conductivity are delegated to two method objects,
 * while its permeability is fixed. Both constructors, from arguments and from stored properties,
 * end in the same check, so the getters and save can dereference the methods without testing them.
 * What save writes under each key is what the properties constructor reads back.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellGeneralMaterial.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<TimeDomainMaxwellGeneralMaterial>(
    TimeDomainMaxwellGeneralMaterial::className);
} // namespace

TimeDomainMaxwellGeneralMaterial::TimeDomainMaxwellGeneralMaterial(
    std::string const& name, Marker const& marker,
    std::shared_ptr<ElectricPermittivityMethodTrait> permittivity,
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity)
    : SerializableObject(className), name(name), marker(marker), permittivity(std::move(permittivity)),
      conductivity(std::move(conductivity)) {
    // The members are filled by now, so the messages of check can name the material.
    check();
}

TimeDomainMaxwellGeneralMaterial::TimeDomainMaxwellGeneralMaterial(Properties const& properties)
    : SerializableObject(className) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    // An entry that yields no object is not caught here; it leaves the pointer null for check to
    // refuse.
    Serialization::restore(properties, permittivity, "ElectricPermittivityMethod");
    Serialization::restore(properties, conductivity, "ElectricConductivityMethod");
    check();
}

void TimeDomainMaxwellGeneralMaterial::check() const {
    if (!permittivity)
        throw std::invalid_argument(
            fmt::format("TimeDomainMaxwellGeneralMaterial '{}': the electric permittivity method is missing.",
                        getName()));
    if (!conductivity)
        throw std::invalid_argument(
            fmt::format("TimeDomainMaxwellGeneralMaterial '{}': the electric conductivity method is missing.",
                        getName()));
    // The attributes are used to pick elements, so boundary attributes would have no meaning here.
    if (marker.getWhere() != Where::Volume)
        throw std::invalid_argument(fmt::format(
            "TimeDomainMaxwellGeneralMaterial '{}': the marker must select volume attributes.", getName()));
}

std::shared_ptr<fem::Coefficient const> TimeDomainMaxwellGeneralMaterial::getElectricPermittivity() const {
    return permittivity->getMethod();
}

std::shared_ptr<fem::Coefficient const> TimeDomainMaxwellGeneralMaterial::getMagneticPermeability() const {
    // A new constant μ₀ is created on each call, since no method object holds the permeability.
    return std::make_shared<CffConstantScalar::CffEngine const>(vacuumPermeability);
}

std::shared_ptr<fem::Coefficient const> TimeDomainMaxwellGeneralMaterial::getElectricConductivity() const {
    return conductivity->getMethod();
}

void TimeDomainMaxwellGeneralMaterial::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    // Saved by dereferencing: check has refused null methods in both constructors.
    properties.save("ElectricPermittivityMethod", *permittivity);
    properties.save("ElectricConductivityMethod", *conductivity);
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
