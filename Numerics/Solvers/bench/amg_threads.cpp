// Where the time of an AMG-preconditioned conjugate-gradient solve goes, and how each part scales with
// the OpenMP threads: BoomerAMG's setup, one V-cycle (the threaded cycle on the team it chose, the
// same held on the whole team (-1 where the options have no threaded cycle), and HYPRE's own), one
// product with the matrix, the vector work of one iteration and the whole solve (setup and iterations,
// the framework's conjugate gradients around the framework's BoomerAMG, as the AMG solver driver runs
// it: threaded cycle; and the same with HYPRE's cycle), for several sets of BoomerAMG options on the
// same first-order Poisson matrix of tetrahedra. The reference is HYPRE's own conjugate gradients and
// BoomerAMG through its C interface on the same matrix with the same options (`hypre_pcg_s`). Every
// figure is measured at every thread count in the same run, next to the one-thread figure of the same
// part.
//
//   ostrel_bench_amg_threads [--n N] [--threads 1,2,4,8] [--options all|framework|hmis4|...] [--tiny]
//
// N: cubes per direction, each cut into six tetrahedra ((N+1)³ unknowns; default 99, 1e6 unknowns).
// Output: one JSON object per line, with the load average of the machine at the start of each line's
// measurement.
#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_h1.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Hypre/AmgThreadedCycle.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Hypre/bench/HypreReference.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

