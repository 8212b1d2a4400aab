// The clocked sliding-interface strategy on the rotor of tests/data (rotor volume 1 inside the stator 2,
// the wall carried twice as boundaries 7 and 8, 24 vertices per rim at the grid angles): the dual mesh it
// builds, a rotor turned by one clock step per step with a temperature tied across the interface, the
// refusals, a failed build, and its saved settings.
#include "Models/RigidBodyMotion/ClockedSlidingInterface.hpp"
#include "Models/RigidBodyMotion/MeshMotionClockedSlidingInterface.hpp"
#include "Models/RigidBodyMotion/tests/MotionTestSupport.hpp"
#include "Models/Thermal/tests/ThermalTestSupport.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <set>

using namespace motiontest;

namespace {

Marker bnd(std::initializer_list<int> attributes) {
    return Marker(Where::Boundary, attributes);
}

/// The area of each boundary attribute.
std::map<int, double> boundaryAreas(fem::Mesh& mesh) {
    std::map<int, double> areas;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        fem::ElementTransformation* T = mesh.GetBdrElementTransformation(b);
        fem::IntegrationPoint ip;
        ip.Set3(1.0 / 3.0, 1.0 / 3.0, 0.0);
        T->SetIntPoint(&ip);
        areas[mesh.GetBdrAttribute(b)] += 0.5 * T->Weight();
    }
    return areas;
}

double volumeOf(fem::Mesh& mesh, int attribute) {
    double v = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (mesh.GetAttribute(e) == attribute) v += mesh.GetElementVolume(e);
    return v;
}

/// Positions of the vertices of a boundary attribute.
std::vector<std::array<double, 3>> boundaryPoints(fem::Mesh const& mesh, int attribute) {
    std::set<int> vertices;
    fem::Array<int> v;
    for (int b = 0; b < mesh.GetNBE(); ++b)
        if (mesh.GetBdrAttribute(b) == attribute) {
            mesh.GetBdrElementVertices(b, v);
            vertices.insert(v.begin(), v.end());
        }
    std::vector<std::array<double, 3>> points;
    for (int k : vertices)
        points.push_back(read_pos(mesh, k));
    return points;
}

/// The largest distance from a point of `a` to the nearest point of `b`.
double largestGap(std::vector<std::array<double, 3>> const& a, std::vector<std::array<double, 3>> const& b) {
    double worst = 0.0;
    for (auto const& p : a) {
        double best = std::numeric_limits<double>::infinity();
        for (auto const& q : b)
            best = std::min(best, std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]));
        worst = std::max(worst, best);
    }
    return worst;
}

/// A model that records the mesh changes it is told about (named like models this system does not have,
/// for their places in the priority table).
class ChangeProbe : public ModelTrait {
public:
    explicit ChangeProbe(std::string name) : name(std::move(name)) {}
    std::string_view getName() const override { return name; }
    void load(Properties const&) override {}
    void save(Properties&) const override {}
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    bool initialize(Domain const&) override { return true; }
    std::optional<double> solve() override { return std::nullopt; }
    void meshChange(MeshChangeEvent event, MeshChangeContext const&) override { events.push_back(event); }
    std::string name;
    std::vector<MeshChangeEvent> events;
};

std::shared_ptr<RigidBodyMotionModel> turningRotor(double rate, int n_circle = 24, int n_z = -1) {
    auto model = std::make_shared<RigidBodyMotionModel>(
        std::make_shared<MeshMotionClockedSlidingInterface>(bnd({7}), bnd({8}), n_circle, n_z));
    model->addMotion(std::make_shared<RotatingMotion>("rotor", volume({1}), FixedVector(0, 0, 0),
                                                      FixedVector(0, 0, 1), rate));
    return model;
}

MeshMotionClockedSlidingInterface& strategyOf(RigidBodyMotionModel& model) {
    return dynamic_cast<MeshMotionClockedSlidingInterface&>(*model.getMeshMotionStrategy());
}

} // namespace

