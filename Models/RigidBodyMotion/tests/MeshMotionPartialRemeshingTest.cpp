// Partial remeshing of the air around a cube oscillating through a box: every step leaves a valid mesh,
// the air volume, every boundary's area and the body exact; refusals of bad settings and regions; saved
// settings restore identically.
#include "Core/Common/tests/LogCapture.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"
#include "Models/RigidBodyMotion/tests/MotionTestSupport.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/tests/ElectrostaticsTestSupport.hpp"
#include "Models/Thermal/tests/ThermalTestSupport.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Remeshing/Mesher.hpp"
#include "Core/Mesh/Remeshing/PartialRemeshing.hpp"
#include "Core/Mesh/Remeshing/tests/RemeshingTestSupport.hpp"
#include "Core/Serialization/Properties.hpp"

#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <set>
#include <unordered_map>

using namespace motiontest;

namespace {

std::string cubeInBoxPath() {
    return meshtest::gmshMeshOf(meshtest::repositoryRoot() / "Core" / "Mesh" / "Remeshing" / "tests" /
                                    "data" / "cube_in_box.geo",
                                "");
}

/// Volume-weighted centre of the elements with the attribute.
std::array<double, 3> centroid(fem::Mesh const& mesh, int attribute) {
    std::array<double, 3> c{0.0, 0.0, 0.0};
    double volume = 0.0;
    fem::Array<int> v;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (mesh.GetAttribute(e) != attribute) continue;
        double const w = remeshtest::signedVolume(mesh, e);
        mesh.GetElementVertices(e, v);
        for (int k = 0; k < 4; ++k)
            for (int d = 0; d < 3; ++d)
                c[d] += 0.25 * w * mesh.GetVertex(v[k])[d];
        volume += w;
    }
    for (double& x : c)
        x /= volume;
    return c;
}

Marker boundary(std::initializer_list<int> attributes) {
    return Marker(Where::Boundary, attributes);
}

/// A cube body (1) in a solid jacket (2) inside an air box of volume 2 (3), tetrahedra of size h.
std::string jacketedBodyPath(double h) {
    return meshtest::gmshMeshOf(meshtest::repositoryRoot() / "Models" / "RigidBodyMotion" / "tests" / "data" /
                                    "jacketed_body.geo",
                                "-setnumber h " + std::to_string(h));
}

/// Everything a refused step must leave as it was: vertices, nodes, and the elements with their
/// vertices and attributes.
struct MeshSnapshot {
    explicit MeshSnapshot(fem::Mesh const& mesh) {
        for (int v = 0; v < mesh.GetNV(); ++v)
            vertices.insert(vertices.end(), mesh.GetVertex(v), mesh.GetVertex(v) + 3);
        if (mesh.GetNodes())
            nodes.assign(mesh.GetNodes()->GetData(), mesh.GetNodes()->GetData() + mesh.GetNodes()->Size());
        fem::Array<int> v;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            mesh.GetElementVertices(e, v);
            elements.push_back(mesh.GetAttribute(e));
            elements.insert(elements.end(), v.begin(), v.end());
        }
    }
    bool operator==(MeshSnapshot const&) const = default;
    std::vector<double> vertices, nodes;
    std::vector<int> elements;
};

double totalVolume(fem::Mesh const& mesh) {
    double volume = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
        volume += remeshtest::signedVolume(mesh, e);
    return volume;
}

} // namespace

