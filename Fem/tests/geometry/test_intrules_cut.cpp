// Cut-cell rules: volume and surface rules on the zero level set of a coefficient, checked against
// the closed-form moments of balls, disks, spheres and circles cut from Cartesian meshes.
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/intrules_cut.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace fem;

namespace test_intrules_cut {

// ∫ over the unit sphere S^{d-1} of Π x_i^{2 a_i}: 2 Π Γ(a_i + 1/2) / Γ(Σ a_i + d/2).
double SphereMoment(const std::vector<int>& e) {
    double num = 2.0, s = 0.0;
    for (int p : e) {
        if (p % 2) return 0.0;
        num *= std::tgamma(p / 2 + 0.5);
        s += p / 2 + 0.5;
    }
    return num / std::tgamma(s);
}

// Exact moments of (x - c)^e over the ball (volume) or its boundary (surface) of radius R.
double BallMoment(const std::vector<int>& e, double R, bool surface) {
    const int d = int(e.size());
    int deg = 0;
    for (int p : e)
        deg += p;
    const double S = SphereMoment(e);
    return surface ? S * std::pow(R, deg + d - 1) : S * std::pow(R, deg + d) / (deg + d);
}

struct Sums {
    std::vector<std::vector<int>> exps; // every monomial of total degree ≤ order
    std::vector<double> vol, surf;
};

// Integrates every monomial (x - c)^e of total degree ≤ order over {φ > 0} and {φ = 0} of a mesh.
Sums Integrate(Mesh& mesh, LevelSetIntegrationRules& rules, const double* c, int order) {
    const int dim = mesh.Dimension();
    Sums s;
    for (int a = 0; a <= order; a++)
        for (int b = 0; b <= (dim > 1 ? order - a : 0); b++)
            for (int k = 0; k <= (dim > 2 ? order - a - b : 0); k++) {
                std::vector<int> e{a};
                if (dim > 1) e.push_back(b);
                if (dim > 2) e.push_back(k);
                s.exps.push_back(e);
            }
    s.vol.assign(s.exps.size(), 0.0);
    s.surf.assign(s.exps.size(), 0.0);
    std::vector<double> pw(3 * (order + 1));
    auto add = [&](std::vector<double>& acc, const Vector& x, double w) {
        for (int d = 0; d < dim; d++) {
            pw[d * (order + 1)] = 1.0;
            for (int k = 1; k <= order; k++)
                pw[d * (order + 1) + k] = pw[d * (order + 1) + k - 1] * (x[d] - c[d]);
        }
        for (size_t m = 0; m < s.exps.size(); m++) {
            double f = w;
            for (int d = 0; d < dim; d++)
                f *= pw[d * (order + 1) + s.exps[m][d]];
            acc[m] += f;
        }
    };
    IntegrationRule ir, sir;
    Vector x, sw;
    for (int e = 0; e < mesh.GetNE(); e++) {
        ElementTransformation& T = *mesh.GetElementTransformation(e);
        rules.GetVolumeIntegrationRule(T, ir);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            T.Transform(ip, x);
            add(s.vol, x, ip.weight * T.Weight());
        }
        rules.GetSurfaceIntegrationRule(T, sir);
        rules.GetSurfaceWeights(T, sir, sw);
        for (int q = 0; q < sir.GetNPoints(); q++) {
            T.Transform(sir.IntPoint(q), x);
            add(s.surf, x, sw[q]);
        }
    }
    return s;
}

double Ball(const Vector& x, const double* c, double R) {
    double r2 = 0.0;
    for (int d = 0; d < x.Size(); d++)
        r2 += (x[d] - c[d]) * (x[d] - c[d]);
    return R * R - r2;
}


