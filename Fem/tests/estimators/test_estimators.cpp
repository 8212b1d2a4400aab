// Both flux estimators: exactly zero for fields whose flux lies in the recovery space, positive
// otherwise, convergent at the rate of the energy error with a bounded effectivity, and cached per
// mesh sequence.
#include "Fem/tests/estimators/estimators_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace fem::test {
namespace {

enum class Kind { Kelly, LSZZ };

const char* KindName(Kind k) {
    return k == Kind::Kelly ? "Kelly" : "least-squares ZZ";
}

/// An estimator of the given kind over a solution, with the flux space Kelly needs.
struct Estimator {
    std::unique_ptr<L2_FECollection> flux_fec;
    std::unique_ptr<FiniteElementSpace> flux_fes;
    std::unique_ptr<ErrorEstimator> est;

    Estimator(Kind kind, BilinearFormIntegrator& integ, Solution& s) {
        if (kind == Kind::Kelly) {
            const int dim = s.mesh->Dimension();
            flux_fec = std::make_unique<L2_FECollection>(s.fec->GetOrder(), dim);
            flux_fes = std::make_unique<FiniteElementSpace>(s.mesh.get(), flux_fec.get(), dim);
            est = std::make_unique<KellyErrorEstimator>(integ, *s.u, *flux_fes);
        } else {
            est = std::make_unique<LSZienkiewiczZhuEstimator>(integ, *s.u);
        }
    }
};

/// A smooth bending of the unit box that keeps simplices straight (only vertices move).
void Bend(Mesh& mesh) {
    mesh.Transform([](const Vector& x, Vector& y) {
        y = x;
        y(0) += 0.08 * std::sin(2.0 * x.Sum());
        if (x.Size() > 1) y(1) += 0.06 * std::cos(3.0 * x(0));
    });
}

/// A polynomial in the recovery space: total degree p on simplices, degree p per direction on
/// tensor elements (whose meshes stay axis-aligned, so the flux stays in that space).
double RecoverablePolynomial(const Vector& x, int p, bool tensor) {
    const double y = x.Size() > 1 ? x(1) : 0.0, z = x.Size() > 2 ? x(2) : 0.0;
    if (tensor)
        return std::pow(0.5 + x(0), p) * std::pow(1.2 - 0.7 * y, p) * std::pow(0.3 + z, p) + 0.4 * x(0);
    return std::pow(0.2 + 0.5 * x(0) - 0.4 * y + 0.3 * z, p) + 0.6 * std::pow(x(0) + 0.5 * y - 0.2 * z, p) +
           0.1 * y;
}

TEST(FluxEstimators, ZeroForRecoverableFluxesAndPositiveOtherwise) {
    struct Case {
        Geometry::Type g;
        int n, max_order;
    };
    const Case cases[] = {{Geometry::SEGMENT, 3, 3},
                          {Geometry::TRIANGLE, 2, 3},
                          {Geometry::SQUARE, 2, 3},
                          {Geometry::TETRAHEDRON, 1, 2},
                          {Geometry::CUBE, 2, 2}};
    ConstantCoefficient two(2.0);
    DiffusionIntegrator integ(two);
    for (Kind kind : {Kind::Kelly, Kind::LSZZ})
        for (const Case& c : cases)
            for (int p = 1; p <= c.max_order; p++) {
                SCOPED_TRACE(std::string(KindName(kind)) + ", " + GeomName(c.g) +
                             ", p = " + std::to_string(p));
                const bool tensor = Geometry::IsTensorProduct(c.g);
                Mesh mesh = MakeUnitBox(c.g, c.n);
                if (!tensor) Bend(mesh);
                Solution s(std::move(mesh), p);
                Estimator est(kind, integ, s);

                s.Interpolate([&](const Vector& x) { return RecoverablePolynomial(x, p, tensor); });
                est.est->Reset();
                const Vector& zero = est.est->GetLocalErrors();
                ASSERT_EQ(zero.Size(), s.mesh->GetNE());
                EXPECT_LE(zero.Normlinf(), 1e-12);
                EXPECT_LE(est.est->GetTotalError(), 1e-12);

                // One degree more than the recovery space holds: every element sees an error.
                s.Interpolate([&](const Vector& x) {
                    return std::sin(1.0 + 2.0 * x(0) - (x.Size() > 1 ? 1.5 * x(1) : 0.0)) *
                           std::exp(x.Size() > 2 ? 0.5 * x(2) : 0.0);
                });
                est.est->Reset();
                const Vector& pos = est.est->GetLocalErrors();
                EXPECT_GT(pos.Min(), 1e-8);
                double sum_sq = 0.0;
                for (int e = 0; e < pos.Size(); e++)
                    sum_sq += pos(e) * pos(e);
                EXPECT_NEAR(est.est->GetTotalError(), std::sqrt(sum_sq), 1e-14 * std::sqrt(sum_sq));
            }
}

TEST(FluxEstimators, ConvergeLikeTheEnergyError) {
    // Interpolants of a smooth field on four uniform refinements (simplex meshes bent): the estimate
    // falls at the energy error's rate p over the last refinements, and the effectivity
    // η / ‖∇(u − u_h)‖ stays bounded and settles.
    struct Case {
        Kind kind;
        Geometry::Type g;
        int p, n0;
    };
    // Not Kelly on Q2: the face jumps of an interpolant superconverge on smooth quadrilateral meshes
    // (the interpolation error has the same pattern on both sides of a face), so its rate is 3.
    const Case cases[] = {
        {Kind::Kelly, Geometry::TRIANGLE, 1, 4},   {Kind::Kelly, Geometry::TRIANGLE, 2, 2},
        {Kind::Kelly, Geometry::SQUARE, 1, 4},     {Kind::Kelly, Geometry::TETRAHEDRON, 1, 2},
        {Kind::LSZZ, Geometry::TRIANGLE, 1, 4},    {Kind::LSZZ, Geometry::TRIANGLE, 2, 2},
        {Kind::LSZZ, Geometry::SQUARE, 1, 4},      {Kind::LSZZ, Geometry::SQUARE, 2, 4},
        {Kind::LSZZ, Geometry::TETRAHEDRON, 1, 2},
    };
    const int levels = 4;
    const Field f{[](const Vector& x) {
                      double v = std::sin(M_PI * x(0)) * std::cos(0.5 * M_PI * x(1));
                      return x.Size() > 2 ? v * std::exp(x(2)) : v;
                  },
                  [](const Vector& x, Vector& g) {
                      const double ez = x.Size() > 2 ? std::exp(x(2)) : 1.0;
                      const double s0 = std::sin(M_PI * x(0)), c0 = std::cos(M_PI * x(0));
                      const double s1 = std::sin(0.5 * M_PI * x(1)), c1 = std::cos(0.5 * M_PI * x(1));
                      g(0) = M_PI * c0 * c1 * ez;
                      g(1) = -0.5 * M_PI * s0 * s1 * ez;
                      if (x.Size() > 2) g(2) = s0 * c1 * ez;
                  }};
    DiffusionIntegrator integ;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(KindName(c.kind)) + ", " + GeomName(c.g) + ", p = " + std::to_string(c.p));
        std::vector<double> eta, err;
        for (int level = 0; level < levels; level++) {
            Mesh mesh = MakeUnitBox(c.g, c.n0 << level);
            if (!Geometry::IsTensorProduct(c.g)) Bend(mesh);
            Solution s(std::move(mesh), c.p);
            s.Interpolate(f.u);
            Estimator est(c.kind, integ, s);
            est.est->GetLocalErrors();
            eta.push_back(est.est->GetTotalError());
            err.push_back(s.EnergyError(f));
        }
        for (int level = 0; level < levels; level++) {
            const double effectivity = eta[level] / err[level];
            EXPECT_GT(effectivity, 0.2) << "level " << level;
            EXPECT_LT(effectivity, 5.0) << "level " << level;
        }
        EXPECT_NEAR((eta[levels - 1] / err[levels - 1]) / (eta[levels - 2] / err[levels - 2]), 1.0, 0.1);
        for (int level = levels - 2; level < levels; level++) {
            const double rate = std::log2(eta[level - 1] / eta[level]);
            EXPECT_NEAR(rate, c.p, 0.2) << "levels " << level - 1 << "-" << level;
        }
    }
}

