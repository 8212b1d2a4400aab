// The AMG driver's solve on MPI ranks (Numerics/Hypre/HypreRanks.hpp), forced onto 2-4 ranks on small
// systems through OSTREL_HYPRE_RANKS: the same answer and iterations as the solve in this process, the
// same failures, the fallback when the worker program is missing, and a pool that follows the count.
#include "Numerics/Hypre/tests/ScopedEnv.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Machine/Machine.hpp"
#include "Numerics/Hypre/HypreRanks.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/bench/PoissonOnCube.hpp"
#include "Numerics/Solvers/tests/SolverDriversTestSupport.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <csignal>
#include <thread>
#include <vector>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace solver_amg_ranks_test {

namespace {

using solvertest::PoissonSetup;

using ostrel::test::ScopedEnv;

struct Solved {
    fem::Vector u;
    int iterations = -1;
    bool converged = false;
    double error = 0.0;
};

/// `ahead`: the workers are started (SolverAmg::startRanksAhead) before the system is assembled, as the
/// models do.
Solved solvePoisson(int n, bool tets, int order, const char* ranks, int maxIterations = 200,
                    bool ahead = false) {
    const ScopedEnv env("OSTREL_HYPRE_RANKS", ranks);
    PoissonSetup p(n, tets, order);
    Solved s;
    SolverAmg::Settings settings;
    settings.name = "Poisson";
    settings.owner = "PoissonModel";
    settings.relativeTolerance = 1e-10;
    settings.maxIterations = maxIterations;
    settings.convergencePolicy = SolverNonConvergencePolicy::IGNORE;
    settings.iterations = &s.iterations;
    if (ahead) {
        EXPECT_TRUE(SolverAmg::startRanksAhead(p.setup.space.GetTrueVSize(), settings));
    }
    p.assemble();
    s.converged = SolverAmg::solve(p.manager, p.variable, p.ess, settings);
    s.u = p.variable.getGridFunction();
    s.error = p.error();
    return s;
}

double relativeDifference(const fem::Vector& a, const fem::Vector& b) {
    fem::Vector d(a);
    d -= b;
    return d.Normlinf() / std::max(a.Normlinf(), 1e-300);
}

} // namespace

// First and second order, hexahedra and tetrahedra, on 2 and 3 ranks: the answer equals the solve in
// this process to the tolerance, it is the finite-element solution (its error is the discretisation's),
// and the iterations agree to 20 % (HYPRE's coarsening depends a little on the blocks).
TEST(SolverAmgRanks, EqualsTheSolveInThisProcess) {
    const Machine machine(false, Verbosity::DEFAULT);
    struct Case {
        int n;
        bool tets;
        int order;
        const char* ranks;
    };
    for (const Case c :
         {Case{6, false, 1, "3"}, Case{5, true, 1, "2"}, Case{4, false, 2, "2"}, Case{4, true, 2, "3"}}) {
        SCOPED_TRACE(std::string(c.tets ? "tets" : "hexes") + ", order " + std::to_string(c.order) + ", " +
                     c.ranks + " ranks");
        const Solved here = solvePoisson(c.n, c.tets, c.order, "0");
        const Solved onRanks = solvePoisson(c.n, c.tets, c.order, c.ranks);
        ASSERT_TRUE(here.converged);
        EXPECT_TRUE(onRanks.converged);
        EXPECT_GE(ostrel::Numerics::hypreRanksPoolSize(), std::atoi(c.ranks))
            << "the solve did not use ranks";
        EXPECT_LT(relativeDifference(here.u, onRanks.u), 1e-8);
        EXPECT_NEAR(onRanks.error, here.error, 1e-8 * here.error + 1e-12);
        EXPECT_LE(std::abs(onRanks.iterations - here.iterations), std::max(1, here.iterations / 5))
            << here.iterations << " against " << onRanks.iterations;
    }
}

// An iteration limit it cannot meet and a right-hand side that is not finite fail the solve on ranks as
// in this process: naming the owner, the field left as it was.
TEST(SolverAmgRanks, FailuresRaiseThroughRanks) {
    const Machine machine(false, Verbosity::DEFAULT);
    const ScopedEnv env("OSTREL_HYPRE_RANKS", "2");
    {
        PoissonSetup p(4, true, 2);
        p.assemble();
        const fem::Vector before(p.variable.getGridFunction());
        SolverAmg::Settings settings;
        settings.name = "Capped";
        settings.owner = "PoissonModel";
        settings.maxIterations = 2;
        settings.relativeTolerance = 1e-14;
        settings.convergencePolicy = SolverNonConvergencePolicy::IGNORE;
        settings.failOnNonConvergence = true;
        try {
            SolverAmg::solve(p.manager, p.variable, p.ess, settings);
            ADD_FAILURE() << "the unconverged solve returned";
        } catch (const ApplicationException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(
                          "PoissonModel: the linear solve did not converge within 2 iterations", 0),
                      0u)
                << e.what();
        }
        EXPECT_EQ(relativeDifference(before, p.variable.getGridFunction()), 0.0);
        EXPECT_EQ(ostrel::Numerics::hypreRanksPoolSize() >= 2, true);
    }
    {
        PoissonSetup p(3, true, 1);
        p.assemble();
        p.manager.getField(0).getLinearForm() = std::nan("");
        const fem::Vector before(p.variable.getGridFunction());
        SolverAmg::Settings settings;
        settings.name = "Broken";
        settings.owner = "PoissonModel";
        try {
            SolverAmg::solve(p.manager, p.variable, p.ess, settings);
            ADD_FAILURE() << "the broken solve returned";
        } catch (const ApplicationException& e) {
            EXPECT_EQ(
                std::string(e.what()).rfind("PoissonModel: the linear solve broke down at iteration 0: ", 0),
                0u)
                << e.what();
        }
        EXPECT_EQ(relativeDifference(before, p.variable.getGridFunction()), 0.0);
    }
}

// A worker program that cannot be found: the solve runs in this process and gives the same answer;
// a bad rank count is refused naming it.
TEST(SolverAmgRanks, MissingWorkerFallsBackToThisProcess) {
    const Machine machine(false, Verbosity::DEFAULT);
    ostrel::Numerics::shutdownHypreRanks();
    const Solved here = solvePoisson(4, true, 1, "0");
    {
        const ScopedEnv worker("OSTREL_HYPRE_WORKER", "/nonexistent/ostrel_hypre_worker");
        EXPECT_EQ(ostrel::Numerics::hypreWorkerPath(), "");
        const Solved fallback = solvePoisson(4, true, 1, "3");
        EXPECT_EQ(ostrel::Numerics::hypreRanksPoolSize(), 0);
        EXPECT_TRUE(fallback.converged);
        EXPECT_EQ(fallback.iterations, here.iterations);
        EXPECT_LT(relativeDifference(here.u, fallback.u), 1e-12);
    }
    const ScopedEnv bad("OSTREL_HYPRE_RANKS", "many");
    try {
        ostrel::Numerics::hypreRanksFor(10);
        ADD_FAILURE() << "a bad rank count was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("'many'"), std::string::npos) << e.what();
    }
}

