// The B-spline surface against exact values: knots, Bernstein and quadratic bases, partition of unity,
// reproduction of polynomials up to the degree, derivatives against finite differences and the Sobolev
// filter on a 3 × 3 net solved by hand.
#include "Numerics/Optimization/BSplineSurface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>

using ostrel::Numerics::Optimization::BSplineSurface;

// For n = 5 and degree 2 there are n + p + 1 = 8 knots: p + 1 = 3 copies of 0, n − p − 1 = 2
// interior knots that cut [0, 1] into thirds, and 3 copies of 1.
TEST(BSplineSurface, ClampedUniformKnots) {
    const std::vector<double> t = BSplineSurface::openUniformKnots(5, 2);
    const std::vector<double> expected = {0, 0, 0, 1.0 / 3.0, 2.0 / 3.0, 1, 1, 1};
    // Fatal on a wrong count, since the loop below indexes both vectors by the size of t.
    ASSERT_EQ(t.size(), expected.size());
    for (size_t k = 0; k < t.size(); ++k)
        EXPECT_DOUBLE_EQ(t[k], expected[k]);
    // Bézier case: no interior knots.
    EXPECT_EQ(BSplineSurface::openUniformKnots(4, 3), (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(BSplineSurface, BasisValuesAreExact) {
    const BSplineSurface quadratic(5, 5, 2, 2);
    // u = 0.5 is the middle of the knot span [1/3, 2/3], where three quadratics are non-zero. The
    // outer ones give (1/6)² / (2/3 · 1/3) = 1/8 each, which leaves 3/4 for the middle one.
    const double expected[5] = {0.0, 0.125, 0.75, 0.125, 0.0};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(quadratic.basisU(i, 0.5), expected[i], 1e-15) << i;
    const BSplineSurface cubic(4, 4, 3, 3);
    // With four controls and degree 3 the basis is the Bernstein one: 0.7³, 3·0.3·0.7², 3·0.3²·0.7
    // and 0.3³.
    const double bernstein[4] = {0.343, 0.441, 0.189, 0.027};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(cubic.basisV(i, 0.3), bernstein[i], 1e-15) << i;
    // The ends: only the first (last) function is non-zero, with value 1; outside [0, 1] the end values.
    for (int i = 0; i < 5; ++i) {
        // Compared without a tolerance: the end functions have to be exactly 1 and 0, and a
        // parameter outside the interval has to give the very value of the nearer end.
        EXPECT_EQ(quadratic.basisU(i, 0.0), i == 0 ? 1.0 : 0.0);
        EXPECT_EQ(quadratic.basisU(i, 1.0), i == 4 ? 1.0 : 0.0);
        EXPECT_EQ(quadratic.basisU(i, -0.7), quadratic.basisU(i, 0.0));
        EXPECT_EQ(quadratic.basisU(i, 3.0), quadratic.basisU(i, 1.0));
    }
}

TEST(BSplineSurface, RowsArePartitionsOfUnity) {
    const BSplineSurface s(6, 4, 3, 2);
    std::vector<double> row;
    for (int a = 0; a < 7; ++a)
        for (int b = 0; b < 7; ++b) {
            // The seven samples per direction include both ends and the interior knots: u = 1/3
            // and 2/3 at a = 2 and 4, v = 1/2 at b = 3. The row holds one entry per control, 6 · 4
            // = 24.
            s.sampleJacobianRow(a / 6.0, b / 6.0, row);
            ASSERT_EQ(row.size(), 24u);
            EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-14) << a << " " << b;
            for (double v : row)
                EXPECT_GE(v, 0.0);
        }
}

TEST(BSplineSurface, ReproducesPolynomialsUpToItsDegree) {
    // Control values at the Greville abscissae ξ_i = (t_{i+1} + … + t_{i+p}) / p reproduce degree 1
    // exactly; by blossoming, u² is reproduced with c_i = Σ_{a<b} t_a t_b / C(p, 2) over the same knots.
    for (int p : {1, 2, 3}) {
        const int n = 6;
        // The v direction has only p + 1 controls, thus no interior knots. The control values
        // below do not vary with j, so the v basis sums to 1 and the surface depends on u alone,
        // whatever the 0.4 passed as v.
        const BSplineSurface s(n, p + 1, p, p);
        const std::vector<double> t = BSplineSurface::openUniformKnots(n, p);
        std::vector<double> linear(static_cast<size_t>(n * (p + 1))), quad(linear.size());
        for (int i = 0; i < n; ++i) {
            double greville = 0.0, pairs = 0.0;
            for (int a = 1; a <= p; ++a) {
                greville += t[i + a];
                for (int b = a + 1; b <= p; ++b)
                    pairs += t[i + a] * t[i + b];
            }
            greville /= p;
            // Degree 1 has no knot pairs and cannot reproduce u², so its value is a placeholder
            // that is not checked. For p = 2 and i = 2 the knots are 0.25 and 0.5: the abscissa is
            // 0.375 and c2 = 0.125.
            const double c2 = p >= 2 ? pairs / (p * (p - 1) / 2.0) : 0.0;
            for (int j = 0; j <= p; ++j) {
                // Controls are stored with the u index i as the slow one and the v index j as the
                // fast one.
                linear[i * (p + 1) + j] = 2.0 * greville - 0.5;
                quad[i * (p + 1) + j] = c2;
            }
        }
        // The step 1/16 is exact in binary, so the loop reaches u = 1 itself and checks the closed
        // end too.
        for (double u = 0.0; u <= 1.0; u += 0.0625) {
            EXPECT_NEAR(s.evaluate(u, 0.4, linear), 2.0 * u - 0.5, 1e-14) << p << " " << u;
            if (p >= 2) {
                EXPECT_NEAR(s.evaluate(u, 0.4, quad), u * u, 1e-14) << p << " " << u;
            }
        }
    }
}

TEST(BSplineSurface, DerivativeOfTheBasisMatchesFiniteDifferences) {
    // N'_{i,p} = p/(t_{i+p} − t_i) N_{i,p−1} − p/(t_{i+p+1} − t_{i+1}) N_{i+1,p−1}.
    const int n = 7, p = 3;
    const std::vector<double> t = BSplineSurface::openUniformKnots(n, p);
    const double h = 1e-6;
    for (double u : {0.1, 0.33, 0.5, 0.71, 0.93})
        for (int i = 0; i < n; ++i) {
            double exact = 0.0;
            // The repeated end knots make a denominator zero: for i = 0, t[3] = t[0] = 0. Such a
            // term counts as zero and must be skipped, or the sum would become NaN. The second
            // term needs the same guard at i = 6, where t[10] = t[7] = 1.
            if (t[i + p] > t[i]) exact += p / (t[i + p] - t[i]) * BSplineSurface::coxDeBoor(i, p - 1, u, t);
            if (t[i + p + 1] > t[i + 1])
                exact -= p / (t[i + p + 1] - t[i + 1]) * BSplineSurface::coxDeBoor(i + 1, p - 1, u, t);
            // u = 0.5 is an interior knot, but a cubic spline has a continuous second derivative
            // there, so the central difference holds across it. With h = 1e-6 rounding contributes
            // about 1e-10, well below the tolerance.
            const double fd =
                (BSplineSurface::coxDeBoor(i, p, u + h, t) - BSplineSurface::coxDeBoor(i, p, u - h, t)) /
                (2 * h);
            EXPECT_NEAR(fd, exact, 1e-8) << i << " " << u;
        }
}

TEST(BSplineSurface, SobolevSmoothingOnAThreeByThreeNet) {
    const BSplineSurface s(3, 3, 1, 1);
    std::vector<double> centre(9, 0.0);
    centre[4] = 1.0;
    const std::vector<double> a = s.sobolevSmooth(centre, 1.0);
    // These values solve (I + L) a = g for length 1, with L the graph Laplacian of the net. By
    // symmetry one centre value c, one edge value e and one corner value k remain: 5c − 4e = 1, 4e
    // − c − 2k = 0 and 3k − 2e = 0, hence e = 3/28. The nine values sum to 1, the sum of the
    // input.
    const double expected_a[9] = {1.0 / 14, 3.0 / 28, 1.0 / 14, 3.0 / 28, 2.0 / 7,
                                  3.0 / 28, 1.0 / 14, 3.0 / 28, 1.0 / 14};
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(a[k], expected_a[k], 1e-14) << k;
    std::vector<double> corner(9, 0.0);
    corner[0] = 1.0;
    const std::vector<double> b = s.sobolevSmooth(corner, 1.0);
    // The corner load has no such symmetry except under swapping the two directions. Its first
    // equation checks as 3 · 179/420 − 2 · 39/280 = 1.
    const double expected_b[9] = {179.0 / 420, 39.0 / 280, 5.0 / 84,   39.0 / 280, 1.0 / 14,
                                  11.0 / 280,  5.0 / 84,   11.0 / 280, 11.0 / 420};
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(b[k], expected_b[k], 1e-14) << k;
    const std::vector<double> g = {0.3, -1.0, 2.0, 0.5, 7.0, -3.0, 1.5, 0.0, 4.0};
    // Length 0 has to return the input bit for bit, not merely within rounding.
    EXPECT_EQ(s.sobolevSmooth(g, 0.0), g);
    // A constant has zero Laplacian, so no smoothing length may change it.
    const std::vector<double> constant(9, 2.5);
    for (double l : {0.5, 1.0, 10.0})
        for (double v : s.sobolevSmooth(constant, l))
            EXPECT_NEAR(v, 2.5, 1e-13) << l;
}

TEST(BSplineSurface, RefusesBadInputWithExactMessages) {
    // Returns the text of the exception, or "no error" when nothing is thrown, so a missing
    // refusal shows up as a plain string mismatch.
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([] { BSplineSurface(3, 4, 3, 1); }),
              "BSplineSurface: need n >= degree + 1 control points per direction");
    EXPECT_THROW(BSplineSurface(3, 4, -1, 1), std::invalid_argument);
    const BSplineSurface s(4, 4, 3, 3);
    EXPECT_EQ(message([&] { s.evaluate(0.5, 0.5, std::vector<double>(15)); }),
              "BSplineSurface::evaluate: control_points size mismatch");
    EXPECT_EQ(message([&] { s.sobolevSmooth(std::vector<double>(17), 1.0); }),
              "BSplineSurface::sobolevSmooth: g size mismatch");
    EXPECT_THROW(s.basisU(4, 0.5), std::out_of_range);
    EXPECT_THROW(s.basisV(-1, 0.5), std::out_of_range);
    EXPECT_THROW(s.basis(0, 9, 0.5, 0.5), std::out_of_range);
    // Four controls of degree 3 give 8 knots. Function 5 would need the knots 5 to 9, past the end
    // of the vector.
    EXPECT_THROW(BSplineSurface::coxDeBoor(5, 3, 0.5, s.knotsU()), std::out_of_range);
    EXPECT_THROW(BSplineSurface::coxDeBoor(0, -1, 0.5, s.knotsU()), std::out_of_range);
    // The size 16 is right here, so the negative length alone causes the refusal.
    EXPECT_THROW(s.sobolevSmooth(std::vector<double>(16), -1.0), std::invalid_argument);
    EXPECT_THROW(s.basisU(0, std::nan("")), std::invalid_argument);
}
