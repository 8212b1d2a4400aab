/*
 * Tests a piecewise-linear table, a shape-preserving cubic Hermite interpolant and an exponential
 * law against values worked out by hand or by finite differences. The two sampled interpolants are
 * also fed invalid samples, and the exact exception text is compared through one shared helper.
 * Results that are exact in binary use EXPECT_EQ, while rounded ones get a tolerance.
 */
#include "Core/Coefficients/Interpolation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {
// Runs the callable and returns the text of the E it throws. Without a throw the placeholder comes
// back, so the comparison with the expected message fails; an exception of another type is not
// caught here and fails the test.
template <class E, class F>
std::string interpolationErrorOf(F&& f) {
    try {
        f();
    } catch (E const& e) {
        return e.what();
    }
    return "(no error)";
}
} // namespace

TEST(LinearInterpolation, ValuesAndSlopes) {
    LinearInterpolation const line({0, 1}, {0, 2});
    struct Case {
        double x, value, slope;
    };
    // Outside the samples the end value is held and the slope is 0, but the end samples themselves
    // still take the slope of their neighbouring interval: 2 at x = 0 and x = 1, 0 at -0.1 and
    // 1.1.
    Case const cases[] = {{-1, 0, 0}, {-0.1, 0, 0}, {0, 0, 2}, {0.5, 1, 2},
                          {1, 2, 2},  {1.1, 2, 0},  {5, 2, 0}};
    for (auto const& c : cases) {
        EXPECT_EQ(line.evaluate(c.x), c.value) << c.x;
        EXPECT_EQ(line.evaluateDiff(c.x), c.slope) << c.x;
    }
    LinearInterpolation const three({0, 1, 2}, {0, 1, 5});
    EXPECT_EQ(three.evaluateDiff(1.0), 4.0); // the interval to the right of an interior sample
    // The last sample has no interval to its right, so it uses the one before it: (5 - 1) / (2 -
    // 1) = 4.
    EXPECT_EQ(three.evaluateDiff(2.0), 4.0);
    // A single sample is legal here and gives a constant with slope 0.
    LinearInterpolation const single({3}, {7});
    for (double const x : {-10.0, 3.0, 10.0})
        EXPECT_EQ(single.evaluate(x), 7.0);
    EXPECT_EQ(single.evaluateDiff(10.0), 0.0);
}

TEST(LinearInterpolation, RefusesBadSamplesAndKeepsTheOldOnes) {
    struct Case {
        std::vector<double> x, y;
        char const* message;
    };
    // NaN compares false with everything, so the ordering check has to demand "greater than the
    // previous" instead of looking for "less or equal". Two empty lists agree in size and reach
    // the separate message.
    Case const cases[] = {
        {{0, 1, 2}, {1, 2}, "X and Y must be the same size."},
        {{0, 1, 1}, {1, 2, 3}, "X values must be strictly increasing."},
        {{0, 2, 1}, {1, 2, 3}, "X values must be strictly increasing."},
        {{0, NAN}, {1, 2}, "X values must be strictly increasing."},
        {{}, {}, "X and Y must hold at least one sample."},
    };
    LinearInterpolation line({0, 1}, {0, 2});
    for (auto const& c : cases) {
        EXPECT_EQ(interpolationErrorOf<std::invalid_argument>([&] { LinearInterpolation(c.x, c.y); }),
                  c.message);
        // A refused setPoints must leave the earlier samples in place: the line still gives 1 at
        // 0.5 after every bad case.
        EXPECT_EQ(interpolationErrorOf<std::invalid_argument>([&] { line.setPoints(c.x, c.y); }), c.message);
        EXPECT_EQ(line.evaluate(0.5), 1.0);
    }
}

TEST(CubicHermite, SlopesOfTheShapePreservingInterpolant) {
    struct Case {
        std::vector<double> x, y, slopes;
    };
    // With equal spacing the end slopes match (3·d0 - d1) / 2, d0 being the secant at that end and
    // d1 the next one. Secants 1 and 3 give 0 on the left, 4 on the right and their harmonic mean
    // 2·1·3 / (1 + 3) = 1.5 in the middle.
    Case const cases[] = {
        {{0, 1, 3}, {0, 1, 2}, {1, 9.0 / 14, 0.5}},
        {{0, 1, 2}, {0, 1, 4}, {0, 1.5, 4}},
        {{0, 1, 2, 3}, {0, 1, 0, 1}, {2, 0, 0, 2}}, // turning samples get slope 0
        {{0, 1}, {0, 2}, {2, 2}},
    };
    for (auto const& c : cases) {
        PiecewiseCubicHermiteInterpolatingPolynomial const p(c.x, c.y);
        for (std::size_t i = 0; i < c.slopes.size(); ++i)
            EXPECT_NEAR(p.getSlopes()[i], c.slopes[i], 1e-15) << i;
        for (std::size_t i = 0; i < c.x.size(); ++i)
            EXPECT_NEAR(p.evaluate(c.x[i]), c.y[i], 1e-15);
    }
    // Two samples: the straight line, also outside.
    PiecewiseCubicHermiteInterpolatingPolynomial const line({0, 1}, {0, 2});
    // Unlike LinearInterpolation, which would hold 2 here, the cubic continues past its last
    // sample.
    EXPECT_DOUBLE_EQ(line.evaluate(3.0), 6.0);
    EXPECT_DOUBLE_EQ(line.evaluateDiff(-2.0), 2.0);
}

