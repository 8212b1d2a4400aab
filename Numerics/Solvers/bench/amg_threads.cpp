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
// With --parts total only the solve as the driver runs it is measured, for each set: BoomerAMG's setup
// and the iterations apart, the operator complexity, the process's memory peak during the solve and the
// relative difference of the answer from the reference's; next to the reference's setup and iterations.
// That is what runs at 1e7 unknowns, where each setup takes tens of seconds.
//
//   ostrel_bench_amg_threads [--n N] [--threads 1,2,4,8] [--options all|framework|hmis4|...]
//                            [--parts all|total] [--matrix auto|mesh|grid] [--tiny]
//
// N: cubes per direction, each cut into six tetrahedra ((N+1)³ unknowns; default 99, 1e6 unknowns).
// The matrix is assembled on a mesh up to N = 100 (--matrix auto) and built straight from the grid above
// (the same matrix and right-hand side without a mesh, a space and the forms' copies: 1e7 unknowns fit
// in a few GB). --tiny also checks the grid's matrix against the mesh's entry by entry.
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
#include "Numerics/Solvers/bench/PoissonOnCube.hpp"
#include "Numerics/Hypre/AmgThreadedCycle.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Hypre/bench/HypreReference.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <_hypre_parcsr_ls.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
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

using Problem = benchsupport::PoissonSystem;

Problem poisson(int n) {
    return benchsupport::poissonOnCube(n, 1);
}

