// Integration rules: exactness on monomials for every geometry and order, positivity, interior points,
// point counts, Gauss–Lobatto end points, and concurrent lookups.
#include "Fem/fem/geom.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/quadrature1d.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace fem;

namespace {

double Factorial(int n) {
    // Computed in double because the tests go up to 26!, while a 32-bit int already overflows at
    // 13!.
    return n <= 1 ? 1.0 : n * Factorial(n - 1);
}

// ∫ x^a y^b z^c over the reference element.
double ExactMonomial(int g, int a, int b, int c) {
    switch (g) {
    case Geometry::SEGMENT:
        return 1.0 / (a + 1);
    case Geometry::SQUARE:
        return 1.0 / ((a + 1) * (b + 1));
    case Geometry::CUBE:
        return 1.0 / ((a + 1) * (b + 1) * (c + 1));
    case Geometry::TRIANGLE:
        // For x alone this gives 1! 0! / 3! = 1/6.
        return Factorial(a) * Factorial(b) / Factorial(a + b + 2);
    case Geometry::TETRAHEDRON:
        return Factorial(a) * Factorial(b) * Factorial(c) / Factorial(a + b + c + 3);
    case Geometry::PRISM:
        // The prism is the triangle times a unit segment in z, so the two integrals multiply: z
        // alone gives 1/2 · 1/2 = 1/4.
        return Factorial(a) * Factorial(b) / Factorial(a + b + 2) / (c + 1);
    default:
        return 1.0;
    }
}

double Integrate(const IntegrationRule& ir, int a, int b, int c) {
    double s = 0.0;
    for (int i = 0; i < ir.GetNPoints(); ++i) {
        const IntegrationPoint& ip = ir.IntPoint(i);
        // Relies on std::pow(0, 0) being 1: on a segment y and z are 0 with exponent 0, and a
        // Lobatto rule has a point at x = 0.
        s += ip.weight * std::pow(ip.x, a) * std::pow(ip.y, b) * std::pow(ip.z, c);
    }
    return s;
}

// The position in this list matters: the concurrent test turns a slot number into a geometry
// through it.
const int kGeoms[] = {Geometry::SEGMENT,     Geometry::TRIANGLE, Geometry::SQUARE,
                      Geometry::TETRAHEDRON, Geometry::CUBE,     Geometry::PRISM};

} // namespace

TEST(IntegrationRules, EveryMonomialUpToTheOrderIsExactOnEveryGeometry) {
    for (int g : kGeoms) {
        const int dim = Geometry::Dimension[g];
        for (int order = 0; order <= 20; ++order) {
            const IntegrationRule& ir = IntRules.Get(g, order);
            ASSERT_GE(ir.GetOrder(), order);
            // Powers of every coordinate of every point, so that each monomial costs one pass.
            const int np = ir.GetNPoints(), m = order + 1;
            std::vector<double> px(np * m), py(np * m), pz(np * m);
            for (int i = 0; i < np; ++i) {
                // Row i of the tables holds powers 0 to order of one coordinate of point i, so
                // entry i * m + k is the k-th power.
                px[i * m] = py[i * m] = pz[i * m] = 1.0;
                for (int k = 1; k < m; ++k) {
                    px[i * m + k] = px[i * m + k - 1] * ir.IntPoint(i).x;
                    py[i * m + k] = py[i * m + k - 1] * ir.IntPoint(i).y;
                    pz[i * m + k] = pz[i * m + k - 1] * ir.IntPoint(i).z;
                }
            }
            // Runs over total degree up to the order, with the exponents of missing dimensions
            // held at 0. At order 20 in three dimensions that is 1771 monomials.
            for (int a = 0; a <= order; ++a)
                for (int b = 0; b <= (dim > 1 ? order - a : 0); ++b)
                    for (int c = 0; c <= (dim > 2 ? order - a - b : 0); ++c) {
                        const double exact = ExactMonomial(g, a, b, c);
                        double q = 0.0;
                        for (int i = 0; i < np; ++i)
                            q += ir.IntPoint(i).weight * px[i * m + a] * py[i * m + b] * pz[i * m + c];
                        // The exact values do not exceed 1, so the limit is an absolute 1.1e-14.
                        ASSERT_NEAR(q, exact, 1e-14 * std::max(1.0, exact) + 1e-15)
                            << Geometry::Name[g] << " order " << order << " monomial " << a << ' ' << b << ' '
                            << c;
                    }
            for (int i = 0; i < ir.GetNPoints(); ++i) {
                const IntegrationPoint& ip = ir.IntPoint(i);
                ASSERT_GT(ip.weight, 0.0) << Geometry::Name[g] << " order " << order;
                // Strictly interior: no point on the boundary.
                ASSERT_TRUE(Geometry::CheckPoint(g, ip, -1e-12)) << Geometry::Name[g] << " order " << order;
                ASSERT_EQ(ip.index, i);
            }
        }
    }
}

