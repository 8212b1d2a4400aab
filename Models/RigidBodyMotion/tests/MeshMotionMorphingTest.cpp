// Laplacian morphing: one free node goes to the centroid of a regular tetrahedron in one sweep; regions
// without free nodes and zero sweeps; 2-D meshes; and a cube pushed through an air box in ten steps keeps
// every element valid and the air volume exact.
#include "Core/Common/tests/LogCapture.hpp"
#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"
#include "Models/RigidBodyMotion/tests/MotionTestSupport.hpp"

#include "Core/Common/Logger.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace motiontest;

namespace {

/// A regular tetrahedron split into four at an inner point off its centroid: one free node.
fem::Mesh splitTetrahedron() {
    double const s = 1.0 / std::sqrt(2.0);
    fem::Mesh mesh(3, 5, 4, 4, 3);
    mesh.AddVertex(1, 0, -s);
    mesh.AddVertex(-1, 0, -s);
    mesh.AddVertex(0, 1, s);
    mesh.AddVertex(0, -1, s);
    mesh.AddVertex(0.1, -0.05, 0.07);
    int const tets[4][4] = {{4, 1, 2, 3}, {0, 4, 2, 3}, {0, 1, 4, 3}, {0, 1, 2, 4}};
    for (auto const& t : tets)
        mesh.AddTet(t, 1);
    int const faces[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
    for (auto const& f : faces)
        mesh.AddBdrTriangle(f, 1);
    mesh.FinalizeTopology(false);
    mesh.Finalize(false, true);
    return mesh;
}

/// The air box [-1, 1]³ of n³ hexahedra (attribute 2) holding the cube [0, 0.2]³ (attribute 1); n must
/// make 0.2 a whole number of cells.
fem::Mesh cubeInAir(int n) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::HEXAHEDRON, 2.0, 2.0, 2.0, false);
    for (int v = 0; v < mesh.GetNV(); ++v)
        for (int d = 0; d < 3; ++d)
            mesh.GetVertex(v)[d] -= 1.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector c;
        mesh.GetElementCenter(e, c);
        bool const cube = c(0) > 0.0 && c(0) < 0.2 && c(1) > 0.0 && c(1) < 0.2 && c(2) > 0.0 && c(2) < 0.2;
        mesh.SetAttribute(e, cube ? 1 : 2);
    }
    mesh.SetAttributes();
    return mesh;
}

void pushCube(bool displacements);

std::string applyLogged(MeshMotionMorphing& morphing) {
    return logcapture::capturedAt(Verbosity::DEBUG, [&] { morphing.apply(); });
}

} // namespace

TEST(MeshMotionMorphing, OneFreeNodeGoesToTheCentroidInOneSweep) {
    for (int iterations : {1, 5}) {
        MotionCase c(splitTetrahedron());
        MeshMotionMorphing morphing(volume({1}), iterations);
        std::string const log = applyLogged(morphing);
        EXPECT_NE(
            log.find(fmt::format("MeshMotionMorphing: smoothed 1 free nodes with {} sweeps.", iterations)),
            std::string::npos)
            << log;
        fem::GridFunction const& nodes = *c.mesh().GetNodes();
        fem::FiniteElementSpace const& space = *nodes.FESpace();
        int const free = [&] {
            for (int i = 0; i < space.GetNDofs(); ++i)
                if (std::abs(nodes(space.DofToVDof(i, 0))) < 0.5 &&
                    std::abs(nodes(space.DofToVDof(i, 1))) < 0.5)
                    return i;
            return -1;
        }();
        ASSERT_GE(free, 0);
        for (int d = 0; d < 3; ++d)
            EXPECT_NEAR(nodes(space.DofToVDof(free, d)), 0.0, 1e-16) << d;
    }
}

