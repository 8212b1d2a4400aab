#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>

using namespace fem;

namespace {
/// Standard 5-point Laplacian on an n x n interior grid (diagonal 4), or the 3-point one for ny = 1.
std::unique_ptr<SparseMatrix> Laplacian(int nx, int ny) {
    const int N = nx * ny;
    auto A = std::make_unique<SparseMatrix>(N);
    for (int j = 0; j < ny; j++)
        for (int i = 0; i < nx; i++) {
            const int r = i + nx * j;
            A->Add(r, r, ny == 1 ? 2.0 : 4.0);
            if (i > 0) A->Add(r, r - 1, -1.0);
            if (i < nx - 1) A->Add(r, r + 1, -1.0);
            if (j > 0) A->Add(r, r - nx, -1.0);
            if (j < ny - 1) A->Add(r, r + nx, -1.0);
        }
    A->Finalize();
    return A;
}

/// Upwinded convection-diffusion -lap u + beta . grad u on an n x n grid with mesh Peclet number pe.
std::unique_ptr<SparseMatrix> ConvectionDiffusion(int n, double pe) {
    const int N = n * n;
    auto A = std::make_unique<SparseMatrix>(N);
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++) {
            const int r = i + n * j;
            A->Add(r, r, 4.0 + 2.0 * pe);
            if (i > 0) A->Add(r, r - 1, -1.0 - pe);
            if (i < n - 1) A->Add(r, r + 1, -1.0);
            if (j > 0) A->Add(r, r - n, -1.0 - pe);
            if (j < n - 1) A->Add(r, r + n, -1.0);
        }
    A->Finalize();
    return A;
}

/// The Laplacian shifted by -sigma I: symmetric, indefinite for sigma inside the spectrum.
std::unique_ptr<SparseMatrix> ShiftedLaplacian(int n, double sigma) {
    auto A = Laplacian(n, n);
    for (int i = 0; i < A->Height(); i++)
        (*A)(i, i) -= sigma;
    return A;
}

double Error(const Vector& x, const Vector& xs) {
    Vector e(x);
    e -= xs;
    return e.Normlinf() / xs.Normlinf();
}

struct Problem {
    const char* name;
    std::function<std::unique_ptr<SparseMatrix>()> make;
};

struct SolverCase {
    const char* name;
    std::function<std::unique_ptr<IterativeSolver>()> make;
    bool needs_spd, needs_symmetric;
};
} // namespace

TEST(KrylovSolvers, SolveSystemsOfKnownSolution) {
    const Problem problems[] = {
        {"1-D Laplacian (SPD)", [] { return Laplacian(60, 1); }},
        {"2-D Laplacian (SPD)", [] { return Laplacian(16, 16); }},
        {"convection-diffusion (nonsymmetric)", [] { return ConvectionDiffusion(16, 2.0); }},
        {"shifted Laplacian (symmetric indefinite)", [] { return ShiftedLaplacian(12, 1.3); }},
    };
    const SolverCase solvers[] = {
        {"CG", [] { return std::make_unique<CGSolver>(); }, true, true},
        {"MINRES", [] { return std::make_unique<MINRESSolver>(); }, false, true},
        {"GMRES(30)",
         [] {
             auto s = std::make_unique<GMRESSolver>();
             s->SetKDim(30);
             return s;
         },
         false, false},
        {"FGMRES(30)",
         [] {
             auto s = std::make_unique<FGMRESSolver>();
             s->SetKDim(30);
             return s;
         },
         false, false},
        {"BiCGSTAB", [] { return std::make_unique<BiCGSTABSolver>(); }, false, false},
    };
    for (int p = 0; p < 4; p++) {
        auto A = problems[p].make();
        const bool spd = p < 2, symmetric = p != 2;
        Vector xs(A->Height()), b(A->Height());
        xs.Randomize(17);
        A->Mult(xs, b);
        DSmoother jacobi(*A); // SPD for every problem here: the diagonals are positive
        for (const SolverCase& sc : solvers)
            for (bool preconditioned : {false, true}) {
                if ((sc.needs_spd && !spd) || (sc.needs_symmetric && !symmetric)) continue;
                if (std::string(sc.name) == "BiCGSTAB" && p == 3)
                    continue; // not designed for indefinite systems
                auto s = sc.make();
                s->SetOperator(*A);
                if (preconditioned) s->SetPreconditioner(jacobi);
                s->SetRelTol(1e-12);
                s->SetMaxIter(2000);
                s->iterative_mode = false;
                Vector x(A->Height());
                x = 123.0; // ignored without iterative_mode
                s->Mult(b, x);
                SCOPED_TRACE(std::string(sc.name) + (preconditioned ? " with Jacobi" : "") + " on " +
                             problems[p].name);
                EXPECT_TRUE(s->GetConverged());
                EXPECT_LT(Error(x, xs), 1e-8);
                EXPECT_GT(s->GetNumIterations(), 0);
                EXPECT_LE(s->GetFinalNorm(), 1e-12 * s->GetInitialNorm());
                EXPECT_NEAR(s->GetFinalRelNorm(), s->GetFinalNorm() / s->GetInitialNorm(), 1e-300);
            }
    }
}

