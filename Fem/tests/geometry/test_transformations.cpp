// Isoparametric maps (straight and second-order), their orders, and the inverse map.
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/linalg/vector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace fem;

namespace test_transformations {

// A map of geometry g and order k whose nodes are the reference nodes pushed through a smooth
// nonlinear map (so that second-order elements are genuinely curved), in space dimension sdim.
IsoparametricTransformation MakeMap(Geometry::Type g, int order, double bend) {
    IsoparametricTransformation T;
    T.SetGeometry(g, order);
    const auto& nodes = GeometryBasis::Nodes(g, order);
    const int dim = Geometry::Dimension[g];
    // The reference points at T's own node matrix, so filling pm below defines the map directly.
    // It holds one column per node and one row per space dimension.
    DenseMatrix& pm = T.GetPointMat();
    pm.SetSize(dim, static_cast<int>(nodes.size()));
    for (size_t k = 0; k < nodes.size(); ++k) {
        const double x = nodes[k][0], y = nodes[k][1], z = nodes[k][2];
        // With bend 0 the map is affine and its Jacobian determinant is 2.94 in 2-D and 1.2 * 2.94
        // = 3.528 in 3-D, so elements keep a positive orientation. The bend terms are quadratic:
        // second-order nodes reproduce them, while first-order nodes just interpolate them, so
        // bend * y * y becomes bend * y between vertices at 0 and 1.
        const double p[3] = {1.0 + 2.0 * x + 0.3 * y + bend * y * y, -0.5 + 0.2 * x + 1.5 * y + bend * x * z,
                             0.1 * x + 0.2 * y + 1.2 * z + bend * x * x};
        // Components of p past the element's dimension are dropped, which keeps the Jacobian
        // square.
        for (int d = 0; d < dim; ++d)
            pm(d, static_cast<int>(k)) = p[d];
    }
    return T;
}

const Geometry::Type kGeoms[] = {Geometry::SEGMENT, Geometry::TRIANGLE, Geometry::SQUARE,
                                 Geometry::TETRAHEDRON, Geometry::CUBE};

TEST(IsoparametricTransformation, JacobianMatchesDifferenceQuotients) {
    std::mt19937 rng(5);
    // Three coordinates of at most 0.3 sum to at most 0.9, so the point lies inside the
    // tetrahedron as well as the cube, with room for the difference step.
    std::uniform_real_distribution<double> u(0.05, 0.3);
    for (Geometry::Type g : kGeoms)
        for (int order = 1; order <= 2; ++order) {
            IsoparametricTransformation T = MakeMap(g, order, 0.2);
            const int dim = Geometry::Dimension[g];
            IntegrationPoint ip;
            ip.Set3(u(rng), u(rng), u(rng));
            // The integration point has to be set before Jacobian and Weight are read, since both
            // are evaluated at it.
            T.SetIntPoint(&ip);
            // J is a copy, so it stays fixed while T is used for the shifted points below.
            const DenseMatrix J = T.Jacobian();
            ASSERT_EQ(J.Height(), dim);
            ASSERT_EQ(J.Width(), dim);
            // The map is at most quadratic along each coordinate, so a central difference has no
            // truncation error. What remains is rounding, about 1e-16 / 1e-6 = 1e-10, well under
            // the 1e-8 tolerance.
            const double h = 1e-6;
            Vector xp, xm;
            for (int c = 0; c < dim; ++c) {
                IntegrationPoint a = ip, b = ip;
                (c == 0 ? a.x : c == 1 ? a.y : a.z) += h;
                (c == 0 ? b.x : c == 1 ? b.y : b.z) -= h;
                T.Transform(a, xp);
                T.Transform(b, xm);
                for (int r = 0; r < dim; ++r)
                    EXPECT_NEAR(J(r, c), (xp(r) - xm(r)) / (2 * h), 1e-8) << Geometry::Name[g];
            }
            EXPECT_NEAR(T.Weight(), J.Det(), 1e-14);
        }
}

// The geometry basis is nodal (1 at its own node, 0 at the others), sums to one with derivatives
// summing to zero, and on the segment, square and cube is the product of the 1-D Lagrange
// polynomials through 0, 1 (and 1/2 at order 2) of the node's coordinates.
TEST(GeometryBasis, NodalPartitionOfUnityAndTensorProducts) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (Geometry::Type g : kGeoms)
        for (int order = 1; order <= 2; ++order) {
            SCOPED_TRACE(std::string(Geometry::Name[g]) + " order " + std::to_string(order));
            const auto& nodes = GeometryBasis::Nodes(g, order);
            const int n = static_cast<int>(nodes.size()), dim = Geometry::Dimension[g];
            // Derivatives are stored by direction: that of function j along c sits at j + n * c.
            // Three directions are allocated whatever the dimension, and the checks read the first
            // dim of them.
            std::vector<double> shape(n), dshape(static_cast<size_t>(n) * 3);
            for (int k = 0; k < n; ++k) {
                GeometryBasis::Eval(g, order, nodes[k].data(), shape.data(), dshape.data());
                for (int j = 0; j < n; ++j)
                    EXPECT_NEAR(shape[j], j == k ? 1.0 : 0.0, 1e-14) << "node " << k << ", function " << j;
            }
            const bool tensor = g == Geometry::SEGMENT || g == Geometry::SQUARE || g == Geometry::CUBE;
            for (int trial = 0; trial < 5; ++trial) {
                double xi[3] = {u(rng), u(rng), u(rng)};
                if (g == Geometry::TRIANGLE || g == Geometry::TETRAHEDRON) {
                    // inside the simplex
                    const double scale = 1.0 / (1.0 + xi[0] + xi[1] + xi[2]);
                    // Dividing by one plus the sum keeps the sum below 1. For example (0.9, 0.6,
                    // 0.5) is divided by 3 and becomes (0.3, 0.2, 0.167), with sum 0.667. On the
                    // triangle the third coordinate also enters the divisor, which just pulls the
                    // point further in.
                    for (double& x : xi)
                        x *= scale;
                }
                GeometryBasis::Eval(g, order, xi, shape.data(), dshape.data());
                double sum = 0.0, dsum[3] = {0.0, 0.0, 0.0};
                for (int j = 0; j < n; ++j) {
                    sum += shape[j];
                    for (int c = 0; c < dim; ++c)
                        dsum[c] += dshape[j + n * c];
                }
                EXPECT_NEAR(sum, 1.0, 1e-14);
                for (int c = 0; c < dim; ++c)
                    EXPECT_NEAR(dsum[c], 0.0, 1e-13);
                // The simplex functions are not products of 1-D polynomials, so their checks end
                // here.
                if (!tensor) continue;
                // ℓ_a(t) through the points {0, 1} or {0, 1, 1/2}, and its derivative.
                auto lagrange = [order](double a, double t, double& d) {
                    // The midpoint comes last so that the loops up to order use {0, 1} at order 1
                    // and all three points at order 2.
                    const double pts[3] = {0.0, 1.0, 0.5};
                    double v = 1.0;
                    d = 0.0;
                    for (int m = 0; m <= order; ++m) {
                        // Exact comparison works because 0, 1 and 0.5 are represented exactly in
                        // binary.
                        if (pts[m] == a) continue;
                        // Product rule: each term differentiates the factor of point m and keeps
                        // the others. For order 2, a = 0 and t = 0.25, the terms are -1 * 0.5 and
                        // -2 * 0.75, so d = -2, while v = 0.75 * 0.5 = 0.375. This agrees with 1 -
                        // 3t + 2t².
                        double term = 1.0 / (a - pts[m]);
                        for (int l = 0; l <= order; ++l)
                            if (pts[l] != a && l != m) term *= (t - pts[l]) / (a - pts[l]);
                        d += term;
                        v *= (t - pts[m]) / (a - pts[m]);
                    }
                    return v;
                };
                for (int j = 0; j < n; ++j) {
                    double v[3], d[3];
                    for (int c = 0; c < dim; ++c)
                        v[c] = lagrange(nodes[j][c], xi[c], d[c]);
                    double expected = 1.0;
                    for (int c = 0; c < dim; ++c)
                        expected *= v[c];
                    EXPECT_NEAR(shape[j], expected, 1e-14) << "function " << j;
                    for (int c = 0; c < dim; ++c) {
                        // The derivative along c takes the 1-D derivative in that direction and
                        // the plain values in the others.
                        double e = d[c];
                        for (int o = 0; o < dim; ++o)
                            if (o != c) e *= v[o];
                        EXPECT_NEAR(dshape[j + n * c], e, 1e-13) << "function " << j << ", direction " << c;
                    }
                }
            }
        }
}

