// The rigid-body motion model: a rotor turning a quarter per step on tetrahedra and hexahedra (volumes
// kept, axis fixed, back home after four steps, the log line); assembly after a step equals assembly on
// a mesh built at the moved positions (every geometry cache sees the move); the first motion wins shared
// nodes; a step without motions; failures that leave the step's start in place (boundary marker, missing
// report, inverted elements, 2-D and nodeless meshes); the steady runner; reset; the priority slot.
#include "Core/Common/tests/LogCapture.hpp"
#include "Models/RigidBodyMotion/tests/MotionTestSupport.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"
#include "Models/WallDistance/WallDistanceModel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace motiontest;

namespace {

constexpr double R = 0.1;

/// A strategy that counts its calls.
class CountingStrategy : public MeshMotionStrategy {
public:
    CountingStrategy() : MeshMotionStrategy("test.CountingStrategy") {}
    void apply() override { ++calls; }
    void save(Properties&) const override {}
    int calls = 0;
};

/// A strategy that fails.
class FailingStrategy : public MeshMotionStrategy {
public:
    FailingStrategy() : MeshMotionStrategy("test.FailingStrategy") {}
    void apply() override {
        if (armed) throw std::runtime_error("strategy failed");
    }
    void save(Properties&) const override {}
    bool armed = false;
};

/// A strategy that puts one node at a chosen x, following the node writers' rule.
class NodeWritingStrategy : public MeshMotionStrategy {
public:
    NodeWritingStrategy(fem::Mesh& mesh, int node, double x)
        : MeshMotionStrategy("test.NodeWritingStrategy"), mesh(mesh), node(node), x(x) {}
    void apply() override {
        fem::GridFunction& nodes = *mesh.GetNodes();
        nodes(nodes.FESpace()->DofToVDof(node, 0)) = x;
        mesh.NodesUpdated();
        mesh.SetVerticesFromNodes();
    }
    void save(Properties&) const override {}
    fem::Mesh& mesh;
    int node;
    double x;
};

std::shared_ptr<RotatingMotion> rotor(double rate, FixedVector const& origin = FixedVector(0, 0, 0)) {
    return std::make_shared<RotatingMotion>("rotor", volume({1}), origin, FixedVector(0, 0, 1), rate);
}

std::shared_ptr<OscillatingMotion> shift(std::string name, int attribute, FixedVector const& direction,
                                         double A) {
    // A quarter-period step from t = 0 of a sinusoid with f = 1 moves by A·direction.
    return std::make_shared<OscillatingMotion>(std::move(name), volume({attribute}), direction, A, 1.0, 0.0,
                                               0.0, OscillatingMotion::Profile::Sinusoidal);
}

/// What a failed step must leave: nodes, vertices and time stamp of its start.
struct Snapshot {
    explicit Snapshot(MotionCase& c)
        : nodes(c.nodes()), stamp(c.simulation->getMesh()->getTimeStamp().value()) {
        for (int v = 0; v < c.mesh().GetNV(); ++v)
            vertices.insert(vertices.end(), c.mesh().GetVertex(v), c.mesh().GetVertex(v) + 3);
    }
    void expectSame(MotionCase& c) const {
        Snapshot const now(c);
        ASSERT_EQ(now.nodes.Size(), nodes.Size());
        for (int i = 0; i < nodes.Size(); ++i)
            ASSERT_EQ(now.nodes(i), nodes(i)) << i;
        EXPECT_EQ(now.vertices, vertices);
        EXPECT_EQ(now.stamp, stamp);
    }
    fem::Vector nodes;
    std::vector<double> vertices;
    std::uint64_t stamp;
};

/// 1 for the node dofs of the elements of `attribute` (their boundary nodes included), 0 for the others.
std::vector<char> nodesOfAttribute(fem::Mesh& mesh, int attribute) {
    fem::FiniteElementSpace const& space = *mesh.GetNodes()->FESpace();
    std::vector<char> marked(static_cast<std::size_t>(space.GetNDofs()), 0);
    fem::Array<int> dofs;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (mesh.GetAttribute(e) == attribute) {
            space.GetElementDofs(e, dofs);
            for (int d : dofs)
                marked[static_cast<std::size_t>(d)] = 1;
        }
    return marked;
}
} // namespace

