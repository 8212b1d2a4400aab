/*
 * Builds, checks and stores the points of a probe. PointProbe goes through the public constructor,
 * while LineProbe computes its points itself and moves them in. The constructor and load apply the
 * same limits on count and coordinates, so saved data is held to the rules of points given in
 * code.
 */
#include "Core/Analysis/Probe.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Serialization/Properties.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace {
void check_finite(Point const& p) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
        throw std::invalid_argument(
            fmt::format("Probe: point ({}, {}, {}) is not finite; give finite coordinates.", p.x, p.y, p.z));
}

// A count equal to maxPoints is still accepted.
void check_count(std::size_t count) {
    if (count > Probe::maxPoints)
        throw std::invalid_argument(
            fmt::format("Probe: {} points asked for; a probe holds at most {}.", count, Probe::maxPoints));
}
} // namespace

Probe::Probe(std::vector<Point> const& points) : points(points) {
    check_count(points.size());
    for (auto const& p : points)
        check_finite(p);
}

Probe Probe::PointProbe(double x, double y, double z) {
    return Probe({Point(x, y, z)});
}

Probe Probe::LineProbe(Point const& start, Point const& end, std::uint32_t count) {
    // This also protects the division below: a count of 1 would give zero intervals, and 0 would
    // wrap around in the unsigned subtraction.
    if (count < 2) throw std::runtime_error("Number of points must be at least 2.");
    check_count(count);
    check_finite(start);
    check_finite(end);
    // There is one interval fewer than points: from x = 0 to x = 1 with count 5 there are 4
    // intervals, the step is 0.25, and the points lie at 0, 0.25, 0.5, 0.75 and 1.
    double const intervals = static_cast<double>(count - 1);
    double const sx = (end.x - start.x) / intervals;
    double const sy = (end.y - start.y) / intervals;
    double const sz = (end.z - start.z) / intervals;
    std::vector<Point> line;
    line.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        double const t = static_cast<double>(i);
        line.emplace_back(std::fma(t, sx, start.x), std::fma(t, sy, start.y), std::fma(t, sz, start.z));
    }
    Probe probe;
    // Moved in rather than passed to the constructor, which would copy the whole list.
    probe.points = std::move(line);
    return probe;
}

void Probe::load(Properties const& properties) {
    Properties list;
    properties.load(list, "Points");
    if (!list.getJson().is_array()) {
        // Anything but a list is refused as a missing list is.
        Properties::raise_key_not_found_error("Points");
        throw ApplicationException("Unknown key \"Points\" encountered during deserialization.");
    }
    points.clear();
    // Checked before reserve, so an oversized list is refused before memory is taken for its
    // points.
    check_count(list.getJson().size());
    points.reserve(list.getJson().size());
    for (auto const& element : list.getJson()) {
        Point point{Properties(element)};
        check_finite(point);
        points.push_back(point);
    }
}

void Probe::save(Properties& properties) const {
    nlohmann::json list = nlohmann::json::array();
    for (auto const& p : points) {
        Properties child;
        p.save(child);
        list.push_back(std::move(child.getJson()));
    }
    properties.save("Points", std::move(list));
}
