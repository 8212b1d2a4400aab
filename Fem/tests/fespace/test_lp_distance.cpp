// Element Lp distances between grid functions, summed over the elements of a box and compared with
// the exact integrals of fields that the spaces hold exactly.
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace fem::test {
namespace {

struct Fields {
    std::function<void(const Vector&, Vector&)> a, b;
};

// Sum over elements of d_e^p, against the exact ∫ ‖a − b‖^p over the unit box.
double SumOfPowers(double p, GridFunction& a, GridFunction& b) {
    double s = 0.0;
    for (int e = 0; e < a.FESpace()->GetNE(); e++)
        s += std::pow(ComputeElementLpDistance(p, e, a, b), p);
    return s;
}

TEST(GridFunctionLpDistance, SumsToTheExactIntegral) {
    // Scalar: a = x + 2, b = y, so ‖a − b‖ = x − y + 2 > 0: ∫ = 2 (p = 1), 25/6 (p = 2).
    // Vector: a = (y, x) in vector H1_1, ND_1 on quadrilaterals or ND_2 on triangles, b = 0:
    // ∫ (x² + y²) = 2/3 (p = 2).
    struct Case {
        Geometry::Type g;
        const char* family; // "H1", "VH1" (vdim 2), "ND"
    };
    for (const Case& c :
         {Case{Geometry::TRIANGLE, "H1"}, Case{Geometry::SQUARE, "H1"}, Case{Geometry::TRIANGLE, "VH1"},
          Case{Geometry::SQUARE, "ND"}, Case{Geometry::TRIANGLE, "ND"}}) {
        auto mesh = MakeBox(c.g, {3, 7, 0.0});
        const std::string fam = c.family;
        std::unique_ptr<FiniteElementCollection> fec;
        if (fam == "ND") {
            fec = std::make_unique<ND_FECollection>(c.g == Geometry::TRIANGLE ? 2 : 1, 2);
        } else {
            fec = std::make_unique<H1_FECollection>(1, 2);
        }
        FiniteElementSpace fes(mesh.get(), fec.get(), fam == "VH1" ? 2 : 1);
        GridFunction a(&fes), b(&fes);
        if (fam == "H1") {
            FunctionCoefficient fa([](const Vector& x) { return x(0) + 2.0; });
            FunctionCoefficient fb([](const Vector& x) { return x(1); });
            a.ProjectCoefficient(fa);
            b.ProjectCoefficient(fb);
            EXPECT_NEAR(SumOfPowers(1.0, a, b), 2.0, 1e-12) << fam << " " << int(c.g);
            EXPECT_NEAR(SumOfPowers(2.0, a, b), 25.0 / 6.0, 1e-12) << fam << " " << int(c.g);
            // The largest pointwise distance is reached at the corner (1, 0): 3.
            double mx = 0.0;
            for (int e = 0; e < fes.GetNE(); e++)
                mx = std::max(mx, ComputeElementLpDistance(INFINITY, e, a, b));
            EXPECT_LE(mx, 3.0 + 1e-12);
            EXPECT_GT(mx, 2.5);
        } else {
            VectorFunctionCoefficient fa(2, [](const Vector& x, Vector& v) {
                v(0) = x(1);
                v(1) = x(0);
            });
            a.ProjectCoefficient(fa);
            b = 0.0;
            EXPECT_NEAR(SumOfPowers(2.0, a, b), 2.0 / 3.0, 1e-12) << fam << " " << int(c.g);
            EXPECT_NEAR(SumOfPowers(2.0, b, a), 2.0 / 3.0, 1e-12) << fam << " " << int(c.g);
        }
        EXPECT_EQ(ComputeElementLpDistance(1.0, 0, a, a), 0.0);
    }
}

TEST(GridFunctionLpDistance, BadArgumentsAreRefused) {
    auto mesh = MakeBox(Geometry::SQUARE, {2, 0, 0.0});
    H1_FECollection h1(1, 2);
    ND_FECollection nd(1, 2);
    FiniteElementSpace fs(mesh.get(), &h1), fv(mesh.get(), &nd);
    GridFunction a(&fs), b(&fs), v(&fv);
    a = 1.0;
    b = 0.0;
    v = 0.0;
    EXPECT_THROW(ComputeElementLpDistance(2.0, 4, a, b), ErrorException);
    EXPECT_THROW(ComputeElementLpDistance(2.0, -1, a, b), ErrorException);
    EXPECT_THROW(ComputeElementLpDistance(0.0, 0, a, b), ErrorException);
    EXPECT_THROW(ComputeElementLpDistance(NAN, 0, a, b), ErrorException);
    EXPECT_THROW(ComputeElementLpDistance(2.0, 0, a, v), ErrorException);
    EXPECT_NEAR(ComputeElementLpDistance(2.0, 0, a, b), 0.5, 1e-14); // sqrt(area 1/4)
}

} // namespace
} // namespace fem::test
