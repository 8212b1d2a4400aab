// Kelly's estimator on two-element fixtures whose face jumps are computed by hand, and the attribute
// restriction on a three-element strip.
#include "Fem/tests/estimators/estimators_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace fem::test {
namespace {

/// Two elements sharing one face, and a piecewise-linear field u (continuous, exact in every
/// space of order ≥ 1) whose flux q∇u jumps across that face.
struct TwoElementCase {
    const char* name;
    std::function<Mesh()> mesh;
    std::function<double(const Vector&)> u;
    /// η_K² of each element for p = 1 and q = 1: h_F/2 ∫_F ([∇u]·n)², worked out by hand.
    double eta_sq_p1;
};

Mesh TwoSegments() {
    // [0, 1] and [1, 3]
    Mesh m(1, 3, 2, 2);
    m.AddVertex(0.0);
    m.AddVertex(1.0);
    m.AddVertex(3.0);
    m.AddSegment(0, 1);
    m.AddSegment(1, 2);
    m.AddBdrPoint(0);
    m.AddBdrPoint(2);
    m.FinalizeTopology();
    m.Finalize();
    return m;
}

Mesh TwoQuads() {
    // [0, 1] × [0, 2] and [1, 2] × [0, 2]
    Mesh m(2, 6, 2);
    for (double y : {0.0, 2.0})
        for (double x : {0.0, 1.0, 2.0})
            m.AddVertex(x, y);
    m.AddQuad(0, 1, 4, 3);
    m.AddQuad(1, 2, 5, 4);
    m.FinalizeTopology();
    m.Finalize();
    return m;
}

Mesh TwoTriangles() {
    // the unit square cut along its diagonal (0,0)-(1,1)
    Mesh m(2, 4, 2);
    m.AddVertex(0.0, 0.0);
    m.AddVertex(1.0, 0.0);
    m.AddVertex(1.0, 1.0);
    m.AddVertex(0.0, 1.0);
    m.AddTriangle(0, 1, 2);
    m.AddTriangle(0, 2, 3);
    m.FinalizeTopology();
    m.Finalize();
    return m;
}

Mesh TwoTets() {
    // the unit corner tet and the tet above its slanted face x + y + z = 1
    Mesh m(3, 5, 2);
    m.AddVertex(0.0, 0.0, 0.0);
    m.AddVertex(1.0, 0.0, 0.0);
    m.AddVertex(0.0, 1.0, 0.0);
    m.AddVertex(0.0, 0.0, 1.0);
    m.AddVertex(1.0, 1.0, 1.0);
    m.AddTet(0, 1, 2, 3);
    m.AddTet(1, 2, 3, 4);
    m.FinalizeTopology();
    m.Finalize(false, true);
    return m;
}

std::vector<TwoElementCase> TwoElementCases() {
    const double s3 = std::sqrt(3.0);
    return {
        // slopes 1 and -1/2: jump 3/2, h_F = 1 in 1-D
        {"segments", TwoSegments, [](const Vector& x) { return x(0) <= 1.0 ? x(0) : (3.0 - x(0)) / 2.0; },
         0.5 * 2.25},
        // ∇u = (1, 0) | (0, 0) across x = 1, |F| = 2 = h_F: h/2 · 2
        {"quadrilaterals", TwoQuads, [](const Vector& x) { return std::min(x(0), 1.0); }, 2.0},
        // ∇u = (0, 1) | (1, 0) across the diagonal: ([∇u]·n)² = 2, |F| = h_F = √2: √2/2 · 2√2
        {"triangles", TwoTriangles, [](const Vector& x) { return std::min(x(0), x(1)); }, 2.0},
        // ∇u = 0 | (1, 1, 1)/2 across x + y + z = 1: ([∇u]·n)² = 3/4, |F| = √3/2, h_F = |F|^½
        {"tetrahedra", TwoTets,
         [](const Vector& x) { return std::max(0.0, (x(0) + x(1) + x(2) - 1.0) / 2.0); },
         std::sqrt(s3 / 2.0) / 2.0 * 0.75 * s3 / 2.0},
    };
}

TEST(KellyErrorEstimator, TwoElementFixturesMatchHandValues) {
    // The flux comes from the diffusion integrator (with its coefficient) or from the test's own
    // gradient integrator; both give q∇u. It lives in a vector L2 or H1 space, or (for the diffusion
    // integrator, which applies the element's dof functionals) in Raviart-Thomas elements that hold
    // the piecewise-constant flux exactly.
    enum class FluxSpace { L2, H1, RT };
    const double q = 3.0;
    ConstantCoefficient qc(q);
    DiffusionIntegrator diffusion(qc);
    GradientFluxIntegrator gradient(q);
    for (BilinearFormIntegrator* flux_integ :
         {static_cast<BilinearFormIntegrator*>(&diffusion), static_cast<BilinearFormIntegrator*>(&gradient)})
        for (const auto& c : TwoElementCases())
            for (int p : {1, 2})
                for (FluxSpace kind : {FluxSpace::L2, FluxSpace::H1, FluxSpace::RT}) {
                    Solution s(c.mesh(), p);
                    const int dim = s.mesh->Dimension();
                    if (kind == FluxSpace::RT && (flux_integ == &gradient || dim == 1)) continue;
                    SCOPED_TRACE(
                        std::string(c.name) + ", p = " + std::to_string(p) +
                        (kind == FluxSpace::L2   ? ", L2 flux space"
                         : kind == FluxSpace::H1 ? ", H1 flux space"
                                                 : ", RT flux space") +
                        (flux_integ == &diffusion ? ", diffusion integrator" : ", gradient integrator"));
                    s.Interpolate(c.u);
                    std::unique_ptr<FiniteElementCollection> flux_fec;
                    int flux_vdim = dim;
                    if (kind == FluxSpace::H1) {
                        flux_fec = std::make_unique<H1_FECollection>(p, dim);
                    } else if (kind == FluxSpace::L2) {
                        flux_fec = std::make_unique<L2_FECollection>(p, dim);
                    } else {
                        flux_fec = std::make_unique<RT_FECollection>(p - 1, dim);
                        flux_vdim = 1;
                    }
                    FiniteElementSpace flux_fes(s.mesh.get(), flux_fec.get(), flux_vdim);

                    KellyErrorEstimator est(*flux_integ, *s.u, flux_fes);
                    const Vector& eta = est.GetLocalErrors();
                    // h_F/(2p) scales with 1/p, the squared flux jump with q².
                    const double expected_sq = c.eta_sq_p1 * q * q / p;
                    ASSERT_EQ(eta.Size(), 2);
                    for (int e = 0; e < 2; e++)
                        EXPECT_NEAR(eta(e), std::sqrt(expected_sq), 1e-12 * std::sqrt(expected_sq))
                            << "element " << e;
                    EXPECT_NEAR(est.GetTotalError(), std::sqrt(2.0 * expected_sq),
                                1e-12 * std::sqrt(expected_sq));
                }
}

TEST(KellyErrorEstimator, OwnsAFluxSpaceGivenByPointer) {
    GradientFluxIntegrator flux_integ;
    Solution s(TwoTriangles(), 1);
    s.Interpolate([](const Vector& x) { return std::min(x(0), x(1)); });
    L2_FECollection flux_fec(1, 2);
    KellyErrorEstimator est(flux_integ, *s.u, new FiniteElementSpace(s.mesh.get(), &flux_fec, 2));
    EXPECT_NEAR(est.GetLocalErrors()(0), std::sqrt(2.0), 1e-12);
}

TEST(KellyErrorEstimator, AttributesRestrictElementsAndFaces) {
    // [0,1] [1,2] [2,3] with attributes 1, 1, 2 and slopes 1, 0, 2: face jumps 1 and 2.
    Mesh m(1, 4, 3, 2);
    for (double x : {0.0, 1.0, 2.0, 3.0})
        m.AddVertex(x);
    m.AddSegment(0, 1, 1);
    m.AddSegment(1, 2, 1);
    m.AddSegment(2, 3, 2);
    m.AddBdrPoint(0);
    m.AddBdrPoint(3);
    m.FinalizeTopology();
    m.Finalize();
    Solution s(std::move(m), 1);
    s.Interpolate(
        [](const Vector& x) { return x(0) <= 1.0 ? x(0) : (x(0) <= 2.0 ? 1.0 : 1.0 + 2.0 * (x(0) - 2.0)); });
    L2_FECollection flux_fec(0, 1);
    FiniteElementSpace flux_fes(s.mesh.get(), &flux_fec, 1);
    GradientFluxIntegrator flux_integ;

    struct Case {
        Array<int> attrs;
        double eta_sq[3];
    };
    // Each face adds h_F/(2p)·jump² = jump²/2 to both neighbours, if both count.
    const Case cases[] = {
        {{}, {0.5, 2.5, 2.0}},  {{1, 2}, {0.5, 2.5, 2.0}}, {{2, 1, 2}, {0.5, 2.5, 2.0}},
        {{1}, {0.5, 0.5, 0.0}}, {{2}, {0.0, 0.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("attributes of size " + std::to_string(c.attrs.Size()) +
                     (c.attrs.Size() ? ", first " + std::to_string(c.attrs[0]) : ""));
        KellyErrorEstimator est(flux_integ, *s.u, flux_fes, c.attrs);
        const Vector& eta = est.GetLocalErrors();
        double total = 0.0;
        for (int e = 0; e < 3; e++) {
            EXPECT_NEAR(eta(e), std::sqrt(c.eta_sq[e]), 1e-13) << "element " << e;
            total += c.eta_sq[e];
        }
        EXPECT_NEAR(est.GetTotalError(), std::sqrt(total), 1e-13);
    }
}

TEST(KellyErrorEstimator, FluxOfTheWrongSizeIsRefused) {
    // A flux space with one component on a 2-D mesh cannot give the normal flux.
    GradientFluxIntegrator flux_integ;
    Solution s(TwoTriangles(), 1);
    s.Interpolate([](const Vector& x) { return x(0); });
    L2_FECollection flux_fec(1, 2);
    FiniteElementSpace flux_fes(s.mesh.get(), &flux_fec, 1);

    class OneComponentFlux : public BilinearFormIntegrator {
    public:
        void ComputeElementFlux(const FiniteElement&, ElementTransformation&, Vector&,
                                const FiniteElement& fe, Vector& flux, bool,
                                const IntegrationRule*) override {
            flux.SetSize(fe.GetDof());
            flux = 1.0;
        }
    } one;
    KellyErrorEstimator est(one, *s.u, flux_fes);
    try {
        est.GetLocalErrors();
        FAIL() << "expected an error";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("the flux has 1 components, expected the space dimension 2"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
} // namespace fem::test
