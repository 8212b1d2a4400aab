// The adjoint shape gradient of the uniform-field objective on a small magnetostatic problem of straight
// tetrahedra (a magnet Br = (0, 0, 1) T under an iron block μr = 100 in air, regularisation on; flux
// walls all round, or a prescribed tangential field or a periodic pair on the sides): the node check of
// ∂(λᵀR)/∂x against differences of λᵀR, the driver's design gradient against central differences of F
// with every vertex free to move, for volume and boundary targets, the nonlinear iron law, and the
// refusals and messages.
#include "Models/Electromagnetics/Modules/Optimization/AdjointSolver.hpp"
#include "Models/Electromagnetics/Modules/Optimization/UniformFieldObjective.hpp"
#include "Models/Electromagnetics/Modules/Optimization/tests/OptimizationTestSupport.hpp"

#include "Base/Types/Value.hpp"
#include "Core/Machine/Threads.hpp"
#include "Fem/linalg/vector.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Models/Electromagnetics/Modules/AirGap/VirtualAirGapCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"

#include <gtest/gtest.h>

#include <set>

namespace adjoint_shape_gradient_test {

using namespace optimization_test;
using ostrel::Electromagnetics::Optimization::AdjointSolver;
using ostrel::Electromagnetics::Optimization::UniformFieldObjective;
namespace opt = ostrel::Numerics::Optimization;

namespace {

std::string errorOf(std::function<void()> const& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "no error";
}

/// The unit cube of 4 cells a side in tetrahedra: magnet (2) in the bottom centre, air gap target (4)
/// above it, iron (3) above the gap, air (1) around. Boundary attributes: 1 bottom, 2 y = 0, 3 x = 1,
/// 4 y = 1, 5 x = 0, 6 top; with `strip` the top's faces over 0.25 < x < 0.75 become 7.
std::string magnetIronMesh(meshtest::ScratchDir const& dir, bool strip = false) {
    fem::Mesh mesh = meshtest::box(4, 4, 4, true);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector c;
        mesh.GetElementCenter(e, c);
        bool const centre = c(0) > 0.25 && c(0) < 0.75 && c(1) > 0.25 && c(1) < 0.75;
        int attribute = 1;
        if (centre && c(2) < 0.25) attribute = 2;
        if (centre && c(2) > 0.25 && c(2) < 0.5) attribute = 4;
        if (centre && c(2) > 0.5 && c(2) < 0.75) attribute = 3;
        mesh.SetAttribute(e, attribute);
    }
    if (strip) {
        fem::Array<int> v;
        for (int b = 0; b < mesh.GetNBE(); ++b) {
            if (mesh.GetBdrAttribute(b) != 6) continue;
            mesh.GetBdrElementVertices(b, v);
            double x = 0.0;
            for (int k : v)
                x += mesh.GetVertex(k)[0] / v.Size();
            if (x > 0.25 && x < 0.75) mesh.SetBdrAttribute(b, 7);
        }
    }
    mesh.SetAttributes();
    return meshtest::save(mesh, dir, "magnet-iron.mesh");
}

std::shared_ptr<tdm::MagneticPermeabilityMethodTrait> nonlinearIron() {
    // h = ν0 b (1 + b²) with ν0 = 1/(1000 μ0): a smooth saturating law.
    double const nu0 = 1.0 / (1000.0 * ostrel::Electromagnetics::mu0);
    std::vector<double> b, h;
    for (int k = 0; k <= 40; ++k) {
        b.push_back(0.05 * k);
        h.push_back(nu0 * b.back() * (1.0 + b.back() * b.back()));
    }
    return std::make_shared<tdm::MagneticPermeabilityMethodBHCurve>(h, b);
}

/// What bounds the box's sides (x = 0, 1 and y = 0, 1): flux walls; a prescribed tangential field H that
/// varies with z; or the x sides tied periodically or anti-periodically (the top strip 7 then carries the
/// design, so that the tied sides stay in place).
enum class Sides { Walls, TangentialField, Periodic, AntiPeriodic };

struct MagnetIron : meshtest::ScratchDir, MagneticCase {
    explicit MagnetIron(int order, bool nonlinear = false, Sides sides = Sides::Walls)
        : MagneticCase(magnetIronMesh(*this, tied(sides)), order), sides(sides) {
        model->addMaterial(material("air", Marker(Where::Volume, {1, 4}), 1.0));
        model->addMaterial(material("magnet", Marker(Where::Volume, {2}), 1.0, {0.0, 0.0, 1.0}));
        model->addMaterial(material("iron", Marker(Where::Volume, {3}), 100.0, {0, 0, 0},
                                    nonlinear ? nonlinearIron() : nullptr));
        if (sides == Sides::Walls) {
            model->addCondition(std::make_shared<tdm::TangentialMagneticFluxBoundaryCondition>(
                "walls", Marker(Where::Boundary, true)));
        } else if (sides == Sides::TangentialField) {
            model->addCondition(std::make_shared<tdm::TangentialMagneticFluxBoundaryCondition>(
                "walls", Marker(Where::Boundary, {1, 6})));
            model->addCondition(std::make_shared<tdm::TangentialMagneticFieldBoundaryCondition>(
                "H0", Marker(Where::Boundary, {2, 3, 4, 5}),
                std::make_shared<CffExpressionVector>("[0, 0, 2e5*(1 + {Position}.z)]")));
        } else {
            model->addCondition(std::make_shared<tdm::TangentialMagneticFluxBoundaryCondition>(
                "walls", Marker(Where::Boundary, {1, 2, 4, 6, 7})));
            ostrel::Types::RigidTransform shift;
            shift.translation = {-1.0, 0.0, 0.0};
            model->addCondition(std::make_shared<tdm::MatchingInterfaceCondition>(
                "x sides", Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}),
                sides == Sides::Periodic ? tdm::InterfaceSymmetry::PERIODIC
                                         : tdm::InterfaceSymmetry::ANTI_PERIODIC,
                shift));
        }
        initialize();
        forward();
    }
    static bool tied(Sides sides) { return sides == Sides::Periodic || sides == Sides::AntiPeriodic; }
    /// Newton until the correction is negligible.
    void forward() {
        testing::internal::CaptureStdout();
        for (int k = 0; k < 12; ++k) {
            auto const change = model->solve();
            if (change && *change < 1e-13) break;
        }
        testing::internal::GetCapturedStdout();
    }
    Sides sides;
    UniformFieldObjective objective{"uniformity", Marker(Where::Volume, {4}), 0.0, {0.0, 0.0, 1.0}};
};

} // namespace

