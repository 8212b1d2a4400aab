// AMS-preconditioned conjugate gradients on the first-order Nédélec curl-curl + mass problem (unit
// cube of hexahedra, u x n = 0): the framework's AMS construction and HYPRE classes next to HYPRE's
// AMS and PCG driven through its C interface on the same matrix, discrete gradient and vertex
// coordinates, with the same options, in the same run. Output: one JSON object per line.
//
//   ostrel_bench_ams_pcg_curlcurl [--n N] [--reps R] [--tiny]
//
// N: hexahedra per direction (default 70, about 1e6 unknowns); --tiny runs N = 4, R = 1.

#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

using namespace fem;

namespace {

// Assembles one linear system, wraps it as a HYPRE matrix, and then solves it twice in each
// repeat, first through the framework's classes and then through HYPRE's C calls. The second
// solver borrows the discrete gradient and coordinate vectors built for the first, so within a
// repeat the order of the two blocks matters. Each timed step runs inside a callable passed to the
// wall-clock helper. Times are collected per repeat and reduced to medians, and the closing ratio
// compares setup plus solve of the two paths.
double seconds(const std::function<void()>& f) {
    const auto a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Takes its samples by value, so sorting leaves the caller's order alone. Needs at least one
// sample. Three samples give index 1, the middle one; four give index 2, the upper of the two
// middle values, with no averaging.
double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Times are in seconds. The loop in main overwrites one instance per solver each repeat, and the
// medians replace the times at the end.
struct Result {
    double build = 0, setup = 0, solve = 0;
    int iterations = 0;
};

void print(const char* who, int unknowns, const Result& r) {
    std::printf("{\"bench\": \"ams_pcg_curlcurl\", \"who\": \"%s\", \"unknowns\": %d, \"build_s\": %.4f, "
                "\"setup_s\": %.4f, \"solve_s\": %.4f, \"iterations\": %d}\n",
                who, unknowns, r.build, r.setup, r.solve, r.iterations);
}

} // namespace

int main(int argc, char** argv) {
    int n = 70, reps = 3;
    // Options apply from left to right, so a later one wins: "--tiny --reps 5" gives n = 4 and
    // reps = 5. A trailing "--n" without a value falls through to the usage message and exit code
    // 2.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 4;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--reps R] [--tiny]\n";
            return 2;
        }
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    ostrel::Numerics::ensureHypreRuntime(); // MPI start-up is not part of any figure

    Mesh mesh = Mesh::MakeCartesian3D(n, n, n, Element::HEXAHEDRON);
    ND_FECollection fec(1, 3);
    FiniteElementSpace space(&mesh, &fec);
    Array<int> boundary(mesh.bdr_attributes.Max()), essential;
    // Marks every boundary attribute, so the constraint covers the whole surface of the cube.
    boundary = 1;
    space.GetEssentialTrueDofs(boundary, essential);
    BilinearForm a(&space);
    a.AddDomainIntegrator(new CurlCurlIntegrator());
    a.AddDomainIntegrator(new VectorFEMassIntegrator());
    a.Assemble();
    a.Finalize();
    VectorFunctionCoefficient f(3, [](const Vector& p, Vector& v) {
        v(0) = 1.0 + p(1);
        v(1) = p(2) * p(0);
        v(2) = 1.0;
    });
    LinearForm b(&space);
    b.AddDomainIntegrator(new VectorFEDomainLFIntegrator(f));
    b.Assemble();
    GridFunction x(&space);
    x = 0.0;
    SparseMatrix As;
    Vector X, B;
    // Imposes the essential unknowns on the assembled form and load; both solvers then work from
    // the resulting As and B.
    a.FormLinearSystem(essential, x, b, As, X, B);
    const HypreParMatrix A(As);
    HypreParVector hb(A.Height());
    hb = B;