TEST(CubicHermite, MonotoneDerivativeAndIntegral) {
    // Uneven spacing and ordinates that never fall, with a flat stretch from 1.5 to 2.
    std::vector<double> const x{0, 0.5, 1.5, 2, 4}, y{0, 0.1, 2, 2, 5};
    PiecewiseCubicHermiteInterpolatingPolynomial const p(x, y);
    double previous = p.evaluate(0.0);
    for (int k = 1; k <= 400; ++k) {
        double const t = 4.0 * k / 400;
        double const v = p.evaluate(t);
        EXPECT_GE(v, previous - 1e-14) << t;
        previous = v;
        // The derivative against central differences, the integral against a fine midpoint sum.
        if (t < 3.99 && std::abs(t - 0.5) > 1e-3 && std::abs(t - 1.5) > 1e-3 && std::abs(t - 2.0) > 1e-3) {
            // Points near the inner samples are left out because the second derivative may jump
            // there, which spoils a difference taken across two pieces.
            double const h = 1e-6;
            EXPECT_NEAR(p.evaluateDiff(t), (p.evaluate(t + h) - p.evaluate(t - h)) / (2 * h), 1e-6) << t;
        }
    }
    for (double t = 1.6; t < 2.0; t += 0.1)
        EXPECT_NEAR(p.evaluate(t), 2.0, 1e-15); // equal ordinates: a flat interval
    double sum = 0.0;
    // The midpoint error shrinks with the square of the step, 3 / 200000 = 1.5e-5, which keeps the
    // sum well inside the 1e-9 tolerance.
    int const n = 200000;
    for (int k = 0; k < n; ++k)
        sum += p.evaluate(3.0 * (k + 0.5) / n) * 3.0 / n;
    EXPECT_NEAR(p.integrate(3.0), sum, 1e-9);
    EXPECT_EQ(p.integrate(0.0), 0.0);
    // The integral must not jump where one piece hands over to the next.
    EXPECT_NEAR(p.integrate(1.5), p.integrate(1.5 - 1e-12), 1e-9);
    // integrate refuses points outside the samples, although evaluate extrapolates.
    EXPECT_EQ(interpolationErrorOf<std::out_of_range>([&] { p.integrate(4.5); }),
              "Integration point 4.5 is out of bounds [0, 4].");
    EXPECT_EQ(interpolationErrorOf<std::out_of_range>([&] { p.integrate(-0.25); }),
              "Integration point -0.25 is out of bounds [0, 4].");
}

TEST(CubicHermite, RefusesBadSamples) {
    struct Case {
        std::vector<double> x, y;
        char const* message;
    };
    Case const cases[] = {
        {{1}, {1}, "PiecewiseCubicHermiteInterpolatingPolynomial::initialize(): N_ < 2"},
        {{0, 1, 2},
         {1, 2},
         "PiecewiseCubicHermiteInterpolatingPolynomial::initialize(): x and y must have the same size (got "
         "x=3, y=2)"},
        {{0, 1.5, 1.5},
         {1, 2, 3},
         "PiecewiseCubicHermiteInterpolatingPolynomial::initialize(): x must be strictly increasing "
         "(x[2]=1.5 <= x[1]=1.5)"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(interpolationErrorOf<std::runtime_error>(
                      [&] { PiecewiseCubicHermiteInterpolatingPolynomial(c.x, c.y); }),
                  c.message);
}

TEST(ExponentialExtrapolation, LawDerivativeAndAntiderivative) {
    // A third parameter of 0 leaves the constant 1 + 2 = 3. integrate carries a factor x, so at 2
    // it gives 3·2² / 2 = 6.
    ExponentialExtrapolation const flat(1.0, 2.0, 0.0);
    EXPECT_EQ(flat.evaluate(5.0), 3.0);
    EXPECT_EQ(flat.evaluateDiff(5.0), 3.0);
    EXPECT_EQ(flat.integrate(2.0), 6.0);
    ExponentialExtrapolation const law(std::array<double, 3>{0.5, 2.0, 1.5});
    // The antiderivative is not shifted to vanish at 0: integrating by parts leaves -2 / 1.5².
    // Only differences of integrate are integrals.
    EXPECT_DOUBLE_EQ(law.integrate(0.0), -2.0 / 2.25);
    for (double const x : {0.2, 1.0, 3.0}) {
        double const h = 1e-6;
        // evaluateDiff is the derivative of x·f(x), not of f(x) alone.
        EXPECT_NEAR(law.evaluateDiff(x),
                    ((x + h) * law.evaluate(x + h) - (x - h) * law.evaluate(x - h)) / (2 * h), 1e-8);
        EXPECT_NEAR((law.integrate(x + h) - law.integrate(x - h)) / (2 * h), x * law.evaluate(x), 1e-8);
    }
}
