#include "Numerics/Hypre/HypreSolvers.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_h1.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Hypre/AmgThreadedCycle.hpp"

#include <HYPRE.h>
#include <_hypre_parcsr_ls.h>
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <thread>
#include <memory>

namespace hypre_solvers_test {

namespace {

using namespace fem;
// The framework's own `Mesh` (a global class) may be declared in the same unit.
using fem::Mesh;

std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ErrorException& e) {
        return e.what();
    }
    return "";
}

hypre_ParAMGData* amgData(const HypreBoomerAMG& amg) {
    return reinterpret_cast<hypre_ParAMGData*>(static_cast<hypre_Solver_struct*>(amg));
}

/// -Δu = f on the unit cube with u = x² + y² + z² - xyz on the boundary (f = -6): second-order
/// elements reproduce u exactly.
struct Poisson {
    Mesh mesh;
    H1_FECollection fec;
    FiniteElementSpace space;
    SparseMatrix A;
    Vector X, B;
    GridFunction x;
    std::unique_ptr<HypreParMatrix> hypreA;

    static double exact(const Vector& p) {
        return p(0) * p(0) + p(1) * p(1) + p(2) * p(2) - p(0) * p(1) * p(2);
    }

    Poisson(int n, int order)
        : mesh(Mesh::MakeCartesian3D(n, n, n, Element::HEXAHEDRON)), fec(order, 3), space(&mesh, &fec),
          x(&space) {
        Array<int> essential;
        Array<int> boundary(mesh.bdr_attributes.Max());
        boundary = 1;
        space.GetEssentialTrueDofs(boundary, essential);
        BilinearForm a(&space);
        a.AddDomainIntegrator(new DiffusionIntegrator);
        a.Assemble();
        a.Finalize();
        ConstantCoefficient source(-6.0);
        LinearForm b(&space);
        b.AddDomainIntegrator(new DomainLFIntegrator(source));
        b.Assemble();
        FunctionCoefficient u(exact);
        x.ProjectCoefficient(u);
        a.FormLinearSystem(essential, x, b, A, X, B);
        Vector ownB(B); // B may view the local linear form
        B.Swap(ownB);
        hypreA = std::make_unique<HypreParMatrix>(A);
    }

    /// Solves with AMG-preconditioned CG and returns the iteration count.
    int solve(double tol = 1e-10) {
        HypreBoomerAMG amg(*hypreA);
        HyprePCG pcg(*hypreA);
        pcg.SetTol(tol);
        pcg.SetMaxIter(200);
        pcg.SetPreconditioner(amg);
        HypreParVector b(hypreA->Height()), sol(hypreA->Width());
        b = B;
        sol = 0.0;
        pcg.Mult(b, sol);
        X = sol;
        int iterations = 0;
        pcg.GetNumIterations(iterations);
        return iterations;
    }
};

// BoomerAMG keeps conjugate gradients at a bounded iteration count under refinement, for first- and
// second-order elements; the second-order solution is the exact quadratic-plus-bilinear field up to
// the solver tolerance.
TEST(HypreSolvers, AmgPreconditionedCgIsMeshIndependentOnPoisson) {
    for (const int order : {1, 2}) {
        std::vector<int> iterations;
        for (const int n : {4, 8, 16}) {
            Poisson problem(order == 1 ? 2 * n : n, order);
            iterations.push_back(problem.solve(1e-10));
            EXPECT_LE(iterations.back(), 15) << "order " << order << ", n " << n;
            if (order == 2) {
                FunctionCoefficient u(Poisson::exact);
                GridFunction solution(&problem.space);
                solution = problem.X;
                EXPECT_LT(solution.ComputeMaxError(u), 1e-7) << n;
            }
        }
        // Bounded growth: each refinement adds fewer iterations than the one before, at most 3.
        EXPECT_LE(iterations[1] - iterations[0], 3) << "order " << order;
        EXPECT_LE(iterations[2] - iterations[1], iterations[1] - iterations[0]) << "order " << order;
    }
}