// The build: both volumes re-meshed against one grid of 24 columns and 6 strips; the two sides of the
// interface are coincident sets of triangles on distinct vertices (shared by neither side), each with its
// own attribute; the rotor becomes the prism on the 24-gon of its rims, the box keeps its volume and every
// boundary but the wall its area; the rotor boundary is on the grid.
TEST(MeshMotionClockedSlidingInterface, TheBuildMakesOneClockedGridOnBothSides) {
    MotionCase c(clockedRotorMesh(), 24.0, 1.0);
    double const rotorBefore = volumeOf(c.mesh(), 1), statorBefore = volumeOf(c.mesh(), 2);
    std::map<int, double> const areasBefore = boundaryAreas(c.mesh());
    auto model = turningRotor(1.0 / 24.0);
    c.add(model);
    quietly([&] { c.simulation->getModelManager()->initialize(); });
    MeshMotionClockedSlidingInterface const& strategy = strategyOf(*model);
    ASSERT_TRUE(strategy.isBuilt());
    EXPECT_NEAR(strategy.getRadius(), 0.4, 1e-12);
    EXPECT_NEAR(strategy.getAxis()[0], 0.0, 1e-12);
    EXPECT_NEAR(strategy.getAxis()[1], 0.0, 1e-12);

    // The rotor is now the prism on the regular 24-gon (its wall was meshed on the true cylinder); the box
    // keeps its volume, and every boundary but the wall its area.
    fem::Mesh& mesh = c.mesh();
    double const r = 0.4, H = 0.3, box = 2.0 * 2.0 * H;
    double const prism = 12.0 * r * r * std::sin(2.0 * std::numbers::pi / 24.0) * H;
    EXPECT_NEAR(rotorBefore + statorBefore, box, 1e-12 * box);
    EXPECT_NEAR(volumeOf(mesh, 1), prism, 1e-12 * prism);
    EXPECT_NEAR(volumeOf(mesh, 2), box - prism, 1e-12 * box);
    std::map<int, double> const areas = boundaryAreas(mesh);
    ASSERT_EQ(areas.size(), areasBefore.size());
    double const wall = 24.0 * 2.0 * r * std::sin(std::numbers::pi / 24.0) * H;
    for (auto const& [attribute, area] : areasBefore)
        EXPECT_NEAR(areas.at(attribute), attribute >= 7 ? wall : area, 1e-12 * area) << attribute;
    for (int e = 0; e < mesh.GetNE(); ++e)
        ASSERT_GT(mesh.GetElementVolume(e), 0.0) << e;

    // The grid: 24 columns × 7 rows of vertices on each side, the two sides coincident.
    auto const rotating = boundaryPoints(mesh, 7), fixed = boundaryPoints(mesh, 8);
    EXPECT_EQ(rotating.size(), 24u * 7u);
    EXPECT_EQ(fixed.size(), 24u * 7u);
    EXPECT_LE(largestGap(rotating, fixed), 1e-12 * 0.4);
    EXPECT_LE(largestGap(fixed, rotating), 1e-12 * 0.4);
    int triangles7 = 0, triangles8 = 0;
    std::set<int> vertices7, vertices8;
    fem::Array<int> v;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        mesh.GetBdrElementVertices(b, v);
        if (mesh.GetBdrAttribute(b) == 7) ++triangles7, vertices7.insert(v.begin(), v.end());
        if (mesh.GetBdrAttribute(b) == 8) ++triangles8, vertices8.insert(v.begin(), v.end());
    }
    EXPECT_EQ(triangles7, 2 * 24 * 6);
    EXPECT_EQ(triangles8, 2 * 24 * 6);
    for (int k : vertices7)
        EXPECT_EQ(vertices8.count(k), 0u) << k;
    // Each side's faces belong to its own volume.
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        int const attribute = mesh.GetBdrAttribute(b);
        if (attribute != 7 && attribute != 8) continue;
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(mesh.GetBdrElementFace(b), &e1, &e2);
        EXPECT_EQ(e2, -1);
        EXPECT_EQ(mesh.GetAttribute(e1), attribute == 7 ? 1 : 2);
    }
    EXPECT_LE(clockedGridOffset(mesh, 7, 24, strategy.getAxis(), strategy.getRadius()), 1e-12 * 0.4);
}