// A ball inside a box of hexahedra, off the element planes: every monomial up to the rule's order
// over the ball and over its sphere, to 1e-10 of the closed form.
TEST(LevelSetIntegrationRules, BallAndSphereMomentsUpToTheOrder) {
    struct Case {
        int n;          // elements per direction of [0, 2]^3
        double c[3], R; // ball
        int order, ls_order;
    };
    const Case cases[] = {{5, {1.0, 1.0, 1.0}, 0.7, 8, 2},
                          {4, {1.03, 0.96, 1.07}, 0.81, 10, 2},
                          {3, {0.98, 1.02, 1.01}, 0.55, 9, 3}};
    for (const Case& k : cases) {
        Mesh mesh = Mesh::MakeCartesian3D(k.n, k.n, k.n, Element::HEXAHEDRON, 2.0, 2.0, 2.0);
        FunctionCoefficient phi([&](const Vector& x) { return Ball(x, k.c, k.R); });
        LevelSetIntegrationRules rules(k.order, phi, k.ls_order);
        EXPECT_EQ(rules.GetOrder(), k.order);
        EXPECT_EQ(rules.GetLSOrder(), k.ls_order);
        const Sums s = Integrate(mesh, rules, k.c, k.order);
        for (size_t m = 0; m < s.exps.size(); m++) {
            const auto& e = s.exps[m];
            const std::string what = "order " + std::to_string(k.order) + ", exponents (" +
                                     std::to_string(e[0]) + "," + std::to_string(e[1]) + "," +
                                     std::to_string(e[2]) + ")";
            EXPECT_NEAR(s.vol[m], BallMoment(e, k.R, false), 1e-10) << "volume, " << what;
            EXPECT_NEAR(s.surf[m], BallMoment(e, k.R, true), 1e-10) << "surface, " << what;
        }
    }
}

// A disk in a rectangle of quadrilaterals with unequal sides, and the outside of a disk (a negated
// level set): moments of the region and of the circle.
TEST(LevelSetIntegrationRules, DiskAndCircleMomentsOnQuadrilaterals) {
    const double c[2] = {1.03, 0.91}, R = 0.62;
    const double area = 2.0 * 1.8;
    for (const bool outside : {false, true}) {
        Mesh mesh = Mesh::MakeCartesian2D(7, 6, Element::QUADRILATERAL, false, 2.0, 1.8);
        FunctionCoefficient phi([&](const Vector& x) { return (outside ? -1.0 : 1.0) * Ball(x, c, R); });
        const int order = 7;
        LevelSetIntegrationRules rules(order, phi, 2);
        const Sums s = Integrate(mesh, rules, c, order);
        for (size_t m = 0; m < s.exps.size(); m++) {
            const auto& e = s.exps[m];
            double vol = BallMoment(e, R, false);
            if (outside) {
                // ∫ over the rectangle minus ∫ over the disk.
                double box = 1.0;
                const double lo[2] = {0.0, 0.0}, hi[2] = {2.0, 1.8};
                for (int d = 0; d < 2; d++)
                    box *= (std::pow(hi[d] - c[d], e[d] + 1) - std::pow(lo[d] - c[d], e[d] + 1)) / (e[d] + 1);
                vol = box - vol;
            }
            const std::string what = std::string(outside ? "outside" : "inside") + ", exponents (" +
                                     std::to_string(e[0]) + "," + std::to_string(e[1]) + ")";
            EXPECT_NEAR(s.vol[m], vol, 1e-10) << what;
            EXPECT_NEAR(s.surf[m], BallMoment(e, R, true), 1e-10) << what;
        }
        if (!outside) {
            EXPECT_LT(s.vol[0], area);
        }
    }
}