TEST(HypreSolvers, PcgHonoursIterativeModeSettingsAndPlainVectors) {
    Poisson problem(6, 1);
    const HypreParMatrix& A = *problem.hypreA;
    HypreParVector b(A.Height());
    b = problem.B;
    HyprePCG pcg(A);
    pcg.SetTol(1e-12);
    EXPECT_EQ(pcg.GetTol(), 1e-12);
    EXPECT_EQ(pcg.GetMaxIter(), 1000);
    EXPECT_TRUE(pcg.GetUseTwoNorm());

    HypreParVector x(A.Width());
    x = 0.0;
    pcg.Mult(b, x);
    int fromZero = 0;
    pcg.GetNumIterations(fromZero);

    // Starting from the solution takes no iteration; without iterative mode the start is ignored.
    pcg.Mult(b, x);
    int fromSolution = -1;
    pcg.GetNumIterations(fromSolution);
    EXPECT_LE(fromSolution, 1);
    pcg.iterative_mode = false;
    pcg.Mult(b, x);
    int ignored = 0;
    pcg.GetNumIterations(ignored);
    EXPECT_EQ(ignored, fromZero);

    // Plain vectors give the same solution.
    Vector plainB(problem.B), plainX(A.Width());
    plainX = 123.0;
    pcg.Mult(plainB, plainX);
    for (int i = 0; i < x.Size(); ++i)
        ASSERT_EQ(plainX(i), x(i));

    // A looser tolerance takes effect without a new setup.
    pcg.SetTol(1e-3);
    pcg.Mult(b, x);
    int loose = 0;
    pcg.GetNumIterations(loose);
    EXPECT_LT(loose, fromZero);

    HyprePCG unset;
    EXPECT_NE(errorOf([&] { unset.Mult(b, x); }).find("operator not set"), std::string::npos);
    HypreParVector shortB(3);
    EXPECT_NE(errorOf([&] { pcg.Mult(shortB, x); }).find("invalid rhs size"), std::string::npos);
    EXPECT_NE(errorOf([&] { pcg.SetOperator(problem.A); }).find("operator must be a HypreParMatrix"),
              std::string::npos);
}

// A new operator handed to CG reaches its BoomerAMG, which builds a new HYPRE object; CG must use
// that one at the next solve (run under AddressSanitizer this catches a stale preconditioner).
TEST(HypreSolvers, ChangingTheOperatorRebuildsTheRegisteredPreconditioner) {
    Poisson problem(5, 1);
    const HypreParMatrix& A = *problem.hypreA;
    HypreParMatrix twice(A);
    twice *= 2.0;
    HypreBoomerAMG amg(A);
    amg.SetStrengthThresh(0.5);
    HyprePCG pcg(A);
    pcg.SetTol(1e-12);
    pcg.SetPreconditioner(amg);
    HypreParVector b(A.Height()), x(A.Width()), y(A.Width());
    b = problem.B;
    x = 0.0;
    pcg.Mult(b, x);
    pcg.SetOperator(twice);
    EXPECT_EQ(hypre_ParAMGDataStrongThreshold(amgData(amg)), 0.25); // back to the defaults
    y = 0.0;
    pcg.iterative_mode = false;
    pcg.Mult(b, y);
    for (int i = 0; i < x.Size(); ++i)
        ASSERT_NEAR(2.0 * y(i), x(i), 1e-9 * (1.0 + std::abs(x(i))));
    int iterations = 0;
    pcg.GetNumIterations(iterations);
    EXPECT_LE(iterations, 15);
}