TEST(IntegrationRules, TensorRulesUseHalfTheOrderPlusOnePointsPerDirection) {
    for (int order = 0; order <= 20; ++order) {
        // n Gauss points are exact to degree 2n - 1, so orders 4 and 5 both need 3 points.
        const int n = order / 2 + 1;
        EXPECT_EQ(IntRules.Get(Geometry::SEGMENT, order).GetNPoints(), n);
        EXPECT_EQ(IntRules.Get(Geometry::SQUARE, order).GetNPoints(), n * n);
        EXPECT_EQ(IntRules.Get(Geometry::CUBE, order).GetNPoints(), n * n * n);
        // Tensor rules are lexicographic with x fastest.
        const IntegrationRule& sq = IntRules.Get(Geometry::SQUARE, order);
        const IntegrationRule& seg = IntRules.Get(Geometry::SEGMENT, order);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                // Compared without tolerance: the tensor rule must carry the very coordinates of
                // the segment rule. With n = 2, point 1 has the second x and the first y.
                EXPECT_EQ(sq.IntPoint(i + n * j).x, seg.IntPoint(i).x);
                EXPECT_EQ(sq.IntPoint(i + n * j).y, seg.IntPoint(j).x);
            }
    }
    // Negative orders mean order 0.
    EXPECT_EQ(&IntRules.Get(Geometry::TRIANGLE, -3), &IntRules.Get(Geometry::TRIANGLE, 0));
}

TEST(IntegrationRules, GaussLobattoTablesIncludeTheEndPoints) {
    IntegrationRules lobatto(0, Quadrature1D::GaussLobatto);
    for (int order = 0; order <= 15; ++order) {
        const IntegrationRule& ir = lobatto.Get(Geometry::SEGMENT, order);
        // The end points cost two degrees: n Lobatto points are exact to 2n - 3, so order 4 takes
        // 4 points and reaches degree 5.
        const int n = order / 2 + 2;
        ASSERT_EQ(ir.GetNPoints(), n);
        EXPECT_EQ(ir.IntPoint(0).x, 0.0);
        EXPECT_EQ(ir.IntPoint(n - 1).x, 1.0);
        // Exact to degree 2n − 3 ≥ order.
        for (int a = 0; a <= 2 * n - 3; ++a)
            EXPECT_NEAR(Integrate(ir, a, 0, 0), 1.0 / (a + 1), 1e-14) << n << ' ' << a;
        for (int i = 0; i + 1 < n; ++i)
            EXPECT_LT(ir.IntPoint(i).x, ir.IntPoint(i + 1).x);
    }
    // Order 2p − 1 gives p + 1 points, symmetric about 1/2.
    const IntegrationRule& ir = lobatto.Get(Geometry::SEGMENT, 2 * 4 - 1);
    ASSERT_EQ(ir.GetNPoints(), 5);
    // The inner nodes of the five-point rule are 0 and ±√(3/7) on [-1, 1]; mapped to [0, 1] the
    // first one is about 0.1727.
    EXPECT_NEAR(ir.IntPoint(1).x, 0.5 - std::sqrt(3.0 / 7.0) / 2.0, 1e-15);
    EXPECT_NEAR(ir.IntPoint(1).x + ir.IntPoint(3).x, 1.0, 1e-15);
}

TEST(IntegrationRules, GaussJacobiAbsorbsItsWeight) {
    for (int alpha = 0; alpha <= 2; ++alpha)
        for (int n = 1; n <= 12; ++n) {
            std::vector<double> x, w;
            quadrature::GaussJacobi(n, alpha, x, w);
            for (int a = 0; a <= 2 * n - 1; ++a) {
                // ∫₀¹ (1 − x)^α x^a dx = a! α! / (a + α + 1)!
                double s = 0.0;
                // The factor (1 - x)^α is left out of the sum because the weights already contain
                // it. For α = 1 and a = 1 the result is 1/6.
                for (int i = 0; i < n; ++i)
                    s += w[i] * std::pow(x[i], a);
                EXPECT_NEAR(s, Factorial(a) * Factorial(alpha) / Factorial(a + alpha + 1), 1e-15)
                    << "alpha " << alpha << " n " << n << " a " << a;
            }
        }
}

TEST(IntegrationRules, ConcurrentLookupsReturnOneRulePerGeometryAndOrder) {
    IntegrationRules table;
    // Slot kk stands for geometry kk % 6 at order kk / 6: slot 13 is the triangle at order 2.
    constexpr int kThreads = 8, kOrders = 40;
    std::vector<std::vector<const IntegrationRule*>> seen(kThreads,
                                                          std::vector<const IntegrationRule*>(kOrders * 6));
    // Holds the threads in a spin until all are created, so that their lookups overlap.
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (go.load() == 0) {
            }
            // Each thread walks the orders in its own direction so that creations race.
            for (int k = 0; k < kOrders * 6; ++k) {
                const int kk = (t % 2 == 0) ? k : kOrders * 6 - 1 - k;
                // Each thread writes to its own row, sized beforehand, so the table is the only
                // thing they contend for.
                seen[t][kk] = &table.Get(kGeoms[kk % 6], kk / 6);
            }
        });
    go.store(1);
    for (auto& th : threads)
        th.join();
    // Equal pointers mean that threads asking for the same rule at once got one object and not a
    // copy each.
    for (int t = 1; t < kThreads; ++t)
        EXPECT_EQ(seen[t], seen[0]);
    // Later lookups must still return the same addresses, so filling the table may not move rules
    // already handed out.
    for (int k = 0; k < kOrders * 6; ++k)
        EXPECT_EQ(seen[0][k], &table.Get(kGeoms[k % 6], k / 6));
}

TEST(IntegrationRules, UnsupportedRequestsAreRefused) {
    EXPECT_THROW(IntRules.Get(Geometry::PYRAMID, 2), ErrorException);
    EXPECT_THROW(IntRules.Get(42, 2), ErrorException);
    // Here the refusal comes from the constructor, because 7 is not an accepted one-dimensional
    // rule type.
    EXPECT_THROW(IntegrationRules(0, 7), ErrorException);
}