namespace {

/// The node check at `count` sample vertices, spread over the mesh and led by vertices of the sides.
void checkNodes(MagnetIron& c, int count) {
    AdjointSolver adjoint(*c.model, c.objective);
    adjoint.snapshotForwardSolution();
    adjoint.solve();
    // The forward residual vanishes at A* (its loads, the sides' included): λᵀR ≈ 0.
    EXPECT_LT(std::abs(adjoint.residualDotAdjoint()), 1e-8);
    fem::Vector w;
    adjoint.assembleShapeGradient(w);
    double const scale = w.Normlinf();
    ASSERT_GT(scale, 0.0);
    int const nv = c.mesh().GetNV();
    std::vector<int> sample;
    for (int v = 0; v < nv && static_cast<int>(sample.size()) < count / 2; ++v) {
        double const* x = c.mesh().GetVertex(v);
        bool const side = x[0] == 0.0 || x[0] == 1.0 || x[1] == 0.0 || x[1] == 1.0;
        if (side && x[2] > 0.0 && x[2] < 1.0) sample.push_back(v);
    }
    for (int k = 0; static_cast<int>(sample.size()) < count; ++k)
        sample.push_back((k * 37 + 11) % nv);
    for (int v : sample) {
        std::vector<double> const r = adjoint.nodeFDCheck(v, 1e-6 * 0.25);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(r[i], r[3 + i], 1e-5 * scale) << "vertex " << v << " comp " << i;
    }
}

} // namespace

TEST(AdjointShapeGradient, NodeCheckAgreesWithDifferencesOfTheWeightedResidual) {
    // 20 sample vertices at order 1, 8 at order 2 (each check assembles the gradient and four residuals).
    for (int order : {1, 2}) {
        SCOPED_TRACE("order " + std::to_string(order));
        MagnetIron c(order);
        checkNodes(c, order == 1 ? 20 : 8);
    }
}