TEST(KrylovSolvers, JacobiAndGaussSeidelPreconditionedCGWithinTheTextbookBound) {
    const int n = 24;
    auto A = Laplacian(n, n);
    const double h = 1.0 / (n + 1);
    // Eigenvalues 4 - 2cos(i pi h) - 2cos(j pi h): condition number and the CG bound
    // iterations <= sqrt(kappa)/2 * ln(2/eps) for a reduction eps of the energy error.
    const double lmin = 4 - 4 * std::cos(M_PI * h), lmax = 4 + 4 * std::cos(M_PI * h);
    const double kappa = lmax / lmin, eps = 1e-10;
    const int bound = static_cast<int>(std::ceil(0.5 * std::sqrt(kappa) * std::log(2 / eps)));
    Vector xs(A->Height()), b(A->Height());
    xs.Randomize(3);
    A->Mult(xs, b);

    Vector diag;
    A->GetDiag(diag);
    OperatorJacobiSmoother jacobi(diag, Array<int>());
    DSmoother dsmoother(*A);
    GSSmoother sgs(*A, 0);
    struct Case {
        const char* name;
        Solver* prec;
    };
    const Case cases[] = {{"none", nullptr},
                          {"OperatorJacobiSmoother", &jacobi},
                          {"DSmoother", &dsmoother},
                          {"symmetric GSSmoother", &sgs}};
    int plain_iterations = 0;
    for (const Case& c : cases) {
        CGSolver cg;
        cg.SetOperator(*A);
        if (c.prec) cg.SetPreconditioner(*c.prec);
        cg.SetRelTol(eps);
        cg.SetMaxIter(1000);
        cg.iterative_mode = false;
        Vector x(A->Height());
        cg.Mult(b, x);
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(cg.GetConverged());
        EXPECT_LE(cg.GetNumIterations(), bound);
        EXPECT_LT(Error(x, xs), 1e-7);
        if (!c.prec) plain_iterations = cg.GetNumIterations();
        if (c.prec == &sgs) {
            EXPECT_LT(cg.GetNumIterations(), plain_iterations); // a real improvement
        }
    }
}

TEST(KrylovSolvers, GmresRestartOnTheCyclicShift) {
    // A e_j = e_{j+1 mod n}: the Krylov space of b = e_0 gains nothing until its dimension reaches n,
    // so GMRES(m) with m < n stagnates, while full GMRES converges in exactly n iterations.
    const int n = 8;
    SparseMatrix S(n);
    for (int j = 0; j < n; j++)
        S.Add((j + 1) % n, j, 1.0);
    S.Finalize();
    Vector b(n), x(n);
    b = 0.0;
    b[0] = 1.0;
    for (int m : {n, n - 1, 3}) {
        GMRESSolver g;
        g.SetOperator(S);
        g.SetKDim(m);
        g.SetRelTol(1e-12);
        g.SetMaxIter(40);
        g.iterative_mode = false;
        g.Mult(b, x);
        if (m == n) {
            EXPECT_TRUE(g.GetConverged());
            EXPECT_EQ(g.GetNumIterations(), n);
            Vector Sx(n);
            S.Mult(x, Sx);
            Sx -= b;
            EXPECT_LT(Sx.Norml2(), 1e-12);
        } else {
            EXPECT_FALSE(g.GetConverged()) << "restart " << m;
            EXPECT_EQ(g.GetNumIterations(), 40);
            EXPECT_NEAR(g.GetFinalNorm(), 1.0, 1e-12) << "restart " << m; // no progress at all
        }
    }
}