// The rank count follows the setting from solve to solve: fewer ranks run on a part of the pool, more
// start a larger one; unset, it is the thread count for large systems and 1 for small ones.
TEST(SolverAmgRanks, ThePoolFollowsTheRankCount) {
    const Machine machine(false, Verbosity::DEFAULT);
    const Solved here = solvePoisson(4, false, 1, "0");
    for (const auto& [ranks, pool] :
         {std::pair{"3", 3}, std::pair{"2", 3}, std::pair{"4", 4}, std::pair{"3", 4}}) {
        const Solved s = solvePoisson(4, false, 1, ranks);
        EXPECT_GE(ostrel::Numerics::hypreRanksPoolSize(), pool) << ranks << " ranks";
        EXPECT_LT(relativeDifference(here.u, s.u), 1e-8) << ranks << " ranks";
    }
    const ScopedEnv unset("OSTREL_HYPRE_RANKS", nullptr);
    const int threads = omp_get_max_threads();
    omp_set_num_threads(3);
    EXPECT_EQ(ostrel::Numerics::hypreRanksFor(ostrel::Numerics::kRanksMinRows), 3);
    EXPECT_EQ(ostrel::Numerics::hypreRanksFor(ostrel::Numerics::kRanksMinRows - 1), 1);
    omp_set_num_threads(1);
    EXPECT_EQ(ostrel::Numerics::hypreRanksFor(ostrel::Numerics::kRanksMinRows), 1);
    omp_set_num_threads(threads);
}