// A body pushed 0.4 m through the solid jacket around it, the air outside the jacket remeshed: the
// jacket's elements would fold. The step is refused before the mesh is replaced, with the motion model's
// inversion message, and mesh, nodes and time stamp stay bit for bit; with a push the jacket can take, every
// remeshed step keeps the box's volume, on two meshes.
TEST(MeshMotionPartialRemeshing, AStepThatFoldsAKeptRegionIsRefusedBeforeTheMeshIsReplaced) {
    for (double h : {0.25, 0.35}) {
        SCOPED_TRACE("h = " + std::to_string(h));
        for (double amplitude : {0.4, 0.05}) {
            MotionCase c(jacketedBodyPath(h), 3.0, 1.0);
            c.add(std::make_shared<RigidBodyMotionModel>(
                std::make_shared<MeshMotionPartialRemeshing>(volume({3}), Marker(), 0.7, 1)));
            c.model->addMotion(std::make_shared<OscillatingMotion>("push", volume({1}), FixedVector(1, 0, 0),
                                                                   amplitude, 0.25 / 3.0, 0.0, 0.0,
                                                                   OscillatingMotion::Profile::Sinusoidal));
            c.initialize();
            EXPECT_NEAR(totalVolume(c.mesh()), 2.0, 1e-12);
            if (amplitude == 0.4) {
                // Three steps of 1 s reach 0.4 m at t = 3; the first already folds the jacket (0.2 m).
                MeshSnapshot const before(c.mesh());
                TimeStamp const stamp = c.simulation->getMesh()->getTimeStamp();
                std::string const message =
                    messageOf([&] { quietly([&] { c.model->updateTimeStep(1.0, 0.0); }); });
                EXPECT_EQ(message.rfind("RigidBodyMotionModel: the step from t = 0 to 1 leaves ", 0), 0U)
                    << message;
                EXPECT_NE(message.find("attribute 2)."), std::string::npos) << message;
                EXPECT_TRUE(MeshSnapshot(c.mesh()) == before);
                EXPECT_EQ(c.simulation->getMesh()->getTimeStamp(), stamp);
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                quietly([&] { c.model->updateTimeStep(k + 1.0, k); });
                for (int e = 0; e < c.mesh().GetNE(); ++e)
                    ASSERT_GT(remeshtest::signedVolume(c.mesh(), e), 0.0) << "element " << e;
                EXPECT_NEAR(totalVolume(c.mesh()), 2.0, 1e-12) << "step " << k + 1;
                EXPECT_NEAR(remeshtest::regionVolume(c.mesh(), 1) + remeshtest::regionVolume(c.mesh(), 2),
                            0.125, 1e-13);
            }
        }
    }
}

// The stitching never repairs orientation: a mesh whose kept elements are inverted is refused, and the
// domain refuses a re-meshed mesh with an inverted element instead of flipping it.
TEST(MeshMotionPartialRemeshing, StitchingAndInstallingRefuseInvertedElements) {
    MotionCase c(jacketedBodyPath(0.35), 3.0, 1.0);
    fem::Mesh& mesh = c.mesh();
    // Push the body's nodes 0.4 m along x by hand: the jacket (kept outside the air) folds.
    fem::Mesh folded(mesh, true);
    fem::GridFunction& nodes = *folded.GetNodes();
    fem::FiniteElementSpace const& space = *nodes.FESpace();
    fem::Array<int> dofs;
    std::set<int> body;
    for (int e = 0; e < folded.GetNE(); ++e)
        if (folded.GetAttribute(e) == 1) {
            space.GetElementDofs(e, dofs);
            body.insert(dofs.begin(), dofs.end());
        }
    for (int d : body)
        nodes(space.DofToVDof(d, 0)) += 0.4;
    folded.NodesUpdated();
    folded.SetVerticesFromNodes();
    // The air as it was (a folded jacket also turns the air's surface inside out, which the mesher
    // refuses first): its volume mesh stitched to the folded kept part.
    fem::Mesh unfolded(mesh, true);
    PartialRemeshing::SurfaceMeshData const surface = PartialRemeshing::extractSurface(unfolded, 3);
    std::optional<fem::Mesh> remeshed;
    quietly([&] { remeshed.emplace(Mesher::GenerateVolumeMesh(surface, true, 0.7, 1)); });
    std::string const message =
        messageOf([&] { PartialRemeshing::create_new_mesh(folded, 3, *remeshed, surface.meshToSurface); });
    EXPECT_EQ(message.rfind("create_new_mesh: ", 0), 0U) << message;
    EXPECT_NE(message.find("elements kept outside the remeshed region (attribute 3) are inverted"),
              std::string::npos)
        << message;
    // Inverted elements handed to the domain: refused, never flipped, the current mesh kept.
    MeshSnapshot const before(mesh);
    auto flipped = std::make_unique<fem::Mesh>(folded, true);
    std::unordered_map<int, int> identity;
    for (int e = 0; e < mesh.GetNE(); ++e)
        identity[e] = e;
    std::string const refused = messageOf([&] {
        c.simulation->getDomain()->loadMeshAfterPartialRemesh(std::move(flipped), volume({3}), identity, {},
                                                              {}, {},
                                                              Mesh::NonConformingOption::defaultOption());
    });
    EXPECT_EQ(refused.rfind("loadMeshAfterPartialRemesh: the re-meshed mesh has ", 0), 0U) << refused;
    EXPECT_NE(refused.find(" inverted elements; the current mesh is kept and no field was transferred."),
              std::string::npos)
        << refused;
    EXPECT_TRUE(MeshSnapshot(c.mesh()) == before);
}

