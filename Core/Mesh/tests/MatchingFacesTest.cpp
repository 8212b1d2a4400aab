/*
 * Loads boxes whose sides x = 0 and x = 1 are glued by a matching condition, and checks what the
 * loader and the partitioner make of the pairs. One helper writes a renumbered box with the two
 * sides as named sets, another builds the condition that refers to those names, so the names must
 * agree. The tests pair the faces again on the loaded mesh and compare their vertices, or call the
 * partitioner directly and look at its parts and warnings.
 */
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIteratorMatchingInterface.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace meshtest;

/// The box with named boundary sets "left" (x = 0) and "right" (x = 1), written after renumbering.
std::string namedBox(const ScratchDir& dir, int n, unsigned seed, double nudge = 0.0) {
    fem::Mesh m = renumbered(box(n, n, n), seed);
    if (nudge != 0.0) {
        for (int v = 0; v < m.GetNV(); ++v) {
            double* x = m.GetVertex(v);
            // Only a vertex strictly inside the x = 1 side qualifies, so the edges of the box keep
            // their coordinates. The first one found is moved and the loop ends, which leaves a
            // single mismatched vertex.
            if (x[0] == 1.0 && x[1] > 0.0 && x[1] < 1.0 && x[2] > 0.0 && x[2] < 1.0) {
                x[1] += nudge;
                break;
            }
        }
    }
    m.bdr_attribute_sets.CreateAttributeSet("left");
    m.bdr_attribute_sets.AddToAttributeSet("left", 5);
    m.bdr_attribute_sets.CreateAttributeSet("right");
    m.bdr_attribute_sets.AddToAttributeSet("right", 3);
    return save(m, dir, "named-" + std::to_string(seed) + ".mesh");
}

std::shared_ptr<MatchingInterfaceCondition> leftRight() {
    ostrel::Types::RigidTransform T;
    // The transform carries side 1 onto side 0: a point (1, y, z) of "right" lands on (0, y, z) of
    // "left".
    T.translation(0) = -1.0;
    return std::make_shared<MatchingInterfaceCondition>("lr", "left", "right", T);
}

TEST(MatchingFaces, SideOneFacesTakeTheirPartnersOrderAndOrientation) {
    ScratchDir dir;
    int rewritten = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
        const std::string path = namedBox(dir, 2, seed);
        testing::internal::CaptureStdout();
        Mesh mesh(path, {leftRight()}, {}, {}, MeshOrdering::NONE, Partitioning::Balanced);
        testing::internal::GetCapturedStdout();
        fem::Mesh& m = *mesh.getParMesh();
        // The pairs are found afresh on the loaded mesh; a 2 x 2 x 2 box has four squares on a
        // side, hence four pairs.
        const MeshIteratorMatchingInterface pairs(m, Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}),
                                                  leftRight()->getTransform());
        ASSERT_EQ(pairs.size(), 4u);
        fem::Array<int> v0, v1, b1, el;
        for (const auto& [be0, be1] : pairs) {
            const int f0 = m.GetBdrElementFaceIndex(be0), f1 = m.GetBdrElementFaceIndex(be1);
            m.GetFaceVertices(f0, v0);
            m.GetFaceVertices(f1, v1);
            m.GetBdrElementVertices(be1, b1);
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(b1[i], v1[i]) << "boundary element and face agree";
                const double* x0 = m.GetVertex(v0[i]);
                const double* x1 = m.GetVertex(v1[i]);
                // Exact comparison works because the coordinates 0, 0.5 and 1 and the shift by 1
                // have exact binary values.
                EXPECT_EQ(x1[0] - 1.0, x0[0]);
                EXPECT_EQ(x1[1], x0[1]);
                EXPECT_EQ(x1[2], x0[2]);
            }
            // The face information of element 1 describes the rewritten list.
            const fem::Mesh::FaceInfo& info = m.GetFaceInfo(f1);
            // One integer holds both parts: a value of 130 would mean local face 2 with
            // orientation 2, as 2 * 64 + 2 = 130.
            const int o = info.Elem1Inf % 64, lf = info.Elem1Inf / 64;
            m.GetElementVertices(info.Elem1No, el);
            // Corner i of the element's local face has to sit at position Orient[o][i] of the
            // face's list. A list rewritten without its orientation would break this although the
            // coordinates still agreed.
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(v1[fem::Geometry::Constants<fem::Geometry::SQUARE>::Orient[o][i]],
                          el[fem::Geometry::Constants<fem::Geometry::CUBE>::FaceVert[lf][i]]);
        }
        rewritten += 1;
    }
    EXPECT_EQ(rewritten, 3);
}