// A worker that has gone between two solves (killed here) is noticed: the next solve starts a new pool
// and gives the same answer.
TEST(SolverAmgRanks, ALostWorkerIsReplaced) {
    const Machine machine(false, Verbosity::DEFAULT);
    const Solved here = solvePoisson(4, true, 1, "0");
    const Solved first = solvePoisson(4, true, 1, "2");
    const std::vector<long long> pids = ostrel::Numerics::hypreRanksWorkerPids();
    ASSERT_GE(pids.size(), 2u);
    ASSERT_EQ(::kill(static_cast<pid_t>(pids[0]), SIGKILL), 0);
    for (int k = 0; k < 400 && ::kill(static_cast<pid_t>(pids[0]), 0) == 0; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Solved second = solvePoisson(4, true, 1, "2");
    EXPECT_TRUE(second.converged);
    EXPECT_LT(relativeDifference(here.u, second.u), 1e-8);
    const std::vector<long long> now = ostrel::Numerics::hypreRanksWorkerPids();
    EXPECT_TRUE(std::find(now.begin(), now.end(), pids[0]) == now.end());
    (void)first;
}

// Stopping a pool returns once its workers have ended (a new start while the runtime still winds up
// the last pool's processes stopped inside MPI's handshake now and then), and the next pool starts.
// The bounds on a start follow the machine's load unless they are set.
TEST(SolverAmgRanks, StoppingAPoolWaitsUntilItsWorkersHaveEnded) {
    const Machine machine(false, Verbosity::DEFAULT);
    ostrel::Numerics::shutdownHypreRanks();
    auto ended = [](long long pid) {
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        return !stat || (close != std::string::npos && close + 2 < line.size() &&
                         (line[close + 2] == 'Z' || line[close + 2] == 'X'));
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(ostrel::Numerics::ensureHypreRanks(2));
        const std::vector<long long> pids = ostrel::Numerics::hypreRanksWorkerPids();
        ASSERT_EQ(pids.size(), 2u);
        ostrel::Numerics::shutdownHypreRanks();
        EXPECT_EQ(ostrel::Numerics::hypreRanksPoolSize(), 0);
        for (const long long pid : pids)
            EXPECT_TRUE(ended(pid)) << "worker " << pid << " still runs after its pool was stopped";
    }
    EXPECT_GE(ostrel::Numerics::hypreWorkerStartSeconds(), 90.0);
    EXPECT_LE(ostrel::Numerics::hypreWorkerStartSeconds(), 900.0);
    EXPECT_GE(ostrel::Numerics::hypreWorkerReportSeconds(), 20.0);
    ostrel::Numerics::setHypreWorkerStartSeconds(2.5);
    EXPECT_EQ(ostrel::Numerics::hypreWorkerStartSeconds(), 2.5);
    ostrel::Numerics::setHypreWorkerStartSeconds(0.0);
    EXPECT_GE(ostrel::Numerics::hypreWorkerStartSeconds(), 90.0);
}

// The shared memory of a process that ended without releasing it (killed) is removed when a new
// segment is made.
TEST(SolverAmgRanks, SegmentsOfEndedProcessesAreRemoved) {
    const Machine machine(false, Verbosity::DEFAULT);
    long dead = 4000000;
    while (dead > 2 && !(::kill(static_cast<pid_t>(dead), 0) != 0 && errno == ESRCH))
        --dead;
    const std::string stale = "/dev/shm/ostrel-hypre-" + std::to_string(dead) + "-1";
    std::FILE* f = std::fopen(stale.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ostrel::Numerics::shutdownHypreRanks();
    const Solved s = solvePoisson(3, true, 1, "2");
    EXPECT_TRUE(s.converged);
    EXPECT_NE(::access(stale.c_str(), F_OK), 0) << stale << " is still there";
    std::remove(stale.c_str());
}

} // namespace solver_amg_ranks_test

namespace solver_amg_ranks_test {

// A user's interrupt while the ranks solve (the process-wide iteration check throws as the parent
// waits): the exception comes through, the field is left as it was, the workers are stopped, and the
// next solve starts new ones and gives the answer of a solve in this process.
TEST(SolverAmgRanks, AnInterruptAbandonsTheSolveAndTheNextOneStartsNewWorkers) {
    const Machine machine(false, Verbosity::DEFAULT);
    const Solved here = solvePoisson(6, true, 2, "0");
    (void)solvePoisson(3, true, 1, "2");
    const std::vector<long long> pids = ostrel::Numerics::hypreRanksWorkerPids();
    ASSERT_GE(pids.size(), 1u);
    {
        const ScopedEnv env("OSTREL_HYPRE_RANKS", "2");
        PoissonSetup p(6, true, 2);
        p.assemble();
        const fem::Vector before(p.variable.getGridFunction());
        SolverAmg::Settings settings;
        settings.name = "Interrupted";
        settings.owner = "PoissonModel";
        const fem::IterationCheck previous =
            fem::SetIterationCheck([] { throw std::runtime_error("interrupted by the user"); });
        try {
            SolverAmg::solve(p.manager, p.variable, p.ess, settings);
            ADD_FAILURE() << "the interrupted solve returned";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("interrupted by the user"), std::string::npos) << e.what();
        }
        fem::SetIterationCheck(previous);
        EXPECT_EQ(relativeDifference(before, p.variable.getGridFunction()), 0.0);
    }
    for (long long pid : pids)
        for (int k = 0; k < 400 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (long long pid : pids)
        EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "worker " << pid;
    const Solved again = solvePoisson(6, true, 2, "2");
    EXPECT_TRUE(again.converged);
    EXPECT_LT(relativeDifference(here.u, again.u), 1e-8);
}

} // namespace solver_amg_ranks_test

namespace solver_amg_ranks_test {

// Workers started ahead, while the system is assembled: the solve takes them (a larger count than the
// one started grows the pool) and gives the answer and iterations of the solve in this process, on
// tetrahedra and hexahedra. A solve that will not use ranks starts none.
TEST(SolverAmgRanks, WorkersStartedAheadSolveAsInThisProcess) {
    const Machine machine(false, Verbosity::DEFAULT);
    struct Case {
        int n;
        bool tets;
        int order;
        const char* ahead;
        const char* ranks;
    };
    for (const Case c :
         {Case{5, true, 1, "2", "2"}, Case{4, true, 2, "3", "3"}, Case{6, false, 1, "2", "3"}}) {
        SCOPED_TRACE(std::string(c.tets ? "tets" : "hexes") + ", order " + std::to_string(c.order) + ", " +
                     c.ahead + " ranks ahead, " + c.ranks + " solving");
        ostrel::Numerics::shutdownHypreRanks();
        const Solved here = solvePoisson(c.n, c.tets, c.order, "0");
        Solved onRanks;
        {
            const ScopedEnv env("OSTREL_HYPRE_RANKS", c.ahead);
            SolverAmg::Settings settings;
            EXPECT_TRUE(SolverAmg::startRanksAhead(100, settings));
            onRanks = solvePoisson(c.n, c.tets, c.order, c.ranks, 200, true);
        }
        ASSERT_TRUE(here.converged);
        EXPECT_TRUE(onRanks.converged);
        EXPECT_EQ(ostrel::Numerics::hypreRanksPoolSize(), std::atoi(c.ranks));
        EXPECT_EQ(ostrel::Numerics::hypreRanksWorkerPids().size(),
                  static_cast<std::size_t>(std::atoi(c.ranks)));
        EXPECT_LT(relativeDifference(here.u, onRanks.u), 1e-8);
        EXPECT_NEAR(onRanks.error, here.error, 1e-8 * here.error + 1e-12);
        EXPECT_LE(std::abs(onRanks.iterations - here.iterations), std::max(1, here.iterations / 5))
            << here.iterations << " against " << onRanks.iterations;
    }
    // Neither a solve in this process, nor a method that does not run on ranks, starts workers.
    ostrel::Numerics::shutdownHypreRanks();
    {
        const ScopedEnv env("OSTREL_HYPRE_RANKS", "0");
        EXPECT_FALSE(SolverAmg::startRanksAhead(1000000, SolverAmg::Settings{}));
    }
    {
        const ScopedEnv env("OSTREL_HYPRE_RANKS", "many");
        EXPECT_FALSE(SolverAmg::startRanksAhead(1000000, SolverAmg::Settings{}));
    }
    const ScopedEnv env("OSTREL_HYPRE_RANKS", "2");
    SolverAmg::Settings gmres;
    gmres.krylov = KrylovMethod::GMRES;
    EXPECT_FALSE(SolverAmg::startRanksAhead(1000000, gmres));
    SolverAmg::Settings lines;
    lines.lineSmoother = true;
    EXPECT_FALSE(SolverAmg::startRanksAhead(1000000, lines));
    EXPECT_EQ(ostrel::Numerics::hypreRanksPoolSize(), 0);
}

// A start ahead that fails (a program that is no worker, which MPI would not survive starting, or one
// that is missing) is said by the solve, which then runs in this process with the same answer.
TEST(SolverAmgRanks, AStartAheadThatFailsFallsBackAtTheSolve) {
    const Machine machine(false, Verbosity::DEFAULT);
    ostrel::Numerics::shutdownHypreRanks();
    const Solved here = solvePoisson(4, false, 1, "0");
    for (const char* program : {"/bin/false", "/bin/true", "/nonexistent/ostrel_hypre_worker"}) {
        SCOPED_TRACE(program);
        const ScopedEnv worker("OSTREL_HYPRE_WORKER", program);
        const ScopedEnv env("OSTREL_HYPRE_RANKS", "2");
        PoissonSetup p(4, false, 1);
        Solved fallback;
        SolverAmg::Settings settings;
        settings.name = "Poisson";
        settings.relativeTolerance = 1e-10;
        settings.convergencePolicy = SolverNonConvergencePolicy::IGNORE;
        settings.iterations = &fallback.iterations;
        testing::internal::CaptureStdout();
        const bool ahead = SolverAmg::startRanksAhead(p.setup.space.GetTrueVSize(), settings);
        p.assemble();
        fallback.converged = SolverAmg::solve(p.manager, p.variable, p.ess, settings);
        const std::string said = testing::internal::GetCapturedStdout();
        fallback.u = p.variable.getGridFunction();
        EXPECT_TRUE(ahead);
        EXPECT_NE(said.find("HYPRE on ranks: "), std::string::npos) << said;
        EXPECT_NE(said.find("solving in this process on one core instead"), std::string::npos) << said;
        EXPECT_EQ(ostrel::Numerics::hypreRanksPoolSize(), 0);
        EXPECT_TRUE(fallback.converged);
        EXPECT_EQ(fallback.iterations, here.iterations);
        EXPECT_LT(relativeDifference(here.u, fallback.u), 1e-12);
    }
}

// An interrupt while workers start ahead: the solve is abandoned as on a running pool, the field left
// as it was; the next solve starts new workers and gives the answer of the solve in this process. A
// process that exits while its workers are still starting ends cleanly (exit status 0, no hang).
TEST(SolverAmgRanks, AnInterruptOrAnExitWhileWorkersStartAheadEndsCleanly) {
    const Machine machine(false, Verbosity::DEFAULT);
    ostrel::Numerics::shutdownHypreRanks();
    const Solved here = solvePoisson(5, true, 1, "0");
    {
        const ScopedEnv env("OSTREL_HYPRE_RANKS", "2");
        PoissonSetup p(5, true, 1);
        SolverAmg::Settings settings;
        settings.name = "Interrupted";
        settings.owner = "PoissonModel";
        ASSERT_TRUE(SolverAmg::startRanksAhead(p.setup.space.GetTrueVSize(), settings));
        p.assemble();
        const fem::Vector before(p.variable.getGridFunction());
        const fem::IterationCheck previous =
            fem::SetIterationCheck([] { throw std::runtime_error("interrupted by the user"); });
        try {
            SolverAmg::solve(p.manager, p.variable, p.ess, settings);
            ADD_FAILURE() << "the interrupted solve returned";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("interrupted by the user"), std::string::npos) << e.what();
        }
        fem::SetIterationCheck(previous);
        EXPECT_EQ(relativeDifference(before, p.variable.getGridFunction()), 0.0);
    }
    const Solved again = solvePoisson(5, true, 1, "2");
    EXPECT_TRUE(again.converged);
    EXPECT_LT(relativeDifference(here.u, again.u), 1e-8);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const ScopedEnv env("OSTREL_HYPRE_RANKS", "2");
            ostrel::Numerics::shutdownHypreRanks();
            ostrel::Numerics::startHypreRanksAhead(2);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace solver_amg_ranks_test

namespace solver_amg_ranks_test {

namespace {

/// The seven-point matrix graph of a side³ grid (with its diagonal).
void gridGraph(int side, std::vector<int>& I, std::vector<int>& J) {
    I.assign(1, 0);
    J.clear();
    const int n = side * side * side;
    for (int i = 0; i < n; ++i) {
        const int x = i % side, y = (i / side) % side, z = i / (side * side);
        for (const auto& [dx, dy, dz] :
             {std::array{0, 0, -1}, std::array{0, -1, 0}, std::array{-1, 0, 0}, std::array{0, 0, 0},
              std::array{1, 0, 0}, std::array{0, 1, 0}, std::array{0, 0, 1}})
            if (x + dx >= 0 && x + dx < side && y + dy >= 0 && y + dy < side && z + dz >= 0 && z + dz < side)
                J.push_back(i + dx + side * dy + side * side * dz);
        I.push_back(static_cast<int>(J.size()));
    }
}

/// The entries of the graph whose two rows lie in different blocks of the cut, and the largest block
/// over the mean.
std::pair<long long, double> cutOf(int n, const std::vector<int>& I, const std::vector<int>& J,
                                   const ostrel::Numerics::RanksPartition& part) {
    const int parts = static_cast<int>(part.offsets.size()) - 1;
    std::vector<int> rank(static_cast<std::size_t>(n));
    long long largest = 0;
    for (int r = 0; r < parts; ++r) {
        const auto first = part.offsets[static_cast<std::size_t>(r)],
                   end = part.offsets[static_cast<std::size_t>(r) + 1];
        largest = std::max<long long>(largest, end - first);
        for (auto k = first; k < end; ++k)
            rank[static_cast<std::size_t>(part.perm[static_cast<std::size_t>(k)])] = r;
    }
    long long cut = 0;
    for (int i = 0; i < n; ++i)
        for (int k = I[static_cast<std::size_t>(i)]; k < I[static_cast<std::size_t>(i) + 1]; ++k)
            cut += rank[static_cast<std::size_t>(J[static_cast<std::size_t>(k)])] !=
                   rank[static_cast<std::size_t>(i)];
    return {cut, static_cast<double>(largest) * parts / n};
}

} // namespace

// Every way of cutting the rows into blocks (as numbered, breadth-first slabs, METIS's k-way parts of
// uneven size, on the whole graph or on its aggregates) gives the answer of the solve in this process,
// on tetrahedra and hexahedra; the renumbering is a permutation and the blocks cover every row. Unset,
// the cut is slabs below kCoarseCutMinRows rows and the aggregates' cut from there on. A bad name is
// refused naming it.
TEST(SolverAmgRanks, EveryCutOfTheRowsGivesTheSameAnswer) {
    const Machine machine(false, Verbosity::DEFAULT);
    struct Case {
        int n;
        bool tets;
        int order;
        /// The iterations' allowed excess over the solve in this process, in per cent.
        int excess;
    };
    // The third case has enough rows for the aggregates' cut (smaller graphs are cut whole by METIS).
    // There compact blocks cost HYPRE's coarsening near their borders 4 iterations over 17 in this
    // process (slabs 2), which is why slabs stay the cut of systems this small unless one is asked for.
    for (const Case c : {Case{6, false, 1, 20}, Case{4, true, 2, 20}, Case{12, false, 1, 25}}) {
        const Solved here = solvePoisson(c.n, c.tets, c.order, "0");
        for (const char* ordering : {"given", "levels", "metis", "coarse"}) {
            SCOPED_TRACE(std::string(c.tets ? "tets" : "hexes") + ", order " + std::to_string(c.order) +
                         ", " + ordering);
            const ScopedEnv env("OSTREL_HYPRE_ORDERING", ordering);
            const Solved onRanks = solvePoisson(c.n, c.tets, c.order, "3");
            EXPECT_TRUE(onRanks.converged);
            EXPECT_LT(relativeDifference(here.u, onRanks.u), 1e-8);
            EXPECT_LE(std::abs(onRanks.iterations - here.iterations),
                      std::max(1, here.iterations * c.excess / 100))
                << here.iterations << " against " << onRanks.iterations;
        }
    }
    // The partition itself, on the graph of a 6 x 6 grid's five-point matrix cut into 4.
    std::vector<int> I{0}, J;
    const int side = 6, n = side * side;
    for (int i = 0; i < n; ++i) {
        for (const int j : {i - side, i - 1, i, i + 1, i + side})
            if (j >= 0 && j < n && (std::abs(j % side - i % side) <= 1)) J.push_back(j);
        I.push_back(static_cast<int>(J.size()));
    }
    for (const auto ordering :
         {ostrel::Numerics::RanksOrdering::LevelSets, ostrel::Numerics::RanksOrdering::Metis,
          ostrel::Numerics::RanksOrdering::CoarseMetis}) {
        const auto& part = ostrel::Numerics::partitionForRanks(n, I.data(), J.data(), 4, ordering);
        ASSERT_EQ(part.perm.size(), static_cast<std::size_t>(n));
        std::vector<int> sorted = part.perm;
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(sorted[static_cast<std::size_t>(i)], i);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(part.iperm[static_cast<std::size_t>(part.perm[static_cast<std::size_t>(i)])], i);
        ASSERT_EQ(part.offsets.size(), 5u);
        EXPECT_EQ(part.offsets.front(), 0);
        EXPECT_EQ(part.offsets.back(), n);
        for (int r = 0; r < 4; ++r)
            EXPECT_GT(part.offsets[static_cast<std::size_t>(r) + 1],
                      part.offsets[static_cast<std::size_t>(r)]);
    }
    {
        using ostrel::Numerics::RanksOrdering;
        const ScopedEnv unset("OSTREL_HYPRE_ORDERING", nullptr);
        EXPECT_EQ(ostrel::Numerics::ranksOrdering(), RanksOrdering::BySize);
        const std::vector<int> small =
            ostrel::Numerics::partitionForRanks(n, I.data(), J.data(), 4, RanksOrdering::BySize).perm;
        EXPECT_EQ(
            small,
            ostrel::Numerics::partitionForRanks(n, I.data(), J.data(), 4, RanksOrdering::LevelSets).perm);
        // A grid of kCoarseCutMinRows rows or more: the aggregates' cut.
        const int side3 = static_cast<int>(std::cbrt(ostrel::Numerics::kCoarseCutMinRows)) + 1;
        std::vector<int> I3, J3;
        gridGraph(side3, I3, J3);
        const int n3 = side3 * side3 * side3;
        ASSERT_GE(n3, ostrel::Numerics::kCoarseCutMinRows);
        const std::vector<int> large =
            ostrel::Numerics::partitionForRanks(n3, I3.data(), J3.data(), 4, RanksOrdering::BySize).perm;
        EXPECT_EQ(large,
                  ostrel::Numerics::partitionForRanks(n3, I3.data(), J3.data(), 4, RanksOrdering::CoarseMetis)
                      .perm);
    }
    const ScopedEnv bad("OSTREL_HYPRE_ORDERING", "scotch");
    try {
        ostrel::Numerics::ranksOrdering();
        ADD_FAILURE() << "a bad ordering was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("'scotch'"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("'metis'"), std::string::npos) << e.what();
    }
}

} // namespace solver_amg_ranks_test

namespace solver_amg_ranks_test {

namespace {

/// The stand-in worker program built beside this test program.
std::string lostWorkerProgram() {
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string program(self, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
    return program.substr(0, program.rfind('/') + 1) + "ostrel_hypre_worker_lost";
}

} // namespace

// A worker that ends after it has joined MPI but before it reports (a stand-in program whose first rank
// does so, beside this test program): the start fails within its bounded wait instead of hanging, the
// solve says so with the fallback line and gives the answer of the solve in this process; so does a
// start ahead. The real worker then starts and solves as before.
TEST(SolverAmgRanks, AWorkerThatEndsBeforeItReportsFailsTheStartInsteadOfHangingIt) {
    const Machine machine(false, Verbosity::DEFAULT);
    const std::string lost = lostWorkerProgram();
    ASSERT_EQ(::access(lost.c_str(), X_OK), 0) << lost << " was not built";
    ostrel::Numerics::shutdownHypreRanks();
    const Solved here = solvePoisson(4, true, 1, "0");
    ostrel::Numerics::setHypreWorkerReportSeconds(1.5);
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "started ahead" : "started at the solve");
        // A program whose start failed is not tried again: the second case names it by another path.
        const std::string program =
            ahead ? lost.substr(0, lost.rfind('/')) + "/./ostrel_hypre_worker_lost" : lost;
        const ScopedEnv worker("OSTREL_HYPRE_WORKER", program.c_str());
        const ScopedEnv env("OSTREL_HYPRE_RANKS", "2");
        PoissonSetup p(4, true, 1);
        Solved fallback;
        SolverAmg::Settings settings;
        settings.name = "Poisson";
        settings.owner = "PoissonModel";
        settings.relativeTolerance = 1e-10;
        settings.convergencePolicy = SolverNonConvergencePolicy::IGNORE;
        settings.iterations = &fallback.iterations;
        testing::internal::CaptureStdout();
        const auto t0 = std::chrono::steady_clock::now();
        if (ahead) {
            EXPECT_TRUE(SolverAmg::startRanksAhead(p.setup.space.GetTrueVSize(), settings));
        }
        p.assemble();
        fallback.converged = SolverAmg::solve(p.manager, p.variable, p.ess, settings);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::string said = testing::internal::GetCapturedStdout();
        fallback.u = p.variable.getGridFunction();
        // (The one that reported may have been stopped by MPI before it did, when its first rank ended.)
        EXPECT_NE(said.find(" of 2 workers ("), std::string::npos) << said;
        EXPECT_NE(said.find("did not report within 1.5 s"), std::string::npos) << said;
        EXPECT_NE(said.find("solving in this process on one core instead"), std::string::npos) << said;
        EXPECT_LT(took, 60.0);
        EXPECT_EQ(ostrel::Numerics::hypreRanksPoolSize(), 0);
        EXPECT_TRUE(fallback.converged);
        EXPECT_EQ(fallback.iterations, here.iterations);
        EXPECT_LT(relativeDifference(here.u, fallback.u), 1e-12);
    }
    ostrel::Numerics::setHypreWorkerReportSeconds(0.0); // the default again
    const Solved again = solvePoisson(4, true, 1, "2");
    EXPECT_TRUE(again.converged);
    EXPECT_EQ(ostrel::Numerics::hypreRanksPoolSize(), 2);
    EXPECT_LT(relativeDifference(here.u, again.u), 1e-8);
}

// MPI's start of processes can stop for good inside its own handshake (Open MPI does now and then):
// here the stand-in's ranks stay out of MPI. The start is given up after its bound, the solve says
// so and gives the answer of the solve in this process, later solves stay in this process without
// trying again (at once), and the process still ends (MPI is not finalised behind the stuck start).
// In a child process: the stuck start stays with the process that made it.
TEST(SolverAmgRanks, AStartThatNeverReturnsFromMpiIsGivenUpAndTheProcessStillEnds) {
    const std::string lost = lostWorkerProgram();
    ASSERT_EQ(::access(lost.c_str(), X_OK), 0) << lost << " was not built";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const Machine machine(false, Verbosity::DEFAULT);
            const ScopedEnv worker("OSTREL_HYPRE_WORKER", lost.c_str());
            const ScopedEnv hangs("OSTREL_LOST_WORKER_HANGS", "1");
            ostrel::Numerics::shutdownHypreRanks();
            const Solved here = solvePoisson(4, true, 1, "0");
            ostrel::Numerics::setHypreWorkerStartSeconds(2.0);
            std::string failures;
            for (const bool ahead : {false, true}) {
                // (gtest's own capture is taken by the death test)
                std::cout.flush();
                std::fflush(stdout);
                const int saved = ::dup(STDOUT_FILENO);
                std::FILE* out = std::tmpfile();
                ::dup2(::fileno(out), STDOUT_FILENO);
                const auto t0 = std::chrono::steady_clock::now();
                const Solved fallback = solvePoisson(4, true, 1, "2", 200, ahead);
                const double took =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                std::cout.flush();
                std::fflush(stdout);
                ::dup2(saved, STDOUT_FILENO);
                ::close(saved);
                std::string said;
                std::rewind(out);
                for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out))
                    said.push_back(static_cast<char>(c));
                std::fclose(out);
                const bool first = !ahead;
                if (first && said.find("did not return from MPI within 2 s") == std::string::npos)
                    failures += "no line on the stuck start: '" + said + "'; ";
                if (first && said.find("solving in this process on one core instead") == std::string::npos)
                    failures += "no fallback line: '" + said + "'; ";
                if (!first && took > 1.5) failures += "the start was tried again; ";
                if (took > 30.0) failures += "the start was not given up in time; ";
                if (!ostrel::Numerics::hypreRanksStartStuck())
                    failures += "the start is not known as stuck; ";
                if (ostrel::Numerics::hypreRanksPoolSize() != 0) failures += "a pool is running; ";
                if (!fallback.converged || fallback.iterations != here.iterations ||
                    relativeDifference(here.u, fallback.u) > 1e-12)
                    failures += "the answer differs from the solve in this process; ";
            }
            std::fprintf(stderr, "%s\n", failures.empty() ? "all as expected" : failures.c_str());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "all as expected");
}

} // namespace solver_amg_ranks_test

