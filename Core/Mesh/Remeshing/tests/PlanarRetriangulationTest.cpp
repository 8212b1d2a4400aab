// Re-triangulation of the planar patches of a region surface: rims kept, areas and planes kept, scale
// independence, all-or-nothing restore and the one-time crease warning.
#include "Core/Mesh/Remeshing/Mesher.hpp"
#include "Core/Mesh/Remeshing/PartialRemeshing.hpp"
#include "Core/Mesh/Remeshing/tests/RemeshingTestSupport.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace planar_retriangulation_test {

namespace {

using namespace remeshtest;
using PartialRemeshing::SurfaceMeshData;
using Point = std::tuple<double, double, double>;

Point pointOf(SurfaceMeshData const& s, int i) {
    return {s.vertices[i].x, s.vertices[i].y, s.vertices[i].z};
}

/// The rim of the triangles with the attribute (edges used once among them), as pairs of positions.
std::set<std::pair<Point, Point>> rimOf(SurfaceMeshData const& s, int attribute) {
    std::map<std::pair<int, int>, int> count;
    for (auto const& t : s.triangles)
        if (t.attribute == attribute)
            for (int k = 0; k < 3; ++k)
                ++count[std::minmax(t.indices[k], t.indices[(k + 1) % 3])];
    std::set<std::pair<Point, Point>> rim;
    for (auto const& [e, n] : count)
        if (n == 1) rim.insert(std::minmax(pointOf(s, e.first), pointOf(s, e.second)));
    return rim;
}

bool identical(SurfaceMeshData const& a, SurfaceMeshData const& b) {
    if (a.vertices.size() != b.vertices.size() || a.triangles.size() != b.triangles.size()) return false;
    for (std::size_t i = 0; i < a.vertices.size(); ++i)
        if (pointOf(a, static_cast<int>(i)) != pointOf(b, static_cast<int>(i))) return false;
    for (std::size_t i = 0; i < a.triangles.size(); ++i)
        if (a.triangles[i].indices != b.triangles[i].indices ||
            a.triangles[i].attribute != b.triangles[i].attribute)
            return false;
    return a.meshToSurface == b.meshToSurface;
}

/// The air's surface of the half model: box [0, 1] × [-1, 1]², the body [0, 0.2] × [-0.1, 0.1]² touching
/// the plane x = 0 (attribute 1), which therefore has a hole.
SurfaceMeshData halfModelAir() {
    fem::Mesh mesh = cubeInBox("-setnumber xmin 0 -setnumber cx 0.1");
    return PartialRemeshing::extractSurface(mesh, 2);
}

TEST(PlanarRetriangulation, EmptyAttributeSetLeavesTheSurfaceAlone) {
    SurfaceMeshData const before = halfModelAir();
    SurfaceMeshData s = before;
    PartialRemeshing::retriangulatePlanarSurfaces(s, {});
    EXPECT_TRUE(identical(s, before));
}

TEST(PlanarRetriangulation, PatchWithAHoleKeepsItsRimAndArea) {
    SurfaceMeshData const before = halfModelAir();
    SurfaceMeshData s = before;
    PartialRemeshing::retriangulatePlanarSurfaces(s, {1});
    ASSERT_FALSE(identical(s, before)) << "the patch was not re-triangulated";
    EXPECT_EQ(rimOf(s, 1), rimOf(before, 1));
    double const area = surfaceAreas(before).at(1);
    EXPECT_NEAR(surfaceAreas(s).at(1), area, 1e-12 * area);
    EXPECT_NEAR(area, 4.0 - 0.04, 1e-12);
    // Every vertex of the patch lies in the plane; the surface still encloses the air and meshes.
    for (auto const& t : s.triangles) {
        if (t.attribute != 1) continue;
        for (int i : t.indices)
            EXPECT_EQ(s.vertices[i].x, 0.0);
    }
    EXPECT_NEAR(enclosedVolume(s), enclosedVolume(before), 1e-12 * enclosedVolume(before));
    for (auto const& [v, i] : s.meshToSurface)
        EXPECT_EQ(before.vertices[before.meshToSurface.at(v)].y, s.vertices[i].y);
    fem::Mesh volume = Mesher::GenerateVolumeMesh(s, true, 0.7, 1);
    EXPECT_NEAR(regionVolume(volume, 0), 2.0 * 2.0 - 0.008, 1e-12 * 4.0);

    // The same model in millimetres gives the same triangulation, scaled.
    SurfaceMeshData scaled = before;
    for (auto& v : scaled.vertices) {
        v.x *= 1000.0;
        v.y *= 1000.0;
        v.z *= 1000.0;
    }
    PartialRemeshing::retriangulatePlanarSurfaces(scaled, {1});
    ASSERT_EQ(scaled.vertices.size(), s.vertices.size());
    ASSERT_EQ(scaled.triangles.size(), s.triangles.size());
    for (std::size_t t = 0; t < s.triangles.size(); ++t)
        EXPECT_EQ(scaled.triangles[t].indices, s.triangles[t].indices);
    for (std::size_t i = 0; i < s.vertices.size(); ++i) {
        EXPECT_NEAR(scaled.vertices[i].x, 1000.0 * s.vertices[i].x, 1e-12 * 1000.0);
        EXPECT_NEAR(scaled.vertices[i].y, 1000.0 * s.vertices[i].y, 1e-12 * 1000.0);
        EXPECT_NEAR(scaled.vertices[i].z, 1000.0 * s.vertices[i].z, 1e-12 * 1000.0);
    }
}

TEST(PlanarRetriangulation, PatchOffTheAxisStaysInItsPlane) {
    // The top face z = 0.5 of the box [-0.5, 0.5]³ does not contain the y axis: it keeps its plane and
    // its old vertices.
    fem::Mesh mesh = cubeInBox("-setnumber L 0.5 -setnumber h 0.25");
    SurfaceMeshData const before = PartialRemeshing::extractSurface(mesh, 2);
    SurfaceMeshData s = before;
    PartialRemeshing::retriangulatePlanarSurfaces(s, {6});
    ASSERT_FALSE(identical(s, before)) << "the patch was not re-triangulated";
    EXPECT_EQ(rimOf(s, 6), rimOf(before, 6));
    for (auto const& t : s.triangles) {
        if (t.attribute != 6) continue;
        for (int i : t.indices)
            EXPECT_NEAR(s.vertices[i].z, 0.5, 1e-15);
    }
    for (auto const& [v, i] : s.meshToSurface) {
        EXPECT_EQ(pointOf(s, i), pointOf(before, before.meshToSurface.at(v)));
    }
    EXPECT_NEAR(surfaceAreas(s).at(6), 1.0, 1e-12);
}

TEST(PlanarRetriangulation, FailedValidationRestoresTheSurface) {
    // An open surface (one fixed triangle missing) fails the final check: everything goes back.
    SurfaceMeshData open = halfModelAir();
    for (std::size_t t = 0; t < open.triangles.size(); ++t)
        if (open.triangles[t].attribute == 3) {
            open.triangles.erase(open.triangles.begin() + static_cast<long>(t));
            break;
        }
    SurfaceMeshData s = open;
    PartialRemeshing::retriangulatePlanarSurfaces(s, {1});
    EXPECT_TRUE(identical(s, open));
}

TEST(PlanarRetriangulation, CreaseWarningOncePerProcess) {
    // The faces y = -1 and x = 0 given one remesh attribute: a sharp crease inside it. The patch is not
    // planar and stays as it is.
    SurfaceMeshData before = halfModelAir();
    for (auto& t : before.triangles)
        if (t.attribute == 3) t.attribute = 1;
    std::string const warning =
        "Assertion failed: retriangulatePlanarSurfaces: sharp crease inside a single remesh attribute - a "
        "cut-plane attribute is spanning a non-planar face; give each planar face its own boundary attribute";
    PartialRemeshing::resetPlanarityWarning();
    for (int call = 0; call < 2; ++call) {
        SurfaceMeshData s = before;
        testing::internal::CaptureStderr();
        PartialRemeshing::retriangulatePlanarSurfaces(s, {1});
        std::string const err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(warning) != std::string::npos, call == 0) << "call " << call << ": " << err;
        EXPECT_EQ(rimOf(s, 1), rimOf(before, 1));
        EXPECT_NEAR(surfaceAreas(s).at(1), surfaceAreas(before).at(1), 1e-12);
    }
}

} // namespace

} // namespace planar_retriangulation_test
