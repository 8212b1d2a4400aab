#pragma once
// Tetrahedral meshing of a closed triangle surface and triangulation of a planar domain, both by
// netgen's mesher. Every call is self-contained: it starts the library, meshes, converts the result
// and shuts the library down again, on success and on failure.
#include "Core/Mesh/Remeshing/SurfaceMeshData.hpp"

#include <array>
#include <vector>

namespace fem {
class Mesh;
}
namespace netgen {
class Mesh;
}

namespace Mesher {

/// A planar triangulation: points and counter-clockwise triangles (0-based). Both empty means that
/// nothing was triangulated.
struct Triangulation2D {
    std::vector<std::array<double, 2>> points;
    std::vector<std::array<int, 3>> triangles;
};

/// Fills the region enclosed by `surface` with tetrahedra. Surface vertex i is vertex i of the result,
/// equal bit for bit; the mesher's interior points follow. Every tetrahedron has attribute 1; every
/// surface triangle with attribute >= 1 becomes a boundary triangle with that attribute (attribute-0
/// triangles bound the region but give no boundary element). With `preserveSurface` the mesher
/// neither optimises nor refines the given triangulation. `grading` in [0, 1] (0 uniform), and
/// `volumeOptimizationSteps` >= 0 volume-optimisation passes. The result has order-1 nodes.
/// Refuses an empty, open, inconsistently oriented or overlapping surface ("Mesher: the surface is not
/// closed and consistent (...)."), and throws "Failed to generate volume mesh failed with error code N"
/// when the mesher fails.
/// `seconds` (may be null) receives the wall-clock seconds of the call's parts.
struct Seconds {
    double check = 0.0;   ///< our checks, building the netgen mesh and netgen's surface checks
    double library = 0.0; ///< Ng_GenerateVolumeMesh alone
    double convert = 0.0; ///< conversion, exact surface points and nodes
};
fem::Mesh GenerateVolumeMesh(PartialRemeshing::SurfaceMeshData const& surface, bool preserveSurface,
                             double grading, int volumeOptimizationSteps, Seconds* seconds = nullptr);

/// Converts a finished netgen volume mesh (points, tetrahedra with their sub-domain as attribute,
/// surface elements whose face descriptor carries a boundary property >= 1 as boundary triangles),
/// finalised and with order-1 nodes.
fem::Mesh NetgenToMfemMesh(netgen::Mesh const& mesh);

/// Quality triangulation (target edge length `maxH` > 0) of the planar domain bounded by `segments`
/// (0-based index pairs into `points`, forming closed loops; the inside is decided by the even-odd rule,
/// so holes are loops inside the outer one). Fewer than 3 points or no segments give an empty result.
Triangulation2D Triangulate2D(std::vector<std::array<double, 2>> const& points,
                              std::vector<std::array<int, 2>> const& segments, double maxH);

} // namespace Mesher