TEST(HypreSolvers, BoomerAmgDefaultsAndSystemsOptions) {
    SparseMatrix identity(12, 12);
    for (int i = 0; i < 12; ++i)
        identity.Add(i, i, 1.0);
    identity.Finalize();
    const HypreParMatrix A(identity);
    HypreBoomerAMG amg(A);
    EXPECT_EQ(amg.GetMaxIter(), 1);
    EXPECT_EQ(hypre_ParAMGDataPrintLevel(amgData(amg)), 0);
    EXPECT_EQ(hypre_ParAMGDataCoarsenType(amgData(amg)), 10);
    EXPECT_EQ(hypre_ParAMGDataInterpType(amgData(amg)), 6);

    amg.SetSystemsOptions(3, true);
    hypre_IntArray* dofFunc = hypre_ParAMGDataDofFunc(amgData(amg));
    ASSERT_NE(dofFunc, nullptr);
    const std::vector<int> functions(hypre_IntArrayData(dofFunc), hypre_IntArrayData(dofFunc) + 12);
    EXPECT_EQ(functions, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}));
    EXPECT_EQ(hypre_ParAMGDataNumFunctions(amgData(amg)), 3);
    EXPECT_EQ(hypre_ParAMGDataAggNumLevels(amgData(amg)), 0);
    EXPECT_EQ(hypre_ParAMGDataStrongThreshold(amgData(amg)), 0.5);

    HypreBoomerAMG interleaved(A);
    interleaved.SetSystemsOptions(3, false);
    EXPECT_EQ(hypre_ParAMGDataDofFunc(amgData(interleaved)), nullptr);
    EXPECT_EQ(hypre_ParAMGDataNumFunctions(amgData(interleaved)), 3);

    SparseMatrix ten(10, 10);
    for (int i = 0; i < 10; ++i)
        ten.Add(i, i, 1.0);
    ten.Finalize();
    const HypreParMatrix B(ten);
    HypreBoomerAMG odd(B);
    EXPECT_NE(errorOf([&] { odd.SetSystemsOptions(3, true); }).find("height is not a multiple of dim"),
              std::string::npos);

    // The AMG solves the identity exactly in one cycle, also as a preconditioner object.
    Vector b(12), x(12);
    for (int i = 0; i < 12; ++i)
        b(i) = i + 1.0;
    HypreBoomerAMG solver(A);
    solver.Mult(b, x);
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(x(i), b(i), 1e-14);
    HypreBoomerAMG unset;
    EXPECT_NE(errorOf([&] { unset.Mult(b, x); }).find("HypreBoomerAMG: operator not set"), std::string::npos);
}

TEST(HypreSolvers, RigidBodyModes) {
    const Vector p{1.0, 2.0, 3.0};
    const std::vector<std::vector<double>> expected{{2, -1, 0}, {0, 3, -2}, {-3, 0, 1}};
    for (int k = 0; k < 3; ++k) {
        Vector v;
        HypreBoomerAMG::RigidBodyModeField(k, p, v);
        EXPECT_EQ(std::vector<double>(v.begin(), v.end()), expected[static_cast<std::size_t>(k)]) << k;
    }
    struct Case {
        int dim;
        int modes;
    };
    for (const Case c : {Case{1, 0}, Case{2, 1}, Case{3, 3}}) {
        Mesh mesh = c.dim == 1   ? Mesh::MakeCartesian1D(4)
                    : c.dim == 2 ? Mesh::MakeCartesian2D(3, 3, Element::QUADRILATERAL)
                                 : Mesh::MakeCartesian3D(2, 2, 2, Element::HEXAHEDRON);
        H1_FECollection fec(1, c.dim);
        FiniteElementSpace space(&mesh, &fec, c.dim, Ordering::byVDIM);
        SparseMatrix id(space.GetVSize(), space.GetVSize());
        for (int i = 0; i < space.GetVSize(); ++i)
            id.Add(i, i, 1.0);
        id.Finalize();
        const HypreParMatrix A(id);
        HypreBoomerAMG amg(A);
        amg.SetElasticityOptions(&space);
        EXPECT_EQ(amg.NumRigidBodyModes(), c.modes) << c.dim;
        EXPECT_EQ(hypre_ParAMGNumInterpVectors(amgData(amg)), c.modes) << c.dim;
        if (c.dim == 3) {
            // Mode 0 at the vertex (1, 1, 1) of the byVDIM layout: (y, -x, 0).
            hypre_ParVector* mode = amg.RigidBodyMode(0);
            const double* data = hypre_VectorData(hypre_ParVectorLocalVector(mode));
            GridFunction coords(&space);
            VectorFunctionCoefficient position(3, [](const Vector& q, Vector& v) { v = q; });
            coords.ProjectCoefficient(position);
            for (int node = 0; node < space.GetNDofs(); ++node) {
                EXPECT_DOUBLE_EQ(data[3 * node], coords(3 * node + 1));
                EXPECT_DOUBLE_EQ(data[3 * node + 1], -coords(3 * node));
            }
        }
    }
}

