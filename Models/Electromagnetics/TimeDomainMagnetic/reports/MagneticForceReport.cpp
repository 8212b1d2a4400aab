/*
 * Ties the force on a marked body to the model's reporting and storage. Both evaluate() and the
 * static integrate() delegate to the shared stress-load routines and select the force; the first
 * works from the stored marker, the second from a mesh, interfaces and stress supplied by the
 * caller.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticForceReport.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticInterfaces.hpp"

namespace {
// The registration runs during static initialisation, before any stored report is restored by
// name.
[[maybe_unused]] bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<MagneticForceReport>("MagneticForceReport");
} // namespace

MagneticForceReport::MagneticForceReport(std::string name, Marker const& marker)
    : SerializableObject("MagneticForceReport"), marker(marker), name(std::move(name)) {}

MagneticForceReport::MagneticForceReport(Properties const& properties)
    : SerializableObject("MagneticForceReport", properties), marker(Where::Volume, false) {
    // Replaces the empty volume marker set in the initialiser list.
    properties.load(marker, "Marker");
    properties.load(name, "Name");
}

MagneticForceReport::~MagneticForceReport() = default;

void MagneticForceReport::load(Properties const& /*properties*/) {}

void MagneticForceReport::save(Properties& properties) const {
    // The factory needs this key to choose the class when the report is restored.
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
}

Value MagneticForceReport::integrate(Mesh const& mesh, Marker const& body,
                                     std::vector<BodyHatFunction::MatchingInterface> const& interfaces,
                                     StressFactory const& makeStress, int orderIncrement) {
    return ostrel::Electromagnetics::TimeDomainMagnetic::integrateStressLoad(
        mesh, body, interfaces, makeStress, orderIncrement,
        ostrel::Electromagnetics::TimeDomainMagnetic::StressLoad::Force);
}

Value MagneticForceReport::evaluate() const {
    return ostrel::Electromagnetics::TimeDomainMagnetic::evaluateStressLoad(
        getClassName(), marker, ostrel::Electromagnetics::TimeDomainMagnetic::StressLoad::Force, 0);
}