namespace solver_amg_ranks_test {

// The cut of the aggregates is nearly as good as METIS's on the whole graph (within 30 %), and far
// better than slabs: on a 24³ grid cut into 8 blocks (the best cut, into octants, leaves 3 x 2 x 24² =
// 3456 entries outside the blocks; plane slabs 7 x 2 x 24² = 8064, and breadth-first ones from a corner
// more), every block within 4 % of the mean size.
TEST(SolverAmgRanks, TheCoarseCutIsNearlyMetissAndFarBetterThanSlabs) {
    const int side = 24, n = side * side * side;
    std::vector<int> I, J;
    gridGraph(side, I, J);
    using ostrel::Numerics::RanksOrdering;
    const auto slabs = cutOf(
        n, I, J, ostrel::Numerics::partitionForRanks(n, I.data(), J.data(), 8, RanksOrdering::LevelSets));
    const auto metis =
        cutOf(n, I, J, ostrel::Numerics::partitionForRanks(n, I.data(), J.data(), 8, RanksOrdering::Metis));
    const auto coarse = cutOf(
        n, I, J, ostrel::Numerics::partitionForRanks(n, I.data(), J.data(), 8, RanksOrdering::CoarseMetis));
    EXPECT_GE(slabs.first, 8064);
    EXPECT_LE(metis.first, 1.3 * 3456);
    EXPECT_LE(coarse.first, 1.3 * metis.first) << "METIS " << metis.first << ", slabs " << slabs.first;
    EXPECT_LE(coarse.first, slabs.first / 2);
    EXPECT_LE(coarse.second, 1.04);
    EXPECT_LE(metis.second, 1.04);
}

} // namespace solver_amg_ranks_test

