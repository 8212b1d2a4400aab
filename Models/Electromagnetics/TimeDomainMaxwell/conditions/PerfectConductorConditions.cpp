/*
 * Builds, checks, saves and registers the two conductor conditions from one template, with Kind
 * supplying the class name here and the coupling delta in the header. Both constructors end in
 * check(), so a condition read from properties meets the same rule as one made in code.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace conductor_detail {

template <class Kind>
PerfectConductorCondition<Kind>::PerfectConductorCondition(std::string const& name, Marker const& marker)
    : SerializableObject(Kind::className), marker(marker), name(name) {
    check();
}

template <class Kind>
PerfectConductorCondition<Kind>::PerfectConductorCondition(Properties const& properties)
    : SerializableObject(Kind::className) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    check();
}

template <class Kind>
void PerfectConductorCondition<Kind>::check() const {
    // The message drops the qualifying part of the class name: rfind finds the last dot and the
    // text after it, such as PerfectElectricConductorCondition, is printed. Without a dot, npos +
    // 1 wraps to 0 and the whole name stays.
    if (marker.getWhere() != Where::Boundary)
        throw std::invalid_argument(fmt::format("{} '{}': the marker must select boundary attributes.",
                                                Kind::className.substr(Kind::className.rfind('.') + 1),
                                                getName()));
}

template <class Kind>
void PerfectConductorCondition<Kind>::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    ClientServerObject::save(properties);
}

// The member bodies live in this source file, so each Kind needs an instantiation here or its
// users fail to link.
template class PerfectConductorCondition<ElectricKind>;
template class PerfectConductorCondition<MagneticKind>;

} // namespace conductor_detail

namespace {
bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<PerfectElectricConductorCondition>(
                                                PerfectElectricConductorCondition::className) &&
                                            Serialization::registerClass<PerfectMagneticConductorCondition>(
                                                PerfectMagneticConductorCondition::className);
} // namespace

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