TEST(AdjointShapeGradient, NodeCheckWithATangentialFieldOrTiedSides) {
    for (Sides sides : {Sides::TangentialField, Sides::Periodic}) {
        SCOPED_TRACE("sides " + std::to_string(static_cast<int>(sides)));
        MagnetIron c(1, false, sides);
        checkNodes(c, 20);
    }
}

namespace {

/// The design gradient of the driver against central differences of F over the given controls: the top
/// face (or its strip 7 when the x sides are tied) moves along z through a 2 × 2 bilinear spline, the
/// bottom face (and the tied sides) stay, everything between follows.
void checkChainAgainstCentralDifferences(MagnetIron& c, UniformFieldObjective const& objective,
                                         double tolerance, std::vector<size_t> const& controls) {
    bool const tied = MagnetIron::tied(c.sides);
    auto spline = std::make_shared<opt::BSplineSurface>(2, 2, 1, 1);
    ::Mesh const& mesh = *c.sim.simulation->getMesh();
    opt::DesignSurface surface(mesh, Marker(Where::Boundary, {tied ? 7 : 6}), spline, {0.0, 0.0, 1.0});
    std::set<int> outer;
    fem::Array<int> vs;
    for (int b = 0; b < c.mesh().GetNBE(); ++b) {
        int const attribute = c.mesh().GetBdrAttribute(b);
        if (attribute == 1 || (tied && (attribute == 3 || attribute == 5))) {
            c.mesh().GetBdrElementVertices(b, vs);
            outer.insert(vs.begin(), vs.end());
        }
    }
    opt::MeshMorpher morpher(mesh, surface.vertexIds(), {outer.begin(), outer.end()});
    AdjointSolver adjoint(*c.model, objective);
    opt::ShapeOptimizationDriver::Options options;
    options.sobolev_length = 0.0;
    options.displacement_bound = 0.05;
    opt::ShapeOptimizationDriver driver(morpher, surface, *spline, adjoint, {0.0, 0.0, 1.0}, options);
    auto forward = [&] {
        c.forward();
        return objective.evaluate().Scalar();
    };
    std::vector<double> const x = {0.01, -0.02, 0.015, 0.005};
    std::vector<double> g;
    driver.resetEvaluationState();
    double const f = driver.evaluate(x, g, forward);
    EXPECT_GT(f, 0.0);
    auto F = [&](std::vector<double> const& controls) {
        morpher.reset();
        morpher.morph(surface.applyControlDisplacements(controls));
        return forward();
    };
    double const h = 1e-4;
    double scale = 0.0;
    for (double v : g)
        scale = std::max(scale, std::abs(v));
    ASSERT_GT(scale, 0.0);
    for (size_t k : controls) {
        std::vector<double> xp = x, xm = x;
        xp[k] += h;
        xm[k] -= h;
        double const fd = (F(xp) - F(xm)) / (2.0 * h);
        EXPECT_NEAR(g[k], fd, tolerance * scale) << "control " << k;
    }
}

void checkChainAgainstCentralDifferences(MagnetIron& c, double tolerance,
                                         std::vector<size_t> const& controls) {
    checkChainAgainstCentralDifferences(c, c.objective, tolerance, controls);
}

} // namespace

TEST(AdjointShapeGradient, DesignGradientMatchesCentralDifferencesOfTheObjective) {
    // Every control at order 1; two opposite corners at order 2, whose solves cost several times more.
    for (int order : {1, 2}) {
        MagnetIron c(order);
        checkChainAgainstCentralDifferences(
            c, 1e-5, order == 1 ? std::vector<size_t>{0, 1, 2, 3} : std::vector<size_t>{0, 3});
    }
}

// A boundary target (the moving top face itself, B read in the element below each face) along a
// direction that is not the face's normal.
TEST(AdjointShapeGradient, BoundaryTargetMatchesCentralDifferences) {
    for (int order : {1, 2}) {
        SCOPED_TRACE("order " + std::to_string(order));
        MagnetIron c(order);
        UniformFieldObjective const face("top", Marker(Where::Boundary, {6}), 1e-3, {1.0, 0.5, 2.0});
        checkChainAgainstCentralDifferences(c, face, 1e-5,
                                            order == 1 ? std::vector<size_t>{0, 3} : std::vector<size_t>{1});
    }
}