/// The same matrix and right-hand side as `poisson(n)`, built from the grid's stencil without a mesh:
/// each row sums, over the Kuhn tetrahedra of the (up to eight) cubes around its vertex, the element
/// stiffness h/6 ∇λ_r·∇λ_s (the gradients of the barycentric functions of the tetrahedron 0, e_a,
/// e_a+e_b, e_a+e_b+e_c are -e_a, e_a-e_b, e_b-e_c, e_c) and the load h³/24. As the assembly stores
/// it, a coupling whose sum is an exact zero makes no entry (off the diagonal): on this split the face
/// and body diagonals couple to nothing and every row has the seven-point stencil's pattern. The
/// boundary vertices' rows and columns are then zeroed in place (kept in the pattern) with 1 on the
/// diagonal and 0 on the right. Rows are counted and filled on the threads, the arrays first touched
/// there.
Problem poissonOnGrid(int n) {
    int const N = n + 1;
    long const rows = static_cast<long>(N) * N * N;
    // The six tetrahedra of the unit cube as corner codes (bit 0: x, bit 1: y, bit 2: z), in the mesh's
    // order of axes, and their stiffness in units of h/6.
    int const perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    std::array<std::array<int, 4>, 6> corner{};
    std::array<std::array<std::array<int, 4>, 4>, 6> stiffness{};
    for (int p = 0; p < 6; ++p) {
        int c = 0;
        corner[p][0] = 0;
        for (int s = 0; s < 3; ++s)
            corner[p][s + 1] = c |= 1 << perms[p][s];
        int g[4][3] = {};
        int const a = perms[p][0], b = perms[p][1], e = perms[p][2];
        g[0][a] = -1;
        g[1][a] = 1, g[1][b] = -1;
        g[2][b] = 1, g[2][e] = -1;
        g[3][e] = 1;
        for (int r = 0; r < 4; ++r)
            for (int t = 0; t < 4; ++t)
                stiffness[p][r][t] = g[r][0] * g[t][0] + g[r][1] * g[t][1] + g[r][2] * g[t][2];
    }
    double const h = 1.0 / n;
    auto boundary = [n](int i, int j, int k) {
        return i == 0 || j == 0 || k == 0 || i == n || j == n || k == n;
    };
    // The 27 neighbour offsets of a vertex in the order of their columns (z, then y, then x); slot
    // (dx+1) + 3 (dy+1) + 9 (dz+1). `row` fills `value` and `present` for the vertex (i, j, k) and
    // returns its load.
    auto row = [&](int i, int j, int k, double(&value)[27], bool(&present)[27]) {
        std::fill(value, value + 27, 0.0);
        int tetrahedra = 0;
        for (int cz = 0; cz < 2; ++cz)
            for (int cy = 0; cy < 2; ++cy)
                for (int cx = 0; cx < 2; ++cx) {
                    // The cube whose corner (cx, cy, cz) is this vertex.
                    int const x0 = i - cx, y0 = j - cy, z0 = k - cz;
                    if (x0 < 0 || y0 < 0 || z0 < 0 || x0 >= n || y0 >= n || z0 >= n) continue;
                    int const mine = cx | cy << 1 | cz << 2;
                    for (int p = 0; p < 6; ++p) {
                        int const r = static_cast<int>(std::find(corner[p].begin(), corner[p].end(), mine) -
                                                       corner[p].begin());
                        if (r == 4) continue;
                        ++tetrahedra;
                        for (int t = 0; t < 4; ++t) {
                            int const w = corner[p][t];
                            int const slot = ((w & 1) - cx + 1) + 3 * (((w >> 1) & 1) - cy + 1) +
                                             9 * (((w >> 2) & 1) - cz + 1);
                            value[slot] += h / 6.0 * stiffness[p][r][t];
                        }
                    }
                }
        for (int slot = 0; slot < 27; ++slot)
            present[slot] = slot == 13 || value[slot] != 0.0;
        return tetrahedra * (h * h * h / 24.0);
    };
    auto* I = new int[rows + 1];
    I[0] = 0;
#pragma omp parallel for schedule(static)
    for (long v = 0; v < rows; ++v) {
        double value[27];
        bool present[27];
        row(static_cast<int>(v % N), static_cast<int>(v / N % N), static_cast<int>(v / N / N), value,
            present);
        I[v + 1] = static_cast<int>(std::count(present, present + 27, true));
    }
    long total = 0;
    for (long v = 0; v < rows; ++v) {
        total += I[v + 1];
        if (total > 2147483647L) {
            std::fprintf(stderr, "the grid's matrix has more than 2^31 entries\n");
            std::exit(2);
        }
        I[v + 1] = static_cast<int>(total);
    }
    auto* J = new int[total];
    auto* data = new double[total];
    Problem p;
    p.B.SetSize(static_cast<int>(rows));
#pragma omp parallel for schedule(static)
    for (long v = 0; v < rows; ++v) {
        int const i = static_cast<int>(v % N), j = static_cast<int>(v / N % N),
                  k = static_cast<int>(v / N / N);
        double value[27];
        bool present[27];
        double const load = row(i, j, k, value, present);
        bool const fixed = boundary(i, j, k);
        int e = I[v];
        for (int slot = 0; slot < 27; ++slot) {
            if (!present[slot]) continue;
            int const dx = slot % 3 - 1, dy = slot / 3 % 3 - 1, dz = slot / 9 - 1;
            J[e] = static_cast<int>(v + dx + static_cast<long>(N) * (dy + static_cast<long>(N) * dz));
            bool const diagonal = slot == 13;
            data[e] = diagonal ? (fixed ? 1.0 : value[slot])
                               : (fixed || boundary(i + dx, j + dy, k + dz) ? 0.0 : value[slot]);
            ++e;
        }
        p.B(static_cast<int>(v)) = fixed ? 0.0 : load;
    }
    fem::SparseMatrix A(I, J, data, static_cast<int>(rows), static_cast<int>(rows), true, true, true);
    p.A.Swap(A);
    return p;
}

/// How far apart two problems are: the largest difference of their matrices' entries (an entry one of
/// them does not store counts as zero) relative to the largest entry, the same for the right-hand sides
/// (+inf where the sizes differ), and how many entries only one of them stores.
struct Difference {
    double matrix = INFINITY, load = INFINITY;
    long unmatched = 0;
};

Difference compare(Problem const& a, Problem const& b) {
    Difference d;
    int const rows = a.A.Height();
    if (b.A.Height() != rows || a.A.Width() != b.A.Width() || a.B.Size() != rows || b.B.Size() != rows)
        return d;
    int const *aI = a.A.GetI(), *aJ = a.A.GetJ(), *bI = b.A.GetI(), *bJ = b.A.GetJ();
    double const *aV = a.A.GetData(), *bV = b.A.GetData();
    double scale = 0.0, largest = 0.0;
    for (int r = 0; r < rows; ++r) {
        // Both rows' columns are sorted: walk them together.
        int x = aI[r], y = bI[r];
        while (x < aI[r + 1] || y < bI[r + 1]) {
            int const cx = x < aI[r + 1] ? aJ[x] : a.A.Width(), cy = y < bI[r + 1] ? bJ[y] : b.A.Width();
            double const u = cx <= cy ? aV[x] : 0.0, v = cy <= cx ? bV[y] : 0.0;
            if (cx != cy) ++d.unmatched;
            scale = std::max({scale, std::abs(u), std::abs(v)});
            largest = std::max(largest, std::abs(u - v));
            x += cx <= cy;
            y += cy <= cx;
        }
    }
    d.matrix = largest / scale;
    double loadScale = 0.0, loadLargest = 0.0;
    for (int r = 0; r < rows; ++r) {
        loadScale = std::max(loadScale, std::abs(a.B(r)));
        loadLargest = std::max(loadLargest, std::abs(a.B(r) - b.B(r)));
    }
    d.load = loadScale > 0 ? loadLargest / loadScale : loadLargest;
    return d;
}

