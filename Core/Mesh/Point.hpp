#pragma once
// A persistent three-dimensional position, saved as "X", "Y", "Z" under its holder's key.
#include "Core/Serialization/SerializationTrait.hpp"

#include <ostream>

class Point : public SerializationTrait {
public:
    Point(double x, double y, double z) : x(x), y(y), z(z) {}
    /// Starts at the origin, then reads "X", "Y" and "Z".
    explicit Point(const Properties& properties);
    ~Point() override = default;

    void load(const Properties& properties) override;
    void save(Properties& properties) const override;

    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

/// "(x, y, z)" in the stream's current format.
std::ostream& operator<<(std::ostream& out, const Point& point);
