// The estimators on Galerkin solutions of Poisson problems (through DiffusionIntegrator's flux), and
// the threshold refiner driving conforming refinement in an adaptive loop.
#include "Fem/tests/estimators/estimators_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace fem::test {
namespace {

/// −∇·(κ∇u) = f with u = exact on the whole boundary; the solution lands in s.u.
void SolvePoisson(Solution& s, double kappa, const Field& exact,
                  const std::function<double(const Vector&)>& f) {
    ConstantCoefficient k(kappa);
    BilinearForm a(s.fes.get());
    a.AddDomainIntegrator(new DiffusionIntegrator(k));
    a.Assemble();
    FunctionCoefficient fc(f);
    LinearForm b(s.fes.get());
    b.AddDomainIntegrator(new DomainLFIntegrator(fc));
    b.Assemble();

    Array<int> ess_bdr(s.mesh->bdr_attributes.Max());
    ess_bdr = 1;
    Array<int> ess;
    s.fes->GetEssentialTrueDofs(ess_bdr, ess);
    FunctionCoefficient uc(exact.u);
    *s.u = 0.0;
    s.u->ProjectBdrCoefficient(uc, ess_bdr);

    SparseMatrix A;
    Vector X, B;
    a.FormLinearSystem(ess, *s.u, b, A, X, B);
    DSmoother jacobi(A);
    CGSolver cg;
    cg.SetRelTol(1e-13);
    cg.SetMaxIter(5000);
    cg.SetPreconditioner(jacobi);
    cg.SetOperator(A);
    cg.Mult(B, X);
    ASSERT_TRUE(cg.GetConverged());
    a.RecoverFEMSolution(X, b, *s.u);
}

/// u = sin(πx)·sin(πy) + x·y on the unit square; −Δu = 2π² sin(πx) sin(πy).
Field SmoothField() {
    return {[](const Vector& x) { return std::sin(M_PI * x(0)) * std::sin(M_PI * x(1)) + x(0) * x(1); },
            [](const Vector& x, Vector& g) {
                g(0) = M_PI * std::cos(M_PI * x(0)) * std::sin(M_PI * x(1)) + x(1);
                g(1) = M_PI * std::sin(M_PI * x(0)) * std::cos(M_PI * x(1)) + x(0);
            }};
}

/// Moves every interior vertex of a unit-box mesh of n cells per direction by up to a·h in each
/// direction (a fixed pseudo-random pattern), which breaks the superconvergence of uniform meshes.
void Perturb(Mesh& mesh, int n, double a, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-a / n, a / n);
    for (int v = 0; v < mesh.GetNV(); v++) {
        double* x = mesh.GetVertex(v);
        const bool interior = x[0] > 1e-12 && x[0] < 1 - 1e-12 && x[1] > 1e-12 && x[1] < 1 - 1e-12;
        const double dx = d(rng), dy = d(rng);
        if (!interior) continue;
        x[0] += dx;
        x[1] += dy;
    }
    mesh.NodesUpdated();
}

double SmoothSource(const Vector& x) {
    return 2.0 * M_PI * M_PI * std::sin(M_PI * x(0)) * std::sin(M_PI * x(1));
}

TEST(EstimatorsOnSolutions, TrackTheEnergyErrorOfPoissonSolutions) {
    // The coefficient κ enters Kelly's flux (jumps of κ∇u) but not the least-squares fit (plain ∇u):
    // effectivities below are for η/κ and η respectively. On uniform quadrilateral meshes the face
    // jumps of a Q2 solution superconverge (rate 3), so Kelly on Q2 runs on randomly perturbed meshes;
    // those are not nested, so there only the effectivity is checked, not the rate of η.
    struct Case {
        bool kelly;
        Geometry::Type g;
        int p, n0;
        bool perturb;
    };
    const Case cases[] = {
        {true, Geometry::TRIANGLE, 1, 4, false},  {true, Geometry::TRIANGLE, 2, 2, false},
        {true, Geometry::SQUARE, 1, 4, false},    {true, Geometry::SQUARE, 2, 2, true},
        {false, Geometry::TRIANGLE, 1, 4, false}, {false, Geometry::TRIANGLE, 2, 2, false},
        {false, Geometry::SQUARE, 1, 4, false},   {false, Geometry::SQUARE, 2, 4, false},
    };
    const double kappa = 2.5;
    const Field exact = SmoothField();
    const int levels = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kelly ? "Kelly" : "least-squares ZZ") + ", " + GeomName(c.g) +
                     ", p = " + std::to_string(c.p) + (c.perturb ? ", perturbed" : ""));
        ConstantCoefficient k(kappa);
        DiffusionIntegrator flux(k);
        std::vector<double> eta, err;
        for (int level = 0; level < levels; level++) {
            const int n = c.n0 << level;
            Mesh mesh = MakeUnitBox(c.g, n);
            if (c.perturb) Perturb(mesh, n, 0.25, 7u + level);
            Solution s(std::move(mesh), c.p);
            SolvePoisson(s, kappa, exact, [&](const Vector& x) { return kappa * SmoothSource(x); });
            if (c.kelly) {
                L2_FECollection flux_fec(c.p, 2);
                FiniteElementSpace flux_fes(s.mesh.get(), &flux_fec, 2);
                KellyErrorEstimator est(flux, *s.u, flux_fes);
                est.GetLocalErrors();
                eta.push_back(est.GetTotalError() / kappa);
            } else {
                LSZienkiewiczZhuEstimator est(flux, *s.u);
                est.GetLocalErrors();
                eta.push_back(est.GetTotalError());
            }
            err.push_back(s.EnergyError(exact));
        }
        for (int level = 0; level < levels; level++) {
            EXPECT_GT(eta[level] / err[level], 0.2) << "level " << level;
            EXPECT_LT(eta[level] / err[level], 5.0) << "level " << level;
        }
        EXPECT_NEAR((eta[levels - 1] / err[levels - 1]) / (eta[levels - 2] / err[levels - 2]), 1.0, 0.15);
        if (c.perturb) continue;
        for (int level = levels - 2; level < levels; level++)
            EXPECT_NEAR(std::log2(eta[level - 1] / eta[level]), c.p, 0.2)
                << "levels " << level - 1 << "-" << level;
    }
}

