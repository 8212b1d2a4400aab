// The AMG scaling table: AMG-preconditioned conjugate gradients on the Poisson matrix of a unit cube of
// tetrahedra (first and second order, about 1e6 unknowns each), at 1, 2, 4 and 8 threads, by the two
// routes this machine offers, side by side in the same run:
//   (a) "driver_threads": the AMG solver driver's path inside this process: HYPRE's BoomerAMG set up
//       on one core (Debian's HYPRE has no OpenMP), its V-cycle and the conjugate gradients on the
//       OpenMP threads;
//   (b) "ranks": the same conjugate gradients and BoomerAMG options on N MPI ranks spawned inside the
//       solve (Numerics/Hypre/HypreRanks.hpp), N = the thread count; the renumbering, the
//       distribution of the blocks, building the HYPRE objects, the set-up, the iterations and the
//       gathering of the answer apart; the workers' start (once per process) on its own line.
// The reference of every line is route (a) on one thread, measured in the same run. A third route, a
// set-up of our own on the threads (HMIS, extended+i interpolation and the Galerkin product), is given
// as the Amdahl bound that the measured one-thread set-up share puts on route (a) with a serial set-up
// ("amdahl_serial_setup_bound") and the speedup route (a) would need from such a set-up to match route
// (b)'s measured figure ("setup_speedup_needed"; -1 where route (a)'s iterations alone take longer). Each
// figure is the median of --runs runs (the minimum is printed too). The ranks' lines also give the cut's
// balance: the most rows and entries on one rank over their mean ("rows_most_over_mean",
// "entries_most_over_mean"; every exchange of the set-up and the cycles waits for the rank with the most
// work). Output: JSON lines with the machine's one-minute load at the start of each.
//
//   ostrel_bench_amg_ranks [--n1 N] [--n2 N] [--threads 1,2,4,8] [--runs R] [--orders 1,2]
//                          [--ordering given|levels|metis|coarse] [--cycles own,hypre]
//                          [--products half,hypre] [--steps] [--crossover] [--tiny]
//
// N: cubes per direction (six tetrahedra each): P1 (N+1)³ unknowns (default 99: 1.0e6), P2 (2N+1)³
// (default 49: 9.7e5). --tiny: N 6 and 3, threads 1 and 2, one run (CI). --crossover: instead of the
// table, the driver on the most threads against as many ranks on cubes from 729 to 2.6e5 unknowns (P1;
// P2 from 729 to 2.5e5), and the rows from which the ranks win, with and without the workers' start,
// next to the threshold the solves use (kRanksMinRows). --cycles: the V-cycles route (b) runs, their
// runs taken in turn: "own" (the default: the ranks' own cycle, which skips the products with the zero
// guesses of the first sweeps), "hypre" (HYPRE's cycle); one line each. --products: the products with
// the finest matrix route (b) runs with each cycle, their runs taken in turn too: "half" (the default:
// read from the half of each rank's symmetric diagonal block), "hypre" (HYPRE's). --steps: after each
// ranks line an "amg_ranks_steps" line with the seconds of the solve's steps on the slowest and on the
// fastest rank (medians over the runs; Numerics/Hypre/HypreRanksJobs.hpp, PcgStep): a step's time on a rank
// includes its waits for the others at the step's exchanges, so the spread between the two is waiting.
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
#include "Numerics/Hypre/HypreRanks.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"

#include <omp.h>

#include <_hypre_parcsr_mv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

