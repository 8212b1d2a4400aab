// The driver on the N = 4 cube with a cubic 4 × 4 spline on the top face and a sensitivity whose objective
// F = Σ_k (s_k − 0.03)² is known in closed form (s_k the z-displacement of design vertex k): the box
// bounds, the interior optimum, the tangle penalties, the forward-call count and the log line.
#include "Fem/linalg/vector.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"
#include "Numerics/Optimization/tests/ShapeOptimizationTestSupport.hpp"

#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace ostrel::Numerics::Optimization;
using shapeopt_test::CubeSimulation;

namespace {

struct TargetHeight : ShapeSensitivity {
    TargetHeight(fem::Mesh& m, const DesignSurface& s) : mesh(m), surface(s) {}
    double displacement(size_t k) const {
        return mesh.GetVertex(surface.vertexIds()[k])[2] - surface.referencePositions()[k][2];
    }
    /// The target height of design vertex k: target, plus tilt · x·y at its reference position.
    double targetOf(size_t k) const {
        const auto& p = surface.referencePositions()[k];
        return target + tilt * p[0] * p[1];
    }
    double objective() const {
        double f = 0.0;
        for (size_t k = 0; k < surface.vertexIds().size(); ++k)
            f += (displacement(k) - targetOf(k)) * (displacement(k) - targetOf(k));
        return f;
    }
    void solveAdjoint() override { ++adjoint_calls; }
    void assembleShapeStress(fem::Vector& w) const override {
        w.SetSize(3 * mesh.GetNV());
        w = 0.0;
        for (size_t k = 0; k < surface.vertexIds().size(); ++k)
            w(3 * surface.vertexIds()[k] + 2) = -2.0 * (displacement(k) - targetOf(k));
    }
    fem::Mesh& mesh;
    const DesignSurface& surface;
    int adjoint_calls = 0;
    double target = 0.03;
    double tilt = 0.0;
};

struct DriverFixture {
    DriverFixture()
        : spline(std::make_shared<BSplineSurface>(4, 4, 3, 3)),
          surface(cube.frameworkMesh(), shapeopt_test::top(), spline, {0.0, 0.0, 1.0}),
          morpher(cube.frameworkMesh(), surface.vertexIds(), cube.boundaryVertices(1)),
          sensitivity(cube.mesh(), surface) {}
    ShapeOptimizationDriver driver(double bound, bool verbose = false) {
        ShapeOptimizationDriver::Options options;
        options.displacement_bound = bound;
        options.verbose = verbose;
        return ShapeOptimizationDriver(morpher, surface, *spline, sensitivity, {0.0, 0.0, 1.0}, options);
    }
    CubeSimulation cube{4};
    std::shared_ptr<BSplineSurface> spline;
    DesignSurface surface;
    MeshMorpher morpher;
    TargetHeight sensitivity;
};

} // namespace

TEST(ShapeOptimizationDriver, ActiveBoundsAndInteriorOptimum) {
    DriverFixture fx;
    int forward_calls = 0;
    auto forward = [&] {
        ++forward_calls;
        return fx.sensitivity.objective();
    };
    const auto bounded = fx.driver(0.01).optimize(std::vector<double>(16, 0.0), forward, {});
    EXPECT_EQ(bounded.message, "converged");
    for (double v : bounded.x)
        EXPECT_NEAR(v, 0.01, 1e-12);
    EXPECT_NEAR(bounded.f, 25 * 0.02 * 0.02, 1e-12);
    EXPECT_EQ(forward_calls, 2 * bounded.evaluations);
    EXPECT_EQ(fx.sensitivity.adjoint_calls, bounded.evaluations);

    std::vector<double> values;
    const auto free =
        fx.driver(0.05).optimize(std::vector<double>(16, 0.0), forward,
                                 [&](const std::vector<double>&, double f) { values.push_back(f); });
    for (double v : free.x)
        EXPECT_NEAR(v, 0.03, 1e-6);
    EXPECT_LE(free.f, 1e-10);
    ASSERT_FALSE(values.empty());
    for (size_t k = 1; k < values.size(); ++k)
        EXPECT_LE(values[k], values[k - 1]);
    // The mesh is left morphed to the last evaluated controls.
    EXPECT_NEAR(fx.sensitivity.displacement(0), 0.03, 1e-6);
}

