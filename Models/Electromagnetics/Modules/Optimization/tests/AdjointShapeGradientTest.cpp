// The adjoint shape gradient of the uniform-field objective on a small magnetostatic problem of straight
// tetrahedra (a magnet Br = (0, 0, 1) T under an iron block μr = 100 in air, flux walls all round,
// regularisation on): the node check of ∂(λᵀR)/∂x against differences of λᵀR, the driver's design
// gradient against central differences of F with every vertex free to move, the nonlinear iron law,
// and the refusals and messages.
#include "Models/Electromagnetics/Modules/Optimization/AdjointSolver.hpp"
#include "Models/Electromagnetics/Modules/Optimization/UniformFieldObjective.hpp"
#include "Models/Electromagnetics/Modules/Optimization/tests/OptimizationTestSupport.hpp"

#include "Base/Types/Value.hpp"
#include "Fem/linalg/vector.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"

#include <gtest/gtest.h>

#include <set>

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
/// above it, iron (3) above the gap, air (1) around.
std::string magnetIronMesh(meshtest::ScratchDir const& dir) {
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

struct MagnetIron : meshtest::ScratchDir, MagneticCase {
    explicit MagnetIron(int order, bool nonlinear = false) : MagneticCase(magnetIronMesh(*this), order) {
        model->addMaterial(material("air", Marker(Where::Volume, {1, 4}), 1.0));
        model->addMaterial(material("magnet", Marker(Where::Volume, {2}), 1.0, {0.0, 0.0, 1.0}));
        model->addMaterial(material("iron", Marker(Where::Volume, {3}), 100.0, {0, 0, 0},
                                    nonlinear ? nonlinearIron() : nullptr));
        model->addCondition(std::make_shared<tdm::TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, true)));
        initialize();
        forward();
    }
    /// Newton until the correction is negligible.
    void forward() {
        testing::internal::CaptureStdout();
        for (int k = 0; k < 12; ++k) {
            auto const change = model->solve();
            if (change && *change < 1e-13) break;
        }
        testing::internal::GetCapturedStdout();
    }
    UniformFieldObjective objective{"uniformity", Marker(Where::Volume, {4}), 0.0, {0.0, 0.0, 1.0}};
};

} // namespace

TEST(AdjointShapeGradient, NodeCheckAgreesWithDifferencesOfTheWeightedResidual) {
    for (int order : {1, 2}) {
        MagnetIron c(order);
        AdjointSolver adjoint(*c.model, c.objective);
        adjoint.snapshotForwardSolution();
        adjoint.solve();
        fem::Vector w;
        adjoint.assembleShapeGradient(w);
        double const scale = w.Normlinf();
        ASSERT_GT(scale, 0.0);
        int const nv = c.mesh().GetNV();
        // 20 sample vertices at order 1, 8 at order 2 (each check assembles the gradient and four residuals).
        for (int k = 0; k < (order == 1 ? 20 : 8); ++k) {
            int const v = (k * 37 + 11) % nv;
            std::vector<double> const r = adjoint.nodeFDCheck(v, 1e-6 * 0.25);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(r[i], r[3 + i], 1e-5 * scale)
                    << "order " << order << " vertex " << v << " comp " << i;
        }
    }
}

namespace {

/// The design gradient of the driver against central differences of F over every control: the top face
/// moves along z through a 2 × 2 bilinear spline, the bottom face stays, everything between follows.
void checkChainAgainstCentralDifferences(MagnetIron& c, double tolerance,
                                         std::vector<size_t> const& controls) {
    auto spline = std::make_shared<opt::BSplineSurface>(2, 2, 1, 1);
    ::Mesh const& mesh = *c.sim.simulation->getMesh();
    opt::DesignSurface surface(mesh, Marker(Where::Boundary, {6}), spline, {0.0, 0.0, 1.0});
    std::set<int> bottom;
    fem::Array<int> vs;
    for (int b = 0; b < c.mesh().GetNBE(); ++b)
        if (c.mesh().GetBdrAttribute(b) == 1) {
            c.mesh().GetBdrElementVertices(b, vs);
            bottom.insert(vs.begin(), vs.end());
        }
    opt::MeshMorpher morpher(mesh, surface.vertexIds(), {bottom.begin(), bottom.end()});
    AdjointSolver adjoint(*c.model, c.objective);
    opt::ShapeOptimizationDriver::Options options;
    options.sobolev_length = 0.0;
    options.displacement_bound = 0.05;
    opt::ShapeOptimizationDriver driver(morpher, surface, *spline, adjoint, {0.0, 0.0, 1.0}, options);
    auto forward = [&] {
        c.forward();
        return c.objective.evaluate().Scalar();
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

} // namespace

TEST(AdjointShapeGradient, DesignGradientMatchesCentralDifferencesOfTheObjective) {
    // Every control at order 1; two opposite corners at order 2, whose solves cost several times more.
    for (int order : {1, 2}) {
        MagnetIron c(order);
        checkChainAgainstCentralDifferences(
            c, 1e-5, order == 1 ? std::vector<size_t>{0, 1, 2, 3} : std::vector<size_t>{0, 3});
    }
}

TEST(AdjointShapeGradient, NonlinearIronLaw) {
    MagnetIron c(1, true);
    checkChainAgainstCentralDifferences(c, 1e-4, {0, 1, 2, 3});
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
    // A CG that stops short says so and keeps its λ.
    adjoint.setMaxIterations(1);
    adjoint.setRelativeTolerance(1e-30);
    adjoint.setAbsoluteTolerance(0.0);
    testing::internal::CaptureStdout();
    adjoint.solve();
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[AdjointSolver] WARNING: adjoint CG did not converge: iters=1 final_norm=", 0), 0u)
        << out;
    EXPECT_THROW(adjoint.nodeFDCheck(c.mesh().GetNV(), 1e-6), std::out_of_range);
    EXPECT_THROW(adjoint.nodeFDCheck(0, 0.0), std::invalid_argument);
    EXPECT_THROW(adjoint.setMaxIterations(0), std::invalid_argument);
    UniformFieldObjective nothing("empty", Marker(Where::Volume, {9}), 0.0, {0, 0, 1});
    AdjointSolver empty(*c.model, nothing);
    EXPECT_EQ(errorOf([&] { empty.solve(); }), "AdjointSolver: target marker has zero volume");
}

TEST(AdjointShapeGradient, RefusesWhatItCannotFollow) {
    MagnetIron c(1);
    UniformFieldObjective face("face", Marker(Where::Boundary, {6}), 0.0, {0, 0, 1});
    EXPECT_NE(errorOf([&] { AdjointSolver(*c.model, face).solve(); }).find("boundary target"),
              std::string::npos);
    c.model->addCondition(std::make_shared<tdm::TangentialMagneticFieldBoundaryCondition>(
        tdm::TangentialMagneticFieldBoundaryCondition::Constant("H0", Marker(Where::Boundary, {1}), 0.0, 0.0,
                                                                1.0)));
    EXPECT_NE(errorOf([&] { AdjointSolver(*c.model, c.objective).solve(); }).find("condition 'H0'"),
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