// A cube of side 0.2 moved by 0.3 sin(2π 0.25 t) along x through the air box [-1, 1]³, the air remeshed
// at initialisation and in each of 20 steps of 0.05 s.
TEST(MeshMotionPartialRemeshing, ACubeOscillatingThroughAirKeepsTheMeshExact) {
    MotionCase c(cubeInBoxPath(), 1.0, 0.05);
    c.add(std::make_shared<RigidBodyMotionModel>(
        std::make_shared<MeshMotionPartialRemeshing>(volume({2}), Marker(), 0.7, 1)));
    auto const motion =
        std::make_shared<OscillatingMotion>("cube", volume({1}), FixedVector(1, 0, 0), 0.3, 0.25, 0.0, 0.0,
                                            OscillatingMotion::Profile::Sinusoidal);
    c.model->addMotion(motion);
    std::map<int, double> const areas = remeshtest::boundaryAreas(c.mesh());
    ASSERT_EQ(areas.size(), 7U);
    std::array<double, 3> const start = centroid(c.mesh(), 1);
    int const bodyElements = [&] {
        int n = 0;
        for (int e = 0; e < c.mesh().GetNE(); ++e)
            n += c.mesh().GetAttribute(e) == 1;
        return n;
    }();
    c.initialize();
    for (int k = 0; k < 20; ++k) {
        double const t0 = 0.05 * k, t1 = 0.05 * (k + 1);
        testing::internal::CaptureStdout();
        c.model->updateTimeStep(t1, t0);
        testing::internal::GetCapturedStdout();
        fem::Mesh& mesh = c.mesh();
        SCOPED_TRACE("step " + std::to_string(k + 1));
        ASSERT_NE(mesh.GetNodes(), nullptr) << "the installed mesh has no nodes";
        int bodies = 0;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            ASSERT_GT(remeshtest::signedVolume(mesh, e), 0.0) << "element " << e;
            bodies += mesh.GetAttribute(e) == 1;
        }
        EXPECT_EQ(bodies, bodyElements);
        EXPECT_NEAR(remeshtest::regionVolume(mesh, 2), 7.992, 1e-12 * 7.992);
        std::map<int, double> const now = remeshtest::boundaryAreas(mesh);
        ASSERT_EQ(now.size(), areas.size());
        for (auto const& [a, area] : areas)
            EXPECT_NEAR(now.at(a), area, 1e-10 * area) << "boundary attribute " << a;
        double const shift = 0.3 * std::sin(2.0 * std::numbers::pi * 0.25 * t1);
        std::array<double, 3> const centre = centroid(mesh, 1);
        EXPECT_NEAR(centre[0] - start[0], shift, 1e-12);
        EXPECT_NEAR(centre[1], start[1], 1e-12);
        EXPECT_NEAR(centre[2], start[2], 1e-12);
    }
    MeshMotionPartialRemeshing::StageSeconds const& s =
        dynamic_cast<MeshMotionPartialRemeshing const&>(*c.model->getMeshMotionStrategy())
            .getLastStageSeconds();
    EXPECT_GT(s.mesher, 0.0);
}