namespace {

double seconds(std::function<void()> const& f) {
    auto const a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

double loadAverage() {
    double load[1] = {0.0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

struct Problem {
    fem::SparseMatrix A;
    fem::Vector B;
};

Problem poisson(int n) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
    fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    fem::Array<int> boundary(mesh.bdr_attributes.Max()), essential;
    boundary = 1;
    space.GetEssentialTrueDofs(boundary, essential);
    fem::BilinearForm a(&space);
    a.AddDomainIntegrator(new fem::DiffusionIntegrator);
    a.Assemble();
    a.Finalize();
    fem::ConstantCoefficient one(1.0);
    fem::LinearForm b(&space);
    b.AddDomainIntegrator(new fem::DomainLFIntegrator(one));
    b.Assemble();
    fem::GridFunction x(&space);
    x = 0.0;
    fem::SparseMatrix A;
    fem::Vector X, B;
    a.FormLinearSystem(essential, x, b, A, X, B);
    Problem p;
    fem::SparseMatrix ownA(A);
    fem::Vector ownB(B);
    p.A.Swap(ownA);
    p.B.Swap(ownB);
    return p;
}

/// A named set of BoomerAMG options applied on top of the framework's (HypreSettings as the AMG driver
/// fills it).
struct OptionSet {
    char const* name;
    std::function<void(HYPRE_Solver)> apply;
};

std::vector<OptionSet> optionSets() {
    return {
        {"framework", [](HYPRE_Solver) {}},
        // The set the peer's demos hand to BoomerAMG through PETSc: HMIS, extended+i, four levels of
        // aggressive coarsening on two paths, threshold 0.5, hybrid symmetric Gauss-Seidel with C/F
        // ordering, no truncation of the interpolation.
        {"hmis4_sgs",
         [](HYPRE_Solver s) {
             HYPRE_BoomerAMGSetCoarsenType(s, 10);
             HYPRE_BoomerAMGSetInterpType(s, 6);
             HYPRE_BoomerAMGSetAggNumLevels(s, 4);
             HYPRE_BoomerAMGSetNumPaths(s, 2);
             HYPRE_BoomerAMGSetStrongThreshold(s, 0.5);
             HYPRE_BoomerAMGSetPMaxElmts(s, 0);
             HYPRE_BoomerAMGSetRelaxType(s, 6);
             HYPRE_BoomerAMGSetRelaxOrder(s, 1);
         }},
        {"hmis4_l1jacobi",
         [](HYPRE_Solver s) {
             HYPRE_BoomerAMGSetAggNumLevels(s, 4);
             HYPRE_BoomerAMGSetNumPaths(s, 2);
             HYPRE_BoomerAMGSetStrongThreshold(s, 0.5);
         }},
        {"threshold05", [](HYPRE_Solver s) { HYPRE_BoomerAMGSetStrongThreshold(s, 0.5); }},
        {"l1sgs", [](HYPRE_Solver s) { HYPRE_BoomerAMGSetRelaxType(s, 8); }},
        {"hmis4_l1sgs",
         [](HYPRE_Solver s) {
             HYPRE_BoomerAMGSetAggNumLevels(s, 4);
             HYPRE_BoomerAMGSetNumPaths(s, 2);
             HYPRE_BoomerAMGSetStrongThreshold(s, 0.5);
             HYPRE_BoomerAMGSetRelaxType(s, 8);
         }},
    };
}

std::unique_ptr<fem::HypreBoomerAMG> makeAmg(fem::HypreParMatrix const& A, OptionSet const& set,
                                             bool threadedCycle) {
    auto amg = std::make_unique<fem::HypreBoomerAMG>(A);
    amg->SetThreadedCycle(threadedCycle);
    ostrel::HypreSettings settings;
    settings.printLevel = 0;
    settings.relaxType = ostrel::HypreSettings::L1JacobiRelaxation;
    settings.apply(*amg);
    set.apply(*amg);
    return amg;
}

struct Figures {
    double setup = 0, vcycle = 0, hypreVcycle = 0, wholeTeamVcycle = -1, matvec = 0, axpy = 0, solve = 0,
           hypreCycleSolve = 0, reference = 0;
    int iterations = 0, hypreCycleIterations = 0, referenceIterations = 0;
    int threads = 1;
    int team = 1;
    bool threadedCycle = false;
};

/// The AMG-CG solve as the driver runs it, with the threaded cycle or HYPRE's: seconds, iterations.
std::pair<double, int> solveOnce(fem::HypreParMatrix const& A, fem::Vector const& B, OptionSet const& set,
                                 bool threadedCycle) {
    auto amg = makeAmg(A, set, threadedCycle);
    fem::CGSolver cg;
    cg.SetRelTol(1e-8);
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(200);
    cg.SetPrintLevel(0);
    cg.SetOperator(A);
    cg.SetPreconditioner(*amg);
    {
        // Handing the AMG over returned it to the defaults: the options go on again, as the driver does.
        ostrel::HypreSettings settings;
        settings.printLevel = 0;
        settings.relaxType = ostrel::HypreSettings::L1JacobiRelaxation;
        settings.apply(*amg);
        set.apply(*amg);
    }
    fem::Vector x(B.Size());
    x = 0.0;
    double const s = seconds([&] { cg.Mult(B, x); });
    if (!cg.GetConverged()) {
        std::fprintf(stderr, "%s did not converge\n", set.name);
        std::exit(1);
    }
    return {s, cg.GetNumIterations()};
}

/// One setup, then `cycles` cycles: setup seconds, seconds per cycle.
std::pair<double, double> cycleTimes(fem::HypreParMatrix const& A, fem::Vector const& B, OptionSet const& set,
                                     bool threadedCycle, int& team, bool& used) {
    auto amg = makeAmg(A, set, threadedCycle);
    fem::Vector x(B.Size());
    x = 0.0;
    double const first = seconds([&] { amg->Mult(B, x); });
    // The threaded cycle tries its team sizes in its first applications: those are not counted.
    for (int k = 0; k < 4; ++k)
        amg->Mult(B, x);
    int const cycles = 8;
    double const more = seconds([&] {
        for (int k = 0; k < cycles; ++k)
            amg->Mult(B, x);
    });
    used = amg->UsedThreadedCycle();
    team = amg->ThreadedCycleTeam();
    return {first - more / cycles, more / cycles};
}

Figures measure(fem::HypreParMatrix const& A, fem::Vector const& B, OptionSet const& set, int threads) {
    omp_set_num_threads(threads);
    Figures f;
    f.threads = threads;
    fem::Vector x(B.Size()), y(B.Size());
    {
        int team = 1;
        bool used = false;
        std::tie(f.setup, f.vcycle) = cycleTimes(A, B, set, true, f.team, f.threadedCycle);
        f.hypreVcycle = cycleTimes(A, B, set, false, team, used).second;
        // The threaded cycle held on the whole team, as it ran before its team was chosen by timing.
        auto amg = makeAmg(A, set, false);
        amg->SetUpHierarchy();
        if (auto const cycle = fem::AmgThreadedCycle::build(*amg)) {
            x = 0.0;
            cycle->ApplyOnTeam(B, x, false, threads);
            int const cycles = 8;
            f.wholeTeamVcycle = seconds([&] {
                                    for (int k = 0; k < cycles; ++k)
                                        cycle->ApplyOnTeam(B, x, true, threads);
                                }) /
                                cycles;
        }
    }
    int const products = 20;
    f.matvec = seconds([&] {
                   for (int k = 0; k < products; ++k)
                       A.Mult(B, y);
               }) /
               products;
    f.axpy = seconds([&] {
                 for (int k = 0; k < products; ++k) {
                     y.Add(0.5, B);
                     (void)(y * B);
                 }
             }) /
             products;
    std::tie(f.solve, f.iterations) = solveOnce(A, B, set, true);
    std::tie(f.hypreCycleSolve, f.hypreCycleIterations) = solveOnce(A, B, set, false);
    {
        // The reference: HYPRE's own PCG and BoomerAMG, the framework's options and then the set's.
        fem::HypreParVector hb(B.Size()), hx(B.Size());
        hb = B;
        hx = 0.0;
        f.reference = seconds([&] {
            HYPRE_Solver amg = nullptr, pcg = nullptr;
            HYPRE_BoomerAMGCreate(&amg);
            ostrel::bench::BoomerAmgOptions const o = ostrel::bench::BoomerAmgOptions::framework();
            HYPRE_BoomerAMGSetPrintLevel(amg, 0);
            HYPRE_BoomerAMGSetMaxIter(amg, 1);
            HYPRE_BoomerAMGSetTol(amg, 0.0);
            HYPRE_BoomerAMGSetCoarsenType(amg, *o.coarsenType);
            HYPRE_BoomerAMGSetAggNumLevels(amg, *o.aggNumLevels);
            HYPRE_BoomerAMGSetStrongThreshold(amg, *o.strongThreshold);
            HYPRE_BoomerAMGSetInterpType(amg, *o.interpType);
            HYPRE_BoomerAMGSetPMaxElmts(amg, *o.pMaxElmts);
            HYPRE_BoomerAMGSetRelaxType(amg, *o.relaxType);
            HYPRE_BoomerAMGSetNumSweeps(amg, *o.numSweeps);
            HYPRE_BoomerAMGSetMaxLevels(amg, *o.maxLevels);
            set.apply(amg);
            HYPRE_ParCSRPCGCreate(MPI_COMM_SELF, &pcg);
            HYPRE_ParCSRPCGSetTol(pcg, 1e-8);
            HYPRE_ParCSRPCGSetMaxIter(pcg, 200);
            HYPRE_ParCSRPCGSetTwoNorm(pcg, 0);
            HYPRE_ParCSRPCGSetPrecond(pcg, HYPRE_BoomerAMGSolve, HYPRE_BoomerAMGSetup, amg);
            HYPRE_ParCSRPCGSetup(pcg, A, hb, hx);
            HYPRE_ParCSRPCGSolve(pcg, A, hb, hx);
            HYPRE_Int iterations = 0;
            HYPRE_ParCSRPCGGetNumIterations(pcg, &iterations);
            f.referenceIterations = static_cast<int>(iterations);
            HYPRE_ParCSRPCGDestroy(pcg);
            HYPRE_BoomerAMGDestroy(amg);
            HYPRE_ClearAllErrors();
        });
    }
    return f;
}

} // namespace

int main(int argc, char** argv) {
    int n = 99;
    std::vector<int> threads = {1, 2, 4, 8};
    std::string only = "all";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 6;
            threads = {1, 2};
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--options") && i + 1 < argc) {
            only = argv[++i];
        } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads.clear();
            for (char* t = std::strtok(argv[++i], ","); t; t = std::strtok(nullptr, ","))
                threads.push_back(std::atoi(t));
        } else {
            std::fprintf(stderr, "usage: %s [--n N] [--threads 1,2,4,8] [--options NAME] [--tiny]\n",
                         argv[0]);
            return 2;
        }
    }
    if (n < 1 || n > 300 || threads.empty() ||
        std::any_of(threads.begin(), threads.end(), [](int t) { return t < 1 || t > 1024; })) {
        std::fprintf(stderr, "--n from 1 to 300, --threads from 1 to 1024\n");
        return 2;
    }
    ostrel::Numerics::ensureHypreRuntime();
    int const available = omp_get_max_threads();
    std::printf("{%s, \"omp_threads\": %d}\n", fem::bench::MachineFacts().c_str(), available);
    Problem const p = poisson(n);
    fem::HypreParMatrix const A(p.A);
    for (OptionSet const& set : optionSets()) {
        if (only != "all" && only != set.name) continue;
        Figures one;
        for (int t : threads) {
            double const load = loadAverage();
            Figures const f = measure(A, p.B, set, t);
            if (t == threads.front()) one = f;
            std::printf(
                "{\"bench\": \"amg_threads\", \"options\": \"%s\", \"unknowns\": %d, \"threads\": %d, "
                "\"load\": %.2f, \"setup_s\": %.4f, \"vcycle_s\": %.5f, \"cycle_team\": %d, "
                "\"vcycle_whole_team_s\": %.5f, \"hypre_vcycle_s\": %.5f, \"matvec_s\": %.5f, "
                "\"axpy_dot_s\": %.5f, \"solve_s\": %.4f, \"iterations\": %d, \"solve_speedup\": %.2f, "
                "\"solve_hypre_cycle_s\": %.4f, \"hypre_cycle_iterations\": %d, \"hypre_pcg_s\": %.4f, "
                "\"hypre_pcg_iterations\": %d, \"threaded_cycle\": %s}\n",
                set.name, A.Height(), t, load, f.setup, f.vcycle, f.team, f.wholeTeamVcycle, f.hypreVcycle,
                f.matvec, f.axpy, f.solve, f.iterations, one.solve / f.solve, f.hypreCycleSolve,
                f.hypreCycleIterations, f.reference, f.referenceIterations,
                f.threadedCycle ? "true" : "false");
            std::fflush(stdout);
        }
    }
    omp_set_num_threads(available);
    return 0;
}