TEST(RigidBodyMotionModel, RotorTurnsAQuarterPerStep) {
    for (bool hexahedra : {true, false}) {
        SCOPED_TRACE(hexahedra ? "hexahedra" : "tetrahedra");
        MotionCase c(rotorMesh(hexahedra));
        auto motion = rotor(1.0);
        c.add(std::make_shared<RigidBodyMotionModel>(nullptr));
        c.model->addMotion(motion);
        c.initialize();
        fem::Vector const start = c.nodes();
        std::vector<double> const volumes = c.volumes();
        fem::FiniteElementSpace const& space = *c.mesh().GetNodes()->FESpace();
        int axisNodes = 0;
        for (int step = 1; step <= 4; ++step) {
            RigidTransform const expected = rotor(1.0)->step(0.0, 0.25);
            std::string const log = logcapture::capturedAt(
                Verbosity::DEBUG, [&] { c.model->updateTimeStep(0.25 * step, 0.25 * (step - 1)); });
            EXPECT_NE(log.find(fmt::format("Applying motion: rotor with {}.", expected)), std::string::npos)
                << log;
            fem::Vector const now = c.nodes();
            double const angle = step * 1.5707963267948966;
            for (int i = 0; i < space.GetNDofs(); ++i) {
                double const x = start(space.DofToVDof(i, 0)), y = start(space.DofToVDof(i, 1));
                double const X = now(space.DofToVDof(i, 0)), Y = now(space.DofToVDof(i, 1));
                ASSERT_NEAR(X, std::cos(angle) * x - std::sin(angle) * y, 1e-12 * R) << i;
                ASSERT_NEAR(Y, std::sin(angle) * x + std::cos(angle) * y, 1e-12 * R) << i;
                ASSERT_NEAR(now(space.DofToVDof(i, 2)), start(space.DofToVDof(i, 2)), 1e-15);
                if (std::abs(x) < 1e-14 && std::abs(y) < 1e-14) {
                    ++axisNodes;
                    EXPECT_NEAR(X, x, 1e-16);
                    EXPECT_NEAR(Y, y, 1e-16);
                }
            }
            std::vector<double> const after = c.volumes();
            for (std::size_t e = 0; e < volumes.size(); ++e)
                ASSERT_NEAR(after[e], volumes[e], 1e-12 * volumes[e]) << e;
        }
        EXPECT_GT(axisNodes, 0);
        // The vertices follow the nodes.
        fem::Array<int> dofs;
        for (int v = 0; v < c.mesh().GetNV(); ++v) {
            space.GetVertexDofs(v, dofs);
            for (int d = 0; d < 3; ++d)
                ASSERT_EQ(c.mesh().GetVertex(v)[d], c.nodes()(space.DofToVDof(dofs[0], d)));
        }
    }
}

// Mass and diffusion matrices and a load assembled on the moved mesh (after assembling on the unmoved one,
// so that every cache is filled) equal those of a mesh built at the moved positions, on the library's
// element-by-element route and on the partial-assembly route that reads the cached geometric factors.
TEST(RigidBodyMotionModel, AssemblyAfterAStepSeesTheMovedMesh) {
    for (fem::AssemblyLevel level : {fem::AssemblyLevel::LEGACY, fem::AssemblyLevel::PARTIAL}) {
        SCOPED_TRACE(level == fem::AssemblyLevel::LEGACY ? "legacy" : "partial");
        MotionCase c(bodyInBox());
        c.add(std::make_shared<RigidBodyMotionModel>(nullptr));
        c.model->addMotion(rotor(0.05, FixedVector(0.5, 0.5, 0)));
        c.initialize();
        fem::FunctionCoefficient source([](fem::Vector const& x) { return 1.0 + x(0) * x(0) + 2.0 * x(1); });
        auto assemble = [&](fem::Mesh& mesh, fem::Vector& y, double& load) {
            fem::H1_FECollection fec(2, 3);
            fem::FiniteElementSpace space(&mesh, &fec);
            fem::BilinearForm a(&space);
            a.SetAssemblyLevel(level);
            a.AddDomainIntegrator(new fem::MassIntegrator);
            a.AddDomainIntegrator(new fem::DiffusionIntegrator);
            a.Assemble();
            fem::Vector x(space.GetVSize());
            for (int i = 0; i < x.Size(); ++i)
                x(i) = std::sin(0.37 * i);
            y.SetSize(x.Size());
            a.Mult(x, y);
            fem::LinearForm b(&space);
            b.AddDomainIntegrator(new fem::DomainLFIntegrator(source));
            b.Assemble();
            load = b * x;
        };
        fem::Vector before, moved, fresh;
        double loadBefore = 0, loadMoved = 0, loadFresh = 0;
        assemble(c.mesh(), before, loadBefore);
        c.model->updateTimeStep(0.25, 0.0);
        assemble(c.mesh(), moved, loadMoved);
        // The same mesh built from scratch at the moved vertex positions.
        fem::Mesh straight = bodyInBox();
        for (int v = 0; v < straight.GetNV(); ++v)
            for (int d = 0; d < 3; ++d)
                straight.GetVertex(v)[d] = c.mesh().GetVertex(v)[d];
        straight.NodesUpdated();
        assemble(straight, fresh, loadFresh);
        double scale = 0.0, change = 0.0;
        for (int i = 0; i < fresh.Size(); ++i) {
            scale = std::max(scale, std::abs(fresh(i)));
            change = std::max(change, std::abs(before(i) - fresh(i)));
        }
        EXPECT_GT(change, 1e-6 * scale); // the step deformed the air around the body
        for (int i = 0; i < fresh.Size(); ++i)
            ASSERT_NEAR(moved(i), fresh(i), 1e-12 * scale) << i;
        EXPECT_NEAR(loadMoved, loadFresh, 1e-12 * std::abs(loadFresh));
        EXPECT_GT(std::abs(loadBefore - loadFresh), 1e-9 * std::abs(loadFresh));
    }
}