/// The process's peak resident memory in GB since the last `resetMemoryPeak()` (-1 where the system
/// does not tell).
double memoryPeakGb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / (1024.0 * 1024.0);
    return -1.0;
}

void resetMemoryPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

/// The operator complexity of a set-up BoomerAMG (the entries of all levels' matrices over the fine
/// matrix's) and its number of levels.
std::pair<double, int> operatorComplexity(HYPRE_Solver solver) {
    auto* data = reinterpret_cast<hypre_ParAMGData*>(solver);
    int const levels = hypre_ParAMGDataNumLevels(data);
    hypre_ParCSRMatrix** A = hypre_ParAMGDataAArray(data);
    auto entries = [](hypre_ParCSRMatrix* m) {
        return static_cast<double>(hypre_CSRMatrixNumNonzeros(hypre_ParCSRMatrixDiag(m))) +
               static_cast<double>(hypre_CSRMatrixNumNonzeros(hypre_ParCSRMatrixOffd(m)));
    };
    double all = 0.0;
    for (int l = 0; l < levels; ++l)
        all += entries(A[l]);
    return {all / entries(A[0]), levels};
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

/// The framework's options (HypreSettings as the AMG driver fills it), then the set's.
void applyOptions(fem::HypreBoomerAMG& amg, OptionSet const& set) {
    ostrel::HypreSettings settings;
    settings.printLevel = 0;
    settings.relaxType = ostrel::HypreSettings::L1JacobiRelaxation;
    settings.apply(amg);
    set.apply(amg);
}

std::unique_ptr<fem::HypreBoomerAMG> makeAmg(fem::HypreParMatrix const& A, OptionSet const& set,
                                             bool threadedCycle) {
    auto amg = std::make_unique<fem::HypreBoomerAMG>(A);
    amg->SetThreadedCycle(threadedCycle);
    applyOptions(*amg, set);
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

/// Conjugate gradients to 1e-8 relative (at most 200 iterations) around amg, set up as the AMG solver
/// driver does it.
void setUpAsTheDriver(fem::CGSolver& cg, fem::HypreParMatrix const& A, fem::HypreBoomerAMG& amg,
                      OptionSet const& set) {
    cg.SetRelTol(1e-8);
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(200);
    cg.SetPrintLevel(0);
    cg.SetOperator(A);
    cg.SetPreconditioner(amg);
    // Handing the AMG over returned it to the defaults: the options go on again, as the driver does.
    applyOptions(amg, set);
}

/// The AMG-CG solve as the driver runs it, with the threaded cycle or HYPRE's: seconds, iterations.
std::pair<double, int> solveOnce(fem::HypreParMatrix const& A, fem::Vector const& B, OptionSet const& set,
                                 bool threadedCycle) {
    auto amg = makeAmg(A, set, threadedCycle);
    fem::CGSolver cg;
    setUpAsTheDriver(cg, A, *amg, set);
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

struct Reference {
    double setup = 0, solve = 0, complexity = 0, memoryPeak = 0;
    int iterations = 0;
    fem::Vector x;
};

/// The reference: HYPRE's own PCG and BoomerAMG through its C interface, the framework's options and
/// then the set's, from x = 0.
Reference referenceSolve(fem::HypreParMatrix const& A, fem::Vector const& B, OptionSet const& set) {
    Reference r;
    resetMemoryPeak();
    fem::HypreParVector hb(B.Size()), hx(B.Size());
    hb = B;
    hx = 0.0;
    HYPRE_Solver amg = nullptr, pcg = nullptr;
    r.setup = seconds([&] {
        HYPRE_BoomerAMGCreate(&amg);
        ostrel::bench::BoomerAmgOptions const o = ostrel::bench::BoomerAmgOptions::framework();
        ostrel::bench::setBoomerAmgOptions(amg, o);
        set.apply(amg);
        HYPRE_ParCSRPCGCreate(MPI_COMM_SELF, &pcg);
        HYPRE_ParCSRPCGSetTol(pcg, 1e-8);
        HYPRE_ParCSRPCGSetMaxIter(pcg, 200);
        HYPRE_ParCSRPCGSetTwoNorm(pcg, o.twoNorm ? 1 : 0);
        HYPRE_ParCSRPCGSetPrecond(pcg, HYPRE_BoomerAMGSolve, HYPRE_BoomerAMGSetup, amg);
        HYPRE_ParCSRPCGSetup(pcg, A, hb, hx);
    });
    r.solve = seconds([&] { HYPRE_ParCSRPCGSolve(pcg, A, hb, hx); });
    HYPRE_Int iterations = 0, converged = 0;
    HYPRE_ParCSRPCGGetNumIterations(pcg, &iterations);
    HYPRE_PCGGetConverged(pcg, &converged);
    r.iterations = static_cast<int>(iterations);
    r.complexity = operatorComplexity(amg).first;
    r.memoryPeak = memoryPeakGb();
    HYPRE_ParCSRPCGDestroy(pcg);
    HYPRE_BoomerAMGDestroy(amg);
    HYPRE_ClearAllErrors();
    if (!converged) {
        std::fprintf(stderr, "HYPRE's PCG with %s did not converge\n", set.name);
        std::exit(1);
    }
    r.x = hx;
    return r;
}

/// The solve as the driver runs it (threaded cycle), BoomerAMG's setup and the iterations timed apart.
struct Total {
    double setup = 0, iterate = 0, complexity = 0, memoryPeak = 0;
    int iterations = 0, levels = 0;
    fem::Vector x;
};

Total measureTotal(fem::HypreParMatrix const& A, fem::Vector const& B, OptionSet const& set, int threads) {
    omp_set_num_threads(threads);
    Total t;
    resetMemoryPeak();
    auto amg = makeAmg(A, set, true);
    fem::CGSolver cg;
    setUpAsTheDriver(cg, A, *amg, set);
    t.setup = seconds([&] { amg->SetUpHierarchy(); });
    std::tie(t.complexity, t.levels) = operatorComplexity(*amg);
    t.x.SetSize(B.Size());
    t.x = 0.0;
    t.iterate = seconds([&] { cg.Mult(B, t.x); });
    if (!cg.GetConverged()) {
        std::fprintf(stderr, "%s did not converge\n", set.name);
        std::exit(1);
    }
    t.iterations = cg.GetNumIterations();
    t.memoryPeak = memoryPeakGb();
    return t;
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
    Reference const r = referenceSolve(A, B, set);
    f.reference = r.setup + r.solve;
    f.referenceIterations = r.iterations;
    return f;
}

} // namespace

int main(int argc, char** argv) {
    int n = 99;
    std::vector<int> threads = {1, 2, 4, 8};
    std::string only = "all", parts = "all", matrix = "auto";
    bool tiny = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            tiny = true;
            n = 6;
            threads = {1, 2};
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--options") && i + 1 < argc) {
            only = argv[++i];
        } else if (!std::strcmp(argv[i], "--parts") && i + 1 < argc) {
            parts = argv[++i];
        } else if (!std::strcmp(argv[i], "--matrix") && i + 1 < argc) {
            matrix = argv[++i];
        } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads.clear();
            for (char* t = std::strtok(argv[++i], ","); t; t = std::strtok(nullptr, ","))
                threads.push_back(std::atoi(t));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--n N] [--threads 1,2,4,8] [--options NAME] [--parts all|total] "
                         "[--matrix auto|mesh|grid] [--tiny]\n",
                         argv[0]);
            return 2;
        }
    }
    if (n < 1 || n > 300 || threads.empty() ||
        std::any_of(threads.begin(), threads.end(), [](int t) { return t < 1 || t > 1024; })) {
        std::fprintf(stderr, "--n from 1 to 300, --threads from 1 to 1024\n");
        return 2;
    }
    if ((parts != "all" && parts != "total") || (matrix != "auto" && matrix != "mesh" && matrix != "grid")) {
        std::fprintf(stderr, "--parts all or total, --matrix auto, mesh or grid\n");
        return 2;
    }
    std::vector<OptionSet> const sets = optionSets();
    if (only != "all" &&
        std::none_of(sets.begin(), sets.end(), [&](OptionSet const& o) { return only == o.name; })) {
        std::fprintf(stderr, "unknown option set '%s'\n", only.c_str());
        return 2;
    }
    ostrel::Numerics::ensureHypreRuntime();
    int const available = omp_get_max_threads();
    std::printf("{%s, \"omp_threads\": %d}\n", fem::bench::MachineFacts().c_str(), available);
    if (tiny) {
        // The grid's matrix and right-hand side are the mesh's, entry by entry, on a few grids. Off
        // dyadic spacings the mesh's assembly also stores couplings whose element contributions cancel
        // only to round-off: those entries are tiny, and on dyadic spacings the patterns are the same.
        for (int m : {1, 2, 3, 5, 8}) {
            bool const dyadic = (m & (m - 1)) == 0;
            Difference const d = compare(poisson(m), poissonOnGrid(m));
            std::printf(
                "{\"bench\": \"amg_threads\", \"grid_matrix_check\": %d, \"matrix_difference\": %.3g, "
                "\"load_difference\": %.3g, \"entries_on_one_side\": %ld}\n",
                m, d.matrix, d.load, d.unmatched);
            if (!(d.matrix <= 1e-14 && d.load <= 1e-14) || (dyadic && d.unmatched)) {
                std::fprintf(stderr,
                             "the grid's matrix differs from the mesh's at n = %d: %g, %g, %ld entries\n", m,
                             d.matrix, d.load, d.unmatched);
                return 1;
            }
        }
    }
    bool const onGrid = matrix == "grid" || (matrix == "auto" && n > 100);
    double const loadBefore = fem::bench::LoadAverage();
    double buildSeconds = 0.0;
    Problem p;
    buildSeconds = seconds([&] { p = onGrid ? poissonOnGrid(n) : poisson(n); });
    fem::HypreParMatrix const A(p.A);
    // HYPRE holds its own copy: ours goes before any setup.
    p.A.Clear();
    fem::Vector const& B = p.B;
    std::printf("{\"bench\": \"amg_threads\", \"matrix\": \"%s\", \"unknowns\": %d, \"entries\": %d, "
                "\"load\": %.2f, \"build_s\": %.3f, \"memory_peak_gb\": %.3f}\n",
                onGrid ? "grid" : "mesh", A.Height(), A.NNZ(), loadBefore, buildSeconds, memoryPeakGb());
    std::fflush(stdout);
    for (OptionSet const& set : sets) {
        if (only != "all" && only != set.name) continue;
        if (parts == "total" || tiny) {
            for (int t : threads) {
                double const load = fem::bench::LoadAverage();
                Total const f = measureTotal(A, B, set, t);
                double const loadReference = fem::bench::LoadAverage();
                Reference const r = referenceSolve(A, B, set);
                fem::Vector difference(f.x);
                difference -= r.x;
                std::printf(
                    "{\"bench\": \"amg_threads_total\", \"options\": \"%s\", \"unknowns\": %d, \"threads\": "
                    "%d, "
                    "\"load\": %.2f, \"total_s\": %.3f, \"setup_s\": %.3f, \"iterate_s\": %.3f, "
                    "\"iterations\": %d, \"operator_complexity\": %.3f, \"levels\": %d, "
                    "\"memory_peak_gb\": %.3f, \"answer_vs_reference\": %.2e, \"reference_load\": %.2f, "
                    "\"hypre_pcg_s\": %.3f, \"hypre_pcg_setup_s\": %.3f, \"hypre_pcg_iterate_s\": %.3f, "
                    "\"hypre_pcg_iterations\": %d, \"hypre_operator_complexity\": %.3f, "
                    "\"hypre_memory_peak_gb\": %.3f}\n",
                    set.name, A.Height(), t, load, f.setup + f.iterate, f.setup, f.iterate, f.iterations,
                    f.complexity, f.levels, f.memoryPeak, difference.Normlinf() / r.x.Normlinf(),
                    loadReference, r.setup + r.solve, r.setup, r.solve, r.iterations, r.complexity,
                    r.memoryPeak);
                std::fflush(stdout);
            }
            if (parts == "total") continue;
        }
        Figures one;
        for (int t : threads) {
            double const load = fem::bench::LoadAverage();
            Figures const f = measure(A, B, set, t);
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
