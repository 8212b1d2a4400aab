#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Numerics/Math/LineSearch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using ostrel::Nonlinear::LineSearch;

namespace {

// A "Newton update" x(alpha) = x0 + alpha·dx on which g and ||b|| are given as functions of alpha.
struct Problem {
    std::function<double(double)> g;
    std::function<double(double)> norm = [](double) { return 1.0; };
    std::vector<double> applied{};
    int probes = 0;

    std::function<void(double)> apply() {
        return [this](double alpha) { applied.push_back(alpha); };
    }
    std::function<LineSearch::Probe()> probe() {
        return [this] {
            ++probes;
            double const a = applied.back();
            return LineSearch::Probe{g(a), norm(a)};
        };
    }
};

class LineSearchTest : public testing::Test {
protected:
    void SetUp() override { machine = std::make_unique<Machine>(false, Verbosity::DEFAULT); }
    std::unique_ptr<Machine> machine;
};

} // namespace

TEST_F(LineSearchTest, InactiveAppliesTheFallbackOnceWithoutProbing) {
    LineSearch search;
    Problem p{[](double a) { return 1.0 - a; }};
    testing::internal::CaptureStdout();
    EXPECT_EQ(search.execute(p.apply(), p.probe(), 1.0, 0.7, std::nullopt), 0.7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(p.applied, std::vector<double>{0.7});
    EXPECT_EQ(p.probes, 0);
}

TEST_F(LineSearchTest, IterationWindowAndResidualThreshold) {
    LineSearch search;
    search.setActive(true);
    search.setIterationWindow(2, 3);
    // g(alpha) = 1 - alpha/1.5 vanishes at 1.5.
    auto const g = [](double a) { return 1.0 - a / 1.5; };
    std::vector<double> results;
    testing::internal::CaptureStdout();
    for (int call = 1; call <= 4; ++call) {
        Problem p{g};
        results.push_back(search.execute(p.apply(), p.probe(), 1.0, 1.0, std::nullopt));
        EXPECT_EQ(p.probes, call == 2 || call == 3 ? 2 : 0) << "call " << call;
        EXPECT_EQ(p.applied.back(), results.back()) << "the state must end at the returned step";
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(results[0], 1.0);
    EXPECT_NEAR(results[1], 1.5, 1e-14);
    EXPECT_NEAR(results[2], 1.5, 1e-14);
    EXPECT_EQ(results[3], 1.0);

    LineSearch skipping;
    skipping.setActive(true);
    skipping.setResidualSkipThreshold(1e-8);
    Problem p{g};
    EXPECT_EQ(skipping.execute(p.apply(), p.probe(), 1e-9, 0.9, std::nullopt), 0.9);
    EXPECT_EQ(p.probes, 0);
}

TEST_F(LineSearchTest, FitsRecoverTheExactStepOfLinearAndQuadraticModels) {
    struct Case {
        LineSearch::Strategy strategy;
        std::function<double(double)> g;
        std::function<double(double)> norm;
        std::optional<double> g0;
        double expected;
    };
    // g linear with root 0.8; g quadratic (alpha - 0.6)(alpha + 2) with root 0.6, which the secant misses;
    // ||b||² = 1 - 1.2 alpha + alpha², a parabola with its minimum at 0.6.
    auto const linear = [](double a) { return 0.8 - a; };
    auto const quadratic = [](double a) { return (a - 0.6) * (a + 2.0); };
    auto const parabola = [](double a) { return std::sqrt(1.0 - 1.2 * a + a * a); };
    auto const one = [](double) { return 1.0; };
    std::vector<Case> const cases{
        {LineSearch::Strategy::TwoPointLinear, linear, one, std::nullopt, 0.8},
        {LineSearch::Strategy::ThreePointQuadratic, quadratic, one, quadratic(0.0), 0.6},
        {LineSearch::Strategy::ThreePointQuadratic, linear, one, std::nullopt, 0.8},
        {LineSearch::Strategy::ResidualMinimization, linear, parabola, std::nullopt, 0.6},
    };
    for (auto const& c : cases) {
        LineSearch search;
        search.setActive(true);
        search.setStrategy(c.strategy);
        Problem p{c.g, c.norm};
        testing::internal::CaptureStdout();
        double const alpha = search.execute(p.apply(), p.probe(), parabola(0.0), 1.0, c.g0);
        testing::internal::GetCapturedStdout();
        EXPECT_NEAR(alpha, c.expected, 1e-12) << static_cast<int>(c.strategy);
    }
    // The secant alone cannot see the curvature of the quadratic.
    LineSearch secant;
    secant.setActive(true);
    Problem p{quadratic};
    testing::internal::CaptureStdout();
    double const alpha = secant.execute(p.apply(), p.probe(), 1.0, 1.0, std::nullopt);
    testing::internal::GetCapturedStdout();
    EXPECT_NEAR(alpha, 0.5 - quadratic(0.5) / (2.0 * (quadratic(1.0) - quadratic(0.5))), 1e-14);
    EXPECT_GT(std::fabs(alpha - 0.6), 0.01);
}

TEST_F(LineSearchTest, LogLinesClampsAndDegenerateFits) {
    struct Case {
        LineSearch::Strategy strategy;
        double gHalf, gOne, bHalf, bOne;
        std::optional<double> g0;
        double expected;
        char const* line;
    };
    Case const cases[] = {
        {LineSearch::Strategy::TwoPointLinear, 1.0, 0.5, 1.0, 1.0, std::nullopt, 1.5,
         "line-search: g(0.50)=+1.000e+00 g(1.00)=+5.000e-01 -> alpha=1.5000 (extrapolated)\n"},
        {LineSearch::Strategy::TwoPointLinear, 1.0, 1.0, 1.0, 1.0, std::nullopt, 0.8,
         "line-search: g(0.50)=+1.000e+00 g(1.00)=+1.000e+00 -> alpha=0.8000 (degenerate fit; default "
         "used)\n"},
        {LineSearch::Strategy::TwoPointLinear, 0.4, -0.1, 1.0, 1.0, std::nullopt, 0.9,
         "line-search: g(0.50)=+4.000e-01 g(1.00)=-1.000e-01 -> alpha=0.9000 (extrapolated)\n"},
        // A root at -0.5 is clamped up to 0.05, one at 7 down to max_alpha.
        {LineSearch::Strategy::TwoPointLinear, -1.0, -1.5, 1.0, 1.0, std::nullopt, 0.05,
         "line-search: g(0.50)=-1.000e+00 g(1.00)=-1.500e+00 -> alpha=0.0500 (extrapolated)\n"},
        {LineSearch::Strategy::TwoPointLinear, 1.3, 1.2, 1.0, 1.0, std::nullopt, 2.0,
         "line-search: g(0.50)=+1.300e+00 g(1.00)=+1.200e+00 -> alpha=2.0000 (extrapolated)\n"},
        // The quadratic through g0 = 2 has no real root (negative discriminant): the secant decides.
        {LineSearch::Strategy::ThreePointQuadratic, 1.0, 0.5, 1.0, 1.0, 2.0, 1.5,
         "line-search: g(0.00)=+2.000e+00 g(0.50)=+1.000e+00 g(1.00)=+5.000e-01 -> alpha=1.5000 "
         "(extrapolated)\n"},
        {LineSearch::Strategy::ResidualMinimization, 0.0, 0.0, 0.5, 1.0, std::nullopt, 0.5,
         "line-search: ||b||(0.00)=1.000e+00 ||b||(0.50)=5.000e-01 ||b||(1.00)=1.000e+00 -> alpha=0.5000 "
         "(extrapolated)\n"},
        {LineSearch::Strategy::ResidualMinimization, 0.0, 0.0, 1.0, 1.0, std::nullopt, 0.8,
         "line-search: ||b||(0.00)=1.000e+00 ||b||(0.50)=1.000e+00 ||b||(1.00)=1.000e+00 -> alpha=0.8000 "
         "(degenerate fit; default used)\n"},
    };
    for (auto const& c : cases) {
        LineSearch search;
        search.setActive(true);
        search.setStrategy(c.strategy);
        search.setVerbose(true);
        Problem p{[&](double a) { return a == 0.5 ? c.gHalf : c.gOne; },
                  [&](double a) { return a == 0.5 ? c.bHalf : c.bOne; }};
        testing::internal::CaptureStdout();
        double const alpha = search.execute(p.apply(), p.probe(), 1.0, 0.8, c.g0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_DOUBLE_EQ(alpha, c.expected) << c.line;
        EXPECT_EQ(search.getAlphas(), std::vector<double>{alpha});
        search.clearHistory();
        EXPECT_TRUE(search.getAlphas().empty());
    }
}

TEST_F(LineSearchTest, CollapsedDirectionalResidualFallsBack) {
    LineSearch search;
    search.setActive(true);
    Problem first{[](double a) { return 1.0 - a / 1.5; }};
    testing::internal::CaptureStdout();
    search.execute(first.apply(), first.probe(), 1.0, 1.0, std::nullopt);
    testing::internal::GetCapturedStdout();

    Problem second{[](double a) { return 1e-12 * (1.0 - a / 1.5); }};
    testing::internal::CaptureStdout();
    double const alpha = search.execute(second.apply(), second.probe(), 1.0, 0.7, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "line-search: g collapsed to noise (|g|_max=6.667e-13, "
                                                      "history=6.667e-01) -> alpha=0.7000 (skipped)\n");
    EXPECT_EQ(alpha, 0.7);
    EXPECT_EQ(second.applied.back(), 0.7);
}

namespace monotone_line_search_test {

using ostrel::Nonlinear::monotone_line_search;

// g(alpha) along a direction of a monotone problem; the state is alpha itself.
struct Along {
    std::function<double(double)> g;
    double state = 0.0;
    int evaluations = 0;
    std::function<void(double)> apply() {
        return [this](double alpha) { state = alpha; };
    }
    std::function<double()> probe() {
        return [this] {
            ++evaluations;
            return g(state);
        };
    }
};

struct Case {
    char const* name;
    std::function<double(double)> g;
    double maxAlpha;
    double root;      // the step expected: where g vanishes or a step that lowers the energy enough
    double tolerance; // on the step found
    int mostProbes;
};

TEST(MonotoneLineSearchTest, FindsTheMinimumOfTheEnergyAlongTheDirection) {
    std::vector<Case> const cases{
        // A Newton step at the solution's doorstep: the full step is kept, one probe.
        {"newton", [](double a) { return a - 1.0 - 1e-3 * (a - 1.0) * (a - 1.0); }, 1.0, 1.0, 1e-12, 1},
        // A quadratic energy whose minimum lies at 0.3: the linear g is met at once by the secant.
        {"overshoot", [](double a) { return a - 0.3; }, 1.0, 0.3, 1e-12, 2},
        // Saturation: g rises steeply past its root (55 at the full step against -0.01 at 0).
        {"saturation", [](double a) { return std::exp(60.0 * (a - 0.05)) - 1.0; }, 1.0, 0.05, 0.01, 10},
        // Short of the minimum: doubled while the energy still falls by more than half its slope.
        {"extended", [](double a) { return a - 2.6; }, 4.0, 2.0, 0.0, 2},
        // Still falling at the cap: the cap.
        {"capped", [](double a) { return a - 5.0; }, 2.0, 2.0, 0.0, 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Along line{c.g};
        double const g0 = c.g(0.0);
        auto const step = monotone_line_search(line.apply(), line.probe(), g0, c.maxAlpha);
        EXPECT_NEAR(step.alpha, c.root, c.tolerance);
        EXPECT_EQ(line.state, step.alpha); // the state is left at the step returned
        EXPECT_EQ(step.probes, line.evaluations);
        EXPECT_LE(step.probes, c.mostProbes);
        // The step lowers the energy: g stays negative up to the step, or the step is within the tolerance
        // of the root.
        EXPECT_LE(std::fabs(c.g(step.alpha)), std::max(0.5 * std::fabs(g0), std::fabs(c.g(c.maxAlpha))));
    }
}

TEST(MonotoneLineSearchTest, ADirectionWithoutDescentOrANonFiniteProbeStaysSafe) {
    // No descent (g0 >= 0, NaN): the full step, nothing probed.
    for (double g0 : {0.0, 1.0, std::nan("")}) {
        Along line{[](double) { return 1.0; }};
        auto const step = monotone_line_search(line.apply(), line.probe(), g0);
        EXPECT_EQ(step.alpha, 1.0);
        EXPECT_EQ(line.evaluations, 0);
        EXPECT_EQ(line.state, 1.0);
    }
    // A full step into nonsense (NaN past 0.5) counts as an overshoot: the step found is finite and short.
    Along line{[](double a) { return a > 0.5 ? std::nan("") : a - 0.2; }};
    auto const step = monotone_line_search(line.apply(), line.probe(), -0.2);
    EXPECT_TRUE(std::isfinite(step.alpha));
    EXPECT_NEAR(step.alpha, 0.2, 0.05);
}

} // namespace monotone_line_search_test