// 24 steps of one clock step each, with a P1 temperature tied across the interface by the thermal
// matching interface (700 K on x = −1, 300 K on x = 1): the sides stay coincident, the snap only removes
// round-off, the temperature is the linear profile with equal paired dofs, the mesh is never re-meshed,
// and only initialised models hear of the steps (as Rebalance).
TEST(MeshMotionClockedSlidingInterface, ARotorTurnedByClockStepsStaysMatchedAndCarriesALinearField) {
    using namespace thermaltest;
    MotionCase c(clockedRotorMesh(), 24.0, 1.0);
    // Two Newton steps per time step: the second removes what the linear solver's tolerance left.
    c.simulation->setRunner(std::make_shared<UnsteadyRunner>(24.0, 1.0, 2));
    auto model = turningRotor(1.0 / 24.0);
    c.add(model);
    auto heat = std::make_shared<SolidTemperatureModel>(everywhere(), 1);
    // Without heat capacity the solve of each step is the steady one.
    heat->addMaterial(material(1.0, 1e-30, 1.0));
    heat->getSolver().setRelativeTolerance(1e-14);
    heat->getSolver().setAbsoluteTolerance(1e-13);
    heat->getSolver().setIterationNumber(500);
    heat->addCondition(fixed(bnd({6}), 700.0, "hot"));
    heat->addCondition(fixed(bnd({4}), 300.0, "cold"));
    auto tie =
        std::make_shared<ostrel::Models::Thermal::MatchingInterfaceCondition>("slide", bnd({8}), bnd({7}));
    heat->addCondition(tie);
    heat->getInitialCondition().setConstant(500.0);
    c.simulation->getModelManager()->addModel(heat);
    auto listening = std::make_shared<ChangeProbe>("flow.NavierStokesModel");
    auto asleep = std::make_shared<ChangeProbe>("AddOns.ParticleInCellModel");
    c.simulation->getModelManager()->addModel(listening);
    c.simulation->getModelManager()->addModel(asleep);
    quietly([&] { c.simulation->getModelManager()->initialize(); });
    fem::Mesh& mesh = c.mesh();
    int const vertices = mesh.GetNV(), elements = mesh.GetNE();
    double const r = 0.4;
    auto* runner = dynamic_cast<UnsteadyRunner*>(c.simulation->getRunner());
    ASSERT_NE(runner, nullptr);
    for (int step = 1; step <= 24; ++step) {
        SCOPED_TRACE(step);
        // Where the exact rotation puts the rotor boundary.
        auto expected = boundaryPoints(mesh, 7);
        double const a = 2.0 * std::numbers::pi / 24.0;
        for (auto& p : expected)
            p = {std::cos(a) * p[0] - std::sin(a) * p[1], std::sin(a) * p[0] + std::cos(a) * p[1], p[2]};
        quietly([&] { runner->advance(1); });
        ASSERT_EQ(mesh.GetNV(), vertices);
        ASSERT_EQ(mesh.GetNE(), elements);
        auto const rotating = boundaryPoints(mesh, 7), fixedSide = boundaryPoints(mesh, 8);
        EXPECT_LE(largestGap(rotating, expected), 1e-12 * r);
        EXPECT_LE(largestGap(rotating, fixedSide), 1e-12 * r);
        EXPECT_LE(largestGap(fixedSide, rotating), 1e-12 * r);
        fem::GridFunction const& T = heat->getTemperature().getGridFunction();
        fem::Array<int> dofs;
        double worst = 0.0;
        for (int k = 0; k < mesh.GetNV(); ++k) {
            heat->getSpace().GetVertexDofs(k, dofs);
            worst = std::max(worst, std::abs(T(dofs[0]) - (500.0 - 200.0 * mesh.GetVertex(k)[0])));
        }
        EXPECT_LE(worst, 1e-10);
        auto const pairs = tie->dofPairs(heat->getSpace());
        EXPECT_EQ(pairs.size(), 24u * 7u);
        for (auto const& pair : pairs)
            EXPECT_NEAR(T(pair.slave_tdof), T(pair.master_tdof), 1e-12);
    }
    EXPECT_EQ(listening->events.size(), 24u);
    for (MeshChangeEvent event : listening->events)
        EXPECT_EQ(event, MeshChangeEvent::Rebalance);
    // A model that is not initialised hears nothing.
    listening->events.clear();
    asleep->events.clear();
    asleep->setInitialized(false);
    model->getMeshMotionStrategy()->apply();
    EXPECT_EQ(listening->events, std::vector<MeshChangeEvent>{MeshChangeEvent::Rebalance});
    EXPECT_TRUE(asleep->events.empty());
}