/// A clamped cantilever of 8 × 2 × 2 hexahedra under its own weight.
int cantileverIterations(bool elasticityOptions, int order) {
    Mesh mesh = Mesh::MakeCartesian3D(16, 2, 2, Element::HEXAHEDRON, 8.0, 1.0, 1.0);
    H1_FECollection fec(order, 3);
    FiniteElementSpace space(&mesh, &fec, 3, Ordering::byVDIM);
    Array<int> clamped(mesh.bdr_attributes.Max()), essential;
    clamped = 0;
    clamped[4] = 1; // x = 0
    space.GetEssentialTrueDofs(clamped, essential);
    ConstantCoefficient lambda(1.0), mu(1.0);
    BilinearForm a(&space);
    a.AddDomainIntegrator(new ElasticityIntegrator(lambda, mu));
    a.Assemble();
    a.Finalize();
    VectorConstantCoefficient gravity(Vector{0.0, 0.0, -1e-2});
    LinearForm b(&space);
    b.AddDomainIntegrator(new VectorDomainLFIntegrator(gravity));
    b.Assemble();
    GridFunction x(&space);
    x = 0.0;
    SparseMatrix A;
    Vector X, B;
    a.FormLinearSystem(essential, x, b, A, X, B);
    const HypreParMatrix hA(A);
    HypreBoomerAMG amg(hA);
    if (elasticityOptions) amg.SetElasticityOptions(&space);
    HyprePCG pcg(hA);
    pcg.SetTol(1e-8);
    pcg.SetMaxIter(500);
    pcg.SetPreconditioner(amg);
    HypreParVector hb(hA.Height()), hx(hA.Width());
    hb = B;
    hx = 0.0;
    pcg.Mult(hb, hx);
    int iterations = 0;
    pcg.GetNumIterations(iterations);
    double residual = 1.0;
    pcg.GetFinalResidualNorm(residual);
    EXPECT_LT(residual, 1e-8);
    return iterations;
}

TEST(HypreSolvers, ElasticityOptionsCutIterationsOnACantilever) {
    const int plain = cantileverIterations(false, 1);
    const int elastic = cantileverIterations(true, 1);
    EXPECT_LT(elastic, plain);
}

} // namespace

namespace {

/// One application of the AMG to b: through HYPRE's own BoomerAMGSolve on a copy of its hierarchy's
/// options (a second object set up on the same matrix), and through HypreBoomerAMG::Mult.
void applyBoth(const Poisson& problem, const std::function<void(HYPRE_Solver)>& options, const Vector& b,
               Vector& ours, Vector& hypre, bool& threaded) {
    HypreBoomerAMG amg(*problem.hypreA);
    amg.SetThreadedCycle(true);
    HYPRE_BoomerAMGSetRelaxType(amg, 18);
    options(amg);
    ours.SetSize(b.Size());
    ours = 0.0;
    amg.Mult(b, ours);
    threaded = amg.UsedThreadedCycle();

    HypreBoomerAMG reference(*problem.hypreA);
    HYPRE_BoomerAMGSetRelaxType(reference, 18);
    options(reference);
    HypreParVector hb(problem.hypreA->Height()), hx(problem.hypreA->Width());
    hb = b;
    hx = 0.0;
    HYPRE_BoomerAMGSetup(reference, *problem.hypreA, hb, hx);
    HYPRE_BoomerAMGSolve(reference, *problem.hypreA, hb, hx);
    hypre.SetSize(b.Size());
    hypre = hx;
}

double relativeDifference(const Vector& a, const Vector& b) {
    Vector d(a);
    d -= b;
    return d.Normlinf() / b.Normlinf();
}

} // namespace