TEST(FluxEstimators, CurvedNodesOfAStraightMeshChangeNothing) {
    // Second-order nodes that interpolate a straight mesh describe the same elements: the estimates
    // (whose rules grow with the map's order but integrate the same polynomials exactly) agree.
    DiffusionIntegrator integ;
    auto field = [](const Vector& x) {
        return std::sin(1.0 + 2.0 * x(0) - 1.5 * x(1)) * std::exp(x.Size() > 2 ? 0.5 * x(2) : 0.0);
    };
    for (Kind kind : {Kind::Kelly, Kind::LSZZ})
        for (Geometry::Type g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE})
            for (int p : {1, 2}) {
                SCOPED_TRACE(std::string(KindName(kind)) + ", " + GeomName(g) + ", p = " + std::to_string(p));
                Solution straight(MakeUnitBox(g, 2), p), curved(MakeUnitBox(g, 2), p);
                curved.mesh->SetCurvature(2);
                straight.Interpolate(field);
                curved.Interpolate(field);
                Estimator a(kind, integ, straight), b(kind, integ, curved);
                const Vector& ea = a.est->GetLocalErrors();
                const Vector& eb = b.est->GetLocalErrors();
                ASSERT_EQ(ea.Size(), eb.Size());
                for (int e = 0; e < ea.Size(); e++)
                    EXPECT_NEAR(eb(e), ea(e), 1e-12 * ea.Max()) << "element " << e;
            }
}