// Two motions whose markers share the nodes of their interface: the first added moves them; an identity
// step still claims its nodes.
TEST(RigidBodyMotionModel, TheFirstMotionAddedWinsSharedNodes) {
    for (double firstAmplitude : {0.01, 0.0}) {
        SCOPED_TRACE(firstAmplitude);
        MotionCase c(bodyInBox());
        c.add(std::make_shared<RigidBodyMotionModel>(nullptr));
        c.model->addMotion(shift("inner", 1, FixedVector(1, 0, 0), firstAmplitude));
        c.model->addMotion(shift("outer", 2, FixedVector(0, 1, 0), 0.02));
        c.initialize();
        fem::Vector const start = c.nodes();
        c.model->updateTimeStep(0.25, 0.0);
        fem::Vector const now = c.nodes();
        fem::FiniteElementSpace const& space = *c.mesh().GetNodes()->FESpace();
        // Nodes of attribute-1 elements (the interface included) move with the first motion only.
        std::vector<char> const inner = nodesOfAttribute(c.mesh(), 1);
        for (int i = 0; i < space.GetNDofs(); ++i) {
            double const dx = now(space.DofToVDof(i, 0)) - start(space.DofToVDof(i, 0));
            double const dy = now(space.DofToVDof(i, 1)) - start(space.DofToVDof(i, 1));
            EXPECT_NEAR(dx, inner[i] ? firstAmplitude : 0.0, 1e-15) << i;
            EXPECT_NEAR(dy, inner[i] ? 0.0 : 0.02, 1e-15) << i;
        }
    }
}

