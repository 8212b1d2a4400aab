/*
 * Checks how boundary faces are identified with each other: by gluing pairs of them in a mesh, and
 * by computing the rigid transforms and vertex tables that say which points belong together. The
 * merging tests change a mesh in place through applyMerging, then compare counts and attributes or
 * read the message of a refused pair through errorOf. The mapping tests call PeriodicityMapping
 * directly and get a transform or a table back, without changing a mesh.
 */
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/TransformPoint.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/PeriodicityMapping.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

namespace {

using namespace meshtest;
using ostrel::Core::Mesh::MarkerTransform;
using ostrel::Core::Mesh::PeriodicityMapping;

/// Two unit cubes of n³ hexahedra side by side along x, not connected: the second one's boundary
/// attributes are shifted by 10, so its face at x = 1 carries 15.
fem::Mesh twoCubes(int n) {
    fem::Mesh a = box(n, n, n);
    // Vertices at x = 1 are stored once per cube: for n = 1 there are 16, where a connected mesh
    // has 12. Shifting the second cube's vertex numbers by a.GetNV() keeps its cells on their own
    // copies.
    fem::Mesh m(3, 2 * a.GetNV(), 2 * a.GetNE(), 2 * a.GetNBE(), 3);
    for (int copy = 0; copy < 2; ++copy)
        for (int v = 0; v < a.GetNV(); ++v)
            m.AddVertex(a.GetVertex(v)[0] + copy, a.GetVertex(v)[1], a.GetVertex(v)[2]);
    fem::Array<int> vs;
    for (int copy = 0; copy < 2; ++copy) {
        for (int e = 0; e < a.GetNE(); ++e) {
            a.GetElementVertices(e, vs);
            for (int& x : vs)
                x += copy * a.GetNV();
            m.AddHex(vs.GetData(), 1 + copy);
        }
        for (int b = 0; b < a.GetNBE(); ++b) {
            a.GetBdrElementVertices(b, vs);
            for (int& x : vs)
                x += copy * a.GetNV();
            m.AddBdrQuad(vs.GetData(), a.GetBdrAttribute(b) + 10 * copy);
        }
    }
    // The boundary elements were added by hand, so none are to be generated.
    m.FinalizeTopology(false);
    m.Finalize(false, true);
    return m;
}

// The name given here is what the test of refused pairs looks for in the error text.
std::shared_ptr<MergedInterfaceCondition> merged(std::vector<int> a, std::vector<int> b) {
    return std::make_shared<MergedInterfaceCondition>("glue", Marker(Where::Boundary, a), Marker(Where::Boundary, b));
}

// A call that succeeds yields "no error", so a missing exception shows up as a readable mismatch.
// Anything not derived from std::exception passes through.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(Merging, TwoCoincidentCubesBecomeTheBoxMeshedWhole) {
    for (int n : {1, 2}) {
        fem::Mesh m = twoCubes(n);
        Mesh::applyMerging(m, {merged({3}, {15})});
        // For n = 2 the 54 vertices lose 9 and leave 5 · 3 · 3 = 45, and the 48 boundary faces
        // lose 4 from each cube and leave 40, as in the box.
        fem::Mesh whole = box(2 * n, n, n, false, 2.0, 1.0, 1.0);
        EXPECT_EQ(m.GetNE(), whole.GetNE());
        EXPECT_EQ(m.GetNV(), whole.GetNV());
        EXPECT_EQ(m.GetNEdges(), whole.GetNEdges());
        EXPECT_EQ(m.GetNumFaces(), whole.GetNumFaces());
        EXPECT_EQ(m.GetNBE(), whole.GetNBE());
        EXPECT_EQ(m.bdr_attributes.Find(3), -1) << "the glued faces are interior now";
        EXPECT_EQ(m.bdr_attributes.Find(15), -1);
    }
}

