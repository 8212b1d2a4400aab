#pragma once
// The conductor cross-section of every coil cell: a potential rising from 0 to 1 along the current path
// (terminal to terminal for open coils; around the loop from a cut for closed coils, twice, with the
// second cut opposite the first), the areas of its level surfaces summed per coil group at 101 levels,
// and each cell given the area interpolated at the potential of its centre ("VarCoilCrossSection").
#include "Core/Mesh/Point.hpp"

#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

class Mesh;
namespace fem {
class GridFunction;
}

namespace ostrel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class ExcitationCoilModel;
class GfCrossSectionPotential;

/// Linear interpolation in a table of equidistant abscissae; constant beyond its ends.
template <class Container>
class EquidistantGridInterpolation {
public:
    EquidistantGridInterpolation(Container x, Container y)
        : x(std::move(x)), y(std::move(y)), n(this->x.size()) {
        if (n < 2 || this->y.size() != n)
            throw std::invalid_argument(
                "Input containers must be of the same size and contain at least two elements");
        h = (this->x[n - 1] - this->x[0]) / static_cast<double>(n - 1);
    }
    double operator()(double v) const {
        if (v <= x[0]) return y[0];
        if (v >= x[n - 1]) return y[n - 1];
        auto k = static_cast<std::size_t>((v - x[0]) / h);
        if (k > n - 2) k = n - 2;
        return y[k] + (y[k + 1] - y[k]) * (v - x[k]) / (x[k + 1] - x[k]);
    }

private:
    Container x;
    Container y;
    std::size_t n;
    double h = 0.0;
};

namespace CrossSectionHelper {
/// The level-surface areas of one coil: per coil group id, one value per level.
class CrossSectionValuesMap : public std::unordered_map<int, std::vector<double>> {
public:
    /// Every group gets `count` zeros; a repeated id keeps one entry.
    CrossSectionValuesMap(std::size_t count, std::vector<int> const& groups);
};

/// Writes "VarCoilCrossSection" on the cells of every open and closed coil.
void solveCoilCrossSection(ExcitationCoilModel const& model, Mesh const& mesh,
                           GfCrossSectionPotential& potential,
                           std::vector<std::shared_ptr<CoilSpecification>> const& coils);
/// Adds to maps[i], for each cell of coils[i] whose group ("VarCoilGroup") has an entry, the areas of the
/// potential's level surfaces across the cell at the interior levels 1 … n−2 (n = levels.size()). The
/// potential lives on an order-1 H1 space (its dof v is vertex v).
void calculateCrossSection(Mesh const& mesh, std::vector<double> const& levels,
                           std::vector<CrossSectionValuesMap>& maps, fem::GridFunction const& potential,
                           std::vector<std::shared_ptr<CoilSpecification>> const& coils);
/// Resets "VarCoilCrossSection" to 0, then adds on each cell of coils[i] the area of its group in maps[i],
/// interpolated over the levels at the potential of the cell's centre (constant beyond the ends).
void setCrossSectionVar(Mesh const& mesh, std::vector<double> const& levels,
                        std::vector<CrossSectionValuesMap> const& maps, fem::GridFunction const& potential,
                        std::vector<std::shared_ptr<CoilSpecification>> const& coils);
/// Orders the points of a plane polygon by their angle about its mean.
void sortPointsByAngle(std::vector<Point>& points);
/// The area of a convex polygon, as the fan of triangles from its first point.
double calculate_area(std::vector<Point> const& points);
/// The area of a polygon ordered about its mean (star-shaped about it), as the triangles from the mean.
double calculate_area2(std::vector<Point> const& points);
} // namespace CrossSectionHelper

} // namespace ostrel::Electromagnetics::ExcitationCoil