// The l1-Jacobi V-cycle of the framework's AMG runs on the OpenMP threads and gives HYPRE's own cycle
// to round-off, on a hierarchy of several levels (first and second order), with the default and with
// other coarsening options; the same on any number of threads, bit for bit.
TEST(HypreSolvers, ThreadedCycleMatchesHypresCycle) {
    struct Case {
        int n, order;
        std::function<void(HYPRE_Solver)> options;
    };
    // The first case is large enough for the cycle's finest level to run on the threads.
    const Case cases[] = {
        {28, 1, [](HYPRE_Solver) {}},
        {8, 2, [](HYPRE_Solver) {}},
        {16, 1,
         [](HYPRE_Solver s) {
             HYPRE_BoomerAMGSetAggNumLevels(s, 0);
             HYPRE_BoomerAMGSetStrongThreshold(s, 0.5);
         }},
        {16, 1,
         [](HYPRE_Solver s) {
             HYPRE_BoomerAMGSetCoarsenType(s, 0);
             HYPRE_BoomerAMGSetInterpType(s, 0);
             HYPRE_BoomerAMGSetStrongThreshold(s, 0.15);
         }},
    };
    const int threads = omp_get_max_threads();
    for (const Case& c : cases) {
        Poisson problem(c.n, c.order);
        Vector b(problem.B.Size());
        for (int i = 0; i < b.Size(); ++i)
            b(i) = std::sin(0.37 * i) + 0.25;
        Vector ours, hypre, oneThread, unused;
        bool threaded = false;
        applyBoth(problem, c.options, b, ours, hypre, threaded);
        EXPECT_TRUE(threaded) << c.n << " " << c.order;
        EXPECT_LT(relativeDifference(ours, hypre), 1e-12) << c.n << " " << c.order;
        omp_set_num_threads(1);
        applyBoth(problem, c.options, b, oneThread, unused, threaded);
        omp_set_num_threads(threads);
        for (int i = 0; i < b.Size(); ++i)
            ASSERT_EQ(ours(i), oneThread(i)) << "entry " << i;
    }
}

// In iterative mode the cycle starts from x: applied to the residual's right-hand side from the
// previous result, it equals HYPRE's cycle from that guess.
TEST(HypreSolvers, ThreadedCycleStartsFromXInIterativeMode) {
    Poisson problem(20, 1);
    const Vector& b = problem.B;
    HypreBoomerAMG amg(*problem.hypreA);
    amg.SetThreadedCycle(true);
    HYPRE_BoomerAMGSetRelaxType(amg, 18);
    Vector x(b.Size());
    x = 0.0;
    amg.Mult(b, x);
    ASSERT_TRUE(amg.UsedThreadedCycle());
    Vector guess(x);
    amg.iterative_mode = true;
    amg.Mult(b, x);
    EXPECT_TRUE(amg.UsedThreadedCycle());

    HypreBoomerAMG reference(*problem.hypreA);
    HYPRE_BoomerAMGSetRelaxType(reference, 18);
    HypreParVector hb(b.Size()), hx(b.Size());
    hb = b;
    hx = guess;
    HYPRE_BoomerAMGSetup(reference, *problem.hypreA, hb, hx);
    hx = guess;
    HYPRE_BoomerAMGSolve(reference, *problem.hypreA, hb, hx);
    Vector expected(b.Size());
    expected = hx;
    EXPECT_LT(relativeDifference(x, expected), 1e-12);
    // Two cycles reduce the error of the second-order-exact problem further than one.
    Vector r(b.Size()), r0(b.Size());
    problem.hypreA->Mult(x, r);
    r -= b;
    problem.hypreA->Mult(guess, r0);
    r0 -= b;
    EXPECT_LT(r.Norml2(), r0.Norml2());
}