TEST(Merging, OppositeFacesOfARenumberedBoxGlueWhateverTheNumbering) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        // Three cells across the glued direction: with two, both cells would share all their vertices.
        fem::Mesh m = renumbered(box(3, 2, 2), seed);
        Mesh::applyMerging(m, {merged({5}, {3})});
        // The box has 4 · 3 · 3 vertices, and the 9 at x = 0 become one with the 9 at x = 1.
        EXPECT_EQ(m.GetNV(), 36 - 9) << seed;
        EXPECT_EQ(std::vector<int>(m.bdr_attributes.begin(), m.bdr_attributes.end()), (std::vector<int>{1, 2, 4, 6}));
        // A glued vertex stands for both x = 0 and x = 1, so its single position cannot describe
        // the cells at both ends; the volume would come out wrong if it were used for them.
        double volume = 0.0;
        for (int e = 0; e < m.GetNE(); ++e)
            volume += m.GetElementVolume(e);
        EXPECT_NEAR(volume, 1.0, 1e-12) << "the discontinuous nodes keep the geometry";
    }
}

TEST(Merging, RefusedPairsNameTheirFault) {
    fem::Mesh m = box(2, 2, 2);
    struct Case {
        std::vector<int> a, b;
        const char* message;
    };
    // Sides x = 0 and z = 0 meet in an edge, so they share three vertices. The pair {1, 2} and {2}
    // shares vertices too, but its message shows that the attribute lists are compared first. No
    // boundary face carries 9.
    const Case cases[] = {
        {{5}, {1}, "compute_translation_from_bdr_attrs: vertex sets overlap"},
        {{1, 2}, {2}, "compute_translation_from_bdr_attrs: attribute lists overlap"},
        {{}, {2}, "compute_translation_from_bdr_attrs: empty attribute list"},
        {{5}, {9}, "compute_translation_from_bdr_attrs: empty boundary vertex set"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { Mesh::applyMerging(m, {merged(c.a, c.b)}); }), c.message);
    // Only the first marker is of the wrong kind, and the message has to say which one it was.
    const std::string volumeKind = errorOf([&] {
        Mesh::applyMerging(m, {std::make_shared<MergedInterfaceCondition>("v", Marker(Where::Volume, {1}),
                                                                          Marker(Where::Boundary, {2}))});
    });
    EXPECT_NE(volumeKind.find("bdr_attrs0 must be boundary marker"), std::string::npos) << volumeKind;
    // The five refusals above ran on this same mesh, so 3 · 3 · 3 = 27 vertices speaks for each of
    // them.
    EXPECT_EQ(m.GetNV(), 27) << "a refused merge leaves the mesh untouched";

    // Faces that are not translates of each other: one vertex of the x = 1 face moved sideways.
    fem::Mesh bent = box(2, 2, 2);
    for (int v = 0; v < bent.GetNV(); ++v) {
        double* x = bent.GetVertex(v);
        if (x[0] == 1.0 && x[1] == 0.5 && x[2] == 0.5) x[1] = 0.8;
    }
    // The coordinates were changed through a raw pointer, so the mesh has to be told.
    bent.NodesUpdated();
    const std::string bentError = errorOf([&] { Mesh::applyMerging(bent, {merged({5}, {3})}); });
    EXPECT_NE(bentError.find("merged interface condition 'glue' cannot be merged"), std::string::npos) << bentError;
}