TEST(MeshMotionMorphing, RegionsWithoutFreeNodesAndZeroSweeps) {
    {
        MotionCase c(cubeInAir(10));
        // The cube's nodes all touch the air: none is free.
        auto const stamp = c.simulation->getMesh()->getTimeStamp().value();
        MeshMotionMorphing cube(volume({1}), 50);
        EXPECT_EQ(applyLogged(cube), "");
        EXPECT_EQ(c.simulation->getMesh()->getTimeStamp().value(), stamp);
        MeshMotionMorphing empty(Marker(Where::Volume, std::vector<int>{}), 50);
        EXPECT_EQ(applyLogged(empty), "");
    }
    // Zero sweeps: positions kept, the stamp renewed and the summary logged.
    MotionCase one(splitTetrahedron());
    fem::Vector const before(*one.mesh().GetNodes());
    MeshMotionMorphing none(volume({1}), 0);
    auto const oneStamp = one.simulation->getMesh()->getTimeStamp().value();
    EXPECT_NE(applyLogged(none).find("MeshMotionMorphing: smoothed 1 free nodes with 0 sweeps."),
              std::string::npos);
    EXPECT_NE(one.simulation->getMesh()->getTimeStamp().value(), oneStamp);
    fem::Vector const after(*one.mesh().GetNodes());
    for (int i = 0; i < before.Size(); ++i)
        EXPECT_EQ(after(i), before(i));
}

TEST(MeshMotionMorphing, RefusesTwoDimensionalMeshes) {
    MotionCase c(fem::Mesh::MakeCartesian2D(3, 3, fem::Element::QUADRILATERAL, true));
    MeshMotionMorphing morphing(volume({1}), 5);
    EXPECT_EQ(messageOf([&] { morphing.apply(); }),
              "MeshMotionMorphing::apply: expected VDim==3 for node coordinates.");
}

// The cube moves 0.2 m along x in ten steps of 0.02 m (a triangular wave on its rising flank); the air is
// morphed with 50 sweeps per step.
TEST(MeshMotionMorphing, ACubePushedThroughAirKeepsTheMeshValid) {
    for (bool displacements : {false, true}) {
        SCOPED_TRACE(displacements ? "smoothing displacements" : "smoothing positions");
        pushCube(displacements);
    }
}

// Smoothing displacements leaves a mesh whose fixed nodes did not move as it is: the free node off the
// centroid stays where it is.
TEST(MeshMotionMorphing, SmoothingDisplacementsKeepsAnUnmovedMesh) {
    MotionCase c(splitTetrahedron());
    fem::Vector const before(*c.mesh().GetNodes());
    MeshMotionMorphing morphing(volume({1}), 5, true);
    applyLogged(morphing);
    applyLogged(morphing);
    fem::Vector const after(*c.mesh().GetNodes());
    for (int i = 0; i < before.Size(); ++i)
        EXPECT_EQ(after(i), before(i)) << i;
}

namespace {
void pushCube(bool displacements) {
    MotionCase c(cubeInAir(10), 1.0, 0.1);
    c.add(std::make_shared<RigidBodyMotionModel>(
        std::make_shared<MeshMotionMorphing>(volume({2}), 50, displacements)));
    c.model->addMotion(std::make_shared<OscillatingMotion>("cube", volume({1}), FixedVector(1, 0, 0), 0.2,
                                                           0.25, 0.0, 0.0,
                                                           OscillatingMotion::Profile::Triangular));
    c.run();
    fem::Mesh& mesh = c.mesh();
    double air = 0.0, cube = 0.0;
    fem::Vector centre(3);
    centre = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationRule const* vertices = fem::Geometries.GetVertices(mesh.GetElementGeometry(e));
        for (int k = 0; k < vertices->GetNPoints(); ++k) {
            T->SetIntPoint(&vertices->IntPoint(k));
            ASSERT_GT(T->Jacobian().Det(), 0.0) << e << " " << k;
        }
        (mesh.GetAttribute(e) == 2 ? air : cube) += mesh.GetElementVolume(e);
        if (mesh.GetAttribute(e) == 1) mesh.GetElementCenter(e, centre);
    }
    EXPECT_NEAR(air, 8.0 - 0.008, 1e-12 * 8.0);
    EXPECT_NEAR(cube, 0.008, 1e-15);
    EXPECT_NEAR(centre(0), 0.3, 1e-14);
}
} // namespace