// Options the threaded cycle does not reproduce (the class's own l1 Gauss-Seidel, two sweeps, a
// second cycle, Chebyshev) and an AMG whose setup HYPRE's conjugate gradients may repeat keep HYPRE's
// cycle; changing the relaxation after the setup takes effect at the next application.
TEST(HypreSolvers, ThreadedCycleOnlyWhereItReproducesHypre) {
    Poisson problem(16, 1);
    Vector b(problem.B), x(b.Size());
    const std::function<void(HYPRE_Solver)> others[] = {
        [](HYPRE_Solver) {}, // relaxation 8 of the class defaults
        [](HYPRE_Solver s) {
            HYPRE_BoomerAMGSetRelaxType(s, 18);
            HYPRE_BoomerAMGSetNumSweeps(s, 2);
        },
        [](HYPRE_Solver s) {
            HYPRE_BoomerAMGSetRelaxType(s, 18);
            HYPRE_BoomerAMGSetMaxIter(s, 2);
        },
        [](HYPRE_Solver s) { HYPRE_BoomerAMGSetRelaxType(s, 16); },
        [](HYPRE_Solver s) {
            HYPRE_BoomerAMGSetRelaxType(s, 18);
            HYPRE_BoomerAMGSetRelaxOrder(s, 1);
        },
    };
    for (const auto& options : others) {
        HypreBoomerAMG amg(*problem.hypreA);
        amg.SetThreadedCycle(true);
        options(amg);
        x = 0.0;
        amg.Mult(b, x);
        EXPECT_FALSE(amg.UsedThreadedCycle());
    }

    HypreBoomerAMG amg(*problem.hypreA);
    amg.SetThreadedCycle(true);
    HYPRE_BoomerAMGSetRelaxType(amg, 18);
    x = 0.0;
    amg.Mult(b, x);
    EXPECT_TRUE(amg.UsedThreadedCycle());
    HYPRE_BoomerAMGSetRelaxType(amg, 8);
    amg.Mult(b, x);
    EXPECT_FALSE(amg.UsedThreadedCycle());

    // Off unless asked for: the same reproducible options cycle through HYPRE by default.
    HypreBoomerAMG byDefault(*problem.hypreA);
    HYPRE_BoomerAMGSetRelaxType(byDefault, 18);
    x = 0.0;
    byDefault.Mult(b, x);
    EXPECT_FALSE(byDefault.UsedThreadedCycle());

    HypreBoomerAMG shared(*problem.hypreA);
    shared.SetThreadedCycle(true);
    HyprePCG pcg(*problem.hypreA);
    pcg.SetPreconditioner(shared);
    HYPRE_BoomerAMGSetRelaxType(shared, 18);
    HypreParVector hb(b.Size()), hx(b.Size());
    hb = b;
    hx = 0.0;
    pcg.Mult(hb, hx);
    x = 0.0;
    shared.Mult(b, x);
    EXPECT_FALSE(shared.UsedThreadedCycle());
}

// The threaded product of the matrix equals HYPRE's own product entry by entry.
// Repeated, it runs on the team sizes its timings try, with the same result each time.
TEST(HypreSolvers, ThreadedMatrixProductEqualsHypres) {
    Poisson problem(28, 1); // rows enough for the product to run on the threads
    const HypreParMatrix& A = *problem.hypreA;
    Vector x(A.Width()), y(A.Height());
    for (int i = 0; i < x.Size(); ++i)
        x(i) = std::cos(0.11 * i);
    HypreParVector hx(A.Width()), hy(A.Height());
    hx = x;
    hypre_ParCSRMatrixMatvec(1.0, A, hx, 0.0, hy);
    const int sizes = static_cast<int>(TeamChooser(omp_get_max_threads()).Teams().size());
    for (int k = 0; k < sizes + 2 * TeamChooser::MinInterval; ++k) {
        y = 0.0;
        A.Mult(x, y);
        for (int i = 0; i < y.Size(); ++i)
            ASSERT_EQ(y(i), hy(i)) << "product " << k << ", entry " << i;
    }
}