// A rotation that is not a whole number of clock steps is refused before the snap, and the motion model
// puts the step back.
TEST(MeshMotionClockedSlidingInterface, ATurnOffTheGridIsRefusedAndPutBack) {
    MotionCase c(clockedRotorMesh(), 24.0, 1.0);
    auto model = turningRotor(0.5 / 24.0);
    c.add(model);
    quietly([&] { c.simulation->getModelManager()->initialize(); });
    fem::Vector const before = c.nodes();
    std::string const message =
        messageOf([&] { model->moveBodies(c.mesh(), c.simulation->getMesh(), 1.0, 0.0); });
    EXPECT_EQ(
        message.rfind("MeshMotionClockedSlidingInterface: the rotor boundary is 5.232e-02 m off the clocked "
                      "grid; turn by whole clock steps of 2π/24 = 0.2617993877991494 rad per time step.",
                      0),
        0u)
        << message;
    fem::Vector const after = c.nodes();
    ASSERT_EQ(after.Size(), before.Size());
    for (int i = 0; i < after.Size(); ++i)
        ASSERT_EQ(after(i), before(i)) << i;
}

// A first call that fails (a marker of two attributes, a boundary that is no cylinder) leaves the
// strategy unbuilt and the mesh as it was; the next call tries the build again instead of snapping onto
// a circle of radius 0.
TEST(MeshMotionClockedSlidingInterface, AFailedBuildChangesNothingAndIsTriedAgain) {
    struct Case {
        Marker rotating, fixed;
        std::string message;
    };
    for (Case const& k :
         {Case{
              bnd({7, 3}), bnd({8}),
              "MeshMotionClockedSlidingInterface: each boundary marker must resolve to exactly one attribute "
              "(rotating size=2, static size=1)."},
          Case{bnd({6}), bnd({8}), "inferClockedCylinder: boundary attribute 6 is not a cylinder"},
          Case{bnd({7}), bnd({7}),
               "MeshMotionClockedSlidingInterface: the rotating and the static boundary are "
               "the same attribute 7"}}) {
        SCOPED_TRACE(k.message);
        MotionCase c(clockedRotorMesh(), 24.0, 1.0);
        auto strategy = std::make_shared<MeshMotionClockedSlidingInterface>(k.rotating, k.fixed, 24, -1);
        c.add(std::make_shared<RigidBodyMotionModel>(strategy));
        fem::Vector const before = c.nodes();
        int const elements = c.mesh().GetNE();
        TimeStamp const stamp = c.simulation->getMesh()->getTimeStamp();
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string const message = messageOf([&] { strategy->apply(); });
            EXPECT_EQ(message.rfind(k.message, 0), 0u) << message;
            EXPECT_FALSE(strategy->isBuilt());
            EXPECT_EQ(strategy->getRadius(), 0.0);
        }
        EXPECT_EQ(c.mesh().GetNE(), elements);
        fem::Vector const after = c.nodes();
        ASSERT_EQ(after.Size(), before.Size());
        for (int i = 0; i < after.Size(); ++i)
            ASSERT_EQ(after(i), before(i));
        EXPECT_TRUE(c.simulation->getMesh()->getTimeStamp() == stamp);
    }
}

// A boundary triangle the re-meshing cannot keep (here on a face inside the rotor, which the new rotor
// mesh does not have) is refused with the count per attribute instead of being dropped; the source mesh
// is left as it was.
TEST(MeshMotionClockedSlidingInterface, ALostBoundaryTriangleIsRefused) {
    fem::Mesh loaded(clockedRotorMesh());
    fem::Mesh source(3, loaded.GetNV(), loaded.GetNE(), loaded.GetNBE() + 1, 3);
    for (int k = 0; k < loaded.GetNV(); ++k)
        source.AddVertex(loaded.GetVertex(k));
    fem::Array<int> v;
    for (int e = 0; e < loaded.GetNE(); ++e) {
        loaded.GetElementVertices(e, v);
        source.AddTet(v.GetData(), loaded.GetAttribute(e));
    }
    for (int b = 0; b < loaded.GetNBE(); ++b) {
        loaded.GetBdrElementVertices(b, v);
        source.AddBdrTriangle(v.GetData(), loaded.GetBdrAttribute(b));
    }
    for (int f = 0; f < loaded.GetNumFaces(); ++f) {
        int e1 = -1, e2 = -1;
        loaded.GetFaceElements(f, &e1, &e2);
        if (e2 < 0 || loaded.GetAttribute(e1) != 1 || loaded.GetAttribute(e2) != 1) continue;
        loaded.GetFaceVertices(f, v);
        source.AddBdrTriangle(v.GetData(), 9);
        break;
    }
    source.FinalizeTopology(false);
    source.Finalize(false, true);
    source.EnsureNodes();
    fem::Vector const before(*source.GetNodes());
    int const boundary = source.GetNBE();
    ClockedCylinderInfo info = inferClockedCylinder(source, 7);
    info.n_circle = 24;
    info.n_z = 6;
    std::string const message = messageOf([&] { buildDualClockedDstMesh(source, info, 1, 2, 7, 8); });
    EXPECT_EQ(
        message.rfind("MeshMotionClockedSlidingInterface: dropped src bdr tris whose face Mesher did not "
                      "preserve (per-attr): attr 9: 1 (",
                      0),
        0u)
        << message;
    EXPECT_EQ(source.GetNBE(), boundary);
    fem::Vector const after(*source.GetNodes());
    ASSERT_EQ(after.Size(), before.Size());
    for (int i = 0; i < after.Size(); ++i)
        ASSERT_EQ(after(i), before(i));
}