TEST(MatchingFaces, UnmatchableVertexLeavesNoMeshAndMissingSetsAreSkipped) {
    ScratchDir dir;
    Domain domain;
    // A side-1 vertex moved by 4e-6: same face key (quantum 1e-5), beyond the vertex tolerance.
    const std::string nudged = namedBox(dir, 8, 1, 4e-6);
    try {
        domain.loadMesh(nudged, {leftRight()}, {}, {}, MeshOrdering::NONE, Partitioning::Balanced);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "compute_face_pi_perm: could not match face vertex within tolerance");
    }
    // The throw has to leave the domain as if nothing had been loaded, path included.
    EXPECT_FALSE(domain.hasMesh());
    EXPECT_EQ(domain.getMeshPath(), "");

    ostrel::Types::RigidTransform T;
    const auto missing = std::make_shared<MatchingInterfaceCondition>("m", "nowhere", "right", T);
    testing::internal::CaptureStdout();
    domain.loadMesh(namedBox(dir, 2, 5), {missing}, {}, {}, MeshOrdering::NONE, Partitioning::Balanced);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(domain.hasMesh());
    // A condition whose set is absent does not stop the load, and it stays in the domain's list.
    EXPECT_EQ(domain.getMatchingConditions().size(), 1u);
}

} // namespace

namespace {

TEST(MatchingPartition, CellsOnMatchedFacesShareTheFirstPartition) {
    ScratchDir dir;
    testing::internal::CaptureStdout();
    Mesh mesh(namedBox(dir, 4, 2), {}, {}, {}, MeshOrdering::NONE, Partitioning::Balanced);
    testing::internal::GetCapturedStdout();
    fem::Mesh& m = *mesh.getParMesh();
    EXPECT_TRUE(Mesh::computeMatchingPartition(m, {leftRight()}, 1).empty());
    EXPECT_TRUE(Mesh::computeMatchingPartition(m, {}, 4).empty());

    const std::vector<int> parts = Mesh::computeMatchingPartition(m, {leftRight()}, 4);
    ASSERT_EQ(parts.size(), static_cast<size_t>(m.GetNE()));
    fem::Vector c;
    std::set<int> used;
    for (int e = 0; e < m.GetNE(); ++e) {
        m.GetElementCenter(e, c);
        EXPECT_TRUE(parts[e] >= 0 && parts[e] < 4);
        used.insert(parts[e]);
        // Cells are 0.25 wide with centres at 0.125, 0.375, 0.625 and 0.875, so this picks the two
        // outer layers, 32 of the 64 cells.
        if (c(0) < 0.25 || c(0) > 0.75) {
            EXPECT_EQ(parts[e], 0) << "cell " << e << " touches a matched face";
        }
    }
    // Putting every cell in partition 0 would pass the loop above; this rules it out.
    EXPECT_GT(used.size(), 1u);

    ostrel::Types::RigidTransform T;
    const auto missing = std::make_shared<MatchingInterfaceCondition>("m", std::vector<std::string>{"a", "b"},
                                                                      std::vector<std::string>{"right"}, T);
    testing::internal::CaptureStdout();
    // The set "right" exists, but without a side-0 set there is nothing to pair, and the result is
    // empty instead of an exception.
    EXPECT_TRUE(Mesh::computeMatchingPartition(m, {missing}, 4).empty());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[WARNING] MatchingInterfaceCondition: boundary attribute set 'a' not found in mesh"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[WARNING] MatchingInterfaceCondition: boundary attribute set 'b' not found in mesh"),
              std::string::npos);
    EXPECT_NE(out.find("[WARNING] computeMatchingPartition: no matched cell pairs found; falling back to default METIS"),
              std::string::npos);
}

} // namespace
