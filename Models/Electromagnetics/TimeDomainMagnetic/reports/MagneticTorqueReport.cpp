/*
 * Reports the torque on a body by choosing the torque variant of the shared stress integral.
 * evaluate works on the current simulation and its model, while integrate takes mesh, interfaces
 * and stress from the caller.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticTorqueReport.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticInterfaces.hpp"

namespace {
// Registration happens as a side effect of initialising this constant. The name matches the one
// both constructors give to SerializableObject and should change together with it.
[[maybe_unused]] bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MagneticTorqueReport>("MagneticTorqueReport");
} // namespace

MagneticTorqueReport::MagneticTorqueReport(std::string name, Marker const& marker)
    : SerializableObject("MagneticTorqueReport"), marker(marker), name(std::move(name)) {}

// The marker starts as a volume marker and is then filled from the stored one.
MagneticTorqueReport::MagneticTorqueReport(Properties const& properties)
    : SerializableObject("MagneticTorqueReport", properties), marker(Where::Volume, false) {
    properties.load(marker, "Marker");
    properties.load(name, "Name");
}

MagneticTorqueReport::~MagneticTorqueReport() = default;

// Does nothing, as the constructor from Properties has read both keys.
void MagneticTorqueReport::load(Properties const& /*properties*/) {}

void MagneticTorqueReport::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
}

Value MagneticTorqueReport::integrate(Mesh const& mesh, Marker const& body,
                                      std::vector<BodyHatFunction::MatchingInterface> const& interfaces,
                                      StressFactory const& makeStress, int orderIncrement) {
    return ostrel::Electromagnetics::TimeDomainMagnetic::integrateStressLoad(
        mesh, body, interfaces, makeStress, orderIncrement,
        ostrel::Electromagnetics::TimeDomainMagnetic::StressLoad::Torque);
}

// The extra order of 1 covers the lever arm x, which is linear in position: a second-order model
// integrates with 2 × 2 + 1 = 5. Errors about a missing mesh carry the class name, not this
// report's own name.
Value MagneticTorqueReport::evaluate() const {
    return ostrel::Electromagnetics::TimeDomainMagnetic::evaluateStressLoad(
        getClassName(), marker, ostrel::Electromagnetics::TimeDomainMagnetic::StressLoad::Torque, 1);
}
