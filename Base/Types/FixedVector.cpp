/*
 * Implements the three-component vector whose fem::Vector base views the object's own storage.
 * Each constructor aims the base at the new object, and assignment copies only the numbers, so
 * writes through the base and through storage reach the same slots.
 */
#include "Base/Types/FixedVector.hpp"

#include <fmt/format.h>

FixedVector::FixedVector() : fem::Vector(storage.data(), 3) {}

FixedVector::FixedVector(double x, double y, double z) : fem::Vector(storage.data(), 3) {
    storage = {x, y, z};
}

FixedVector::FixedVector(FixedVector const& other)
    : fem::Vector(storage.data(), 3), SerializationTrait(other), storage(other.storage) {}

// Nothing can be handed over from inside another object, so the move copies and leaves the source
// as it was.
FixedVector::FixedVector(FixedVector&& other) noexcept
    : fem::Vector(storage.data(), 3), SerializationTrait(other), storage(other.storage) {}

FixedVector& FixedVector::operator=(FixedVector const& other) {
    // The base needs no update, since it already points at these slots.
    storage = other.storage;
    return *this;
}

FixedVector& FixedVector::operator=(FixedVector&& other) noexcept {
    storage = other.storage;
    return *this;
}

void FixedVector::load(Properties const& properties) {
    properties.load(storage[0], "X");
    properties.load(storage[1], "Y");
    properties.load(storage[2], "Z");
}

void FixedVector::save(Properties& properties) const {
    properties.save("X", storage[0]);
    properties.save("Y", storage[1]);
    properties.save("Z", storage[2]);
}

FixedVector const FixedVector::Null{0.0, 0.0, 0.0};
FixedVector const FixedVector::X{1.0, 0.0, 0.0};
FixedVector const FixedVector::Y{0.0, 1.0, 0.0};
FixedVector const FixedVector::Z{0.0, 0.0, 1.0};

std::ostream& operator<<(std::ostream& out, FixedVector const& v) {
    return out << fmt::format("[{}, {}, {}]", v(0), v(1), v(2));
}