// The same motion with a P1 temperature (700 K on x = -1, 300 K on x = 1, one conductivity): each
// remesh carries the values of the kept elements (the cube's) bit for bit, and the solve on the new mesh
// gives the linear profile again.
TEST(MeshMotionPartialRemeshing, TheTemperatureOfKeptElementsIsCarriedAndSolvesAgain) {
    using namespace thermaltest;
    MotionCase c(cubeInBoxPath(), 1.0, 0.05);
    c.add(std::make_shared<RigidBodyMotionModel>(
        std::make_shared<MeshMotionPartialRemeshing>(volume({2}), Marker(), 0.7, 1)));
    c.model->addMotion(std::make_shared<OscillatingMotion>("cube", volume({1}), FixedVector(1, 0, 0), 0.3,
                                                           0.25, 0.0, 0.0,
                                                           OscillatingMotion::Profile::Sinusoidal));
    auto heat = std::make_shared<SolidTemperatureModel>(everywhere(), 1);
    // Without heat capacity the solve of each step is the steady one.
    heat->addMaterial(material(1.0, 1e-30, 1.0));
    heat->getSolver().setRelativeTolerance(1e-14);
    heat->getSolver().setAbsoluteTolerance(1e-13);
    heat->getSolver().setIterationNumber(500);
    heat->addCondition(fixed(Marker(Where::Boundary, {1}), 700.0, "hot"));
    heat->addCondition(fixed(Marker(Where::Boundary, {2}), 300.0, "cold"));
    heat->getInitialCondition().setConstant(500.0);
    c.simulation->getModelManager()->addModel(heat);
    quietly([&] { c.simulation->getModelManager()->initialize(); });
    auto solveAndCheck = [&] {
        quietly([&] {
            c.simulation->getModelManager()->iterate(0);
            c.simulation->getModelManager()->iterate(1);
        });
        fem::Mesh& mesh = c.mesh();
        fem::GridFunction const& T = heat->getTemperature().getGridFunction();
        fem::Array<int> dofs;
        double worst = 0.0;
        for (int v = 0; v < mesh.GetNV(); ++v) {
            heat->getSpace().GetVertexDofs(v, dofs);
            worst = std::max(worst, std::abs(T(dofs[0]) - (500.0 - 200.0 * mesh.GetVertex(v)[0])));
        }
        EXPECT_LE(worst, 1e-10);
    };
    solveAndCheck();
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("step " + std::to_string(k + 1));
        // The cube's elements are kept, in their order, ahead of the new air.
        std::vector<std::vector<double>> before;
        fem::Array<int> dofs;
        {
            fem::Mesh& mesh = c.mesh();
            fem::GridFunction const& T = heat->getTemperature().getGridFunction();
            for (int e = 0; e < mesh.GetNE(); ++e) {
                if (mesh.GetAttribute(e) != 1) continue;
                heat->getSpace().GetElementDofs(e, dofs);
                std::vector<double> values;
                for (int d : dofs)
                    values.push_back(T(d));
                before.push_back(std::move(values));
            }
        }
        double const t0 = 0.05 * k, t1 = 0.05 * (k + 1);
        quietly([&] { c.model->updateTimeStep(t1, t0); });
        fem::GridFunction const& T = heat->getTemperature().getGridFunction();
        ASSERT_EQ(T.Size(), heat->getSpace().GetVSize());
        for (std::size_t e = 0; e < before.size(); ++e) {
            ASSERT_EQ(c.mesh().GetAttribute(static_cast<int>(e)), 1);
            heat->getSpace().GetElementDofs(static_cast<int>(e), dofs);
            ASSERT_EQ(static_cast<std::size_t>(dofs.Size()), before[e].size());
            for (int i = 0; i < dofs.Size(); ++i)
                ASSERT_EQ(T(dofs[i]), before[e][i]) << "kept element " << e;
        }
        quietly([&] { heat->updateTimeStep(t1, t0); });
        solveAndCheck();
    }
}

