// The volume mesher on small closed surfaces: numbering, attributes, exact surface points, volumes,
// refusals of bad surfaces, and the planar triangulation.
#include "Core/Mesh/Remeshing/Mesher.hpp"
#include "Core/Mesh/Remeshing/tests/RemeshingTestSupport.hpp"

#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

namespace {

using PartialRemeshing::SurfaceMeshData;
using remeshtest::messageOf;

/// The unit cube [0, 1]³ scaled by `s` and shifted by `o`, as 12 outward triangles with the given
/// attributes (bottom 2, top 2, y = 0 2, x = 1 2, y = 1 2, x = 0 2).
SurfaceMeshData cube(std::array<int, 12> const& attributes, double s = 1.0, double o = 0.0) {
    SurfaceMeshData surface;
    // Corners 0 to 3 run round the bottom and corner i + 4 sits directly above corner i. The tests
    // rely on this numbering when they name a corner by its index, such as vertex 6 for (1, 1, 1).
    double const p[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                            {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    for (auto const& q : p)
        surface.vertices.push_back({o + s * q[0], o + s * q[1], o + s * q[2]});
    // Two consecutive triangles make one face, in the order of the faces listed above, so
    // attributes 2f and 2f + 1 belong to face f. The winding gives the outward normal: for {0, 2,
    // 1} the edges (1, 1, 0) and (1, 0, 0) have the cross product (0, 0, -1), which points down
    // and out of the bottom.
    int const t[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                          {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    for (int k = 0; k < 12; ++k)
        surface.triangles.push_back({{t[k][0], t[k][1], t[k][2]}, attributes[k]});
    return surface;
}

double totalVolume(fem::Mesh& mesh) {
    double v = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
        v += mesh.GetElementVolume(e);
    return v;
}

/// Vertices, nodes and the element geometry (vertex array) agree bit for bit.
void expectNodesMatchVertices(fem::Mesh& mesh) {
    fem::GridFunction const* nodes = mesh.GetNodes();
    // Guards the dereference below. A fatal assertion returns from this helper only, so the
    // calling test carries on after it.
    ASSERT_NE(nodes, nullptr);
    fem::FiniteElementSpace const& space = *nodes->FESpace();
    fem::Array<int> vdofs;
    for (int v = 0; v < mesh.GetNV(); ++v) {
        space.GetVertexVDofs(v, vdofs);
        ASSERT_EQ(vdofs.Size(), 3);
        // The c-th vector dof of a vertex must hold its c-th coordinate. EXPECT_EQ compares the
        // doubles exactly, so even a rounding difference between the two copies fails.
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ((*nodes)(vdofs[c]), mesh.GetVertex(v)[c]) << "vertex " << v << " component " << c;
    }
}

TEST(Mesher, UnitCubeKeepsItsPointsAndAttributes) {
    // By face this gives bottom 5, top 0, y = 0 5, x = 1 7, y = 1 7 and x = 0 0. The four
    // triangles with 0 must yield no boundary element, which leaves four with 5 and four with 7.
    SurfaceMeshData const surface = cube({5, 5, 0, 0, 5, 5, 7, 7, 7, 7, 0, 0});
    fem::Mesh mesh = Mesher::GenerateVolumeMesh(surface, true, 0.7, 1);
    // The eight corners plus one added point. Twelve tetrahedra is the count obtained by joining
    // such an inner point to each of the twelve surface triangles.
    EXPECT_EQ(mesh.GetNV(), 9);
    EXPECT_EQ(mesh.GetNE(), 12);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(mesh.GetVertex(i)[0], surface.vertices[i].x);
        EXPECT_EQ(mesh.GetVertex(i)[1], surface.vertices[i].y);
        EXPECT_EQ(mesh.GetVertex(i)[2], surface.vertices[i].z);
    }
    for (int e = 0; e < mesh.GetNE(); ++e)
        EXPECT_EQ(mesh.GetAttribute(e), 1);
    std::map<int, int> perAttribute;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        ++perAttribute[mesh.GetBdrAttribute(b)];
        fem::Array<int> v;
        mesh.GetBdrElementVertices(b, v);
        // Surface points keep the numbers 0 to 7, so any index from 8 on is a point the mesher
        // added inside.
        for (int k = 0; k < v.Size(); ++k)
            EXPECT_LT(v[k], 8) << "a boundary triangle uses an interior point";
    }
    // Comparing the whole map also rejects a boundary element with an unexpected attribute, which
    // checking the two counts alone would miss.
    EXPECT_EQ(perAttribute, (std::map<int, int>{{5, 4}, {7, 4}}));
    EXPECT_NEAR(totalVolume(mesh), 1.0, 1e-12);
    expectNodesMatchVertices(mesh);
}

TEST(Mesher, FinerMeshFillsTheVolumeExactly) {
    // A box made of 2 × 2 squares per face (26 surface points), scaled and shifted off the origin: the
    // tetrahedra fill the enclosed volume, the surface points come first and unchanged.
    SurfaceMeshData surface;
    double const s = 0.37, o = 2.5;
    // Maps integer grid positions to vertex numbers, so that faces meeting at an edge or corner
    // share one vertex. With a separate copy per face the triangles would not be joined by index
    // and the surface would count as open.
    std::map<std::array<int, 3>, int> id;
    auto point = [&](int i, int j, int k) {
        std::array<int, 3> key{i, j, k};
        auto it = id.find(key);
        if (it != id.end()) return it->second;
        surface.vertices.push_back({o + s * i / 2.0, o + s * j / 2.0, o + s * k / 2.0});
        // The vertex has already been appended, so its index is the new size minus one.
        return id[key] = static_cast<int>(surface.vertices.size()) - 1;
    };
    // For each axis and side, the face's quads split in two outward triangles.
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side)
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b) {
                    // Turns in-face coordinates (u, v) into a grid point. The axes are taken
                    // cyclically, so u × v always points along +axis: for axis 1, u runs along z
                    // and v along x, and z × x = y.
                    auto at = [&](int u, int v) {
                        std::array<int, 3> c{};
                        c[axis] = 2 * side;
                        c[(axis + 1) % 3] = u;
                        c[(axis + 2) % 3] = v;
                        return point(c[0], c[1], c[2]);
                    };
                    int const p00 = at(a, b), p10 = at(a + 1, b), p11 = at(a + 1, b + 1), p01 = at(a, b + 1);
                    int const attr = 1 + axis;
                    // The order p00, p10, p11 turns from u to v and so faces +axis, which is
                    // outward only on the far side. On the near side the last two corners are
                    // swapped to face -axis.
                    if (side == 1) {
                        surface.triangles.push_back({{p00, p10, p11}, attr});
                        surface.triangles.push_back({{p00, p11, p01}, attr});
                    } else {
                        surface.triangles.push_back({{p00, p11, p10}, attr});
                        surface.triangles.push_back({{p00, p01, p11}, attr});
                    }
                }
    // The 3 × 3 × 3 grid has 27 points, and only the centre (1, 1, 1) lies on no face.
    ASSERT_EQ(surface.vertices.size(), 26U);
    fem::Mesh mesh = Mesher::GenerateVolumeMesh(surface, true, 0.3, 2);
    ASSERT_GE(mesh.GetNV(), 26);
    for (int i = 0; i < 26; ++i)
        EXPECT_EQ(mesh.GetVertex(i)[0], surface.vertices[i].x);
    // Grid index 2 lies at o + s, so the box has side s. The tolerance is scaled by the volume to
    // stay relative for this small box.
    EXPECT_NEAR(totalVolume(mesh), s * s * s, 1e-12 * s * s * s);
    for (int e = 0; e < mesh.GetNE(); ++e)
        EXPECT_GT(mesh.GetElementVolume(e), 0.0);
    // Six faces of four squares with two triangles each; all the attributes are 1 to 3, so none is
    // dropped as 0 would be.
    EXPECT_EQ(mesh.GetNBE(), 48);
    expectNodesMatchVertices(mesh);
}

// Each case damages a fresh cube in one way and checks both the common start of the refusal and
// the detail for that damage. Valid surfaces with bad parameters follow, then normal runs.
TEST(Mesher, RefusesBadSurfacesBeforeMeshing) {
    std::array<int, 12> const ones{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    struct Case {
        std::string name;
        std::function<void(SurfaceMeshData&)> spoil;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"open", [](SurfaceMeshData& s) { s.triangles.pop_back(); }, "the surface is open"},
        {"flipped triangle",
         [](SurfaceMeshData& s) { std::swap(s.triangles[3].indices[1], s.triangles[3].indices[2]); },
         "runs the same way in two triangles"},
        {"inward",
         [](SurfaceMeshData& s) {
             // Reversing every triangle keeps each edge matched by an opposite one, so the surface
             // remains closed and consistent and only the check of its orientation can refuse it.
             for (auto& t : s.triangles)
                 std::swap(t.indices[1], t.indices[2]);
         },
         "the triangles must face outward"},
        {"index out of range", [](SurfaceMeshData& s) { s.triangles[0].indices[0] = 8; }, "outside [0, 8)"},
        {"repeated vertex", [](SurfaceMeshData& s) { s.triangles[0].indices[1] = 0; }, "repeats a vertex"},
        {"not finite", [](SurfaceMeshData& s) { s.vertices[2].y = std::nan(""); }, "is not finite"},
        {"empty", [](SurfaceMeshData& s) { s = SurfaceMeshData(); }, "no triangles"},
        {"self-intersecting",
         [](SurfaceMeshData& s) {
             // Pulls corner (1, 1, 1) out beyond the opposite corner (0, 0, 0), so its faces cut
             // through others. The indices are untouched, so checks on edges alone would still
             // find a closed surface.
             s.vertices[6] = {-0.5, -0.5, -0.5};
         },
         ""},
    };
    for (auto const& c : cases) {
        SurfaceMeshData surface = cube(ones);
        c.spoil(surface);
        std::string const message = messageOf([&] { Mesher::GenerateVolumeMesh(surface, true, 0.7, 1); });
        EXPECT_NE(message.find("Mesher: the surface is not closed and consistent ("), std::string::npos)
            << c.name << ": " << message;
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    }
    // An undamaged cube, so the next two refusals can only come from the parameters.
    SurfaceMeshData const surface = cube(ones);
    EXPECT_EQ(messageOf([&] { Mesher::GenerateVolumeMesh(surface, true, 1.5, 1); }),
              "Mesher: the grading must be in [0, 1], got 1.5.");
    EXPECT_EQ(messageOf([&] { Mesher::GenerateVolumeMesh(surface, true, 0.7, -1); }),
              "Mesher: the number of volume optimisation passes must be at least 0, got -1.");
    // The library works again after refusals and after a run.
    EXPECT_EQ(Mesher::GenerateVolumeMesh(surface, true, 0.7, 1).GetNE(), 12);
    // Grading 0 and 0 passes are the lowest values accepted. The element count is left open here;
    // only the filled volume is checked.
    fem::Mesh free = Mesher::GenerateVolumeMesh(surface, false, 0.0, 0);
    EXPECT_NEAR(totalVolume(free), 1.0, 1e-12);
}

TEST(Mesher, AVolumeTheLibraryCannotFillIsRefused) {
    // A closed, outward tetrahedron of height 1e-9: the library gives up; the error names the mesher.
    SurfaceMeshData sliver;
    // The apex stands over the inside of the base, since 0.3 + 0.3 < 1, and the enclosed volume is
    // about 1.7e-10.
    sliver.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, 0.3, 1e-9}};
    sliver.triangles = {{{0, 2, 1}, 1}, {{0, 1, 3}, 1}, {{1, 2, 3}, 1}, {{2, 0, 3}, 1}};
    std::string const message = messageOf([&] { Mesher::GenerateVolumeMesh(sliver, true, 0.7, 1); });
    // The failure may be reported in either of two ways, so both beginnings are accepted.
    EXPECT_TRUE(message.starts_with("Mesher: netgen stopped meshing the volume (") ||
                message.starts_with("Failed to generate volume mesh failed with error code "))
        << message;
    // The library is usable again.
    EXPECT_EQ(Mesher::GenerateVolumeMesh(cube({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), true, 0.7, 1).GetNE(),
              12);
}

