#pragma once
// Partial remeshing of one volume region of a tetrahedral mesh: cut the region's closed surface out of
// the mesh, re-triangulate its planar patches, fill it with fresh tetrahedra (Mesher), and stitch the
// result back into the untouched rest of the mesh with maps from old to new vertices and elements.
#include "Core/Mesh/Remeshing/SurfaceMeshData.hpp"

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace fem {
class Mesh;
}

namespace PartialRemeshing {

/// A stitched mesh and its correspondences.
struct NewMeshWithMapping {
    std::unique_ptr<fem::Mesh> mesh;
    /// Old vertex -> new vertex, for every old vertex that survives (kept elements and region surface).
    std::unordered_map<int, int> vertexMap;
    /// Old element -> new element, for every element outside the region.
    std::unordered_map<int, int> elementMap;
};

/// The closed surface of the elements with `attribute`, read from the mesh's nodes (which it must
/// have), triangles facing out of the region. A face on the outer boundary of the mesh carries its
/// boundary element's attribute (0 without one); a face shared with another region carries the
/// attribute of the boundary element on it (an internal interface), 0 without one.
SurfaceMeshData extractSurface(fem::Mesh& mesh, int attribute);

/// Appends to `target` every element of `source` whose attribute is not `attribute` (tetrahedra only),
/// with their vertices (ascending old number) and every boundary element whose face touches only such
/// elements (outer boundary and internal interfaces of the kept part). Returns (vertex map, element map).
std::pair<std::unordered_map<int, int>, std::unordered_map<int, int>>
copy_mesh(fem::Mesh const& source, fem::Mesh& target, int attribute);

/// The old mesh without the region plus the `remeshed` region (the mesher's result for the surface
/// whose `meshToSurface` is given: its first vertices are the surface vertices), finalised, with the old
/// attribute lists and named attribute sets, and without nodes. The new tetrahedra take `attribute`.
NewMeshWithMapping create_new_mesh(fem::Mesh const& old, int attribute, fem::Mesh const& remeshed,
                                   std::unordered_map<int, int> const& meshToSurface);

/// Smooths, in their planes, the nodes of the region's faces on the outer boundary of the mesh:
/// `iterations` Gauss-Seidel sweeps per plane; nodes of other regions and nodes where two planes meet
/// stay. Nothing happens without nodes or with `iterations` <= 0.
void relaxRegionBoundary(fem::Mesh& mesh, int attribute, int iterations);

/// Re-triangulates, in `surface`, every patch of triangles whose attribute is in `remeshAttributes`:
/// the patch's rim stays, its inside gets a fresh constrained triangulation in the patch's own plane.
/// All or nothing: if the whole surface does not validate afterwards it is put back exactly.
/// Warns once per process about a remesh attribute spanning a crease.
void retriangulatePlanarSurfaces(SurfaceMeshData& surface, std::unordered_set<int> const& remeshAttributes);

/// Lets the next qualifying call give the crease warning again (tests of the warning).
void resetPlanarityWarning();

} // namespace PartialRemeshing