double seconds(std::function<void()> const& f) {
    auto const a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double minimum(std::vector<double> const& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

using Problem = benchsupport::PoissonSystem;

/// -Δu = 1 on the unit cube, u = 0 on its boundary, on n³ cubes of six tetrahedra.
Problem poisson(int n, int order) {
    return benchsupport::poissonOnCube(n, order);
}

/// The BoomerAMG of the AMG solver driver: the class defaults, then the driver's settings.
std::unique_ptr<fem::HypreBoomerAMG> driverAmg(fem::HypreParMatrix const& A, bool threadedCycle) {
    auto amg = std::make_unique<fem::HypreBoomerAMG>(A);
    amg->SetThreadedCycle(threadedCycle);
    return amg;
}

void configure(fem::IterativeSolver& cg, fem::HypreParMatrix const& A, fem::HypreBoomerAMG& amg) {
    cg.SetRelTol(1e-8);
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(500);
    cg.SetPrintLevel(0);
    cg.SetOperator(A);
    cg.SetPreconditioner(amg);
    // As the driver: the options after the preconditioner is handed over.
    ostrel::HypreSettings settings;
    settings.printLevel = 0;
    settings.relaxType = ostrel::HypreSettings::L1JacobiRelaxation;
    settings.apply(amg);
}

struct Run {
    double setup = 0, iterate = 0, total = 0;
    int iterations = 0;
    bool ownCycle = false, halfProduct = false;
    std::vector<double> steps; // ranks only, with --steps: slowest rank's then fastest rank's
    ostrel::Numerics::RanksJobTimes parts;
    fem::Vector x;
};

Run driverRun(fem::HypreParMatrix const& A, fem::Vector const& B) {
    Run r;
    auto amg = driverAmg(A, A.Height() >= fem::AmgThreadedCycle::ThreadedRows);
    fem::CGSolver cg;
    configure(cg, A, *amg);
    r.x.SetSize(B.Size());
    r.x = 0.0;
    r.setup = seconds([&] { amg->SetUpHierarchy(); });
    r.iterate = seconds([&] { cg.Mult(B, r.x); });
    r.total = r.setup + r.iterate;
    r.iterations = cg.GetNumIterations();
    if (!cg.GetConverged()) {
        std::fprintf(stderr, "the driver's solve did not converge\n");
        std::exit(1);
    }
    return r;
}

bool hypreCycleOnRanks = false;
bool hypreProductsOnRanks = false;
bool stepsOnRanks = false;

Run ranksRun(fem::HypreParMatrix const& A, fem::Vector const& B, int ranks) {
    Run r;
    auto amg = driverAmg(A, false);
    ostrel::Numerics::RanksPcg cg(ranks, *amg);
    cg.SetHypreCycle(hypreCycleOnRanks);
    cg.SetHypreProducts(hypreProductsOnRanks);
    cg.SetStepSeconds(stepsOnRanks);
    configure(cg, A, *amg);
    r.x.SetSize(B.Size());
    r.x = 0.0;
    r.total = seconds([&] { cg.Mult(B, r.x); });
    r.parts = ostrel::Numerics::lastRanksJobTimes();
    r.setup = r.parts.setup;
    r.iterate = r.parts.solve;
    r.iterations = cg.GetNumIterations();
    r.ownCycle = cg.UsedOwnCycle();
    r.halfProduct = cg.UsedHalfStoredProduct();
    r.steps = cg.StepSeconds();
    if (!cg.GetConverged() || cg.HypreErrors() != 0) {
        std::fprintf(stderr, "the solve on %d ranks did not converge (HYPRE errors %d)\n", ranks,
                     cg.HypreErrors());
        std::exit(1);
    }
    return r;
}

/// What the cut the solve on `ranks` ranks uses gives each rank: the entries of the matrix outside the
/// diagonal blocks (what HYPRE's set-up and cycles exchange between ranks grows with them), their sum
/// over the ranks and the most on one rank; and the most rows and entries on one rank over their mean
/// (every exchange waits for the rank with the most work).
struct CutFacts {
    long long offBlock = 0, offBlockMost = 0;
    double rowsMostOverMean = 0.0, entriesMostOverMean = 0.0;
};

CutFacts cutFacts(fem::HypreParMatrix const& A, int ranks) {
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(static_cast<hypre_ParCSRMatrix*>(A));
    int const n = hypre_CSRMatrixNumRows(diag);
    int const* I = hypre_CSRMatrixI(diag);
    int const* J = hypre_CSRMatrixJ(diag);
    auto const& part = ostrel::Numerics::partitionForRanks(n, I, J, ranks, ostrel::Numerics::ranksOrdering());
    std::vector<int> rankOf(static_cast<std::size_t>(n));
    for (int r = 0; r < ranks; ++r)
        for (auto k = part.offsets[static_cast<std::size_t>(r)];
             k < part.offsets[static_cast<std::size_t>(r) + 1]; ++k)
            rankOf[part.perm.empty() ? static_cast<std::size_t>(k)
                                     : static_cast<std::size_t>(part.perm[static_cast<std::size_t>(k)])] = r;
    std::vector<long long> off(static_cast<std::size_t>(ranks), 0), rows(off), entries(off);
    for (int i = 0; i < n; ++i) {
        auto const r = static_cast<std::size_t>(rankOf[static_cast<std::size_t>(i)]);
        ++rows[r];
        entries[r] += I[i + 1] - I[i];
        for (int k = I[i]; k < I[i + 1]; ++k)
            if (rankOf[static_cast<std::size_t>(J[k])] != rankOf[static_cast<std::size_t>(i)]) ++off[r];
    }
    CutFacts f;
    for (long long o : off) {
        f.offBlock += o;
        f.offBlockMost = std::max(f.offBlockMost, o);
    }
    f.rowsMostOverMean = static_cast<double>(*std::max_element(rows.begin(), rows.end())) * ranks / n;
    f.entriesMostOverMean =
        static_cast<double>(*std::max_element(entries.begin(), entries.end())) * ranks / std::max(1, I[n]);
    return f;
}

double relativeDifference(fem::Vector const& a, fem::Vector const& b) {
    fem::Vector d(a);
    d -= b;
    return d.Normlinf() / b.Normlinf();
}

/// The "amg_ranks_steps" line: each step's seconds on the slowest and on the fastest rank, medians over
/// the runs (the runs' figures: PcgStepCount slowest, then PcgStepCount fastest).
void printSteps(std::vector<std::vector<double>> const& runs, int order, int ranks, double load,
                bool ownCycle, bool halfProduct) {
    using namespace ostrel::Numerics::ranks;
    static char const* const names[PcgStepCount] = {"fine_down", "fine_restrict",  "fine_interpolate",
                                                    "fine_up",   "coarser_levels", "cg_product",
                                                    "cg_other"};
    std::string line = "{\"bench\": \"amg_ranks_steps\", \"order\": " + std::to_string(order) +
                       ", \"ranks\": " + std::to_string(ranks) + ", \"cycle\": \"" +
                       (ownCycle ? "own" : "hypre") + "\", \"products\": \"" +
                       (halfProduct ? "half" : "hypre") + "\"";
    char figure[96];
    std::snprintf(figure, sizeof figure, ", \"load\": %.2f", load);
    line += figure;
    for (int k = 0; k < 2 * PcgStepCount; ++k) {
        std::vector<double> values;
        for (auto const& run : runs)
            if (run.size() == 2 * static_cast<std::size_t>(PcgStepCount))
                values.push_back(run[static_cast<std::size_t>(k)]);
        std::snprintf(figure, sizeof figure, ", \"%s_%s_s\": %.4f", names[k % PcgStepCount],
                      k < PcgStepCount ? "slowest" : "fastest", median(values));
        line += figure;
    }
    std::printf("%s}\n", line.c_str());
}

} // namespace

int main(int argc, char** argv) {
    int n1 = 99, n2 = 49, runs = 5;
    std::vector<int> threads = {1, 2, 4, 8}, orders = {1, 2};
    bool tiny = false, crossover = false;
    std::vector<std::string> cycles = {"own"}, products = {"half"};
    auto list = [](char* text) {
        std::vector<int> v;
        for (char* t = std::strtok(text, ","); t; t = std::strtok(nullptr, ","))
            v.push_back(std::atoi(t));
        return v;
    };
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            tiny = true;
            n1 = 6;
            n2 = 3;
            threads = {1, 2};
            runs = 1;
        } else if (!std::strcmp(argv[i], "--n1") && i + 1 < argc) {
            n1 = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--n2") && i + 1 < argc) {
            n2 = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = list(argv[++i]);
        } else if (!std::strcmp(argv[i], "--orders") && i + 1 < argc) {
            orders = list(argv[++i]);
        } else if (!std::strcmp(argv[i], "--cycles") && i + 1 < argc) {
            cycles.clear();
            for (char* t = std::strtok(argv[++i], ","); t; t = std::strtok(nullptr, ","))
                cycles.emplace_back(t);
        } else if (!std::strcmp(argv[i], "--products") && i + 1 < argc) {
            products.clear();
            for (char* t = std::strtok(argv[++i], ","); t; t = std::strtok(nullptr, ","))
                products.emplace_back(t);
        } else if (!std::strcmp(argv[i], "--steps")) {
            stepsOnRanks = true;
        } else if (!std::strcmp(argv[i], "--crossover")) {
            crossover = true;
        } else if (!std::strcmp(argv[i], "--ordering") && i + 1 < argc) {
            ::setenv("OSTREL_HYPRE_ORDERING", argv[++i], 1);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--n1 N] [--n2 N] [--threads 1,2,4,8] [--runs R] [--orders 1,2] "
                         "[--ordering given|levels|metis|coarse] [--cycles own,hypre] "
                         "[--products half,hypre] [--steps] [--crossover] [--tiny]\n",
                         argv[0]);
            return 2;
        }
    }
    if (n1 < 1 || n1 > 200 || n2 < 1 || n2 > 120 || runs < 1 || runs > 50 || threads.empty() ||
        std::any_of(threads.begin(), threads.end(), [](int t) { return t < 1 || t > 256; }) ||
        std::any_of(orders.begin(), orders.end(), [](int o) { return o < 1 || o > 2; }) || cycles.empty() ||
        std::any_of(cycles.begin(), cycles.end(),
                    [](std::string const& c) { return c != "own" && c != "hypre"; }) ||
        products.empty() || std::any_of(products.begin(), products.end(), [](std::string const& c) {
            return c != "half" && c != "hypre";
        })) {
        std::fprintf(
            stderr, "--n1 1..200, --n2 1..120, --runs 1..50, --threads 1..256, --orders 1 or 2, --cycles own "
                    "and/or hypre, --products half and/or hypre\n");
        return 2;
    }
    ostrel::Numerics::ensureHypreRuntime();
    int const available = omp_get_max_threads();
    std::printf("{%s, \"omp_threads\": %d}\n", fem::bench::MachineFacts().c_str(), available);
    int const most = *std::max_element(threads.begin(), threads.end());
    double startSeconds = 0.0;
    if (most > 1) {
        double const load = fem::bench::LoadAverage();
        bool ok = false;
        double const start = seconds([&] { ok = ostrel::Numerics::ensureHypreRanks(most); });
        startSeconds = start;
        std::printf("{\"bench\": \"amg_ranks_start\", \"workers\": %d, \"load\": %.2f, \"start_s\": %.3f, "
                    "\"started\": %s}\n",
                    most, load, start, ok ? "true" : "false");
        if (!ok) return 1;
    }
    if (crossover && most < 2) {
        std::fprintf(stderr, "--crossover needs a thread count above 1\n");
        return 2;
    }
    if (crossover) {
        // Where ranks beat threads: at the largest thread count, on growing cubes, the driver on the
        // threads against the solve on as many ranks, the ranks' time alone and with the workers' start
        // (paid once per process, and hidden when they start while the system is assembled).
        int const t = most;
        omp_set_num_threads(t);
        double const start = startSeconds;
        for (int order : orders) {
            long aloneRows = -1, withStartRows = -1;
            for (int n : order == 1 ? std::vector<int>{8, 12, 17, 24, 34, 46, 63}
                                    : std::vector<int>{4, 6, 8, 12, 17, 23, 31}) {
                Problem p = poisson(n, order);
                fem::HypreParMatrix const A(p.A);
                p.A.Clear();
                std::vector<double> threaded, ranked;
                double const load = fem::bench::LoadAverage();
                for (int k = 0; k < runs; ++k) {
                    threaded.push_back(driverRun(A, p.B).total);
                    ranked.push_back(ranksRun(A, p.B, t).total);
                }
                double const a = median(threaded), b = median(ranked);
                if (aloneRows < 0 && b < a) aloneRows = A.Height();
                if (withStartRows < 0 && b + start < a) withStartRows = A.Height();
                std::printf("{\"bench\": \"amg_ranks_crossover\", \"order\": %d, \"unknowns\": %d, "
                            "\"threads\": %d, \"load\": %.2f, \"runs\": %d, \"threads_s\": %.4f, "
                            "\"ranks_s\": %.4f, \"ranks_with_start_s\": %.4f}\n",
                            order, A.Height(), t, load, runs, a, b, b + start);
                std::fflush(stdout);
            }
            std::printf("{\"bench\": \"amg_ranks_crossover\", \"order\": %d, \"threads\": %d, "
                        "\"ranks_win_from_rows\": %ld, \"ranks_win_with_start_from_rows\": %ld, "
                        "\"start_s\": %.3f, \"threshold_rows\": %d}\n",
                        order, t, aloneRows, withStartRows, start, ostrel::Numerics::kRanksMinRows);
        }
        omp_set_num_threads(available);
        return 0;
    }
    for (int order : orders) {
        int const n = order == 1 ? n1 : n2;
        double buildSeconds = 0.0;
        Problem p;
        buildSeconds = seconds([&] { p = poisson(n, order); });
        fem::HypreParMatrix const A(p.A);
        p.A.Clear();
        fem::Vector const& B = p.B;
        std::printf("{\"bench\": \"amg_ranks\", \"order\": %d, \"unknowns\": %d, \"entries\": %d, "
                    "\"build_s\": %.3f}\n",
                    order, A.Height(), A.NNZ(), buildSeconds);
        std::fflush(stdout);
        Run reference;
        for (int t : threads) {
            // (a) the driver's path on t threads.
            omp_set_num_threads(t);
            std::vector<double> setup, iterate, total;
            Run last;
            double load = fem::bench::LoadAverage();
            for (int k = 0; k < runs; ++k) {
                last = driverRun(A, B);
                setup.push_back(last.setup);
                iterate.push_back(last.iterate);
                total.push_back(last.total);
            }
            if (t == threads.front()) {
                reference = last;
                reference.total = median(total);
                reference.setup = median(setup);
            }
            double const share = reference.setup / reference.total;
            std::printf(
                "{\"bench\": \"amg_ranks\", \"route\": \"driver_threads\", \"order\": %d, \"unknowns\": %d, "
                "\"threads\": %d, \"load\": %.2f, \"runs\": %d, \"total_s\": %.3f, \"total_min_s\": %.3f, "
                "\"setup_s\": %.3f, \"iterate_s\": %.3f, \"iterations\": %d, \"speedup\": %.2f, "
                "\"amdahl_serial_setup_bound\": %.2f}\n",
                order, A.Height(), t, load, runs, median(total), minimum(total), median(setup),
                median(iterate), last.iterations, reference.total / median(total),
                1.0 / (share + (1.0 - share) / t));
            std::fflush(stdout);
            if (t < 2) continue;
            // (b) on t ranks, with each cycle and products asked for (their runs taken in turn, so that
            // they share the machine's load).
            struct Series {
                std::vector<double> total, partition, distribute, build, setup, solve, gather;
                std::vector<std::vector<double>> steps;
                Run last;
            };
            std::vector<Series> series(cycles.size() * products.size());
            load = fem::bench::LoadAverage();
            for (int k = 0; k < runs; ++k)
                for (std::size_t c = 0; c < series.size(); ++c) {
                    hypreCycleOnRanks = cycles[c / products.size()] == "hypre";
                    hypreProductsOnRanks = products[c % products.size()] == "hypre";
                    Series& s = series[c];
                    s.last = ranksRun(A, B, t);
                    s.total.push_back(s.last.total);
                    s.partition.push_back(s.last.parts.partition);
                    s.distribute.push_back(s.last.parts.distribute);
                    s.build.push_back(s.last.parts.build);
                    s.setup.push_back(s.last.parts.setup);
                    s.solve.push_back(s.last.parts.solve);
                    s.gather.push_back(s.last.parts.gather);
                    s.steps.push_back(s.last.steps);
                }
            // The speedup a threaded set-up would need for route (a) to match route (b): the iterations
            // as measured on t threads.
            auto const cut = cutFacts(A, t);
            for (Series const& s : series) {
                // -1 where route (a)'s iterations alone take longer than route (b)'s whole solve: no set-up
                // could make it match (dividing by the negative or tiny room gave absurd figures).
                double const room = median(s.total) - median(iterate);
                double const need = room > 0.0 ? reference.setup / room : -1.0;
                std::printf(
                    "{\"bench\": \"amg_ranks\", \"route\": \"ranks\", \"order\": %d, \"unknowns\": %d, "
                    "\"ranks\": %d, \"threads\": %d, \"load\": %.2f, \"runs\": %d, \"total_s\": %.3f, "
                    "\"total_min_s\": %.3f, \"partition_s\": %.3f, \"distribute_s\": %.3f, \"build_s\": "
                    "%.3f, "
                    "\"setup_s\": %.3f, \"iterate_s\": %.3f, \"gather_s\": %.3f, \"iterations\": %d, "
                    "\"iterations_one_thread\": %d, \"speedup\": %.2f, \"answer_vs_one_thread\": %.2e, "
                    "\"setup_speedup_needed\": %.1f, \"partition_first_s\": %.3f, "
                    "\"off_block_entries\": %lld, \"off_block_entries_most\": %lld, "
                    "\"rows_most_over_mean\": %.4f, \"entries_most_over_mean\": %.4f, \"cycle\": \"%s\", "
                    "\"products\": \"%s\"}\n",
                    order, A.Height(), t, t, load, runs, median(s.total), minimum(s.total),
                    median(s.partition), median(s.distribute), median(s.build), median(s.setup),
                    median(s.solve), median(s.gather), s.last.iterations, reference.iterations,
                    reference.total / median(s.total), relativeDifference(s.last.x, reference.x),
                    need > 0 ? need : -1.0, s.partition.front(), cut.offBlock, cut.offBlockMost,
                    cut.rowsMostOverMean, cut.entriesMostOverMean, s.last.ownCycle ? "own" : "hypre",
                    s.last.halfProduct ? "half" : "hypre");
                if (stepsOnRanks) printSteps(s.steps, order, t, load, s.last.ownCycle, s.last.halfProduct);
                std::fflush(stdout);
            }
            last = series.front().last;
            if (tiny &&
                std::abs(last.iterations - reference.iterations) > std::max(2, reference.iterations / 5)) {
                std::fprintf(
                    stderr, "the iterations on ranks (%d) differ from one thread's (%d) by more than 20 %%\n",
                    last.iterations, reference.iterations);
                return 1;
            }
        }
    }
    omp_set_num_threads(available);
    return 0;
}