TEST(FluxEstimators, LocalErrorsAreCachedPerMeshSequence) {
    DiffusionIntegrator integ;
    for (Kind kind : {Kind::Kelly, Kind::LSZZ}) {
        SCOPED_TRACE(KindName(kind));
        Solution s(MakeUnitBox(Geometry::TRIANGLE, 2), 1);
        s.Interpolate([](const Vector& x) { return x(0) * x(0) + x(1); });
        Estimator est(kind, integ, s);
        EXPECT_EQ(est.est->GetTotalError(), 0.0);

        const Vector first = est.est->GetLocalErrors();
        const double total = est.est->GetTotalError();
        ASSERT_GT(total, 0.0);

        // New values alone do not trigger a new estimate; Reset does (the estimate is linear in u).
        *s.u *= 3.0;
        EXPECT_EQ(est.est->GetLocalErrors()(0), first(0));
        EXPECT_EQ(est.est->GetTotalError(), total);
        est.est->Reset();
        const Vector& scaled = est.est->GetLocalErrors();
        for (int e = 0; e < first.Size(); e++)
            EXPECT_NEAR(scaled(e), 3.0 * first(e), 1e-12) << "element " << e;
        EXPECT_NEAR(est.est->GetTotalError(), 3.0 * total, 1e-12);

        // A refined mesh is estimated afresh, with one entry per new element.
        s.mesh->UniformRefinement();
        s.fes->Update();
        s.u->Update();
        if (est.flux_fes) est.flux_fes->Update();
        EXPECT_EQ(est.est->GetLocalErrors().Size(), s.mesh->GetNE());
        EXPECT_LT(est.est->GetTotalError(), 3.0 * total);
    }
}