TEST(IsoparametricTransformation, OrdersOfPkAndQkMaps) {
    struct Case {
        Geometry::Type g;
        int k, order, orderJ, orderW;
    };
    // The expected values follow two patterns in dimension d. For simplices the Jacobian has order
    // k-1 and the weight (k-1)d; for tensor elements they are k and kd-1. The order 2 cube thus
    // gives 2 * 3 - 1 = 5.
    for (Case c : {Case{Geometry::TRIANGLE, 1, 1, 0, 0}, Case{Geometry::TRIANGLE, 2, 2, 1, 2},
                   Case{Geometry::TETRAHEDRON, 2, 2, 1, 3}, Case{Geometry::SQUARE, 1, 1, 1, 1},
                   Case{Geometry::SQUARE, 2, 2, 2, 3}, Case{Geometry::CUBE, 1, 1, 1, 2},
                   Case{Geometry::CUBE, 2, 2, 2, 5}}) {
        // Bend 0 places the nodes on an affine map, yet the expected orders are those of the full
        // polynomial space: they depend on geometry and order, not on where the nodes lie.
        IsoparametricTransformation T = MakeMap(c.g, c.k, 0.0);
        EXPECT_EQ(T.Order(), c.order) << Geometry::Name[c.g] << c.k;
        EXPECT_EQ(T.OrderJ(), c.orderJ) << Geometry::Name[c.g] << c.k;
        EXPECT_EQ(T.OrderW(), c.orderW) << Geometry::Name[c.g] << c.k;
    }
    // Gradient orders: Pk (k−1)(d−1)+p−1, Qk k(d−1)+p−1, here for elements of order 3.
    H1_FECollection h1(3, 3);
    IsoparametricTransformation tet2 = MakeMap(Geometry::TETRAHEDRON, 2, 0.0);
    IsoparametricTransformation hex1 = MakeMap(Geometry::CUBE, 1, 0.0);
    // Both gradient orders come to 4: the quadratic tetrahedron and the trilinear cube each add 2
    // to p - 1 = 2.
    EXPECT_EQ(tet2.OrderGrad(h1.FiniteElementForGeometry(Geometry::TETRAHEDRON)), 1 * 2 + 3 - 1);
    EXPECT_EQ(hex1.OrderGrad(h1.FiniteElementForGeometry(Geometry::CUBE)), 1 * 2 + 3 - 1);
    // Identity map of the reference element.
    IsoparametricTransformation I;
    I.SetIdentityTransformation(Geometry::TETRAHEDRON);
    IntegrationPoint ip;
    ip.Set3(0.1, 0.2, 0.3);
    Vector x;
    I.Transform(ip, x);
    // Compared without a tolerance: the identity map has to return these coordinates bit for bit.
    EXPECT_EQ(x(0), 0.1);
    EXPECT_EQ(x(2), 0.3);
}