// What a step moves is worked out once and kept while the mesh's elements stay the same: a refinement or
// a changed attribute between two steps is followed, so that the second step moves exactly the nodes of
// the body's elements of then, and geometry and vertices follow them.
TEST(RigidBodyMotionModel, AChangeOfTheElementsBetweenStepsIsFollowed) {
    struct Change {
        char const* name;
        std::function<void(fem::Mesh&)> apply;
    };
    for (Change const& change : {Change{"refined", [](fem::Mesh& m) { m.UniformRefinement(); }},
                                 Change{"attribute", [](fem::Mesh& m) {
                                            for (int e = 0; e < m.GetNE(); ++e)
                                                if (m.GetAttribute(e) == 2) {
                                                    m.SetAttribute(e, 1);
                                                    break;
                                                }
                                        }}}) {
        SCOPED_TRACE(change.name);
        MotionCase c(bodyInBox());
        c.add(std::make_shared<RigidBodyMotionModel>(nullptr));
        c.model->addMotion(shift("inner", 1, FixedVector(1, 0, 0), 0.01));
        c.initialize();
        c.model->updateTimeStep(0.25, 0.0);
        change.apply(c.mesh());
        fem::Vector const before = c.nodes();
        c.model->updateTimeStep(0.5, 0.25);
        fem::Vector const after = c.nodes();
        fem::FiniteElementSpace const& space = *c.mesh().GetNodes()->FESpace();
        ASSERT_EQ(after.Size(), before.Size());
        std::vector<char> const inner = nodesOfAttribute(c.mesh(), 1);
        // From t = 0.25 to 0.5 the sinusoid of frequency 1 goes from its crest to 0: −A along x.
        for (int i = 0; i < space.GetNDofs(); ++i) {
            double const dx = after(space.DofToVDof(i, 0)) - before(space.DofToVDof(i, 0));
            ASSERT_NEAR(dx, inner[i] ? -0.01 : 0.0, 1e-15) << i;
            ASSERT_EQ(after(space.DofToVDof(i, 1)), before(space.DofToVDof(i, 1))) << i;
        }
        // The moved nodes' vertices, and the geometry of every element touching them, are the nodes. (A
        // refinement leaves the others' geometry and vertices a rounding apart from the nodes, as they
        // were.)
        int touching = 0;
        fem::DenseMatrix geometry;
        fem::Array<int> vertices, dofs;
        for (int e = 0; e < c.mesh().GetNE(); ++e) {
            space.GetElementDofs(e, dofs);
            bool moved = false;
            for (int d : dofs)
                moved = moved || inner[d];
            if (!moved) continue;
            ++touching;
            c.mesh().GetElementNodes(e, geometry);
            c.mesh().GetElementVertices(e, vertices);
            for (int k = 0; k < vertices.Size(); ++k)
                for (int d = 0; d < 3; ++d) {
                    double const node = after(space.DofToVDof(dofs[k], d));
                    ASSERT_EQ(geometry(d, k), node) << e << " " << k;
                    if (inner[dofs[k]]) {
                        ASSERT_EQ(c.mesh().GetVertex(vertices[k])[d], node) << e << " " << k;
                    }
                }
        }
        EXPECT_GT(touching, 0);
    }
}

TEST(RigidBodyMotionModel, AStepWithoutMotionsStillAdvancesStampSequenceAndStrategy) {
    MotionCase c(bodyInBox());
    auto strategy = std::make_shared<CountingStrategy>();
    c.add(std::make_shared<RigidBodyMotionModel>(strategy));
    c.initialize();
    EXPECT_EQ(strategy->calls, 1); // once at initialisation
    auto const stamp = c.simulation->getMesh()->getTimeStamp().value();
    long const sequence = c.mesh().GetSequence();
    c.model->updateTimeStep(0.25, 0.0);
    EXPECT_NE(c.simulation->getMesh()->getTimeStamp().value(), stamp);
    EXPECT_GT(c.mesh().GetSequence(), sequence);
    EXPECT_EQ(strategy->calls, 2);
    EXPECT_FALSE(c.model->showResidual());
    EXPECT_FALSE(c.model->solve().has_value());
}

TEST(RigidBodyMotionModel, ValidationRefusesAMissingForceReportAndBodiesTheMeshLacks) {
    MotionCase c(bodyInBox());
    c.add(std::make_shared<RigidBodyMotionModel>(std::make_shared<MeshMotionMorphing>(volume({7}), 3)));
    c.model->addMotion(std::make_shared<DynamicMotion>("lift", volume({2}), FixedVector(0, 0, 1), 1.0, "F",
                                                       9.81, 0.0, 0.0, 0));
    c.model->addMotion(rotor(0.05, FixedVector(0.5, 0.5, 0)));
    c.model->addMotion(std::make_shared<RotatingMotion>("ghost", volume({9}), FixedVector(0, 0, 0),
                                                        FixedVector(0, 0, 1), 1.0));
    std::string const error = messageOf([&] { c.simulation->getModelManager()->initialize(); });
    for (char const* part : {"the DynamicMotion 'lift' takes its force from the report \"F\", which the "
                             "simulation does not have",
                             "the motion 'ghost' marker (9) selects no element of the mesh.",
                             "the morphing region (7) selects no element of the mesh."})
        EXPECT_NE(error.find(part), std::string::npos) << part << " missing from\n" << error;
}