// A tangential field on the sides (a load on faces that slide as the mesh follows the design) and sides
// tied periodically or anti-periodically (the adjoint carries the forward's ties).
TEST(AdjointShapeGradient, SideConditionsMatchCentralDifferences) {
    struct Case {
        Sides sides;
        int order;
        std::vector<size_t> controls;
    };
    // One or two controls a case: the node checks above cover every vertex's derivative, these the
    // adjoint field that carries it to F.
    for (Case const& k : {Case{Sides::TangentialField, 1, {0, 3}}, Case{Sides::TangentialField, 2, {1}},
                          Case{Sides::Periodic, 1, {0, 3}}, Case{Sides::AntiPeriodic, 1, {1}},
                          Case{Sides::Periodic, 2, {2}}}) {
        SCOPED_TRACE("sides " + std::to_string(static_cast<int>(k.sides)) + " order " +
                     std::to_string(k.order));
        MagnetIron c(k.order, false, k.sides);
        checkChainAgainstCentralDifferences(c, 1e-5, k.controls);
    }
}

TEST(AdjointShapeGradient, NonlinearIronLaw) {
    MagnetIron c(1, true);
    checkChainAgainstCentralDifferences(c, 1e-4, {0, 1, 2, 3});
}

// The element pass on threads (every element its own chunk of work) gives the one-thread result to the bit,
// with the nonlinear iron's coefficients read from several threads at once.
TEST(AdjointShapeGradient, ThreadsGiveTheOneThreadResult) {
    MagnetIron c(2, true);
    AdjointSolver adjoint(*c.model, c.objective);
    adjoint.solveAdjoint();
    fem::Vector one, many;
    std::int64_t const saved = ostrel::Threads::set_min_work_per_thread(std::int64_t{1} << 40);
    adjoint.assembleShapeStress(one);
    ostrel::Threads::set_min_work_per_thread(1);
    adjoint.assembleShapeStress(many);
    ostrel::Threads::set_min_work_per_thread(saved);
    ASSERT_EQ(one.Size(), many.Size());
    ASSERT_GT(one.Normlinf(), 0.0);
    for (int k = 0; k < one.Size(); ++k)
        ASSERT_EQ(one(k), many(k)) << "entry " << k;
}

TEST(AdjointShapeGradient, StateMessagesAndReuse) {
    MagnetIron c(1);
    AdjointSolver adjoint(*c.model, c.objective);
    fem::Vector w;
    EXPECT_EQ(errorOf([&] { adjoint.assembleShapeGradient(w); }),
              "AdjointSolver::assembleShapeGradient: solve() not called");
    EXPECT_EQ(errorOf([&] { adjoint.residualDotAdjoint(); }),
              "AdjointSolver::residualDotAdjoint: solve() not called");
    EXPECT_EQ(errorOf([&] { adjoint.getAdjointTrueDofs(w); }),
              "AdjointSolver::getAdjointTrueDofs: solve() not called");
    adjoint.solve();
    EXPECT_EQ(errorOf([&] { adjoint.assembleShapeGradient(w); }),
              "AdjointSolver::assembleShapeGradient: snapshotForwardSolution() not called");
    EXPECT_EQ(errorOf([&] { adjoint.residualDotAdjoint(); }),
              "AdjointSolver::residualDotAdjoint: snapshotForwardSolution() not called");
    fem::Vector first;
    adjoint.getAdjointTrueDofs(first);
    // λ vanishes on the flux walls.
    for (int k : adjoint.essentialTrueDofs())
        EXPECT_EQ(first(k), 0.0);
    adjoint.solve();
    fem::Vector second;
    adjoint.getAdjointTrueDofs(second);
    second -= first;
    EXPECT_EQ(second.Normlinf(), 0.0);
    // The forward residual vanishes at A*: λᵀR ≈ 0.
    adjoint.snapshotForwardSolution();
    EXPECT_LT(std::abs(adjoint.residualDotAdjoint()), 1e-8);
    EXPECT_THROW(adjoint.nodeFDCheck(c.mesh().GetNV(), 1e-6), std::out_of_range);
    EXPECT_THROW(adjoint.nodeFDCheck(0, 0.0), std::invalid_argument);
    // A CG that stops short raises with what it reached, and keeps no λ.
    adjoint.setMaxIterations(1);
    adjoint.setRelativeTolerance(1e-30);
    adjoint.setAbsoluteTolerance(0.0);
    std::string const out = errorOf([&] { adjoint.solve(); });
    EXPECT_EQ(
        out.rfind("AdjointSolver: the adjoint CG did not converge in 1 iterations (final residual norm ", 0),
        0u)
        << out;
    EXPECT_NE(out.find("relative tolerance 1.0e-30, absolute 0.0e+00); no adjoint was kept"),
              std::string::npos)
        << out;
    fem::Vector stress;
    EXPECT_EQ(errorOf([&] { adjoint.assembleShapeGradient(stress); }),
              "AdjointSolver::assembleShapeGradient: solve() not called");
    EXPECT_THROW(adjoint.setMaxIterations(0), std::invalid_argument);
    UniformFieldObjective nothing("empty", Marker(Where::Volume, {9}), 0.0, {0, 0, 1});
    AdjointSolver empty(*c.model, nothing);
    EXPECT_EQ(errorOf([&] { empty.solve(); }), "AdjointSolver: target marker has zero volume");
}