namespace solver_amg_ranks_test {

namespace {

using solvertest::PoissonSetup;

/// The rows of the form's matrix as they stand.
struct Rows {
    std::vector<int> I, J;
    std::vector<double> data;
    explicit Rows(const fem::SparseMatrix& m)
        : I(m.GetI(), m.GetI() + m.Height() + 1), J(m.GetJ(), m.GetJ() + m.NumNonZeroElems()),
          data(m.GetData(), m.GetData() + m.NumNonZeroElems()) {}
    bool operator==(const Rows&) const = default;
};

/// The ranks tests' conjugate gradients to 1e-10 under the AMG with the given smoothers; the AMG's options
/// after the preconditioner is handed over (it sets its own).
void configureCycleSolve(fem::IterativeSolver& cg, fem::HypreBoomerAMG& amg, const fem::HypreParMatrix& A,
                         int relax, int coarseRelax, int coarseSweeps) {
    cg.SetRelTol(1e-10);
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(300);
    cg.SetPrintLevel(0);
    cg.SetOperator(A);
    cg.SetPreconditioner(amg);
    amg.SetPrintLevel(0);
    amg.SetRelaxType(relax);
    HYPRE_BoomerAMGSetCycleRelaxType(amg, coarseRelax, 3);
    HYPRE_BoomerAMGSetCycleNumSweeps(amg, coarseSweeps, 3);
}

/// The AMG's smoothers of configureCycleSolve.
struct Smoothers {
    int relax = 18, coarseRelax = 9, coarseSweeps = 1;
};

/// The solve of configureCycleSolve in this process, from a zero guess.
struct HereSolved {
    fem::Vector x;
    int iterations = 0;
};
HereSolved solveCycleHere(const fem::HypreParMatrix& A, const fem::Vector& B, Smoothers s) {
    fem::HypreBoomerAMG amg(A);
    fem::CGSolver cg;
    configureCycleSolve(cg, amg, A, s.relax, s.coarseRelax, s.coarseSweeps);
    HereSolved out;
    out.x.SetSize(B.Size());
    out.x = 0.0;
    cg.Mult(B, out.x);
    EXPECT_TRUE(cg.GetConverged());
    out.iterations = cg.GetNumIterations();
    return out;
}

/// The same on `ranks` ranks (a pool that large running), with HYPRE's cycle or the ranks' own, HYPRE's
/// products or the half-stored one, the steps timed or not.
struct RanksSolved {
    fem::Vector x;
    int iterations = 0, hypreErrors = 0;
    bool converged = false, ownCycle = false, halfProduct = false;
    std::vector<double> steps;
};
struct RanksChoices {
    bool hypreCycle = false, hypreProducts = false, timeSteps = false;
};
RanksSolved solveCycleOnRanks(const fem::HypreParMatrix& A, const fem::Vector& B, int ranks, Smoothers s,
                              RanksChoices choices) {
    fem::HypreBoomerAMG amg(A);
    ostrel::Numerics::RanksPcg cg(ranks, amg);
    configureCycleSolve(cg, amg, A, s.relax, s.coarseRelax, s.coarseSweeps);
    cg.SetHypreCycle(choices.hypreCycle);
    cg.SetHypreProducts(choices.hypreProducts);
    cg.SetStepSeconds(choices.timeSteps);
    RanksSolved out;
    out.x.SetSize(B.Size());
    out.x = 0.0;
    cg.Mult(B, out.x);
    out.converged = cg.GetConverged();
    out.iterations = cg.GetNumIterations();
    out.hypreErrors = cg.HypreErrors();
    out.ownCycle = cg.UsedOwnCycle();
    out.halfProduct = cg.UsedHalfStoredProduct();
    out.steps = cg.StepSeconds();
    return out;
}

/// A solve on ranks that converged without HYPRE's errors to the answer of the solve in this process,
/// its iterations within a fifth of that solve's (or 2).
void expectAsHere(const HereSolved& here, const RanksSolved& r) {
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.hypreErrors, 0);
    EXPECT_LT(relativeDifference(here.x, r.x), 1e-8);
    EXPECT_LE(std::abs(r.iterations - here.iterations), std::max(2, here.iterations / 5))
        << here.iterations << " against " << r.iterations;
}

} // namespace

