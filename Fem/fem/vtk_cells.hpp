// The VTK cells the field output writes: cell type codes, the reference points of a Lagrange cell in
// VTK's point order, and the split of an element into linear sub-cells on an equispaced lattice.
//
// Our reference elements coincide with VTK's parametric cells (same corners in the same order for
// segments, triangles, quadrilaterals, tetrahedra, hexahedra and wedges), so reference points are
// VTK's parametric coordinates.
#pragma once

#include "Fem/fem/geom.hpp"
#include "Fem/fem/intrules.hpp"

#include <vector>

namespace fem::vtk {

/// VTK type of a linear cell of geometry g (3 line, 5 triangle, 9 quad, 10 tet, 12 hex, 13 wedge).
int LinearCellType(Geometry::Type g);
/// VTK type of a Lagrange cell of geometry g (68 curve, 69 triangle, 70 quad, 71 tet, 72 hex, 73 wedge).
int LagrangeCellType(Geometry::Type g);

/// Point order of Lagrange hexahedra: VTK 9.1 and later number the vertical edges (0,4), (1,5), (2,6),
/// (3,7); files of VTK XML version below 2.2 list the last two the other way round, and readers swap
/// them back when they load such a file.
enum class HexEdgeOrder { Current, Legacy };

/// Reference points of a Lagrange cell of geometry g and order p ≥ 1 in VTK's order: corners, then the
/// points inside each edge, each face, and the interior (simplex faces and interiors recursively).
std::vector<IntegrationPoint> LagrangePoints(Geometry::Type g, int p,
                                             HexEdgeOrder hex = HexEdgeOrder::Current);

/// The equispaced lattice of order p ≥ 1 of g: its points, and the linear sub-cells (p^dim of them),
/// each listed as NumVerts(g) point indices in VTK's linear vertex order, with positive volume (a
/// linear wedge's base triangle (0, 1, 2) has its right-hand normal pointing away from (3, 4, 5)).
std::vector<IntegrationPoint> LatticePoints(Geometry::Type g, int p);
std::vector<int> LatticeCells(Geometry::Type g, int p);

} // namespace fem::vtk