TEST(ThresholdRefinerOnMeshes, ApplyBisectsTheMarkedTriangles) {
    // A kink along x = 0.3 puts the large errors in one column of elements.
    Solution s(MakeUnitBox(Geometry::TRIANGLE, 4), 1);
    auto kink = [](const Vector& x) { return std::abs(x(0) - 0.3) + 0.2 * x(1); };
    s.Interpolate(kink);
    L2_FECollection flux_fec(1, 2);
    FiniteElementSpace flux_fes(s.mesh.get(), &flux_fec, 2);
    DiffusionIntegrator flux;
    KellyErrorEstimator est(flux, *s.u, flux_fes);
    ThresholdRefiner refiner(est);

    Array<Refinement> marks;
    refiner.MarkWithoutRefining(*s.mesh, marks);
    const Vector eta = est.GetLocalErrors();
    const int ne = s.mesh->GetNE();
    ASSERT_GT(marks.Size(), 0);
    ASSERT_LT(marks.Size(), ne);
    for (int k = 0; k < marks.Size(); k++) {
        EXPECT_GT(eta(marks[k].index), 0.5 * eta.Max());
        Vector center;
        s.mesh->GetElementCenter(marks[k].index, center);
        EXPECT_LT(std::abs(center(0) - 0.3), 0.25) << "element " << marks[k].index;
    }

    EXPECT_TRUE(refiner.Apply(*s.mesh));
    EXPECT_TRUE(refiner.Continue());
    EXPECT_TRUE(refiner.Refined());
    EXPECT_EQ(refiner.GetActionInfo(), int(MeshOperator::CONTINUE) | int(MeshOperator::REFINED));
    EXPECT_EQ(refiner.GetNumMarkedElements(), marks.Size());
    EXPECT_GT(s.mesh->GetNE(), ne + marks.Size() - 1);

    // The estimator follows the refined mesh.
    s.fes->Update();
    s.u->Update();
    s.Interpolate(kink);
    EXPECT_EQ(est.GetLocalErrors().Size(), s.mesh->GetNE());
}

TEST(ThresholdRefinerOnMeshes, AdaptiveLoopStopsAtTheGoalOrTheElementLimit) {
    // Refine where the least-squares estimate of a steep front's interpolant is large, until the
    // largest local error meets the goal or the mesh reaches the element limit.
    auto front = [](const Vector& x) { return std::atan(20.0 * (std::hypot(x(0), x(1)) - 0.6)); };
    struct Case {
        double goal;
        long max_elements;
    };
    for (const Case& c : {Case{2e-3, 100000}, Case{0.0, 400}}) {
        SCOPED_TRACE("goal " + std::to_string(c.goal) + ", at most " + std::to_string(c.max_elements) +
                     " elements");
        Solution s(MakeUnitBox(Geometry::TRIANGLE, 4), 1);
        DiffusionIntegrator flux;
        LSZienkiewiczZhuEstimator est(flux, *s.u);
        ThresholdRefiner refiner(est);
        refiner.SetTotalErrorGoal(c.goal);
        refiner.SetMaxElements(c.max_elements);
        int iterations = 0;
        double first_max = -1.0;
        for (; iterations < 30; iterations++) {
            s.Interpolate(front);
            if (first_max < 0.0) first_max = est.GetLocalErrors().Max();
            refiner.Apply(*s.mesh);
            if (refiner.Stop()) break;
            s.fes->Update();
            s.u->Update();
        }
        ASSERT_TRUE(refiner.Stop());
        EXPECT_GT(iterations, 2);
        const double last_max = est.GetLocalErrors().Max();
        if (c.goal > 0.0) {
            EXPECT_LE(last_max, c.goal);
        } else {
            EXPECT_GE(s.mesh->GetNE(), c.max_elements);
            EXPECT_LT(last_max, 0.5 * first_max);
        }
    }
}

} // namespace
} // namespace fem::test