TEST(KrylovSolvers, IterativeModeAbsoluteToleranceAndNoConvergence) {
    auto A = Laplacian(10, 10);
    Vector xs(A->Height()), b(A->Height()), x(A->Height());
    xs.Randomize(9);
    A->Mult(xs, b);
    CGSolver cg;
    cg.SetOperator(*A);
    cg.SetRelTol(0.0);
    cg.SetAbsTol(1e-9);
    cg.SetMaxIter(500);
    // Starting from the solution: converged before any iteration.
    x = xs;
    cg.Mult(b, x);
    EXPECT_TRUE(cg.GetConverged());
    EXPECT_EQ(cg.GetNumIterations(), 0);
    // Too few iterations: not converged, and the counts say so.
    cg.SetMaxIter(3);
    x = 0.0;
    std::ostringstream out;
    cg.SetOutputStream(out);
    cg.SetPrintLevel(0);
    cg.Mult(b, x);
    EXPECT_FALSE(cg.GetConverged());
    EXPECT_EQ(cg.GetNumIterations(), 3);
    EXPECT_GT(cg.GetFinalNorm(), 1e-9);
    EXPECT_NE(out.str().find("no convergence"), std::string::npos) << out.str();
    // Print level -1 prints nothing; 1 prints one line per iteration.
    std::ostringstream quiet, loud;
    cg.SetOutputStream(quiet);
    cg.SetPrintLevel(-1);
    cg.Mult(b, x);
    EXPECT_TRUE(quiet.str().empty());
    cg.SetOutputStream(loud);
    cg.SetPrintLevel(IterativeSolver::PrintLevel().Iterations());
    x = 0.0;
    cg.Mult(b, x);
    int lines = 0;
    for (char c : loud.str())
        lines += c == '\n';
    EXPECT_EQ(lines, 4) << loud.str(); // iterations 0..3
    CGSolver fresh;
    EXPECT_EQ(fresh.GetFinalRelNorm(), -1.0);
    EXPECT_TRUE(fresh.iterative_mode);
}

namespace {
struct Recorder : IterativeSolverController {
    std::vector<std::pair<int, bool>> calls;
    int stop_at = -1;
    void MonitorResidual(int it, double, const Vector&, bool final) override {
        calls.push_back({it, final});
        if (it == stop_at) converged = true;
    }
};
} // namespace

TEST(KrylovSolvers, ControllerSeesEveryResidualAndCanStop) {
    // Three distinct eigenvalues: CG converges in exactly three iterations.
    SparseMatrix D(Vector{1, 2, 2, 5, 5, 5});
    Vector b{1, 1, 1, 1, 1, 1}, x(6);
    CGSolver cg;
    cg.SetOperator(D);
    cg.SetRelTol(1e-12);
    cg.SetMaxIter(10);
    Recorder rec;
    cg.SetController(rec);
    cg.iterative_mode = false;
    cg.Mult(b, x);
    EXPECT_EQ(rec.calls,
              (std::vector<std::pair<int, bool>>{{0, false}, {1, false}, {2, false}, {3, false}, {3, true}}));
    EXPECT_TRUE(cg.GetConverged());
    // A controller that declares convergence after the first iteration stops the solve there.
    rec.calls.clear();
    rec.stop_at = 1;
    cg.Mult(b, x);
    EXPECT_EQ(rec.calls, (std::vector<std::pair<int, bool>>{{0, false}, {1, false}, {1, true}}));
    EXPECT_EQ(cg.GetNumIterations(), 1);
}

