// Cutting a region's surface out of a mesh, stitching a remeshed region back, and smoothing a region's
// planar outer faces: volumes, areas, numbering, maps and kept interfaces.
#include "Core/Mesh/Remeshing/Mesher.hpp"
#include "Core/Mesh/Remeshing/PartialRemeshing.hpp"
#include "Core/Mesh/Remeshing/tests/RemeshingTestSupport.hpp"

#include "Fem/fem/gridfunc.hpp"

#include <gtest/gtest.h>

#include <set>

namespace partial_remeshing_test {

namespace {

using namespace remeshtest;
using PartialRemeshing::SurfaceMeshData;

TEST(PartialRemeshingSurface, FacesOutwardAndCarriesTheBoundaryAttributes) {
    fem::Mesh mesh = cubeInBox();
    std::map<int, double> const bdr = boundaryAreas(mesh);
    for (int region : {1, 2}) {
        SurfaceMeshData const s = PartialRemeshing::extractSurface(mesh, region);
        double const volume = regionVolume(mesh, region);
        EXPECT_NEAR(enclosedVolume(s), volume, 1e-12 * volume) << "region " << region;
        // One entry per surface vertex, one-to-one, at the mesh vertex's position.
        ASSERT_EQ(s.meshToSurface.size(), s.vertices.size());
        std::set<int> targets;
        for (auto const& [v, i] : s.meshToSurface) {
            EXPECT_TRUE(targets.insert(i).second);
            EXPECT_EQ(s.vertices[i].x, mesh.GetVertex(v)[0]);
            EXPECT_EQ(s.vertices[i].z, mesh.GetVertex(v)[2]);
        }
        // The air's surface: the six box faces and the body's surface (an internal interface); the body's
        // surface: the interface alone. Each with the area of its boundary elements.
        std::map<int, double> const areas = surfaceAreas(s);
        std::set<int> const expected = region == 2 ? std::set<int>{1, 2, 3, 4, 5, 6, 7} : std::set<int>{7};
        std::set<int> got;
        for (auto const& [a, area] : areas) {
            got.insert(a);
            EXPECT_NEAR(area, bdr.at(a), 1e-12 * bdr.at(a)) << "region " << region << ", attribute " << a;
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(PartialRemeshingSurface, RegionFaceWithoutBoundaryElementGetsZero) {
    fem::Mesh mesh = rowOfCubes();
    SurfaceMeshData const s = PartialRemeshing::extractSurface(mesh, 3);
    std::map<int, double> const areas = surfaceAreas(s);
    // The end face x = 3 (no boundary element) 0, the long sides 2, the interface to cube 2 9.
    ASSERT_EQ(areas.size(), 3U);
    EXPECT_NEAR(areas.at(0), 1.0, 1e-15);
    EXPECT_NEAR(areas.at(2), 4.0, 1e-15);
    EXPECT_NEAR(areas.at(9), 1.0, 1e-15);
    EXPECT_NEAR(enclosedVolume(s), 1.0, 1e-15);
}

TEST(PartialRemeshingSurface, RefusesWhatItCannotCut) {
    fem::Mesh hexes = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::HEXAHEDRON);
    hexes.EnsureNodes();
    EXPECT_EQ(messageOf([&] { PartialRemeshing::extractSurface(hexes, 1); }),
              "Only triangular faces are currently supported.");
    fem::Mesh mesh = rowOfCubes();
    EXPECT_EQ(messageOf([&] { PartialRemeshing::extractSurface(mesh, 4); }),
              "extractSurface: the mesh has no element with the region's attribute 4.");
}

TEST(PartialRemeshingStitch, NumbersKeepsAndMapsAsTheOldMesh) {
    fem::Mesh old = cubeInBox();
    SurfaceMeshData const s = PartialRemeshing::extractSurface(old, 2);
    fem::Mesh remeshed = Mesher::GenerateVolumeMesh(s, true, 0.7, 1);
    PartialRemeshing::NewMeshWithMapping r =
        PartialRemeshing::create_new_mesh(old, 2, remeshed, s.meshToSurface);
    fem::Mesh& mesh = *r.mesh;

    // Kept elements first, in ascending old number, on the mapped vertices; then the region's tetrahedra.
    std::vector<int> kept;
    for (int e = 0; e < old.GetNE(); ++e)
        if (old.GetAttribute(e) != 2) kept.push_back(e);
    ASSERT_EQ(r.elementMap.size(), kept.size());
    fem::Array<int> ov, nv;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        ASSERT_EQ(r.elementMap.at(kept[k]), static_cast<int>(k));
        old.GetElementVertices(kept[k], ov);
        mesh.GetElementVertices(static_cast<int>(k), nv);
        std::set<int> a, b;
        for (int i = 0; i < 4; ++i) {
            a.insert(r.vertexMap.at(ov[i]));
            b.insert(nv[i]);
        }
        EXPECT_EQ(a, b);
        EXPECT_EQ(mesh.GetAttribute(static_cast<int>(k)), old.GetAttribute(kept[k]));
    }
    EXPECT_EQ(mesh.GetNE(), static_cast<int>(kept.size()) + remeshed.GetNE());
    for (int e = static_cast<int>(kept.size()); e < mesh.GetNE(); ++e)
        EXPECT_EQ(mesh.GetAttribute(e), 2);
    // Kept vertices first (ascending old number), every surviving vertex where it was; the air's
    // interior vertices are gone.
    std::set<int> keptVertices;
    for (int e : kept) {
        old.GetElementVertices(e, ov);
        for (int i = 0; i < 4; ++i)
            keptVertices.insert(ov[i]);
    }
    int next = 0;
    for (int o : keptVertices)
        EXPECT_EQ(r.vertexMap.at(o), next++);
    for (auto const& [o, n] : r.vertexMap) {
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(mesh.GetVertex(n)[c], old.GetVertex(o)[c]);
        EXPECT_TRUE(keptVertices.count(o) || s.meshToSurface.count(o)) << "old vertex " << o;
    }
    EXPECT_EQ(
        r.vertexMap.size(), keptVertices.size() + s.meshToSurface.size() - [&] {
            std::size_t both = 0;
            for (auto const& [o, i] : s.meshToSurface)
                both += keptVertices.count(o);
            return both;
        }());
    // Volumes, boundary areas (box faces and the body's surface), orientation and named sets.
    for (int a : {0, 1, 2})
        EXPECT_NEAR(regionVolume(mesh, a), regionVolume(old, a), 1e-12 * regionVolume(old, a)) << a;
    EXPECT_NEAR(regionVolume(mesh, 2), 8.0 - 0.008, 1e-12 * 7.992);
    std::map<int, double> const before = boundaryAreas(old), after = boundaryAreas(mesh);
    ASSERT_EQ(after.size(), before.size());
    for (auto const& [a, area] : before)
        EXPECT_NEAR(after.at(a), area, 1e-10 * area) << "boundary attribute " << a;
    for (int e = 0; e < mesh.GetNE(); ++e)
        EXPECT_GT(signedVolume(mesh, e), 0.0) << "element " << e;
    EXPECT_EQ(mesh.attribute_sets.GetAttributeSetNames(), old.attribute_sets.GetAttributeSetNames());
    EXPECT_EQ(mesh.bdr_attribute_sets.GetAttributeSetNames(), old.bdr_attribute_sets.GetAttributeSetNames());
    EXPECT_EQ(mesh.GetNodes(), nullptr);
}

TEST(PartialRemeshingStitch, InternalInterfacesSurvive) {
    // Remeshing cube 3: the interface between the kept cubes 1 and 2 (8) is copied, the one between
    // cube 2 and the region (9) comes back through the mesher; the end face keeps no boundary element.
    fem::Mesh old = rowOfCubes();
    SurfaceMeshData const s = PartialRemeshing::extractSurface(old, 3);
    fem::Mesh remeshed = Mesher::GenerateVolumeMesh(s, true, 0.7, 1);
    auto r = PartialRemeshing::create_new_mesh(old, 3, remeshed, s.meshToSurface);
    std::map<int, double> const areas = boundaryAreas(*r.mesh);
    EXPECT_EQ(areas, (std::map<int, double>{{1, 1.0}, {2, 12.0}, {8, 1.0}, {9, 1.0}}));
    EXPECT_NEAR(regionVolume(*r.mesh, 3), 1.0, 1e-15);
    EXPECT_EQ(r.mesh->attribute_sets.GetAttributeSet("pair").Size(), 2);
    EXPECT_EQ(r.mesh->bdr_attribute_sets.GetAttributeSet("interfaces").Size(), 2);
    // A surface index that two old vertices claim is refused.
    std::unordered_map<int, int> twice = s.meshToSurface;
    twice[1000] = twice.begin()->second;
    EXPECT_EQ(messageOf([&] { PartialRemeshing::create_new_mesh(old, 3, remeshed, twice); }),
              "inverse_unordered_map: input map has duplicate values; inverse would not be 1-to-1");
}

TEST(PartialRemeshingStitch, RefusesKeptElementsThatAreNotTetrahedra) {
    fem::Mesh hexes = fem::Mesh::MakeCartesian3D(2, 1, 1, fem::Element::HEXAHEDRON);
    fem::Mesh target(3, 0, 0, 0, 3);
    EXPECT_EQ(messageOf([&] { PartialRemeshing::copy_mesh(hexes, target, 5); }),
              "make_mesh_without_volume_attribute: unsupported element geometry");
}

TEST(PartialRemeshingRelax, MovesOnlyInPlaneNodesOfOnePlane) {
    fem::Mesh mesh = cubeInBox("-setnumber h 0.4");
    fem::GridFunction const nodesBefore = *mesh.GetNodes();
    std::vector<double> const before(mesh.GetVertex(0), mesh.GetVertex(0) + 3 * mesh.GetNV());
    // No sweeps, or no nodes: nothing changes.
    PartialRemeshing::relaxRegionBoundary(mesh, 2, 0);
    for (int i = 0; i < nodesBefore.Size(); ++i)
        ASSERT_EQ((*mesh.GetNodes())(i), nodesBefore(i));
    fem::Mesh bare = fem::Mesh::LoadFromFile(meshtest::gmshMeshOf(
        meshtest::repositoryRoot() / "Core" / "Mesh" / "Remeshing" / "tests" / "data" / "cube_in_box.geo",
        "-setnumber h 0.4"));
    std::vector<double> const vertices(bare.GetVertex(0), bare.GetVertex(0) + 3 * bare.GetNV());
    PartialRemeshing::relaxRegionBoundary(bare, 2, 5);
    EXPECT_TRUE(std::equal(vertices.begin(), vertices.end(), bare.GetVertex(0)));

    PartialRemeshing::relaxRegionBoundary(mesh, 2, 3);
    int moved = 0;
    for (int v = 0; v < mesh.GetNV(); ++v) {
        double const* p = mesh.GetVertex(v);
        double const old[3] = {before[3 * v], before[3 * v + 1], before[3 * v + 2]};
        int onFaces = 0;
        for (int c = 0; c < 3; ++c)
            onFaces += std::abs(std::abs(old[c]) - 1.0) < 1e-12;
        bool const same = p[0] == old[0] && p[1] == old[1] && p[2] == old[2];
        if (onFaces != 1) {
            EXPECT_TRUE(same) << "vertex " << v << " is not inside one box face";
            continue;
        }
        if (!same) ++moved;
        // A node inside a box face stays in that face's plane.
        for (int c = 0; c < 3; ++c)
            if (std::abs(std::abs(old[c]) - 1.0) < 1e-12) {
                EXPECT_NEAR(p[c], old[c], 1e-15);
            }
    }
    EXPECT_GT(moved, 0);
    // Nodes of the body never move; the vertices follow the nodes.
    fem::Array<int> vv;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (mesh.GetAttribute(e) != 1) continue;
        mesh.GetElementVertices(e, vv);
        for (int i = 0; i < 4; ++i)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(mesh.GetVertex(vv[i])[c], before[3 * vv[i] + c]);
    }
}

} // namespace

} // namespace partial_remeshing_test