// The team of the threaded cycle and product follows its timings: it starts from the whole team (or
// a hint) and halves it while that is faster, keeps the fastest, tries the others again at intervals
// that double while they lose, and looks around again soon when the kept size slows down (cores taken
// by other processes). Synthetic timings.
TEST(HypreSolvers, CycleTeamFollowsItsTimings) {
    EXPECT_EQ(TeamChooser(8).Teams(), (std::vector<int>{8, 4, 2, 1}));
    EXPECT_EQ(TeamChooser(6).Teams(), (std::vector<int>{6, 3, 2, 1}));
    EXPECT_EQ(TeamChooser(1).Teams(), (std::vector<int>{1}));
    EXPECT_EQ(TeamChooser(0).Teams(), (std::vector<int>{1}));

    struct Case {
        const char* what;
        int threads, hint;
        std::function<double(int team, int application)> seconds;
        std::vector<int> first; // the sizes of the first applications
        int expectedTeam;       // the size used for most applications at the end
    };
    const Case cases[] = {
        {"quiet cores", 8, 0, [](int t, int) { return 1.0 / t; }, {8, 4, 8, 8}, 8},
        // Two members wait for a core: the full team is six times slower than one thread.
        {"busy cores", 8, 0, [](int t, int) { return t > 6 ? 6.0 : 1.0 / t; }, {8, 4, 2, 4}, 4},
        {"one thread", 1, 0, [](int, int) { return 1.0; }, {1, 1}, 1},
        // Quiet at first, then the cores fill up: the full team is left behind.
        {"cores taken later", 8, 0, [](int t, int k) { return k > 100 && t > 2 ? 10.0 : 1.0 / t; }, {8, 4},
         2},
        // A hint from an earlier chooser: the whole team is not tried first.
        {"hint", 8, 2, [](int t, int) { return t > 2 ? 6.0 : 1.0 / t; }, {2, 1, 2, 2}, 2},
        {"hint that is no size", 8, 5, [](int t, int) { return 1.0 / t; }, {8, 4, 8}, 8},
    };
    for (const Case& c : cases) {
        TeamChooser chooser(c.threads, c.hint);
        std::map<int, int> used;
        const int applications = 400;
        for (int k = 0; k < applications; ++k) {
            const int team = chooser.Next();
            if (k < static_cast<int>(c.first.size())) {
                EXPECT_EQ(team, c.first[static_cast<std::size_t>(k)]) << c.what << ": application " << k;
            }
            if (k >= applications - 200) ++used[team];
            chooser.Record(c.seconds(team, k));
        }
        EXPECT_EQ(chooser.Best(), c.expectedTeam) << c.what;
        EXPECT_GE(used[c.expectedTeam], 180) << c.what;
        if (c.threads > 1) {
            EXPECT_EQ(chooser.Interval(), TeamChooser::MaxInterval) << c.what;
        }
    }

    // Where a new chooser starts: the last one's fastest for the same thread count, else a size that
    // fits the cores idle now (the whole team when all are).
    {
        TeamChooser::Memory memory;
        const int idle = TeamChooser::IdleCores();
        EXPECT_GE(idle, 0);
        EXPECT_LE(idle, static_cast<int>(std::thread::hardware_concurrency()));
        const int fresh = memory.Hint(8);
        const std::vector<int> sizes = TeamChooser(8).Teams();
        EXPECT_TRUE(fresh == 0 || std::find(sizes.begin(), sizes.end(), fresh) != sizes.end()) << fresh;
        if (idle >= 8) {
            EXPECT_EQ(fresh, 0);
        }
        memory.Keep(8, 2);
        EXPECT_EQ(memory.Hint(8), 2);
        EXPECT_EQ(TeamChooser(8, memory.Hint(8)).Next(), 2);
        // One thread count remembered at a time. The whole team is kept here because the fallback
        // never names it (0 stands for it), whatever the cores idle at the moment of the check.
        memory.Keep(8, 8);
        EXPECT_EQ(memory.Hint(8), 8);
        memory.Keep(6, 3);
        EXPECT_EQ(memory.Hint(6), 3);
        EXPECT_NE(memory.Hint(8), 8);
    }

    // Trials go to the nearest sizes first: on busy cores the whole team comes after the half of the
    // kept size.
    {
        TeamChooser busy(8);
        std::vector<int> trials;
        for (int k = 0; k < 100 && trials.size() < 3; ++k) {
            const int team = busy.Next();
            if (k >= 3 && team != 4) trials.push_back(team);
            busy.Record(team > 6 ? 6.0 : 1.0 / team);
        }
        EXPECT_EQ(trials, (std::vector<int>{2, 8, 1}));
    }

    // A trial that wins resets the interval, one that loses doubles it, and a kept size that takes
    // more than twice its time has another size tried at once.
    TeamChooser chooser(2);
    auto run = [&](double full, double one) {
        const int team = chooser.Next();
        chooser.Record(team == 2 ? full : one);
        return team;
    };
    EXPECT_EQ(run(1.0, 2.0), 2);
    EXPECT_EQ(run(1.0, 2.0), 1); // halved: slower
    EXPECT_EQ(chooser.Interval(), TeamChooser::MinInterval);
    for (int k = 0; k < TeamChooser::MinInterval; ++k)
        EXPECT_EQ(run(1.0, 2.0), 2);
    EXPECT_EQ(run(1.0, 2.0), 1); // trial, lost
    EXPECT_EQ(chooser.Interval(), 2 * TeamChooser::MinInterval);
    for (int k = 0; k < 2 * TeamChooser::MinInterval; ++k)
        EXPECT_EQ(run(1.0, 2.0), 2);
    EXPECT_EQ(run(1.0, 0.5), 1); // trial, won
    EXPECT_EQ(chooser.Interval(), TeamChooser::MinInterval);
    EXPECT_EQ(chooser.Best(), 1);
    EXPECT_EQ(run(1.0, 0.8), 1);
    EXPECT_EQ(run(3.0, 3.0), 1); // the kept size slows down below the other's last figure: it gives way
    EXPECT_EQ(chooser.Best(), 2);
    EXPECT_EQ(run(1.0, 3.0), 1); // and, slowed more than twice, it has a trial follow at once (lost)
    EXPECT_EQ(chooser.Interval(), 2 * TeamChooser::MinInterval);
    EXPECT_EQ(run(1.0, 3.0), 2);
    EXPECT_EQ(run(2.5, 3.0), 2); // the kept size takes more than twice its time, still the fastest
    EXPECT_EQ(chooser.Interval(), TeamChooser::MinInterval);
    EXPECT_EQ(run(2.5, 0.8), 1); // so another is tried at once, and wins
    EXPECT_EQ(chooser.Best(), 1);
}