// The same motion with a P1 electric potential (0 V on x = -1, 1 V on x = 1, one permittivity) solved
// after each remesh: it is the linear potential again, and it equals a fresh solve on a copy of the
// remeshed mesh.
TEST(MeshMotionPartialRemeshing, TheElectricPotentialSolvedAfterEachRemeshEqualsAFreshSolve) {
    using namespace ostrel::Electromagnetics::Electrostatics;
    MotionCase c(cubeInBoxPath(), 1.0, 0.05);
    c.add(std::make_shared<RigidBodyMotionModel>(
        std::make_shared<MeshMotionPartialRemeshing>(volume({2}), Marker(), 0.7, 1)));
    c.model->addMotion(std::make_shared<OscillatingMotion>("cube", volume({1}), FixedVector(1, 0, 0), 0.3,
                                                           0.25, 0.0, 0.0,
                                                           OscillatingMotion::Profile::Sinusoidal));
    auto electrodes = [](ElectrostaticsModel& m) {
        m.addMaterial(estest::Case::material("air", {1, 2}, 1.0));
        m.addCondition(
            std::make_shared<ElectricPotentialCondition>("low", boundary({1}), estest::Case::constant(0.0)));
        m.addCondition(
            std::make_shared<ElectricPotentialCondition>("high", boundary({2}), estest::Case::constant(1.0)));
    };
    auto es = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), 1, Formulation::Continuous);
    electrodes(*es);
    c.simulation->getModelManager()->addModel(es);
    quietly([&] { c.simulation->getModelManager()->initialize(); });
    auto potentialAt = [](ElectrostaticsModel const& m, int vertex) {
        fem::Array<int> dofs;
        m.getFeSpace().GetVertexDofs(vertex, dofs);
        return m.getElectricPotential().getGridFunction()(dofs[0]);
    };
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("step " + std::to_string(k + 1));
        double const t0 = 0.05 * k, t1 = 0.05 * (k + 1);
        quietly([&] { c.model->updateTimeStep(t1, t0); });
        quietly([&] { estest::Case::settle(*es); });
        fem::Mesh& mesh = c.mesh();
        ASSERT_EQ(es->getFeSpace().GetNV(), mesh.GetNV());
        double worst = 0.0;
        for (int v = 0; v < mesh.GetNV(); ++v)
            worst = std::max(worst, std::abs(potentialAt(*es, v) - 0.5 * (mesh.GetVertex(v)[0] + 1.0)));
        EXPECT_LE(worst, 1e-10);

        // A fresh solve on a copy of the mesh, straight from the finite-element layer: P1 Laplace with
        // the two electrodes held, conjugate gradients to round-off.
        fem::Mesh copy(mesh);
        fem::H1_FECollection collection(1, 3);
        fem::FiniteElementSpace space(&copy, &collection);
        fem::Array<int> held(copy.bdr_attributes.Max()), heldDofs;
        held = 0;
        held[0] = held[1] = 1;
        space.GetEssentialTrueDofs(held, heldDofs);
        fem::BilinearForm a(&space);
        a.AddDomainIntegrator(new fem::DiffusionIntegrator());
        a.Assemble();
        a.Finalize();
        fem::LinearForm b(&space);
        b.Assemble();
        fem::GridFunction phi(&space);
        phi = 0.0;
        fem::Array<int> high(held.Size());
        high = 0;
        high[1] = 1;
        fem::ConstantCoefficient one(1.0);
        phi.ProjectBdrCoefficient(one, high);
        fem::SparseMatrix A;
        fem::Vector X, B;
        a.FormLinearSystem(heldDofs, phi, b, A, X, B);
        fem::DSmoother jacobi(A);
        fem::PCG(A, jacobi, B, X, 0, 5000, 1e-28, 0.0);
        a.RecoverFEMSolution(X, b, phi);
        ASSERT_EQ(space.GetNV(), mesh.GetNV());
        double apart = 0.0;
        fem::Array<int> dofs;
        for (int v = 0; v < mesh.GetNV(); ++v) {
            space.GetVertexDofs(v, dofs);
            apart = std::max(apart, std::abs(phi(dofs[0]) - potentialAt(*es, v)));
        }
        EXPECT_LE(apart, 1e-10);
    }
}

TEST(MeshMotionPartialRemeshing, ARegionOfTwoAttributesIsRefusedBeforeAnythingHappens) {
    MotionCase c(cubeInBoxPath());
    MeshMotionPartialRemeshing strategy(volume({1, 2}), Marker(), 0.7, 1);
    fem::Vector const before = c.nodes();
    TimeStamp const stamp = c.simulation->getMesh()->getTimeStamp();
    std::string message;
    std::string const logged =
        logcapture::capturedAt(Verbosity::DEBUG, [&] { message = messageOf([&] { strategy.apply(); }); });
    EXPECT_EQ(message,
              "MeshMotionPartialRemeshing: the remeshed region must be exactly one volume attribute, got 2.");
    EXPECT_EQ(logged, "");
    EXPECT_EQ(c.simulation->getMesh()->getTimeStamp(), stamp);
    fem::Vector const after = c.nodes();
    ASSERT_EQ(after.Size(), before.Size());
    for (int i = 0; i < before.Size(); ++i)
        ASSERT_EQ(after(i), before(i));
}

