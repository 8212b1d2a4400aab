// Lagrange bases that map reference elements to physical ones (straight elements and curved ones).
// Orders 1 and 2: nodes laid out as vertices, edge midpoints (local edge order), quadrilateral face
// centres (local face order of a hexahedron or a prism), then the centre of a quadrilateral or
// hexahedron. Higher orders: the nodes and basis of the Gauss-Lobatto H1 element of that order
// (vertices, edges, faces, interior, as its dofs are laid out).
#pragma once

#include "Fem/fem/geom.hpp"

#include <array>
#include <vector>

namespace fem {

class GeometryBasis {
public:
    /// Number of nodes of the order-k map on g (k >= 1).
    static int NumNodes(Geometry::Type g, int order);
    /// Reference coordinates of the nodes (three components each).
    static const std::vector<std::array<double, 3>>& Nodes(Geometry::Type g, int order);
    /// For each node, the local vertices whose average it is (one for a vertex, two for an edge, ...);
    /// orders 1 and 2 only.
    static std::vector<std::vector<int>> NodeVertexSets(Geometry::Type g, int order);
    /// Shape values (size nodes) and, when dshape is not null, derivatives (nodes × dim, column-major
    /// with leading dimension nodes) at the reference point (x, y, z).
    static void Eval(Geometry::Type g, int order, const double* xi, double* shape, double* dshape);
};

} // namespace fem
