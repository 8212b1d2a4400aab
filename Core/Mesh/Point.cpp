/*
 * Reads and writes the three coordinates under the keys "X", "Y" and "Z", which load and save must
 * keep the same, and prints a point as text.
 */
#include "Core/Mesh/Point.hpp"

#include "Core/Serialization/Properties.hpp"

Point::Point(const Properties& properties) {
    load(properties);
}

void Point::load(const Properties& properties) {
    properties.load(x, "X");
    properties.load(y, "Y");
    properties.load(z, "Z");
}

void Point::save(Properties& properties) const {
    properties.save("X", x);
    properties.save("Y", y);
    properties.save("Z", z);
}

std::ostream& operator<<(std::ostream& out, const Point& point) {
    return out << '(' << point.x << ", " << point.y << ", " << point.z << ')';
}