TEST(MeshMotionPartialRemeshing, RefusesBadSettings) {
    struct Case {
        Marker region, remesh;
        double grading;
        int steps;
        std::string message;
    };
    std::vector<Case> const cases = {
        {volume({2}), Marker(), 1.5, 1,
         "MeshMotionPartialRemeshing: the grading must be in [0, 1], got 1.5."},
        {volume({2}), Marker(), -0.1, 1,
         "MeshMotionPartialRemeshing: the grading must be in [0, 1], got -0.1."},
        {volume({2}), Marker(), std::nan(""), 1,
         "MeshMotionPartialRemeshing: the grading must be in [0, 1], got nan."},
        {volume({2}), Marker(), 0.7, -1,
         "MeshMotionPartialRemeshing: the number of volume optimisation passes must be at least 0, got -1."},
        {boundary({2}), Marker(), 0.7, 1,
         "MeshMotionPartialRemeshing: the remeshed region needs a volume marker"},
        {volume({2}), volume({1}), 0.7, 1,
         "MeshMotionPartialRemeshing: the remesh boundary needs a boundary marker"},
    };
    for (auto const& k : cases) {
        std::string const m =
            messageOf([&] { MeshMotionPartialRemeshing(k.region, k.remesh, k.grading, k.steps); });
        EXPECT_EQ(m.substr(0, k.message.size()), k.message) << m;
    }
    // The limits themselves are accepted.
    EXPECT_NO_THROW(MeshMotionPartialRemeshing(volume({2}), boundary({1, 3}), 0.0, 0));
    EXPECT_NO_THROW(MeshMotionPartialRemeshing(volume({2}), Marker(), 1.0, 3));
}

TEST(MeshMotionPartialRemeshing, SettingsSaveAndRestoreIdentically) {
    MeshMotionPartialRemeshing const strategy(volume({2}), boundary({1, 5}), 0.3, 2);
    Properties saved;
    strategy.save(saved);
    EXPECT_EQ(saved.getJson().at("ClassName"), "RigidBodyMotion.MeshMotionPartialRemeshing");
    MeshMotionPartialRemeshing const restored(saved);
    EXPECT_EQ(savedWithoutId(restored), savedWithoutId(strategy));
    EXPECT_EQ(restored.getGrading(), 0.3);
    EXPECT_EQ(restored.getVolumeOptimizationSteps(), 2);
    // Through the model, which keeps its strategy.
    Properties model;
    RigidBodyMotionModel(std::make_shared<MeshMotionPartialRemeshing>(strategy)).save(model);
    RigidBodyMotionModel const back(model);
    ASSERT_NE(dynamic_cast<MeshMotionPartialRemeshing const*>(back.getMeshMotionStrategy().get()), nullptr);
    // Missing, null and out-of-range settings are refused.
    for (char const* key : {"Grading", "VolumeOptimizationSteps", "Marker", "RemeshBoundary"}) {
        nlohmann::json missing = saved.getJson();
        missing.erase(key);
        EXPECT_NE(messageOf([&] { MeshMotionPartialRemeshing{Properties(missing)}; }).find(key),
                  std::string::npos)
            << key;
        nlohmann::json null = saved.getJson();
        null[key] = nullptr;
        EXPECT_NE(messageOf([&] { MeshMotionPartialRemeshing{Properties(null)}; }), "(no error)") << key;
    }
    nlohmann::json steep = saved.getJson();
    steep["Grading"] = 2.0;
    EXPECT_EQ(messageOf([&] { MeshMotionPartialRemeshing{Properties(steep)}; }),
              "MeshMotionPartialRemeshing: the grading must be in [0, 1], got 2.");
}