TEST(RigidBodyMotionModel, FailedStepsLeaveTheStepsStart) {
    // A boundary marker never reaches a step: the motion refuses it where it is made.
    {
        EXPECT_EQ(
            messageOf([] {
                OscillatingMotion("lid", Marker(Where::Boundary, {6}), FixedVector(0, 0, 1), 0.01, 1.0, 0.0,
                                  0.0, OscillatingMotion::Profile::Sinusoidal);
            }),
            "OscillatingMotion 'lid': the body needs a volume marker (@ Vol), got a Boundary marker (6).");
    }
    // A report gone after validation and a failing strategy: the rotor's angle and the dynamic state are
    // restored.
    {
        MotionCase c(bodyInBox());
        auto strategy = std::make_shared<FailingStrategy>();
        c.add(std::make_shared<RigidBodyMotionModel>(strategy));
        auto first = rotor(0.05, FixedVector(0.5, 0.5, 0));
        auto dynamic = std::make_shared<DynamicMotion>("lift", volume({2}), FixedVector(0, 0, 1), 1.0, "F",
                                                       9.81, 0.0, 0.0, 0);
        c.model->addMotion(first);
        c.model->addMotion(dynamic);
        c.simulation->getReportManager()->addReport(
            std::make_shared<FixedReport>("F", [] { return Value(FixedVector(0, 0, 0)); }));
        c.initialize();
        c.simulation->getReportManager()->clearReports();
        Snapshot const before(c);
        EXPECT_EQ(messageOf([&] { c.model->updateTimeStep(0.25, 0.0); }), "Report named: \"F\" not found");
        before.expectSame(c);
        EXPECT_EQ(first->getState(), (std::vector<double>{0.0, 0.0}));
        c.simulation->getReportManager()->addReport(
            std::make_shared<FixedReport>("F", [] { return Value(FixedVector(0, 0, 9.81)); }));
        strategy->armed = true;
        EXPECT_EQ(messageOf([&] { c.model->updateTimeStep(0.25, 0.0); }), "strategy failed");
        before.expectSame(c);
        EXPECT_EQ(first->getState(), (std::vector<double>{0.0, 0.0}));
        EXPECT_EQ(dynamic->getStepCount(), 0);
        strategy->armed = false;
        c.model->updateTimeStep(0.25, 0.0);
        EXPECT_EQ(dynamic->getStepCount(), 1);
        EXPECT_NEAR(first->getState()[0], 0.05 * 0.25 * 6.283185307179586, 1e-16);
    }
}

// The body pushed far into its neighbours without a strategy inverts them: refused, mesh and motion put
// back.
TEST(RigidBodyMotionModel, InvertedElementsAreRefused) {
    MotionCase c(bodyInBox());
    c.add(std::make_shared<RigidBodyMotionModel>(nullptr));
    auto push = shift("push", 1, FixedVector(1, 0, 0), 0.3);
    c.model->addMotion(push);
    c.initialize();
    Snapshot const before(c);
    std::string const message = messageOf([&] { c.model->updateTimeStep(0.25, 0.0); });
    EXPECT_NE(message.find("RigidBodyMotionModel: the step from t = 0 to 0.25 leaves "), std::string::npos)
        << message;
    EXPECT_NE(message.find(" inverted elements (first: element "), std::string::npos) << message;
    EXPECT_NE(message.find(", attribute 2)."), std::string::npos) << message;
    before.expectSame(c);
}