// Elements wholly inside get the standard rule of the order, wholly outside an empty rule; neither
// has surface points. On a segment the surface rule is the root with unit weight.
TEST(LevelSetIntegrationRules, UncutElementsAndSegments) {
    Mesh mesh = Mesh::MakeCartesian2D(3, 1, Element::QUADRILATERAL, false, 3.0, 1.0);
    FunctionCoefficient phi([](const Vector& x) { return 1.5 - x[0]; }); // cuts the middle element
    LevelSetIntegrationRules rules(5, phi, 1);
    IntegrationRule ir, sir;
    const IntegrationRule& standard = IntRules.Get(Geometry::SQUARE, 5);
    int inside = -1, outside = -1;
    for (int e = 0; e < 3; e++) {
        ElementTransformation& T = *mesh.GetElementTransformation(e);
        T.SetIntPoint(&Geometries.GetCenter(Geometry::SQUARE));
        Vector x;
        T.Transform(Geometries.GetCenter(Geometry::SQUARE), x);
        rules.GetVolumeIntegrationRule(T, ir);
        rules.GetSurfaceIntegrationRule(T, sir);
        if (x[0] > 1.0 && x[0] < 2.0) continue;
        EXPECT_EQ(sir.GetNPoints(), 0);
        if (x[0] < 1.0) {
            inside = e;
            ASSERT_EQ(ir.GetNPoints(), standard.GetNPoints());
            for (int q = 0; q < ir.GetNPoints(); q++) {
                EXPECT_EQ(ir.IntPoint(q).x, standard.IntPoint(q).x);
                EXPECT_EQ(ir.IntPoint(q).y, standard.IntPoint(q).y);
                EXPECT_EQ(ir.IntPoint(q).weight, standard.IntPoint(q).weight);
            }
        } else {
            outside = e;
            EXPECT_EQ(ir.GetNPoints(), 0);
        }
    }
    EXPECT_GE(inside, 0);
    EXPECT_GE(outside, 0);

    // Segment [0, 2] in one element, φ = x - 0.6 (exact at ls order 1): ∫_{0.6}^{2} x^k.
    Mesh line = Mesh::MakeCartesian1D(1, 2.0);
    FunctionCoefficient ramp([](const Vector& x) { return x[0] - 0.6; });
    for (int order = 1; order <= 9; order += 4) {
        LevelSetIntegrationRules seg(order, ramp, 1);
        ElementTransformation& T = *line.GetElementTransformation(0);
        seg.GetVolumeIntegrationRule(T, ir);
        for (int k = 0; k <= order; k++) {
            double sum = 0.0;
            Vector x;
            for (int q = 0; q < ir.GetNPoints(); q++) {
                T.SetIntPoint(&ir.IntPoint(q));
                T.Transform(ir.IntPoint(q), x);
                sum += ir.IntPoint(q).weight * T.Weight() * std::pow(x[0], k);
            }
            EXPECT_NEAR(sum, (std::pow(2.0, k + 1) - std::pow(0.6, k + 1)) / (k + 1), 1e-12) << "k = " << k;
        }
        seg.GetSurfaceIntegrationRule(T, sir);
        ASSERT_EQ(sir.GetNPoints(), 1);
        EXPECT_NEAR(sir.IntPoint(0).x, 0.3, 1e-15);
        Vector sw;
        seg.GetSurfaceWeights(T, sir, sw);
        EXPECT_NEAR(sw[0], 1.0, 1e-15);
    }
}

TEST(LevelSetIntegrationRules, BadInputIsRefusedWithTheValue) {
    FunctionCoefficient phi([](const Vector& x) { return x[0] - 0.5; });
    struct Case {
        int order, ls_order;
        const char* text;
    };
    const Case cases[] = {{0, 2, "integration order must be in 1..100, got 0"},
                          {3, 0, "level-set order must be in 1..16, got 0"},
                          {3, 17, "level-set order must be in 1..16, got 17"},
                          {-2, 2, "got -2"}};
    for (const Case& c : cases) {
        try {
            LevelSetIntegrationRules r(c.order, phi, c.ls_order);
            ADD_FAILURE() << "accepted order " << c.order << ", ls order " << c.ls_order;
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }

    IntegrationRule ir;
    Mesh tets = Mesh::MakeCartesian3D(1, 1, 1, Element::TETRAHEDRON);
    LevelSetIntegrationRules rules(2, phi, 2);
    try {
        rules.GetVolumeIntegrationRule(*tets.GetElementTransformation(0), ir);
        ADD_FAILURE() << "a tetrahedron was accepted";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("geometry 4 is not supported"), std::string::npos) << e.what();
    }

    Mesh quads = Mesh::MakeCartesian2D(2, 2, Element::QUADRILATERAL);
    FunctionCoefficient nan(
        [](const Vector& x) { return x[0] > 0.5 ? std::numeric_limits<double>::quiet_NaN() : 1.0; });
    LevelSetIntegrationRules bad(2, nan, 2);
    int refused = 0;
    for (int e = 0; e < quads.GetNE(); e++) {
        try {
            bad.GetVolumeIntegrationRule(*quads.GetElementTransformation(e), ir);
        } catch (const ErrorException& ex) {
            refused++;
            EXPECT_NE(std::string(ex.what()).find("is not finite"), std::string::npos) << ex.what();
        }
    }
    EXPECT_EQ(refused, 2); // the two elements right of x = 0.5
}