// The driver hands a scalar system to the ranks from the form's own rows, each row's diagonal entry first
// while it is solved, without HYPRE's copy in this process: the answer and the iterations are exactly
// those of the ranks given HYPRE's copy, and the form's matrix is left as it was, also by a solve that
// fails.
TEST(SolverAmgRanks, TheFormsRowsGoToTheRanksAsHypresCopyHoldsThem) {
    const Machine machine(false, Verbosity::DEFAULT);
    struct Case {
        int n;
        bool tets;
        int order;
        int ranks;
    };
    for (const Case c : {Case{5, true, 1, 2}, Case{4, false, 2, 3}}) {
        SCOPED_TRACE(std::string(c.tets ? "tets" : "hexes") + ", order " + std::to_string(c.order) + ", " +
                     std::to_string(c.ranks) + " ranks");
        const ScopedEnv env("OSTREL_HYPRE_RANKS", std::to_string(c.ranks).c_str());
        SolverAmg::Settings settings;
        settings.name = "Poisson";
        settings.owner = "PoissonModel";
        settings.relativeTolerance = 1e-10;
        settings.convergencePolicy = SolverNonConvergencePolicy::IGNORE;

        // The ranks given HYPRE's copy of the formed system (one set-up lives at a time).
        int referenceIterations = -1;
        fem::Vector referenceAnswer;
        std::optional<Rows> formed;
        {
            PoissonSetup reference(c.n, c.tets, c.order);
            reference.assemble();
            WeakFormField& field = reference.manager.getField(0);
            ostrel::SystemFormAndRecover system(field.getBilinearForm(), field.getLinearForm(),
                                                reference.variable.getGridFunction());
            auto [A, X, B] = system.form(reference.ess);
            ASSERT_TRUE(ostrel::Numerics::ensureHypreRanks(c.ranks));
            fem::HypreBoomerAMG amg(A);
            ostrel::HypreSettings hypre;
            hypre.rap2 = !reference.setup.space.Conforming();
            ostrel::Numerics::RanksPcg pcg(c.ranks, amg);
            pcg.SetRelTol(settings.relativeTolerance);
            pcg.SetAbsTol(0.0);
            pcg.SetMaxIter(settings.maxIterations);
            pcg.SetOperator(A);
            pcg.SetPreconditioner(amg);
            hypre.apply(amg);
            pcg.Mult(B, X);
            ASSERT_TRUE(pcg.GetConverged());
            referenceIterations = pcg.GetNumIterations();
            system.recover(X);
            referenceAnswer = reference.variable.getGridFunction();
            formed.emplace(field.getBilinearForm().SpMat());
        }

        PoissonSetup p(c.n, c.tets, c.order);
        p.assemble();
        const fem::Vector before(p.variable.getGridFunction());
        {
            SolverAmg::Settings capped = settings;
            capped.maxIterations = 2;
            capped.relativeTolerance = 1e-14;
            capped.failOnNonConvergence = true;
            EXPECT_THROW(SolverAmg::solve(p.manager, p.variable, p.ess, capped), ApplicationException);
        }
        EXPECT_TRUE(Rows(p.manager.getField(0).getBilinearForm().SpMat()) == *formed)
            << "a failed solve left the form's rows changed";
        EXPECT_EQ(relativeDifference(before, p.variable.getGridFunction()), 0.0);
        int iterations = -1;
        settings.iterations = &iterations;
        ASSERT_TRUE(SolverAmg::solve(p.manager, p.variable, p.ess, settings));
        EXPECT_TRUE(Rows(p.manager.getField(0).getBilinearForm().SpMat()) == *formed)
            << "the solve left the form's rows changed";
        EXPECT_EQ(iterations, referenceIterations);
        EXPECT_EQ(relativeDifference(referenceAnswer, p.variable.getGridFunction()), 0.0);
    }
}