TEST(InverseElementTransformation, RecoversPointsInsideOnAndOutsideElements) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (Geometry::Type g : kGeoms)
        for (int order = 1; order <= 2; ++order)
            for (int guess :
                 {InverseElementTransformation::ClosestPhysNode, InverseElementTransformation::Center}) {
                SCOPED_TRACE(std::string(Geometry::Name[g]) + " order " + std::to_string(order) + " guess " +
                             std::to_string(guess));
                // Order 1 gets an affine map and order 2 a mildly curved one. With bend 0.15 the
                // 3-D determinant stays above 2 * 1.77 - 0.6 * 0.42 = 3.288 over the unit cube, so
                // the map does not fold there.
                IsoparametricTransformation T = MakeMap(g, order, order == 2 ? 0.15 : 0.0);
                // The inverse is given T by address, so T has to outlive it.
                InverseElementTransformation inv(&T);
                inv.SetInitialGuessType(static_cast<InverseElementTransformation::InitGuessType>(guess));
                Vector x;
                for (int trial = 0; trial < 20; ++trial) {
                    IntegrationPoint ref, found;
                    ref.Set3(u(rng), u(rng), u(rng));
                    if (trial < 4) { // on the boundary: a vertex or an edge midpoint
                        const IntegrationRule* v = Geometries.GetVertices(g);
                        // The modulo wraps around for shapes with few vertices: on a segment,
                        // trial 1 pairs vertex 1 with vertex 0. Trial 0 then replaces its midpoint
                        // with the vertex itself.
                        const IntegrationPoint& a = v->IntPoint(trial % v->GetNPoints());
                        const IntegrationPoint& b = v->IntPoint((trial + 1) % v->GetNPoints());
                        ref.Set3(0.5 * (a.x + b.x), 0.5 * (a.y + b.y), 0.5 * (a.z + b.z));
                        if (trial == 0) ref = a;
                    }
                    const int dim = Geometry::Dimension[g];
                    // Unused coordinates are cleared because all three are compared with the
                    // recovered point below.
                    if (dim < 3) ref.z = 0.0;
                    if (dim < 2) ref.y = 0.0;
                    // Fold the random point into the reference element.
                    if (g == Geometry::TRIANGLE && ref.x + ref.y > 1) ref.Set3(1 - ref.x, 1 - ref.y, 0);
                    if (g == Geometry::TETRAHEDRON) {
                        // Halving repeats until the point fits: (0.9, 0.8, 0.7) has sum 2.4, then
                        // 1.2, then 0.6. The strict comparison leaves boundary points with sum
                        // exactly 1 where they are.
                        while (ref.x + ref.y + ref.z > 1)
                            ref.Set3(ref.x / 2, ref.y / 2, ref.z / 2);
                    }
                    T.Transform(ref, x);
                    ASSERT_EQ(inv.Transform(x, found), InverseElementTransformation::Inside)
                        << "trial " << trial << " ref " << ref.x << " " << ref.y << " " << ref.z << " found "
                        << found.x << " " << found.y << " " << found.z;
                    EXPECT_NEAR(found.x, ref.x, 1e-12);
                    EXPECT_NEAR(found.y, ref.y, 1e-12);
                    EXPECT_NEAR(found.z, ref.z, 1e-12);
                }
                // A point well outside: reported outside, the iterate clipped onto the element.
                IntegrationPoint far, found;
                // Each coordinate exceeds 1, so the point stays outside every geometry tested even
                // after the unused ones are zeroed. Transform simply evaluates the map's
                // polynomials beyond the reference element.
                far.Set3(1.6, 1.5, 1.4);
                if (Geometry::Dimension[g] < 3) far.z = 0.0;
                if (Geometry::Dimension[g] < 2) far.y = 0.0;
                T.Transform(far, x);
                EXPECT_EQ(inv.Transform(x, found), InverseElementTransformation::Outside);
                EXPECT_TRUE(Geometry::CheckPoint(g, found, 1e-12));
                // Without projection, Newton follows the map outside and finds the reference point.
                if (order == 1) {
                    // The same inverse object is switched to another solver and given the same x.
                    // At order 1 the map is affine here, so the exterior reference point is its
                    // unique preimage.
                    inv.SetSolverType(InverseElementTransformation::Newton);
                    EXPECT_EQ(inv.Transform(x, found), InverseElementTransformation::Outside);
                    EXPECT_NEAR(found.x, far.x, 1e-12);
                }
            }
}

