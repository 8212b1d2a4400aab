// AMG-preconditioned conjugate gradients on the 3-D first-order Poisson problem, through the
// framework's HYPRE classes next to HYPRE's own C interface on the same matrix in the same run, and a
// MUMPS direct solve next to AMG-CG on a smaller problem. Output: one JSON object per line.
//
//   ostrel_bench_amg_pcg_poisson [--n N] [--direct-n M] [--reps R] [--tiny]
//
// N: hexahedra per direction of the AMG problem (default 100, about 1e6 unknowns); M: of the direct
// comparison (default 58, about 2e5 unknowns); --tiny runs N = 8, M = 6, R = 1.

#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_h1.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

using namespace fem;

namespace {

// Wall time of one call of `f`, in seconds. The steady clock never steps back, so a clock
// adjustment during a run cannot distort a figure. `f` returns nothing: callers pass results out
// through captured references.
double seconds(const std::function<void()>& f) {
    const auto a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Sorts its own copy, so the caller's order stays. The list must not be empty. With an even count
// it takes the upper of the two middle values: {1, 2, 3, 4} gives index 2, the value 3, not 2.5.
double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Owns its matrix and right-hand side, so it outlives the mesh, space and forms that `poisson`
// builds them from.
struct Problem {
    SparseMatrix A;
    Vector B;
};

// Unit source and zero boundary values on an n × n × n mesh. First-order elements put one unknown
// at each vertex, so n = 100 gives 101³ = 1,030,301.
Problem poisson(int n) {
    Mesh mesh = Mesh::MakeCartesian3D(n, n, n, Element::HEXAHEDRON);
    H1_FECollection fec(1, 3);
    FiniteElementSpace space(&mesh, &fec);
    Array<int> boundary(mesh.bdr_attributes.Max()), essential;
    // Marks every boundary attribute, so the whole surface gets the Dirichlet condition.
    boundary = 1;
    space.GetEssentialTrueDofs(boundary, essential);
    BilinearForm a(&space);
    a.AddDomainIntegrator(new DiffusionIntegrator);
    a.Assemble();
    a.Finalize();
    ConstantCoefficient one(1.0);
    LinearForm b(&space);
    b.AddDomainIntegrator(new DomainLFIntegrator(one));
    b.Assemble();
    GridFunction x(&space);
    // Supplies the prescribed boundary values to FormLinearSystem, here zero.
    x = 0.0;
    // The formed matrix and right-hand side may refer to the form's storage: keep deep copies.
    SparseMatrix A;
    Vector X, B;
    a.FormLinearSystem(essential, x, b, A, X, B);
    Problem p;
    SparseMatrix ownA(A);
    Vector ownB(B);
    // Swapping hands the deep copies' storage to `p` without copying the entries a second time.
    p.A.Swap(ownA);
    p.B.Swap(ownB);
    return p;
}

// Times in seconds. `main` fills this by position when it forms the medians, so the field order
// matters. A phase that does not occur keeps its zero.
struct Result {
    double convert = 0, setup = 0, solve = 0;
    int iterations = 0;
};

/// The framework's classes: conversion, then PCG with BoomerAMG (setup happens in the first solve).
Result ours(const Problem& p) {
    Result r;
    std::unique_ptr<HypreParMatrix> H;
    r.convert = seconds([&] { H = std::make_unique<HypreParMatrix>(p.A); });
    HypreBoomerAMG amg(*H);
    HyprePCG pcg(*H);
    pcg.SetTol(1e-8);
    pcg.SetPreconditioner(amg);
    HypreParVector b(H->Height()), x(H->Width());
    b = p.B;
    x = 0.0;
    // The first Mult builds the AMG hierarchy and then solves, so this figure holds both phases.
    const double total = seconds([&] { pcg.Mult(b, x); });
    // The solver starts from the x it is given. Without this reset the second solve would start at
    // the solution and stop almost at once, and nearly all the time would be booked as setup.
    x = 0.0;
    r.solve = seconds([&] { pcg.Mult(b, x); }); // set up already: solve only
    // Setup is found by subtraction: 3.0 s for the first call and 1.2 s for the second give 1.8 s.
    r.setup = total - r.solve;
    pcg.GetNumIterations(r.iterations);
    return r;
}

/// HYPRE's C interface on the same matrix, with the same options.
Result reference(const Problem& p) {
    Result r;
    const int n = p.A.Height();
    HYPRE_IJMatrix ij = nullptr;
    HYPRE_ParCSRMatrix A = nullptr;
    r.convert = seconds([&] {
        // HYPRE's row and column ranges include both ends, and the single process owns all of
        // them.
        HYPRE_IJMatrixCreate(MPI_COMM_SELF, 0, n - 1, 0, n - 1, &ij);
        HYPRE_IJMatrixSetObjectType(ij, HYPRE_PARCSR);
        std::vector<HYPRE_Int> sizes(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            sizes[static_cast<std::size_t>(i)] = p.A.GetI()[i + 1] - p.A.GetI()[i];
        // Row lengths are given before Initialize so that HYPRE can allocate each row at its final
        // size instead of growing it during insertion.
        HYPRE_IJMatrixSetRowSizes(ij, sizes.data());
        HYPRE_IJMatrixInitialize(ij);
        std::vector<HYPRE_BigInt> rows(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            rows[static_cast<std::size_t>(i)] = i;
        // One call inserts the whole matrix: the column and value arrays already lie row after
        // row, as HYPRE expects for consecutive rows.
        HYPRE_IJMatrixSetValues(ij, n, sizes.data(), rows.data(), p.A.GetJ(), p.A.GetData());
        HYPRE_IJMatrixAssemble(ij);
        void* object = nullptr;
        // The ParCSR object still belongs to `ij`, so `ij` must live until the solves are done and
        // is the only handle to destroy.
        HYPRE_IJMatrixGetObject(ij, &object);
        A = static_cast<HYPRE_ParCSRMatrix>(object);
    });
    // Builds a HYPRE vector from `values`. The returned ParVector is a view owned by `v`, which
    // the caller destroys.
    const auto vector = [&](const double* values, HYPRE_IJVector& v) {
        HYPRE_IJVectorCreate(MPI_COMM_SELF, 0, n - 1, &v);
        HYPRE_IJVectorSetObjectType(v, HYPRE_PARCSR);
        HYPRE_IJVectorInitialize(v);
        std::vector<HYPRE_BigInt> rows(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            rows[static_cast<std::size_t>(i)] = i;
        HYPRE_IJVectorSetValues(v, n, rows.data(), values);
        HYPRE_IJVectorAssemble(v);
        void* object = nullptr;
        HYPRE_IJVectorGetObject(v, &object);
        return static_cast<HYPRE_ParVector>(object);
    };
    std::vector<double> zeros(static_cast<std::size_t>(n), 0.0);
    HYPRE_IJVector ijb = nullptr, ijx = nullptr;
    HYPRE_ParVector b = vector(p.B.GetData(), ijb), x = vector(zeros.data(), ijx);
    HYPRE_Solver amg = nullptr, pcg = nullptr;
    HYPRE_BoomerAMGCreate(&amg);
    HYPRE_BoomerAMGSetCoarsenType(amg, 10);
    HYPRE_BoomerAMGSetAggNumLevels(amg, 1);
    HYPRE_BoomerAMGSetStrongThreshold(amg, 0.25);
    HYPRE_BoomerAMGSetInterpType(amg, 6);
    HYPRE_BoomerAMGSetPMaxElmts(amg, 4);
    HYPRE_BoomerAMGSetRelaxType(amg, 8);
    HYPRE_BoomerAMGSetNumSweeps(amg, 1);
    HYPRE_BoomerAMGSetMaxLevels(amg, 25);
    // One cycle with no tolerance test makes AMG a fixed preconditioner rather than a solver
    // iterating to its own convergence.
    HYPRE_BoomerAMGSetMaxIter(amg, 1);
    HYPRE_BoomerAMGSetTol(amg, 0.0);
    HYPRE_BoomerAMGSetPrintLevel(amg, 0);
    HYPRE_ParCSRPCGCreate(MPI_COMM_SELF, &pcg);
    HYPRE_ParCSRPCGSetTol(pcg, 1e-8);
    HYPRE_ParCSRPCGSetMaxIter(pcg, 1000);
    HYPRE_ParCSRPCGSetTwoNorm(pcg, 1);
    HYPRE_ParCSRPCGSetPrecond(pcg, HYPRE_BoomerAMGSolve, HYPRE_BoomerAMGSetup, amg);
    // PCG's setup also runs the registered BoomerAMG setup, so the hierarchy is timed here and the
    // next line times iterations alone.
    r.setup = seconds([&] { HYPRE_ParCSRPCGSetup(pcg, A, b, x); });
    r.solve = seconds([&] { HYPRE_ParCSRPCGSolve(pcg, A, b, x); });
    HYPRE_Int iterations = 0;
    HYPRE_ParCSRPCGGetNumIterations(pcg, &iterations);
    r.iterations = iterations;
    HYPRE_ParCSRPCGDestroy(pcg);
    HYPRE_BoomerAMGDestroy(amg);
    HYPRE_IJVectorDestroy(ijb);
    HYPRE_IJVectorDestroy(ijx);
    HYPRE_IJMatrixDestroy(ij);
    return r;
}

// Writes one JSON object on one line; `what` and `who` go in unescaped, so they must not hold
// quotes or backslashes.
void print(const char* what, const char* who, int unknowns, const Result& r) {
    std::printf(
        "{\"bench\": \"%s\", \"who\": \"%s\", \"unknowns\": %d, \"convert_s\": %.4f, \"setup_s\": %.4f, "
        "\"solve_s\": %.4f, \"iterations\": %d}\n",
        what, who, unknowns, r.convert, r.setup, r.solve, r.iterations);
}

} // namespace

// Options apply from left to right: `--tiny --n 12` gives N = 12, M = 6, R = 1, while `--n 12
// --tiny` ends with N = 8. A value option that comes last without its value prints the usage and
// returns 2.
int main(int argc, char** argv) {
    int n = 100, directN = 58, reps = 3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 8;
            directN = 6;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--direct-n") && i + 1 < argc) {
            directN = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--direct-n M] [--reps R] [--tiny]\n";
            return 2;
        }
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    ostrel::Numerics::ensureHypreRuntime(); // MPI start-up is not part of any figure

    const Problem p = poisson(n);
    // Alternate the two so that neither profits from a warmer machine; report medians.
    std::vector<double> oursSetup, oursSolve, refSetup, refSolve, oursConvert, refConvert;
    // Declared outside the loop because the iteration counts reported below come from the last
    // repetition.
    Result o, r;
    for (int k = 0; k < reps; ++k) {
        o = ours(p);
        r = reference(p);
        oursSetup.push_back(o.setup);
        oursSolve.push_back(o.solve);
        oursConvert.push_back(o.convert);
        refSetup.push_back(r.setup);
        refSolve.push_back(r.solve);
        refConvert.push_back(r.convert);
    }
    // Each phase has its own median, so the three times may stem from different repetitions.
    o = {median(oursConvert), median(oursSetup), median(oursSolve), o.iterations};
    r = {median(refConvert), median(refSetup), median(refSolve), r.iterations};
    print("amg_pcg_poisson", "ostrel", p.A.Height(), o);
    print("amg_pcg_poisson", "hypre_c_api", p.A.Height(), r);
    // Relative extra time of the framework's classes, conversion left out: 2.2 s against 2.0 s
    // prints 0.1000, and a negative value means they were faster.
    std::printf("{\"bench\": \"amg_pcg_poisson\", \"overhead_setup_plus_solve\": %.4f}\n",
                (o.setup + o.solve) / (r.setup + r.solve) - 1.0);

    const Problem small = poisson(directN);
    // The direct comparison runs each solver once, so these figures are single timings, not
    // medians.
    const Result amgSmall = ours(small);
    print("direct_vs_amg", "ostrel_amg_pcg", small.A.Height(), amgSmall);
    MUMPSSolver mumps;
    Result direct;
    // SetOperator counts as setup and Mult as solve; conversion and iterations stay at zero in the
    // printed line.
    direct.setup = seconds([&] { mumps.SetOperator(small.A); });
    Vector x;
    direct.solve = seconds([&] { mumps.Mult(small.B, x); });
    print("direct_vs_amg", "ostrel_mumps", small.A.Height(), direct);
    return 0;
}