// The ranks run a V-cycle of their own where it reproduces HYPRE's (it skips the products with the zero
// guesses of the first sweeps): the same iterations as HYPRE's own cycle on the same ranks and the same
// answer to rounding, with the coarsest level eliminated or relaxed, on 2 to 4 ranks (some ranks hold
// no rows of the coarse levels), and the solve in this process's answer. A smoother it does not
// reproduce (l1-Gauss-Seidel) leaves HYPRE's cycle to run.
TEST(SolverAmgRanks, TheRanksOwnCycleIsHypresCycle) {
    const Machine machine(false, Verbosity::DEFAULT);
    ostrel::Numerics::ensureHypreRuntime();
    struct Case {
        int n, order, ranks;
        int relax;       // HYPRE's smoother on the levels
        int coarseRelax; // and on the coarsest level
        int coarseSweeps;
        bool own; // whether the ranks' own cycle reproduces it
    };
    for (const Case c :
         {Case{8, 1, 3, 18, 9, 1, true}, Case{4, 2, 2, 18, 9, 1, true}, Case{7, 1, 4, 18, 18, 2, true},
          Case{5, 2, 4, 18, 18, 1, true}, Case{6, 1, 2, 8, 9, 1, false}}) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", order " + std::to_string(c.order) + ", " +
                     std::to_string(c.ranks) + " ranks, smoother " + std::to_string(c.relax) + ", coarsest " +
                     std::to_string(c.coarseRelax) + " x" + std::to_string(c.coarseSweeps));
        benchsupport::PoissonSystem p = benchsupport::poissonOnCube(c.n, c.order);
        const fem::HypreParMatrix A(p.A);
        const Smoothers smoothers{c.relax, c.coarseRelax, c.coarseSweeps};
        const HereSolved here = solveCycleHere(A, p.B, smoothers);
        ASSERT_TRUE(ostrel::Numerics::ensureHypreRanks(c.ranks));
        std::array<fem::Vector, 2> onRanks;
        std::array<int, 2> iterations{};
        for (int hypre : {0, 1}) {
            RanksChoices choices;
            choices.hypreCycle = hypre == 1;
            const RanksSolved r = solveCycleOnRanks(A, p.B, c.ranks, smoothers, choices);
            expectAsHere(here, r);
            EXPECT_EQ(r.ownCycle, hypre == 0 && c.own);
            iterations[static_cast<std::size_t>(hypre)] = r.iterations;
            onRanks[static_cast<std::size_t>(hypre)] = r.x;
        }
        EXPECT_EQ(iterations[0], iterations[1]);
        // Both cycles stop at the same iteration: their answers differ by rounding only.
        EXPECT_LT(relativeDifference(onRanks[1], onRanks[0]), 1e-11);
    }
}

