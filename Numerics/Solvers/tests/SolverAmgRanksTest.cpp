// The AMG driver's solve on MPI ranks (Numerics/Hypre/HypreRanks.hpp), forced onto 2-4 ranks on small
// systems through OSTREL_HYPRE_RANKS: the same answer and iterations as the solve in this process, the
// same failures, the fallback when the worker program is missing, and a pool that follows the count.
#include "Numerics/Hypre/tests/ScopedEnv.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Machine/Machine.hpp"
#include "Numerics/Hypre/HypreRanks.hpp"
#include "Numerics/Solvers/tests/SolverDriversTestSupport.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <csignal>
#include <thread>
#include <vector>
#include <cstdlib>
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

Solved solvePoisson(int n, bool tets, int order, const char* ranks, int maxIterations = 200) {
    const ScopedEnv env("OSTREL_HYPRE_RANKS", ranks);
    PoissonSetup p(n, tets, order);
    p.assemble();
    Solved s;
    SolverAmg::Settings settings;
    settings.name = "Poisson";
    settings.owner = "PoissonModel";
    settings.relativeTolerance = 1e-10;
    settings.maxIterations = maxIterations;
    settings.convergencePolicy = SolverNonConvergencePolicy::IGNORE;
    settings.iterations = &s.iterations;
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
