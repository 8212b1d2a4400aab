#pragma once
// Probe: an ordered list of points in physical space at which a probe report samples a function. A
// plain value, copied into the report that uses it and saved inside it as "Points" (no class name).
// The order of the points is the order of every result.
#include "Core/Mesh/Point.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <cstdint>
#include <vector>

class Probe : public SerializationTrait {
public:
    /// The most points one probe may hold.
    static constexpr std::uint32_t maxPoints = 10'000'000;

    /// Refuses coordinates that are not finite and more than maxPoints points.
    explicit Probe(std::vector<Point> const& points = {});

    /// One point.
    static Probe PointProbe(double x, double y, double z);
    /// `count` (at least 2) evenly spaced points from start towards end, both ends included:
    /// x_i = start + i (end - start) / (count - 1), each coordinate one fused multiply-add.
    static Probe LineProbe(Point const& start, Point const& end, std::uint32_t count);

    std::vector<Point> const& getPoints() const { return points; }

    /// Replaces the points by those under "Points".
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    std::vector<Point> points;
};
