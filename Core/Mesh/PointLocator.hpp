#pragma once
// Finds the elements that contain physical points and the reference coordinates of each point in them.
// Candidates come from a box tree over the (slightly padded) element boxes; the exact test is the
// inverse element transformation. A point just outside the mesh (within 1e-6 of the element's box
// diagonal) is reported as a near sample when no element holds it.
#include "Core/Mesh/SpatialSearch.hpp"
#include "Core/Mesh/TimeStamp.hpp"
#include "Fem/fem/intrules.hpp"

#include <cstdint>
#include <vector>

namespace fem {
class Mesh;
class DenseMatrix;
} // namespace fem

namespace ostrel {

class PointLocator {
public:
    struct Sample {
        int element = -1;
        fem::IntegrationPoint ip;
    };
    struct Location {
        int count = 0;
        std::vector<Sample> samples;
    };

    /// Rebuilds when the mesh object or its stamp changed; returns the identifier of the build in use.
    std::uint64_t update(fem::Mesh& mesh, const TimeStamp& stamp);
    /// One location per column of `points` (the first space-dimension rows are read).
    std::vector<Location> locate(const fem::DenseMatrix& points);

    SpatialSearch::BoxTree tree;
    std::vector<double> tolerances;
    fem::Mesh* mesh = nullptr;
    std::uint64_t stamp = 0;
    std::uint64_t build_id = 0;
};

} // namespace ostrel