TEST(MeshMotionClockedSlidingInterface, ConstructionRefusals) {
    EXPECT_EQ(messageOf([] { MeshMotionClockedSlidingInterface(bnd({7}), bnd({8}), 2, -1); }),
              "MeshMotionClockedSlidingInterface: n_circle must be >= 3 (got 2).");
    EXPECT_NO_THROW(MeshMotionClockedSlidingInterface(bnd({7}), bnd({8}), 3, -1));
    std::string const message =
        messageOf([] { MeshMotionClockedSlidingInterface(volume({1}), bnd({8}), 24, -1); });
    EXPECT_EQ(
        message.rfind("MeshMotionClockedSlidingInterface: the rotating boundary needs a boundary marker", 0),
        0u)
        << message;
}

// Settings only: saved, restored and saved again to the same document; the restored strategy is
// unbuilt and builds when the model is initialised; bad documents are refused.
TEST(MeshMotionClockedSlidingInterface, SettingsSaveAndRestoreUnbuilt) {
    MeshMotionClockedSlidingInterface const strategy(bnd({7}), bnd({8}), 24, 3);
    Properties saved;
    strategy.save(saved);
    EXPECT_EQ(saved.getJson().at("ClassName"), "RigidBodyMotion.MeshMotionClockedSlidingInterface");
    MeshMotionClockedSlidingInterface const restored(saved);
    Properties again;
    restored.save(again);
    nlohmann::json a = saved.getJson(), b = again.getJson();
    a.erase("ID");
    b.erase("ID");
    EXPECT_EQ(a, b);
    EXPECT_EQ(restored.getNCircle(), 24);
    EXPECT_EQ(restored.getNZ(), 3);
    EXPECT_FALSE(restored.isBuilt());

    for (char const* key : {"NCircle", "NZ", "RotatingBoundary", "StaticBoundary"}) {
        SCOPED_TRACE(key);
        nlohmann::json missing = saved.getJson(), null = saved.getJson();
        missing.erase(key);
        null[key] = nullptr;
        EXPECT_NE(messageOf([&] { MeshMotionClockedSlidingInterface{Properties(missing)}; }), "(no error)");
        EXPECT_NE(messageOf([&] { MeshMotionClockedSlidingInterface{Properties(null)}; }), "(no error)");
    }
    nlohmann::json two = saved.getJson();
    two["NCircle"] = 2;
    EXPECT_EQ(messageOf([&] { MeshMotionClockedSlidingInterface{Properties(two)}; }),
              "MeshMotionClockedSlidingInterface: n_circle must be >= 3 (got 2).");
    nlohmann::json fraction = saved.getJson();
    fraction["NCircle"] = 2.5;
    EXPECT_NE(messageOf([&] { MeshMotionClockedSlidingInterface{Properties(fraction)}; }), "(no error)");

    // A saved simulation restores the model with an unbuilt strategy, which builds at initialisation.
    MotionCase c(clockedRotorMesh(), 24.0, 1.0);
    c.add(turningRotor(1.0 / 24.0));
    std::string const file = c.dir.file("clocked.json");
    c.simulation->saveProperties(file);
    testing::internal::CaptureStdout();
    c.simulation->loadFromFile(file);
    c.model.reset();
    testing::internal::GetCapturedStdout();
    auto* loaded = dynamic_cast<RigidBodyMotionModel*>(
        c.simulation->getModelManager()->getModel(RigidBodyMotionModel::className).get());
    ASSERT_NE(loaded, nullptr);
    EXPECT_FALSE(strategyOf(*loaded).isBuilt());
    quietly([&] { c.simulation->getModelManager()->initialize(); });
    EXPECT_TRUE(strategyOf(*loaded).isBuilt());
    EXPECT_EQ(boundaryPoints(c.mesh(), 7).size(), 24u * 7u);
}