// The corner simplex {x + y (+ z) < 1} of a box meshed so that the plane cuts elements in general
// position: every monomial up to the order has the closed form a! b! (c!) / (a + b (+ c) + dim)!, and a
// rule of any order, low orders included, reproduces it to rounding.
TEST(LevelSetIntegrationRules, CornerSimplexMomentsAreExactAtEveryOrder) {
    for (const int dim : {2, 3}) {
        Mesh mesh = dim == 2 ? Mesh::MakeCartesian2D(4, 3, Element::QUADRILATERAL, false, 1.3, 1.2)
                             : Mesh::MakeCartesian3D(4, 3, 5, Element::HEXAHEDRON, 1.3, 1.2, 1.1);
        FunctionCoefficient phi([&](const Vector& x) { return 1.0 - x[0] - x[1] - (dim > 2 ? x[2] : 0.0); });
        for (const int order : {1, 2, 3, 5, 8}) {
            LevelSetIntegrationRules rules(order, phi, 1);
            const double origin[3] = {0.0, 0.0, 0.0};
            const Sums s = Integrate(mesh, rules, origin, order);
            for (size_t m = 0; m < s.exps.size(); m++) {
                const auto& e = s.exps[m];
                int deg = 0;
                double exact = 1.0;
                for (int p : e) {
                    deg += p;
                    exact *= std::tgamma(p + 1.0);
                }
                exact /= std::tgamma(deg + dim + 1.0);
                std::string what =
                    "dim " + std::to_string(dim) + ", order " + std::to_string(order) + ", exponents (";
                for (int p : e)
                    what += std::to_string(p) + ",";
                EXPECT_NEAR(s.vol[m], exact, 1e-14) << what << ")";
            }
            // The face of the simplex on the plane: area √dim / (dim − 1)!.
            EXPECT_NEAR(s.surf[0], std::sqrt(double(dim)) / (dim == 3 ? 2.0 : 1.0), 1e-13)
                << "order " << order;
        }
    }
}

// A ball of radius 0.3, off centre in the unit cube, at the orders of low-order elements (2 and 4, the
// level set interpolated at order 2, which holds it exactly): the rule of a cut element stays small (it
// is not split into thousands of boxes), and the errors of the volume and of the area fall at the rate
// of the Gauss rule under refinement (h^4 and faster for two points per interval).
TEST(LevelSetIntegrationRules, LowOrderBallRulesAreSmallAndConvergeAtTheGaussRate) {
    const double c[3] = {0.51, 0.49, 0.505}, R = 0.3;
    const double volume = 4.0 / 3.0 * M_PI * R * R * R, area = 4.0 * M_PI * R * R;
    FunctionCoefficient phi([&](const Vector& x) { return Ball(x, c, R); });
    for (const int order : {2, 4}) {
        std::vector<double> volErr, areaErr;
        for (const int n : {6, 12, 24}) {
            Mesh mesh = Mesh::MakeCartesian3D(n, n, n, Element::HEXAHEDRON, 1.0, 1.0, 1.0);
            LevelSetIntegrationRules rules(order, phi, 2);
            const int full = IntRules.Get(Geometry::CUBE, order).GetNPoints();
            IntegrationRule ir, sir;
            Vector sw;
            double vol = 0.0, surf = 0.0;
            int largest = 0;
            for (int e = 0; e < mesh.GetNE(); e++) {
                ElementTransformation& T = *mesh.GetElementTransformation(e);
                rules.GetVolumeIntegrationRule(T, ir);
                rules.GetSurfaceIntegrationRule(T, sir);
                rules.GetSurfaceWeights(T, sir, sw);
                largest = std::max(largest, ir.GetNPoints());
                for (int q = 0; q < ir.GetNPoints(); q++) {
                    T.SetIntPoint(&ir.IntPoint(q));
                    vol += ir.IntPoint(q).weight * T.Weight();
                }
                for (int q = 0; q < sw.Size(); q++)
                    surf += sw[q];
            }
            EXPECT_LE(largest, 40 * full) << "order " << order << ", n = " << n;
            volErr.push_back(std::abs(vol - volume) / volume);
            areaErr.push_back(std::abs(surf - area) / area);
        }
        for (const auto* err : {&volErr, &areaErr}) {
            const char* what = err == &volErr ? "volume" : "area";
            EXPECT_LT((*err)[2], 1e-5) << what << ", order " << order;
            // Over the last refinement (the sphere resolved): at least the rate 3.5.
            EXPECT_LT((*err)[2], (*err)[1] / 11.0)
                << what << ", order " << order << ": " << (*err)[1] << " -> " << (*err)[2];
        }
    }
}
} // namespace test_intrules_cut