// Timing the steps of a solve on ranks (for the bench's measurements) leaves the solve as it is: the
// same iterations and the same answer bit for bit, on the ranks' own cycle and on HYPRE's; every step
// the solve ran has a time on the slowest rank no smaller than on the fastest, the cycle's steps are
// empty under HYPRE's cycle, and a solve that does not ask gets no figures.
TEST(SolverAmgRanks, TimingTheStepsLeavesTheSolveAsItIs) {
    const Machine machine(false, Verbosity::DEFAULT);
    ostrel::Numerics::ensureHypreRuntime();
    namespace ranks = ostrel::Numerics::ranks;
    struct Case {
        int n, order, ranks;
        bool hypreCycle;
    };
    for (const Case c : {Case{8, 1, 3, false}, Case{4, 2, 2, false}, Case{6, 1, 2, true}}) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", order " + std::to_string(c.order) + ", " +
                     std::to_string(c.ranks) + " ranks, " + (c.hypreCycle ? "HYPRE's cycle" : "own cycle"));
        benchsupport::PoissonSystem p = benchsupport::poissonOnCube(c.n, c.order);
        const fem::HypreParMatrix A(p.A);
        ASSERT_TRUE(ostrel::Numerics::ensureHypreRanks(c.ranks));
        std::array<fem::Vector, 2> answers;
        std::array<int, 2> iterations{};
        for (int timed : {0, 1}) {
            RanksChoices choices;
            choices.hypreCycle = c.hypreCycle;
            choices.timeSteps = timed == 1;
            const RanksSolved r = solveCycleOnRanks(A, p.B, c.ranks, Smoothers{}, choices);
            ASSERT_TRUE(r.converged);
            EXPECT_EQ(r.ownCycle, !c.hypreCycle);
            iterations[static_cast<std::size_t>(timed)] = r.iterations;
            answers[static_cast<std::size_t>(timed)] = r.x;
            const std::vector<double>& steps = r.steps;
            if (timed == 0) {
                EXPECT_TRUE(steps.empty());
                continue;
            }
            ASSERT_EQ(steps.size(), 2u * ranks::PcgStepCount);
            for (int k = 0; k < ranks::PcgStepCount; ++k) {
                SCOPED_TRACE("step " + std::to_string(k));
                const double slowest = steps[static_cast<std::size_t>(k)];
                const double fastest = steps[static_cast<std::size_t>(k + ranks::PcgStepCount)];
                EXPECT_TRUE(std::isfinite(slowest));
                EXPECT_GE(fastest, 0.0);
                EXPECT_GE(slowest, fastest);
                const bool cycleStep = k <= ranks::StepCoarser;
                if (cycleStep && c.hypreCycle) {
                    EXPECT_EQ(slowest, 0.0);
                } else if (k != ranks::StepCoarser) {
                    EXPECT_GT(slowest, 0.0);
                }
            }
        }
        EXPECT_EQ(iterations[0], iterations[1]);
        EXPECT_EQ(relativeDifference(answers[1], answers[0]), 0.0);
    }
}

} // namespace solver_amg_ranks_test

namespace solver_amg_ranks_test {

// The ranks read the finest level's products from the half of each rank's diagonal block where the
// blocks are symmetric: the same iterations as with HYPRE's products on the same ranks and the same
// answer to rounding, under the ranks' own cycle and under HYPRE's, on first- and second-order meshes
// and 2 to 4 ranks, and the solve in this process's answer. A matrix whose blocks are not symmetric to
// the last bit (each entry above the diagonal made larger by a few units in its last place) gets
// HYPRE's products on every rank, and still the answer of the solve in this process.
TEST(SolverAmgRanks, TheHalfStoredProductIsHypresProduct) {
    const Machine machine(false, Verbosity::DEFAULT);
    ostrel::Numerics::ensureHypreRuntime();
    struct Case {
        int n, order, ranks;
        bool hypreCycle, symmetric;
    };
    for (const Case c : {Case{9, 1, 3, false, true}, Case{5, 2, 2, false, true}, Case{7, 1, 4, true, true},
                         Case{4, 2, 4, false, true}, Case{8, 1, 3, false, false}}) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", order " + std::to_string(c.order) + ", " +
                     std::to_string(c.ranks) + " ranks, " + (c.hypreCycle ? "HYPRE's cycle" : "own cycle") +
                     (c.symmetric ? "" : ", not symmetric"));
        benchsupport::PoissonSystem p = benchsupport::poissonOnCube(c.n, c.order);
        if (!c.symmetric) {
            const int* I = p.A.GetI();
            const int* J = p.A.GetJ();
            double* V = p.A.GetData();
            for (int i = 0; i < p.A.Height(); ++i)
                for (int k = I[i]; k < I[i + 1]; ++k)
                    if (J[k] > i) V[k] *= 1.0 + 1e-15;
        }
        const fem::HypreParMatrix A(p.A);
        const HereSolved here = solveCycleHere(A, p.B, Smoothers{});
        ASSERT_TRUE(ostrel::Numerics::ensureHypreRanks(c.ranks));
        std::array<fem::Vector, 2> onRanks;
        std::array<int, 2> iterations{};
        for (int hypre : {0, 1}) {
            RanksChoices choices;
            choices.hypreCycle = c.hypreCycle;
            choices.hypreProducts = hypre == 1;
            const RanksSolved r = solveCycleOnRanks(A, p.B, c.ranks, Smoothers{}, choices);
            expectAsHere(here, r);
            EXPECT_EQ(r.ownCycle, !c.hypreCycle);
            EXPECT_EQ(r.halfProduct, hypre == 0 && c.symmetric);
            iterations[static_cast<std::size_t>(hypre)] = r.iterations;
            onRanks[static_cast<std::size_t>(hypre)] = r.x;
        }
        EXPECT_EQ(iterations[0], iterations[1]);
        // Without the half-stored product both solves ran the same arithmetic.
        if (c.symmetric) {
            EXPECT_LT(relativeDifference(onRanks[1], onRanks[0]), 1e-11);
        } else {
            EXPECT_EQ(relativeDifference(onRanks[1], onRanks[0]), 0.0);
        }
    }
}

} // namespace solver_amg_ranks_test