TEST(AdjointShapeGradient, RefusesWhatItCannotFollow) {
    MagnetIron c(1);
    c.model->addCondition(std::make_shared<tdm::VirtualAirGapCondition>(
        tdm::VirtualAirGapCondition::Constant("gap", Marker(Where::Boundary, {1}), 1e-3)));
    EXPECT_NE(errorOf([&] { AdjointSolver(*c.model, c.objective).solve(); }).find("condition 'gap'"),
              std::string::npos);
}

TEST(AdjointShapeGradient, RefusesHexahedra) {
    meshtest::ScratchDir dir;
    MagneticCase c(meshtest::save(meshtest::box(2, 2, 2), dir, "hex.mesh"), 1);
    c.model->addMaterial(material("air", Marker(Where::Volume, {1}), 1.0));
    c.initialize();
    UniformFieldObjective objective("F", Marker(Where::Volume, {1}), 0.0, {0, 0, 1});
    EXPECT_EQ(errorOf([&] { AdjointSolver(*c.model, objective).solve(); }),
              "AdjointSolver::solve: element 0 is a Cube; the shape gradient needs straight tetrahedra");
}

// A forward solve after a morph sees the moved geometry: it equals a fresh model solved on a mesh file
// holding the moved vertices.
TEST(AdjointShapeGradient, ForwardSolveAfterAMorphEqualsAFreshModelOnTheMovedMesh) {
    meshtest::ScratchDir dir;
    std::string const moved = dir.file("moved.mesh");
    double morphed = 0.0;
    {
        MagnetIron c(1);
        auto spline = std::make_shared<opt::BSplineSurface>(2, 2, 1, 1);
        ::Mesh const& mesh = *c.sim.simulation->getMesh();
        opt::DesignSurface surface(mesh, Marker(Where::Boundary, {6}), spline, {0.0, 0.0, 1.0});
        opt::MeshMorpher morpher(mesh, surface.vertexIds(), {});
        double const before = c.objective.evaluate().Scalar();
        morpher.morph(surface.applyControlDisplacements({0.05, -0.04, 0.03, 0.06}));
        c.forward();
        morphed = c.objective.evaluate().Scalar();
        EXPECT_GT(std::abs(morphed - before), 1e-4 * before);
        morpher.writeMesh(moved);
    }
    MagneticCase c(moved, 1);
    c.model->addMaterial(material("air", Marker(Where::Volume, {1, 4}), 1.0));
    c.model->addMaterial(material("magnet", Marker(Where::Volume, {2}), 1.0, {0.0, 0.0, 1.0}));
    c.model->addMaterial(material("iron", Marker(Where::Volume, {3}), 100.0));
    c.model->addCondition(std::make_shared<tdm::TangentialMagneticFluxBoundaryCondition>(
        "walls", Marker(Where::Boundary, true)));
    c.initialize();
    c.solve(2);
    UniformFieldObjective const objective("uniformity", Marker(Where::Volume, {4}), 0.0, {0.0, 0.0, 1.0});
    EXPECT_NEAR(objective.evaluate().Scalar(), morphed, 1e-10 * morphed);
}

} // namespace adjoint_shape_gradient_test
