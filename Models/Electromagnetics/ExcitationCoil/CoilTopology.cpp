/*
 * Checks, stores and serialises the two ways a coil's current can pass through its conductor. Both
 * classes register themselves by class name during static initialisation, and their property
 * constructors run the same load that a later reload uses. Each load reads into locals first, so a
 * read that throws leaves the object as it was.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::ExcitationCoil {

namespace {
[[maybe_unused]] bool const closedRegistered =
    Serialization::registerClass<CoilTopologyClosed>(CoilTopologyClosed::className);
[[maybe_unused]] bool const openRegistered =
    Serialization::registerClass<CoilTopologyOpen>(CoilTopologyOpen::className);

bool finite(Point const& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}
} // namespace

CoilTopologyClosed::CoilTopologyClosed(double x, double y, double z, double dx, double dy, double dz)
    : SerializableObject(className), center(x, y, z), direction(dx, dy, dz) {
    check();
}

CoilTopologyClosed::CoilTopologyClosed(Properties const& properties)
    : SerializableObject(className, properties), center(0, 0, 0), direction(0, 0, 0) {
    load(properties);
}

// Reads the members, not arguments, so load has to assign new values before it can test them.
void CoilTopologyClosed::check() const {
    if (!finite(center))
        throw std::invalid_argument(
            fmt::format("CoilTopologyClosed: \"Center\" must be finite, got ({}, {}, {}).", center.x,
                        center.y, center.z));
    // Finiteness is tested first because a NaN sum compares false with <= 0 and would slip
    // through. A direction of (0, 0, -2) has squared length 4 and passes, keeping its length.
    if (!finite(direction) ||
        direction.x * direction.x + direction.y * direction.y + direction.z * direction.z <= 0.0)
        throw std::invalid_argument(
            fmt::format("CoilTopologyClosed: \"Direction\" must be finite and not zero, got ({}, {}, {}).",
                        direction.x, direction.y, direction.z));
}

void CoilTopologyClosed::load(Properties const& properties) {
    Point c(0, 0, 0);
    Point d(0, 0, 0);
    properties.load(c, "Center");
    properties.load(d, "Direction");
    // The old pair is kept because check can refuse the new one only after it has been assigned;
    // the handler then restores both and passes the error on.
    Point const oldCenter = center;
    Point const oldDirection = direction;
    center = c;
    direction = d;
    try {
        check();
    } catch (...) {
        center = oldCenter;
        direction = oldDirection;
        throw;
    }
}

void CoilTopologyClosed::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Center", center);
    properties.save("Direction", direction);
}

CoilTopologyOpen::CoilTopologyOpen(Marker in, Marker out)
    : SerializableObject(className), in(std::move(in)), out(std::move(out)) {}

CoilTopologyOpen::CoilTopologyOpen(Properties const& properties) : SerializableObject(className, properties) {
    load(properties);
}

void CoilTopologyOpen::load(Properties const& properties) {
    Marker i;
    Marker o;
    properties.load(i, "In");
    // Both markers are read before either member changes, so a failure here cannot pair a new
    // inflow with an old outflow.
    properties.load(o, "Out");
    in = std::move(i);
    out = std::move(o);
}

void CoilTopologyOpen::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("In", in);
    properties.save("Out", out);
}

} // namespace ostrel::Electromagnetics::ExcitationCoil
