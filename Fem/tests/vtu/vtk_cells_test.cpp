// The VTK cell layouts: Lagrange point orders against VTK's own parametric coordinates (copied from
// vtkLagrange* cells of VTK 9.1, scaled by the order), and the linear sub-cell lattices.
#include "Fem/fem/vtk_cells.hpp"

#include "Fem/general/error.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <vector>

namespace fem::vtk {
namespace {

using Lat = std::vector<std::array<int, 3>>;

// One expected layout: `points[k]` is the point VTK numbers k, given as integer multiples of
// 1/order so that the table stays exact. At order 3, {1, 2, 0} means (1/3, 2/3, 0).
struct OrderCase {
    Geometry::Type geom;
    int order;
    HexEdgeOrder hex;
    Lat points;
};

// Each list runs from vertices to edges, then faces, then the interior, so a triangle of order 4
// has 3 + 9 + 3 = 15 points. Directions matter as well: the triangle's third edge runs from vertex
// 2 back to vertex 0, while opposite edges of the square both run along the increasing coordinate.
// In the two cubes only the points 18 and 19 trade places.
const std::vector<OrderCase>& OrderTable() {
    static const std::vector<OrderCase> table = {
        {Geometry::SEGMENT,
         4,
         HexEdgeOrder::Current,
         {{0, 0, 0}, {4, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}},
        {Geometry::TRIANGLE,
         4,
         HexEdgeOrder::Current,
         {{0, 0, 0},
          {4, 0, 0},
          {0, 4, 0},
          {1, 0, 0},
          {2, 0, 0},
          {3, 0, 0},
          {3, 1, 0},
          {2, 2, 0},
          {1, 3, 0},
          {0, 3, 0},
          {0, 2, 0},
          {0, 1, 0},
          {1, 1, 0},
          {2, 1, 0},
          {1, 2, 0}}},
        {Geometry::SQUARE,
         3,
         HexEdgeOrder::Current,
         {{0, 0, 0},
          {3, 0, 0},
          {3, 3, 0},
          {0, 3, 0},
          {1, 0, 0},
          {2, 0, 0},
          {3, 1, 0},
          {3, 2, 0},
          {1, 3, 0},
          {2, 3, 0},
          {0, 1, 0},
          {0, 2, 0},
          {1, 1, 0},
          {2, 1, 0},
          {1, 2, 0},
          {2, 2, 0}}},
        {Geometry::TETRAHEDRON, 3, HexEdgeOrder::Current, {{0, 0, 0}, {3, 0, 0}, {0, 3, 0}, {0, 0, 3},
                                                           {1, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 2, 0},
                                                           {0, 2, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 2},
                                                           {2, 0, 1}, {1, 0, 2}, {0, 2, 1}, {0, 1, 2},
                                                           {1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {1, 1, 0}}},
        {Geometry::TETRAHEDRON,
         4,
         HexEdgeOrder::Current,
         {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0, 0, 4}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {3, 1, 0}, {2, 2, 0},
          {1, 3, 0}, {0, 3, 0}, {0, 2, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {3, 0, 1}, {2, 0, 2},
          {1, 0, 3}, {0, 3, 1}, {0, 2, 2}, {0, 1, 3}, {1, 0, 1}, {2, 0, 1}, {1, 0, 2}, {1, 2, 1}, {1, 1, 2},
          {2, 1, 1}, {0, 1, 1}, {0, 1, 2}, {0, 2, 1}, {1, 1, 0}, {1, 2, 0}, {2, 1, 0}, {1, 1, 1}}},
        {Geometry::CUBE,
         2,
         HexEdgeOrder::Current,
         {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {0, 0, 2}, {2, 0, 2}, {2, 2, 2}, {0, 2, 2}, {1, 0, 0},
          {2, 1, 0}, {1, 2, 0}, {0, 1, 0}, {1, 0, 2}, {2, 1, 2}, {1, 2, 2}, {0, 1, 2}, {0, 0, 1}, {2, 0, 1},
          {2, 2, 1}, {0, 2, 1}, {0, 1, 1}, {2, 1, 1}, {1, 0, 1}, {1, 2, 1}, {1, 1, 0}, {1, 1, 2}, {1, 1, 1}}},
        {Geometry::PRISM,
         3,
         HexEdgeOrder::Current,
         {{0, 0, 0}, {3, 0, 0}, {0, 3, 0}, {0, 0, 3}, {3, 0, 3}, {0, 3, 3}, {1, 0, 0}, {2, 0, 0},
          {2, 1, 0}, {1, 2, 0}, {0, 2, 0}, {0, 1, 0}, {1, 0, 3}, {2, 0, 3}, {2, 1, 3}, {1, 2, 3},
          {0, 2, 3}, {0, 1, 3}, {0, 0, 1}, {0, 0, 2}, {3, 0, 1}, {3, 0, 2}, {0, 3, 1}, {0, 3, 2},
          {1, 1, 0}, {1, 1, 3}, {1, 0, 1}, {2, 0, 1}, {1, 0, 2}, {2, 0, 2}, {2, 1, 1}, {1, 2, 1},
          {2, 1, 2}, {1, 2, 2}, {0, 2, 1}, {0, 1, 1}, {0, 2, 2}, {0, 1, 2}, {1, 1, 1}, {1, 1, 2}}},
        // Files of version 1.0 list the vertical edges at (1,1) and (0,1) the other way round.
        {Geometry::CUBE,
         2,
         HexEdgeOrder::Legacy,
         {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {0, 0, 2}, {2, 0, 2}, {2, 2, 2}, {0, 2, 2}, {1, 0, 0},
          {2, 1, 0}, {1, 2, 0}, {0, 1, 0}, {1, 0, 2}, {2, 1, 2}, {1, 2, 2}, {0, 1, 2}, {0, 0, 1}, {2, 0, 1},
          {0, 2, 1}, {2, 2, 1}, {0, 1, 1}, {2, 1, 1}, {1, 0, 1}, {1, 2, 1}, {1, 1, 0}, {1, 1, 2}, {1, 1, 1}}},
    };
    return table;
}

TEST(VtkCells, LagrangePointsFollowVtkOrder) {
    for (const OrderCase& c : OrderTable()) {
        const auto pts = LagrangePoints(c.geom, c.order, c.hex);
        // Fatal, because the loop below indexes `c.points` by the size of `pts` and would run past
        // its end if `pts` were longer.
        ASSERT_EQ(pts.size(), c.points.size()) << Geometry::Name[c.geom] << " order " << c.order;
        for (std::size_t k = 0; k < pts.size(); k++) {
            // The cast comes before the division: in integers 1 / 3 would be 0. The comparisons
            // below have no tolerance, so LagrangePoints must return the very double this quotient
            // gives; a coordinate summed up in steps of 1.0 / order could miss it in the last bit.
            const double want[3] = {double(c.points[k][0]) / c.order, double(c.points[k][1]) / c.order,
                                    double(c.points[k][2]) / c.order};
            EXPECT_EQ(pts[k].x, want[0]) << Geometry::Name[c.geom] << " order " << c.order << " point " << k;
            EXPECT_EQ(pts[k].y, want[1]) << Geometry::Name[c.geom] << " order " << c.order << " point " << k;
            EXPECT_EQ(pts[k].z, want[2]) << Geometry::Name[c.geom] << " order " << c.order << " point " << k;
        }
    }
}

// Number of lattice points of order p.
int LatticeSize(Geometry::Type g, int p) {
    // At p = 2 the cases give 3, 6, 9, 10 and 27, and the prism 18. The divisions leave no
    // remainder, since a product of two consecutive integers is even and one of three is a
    // multiple of 6.
    switch (g) {
    case Geometry::SEGMENT:
        return p + 1;
    case Geometry::TRIANGLE:
        return (p + 1) * (p + 2) / 2;
    case Geometry::SQUARE:
        return (p + 1) * (p + 1);
    case Geometry::TETRAHEDRON:
        return (p + 1) * (p + 2) * (p + 3) / 6;
    case Geometry::CUBE:
        return (p + 1) * (p + 1) * (p + 1);
    default:
        // The prism: a triangle's points on each of p + 1 layers.
        return (p + 1) * (p + 2) / 2 * (p + 1);
    }
}

// Signed measure of a linear cell in reference coordinates, for VTK's vertex order of each type.
double Measure(Geometry::Type g, const std::vector<IntegrationPoint>& X, const int* v) {
    // Component c (0: x, 1: y, 2: z) of the vector from the cell's vertex a to its vertex b; `v`
    // maps these local numbers to indices into X.
    auto d = [&](int a, int b, int c) {
        const IntegrationPoint &p = X[v[a]], &q = X[v[b]];
        return c == 0 ? q.x - p.x : c == 1 ? q.y - p.y : q.z - p.z;
    };
    switch (g) {
    case Geometry::SEGMENT:
        return d(0, 1, 0);
    case Geometry::TRIANGLE:
        // Half the z component of the cross product of edges 0-1 and 0-2: positive for
        // counterclockwise vertices, negative when two are swapped. The corner cell at p = 2 gives
        // 0.5 * 0.5 * 0.5 = 0.125.
        return 0.5 * (d(0, 1, 0) * d(0, 2, 1) - d(0, 1, 1) * d(0, 2, 0));
    case Geometry::SQUARE: // shoelace
    {
        double a = 0;
        // The modulo closes the outline from vertex 3 to vertex 0. Vertices listed row by row
        // instead of around the cell, as (0,0), (1,0), (0,1), (1,1), would sum to 0 and fail the
        // test.
        for (int i = 0; i < 4; i++)
            a += X[v[i]].x * X[v[(i + 1) % 4]].y - X[v[(i + 1) % 4]].x * X[v[i]].y;
        return 0.5 * a;
    }
    case Geometry::CUBE: // axis-aligned: edges 0-1, 0-3, 0-4 along x, y, z
        return d(0, 1, 0) * d(0, 3, 1) * d(0, 4, 2);
    case Geometry::PRISM: // VTK's wedge: the base's right-hand normal points away from the top
        // The base (0,0), (0,1), (1,0) at height 1 gives -0.5 * (0 - 1) * 1 = 0.5. The Lagrange
        // prism in the table above has the opposite base orientation, so the two vertex orders are
        // not interchangeable.
        return -0.5 * (d(0, 1, 0) * d(0, 2, 1) - d(0, 1, 1) * d(0, 2, 0)) * d(0, 3, 2);
    default: {
        double a[3][3];
        // Row r holds the edge from vertex 0 to vertex r + 1. A sixth of the determinant is the
        // tetrahedron's volume, positive when vertex 3 lies on the side of the right-hand normal
        // of 0, 1, 2.
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++)
                a[r][c] = d(0, r + 1, c);
        return (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0])) /
               6.0;
    }
    }
}

TEST(VtkCells, LatticeSubCellsTileTheReferenceElement) {
    const Geometry::Type geoms[] = {Geometry::SEGMENT,     Geometry::TRIANGLE, Geometry::SQUARE,
                                    Geometry::TETRAHEDRON, Geometry::CUBE,     Geometry::PRISM};
    for (const Geometry::Type g : geoms)
        for (int p = 1; p <= 4; p++) {
            const auto X = LatticePoints(g, p);
            const auto cells = LatticeCells(g, p);
            const int nv = Geometry::NumVerts[g], dim = Geometry::Dimension[g];
            ASSERT_EQ(int(X.size()), LatticeSize(g, p)) << Geometry::Name[g] << " " << p;
            // `cells` is one flat list with nv indices per cell; a remainder would make the loop
            // below read past its end.
            ASSERT_EQ(cells.size() % nv, 0u);
            // The count p^dim holds for simplices too: a triangle at p = 3 splits into 9 cells, a
            // tetrahedron at p = 2 into 8. Rounding guards against a pow result just below the
            // integer.
            EXPECT_EQ(int(cells.size()) / nv, int(std::lround(std::pow(p, dim))))
                << Geometry::Name[g] << " " << p;
            std::set<std::array<long, 3>> distinct;
            for (const auto& ip : X) {
                EXPECT_TRUE(Geometry::CheckPoint(g, ip)) << Geometry::Name[g];
                // Scaling by p and rounding turns coordinates into integers, so duplicates meet in
                // the set even if they differ by roundoff.
                distinct.insert({std::lround(ip.x * p), std::lround(ip.y * p), std::lround(ip.z * p)});
            }
            EXPECT_EQ(distinct.size(), X.size()) << Geometry::Name[g] << " " << p;
            double total = 0.0;
            std::vector<int> used(X.size(), 0);
            for (std::size_t c = 0; c < cells.size(); c += nv) {
                for (int j = 0; j < nv; j++) {
                    // The bounds are fatal checks because `used` and Measure index with these
                    // values next.
                    ASSERT_GE(cells[c + j], 0);
                    ASSERT_LT(cells[c + j], int(X.size()));
                    used[cells[c + j]] = 1;
                }
                const double m = Measure(g, X, &cells[c]);
                // Every sub-cell, simplices included, has the same positive measure.
                EXPECT_NEAR(m, Geometry::Volume[g] / std::pow(p, dim), 1e-15)
                    << Geometry::Name[g] << " order " << p << " cell " << c / nv;
                total += m;
            }
            // The tolerance is wider than for one cell, as up to 64 rounded terms are added.
            EXPECT_NEAR(total, Geometry::Volume[g], 1e-14) << Geometry::Name[g] << " " << p;
            // A lattice point that belongs to no cell would be written without being part of the
            // drawn mesh.
            EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0) << Geometry::Name[g] << " " << p;
        }
}

// The last two checks pin numbers fixed by VTK's own cell type list: 13 is the linear wedge, 72
// the Lagrange hexahedron.
TEST(VtkCells, RefusesOrdersBelowOneAndGeometriesWithoutCells) {
    EXPECT_THROW(LagrangePoints(Geometry::TRIANGLE, 0), ErrorException);
    EXPECT_THROW(LatticeCells(Geometry::CUBE, 0), ErrorException);
    EXPECT_THROW(LatticePoints(Geometry::PYRAMID, 1), ErrorException);
    EXPECT_THROW(LinearCellType(Geometry::POINT), ErrorException);
    EXPECT_EQ(LinearCellType(Geometry::PRISM), 13);
    EXPECT_EQ(LagrangeCellType(Geometry::CUBE), 72);
}

} // namespace
} // namespace fem::vtk