TEST(ShapeOptimizationDriver, TanglePenalties) {
    DriverFixture fx;
    auto driver = fx.driver(0.01);
    const std::vector<double> x(16, 0.004);
    std::vector<double> g;
    int calls = 0;
    // A tangle on the first evaluation: P = 1 + 10·|penalty_value| = 11 and g = 2·P·x; no forward call when
    // the first morph tangles.
    driver.resetEvaluationState();
    EXPECT_EQ(driver.evaluate(x, g,
                              [&]() -> double {
                                  ++calls;
                                  throw std::runtime_error("solver: Mesh TANGLED near element 3");
                              }),
              11.0);
    ASSERT_EQ(g.size(), 16u);
    for (double v : g)
        EXPECT_DOUBLE_EQ(v, 22.0 * 0.004);
    EXPECT_EQ(calls, 1);
    // A later tangle uses the first successful value F0 = 0.5 although F has dropped since.
    double value = 0.5;
    EXPECT_EQ(driver.evaluate(x, g, [&] { return value; }), 0.5);
    value = 0.1;
    EXPECT_EQ(driver.evaluate(x, g, [&] { return value; }), 0.1);
    EXPECT_EQ(driver.evaluate(x, g, []() -> double { throw std::runtime_error("tangled"); }), 6.0);
    for (double v : g)
        EXPECT_DOUBLE_EQ(v, 12.0 * 0.004);
    // A morph that tangles: the first morph raises before any forward call and the mesh is reset.
    struct Tangling : ShapeSensitivity {
        void solveAdjoint() override { throw std::runtime_error("MeshMorpher: mesh tangled (test)"); }
        void assembleShapeStress(fem::Vector&) const override {}
    } tangling;
    ShapeOptimizationDriver other(fx.morpher, fx.surface, *fx.spline, tangling, {0, 0, 1}, {});
    other.resetEvaluationState();
    calls = 0;
    EXPECT_EQ(other.evaluate(x, g,
                             [&] {
                                 ++calls;
                                 return 2.0;
                             }),
              21.0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(fx.cube.mesh().GetVertex(fx.surface.vertexIds()[0])[2], 1.0);
    // Other errors pass through.
    EXPECT_THROW(driver.evaluate(x, g, []() -> double { throw std::logic_error("broken"); }),
                 std::logic_error);
    EXPECT_THROW(driver.evaluate(x, g, std::function<double()>{}), std::bad_function_call);
    EXPECT_THROW(driver.evaluate(x, g, [] { return std::nan(""); }), std::runtime_error);
    EXPECT_THROW(driver.evaluate(std::vector<double>(15, 0.0), g, [] { return 1.0; }), std::invalid_argument);
}

TEST(ShapeOptimizationDriver, StepLimiterAndEmptyStart) {
    DriverFixture fx;
    auto driver = fx.driver(0.01);
    const std::vector<double> small(16, 0.02);
    EXPECT_EQ(driver.feasibleControlPoints(small), small);
    const std::vector<double> huge(16, -1.5);
    const std::vector<double> limited = driver.feasibleControlPoints(huge);
    for (double v : limited) {
        EXPECT_LT(v, -1.5 * 0.6 * 0.98 + 1e-6);
        EXPECT_GT(v, -1.5 * 0.6 * 0.98 - 1e-6);
    }
    // A start of the wrong size, the empty one included, is refused before any evaluation.
    int calls = 0;
    for (size_t n : {0, 15}) {
        try {
            driver.optimize(std::vector<double>(n, 0.0), [&] { return double(++calls); }, {});
            ADD_FAILURE() << n;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "ShapeOptimizationDriver::optimize: x0 holds " + std::to_string(n) +
                          " values, expected one per control point of the spline (16): size mismatch");
        }
    }
    EXPECT_EQ(calls, 0);
}

// The optimum of F = Σ (s_k + 1.5)² lies where the cube (height 1, bottom fixed) has folded; with a box
// of ±2 the minimiser must stay among feasible shapes. Every value it is handed is the objective of the
// controls it asked for, and the result is installable with f its objective.
TEST(ShapeOptimizationDriver, AFarTargetEndsOnAFeasibleShapeWhoseObjectiveIsF) {
    DriverFixture fx;
    fx.sensitivity.target = -1.5;
    std::vector<std::pair<std::vector<double>, double>> evaluated;
    auto driver = fx.driver(2.0);
    auto forward = [&] { return fx.sensitivity.objective(); };
    std::vector<double> g;
    driver.resetEvaluationState();
    // Controls that fold the mesh are answered with the penalty for themselves: no shortened copy.
    const std::vector<double> folding(16, -1.2);
    EXPECT_EQ(driver.evaluate(folding, g, forward), 11.0);
    for (double v : g)
        EXPECT_DOUBLE_EQ(v, 22.0 * -1.2);
    const auto r = driver.optimize(std::vector<double>(16, 0.0), forward, {});
    ASSERT_EQ(r.x.size(), 16u);
    fx.morpher.reset();
    fx.morpher.morph(fx.surface.controlDisplacements(r.x));
    EXPECT_GT(fx.morpher.minJacobian(), 0.0);
    EXPECT_EQ(r.f, fx.sensitivity.objective()) << r.message;
    // Better than the start, and the top is well on its way down (a shortened copy would not be).
    EXPECT_LT(r.f, 25 * 1.5 * 1.5);
    EXPECT_LT(fx.sensitivity.displacement(0), -0.3);
}