TEST(FluxEstimators, LeastSquaresPatchesCanStopAtSubdomains) {
    // Two attributes in a strip of segments: u is linear on each with a kink at the interface.
    // Patches that stay inside one attribute recover each side's flux exactly.
    Mesh m = Mesh::MakeCartesian1D(6, 3.0);
    for (int e = 0; e < m.GetNE(); e++) {
        Vector c;
        m.GetElementCenter(e, c);
        m.SetAttribute(e, c(0) < 1.5 ? 1 : 2);
    }
    m.SetAttributes();
    Solution s(std::move(m), 1);
    s.Interpolate([](const Vector& x) { return x(0) < 1.5 ? x(0) : 1.5 - 2.0 * (x(0) - 1.5); });
    ConstantCoefficient five(5.0);
    DiffusionIntegrator integ(five);

    LSZienkiewiczZhuEstimator across(integ, *s.u);
    const Vector& a = across.GetLocalErrors();
    EXPECT_GT(a(2), 1e-3);
    EXPECT_GT(a(3), 1e-3);
    EXPECT_LE(a(0), 1e-12);

    LSZienkiewiczZhuEstimator within(integ, *s.u);
    within.DisableReconstructionAcrossSubdomains();
    EXPECT_LE(within.GetLocalErrors().Normlinf(), 1e-12);

    // The default flux leaves the coefficient out; with it the errors scale by the coefficient.
    LSZienkiewiczZhuEstimator with_coeff(integ, *s.u);
    with_coeff.SetWithCoeff();
    EXPECT_NEAR(with_coeff.GetLocalErrors()(2), 5.0 * a(2), 1e-12);
}

TEST(FluxEstimators, TikhonovTermPullsTheFitAwayFromAnExactFlux) {
    Solution s(MakeUnitBox(Geometry::SQUARE, 2), 1);
    s.Interpolate([](const Vector& x) { return x(0) + 2.0 * x(1); });
    DiffusionIntegrator integ;
    LSZienkiewiczZhuEstimator est(integ, *s.u);
    EXPECT_LE(est.GetLocalErrors().Normlinf(), 1e-12);
    // A penalty on the coefficients shrinks the fit of the constant flux, more so for a larger one.
    double previous = 0.0;
    for (double alpha : {1e-3, 1e-1, 1.0}) {
        est.SetTichonovRegularization(alpha);
        est.Reset();
        const Vector& eta = est.GetLocalErrors();
        EXPECT_GT(eta.Min(), previous) << "alpha = " << alpha;
        previous = eta.Max();
        EXPECT_LT(eta.Max(), std::sqrt(5.0) * 0.5) << "alpha = " << alpha; // below ‖σ‖ on an element
    }
    EXPECT_THROW(est.SetTichonovRegularization(-1.0), ErrorException);
}

TEST(FluxEstimators, LeastSquaresRefusesSurfaceMeshes) {
    // Two triangles of the tilted plane z = x in space: the patch polynomials would be degenerate.
    Mesh m(2, 4, 2, 0, 3);
    m.AddVertex(0.0, 0.0, 0.0);
    m.AddVertex(1.0, 0.0, 1.0);
    m.AddVertex(1.0, 1.0, 1.0);
    m.AddVertex(0.0, 1.0, 0.0);
    m.AddTriangle(0, 1, 2);
    m.AddTriangle(0, 2, 3);
    m.FinalizeTopology();
    m.Finalize();
    Solution s(std::move(m), 1);
    s.Interpolate([](const Vector& x) { return x(0) + x(1); });
    DiffusionIntegrator integ;
    LSZienkiewiczZhuEstimator est(integ, *s.u);
    try {
        est.GetLocalErrors();
        FAIL() << "expected an error";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("mesh dimension 2 differs from the space dimension 3"),
                  std::string::npos)
            << e.what();
    }
}

TEST(FluxEstimators, BaseTotalErrorIsNotOverloaded) {
    class OnlyLocal : public ErrorEstimator {
    public:
        const Vector& GetLocalErrors() override { return v; }
        void Reset() override {}
        Vector v;
    } est;
    try {
        est.GetTotalError();
        FAIL() << "expected an error";
    } catch (const ErrorException& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind("MFEM abort: ErrorEstimator::GetTotalError is not overloaded\n", 0),
            0u)
            << e.what();
    }
}

} // namespace
} // namespace fem::test
