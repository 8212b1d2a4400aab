#pragma once
// Constrained Delaunay triangulation of a planar polygon with holes: every loop edge is a triangle edge,
// only the triangles inside the outer loop and outside the holes are kept, and the inside is refined
// with circumcentres until the triangles are well shaped and no longer than a size taken from the
// loops' own edges.
#include <array>
#include <vector>

namespace PartialRemeshing {

/// A planar point: the caller's vertex id (-1 for a point created by the triangulation) and position.
struct Pt2 {
    int id = -1;
    double x = 0.0;
    double y = 0.0;
};

struct CdtResult {
    /// The input points, each id once (first coordinates stand), then the created points (id -1).
    std::vector<Pt2> points;
    /// Counter-clockwise triples of indices into `points`, only those inside the domain.
    std::vector<std::array<int, 3>> triangles;
};

/// `outer` runs counter-clockwise, each hole clockwise; no two loop edges cross. Never throws: input it
/// cannot handle gives fewer or no triangles. Fewer than 3 distinct points give an empty result.
CdtResult constrained_triangulate(std::vector<Pt2> const& outer, std::vector<std::vector<Pt2>> const& holes);

} // namespace PartialRemeshing