TEST(KrylovSolvers, ConstrainedAndRapOperatorsSolveTheReducedSystem) {
    // Dirichlet values on both ends of a 1-D Laplacian through ConstrainedOperator.
    const int n = 30;
    auto A = Laplacian(n, 1);
    Array<int> ess{0, n - 1};
    ConstrainedOperator C(A.get(), ess);
    Vector x(n), b(n);
    x = 0.0;
    x[0] = 1.0;
    x[n - 1] = 3.0;
    b = 0.0;
    C.EliminateRHS(x, b);
    EXPECT_EQ(b[0], 1.0);
    EXPECT_EQ(b[n - 1], 3.0);
    CGSolver cg;
    cg.SetOperator(C);
    cg.SetRelTol(1e-13);
    cg.SetMaxIter(200);
    cg.Mult(b, x);
    // Discrete harmonic: linear between the end values.
    for (int i = 0; i < n; i++)
        EXPECT_NEAR(x[i], 1.0 + 2.0 * i / (n - 1), 1e-10) << i;

    // RAPOperator equals the assembled P^T A P.
    SparseMatrix P(n, 5);
    for (int i = 0; i < n; i++)
        P.Add(i, i % 5, 1.0 + i);
    P.Finalize();
    RAPOperator rap(P, *A, P);
    std::unique_ptr<SparseMatrix> PtAP(RAP(*A, P));
    Vector v(5), y1, y2;
    v.Randomize(2);
    y1.SetSize(5);
    rap.Mult(v, y1);
    PtAP->Mult(v, y2);
    y1 -= y2;
    EXPECT_LT(y1.Normlinf(), 1e-12);
    ProductOperator PA(A.get(), &P, false, false);
    TransposeOperator Pt(P);
    Vector w(n), z1(n), z2(n);
    PA.Mult(v, z1);
    P.Mult(v, w);
    A->Mult(w, z2);
    z1 -= z2;
    EXPECT_EQ(z1.Normlinf(), 0.0);
    Vector t1(5), t2;
    Pt.Mult(w, t1);
    P.MultTranspose(w, t2);
    t1 -= t2;
    EXPECT_EQ(t1.Normlinf(), 0.0);
}

namespace {
/// A x, with the first entry turned into `poison` from the call numbered `from` on (calls count from 1).
class PoisonedOperator : public Operator {
public:
    PoisonedOperator(const Operator& A, int from, double poison)
        : Operator(A.Height()), A(A), from(from), poison(poison) {}
    void Mult(const Vector& x, Vector& y) const override {
        A.Mult(x, y);
        if (++calls >= from) y[0] = poison;
    }

private:
    const Operator& A;
    int from;
    double poison;
    mutable int calls = 0;
};

/// y = scale * x: a preconditioner of either sign.
class ScaledIdentity : public Solver {
public:
    explicit ScaledIdentity(double scale) : scale(scale) {}
    void SetOperator(const Operator& op) override { height = width = op.Height(); }
    void Mult(const Vector& x, Vector& y) const override {
        y = x;
        y *= scale;
    }

private:
    double scale;
};
} // namespace

