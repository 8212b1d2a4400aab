#include "Core/Mesh/ConnectedBodies.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/VolumeSide.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace connected_bodies_test {

/// Unit cubes with lower corners `corners`, each of its own vertices except where two cubes share a
/// corner point (then the vertex is shared); cube k has attribute k + 1 and its face x = low the boundary
/// attribute 11 + k.
fem::Mesh cubes(std::vector<std::array<double, 3>> const& corners) {
    std::vector<std::array<double, 3>> points;
    auto vertex = [&](double x, double y, double z) {
        for (std::size_t k = 0; k < points.size(); ++k)
            if (points[k] == std::array<double, 3>{x, y, z}) return static_cast<int>(k);
        points.push_back({x, y, z});
        return static_cast<int>(points.size()) - 1;
    };
    std::vector<std::array<int, 8>> hexes;
    for (auto const& c : corners) {
        std::array<int, 8> v{};
        int const offsets[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                   {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
        for (int k = 0; k < 8; ++k)
            v[static_cast<std::size_t>(k)] =
                vertex(c[0] + offsets[k][0], c[1] + offsets[k][1], c[2] + offsets[k][2]);
        hexes.push_back(v);
    }
    fem::Mesh mesh(3, static_cast<int>(points.size()), static_cast<int>(hexes.size()),
                   static_cast<int>(hexes.size()), 3);
    for (auto const& p : points)
        mesh.AddVertex(p[0], p[1], p[2]);
    for (std::size_t k = 0; k < hexes.size(); ++k)
        mesh.AddHex(hexes[k].data(), static_cast<int>(k) + 1);
    for (std::size_t k = 0; k < hexes.size(); ++k) {
        int const face[4] = {hexes[k][0], hexes[k][3], hexes[k][7], hexes[k][4]}; // x = low
        mesh.AddBdrQuad(face, 11 + static_cast<int>(k));
    }
    mesh.FinalizeTopology(false);
    mesh.Finalize(false, true);
    return mesh;
}

TEST(ConnectedBodies, ElementsSharingAVertexAreOneBodyAndSeparateOnesAreNot) {
    // a alone; b and c meet at the single point (3, 1, 1); d and e share the face x = 6.
    fem::Mesh const mesh = cubes({{0, 0, 0}, {2, 0, 0}, {3, 1, 1}, {6, 0, 0}, {5, 0, 0}});
    ostrel::ConnectedBodies const bodies = ostrel::connectedBodies(mesh, Marker(Where::Volume, true));
    ASSERT_EQ(bodies.count(), 3);
    EXPECT_EQ(bodies.attributes[0], std::vector<int>{1});
    EXPECT_EQ(bodies.attributes[1], (std::vector<int>{2, 3}));
    EXPECT_EQ(bodies.attributes[2], (std::vector<int>{4, 5}));
    EXPECT_EQ(bodies.elementCount, (std::vector<int>{1, 2, 2}));
    // A region leaving c out splits nothing else; one leaving e out parts d from the rest.
    ostrel::ConnectedBodies const part = ostrel::connectedBodies(mesh, Marker(Where::Volume, {1, 2, 4}));
    ASSERT_EQ(part.count(), 3);
    EXPECT_EQ(part.bodyOfElement, (std::vector<int>{0, 1, -1, 2, -1}));
    // A boundary marker reaches the bodies beside its faces, a volume marker those of its elements.
    EXPECT_EQ(bodies.touchedBy(mesh, Marker(Where::Boundary, {12})), std::vector<int>{1});
    EXPECT_EQ(bodies.touchedBy(mesh, Marker(Where::Boundary, {11, 15})), (std::vector<int>{0, 2}));
    EXPECT_EQ(bodies.touchedBy(mesh, Marker(Where::Volume, {3, 4})), (std::vector<int>{1, 2}));
    EXPECT_TRUE(part.touchedBy(mesh, Marker(Where::Boundary, {13})).empty());
}

TEST(VolumeSide, ABoundaryElementReadsTheVolumeBesideItNotItsOwnAttribute) {
    // d (attribute 4) and e (attribute 5) share the face x = 6, which carries boundary attribute 14; d lists
    // it first.
    fem::Mesh mesh = cubes({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {6, 0, 0}, {5, 0, 0}});
    struct Case {
        int boundaryAttribute, volumeAttribute, other;
    };
    // a's x = 0 face (11) lies on the mesh boundary: one side; b's x = 1 face (12) between a and b.
    for (Case const c : {Case{11, 1, -1}, Case{12, 1, 2}, Case{14, 4, 5}}) {
        int found = -1;
        for (int b = 0; b < mesh.GetNBE(); ++b)
            if (mesh.GetBdrAttribute(b) == c.boundaryAttribute) found = b;
        ASSERT_GE(found, 0);
        fem::IsoparametricTransformation T;
        mesh.GetBdrElementTransformation(found, &T);
        EXPECT_EQ(ostrel::volumeAttribute(T), c.volumeAttribute) << c.boundaryAttribute;
        ostrel::VolumeSides const sides = ostrel::volumeSides(T);
        EXPECT_EQ(sides.second < 0 ? -1 : mesh.GetAttribute(sides.second), c.other) << c.boundaryAttribute;
    }
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(3, &T);
    EXPECT_EQ(ostrel::volumeAttribute(T), 4);
    EXPECT_EQ(ostrel::volumeElement(T), 3);
}

} // namespace connected_bodies_test
