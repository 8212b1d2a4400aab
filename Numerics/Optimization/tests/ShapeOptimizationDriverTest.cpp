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
    double objective() const {
        double f = 0.0;
        for (size_t k = 0; k < surface.vertexIds().size(); ++k)
            f += (displacement(k) - 0.03) * (displacement(k) - 0.03);
        return f;
    }
    void solveAdjoint() override { ++adjoint_calls; }
    void assembleShapeStress(fem::Vector& w) const override {
        w.SetSize(3 * mesh.GetNV());
        w = 0.0;
        for (size_t k = 0; k < surface.vertexIds().size(); ++k)
            w(3 * surface.vertexIds()[k] + 2) = -2.0 * (displacement(k) - 0.03);
    }
    fem::Mesh& mesh;
    const DesignSurface& surface;
    int adjoint_calls = 0;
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
    // The mesh is left with the design surface at the last evaluated controls and the interior at rest.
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
    int calls = 0;
    const auto r = driver.optimize({}, [&] { return double(++calls); }, {});
    EXPECT_EQ(r.message, "error: invalid input to L-BFGS-B");
    EXPECT_TRUE(r.x.empty());
    EXPECT_EQ(r.f, 0.0);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.evaluations, 0);
    EXPECT_EQ(calls, 0);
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