    std::vector<double> oursBuild, oursSetup, oursSolve, refSetup, refSolve;
    Result o, r;
    for (int k = 0; k < reps; ++k) {
        // Ours: the AMS construction (discrete gradient, coordinates) and PCG through our classes.
        std::shared_ptr<Solver> solver;
        o.build = seconds([&] { solver = ostrel::makeAms(space, A, false); });
        auto& ams = dynamic_cast<ostrel::HypreAmsWithAuxiliary&>(*solver);
        {
            HyprePCG pcg(A);
            pcg.SetTol(1e-8);
            pcg.SetMaxIter(500);
            pcg.SetPreconditioner(ams);
            HypreParVector hx(A.Width());
            hx = 0.0;
            // The first Mult also pays for the solver setup, so the repeat from a zeroed hx
            // measures the solve alone and setup is the difference: 5.0 s then 2.0 s gives a setup
            // of 3.0 s. Without the reset the second run would start from the solution.
            const double total = seconds([&] { pcg.Mult(hb, hx); });
            hx = 0.0;
            o.solve = seconds([&] { pcg.Mult(hb, hx); });
            o.setup = total - o.solve;
            pcg.GetNumIterations(o.iterations);
        }
        // Reference: HYPRE's C interface on the same matrix, gradient and coordinates.
        {
            HYPRE_Solver hams = nullptr, pcg = nullptr;
            HYPRE_AMSCreate(&hams);
            HYPRE_AMSSetDimension(hams, 3);
            // Zero tolerance with one iteration makes each AMS call a single fixed cycle, as a
            // preconditioner needs; the stopping test belongs to PCG.
            HYPRE_AMSSetTol(hams, 0.0);
            HYPRE_AMSSetMaxIter(hams, 1);
            HYPRE_AMSSetCycleType(hams, 13);
            HYPRE_AMSSetPrintLevel(hams, 0);
            HYPRE_AMSSetSmoothingOptions(hams, 2, 1, 1.0, 1.0);
            HYPRE_AMSSetAlphaAMGOptions(hams, 10, 1, 8, 0.25, 6, 4);
            HYPRE_AMSSetBetaAMGOptions(hams, 10, 1, 8, 0.25, 6, 4);
            HYPRE_AMSSetAlphaAMGCoarseRelaxType(hams, 8);
            HYPRE_AMSSetBetaAMGCoarseRelaxType(hams, 8);
            // These objects belong to ams, so solver must outlive this block.
            HYPRE_AMSSetDiscreteGradient(hams, ams.gradient());
            HYPRE_AMSSetCoordinateVectors(hams, *ams.coordinate(0), *ams.coordinate(1), *ams.coordinate(2));
            HYPRE_ParCSRPCGCreate(MPI_COMM_SELF, &pcg);
            HYPRE_ParCSRPCGSetTol(pcg, 1e-8);
            HYPRE_ParCSRPCGSetMaxIter(pcg, 500);
            HYPRE_ParCSRPCGSetTwoNorm(pcg, 1);
            // Registering HYPRE_AMSSetup here makes the PCG setup call run it, so r.setup includes
            // the AMS setup.
            HYPRE_ParCSRPCGSetPrecond(pcg, HYPRE_AMSSolve, HYPRE_AMSSetup, hams);
            HypreParVector hx(A.Width());
            hx = 0.0;
            r.setup = seconds([&] { HYPRE_ParCSRPCGSetup(pcg, A, hb, hx); });
            r.solve = seconds([&] { HYPRE_ParCSRPCGSolve(pcg, A, hb, hx); });
            HYPRE_Int iterations = 0;
            HYPRE_ParCSRPCGGetNumIterations(pcg, &iterations);
            r.iterations = iterations;
            HYPRE_ParCSRPCGDestroy(pcg);
            HYPRE_AMSDestroy(hams);
            // HYPRE keeps its error flag globally, so it is reset before the next repeat.
            HYPRE_ClearAllErrors();
        }
        oursBuild.push_back(o.build);
        oursSetup.push_back(o.setup);
        oursSolve.push_back(o.solve);
        refSetup.push_back(r.setup);
        refSolve.push_back(r.solve);
    }
    // Iterations come from the last repeat and are not a median.
    o = {median(oursBuild), median(oursSetup), median(oursSolve), o.iterations};
    r = {0.0, median(refSetup), median(refSolve), r.iterations};
    print("ostrel", A.Height(), o);
    print("hypre_c_api", A.Height(), r);
    // Build time stays out because the reference reuses that work. With 3.06 s against 3.00 s the
    // figure is 0.02, or 2 % slower; a negative value means the framework's path was faster.
    std::printf("{\"bench\": \"ams_pcg_curlcurl\", \"overhead_setup_plus_solve\": %.4f}\n",
                (o.setup + o.solve) / (r.setup + r.solve) - 1.0);
    return 0;
}