// Applied repeatedly, the cycle runs on the team sizes its timings try and gives the same result, bit
// for bit, on each of them, also when its hierarchy was set up ahead.
TEST(HypreSolvers, ThreadedCycleIsTheSameOnEveryTeam) {
    Poisson problem(28, 1); // a finest level large enough to be threaded
    HypreBoomerAMG amg(*problem.hypreA);
    amg.SetThreadedCycle(true);
    HYPRE_BoomerAMGSetRelaxType(amg, 18);
    Vector b(problem.B.Size()), first(b.Size()), x(b.Size());
    for (int i = 0; i < b.Size(); ++i)
        b(i) = std::sin(0.37 * i) + 0.25;
    first = 0.0;
    amg.Mult(b, first);
    ASSERT_TRUE(amg.UsedThreadedCycle());
    const int sizes = static_cast<int>(TeamChooser(omp_get_max_threads()).Teams().size());
    for (int k = 0; k < sizes + 2 * TeamChooser::MinInterval; ++k) {
        x = 0.0;
        amg.Mult(b, x);
        ASSERT_TRUE(amg.UsedThreadedCycle());
        for (int i = 0; i < b.Size(); ++i)
            ASSERT_EQ(x(i), first(i)) << "application " << k << ", entry " << i;
    }
    // Set up ahead of its first application, it cycles the same.
    HypreBoomerAMG ahead(*problem.hypreA);
    ahead.SetThreadedCycle(true);
    HYPRE_BoomerAMGSetRelaxType(ahead, 18);
    ahead.SetUpHierarchy();
    x = 0.0;
    ahead.Mult(b, x);
    ASSERT_TRUE(ahead.UsedThreadedCycle());
    for (int i = 0; i < b.Size(); ++i)
        ASSERT_EQ(x(i), first(i)) << "entry " << i;
}

} // namespace hypre_solvers_test