TEST(InverseElementTransformation, SmallElementsAwayFromTheOriginAreInverted) {
    // A tetrahedron of edge h placed at (1, 1, 1): the mapped point is only exact to the rounding of its
    // coordinates (about 1e-16), which is more than a tolerance scaled by the element's size alone.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (double h : {1e-2, 1e-4, 1e-6}) {
        IsoparametricTransformation T;
        T.SetGeometry(Geometry::TETRAHEDRON, 1);
        DenseMatrix& P = T.GetPointMat();
        P.SetSize(3, 4);
        const double corner[4][3] = {{0, 0, 0}, {1, 0.1, 0}, {0.2, 1, 0.1}, {0, 0.3, 1}};
        // The offset differs by coordinate, so vertex 0 lands at (1, 1.3, 1.6) and the others lie
        // within a distance of order h from it.
        for (int v = 0; v < 4; ++v)
            for (int c = 0; c < 3; ++c)
                P(c, v) = 1.0 + 0.3 * c + h * corner[v][c];
        // The nodes were written straight into T's matrix, so Reset comes after the last of those
        // writes and before the first evaluation.
        T.Reset();
        for (int guess :
             {InverseElementTransformation::ClosestRefNode, InverseElementTransformation::Center}) {
            InverseElementTransformation inv(&T);
            inv.SetInitialGuessType(static_cast<InverseElementTransformation::InitGuessType>(guess));
            int inside = 0;
            for (int trial = 0; trial < 200; ++trial) {
                double s[3] = {u(rng), u(rng), u(rng)};
                // The gaps between sorted numbers give a point of the tetrahedron: (0.2, 0.5, 0.9)
                // yields (0.2, 0.3, 0.4). None is negative and their sum is the largest number
                // drawn, at most 1.
                std::sort(s, s + 3);
                IntegrationPoint ref, found;
                ref.Set3(s[0], s[1] - s[0], s[2] - s[1]);
                Vector x;
                T.Transform(ref, x);
                if (inv.Transform(x, found) == InverseElementTransformation::Inside) ++inside;
                // Rounding of about 2e-16 in x is magnified by 1/h on the way back to reference
                // coordinates. At h = 1e-6 that is about 2e-10, which the tolerance of 1e-6
                // covers.
                EXPECT_NEAR(found.x, ref.x, 1e-6) << "h " << h;
            }
            // Hits are counted so that a failure gives one message per size and starting guess,
            // not one per trial.
            EXPECT_EQ(inside, 200) << "h " << h << " guess " << guess;
        }
    }
}