// A norm or a divisor that is not a finite number, a negative preconditioned norm and a zero (d, A d)
// stop every method with an error naming the solver, the iteration and the value, instead of a result
// that looks converged (an infinite norm met the tolerance) or a silent x = 0.
TEST(KrylovSolvers, BreakdownsThrowNamingTheSolverTheIterationAndTheValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto A = Laplacian(8, 8);
    SparseMatrix zero(A->Height());
    zero.Finalize();
    struct Case {
        const char* what;
        std::function<std::unique_ptr<IterativeSolver>()> make;
        double b0;       // first entry of the right-hand side (the others are 1)
        int poison_from; // the operator's call from which it returns `poison` (0: never)
        double poison;
        double preconditioner; // scale of the identity preconditioner (0: none)
        bool zero_operator;
        int iteration;
        const char* value;
    };
    auto cg = [] { return std::make_unique<CGSolver>(); };
    auto minres = [] { return std::make_unique<MINRESSolver>(); };
    auto gmres = [] { return std::make_unique<GMRESSolver>(); };
    auto fgmres = [] { return std::make_unique<FGMRESSolver>(); };
    auto bicgstab = [] { return std::make_unique<BiCGSTABSolver>(); };
    const Case cases[] = {
        {"CG, NaN right-hand side", cg, nan, 0, 0.0, 0.0, false, 0, "nan"},
        {"CG, infinite right-hand side", cg, inf, 0, 0.0, 0.0, false, 0, "inf"},
        {"CG, negative preconditioner", cg, 1.0, 0, 0.0, -1.0, false, 0, "-64"},
        {"CG, NaN preconditioned norm", cg, 1.0, 0, 0.0, nan, false, 0, "nan"},
        {"CG, infinite preconditioned norm", cg, 1.0, 0, 0.0, inf, false, 0, "inf"},
        {"CG, zero operator", cg, 1.0, 0, 0.0, 0.0, true, 1, "0"},
        {"CG, NaN at the third product", cg, 1.0, 3, nan, 0.0, false, 3, "nan"},
        {"CG, infinite second product", cg, 1.0, 2, -inf, 0.0, false, 2, "inf"},
        {"MINRES, NaN right-hand side", minres, nan, 0, 0.0, 0.0, false, 0, "nan"},
        {"MINRES, negative preconditioner", minres, 1.0, 0, 0.0, -1.0, false, 0, "-64"},
        {"MINRES, NaN at the second product", minres, 1.0, 2, nan, 0.0, false, 2, "nan"},
        {"GMRES, NaN right-hand side", gmres, nan, 0, 0.0, 0.0, false, 0, "nan"},
        {"GMRES, infinite right-hand side", gmres, inf, 0, 0.0, 0.0, false, 0, "inf"},
        {"GMRES, NaN at the second product", gmres, 1.0, 2, nan, 0.0, false, 2, "nan"},
        {"FGMRES, NaN right-hand side", fgmres, nan, 0, 0.0, 0.0, false, 0, "nan"},
        {"FGMRES, NaN at the first product", fgmres, 1.0, 1, nan, 0.0, false, 1, "nan"},
        // A direction the operator annihilates adds nothing: no happy breakdown, no 0/0.
        {"GMRES, zero operator", gmres, 1.0, 0, 0.0, 0.0, true, 1, "0"},
        {"FGMRES, zero operator", fgmres, 1.0, 0, 0.0, 0.0, true, 1, "0"},
        {"BiCGSTAB, infinite right-hand side", bicgstab, inf, 0, 0.0, 0.0, false, 0, "inf"},
        {"BiCGSTAB, NaN at the first product", bicgstab, 1.0, 1, nan, 0.0, false, 1, "nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PoisonedOperator op(c.zero_operator ? static_cast<const Operator&>(zero) : *A,
                            c.poison_from > 0 ? c.poison_from : 1 << 30, c.poison);
        ScaledIdentity prec(c.preconditioner);
        auto s = c.make();
        s->SetOperator(op);
        if (c.preconditioner != 0.0) s->SetPreconditioner(prec);
        s->SetRelTol(1e-12);
        s->SetMaxIter(100);
        s->iterative_mode = false;
        std::ostringstream out;
        s->SetOutputStream(out);
        s->SetPrintLevel(0);
        Vector b(A->Height()), x(A->Height());
        b = 1.0;
        b[0] = c.b0;
        try {
            s->Mult(b, x);
            ADD_FAILURE() << "no breakdown; converged " << s->GetConverged() << ", final norm "
                          << s->GetFinalNorm();
        } catch (const SolverBreakdown& e) {
            const std::string text = e.what();
            EXPECT_EQ(e.Iteration(), c.iteration) << text;
            EXPECT_EQ(s->GetNumIterations(), c.iteration);
            EXPECT_FALSE(s->GetConverged());
            EXPECT_NE(text.find(std::string("iteration ") + std::to_string(c.iteration)), std::string::npos)
                << text;
            // The value follows " is ", with its sign ("-nan" and "-inf" are named too).
            const std::size_t is = text.find(" is ");
            ASSERT_NE(is, std::string::npos) << text;
            EXPECT_NE(text.substr(is + 4, 5).find(c.value), std::string::npos) << text;
            EXPECT_EQ(text.rfind(e.Solver(), 0), 0u) << text;
            EXPECT_NE(out.str().find(text), std::string::npos) << out.str(); // printed as an error too
        }
    }
}

namespace {
/// The identity, except that the calls listed (counted from 1) return zero: a preconditioner whose inner
/// solve gave up on a direction.
class ZeroOnCalls : public Solver {
public:
    explicit ZeroOnCalls(std::function<bool(int)> zero) : zero(std::move(zero)) {}
    void SetOperator(const Operator& op) override { height = width = op.Height(); }
    void Mult(const Vector& x, Vector& y) const override {
        y = x;
        if (zero(++calls)) y = 0.0;
    }

private:
    std::function<bool(int)> zero;
    mutable int calls = 0;
};
} // namespace