// A run whose every evaluation is a tangle (here the forward solve says so) has no objective to report:
// the minimiser ends on controls it only ever saw the penalty for.
TEST(ShapeOptimizationDriver, AnEndWithoutAnObjectiveRaises) {
    DriverFixture fx;
    int calls = 0;
    try {
        fx.driver(2.0).optimize(std::vector<double>(16, 0.0),
                                [&]() -> double {
                                    ++calls;
                                    throw std::runtime_error("solver: mesh tangled");
                                },
                                {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("on controls whose morphed mesh is tangled or not feasible"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_GE(calls, 1);
}

TEST(ShapeOptimizationDriver, VerboseLine) {
    DriverFixture fx;
    testing::internal::CaptureStdout();
    fx.driver(0.01, true)
        .optimize(std::vector<double>(16, 0.0), [&] { return fx.sensitivity.objective(); }, {});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[shape-opt] iter  1:  F=", 0), 0u) << out;
    EXPECT_NE(out.find("  |proj grad|="), std::string::npos);
    EXPECT_NE(out.find("  (evals "), std::string::npos);
}

TEST(ShapeOptimizationDriver, RefusesBadOptionsAndDirections) {
    DriverFixture fx;
    auto make = [&](ShapeOptimizationDriver::Options o, std::array<double, 3> d = {0, 0, 1}) {
        ShapeOptimizationDriver(fx.morpher, fx.surface, *fx.spline, fx.sensitivity, d, o);
    };
    ShapeOptimizationDriver::Options o;
    EXPECT_NO_THROW(make(o, {0, 0, 2}));
    EXPECT_THROW(make(o, {0, 1, 1}), std::invalid_argument);
    EXPECT_THROW(make(o, {0, 0, -1}), std::invalid_argument);
    EXPECT_THROW(make(o, {0, 0, 0}), std::invalid_argument);
    for (auto change : std::vector<std::function<void(ShapeOptimizationDriver::Options&)>>{
             [](auto& p) { p.displacement_bound = -1.0; }, [](auto& p) { p.displacement_bound = INFINITY; },
             [](auto& p) { p.feasible_margin = 0.0; }, [](auto& p) { p.feasible_margin = 1.5; },
             [](auto& p) { p.sobolev_length = -0.1; }, [](auto& p) { p.penalty_value = NAN; }}) {
        ShapeOptimizationDriver::Options bad;
        change(bad);
        EXPECT_THROW(make(bad), std::invalid_argument);
    }
}

// A run stopped by its iteration limit and captured goes on, in a driver built on the mesh as the run left
// it (morphed: the surface and the morpher then take the saved reference shape), to the iterates and the
// result of the run that never stopped; a driver of another control net refuses the saved run.
TEST(ShapeOptimizationDriver, ACapturedRunGoesOnInADriverBuiltOnTheMorphedMeshAsTheWholeRun) {
    using Iterates = std::vector<std::pair<std::vector<double>, double>>;
    const std::vector<double> x0(16, 0.0);
    ShapeOptimizationDriver::Result whole;
    Iterates all;
    {
        DriverFixture fx;
        fx.sensitivity.target = -0.02;
        fx.sensitivity.tilt = 0.08;
        whole = fx.driver(0.05).optimize(
            x0, [&] { return fx.sensitivity.objective(); },
            [&](const std::vector<double>& x, double f) { all.emplace_back(x, f); });
        ASSERT_GE(whole.iterations, 3) << whole.message;
    }
    {
        // Stopped by an exception from the observer, the same call on the same driver goes on.
        DriverFixture fx;
        fx.sensitivity.target = -0.02;
        fx.sensitivity.tilt = 0.08;
        auto driver = fx.driver(0.05);
        struct Stop {};
        Iterates seen;
        auto forward = [&] { return fx.sensitivity.objective(); };
        auto observe = [&](const std::vector<double>& x, double f) {
            seen.emplace_back(x, f);
            if (seen.size() == 2) throw Stop{};
        };
        EXPECT_THROW(driver.optimize(x0, forward, observe), Stop);
        EXPECT_EQ(driver.progress().iterations, 2);
        EXPECT_FALSE(driver.progress().loaded);
        const auto r = driver.optimize(x0, forward, observe);
        EXPECT_EQ(seen, all);
        EXPECT_EQ(r.x, whole.x);
        EXPECT_EQ(r.f, whole.f);
        EXPECT_EQ(r.evaluations, whole.evaluations);
        // Ended: the same call is a new run from x0 (its first iterate again).
        seen.clear();
        driver.optimize(x0, forward,
                        [&](const std::vector<double>& x, double f) { seen.emplace_back(x, f); });
        EXPECT_EQ(seen, all);
    }
    ostrel::StateSnapshot saved;
    std::vector<double> at;
    {
        DriverFixture fx;
        fx.sensitivity.target = -0.02;
        fx.sensitivity.tilt = 0.08;
        auto driver = fx.driver(0.05);
        ShapeOptimizationDriver::Options options = driver.options();
        options.max_iterations = 2;
        ShapeOptimizationDriver limited(fx.morpher, fx.surface, *fx.spline, fx.sensitivity, {0, 0, 1},
                                        options);
        const auto part = limited.optimize(x0, [&] { return fx.sensitivity.objective(); }, {});
        ASSERT_EQ(part.iterations, 2);
        EXPECT_EQ(part.x, all[1].first);
        saved = *limited.captureHeldState();
        EXPECT_EQ(saved.model, "ShapeOptimizationDriver");
        at = part.x;
    }
    // The mesh as the run left it: the design surface moved to the last controls, the interior morphed.
    CubeSimulation cube{4};
    {
        auto spline = std::make_shared<BSplineSurface>(4, 4, 3, 3);
        DesignSurface surface(cube.frameworkMesh(), shapeopt_test::top(), spline, {0.0, 0.0, 1.0});
        MeshMorpher morpher(cube.frameworkMesh(), surface.vertexIds(), cube.boundaryVertices(1));
        morpher.morph(surface.controlDisplacements(at));
    }
    auto spline = std::make_shared<BSplineSurface>(4, 4, 3, 3);
    DesignSurface surface(cube.frameworkMesh(), shapeopt_test::top(), spline, {0.0, 0.0, 1.0});
    MeshMorpher morpher(cube.frameworkMesh(), surface.vertexIds(), cube.boundaryVertices(1));
    TargetHeight sensitivity(cube.mesh(), surface);
    sensitivity.target = -0.02;
    sensitivity.tilt = 0.08;
    ShapeOptimizationDriver::Options options;
    options.displacement_bound = 0.05;
    {
        auto other = std::make_shared<BSplineSurface>(4, 4, 2, 2);
        DesignSurface coarse(cube.frameworkMesh(), shapeopt_test::top(), other, {0.0, 0.0, 1.0});
        ShapeOptimizationDriver refusing(morpher, coarse, *other, sensitivity, {0, 0, 1}, options);
        try {
            refusing.adoptHeldState(saved);
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("cannot be continued by this driver: its spline has 4 × 4 "
                                                 "controls of degrees 3 and 3, this one 4 × 4 of 2 and 2"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(refusing.progress().held);
    }
    ShapeOptimizationDriver driver(morpher, surface, *spline, sensitivity, {0, 0, 1}, options);
    driver.adoptHeldState(saved);
    EXPECT_EQ(surface.referencePositions()[0][2], 1.0);
    const auto progress = driver.progress();
    EXPECT_TRUE(progress.held && progress.loaded);
    EXPECT_EQ(progress.iterations, 2);
    Iterates rest;
    const auto r = driver.optimize(
        x0, [&] { return sensitivity.objective(); },
        [&](const std::vector<double>& x, double f) { rest.emplace_back(x, f); });
    ASSERT_EQ(rest.size() + 2, all.size());
    for (size_t k = 0; k < rest.size(); ++k) {
        EXPECT_EQ(rest[k].first, all[k + 2].first) << k;
        EXPECT_EQ(rest[k].second, all[k + 2].second) << k;
    }
    EXPECT_EQ(r.x, whole.x);
    EXPECT_EQ(r.f, whole.f);
    EXPECT_EQ(r.iterations, whole.iterations);
    EXPECT_EQ(r.evaluations, whole.evaluations);
    EXPECT_EQ(r.message, whole.message);
}