// A body beside a layer of elements 1e-3 thick: a push of a fifth of the thickness passes, one of twice
// the thickness turns exactly the layer inside out (every element of it, none other), on hexahedra and
// tetrahedra, with first-order nodes in both orderings and with second-order nodes, whose unmoved
// midpoints turn a vertex Jacobian first; without a strategy and with one that changes nothing. A
// strategy that pulls the far corner of the mesh behind the element holding it turns that one inside out.
// A refused step leaves nodes and vertices bit for bit as they were.
TEST(RigidBodyMotionModel, AThinLayerInvertedByASmallMoveIsFound) {
    struct Case {
        bool tets;
        int order;
        int ordering;
    };
    for (Case const k : {Case{false, 1, fem::Ordering::byVDIM}, Case{true, 1, fem::Ordering::byVDIM},
                         Case{false, 1, fem::Ordering::byNODES}, Case{true, 1, fem::Ordering::byNODES},
                         Case{false, 2, fem::Ordering::byVDIM}, Case{true, 2, fem::Ordering::byVDIM}}) {
        SCOPED_TRACE(testing::Message()
                     << "tets " << k.tets << ", order " << k.order << ", ordering " << k.ordering);
        // Columns of cells at x in [0, 1] (the body), [1, 1.001] (the layer) and [1.001, 2].
        fem::Mesh mesh = meshtest::box(3, 1, 1, k.tets, 3.0, 1.0, 1.0);
        int corner = -1;
        for (int v = 0; v < mesh.GetNV(); ++v) {
            double* x = mesh.GetVertex(v);
            x[0] = x[0] < 1.5 ? x[0] : (x[0] < 2.5 ? 1.001 : 2.0);
            if (x[0] == 2.0 && x[1] == 0.0 && x[2] == 0.0) corner = v;
        }
        int layer = 0, first = -1, far = -1;
        fem::Vector c;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            mesh.GetElementCenter(e, c);
            mesh.SetAttribute(e, c(0) < 1.0 ? 1 : 2);
            if (c(0) > 1.0 && c(0) < 1.001) {
                ++layer;
                if (first < 0) first = e;
            }
            fem::Array<int> vertices;
            mesh.GetElementVertices(e, vertices);
            if (far < 0 && vertices.Find(corner) >= 0) far = e;
        }
        mesh.SetAttributes();
        mesh.SetCurvature(k.order, false, 3, k.ordering);
        ASSERT_EQ(layer, k.tets ? mesh.GetNE() / 3 : 1);
        ASSERT_GE(far, 0);
        struct Step {
            double push;
            std::shared_ptr<MeshMotionStrategy> strategy;
            int inverted, first;
        };
        std::vector<Step> steps{{2e-4, nullptr, 0, -1},
                                {2e-3, nullptr, layer, first},
                                {2e-4, std::make_shared<CountingStrategy>(), 0, -1},
                                {2e-3, std::make_shared<CountingStrategy>(), layer, first}};
        // First-order hexahedra: the corner's node is the corner's vertex, and only its element holds it.
        if (!k.tets && k.order == 1)
            steps.push_back({2e-4, std::make_shared<NodeWritingStrategy>(mesh, corner, 0.5), 1, far});
        for (Step const& step : steps) {
            SCOPED_TRACE(testing::Message()
                         << "push " << step.push << ", strategy " << (step.strategy != nullptr));
            RigidBodyMotionModel model(step.strategy);
            model.addMotion(shift("push", 1, FixedVector(1, 0, 0), step.push));
            fem::Vector const before(*mesh.GetNodes());
            std::vector<double> vertices;
            for (int v = 0; v < mesh.GetNV(); ++v)
                vertices.insert(vertices.end(), mesh.GetVertex(v), mesh.GetVertex(v) + 3);
            std::string const message = messageOf([&] { model.moveBodies(mesh, nullptr, 0.25, 0.0); });
            if (step.inverted == 0) {
                EXPECT_EQ(message, "(no error)");
                fem::Vector const& after = *mesh.GetNodes();
                double moved = 0.0;
                for (int i = 0; i < before.Size(); ++i)
                    moved = std::max(moved, std::abs(after(i) - before(i)));
                EXPECT_NEAR(moved, step.push, 1e-15);
                // Back to the start for the next step.
                static_cast<fem::Vector&>(*mesh.GetNodes()) = before;
                mesh.NodesUpdated();
                mesh.SetVerticesFromNodes();
                continue;
            }
            EXPECT_EQ(message,
                      fmt::format("RigidBodyMotionModel: the step from t = 0 to 0.25 leaves {} inverted "
                                  "elements (first: element {}, attribute 2).",
                                  step.inverted, step.first));
            fem::Vector const& after = *mesh.GetNodes();
            ASSERT_EQ(after.Size(), before.Size());
            for (int i = 0; i < before.Size(); ++i)
                ASSERT_EQ(after(i), before(i)) << i;
            for (int v = 0; v < mesh.GetNV(); ++v)
                for (int d = 0; d < 3; ++d)
                    ASSERT_EQ(mesh.GetVertex(v)[d], vertices[3 * static_cast<std::size_t>(v) + d]) << v;
        }
    }
}

