// The geometry of the clocked sliding interface: columns and strip counts, the cylinder found on a
// boundary (and boundaries that are no cylinder), the replacement of a surface's wall by the clocked
// grid with its tolerances, and the snap onto the grid.
#include "Models/RigidBodyMotion/ClockedSlidingInterface.hpp"
#include "Models/RigidBodyMotion/tests/MotionTestSupport.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace motiontest;
using PartialRemeshing::SurfaceMeshData;

TEST(ClockedGeometry, ColumnsWrapAndStripCounts) {
    struct Case {
        double x, y;
        int column, wrapped;
    };
    // n = 4: π/4 lies halfway between columns 0 and 1 and goes to 1; −π/4 to −1, that is 3; ±π to 2.
    for (Case const c : {Case{1, 1, 1, 1}, Case{1, -1, -1, 3}, Case{-1, 0.0, 2, 2}, Case{-1, -0.0, -2, 2},
                         Case{0, 1, 1, 1}, Case{1, 0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        EXPECT_EQ(clockedColumn(c.x, c.y, {0.0, 0.0}, 4), c.column);
        EXPECT_EQ(wrapClockedColumn(c.column, 4), c.wrapped);
    }
    // About another axis.
    EXPECT_EQ(clockedColumn(3.0 - 1.0, -2.0 + 1.0, {3.0, -2.0}, 4), 2);
    struct Strips {
        int n_circle, n_z, strips;
    };
    for (Strips const s : {Strips{3, -1, 1}, Strips{7, 0, 1}, Strips{8, -1, 2}, Strips{30, -1, 7},
                           Strips{30, 0, 7}, Strips{30, 5, 5}, Strips{4, 1, 1}})
        EXPECT_EQ(clockedStripCount(s.n_circle, s.n_z), s.strips) << s.n_circle << " " << s.n_z;
}

TEST(ClockedGeometry, TheCylinderOfABoundaryAndBoundariesThatAreNone) {
    fem::Mesh mesh(clockedRotorMesh());
    for (int attribute : {7, 8}) {
        ClockedCylinderInfo const info = inferClockedCylinder(mesh, attribute);
        EXPECT_NEAR(info.axis_xy[0], 0.0, 1e-12);
        EXPECT_NEAR(info.axis_xy[1], 0.0, 1e-12);
        EXPECT_NEAR(info.r, 0.4, 1e-12);
        EXPECT_NEAR(info.z_min, 0.0, 1e-12);
        EXPECT_NEAR(info.z_max, 0.3, 1e-12);
    }
    EXPECT_EQ(findAdjacentVolumeAttribute(mesh, 7), 1);
    EXPECT_EQ(findAdjacentVolumeAttribute(mesh, 8), 2);
    EXPECT_EQ(messageOf([&] { findAdjacentVolumeAttribute(mesh, 99); }),
              "findAdjacentVolumeAttribute: no adjacent volume element found for boundary attribute 99");
    EXPECT_EQ(messageOf([&] { inferClockedCylinder(mesh, 99); }),
              "inferClockedCylinder: boundary attribute 99 has no vertices.");
    // A plane face and the box's top: no cylinder about z (the box of the top face is a square whose
    // corners lie far off the circle of its half-width).
    for (int attribute : {6, 2}) {
        std::string const message = messageOf([&] { inferClockedCylinder(mesh, attribute); });
        EXPECT_NE(message.find("boundary attribute " + std::to_string(attribute) + " is not a cylinder"),
                  std::string::npos)
            << message;
    }
    // A cylinder whose axis is tilted: its vertices leave the circle of its bounding box.
    fem::Mesh tilted(mesh, true);
    tilted.Transform([](fem::Vector const& p, fem::Vector& q) {
        double const a = 0.3;
        q.SetSize(3);
        q(0) = p(0);
        q(1) = std::cos(a) * p(1) - std::sin(a) * p(2);
        q(2) = std::sin(a) * p(1) + std::cos(a) * p(2);
    });
    std::string const message = messageOf([&] { inferClockedCylinder(tilted, 7); });
    EXPECT_NE(message.find("boundary attribute 7 is not a cylinder about an axis parallel to z: its vertices "
                           "lie up to "),
              std::string::npos)
        << message;
}

namespace {

/// A cylinder of radius 200 about (0, 0), z in [0, 1]: 0.005·r = 1 exactly.
ClockedCylinderInfo wide(int n_circle = 4, int n_z = 1) {
    ClockedCylinderInfo info;
    info.r = 200.0;
    info.z_min = 0.0;
    info.z_max = 1.0;
    info.n_circle = n_circle;
    info.n_z = n_z;
    return info;
}

int addVertex(SurfaceMeshData& s, double x, double y, double z) {
    s.vertices.push_back({x, y, z});
    return static_cast<int>(s.vertices.size()) - 1;
}

double signedVolume(SurfaceMeshData const& s, std::vector<SurfaceMeshData::Triangle> const& triangles) {
    double v = 0.0;
    for (auto const& t : triangles) {
        auto const& a = s.vertices[t.indices[0]];
        auto const& b = s.vertices[t.indices[1]];
        auto const& c = s.vertices[t.indices[2]];
        v += a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x);
    }
    return v / 6.0;
}

} // namespace

// Wall triangles (any number) give way to the 8 grid vertices and 8 triangles of n_circle = 4, n_z = 1,
// oriented like the first wall triangle; the cap triangles keep their order with their rim vertices on
// the grid.
TEST(ClockedGeometry, TheWallIsReplacedByTheGridWhateverItHeld) {
    double const r = 200.0;
    for (int walls : {1, 3}) {
        for (bool outward : {true, false}) {
            SCOPED_TRACE(testing::Message() << walls << " wall triangles, outward " << outward);
            SurfaceMeshData s;
            // Wall vertices near the column angles, slightly turned (they land in those columns).
            int const w0 = addVertex(s, r * std::cos(0.1), r * std::sin(0.1), 0.0);
            int const w1 = addVertex(s, r * std::cos(1.6), r * std::sin(1.6), 0.0);
            int const w2 = addVertex(s, r * std::cos(0.1), r * std::sin(0.1), 1.0);
            int const w3 = addVertex(s, r * std::cos(1.6), r * std::sin(1.6), 1.0);
            int const centre = addVertex(s, 0.0, 0.0, 1.0);
            // Normal (P1 − P0) × (P2 − P0) away from the axis for (w0, w1, w3).
            std::array<int, 3> first = outward ? std::array{w0, w1, w3} : std::array{w0, w3, w1};
            s.triangles.push_back({first, 7});
            if (walls == 3) {
                s.triangles.push_back({{w0, w3, w2}, 9});
                s.triangles.push_back({{w0, w3, w1}, 7});
            }
            s.triangles.push_back({{centre, w2, w3}, 2});
            std::size_t const before = s.vertices.size();
            replaceCylindricalTrisInSurface(s, wide());
            ASSERT_EQ(s.vertices.size(), before + 8);
            for (int i = 0; i <= 1; ++i)
                for (int j = 0; j < 4; ++j) {
                    auto const& g = s.vertices[before + 4 * i + j];
                    EXPECT_DOUBLE_EQ(g.x, r * std::cos(std::numbers::pi * j / 2));
                    EXPECT_DOUBLE_EQ(g.y, r * std::sin(std::numbers::pi * j / 2));
                    EXPECT_EQ(g.z, i);
                }
            ASSERT_EQ(s.triangles.size(), 1u + 8u);
            // The cap keeps its centre; its rim vertices went to the upper row, columns 0 and 1.
            int const b = static_cast<int>(before);
            EXPECT_EQ(s.triangles[0].indices, (std::array<int, 3>{centre, b + 4, b + 5}));
            EXPECT_EQ(s.triangles[0].attribute, 2);
            std::vector<SurfaceMeshData::Triangle> grid(s.triangles.begin() + 1, s.triangles.end());
            for (auto const& t : grid)
                EXPECT_EQ(t.attribute, 7);
            // The orientation: Σ p0·(p1 × p2)/6 over the open wall is ∫ x·n dA / 3 over it, which is
            // positive for normals pointing away from the axis.
            double const volume = signedVolume(s, grid);
            EXPECT_EQ(volume > 0.0, outward) << volume;
            // Same diagonal a–d on every strip: (0, j) to (1, j + 1).
            EXPECT_EQ(grid[0].indices[0], b + 0);
            EXPECT_EQ(outward ? grid[0].indices[2] : grid[0].indices[1], b + 5);
        }
    }
}

// The tolerances: a vertex exactly 0.005·r off the radius keeps its triangle off the wall but is moved
// onto the rim's grid point; a cap triangle with all three vertices on the rim stays a cap; two rim
// vertices in one column collapse their triangle; without a wall nothing changes.
TEST(ClockedGeometry, WallAndRimTolerances) {
    double const r = 200.0;
    auto at = [&](SurfaceMeshData& s, double angle, double z, double radius) {
        return addVertex(s, radius * std::cos(angle), radius * std::sin(angle), z);
    };
    SurfaceMeshData s;
    int const a = at(s, 0.0, 0.0, r), b = at(s, std::numbers::pi / 2, 0.0, r), c = at(s, 0.0, 1.0, r);
    s.triangles.push_back({{a, b, c}, 7}); // the wall
    // x = 201, one radial tolerance off (exactly: 201 − 200 = 1 = 0.005·200).
    int const off = addVertex(s, 201.0, 0.0, 0.0);
    int const up = at(s, 0.0, 0.5, r);
    int const b2 = at(s, std::numbers::pi / 2, 1.0, r);
    s.triangles.push_back({{off, b, up}, 5}); // not a wall triangle: `off` is not strictly on the cylinder
    // An ear of the top cap: three rim vertices at one height.
    int const e1 = at(s, std::numbers::pi, 1.0, r), e2 = at(s, 1.5 * std::numbers::pi, 1.0, r);
    s.triangles.push_back({{c, b2, e1}, 2});
    // Two lower-rim vertices in column 0 (angles 0 and 0.2): the triangle collapses.
    int const near = at(s, 0.2, 0.0, r), inner = addVertex(s, 0.0, 0.0, 0.0);
    s.triangles.push_back({{a, near, inner}, 1});
    s.triangles.push_back({{c, e1, e2}, 2});
    SurfaceMeshData const original = s;
    std::size_t const n0 = s.vertices.size();
    replaceCylindricalTrisInSurface(s, wide());
    int const g = static_cast<int>(n0);
    ASSERT_EQ(s.triangles.size(), 3u + 8u);
    // `off` went to the lower grid point of column 0; `up` (mid-height) stays.
    EXPECT_EQ(s.triangles[0].indices, (std::array<int, 3>{g + 0, g + 1, up}));
    EXPECT_EQ(s.triangles[1].indices, (std::array<int, 3>{g + 4, g + 5, g + 6}));
    EXPECT_EQ(s.triangles[2].indices, (std::array<int, 3>{g + 4, g + 6, g + 7}));

    // No wall triangle: the surface stays as it was.
    SurfaceMeshData cap;
    for (auto const& t : original.triangles)
        if (t.attribute != 7) cap.triangles.push_back(t);
    cap.vertices = original.vertices;
    SurfaceMeshData const capBefore = cap;
    replaceCylindricalTrisInSurface(cap, wide());
    EXPECT_EQ(cap.vertices.size(), capBefore.vertices.size());
    ASSERT_EQ(cap.triangles.size(), capBefore.triangles.size());
    for (std::size_t k = 0; k < cap.triangles.size(); ++k)
        EXPECT_EQ(cap.triangles[k].indices, capBefore.triangles[k].indices);
}

namespace {

/// One tetrahedron with order-1 nodes whose boundary triangle (attribute 1) has the given vertices
/// (the fourth vertex is at the axis, z = 1).
fem::Mesh tetWithTriangle(std::array<std::array<double, 3>, 3> const& p) {
    fem::Mesh mesh(3, 4, 1, 1, 3);
    for (auto const& q : p)
        mesh.AddVertex(q[0], q[1], q[2]);
    mesh.AddVertex(0.0, 0.0, 30.0);
    mesh.AddTet(0, 1, 2, 3, 1);
    mesh.AddBdrTriangle(0, 2, 1, 1);
    mesh.FinalizeTopology(true);
    mesh.Finalize(false, true);
    mesh.EnsureNodes();
    return mesh;
}

} // namespace

// R = 20: the shell 0.05·R is exactly 1. A vertex 1 off the shell is snapped, one farther is skipped; a
// vertex on its grid point moves by 0; the nodes follow and the vertex array equals them.
TEST(ClockedGeometry, SnapShellAndTheNodeWritersRule) {
    double const R = 20.0;
    double const c = std::cos(std::numbers::pi / 2), s = std::sin(std::numbers::pi / 2);
    fem::Mesh mesh = tetWithTriangle({{{21.0, 0.0, 0.0}, {R * c, R * s, 0.0}, {-21.000001, 0.0, 5.0}}});
    EXPECT_NEAR(clockedGridOffset(mesh, 1, 4, {0.0, 0.0}, R), 1.0, 1e-15);
    ClockedSnap const snap = snapCylindricalBdrVertsToCanonical(mesh, 1, 4, {0.0, 0.0}, R, "test");
    EXPECT_EQ(snap.snapped, 2);
    EXPECT_EQ(snap.skipped, 1);
    EXPECT_EQ(snap.maxDisplacement, 1.0);
    EXPECT_EQ(mesh.GetVertex(0)[0], R);
    EXPECT_EQ(mesh.GetVertex(0)[1], 0.0);
    EXPECT_EQ(mesh.GetVertex(1)[0], R * c);
    EXPECT_EQ(mesh.GetVertex(1)[1], R * s);
    EXPECT_EQ(mesh.GetVertex(2)[0], -21.000001);
    fem::GridFunction const& nodes = *mesh.GetNodes();
    fem::Array<int> vdofs;
    for (int v = 0; v < mesh.GetNV(); ++v) {
        nodes.FESpace()->GetVertexVDofs(v, vdofs);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(nodes(vdofs[k]), mesh.GetVertex(v)[k]) << v << " " << k;
    }
    // The geometry follows: the element's volume is that of the snapped vertices.
    double const a[3] = {R, 0.0, 0.0}, b[3] = {R * c, R * s, 0.0}, d[3] = {-21.000001, 0.0, 5.0};
    double const e[3] = {0.0, 0.0, 30.0};
    auto sub = [](double const* p, double const* q, int k) { return p[k] - q[k]; };
    double const ux = sub(b, a, 0), uy = sub(b, a, 1), uz = sub(b, a, 2);
    double const vx = sub(d, a, 0), vy = sub(d, a, 1), vz = sub(d, a, 2);
    double const wx = sub(e, a, 0), wy = sub(e, a, 1), wz = sub(e, a, 2);
    double const six =
        std::abs(ux * (vy * wz - vz * wy) - uy * (vx * wz - vz * wx) + uz * (vx * wy - vy * wx));
    EXPECT_NEAR(mesh.GetElementVolume(0), six / 6.0, 1e-12 * six);
    // Snapped again: nothing moves.
    EXPECT_EQ(snapCylindricalBdrVertsToCanonical(mesh, 1, 4, {0.0, 0.0}, R, "again").maxDisplacement, 0.0);
    // An attribute without vertices: nothing.
    ClockedSnap const none = snapCylindricalBdrVertsToCanonical(mesh, 5, 4, {0.0, 0.0}, R, "none");
    EXPECT_EQ(none.snapped + none.skipped, 0);
}