TEST(Mesher, TriangulatesAPlanarDomain) {
    struct Case {
        std::string name;
        std::vector<std::array<double, 2>> points;
        std::vector<std::array<int, 2>> segments;
        // Expected area of the domain, 1 - 0.2 · 0.2 = 0.96 with the hole. A value below 1 also
        // switches on the check below that no triangle lies in the hole.
        double area;
    };
    std::vector<Case> const cases = {
        {"unit square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, 1.0},
        // Segments in no particular orientation, a square hole.
        {"square with a hole",
         {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.4, 0.4}, {0.6, 0.4}, {0.6, 0.6}, {0.4, 0.6}},
         {{1, 0}, {1, 2}, {3, 2}, {3, 0}, {4, 5}, {6, 5}, {6, 7}, {7, 4}},
         0.96},
    };
    for (auto const& c : cases) {
        Mesher::Triangulation2D const t = Mesher::Triangulate2D(c.points, c.segments, 0.1);
        ASSERT_FALSE(t.triangles.empty()) << c.name;
        double area = 0.0;
        double longest = 0.0;
        for (auto const& tri : t.triangles) {
            auto const& a = t.points[tri[0]];
            auto const& b = t.points[tri[1]];
            auto const& d = t.points[tri[2]];
            // Cross product of two edges, twice the signed area, positive for counterclockwise
            // corners: (0, 0), (1, 0), (0, 1) gives 1, so an area of 0.5.
            double const twice = (b[0] - a[0]) * (d[1] - a[1]) - (b[1] - a[1]) * (d[0] - a[0]);
            EXPECT_GT(twice, 0.0) << c.name;
            area += 0.5 * twice;
            longest = std::max(
                {longest, std::hypot(b[0] - a[0], b[1] - a[1]), std::hypot(d[0] - b[0], d[1] - b[1])});
            // A triangle that fills part of the hole has its centroid there. The plain square is
            // exempt, as its triangles may cover that region.
            double const cx = (a[0] + b[0] + d[0]) / 3.0, cy = (a[1] + b[1] + d[1]) / 3.0;
            EXPECT_FALSE(cx > 0.4 && cx < 0.6 && cy > 0.4 && cy < 0.6 && c.area < 1.0) << c.name;
        }
        EXPECT_NEAR(area, c.area, 1e-12) << c.name;
        // The size passed in is a target and not a strict limit, so edges of up to twice 0.1 are
        // tolerated.
        EXPECT_LT(longest, 0.2) << c.name;
    }
    // Too little to triangulate gives an empty result.
    auto const two = Mesher::Triangulate2D({{0, 0}, {1, 0}}, {{0, 1}}, 0.1);
    EXPECT_TRUE(two.points.empty() && two.triangles.empty());
    auto const noSegments = Mesher::Triangulate2D({{0, 0}, {1, 0}, {0, 1}}, {}, 0.1);
    EXPECT_TRUE(noSegments.points.empty() && noSegments.triangles.empty());
    EXPECT_EQ(messageOf([] {
                  Mesher::Triangulate2D({{0, 0}, {1, 0}, {0, 1}}, {{0, 1}, {1, 2}, {2, 0}}, 0.0);
              }),
              "Mesher::Triangulate2D: the target size must be positive and finite, got 0.");
    EXPECT_NE(messageOf([] {
                  // Three points allow the indices 0 to 2, so the 3 is out of range. The message
                  // counts segments from 0, which makes the second one segment 1.
                  Mesher::Triangulate2D({{0, 0}, {1, 0}, {0, 1}}, {{0, 1}, {1, 3}, {2, 0}}, 0.1);
              }).find("segment 1 = (1, 3) must join two distinct points of [0, 3)"),
              std::string::npos);
}

} // namespace