// A zero preconditioned direction is no convergence: (F)GMRES keeps what the earlier directions gave and
// goes on from the true residual, and where the direction of the residual itself is zero it breaks down
// naming the solver; never a non-finite x or a solve reported converged short of the tolerance.
TEST(KrylovSolvers, AZeroPreconditionedDirectionRestartsOrBreaksDown) {
    auto A = ConvectionDiffusion(8, 0.5);
    const int n = A->Height();
    Vector xs(n), b(n);
    for (int i = 0; i < n; i++)
        xs[i] = std::sin(0.3 * i) + 1.0;
    A->Mult(xs, b);
    struct Case {
        const char* what;
        bool flexible;
        std::function<bool(int)> zero;
        bool recovers;
    };
    const Case cases[] = {
        {"FGMRES, the fourth direction zero", true, [](int call) { return call == 4; }, true},
        {"GMRES, the fourth direction zero", false, [](int call) { return call == 5; }, true},
        {"FGMRES, every direction after the third zero", true, [](int call) { return call > 3; }, false},
        {"GMRES, every direction after the third zero", false, [](int call) { return call > 4; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZeroOnCalls prec(c.zero);
        std::unique_ptr<IterativeSolver> s;
        if (c.flexible)
            s = std::make_unique<FGMRESSolver>();
        else
            s = std::make_unique<GMRESSolver>();
        s->SetOperator(*A);
        s->SetPreconditioner(prec);
        s->SetRelTol(1e-12);
        s->SetMaxIter(200);
        s->iterative_mode = false;
        std::ostringstream out;
        s->SetOutputStream(out);
        s->SetPrintLevel(0);
        Vector x(n);
        if (c.recovers) {
            s->Mult(b, x);
            EXPECT_TRUE(s->GetConverged());
            EXPECT_LT(Error(x, xs), 1e-9);
            Vector r(n);
            A->Mult(x, r);
            r -= b;
            EXPECT_LE(r.Norml2(), 1e-12 * b.Norml2() * 1.01);
            continue;
        }
        try {
            s->Mult(b, x);
            ADD_FAILURE() << "no breakdown; converged " << s->GetConverged() << ", final norm "
                          << s->GetFinalNorm();
        } catch (const SolverBreakdown& e) {
            const std::string text = e.what();
            EXPECT_EQ(e.Solver(), c.flexible ? "FGMRESSolver" : "GMRESSolver");
            EXPECT_EQ(text.rfind(e.Solver(), 0), 0u) << text;
            EXPECT_EQ(e.Value(), 0.0);
            EXPECT_FALSE(s->GetConverged());
            for (int i = 0; i < n; i++)
                ASSERT_TRUE(std::isfinite(x[i])) << i;
        }
    }
}

// Healthy solves are untouched: a zero right-hand side converges at once to x = 0.
TEST(KrylovSolvers, AZeroRightHandSideIsConvergedNotABreakdown) {
    auto A = Laplacian(6, 6);
    Vector b(A->Height()), x(A->Height());
    b = 0.0;
    for (auto s : std::initializer_list<std::shared_ptr<IterativeSolver>>{
             std::make_shared<CGSolver>(), std::make_shared<MINRESSolver>(), std::make_shared<GMRESSolver>(),
             std::make_shared<FGMRESSolver>(), std::make_shared<BiCGSTABSolver>()}) {
        s->SetOperator(*A);
        s->iterative_mode = false;
        x = 5.0;
        s->Mult(b, x);
        EXPECT_TRUE(s->GetConverged());
        EXPECT_EQ(s->GetNumIterations(), 0);
        EXPECT_EQ(x.Normlinf(), 0.0);
    }
}

TEST(Smoothers, OperatorJacobiUsesUnitDiagonalOnEssentialDofs) {
    Vector d{2, 4, 8};
    OperatorJacobiSmoother s(d, Array<int>{1}, 0.5);
    Vector x{2, 2, 2}, y;
    s.Mult(x, y);
    EXPECT_DOUBLE_EQ(y[0], 0.5);
    EXPECT_DOUBLE_EQ(y[1], 1.0);
    EXPECT_DOUBLE_EQ(y[2], 0.125);
    EXPECT_THROW(OperatorJacobiSmoother(Vector{1, 0}, Array<int>()), ErrorException);
}

TEST(Smoothers, GaussSeidelSweepsMatchHandComputation) {
    // A = [[2, -1], [-1, 2]], x = (1, 1), from y = 0.
    SparseMatrix A(2);
    A.Add(0, 0, 2);
    A.Add(0, 1, -1);
    A.Add(1, 0, -1);
    A.Add(1, 1, 2);
    A.Finalize();
    Vector x{1, 1}, y;
    struct Case {
        int type;
        double y0, y1;
    };
    // forward: y0 = 1/2, y1 = (1 + 1/2)/2 = 3/4; backward: y1 = 1/2, y0 = 3/4;
    // symmetric: forward then backward: y1 = (1 + 1/2)/2 = 3/4, y0 = (1 + 3/4)/2 = 7/8.
    const Case cases[] = {{1, 0.5, 0.75}, {2, 0.75, 0.5}, {0, 0.875, 0.75}};
    for (const Case& c : cases) {
        GSSmoother gs(A, c.type);
        gs.Mult(x, y);
        EXPECT_DOUBLE_EQ(y[0], c.y0) << "type " << c.type;
        EXPECT_DOUBLE_EQ(y[1], c.y1) << "type " << c.type;
    }
    DSmoother jac(A, 0, 1.0, 2); // two Jacobi steps: 1/2, then 1/2 + (1 - 1/2)/2 = 3/4
    jac.Mult(x, y);
    EXPECT_DOUBLE_EQ(y[0], 0.75);
}

TEST(PowerMethod, FindsTheLargestEigenvalue) {
    auto A = Laplacian(20, 1);
    Vector v(20);
    PowerMethod pm;
    const double lmax = pm.EstimateLargestEigenvalue(*A, v, 2000, 1e-13);
    EXPECT_NEAR(lmax, 2 + 2 * std::cos(M_PI / 21), 1e-5);
    EXPECT_NEAR(v.Norml2(), 1.0, 1e-14);
}

namespace {
struct Abandoned {};

/// Installs an iteration check that abandons the solve at its `stop`-th call; puts the previous check
/// back when it goes.
class AbandonAt {
public:
    explicit AbandonAt(int stop)
        : previous(SetIterationCheck([this, stop] {
              if (++calls == stop) throw Abandoned{};
          })) {}
    ~AbandonAt() { SetIterationCheck(std::move(previous)); }
    int calls = 0;

private:
    IterationCheck previous;
};
} // namespace

// An abandoned solve gives x back exactly as it came, whatever the method, from a zero or a given start;
// a solve the check lets go is the same as one without a check.
TEST(KrylovSolvers, AnAbandonedSolveLeavesItsSolutionAsItCame) {
    auto A = Laplacian(12, 12);
    const int n = A->Height();
    Vector xs(n), b(n);
    xs.Randomize(4);
    A->Mult(xs, b);
    const std::vector<std::pair<const char*, std::function<std::unique_ptr<IterativeSolver>()>>> solvers = {
        {"CG", [] { return std::make_unique<CGSolver>(); }},
        {"GMRES", [] { return std::make_unique<GMRESSolver>(); }},
        {"FGMRES", [] { return std::make_unique<FGMRESSolver>(); }},
        {"MINRES", [] { return std::make_unique<MINRESSolver>(); }},
        {"BiCGSTAB", [] { return std::make_unique<BiCGSTABSolver>(); }}};
    for (auto const& [name, make] : solvers)
        for (bool const iterative : {false, true}) {
            SCOPED_TRACE(std::string(name) + (iterative ? " from a given start" : " from zero"));
            auto solver = make();
            solver->SetOperator(*A);
            solver->SetRelTol(1e-12);
            solver->SetMaxIter(1000);
            solver->iterative_mode = iterative;
            Vector start(n);
            start.Randomize(7);
            Vector x(start);
            {
                const AbandonAt check(5);
                EXPECT_THROW(solver->Mult(b, x), Abandoned);
                EXPECT_EQ(check.calls, 5);
            }
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(x(i), start(i)) << "entry " << i;
            // Let go: the same iterates as without a check.
            Vector checked(start), unchecked(start);
            {
                const AbandonAt never(-1);
                solver->Mult(b, checked);
            }
            solver->Mult(b, unchecked);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(checked(i), unchecked(i)) << "entry " << i;
            EXPECT_LT(Error(checked, xs), 1e-8);
        }
}

// A solve abandoned inside a preconditioner (an inner CG) restores the outer solve's x too.
TEST(KrylovSolvers, AnAbandonedInnerSolveRestoresTheOuterOne) {
    auto A = Laplacian(10, 10);
    const int n = A->Height();
    Vector b(n), x(n), start(n);
    b.Randomize(2);
    start.Randomize(3);
    x = start;
    CGSolver inner;
    inner.SetOperator(*A);
    inner.SetRelTol(1e-2);
    inner.SetMaxIter(5);
    inner.iterative_mode = false;
    FGMRESSolver outer;
    outer.SetOperator(*A);
    outer.SetPreconditioner(inner);
    outer.SetRelTol(1e-12);
    outer.SetMaxIter(100);
    const AbandonAt check(9);
    EXPECT_THROW(outer.Mult(b, x), Abandoned);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(x(i), start(i)) << "entry " << i;
}