TEST(RigidBodyMotionModel, MeshesItCannotMove) {
    // A 2-D mesh: nodes of two components.
    {
        fem::Mesh square = fem::Mesh::MakeCartesian2D(2, 2, fem::Element::QUADRILATERAL, true);
        MotionCase c(square);
        c.add(std::make_shared<RigidBodyMotionModel>(nullptr));
        c.model->addMotion(rotor(1.0));
        c.initialize();
        EXPECT_EQ(messageOf([&] { c.model->updateTimeStep(0.25, 0.0); }),
                  "RigidBodyMotionModel::updateTimeStep: expected VDim==3 for node coordinates");
    }
    // A mesh without nodes, handed over directly.
    {
        MotionCase c(bodyInBox());
        c.add(std::make_shared<RigidBodyMotionModel>(nullptr));
        c.model->addMotion(rotor(1.0));
        fem::Mesh bare = bodyInBox();
        EXPECT_EQ(messageOf([&] { c.model->moveBodies(bare, nullptr, 0.25, 0.0); }),
                  "RigidBodyMotionModel::updateTimeStep: Mesh has no nodes (gf_nodes == nullptr)");
    }
}

TEST(RigidBodyMotionModel, RequiresAnUnsteadyRunner) {
    MotionCase c(bodyInBox());
    c.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    c.add(std::make_shared<RigidBodyMotionModel>(nullptr));
    std::string const message = messageOf([&] { c.simulation->getModelManager()->initialize(); });
    EXPECT_NE(message.find("Rigid Body Motion Model: Requires an unsteady simulation runner."),
              std::string::npos)
        << message;
}

TEST(RigidBodyMotionModel, ASecondModelIsRefusedAndTheFirstRuns) {
    MotionCase c(bodyInBox());
    auto first = std::make_shared<RigidBodyMotionModel>(nullptr);
    auto second = std::make_shared<RigidBodyMotionModel>(nullptr);
    c.simulation->getModelManager()->addModel(first);
    EXPECT_THROW(c.simulation->getModelManager()->addModel(second), std::runtime_error);
    auto const models = c.simulation->getModelManager()->getModelsInRunOrder();
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0], first);
}

// A run of four steps, a reset and a second run end at the same node positions; after the reset the
// nodes and the motion states are those of the start.
TEST(RigidBodyMotionModel, ResetRestartsFromTheInitialMesh) {
    MotionCase c(bodyInBox(), 1.0, 0.25);
    c.add(std::make_shared<RigidBodyMotionModel>(nullptr));
    auto turn = rotor(0.05, FixedVector(0.5, 0.5, 0));
    auto lift = std::make_shared<DynamicMotion>("lift", volume({2}), FixedVector(0, 0, 1), 1.0, "F", 9.81,
                                                0.0, 0.0, 1);
    c.simulation->getReportManager()->addReport(
        std::make_shared<FixedReport>("F", [] { return Value(FixedVector(0, 0, 9.81 + 0.01)); }));
    c.model->addMotion(turn);
    c.model->addMotion(lift);
    fem::Vector const start = c.nodes();
    c.run();
    fem::Vector const first = c.nodes();
    double const displacement = lift->getDisplacement();
    EXPECT_GT(displacement, 0.0);
    testing::internal::CaptureStdout();
    c.simulation->reset();
    testing::internal::GetCapturedStdout();
    fem::Vector const reset = c.nodes();
    for (int i = 0; i < start.Size(); ++i)
        ASSERT_EQ(reset(i), start(i)) << i;
    EXPECT_EQ(lift->getDisplacement(), 0.0);
    EXPECT_EQ(lift->getStepCount(), 0);
    EXPECT_EQ(turn->getState(), (std::vector<double>{0.0, 0.0}));
    c.run();
    fem::Vector const second = c.nodes();
    for (int i = 0; i < start.Size(); ++i)
        ASSERT_EQ(second(i), first(i)) << i;
    EXPECT_EQ(lift->getDisplacement(), displacement);
}

// Added after another model, the motion model still runs first (priority 0), so every other model's step
// sees the moved mesh.
TEST(RigidBodyMotionModel, RunsBeforeTheOtherModels) {
    MotionCase c(bodyInBox());
    auto other = std::make_shared<ostrel::Models::WallDistance::WallDistanceModel>(volume({1, 2}));
    c.simulation->getModelManager()->addModel(other);
    c.add(std::make_shared<RigidBodyMotionModel>(nullptr));
    auto const models = c.simulation->getModelManager()->getModelsInRunOrder();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0], c.model);
    EXPECT_EQ(models[1], other);
}