TEST(InverseElementTransformation, SurfaceElementsUseLeastSquares) {
    // A curved quadrilateral and a straight triangle in 3-D: points on them are recovered, and a point
    // off the surface comes back as the foot of its least-squares projection.
    for (Geometry::Type g : {Geometry::TRIANGLE, Geometry::SQUARE}) {
        IsoparametricTransformation T;
        const int order = g == Geometry::SQUARE ? 2 : 1;
        T.SetGeometry(g, order);
        const auto& nodes = GeometryBasis::Nodes(g, order);
        DenseMatrix& pm = T.GetPointMat();
        // Three rows for a two-dimensional geometry make the Jacobian 3 by 2, so it has no
        // ordinary inverse.
        pm.SetSize(3, static_cast<int>(nodes.size()));
        for (size_t k = 0; k < nodes.size(); ++k) {
            const double x = nodes[k][0], y = nodes[k][1];
            pm(0, static_cast<int>(k)) = x + 0.2 * y;
            pm(1, static_cast<int>(k)) = y;
            // The triangle lies in a plane, while the product term twists the square. At (0.3,
            // 0.4) the square's height is 0.09 + 0.024 = 0.114.
            pm(2, static_cast<int>(k)) = 0.3 * x + (order == 2 ? 0.2 * x * y : 0.0);
        }
        InverseElementTransformation inv(&T);
        IntegrationPoint ref, found;
        ref.Set3(0.3, 0.4, 0.0);
        Vector x;
        T.Transform(ref, x);
        ASSERT_EQ(inv.Transform(x, found), InverseElementTransformation::Inside) << Geometry::Name[g];
        EXPECT_NEAR(found.x, 0.3, 1e-12);
        EXPECT_NEAR(found.y, 0.4, 1e-12);
        if (order == 1) {
            // Off the plane along its normal: the same reference point.
            T.SetIntPoint(&ref);
            Vector n;
            // For this triangle the Jacobian columns are (1, 0, 0.3) and (0.2, 1, 0), and their
            // normal is (-0.3, 0.06, 1) up to sign. It is perpendicular to both columns, so moving
            // x along it leaves the least-squares solution unchanged. Its length does not matter.
            CalcOrtho(T.Jacobian(), n);
            for (int c = 0; c < 3; ++c)
                x(c) += 0.1 * n(c);
            // The returned status is not checked for a point off the surface; the test compares
            // just the recovered coordinates.
            inv.Transform(x, found);
            EXPECT_NEAR(found.x, 0.3, 1e-12);
            EXPECT_NEAR(found.y, 0.4, 1e-12);
        }
    }
}
} // namespace test_transformations