TEST(PeriodicityMapping, RigidFitNeedsPointsAndNeverReflects) {
    const std::vector<FixedVector> two = {FixedVector(0, 0, 0), FixedVector(1, 0, 0)};
    EXPECT_EQ(errorOf([&] { PeriodicityMapping::compute_rigid_transform(two, two, 3); }),
              "compute_rigid_transform: not enough points");
    // The minimum is lowered to 1 so that two points pass the count check and the size check is
    // reached.
    EXPECT_EQ(errorOf([&] { PeriodicityMapping::compute_rigid_transform(two, {two[0]}, 1); }),
              "compute_rigid_transform: point sets must have equal size");

    const std::vector<FixedVector> P = {FixedVector(0, 0, 0), FixedVector(1, 0, 0), FixedVector(0, 2, 0),
                                        FixedVector(0, 0, 3)};
    std::vector<FixedVector> mirrored;
    for (const auto& p : P)
        mirrored.emplace_back(-p(0), p(1), p(2));
    // Four points outside a common plane reach their mirror image only by a reflection. The fit
    // has to settle for a proper rotation, with determinant +1, even though the points then cannot
    // all match.
    const auto fit = PeriodicityMapping::compute_rigid_transform(P, mirrored, 3);
    EXPECT_NEAR(FixedMatrix(fit.rotation).Det(), 1.0, 1e-12);

    // A rotation about z and a shift are recovered exactly.
    std::vector<FixedVector> Q;
    // A quarter turn, then the shift (1, 2, 3): (1, 0, 0) goes to (1, 3, 3).
    for (const auto& p : P)
        Q.emplace_back(-p(1) + 1, p(0) + 2, p(2) + 3);
    const auto exact = PeriodicityMapping::compute_rigid_transform(P, Q, 3);
    for (size_t i = 0; i < P.size(); ++i) {
        const double x[3] = {P[i](0), P[i](1), P[i](2)};
        const auto y = ostrel::transformPoint(exact, x);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(y[c], Q[i](c), 1e-12);
    }
}

TEST(PeriodicityMapping, VertexMapsFromMarkerTransforms) {
    const fem::Mesh m = box(1, 1, 1);
    // Without transforms each vertex stands for itself, and a tolerance of 0 is accepted.
    EXPECT_EQ(PeriodicityMapping::create_vertex_mapping_from_marker_transforms(m, {}, 0.0),
              (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Only translations are set below, so the default rotation has to be the identity.
    ostrel::Types::RigidTransform shiftX, shiftY;
    shiftX.translation(0) = 1.0;
    shiftY.translation(1) = 1.0;
    // x = 0 onto x = 1 and y = 0 onto y = 1: chains join four vertices per z level.
    const std::vector<MarkerTransform> maps = {
        {Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}), shiftX},
        {Marker(Where::Boundary, {2}), Marker(Where::Boundary, {4}), shiftY},
        {Marker(Where::Boundary, {9}), Marker(Where::Boundary, {3}), shiftX}, // selects nothing
    };
    // At one z level shiftX ties (0, 0) to (1, 0) and shiftY ties it to (0, 1); (1, 1) is reached
    // only through one of those, so links have to be followed to their end. The map on attribute 9
    // is passed over without an error, unlike the same attribute in applyMerging.
    const auto v2v = PeriodicityMapping::create_vertex_mapping_from_marker_transforms(m, maps, 1e-8);
    for (int v = 0; v < m.GetNV(); ++v) {
        const double z = m.GetVertex(v)[2];
        const int rep = v2v[v];
        EXPECT_EQ(m.GetVertex(rep)[2], z);
        // As the whole level shares rep and rep lies in it, this makes rep the lowest vertex
        // number of the class.
        EXPECT_LE(rep, v);
        for (int w = 0; w < m.GetNV(); ++w)
            if (m.GetVertex(w)[2] == z) {
                EXPECT_EQ(v2v[w], rep) << "one class per z level";
            }
    }
    // A target just beyond the tolerance stays apart.
    ostrel::Types::RigidTransform almost = shiftX;
    // The images miss their targets by about 3.5e-8. The unit box has the diagonal √3, so this is
    // too far whether 1e-8 is taken as a length or as a fraction of the diagonal.
    almost.translation(0) = 1.0 + 2e-8 * std::sqrt(3.0);
    const auto apart = PeriodicityMapping::create_vertex_mapping_from_marker_transforms(
        m, {{Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}), almost}}, 1e-8);
    EXPECT_EQ(apart, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // A negative tolerance is refused even when there is no transform to apply.
    EXPECT_THROW(PeriodicityMapping::create_vertex_mapping_from_marker_transforms(m, {}, -1.0), fem::ErrorException);
    // A volume marker is refused as the source, although it would select cells of this mesh.
    EXPECT_THROW(PeriodicityMapping::create_vertex_mapping_from_marker_transforms(
                     m, {{Marker(Where::Volume, {1}), Marker(Where::Boundary, {3}), shiftX}}, 0.0),
                 fem::ErrorException);
}

} // namespace
