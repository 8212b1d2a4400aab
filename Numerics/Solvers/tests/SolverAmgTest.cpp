#include "Numerics/Solvers/SolverAmg.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Numerics/Solvers/tests/SolverDriversTestSupport.hpp"

#include "Core/Machine/Machine.hpp"
#include "Numerics/Hypre/AmgThreadedCycle.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

using solvertest::PoissonSetup;

struct Variant {
    const char* what;
    KrylovMethod krylov = KrylovMethod::PCG;
    bool lineSmoother = false;
    std::uint8_t smoother = 0;
    bool classicalCoarsening = false;
    bool diagonal = false;
};

// -Delta u + u = f with u = 0 on the boundary: every variant of the solve converges and the L2
// error falls at rate p + 1 (orders 1 and 2, tetrahedra).
TEST(SolverAmg, ReproducesThePoissonRates) {
    const Machine machine(false, Verbosity::DEFAULT);
    const std::vector<Variant> variants = {{"PCG"},
                                           {"GMRES", KrylovMethod::GMRES},
                                           {"BiCGSTAB", KrylovMethod::BiCGSTAB},
                                           {"line smoother", KrylovMethod::GMRES, true},
                                           {"Chebyshev", KrylovMethod::PCG, false, 2},
                                           {"classical coarsening", KrylovMethod::PCG, false, 1, true},
                                           {"Jacobi", KrylovMethod::PCG, false, 0, false, true}};
    for (int order = 1; order <= 2; ++order) {
        for (const Variant& v : variants) {
            std::vector<double> errors;
            for (const int n : {2, 4, 8}) {
                PoissonSetup p(n, true, order);
                p.assemble();
                SolverAmg::Settings settings;
                settings.name = "Poisson";
                settings.relativeTolerance = 1e-12;
                settings.maxIterations = 500;
                settings.krylov = v.krylov;
                settings.lineSmoother = v.lineSmoother;
                settings.smoother = v.smoother;
                settings.classicalCoarsening = v.classicalCoarsening;
                const bool converged = v.diagonal
                                           ? SolverAmg::solveDiagonal(p.manager, p.variable, p.ess, settings)
                                           : SolverAmg::solve(p.manager, p.variable, p.ess, settings);
                EXPECT_TRUE(converged) << v.what << ", order " << order << ", n " << n;
                errors.push_back(p.error());
            }
            const double rate = std::log2(errors[1] / errors[2]);
            EXPECT_GT(rate, order + 1 - 0.25)
                << v.what << ", order " << order << ": " << errors[0] << ' ' << errors[1] << ' ' << errors[2];
        }
    }
}

// The settings block is printed exactly, before the method's own lines, only when verbose; a
// GMRES request with the line smoother still says GMRES.
TEST(SolverAmg, VerboseBlockIsExact) {
    const Machine machine(false, Verbosity::DEFAULT);
    PoissonSetup p(2, false, 1);
    p.assemble();
    SolverAmg::Settings settings;
    settings.name = "Electrostatics Model";
    settings.krylov = KrylovMethod::GMRES;
    settings.lineSmoother = true;
    settings.flexiblePcg = true;
    testing::internal::CaptureStdout();
    SolverAmg::solve(p.manager, p.variable, p.ess, settings);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    settings.verbose = true;
    testing::internal::CaptureStdout();
    SolverAmg::solve(p.manager, p.variable, p.ess, settings);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string block = "[SolverAmg] Solving with settings:\n"
                              "  - Solution: Electrostatics Model\n"
                              "  - Tolerance: 1e-08\n"
                              "  - Max Iterations: 200\n"
                              "  - Orthogonalization: Disabled\n"
                              "  - GPU: Disabled\n"
                              "  - Krylov: GMRES\n"
                              "  - Flexible PCG: Enabled\n";
    EXPECT_EQ(out.substr(0, block.size()), block);
    EXPECT_GT(out.size(), block.size()) << "the method prints its iterations";
}

// Orthogonalization is refused with the exact text and the field (and right-hand side) keep their
// values.
TEST(SolverAmg, RefusedOrthogonalizationLeavesTheFieldUnchanged) {
    const Machine machine(false, Verbosity::DEFAULT);
    PoissonSetup p(2, false, 1);
    p.assemble();
    fem::GridFunction& x = p.variable.getGridFunction();
    for (int i = 0; i < x.Size(); ++i)
        x(i) = 0.25 + 0.01 * i;
    const fem::Vector before(x), rhs(p.manager.getField(0).getLinearForm());
    SolverAmg::Settings settings;
    settings.name = "Refused";
    settings.orthogonalization = true;
    try {
        SolverAmg::solve(p.manager, p.variable, p.ess, settings);
        ADD_FAILURE() << "orthogonalization was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Orthogonalization is only supported in parallel (MPI) builds.");
    }
    for (int i = 0; i < x.Size(); ++i)
        ASSERT_EQ(x(i), before(i)) << i;
    const fem::Vector& after = p.manager.getField(0).getLinearForm();
    for (int i = 0; i < after.Size(); ++i)
        ASSERT_EQ(after(i), rhs(i)) << i;
}

// A solve stopped by its iteration limit returns false and follows the policy: nothing, a printed
// line, or an exception.
TEST(SolverAmg, NonConvergenceFollowsThePolicy) {
    const Machine machine(false, Verbosity::DEFAULT);
    PoissonSetup p(4, true, 2);
    p.assemble();
    SolverAmg::Settings settings;
    settings.name = "Capped";
    settings.maxIterations = 1;
    settings.relativeTolerance = 1e-14;
    settings.convergencePolicy = SolverNonConvergencePolicy::IGNORE;
    EXPECT_FALSE(SolverAmg::solve(p.manager, p.variable, p.ess, settings));
    settings.convergencePolicy = SolverNonConvergencePolicy::THROW;
    EXPECT_THROW(SolverAmg::solve(p.manager, p.variable, p.ess, settings), ApplicationException);
}

// A right-hand side that is not finite breaks the Krylov method down at its first norm; every entry
// point throws naming the owner, the iteration and the value, and the field and the right-hand side
// keep their values, whatever the policy.
TEST(SolverAmg, BreakdownsThrowNamingTheOwnerAndChangeNothing) {
    const Machine machine(false, Verbosity::DEFAULT);
    for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)})
        for (const bool diagonal : {false, true}) {
            PoissonSetup p(2, true, 1);
            p.assemble();
            fem::Vector& b = p.manager.getField(0).getLinearForm();
            b = bad;
            fem::GridFunction& x = p.variable.getGridFunction();
            for (int i = 0; i < x.Size(); ++i)
                x(i) = 0.5 + 0.01 * i;
            const fem::Vector before(x), rhs(b);
            SolverAmg::Settings settings;
            settings.name = "Broken";
            settings.owner = "PoissonModel";
            settings.convergencePolicy = SolverNonConvergencePolicy::IGNORE;
            SCOPED_TRACE(std::to_string(bad) + (diagonal ? ", Jacobi" : ", AMG"));
            try {
                diagonal ? SolverAmg::solveDiagonal(p.manager, p.variable, p.ess, settings)
                         : SolverAmg::solve(p.manager, p.variable, p.ess, settings);
                ADD_FAILURE() << "the broken solve returned";
            } catch (const ApplicationException& e) {
                const std::string text = e.what();
                EXPECT_EQ(text.rfind("PoissonModel: the linear solve broke down at iteration 0: ", 0), 0u)
                    << text;
                // The preconditioner may turn an infinite residual into a NaN norm: either is named.
                const std::string value = text.substr(text.find(" is ", 50) + 4, 4);
                EXPECT_TRUE(value.find("nan") != std::string::npos || value.find("inf") != std::string::npos)
                    << text;
            }
            for (int i = 0; i < x.Size(); ++i)
                ASSERT_EQ(x(i), before(i)) << i;
            for (int i = 0; i < b.Size(); ++i)
                ASSERT_TRUE(std::isnan(rhs(i)) ? std::isnan(b(i)) : b(i) == rhs(i)) << i;
        }
}

// With failOnNonConvergence a solve stopped by its iteration limit prints the policy's line, then
// throws naming the owner and the iterations, and the field keeps its values; without it (the default)
// it returns false as before.
TEST(SolverAmg, AnUnconvergedSolveFailsWhenAskedAfterThePolicysLine) {
    const Machine machine(false, Verbosity::DEFAULT);
    for (const bool diagonal : {false, true}) {
        PoissonSetup p(4, true, 2);
        p.assemble();
        fem::GridFunction& x = p.variable.getGridFunction();
        x = 0.0;
        SolverAmg::Settings settings;
        settings.name = "Capped";
        settings.owner = "PoissonModel";
        settings.maxIterations = 1;
        settings.relativeTolerance = 1e-14;
        settings.convergencePolicy = SolverNonConvergencePolicy::PRINT;
        settings.failOnNonConvergence = true;
        auto solve = [&] {
            return diagonal ? SolverAmg::solveDiagonal(p.manager, p.variable, p.ess, settings)
                            : SolverAmg::solve(p.manager, p.variable, p.ess, settings);
        };
        testing::internal::CaptureStdout();
        try {
            solve();
            ADD_FAILURE() << "the unconverged solve returned";
        } catch (const ApplicationException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("PoissonModel: the linear solve did not converge within 1 "
                                                  "iterations (residual norm ",
                                                  0),
                      0u)
                << e.what();
        }
        // The method's own warning comes first; the policy's line is the last one.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string line = "'Capped' solver failed to converge.\n";
        EXPECT_TRUE(out.size() >= line.size() &&
                    out.compare(out.size() - line.size(), line.size(), line) == 0)
            << out;
        EXPECT_EQ(x.Normlinf(), 0.0);
        settings.failOnNonConvergence = false;
        settings.convergencePolicy = SolverNonConvergencePolicy::IGNORE;
        EXPECT_FALSE(solve());
        EXPECT_GT(x.Normlinf(), 0.0);
    }
}

// A system large enough for the cycle of its AMG to run on the threads (second order, 24,389
// unknowns): on one thread and on all the solve reproduces a solution that lies in the space, the two
// agree to the tolerance, and an iteration limit it cannot meet still raises and leaves the field as it
// was.
TEST(SolverAmg, LargeSystemsSolveOnTheThreadsAndStillRaise) {
    const Machine machine(false, Verbosity::DEFAULT);
    // Harmonic, so -Delta u + u = u.
    const auto exact = [](const fem::Vector& x) {
        return x(0) * x(0) + x(1) * x(1) - 2.0 * x(2) * x(2) + x(0) * x(1);
    };
    const int threads = omp_get_max_threads();
    std::vector<fem::Vector> solutions;
    for (const int team : {1, threads}) {
        omp_set_num_threads(team);
        SolverAmg::Settings settings;
        settings.name = "Large";
        settings.relativeTolerance = 1e-12;
        settings.maxIterations = 200;
        settings.failOnNonConvergence = true;
        {
            PoissonSetup p(14, true, 2, exact, exact);
            p.assemble();
            ASSERT_GE(p.setup.space.GetTrueVSize(), fem::AmgThreadedCycle::ThreadedRows);
            EXPECT_TRUE(SolverAmg::solve(p.manager, p.variable, p.ess, settings)) << team << " threads";
            EXPECT_LT(p.error(), 1e-8) << team << " threads";
            solutions.push_back(p.variable.getGridFunction());
        }
        PoissonSetup capped(14, true, 2, exact, exact);
        capped.assemble();
        const fem::Vector before(capped.variable.getGridFunction());
        settings.maxIterations = 2;
        settings.convergencePolicy = SolverNonConvergencePolicy::IGNORE;
        EXPECT_THROW(SolverAmg::solve(capped.manager, capped.variable, capped.ess, settings),
                     ApplicationException)
            << team << " threads";
        const fem::GridFunction& after = capped.variable.getGridFunction();
        for (int k = 0; k < before.Size(); ++k)
            ASSERT_EQ(after(k), before(k)) << team << " threads, entry " << k;
    }
    omp_set_num_threads(threads);
    fem::Vector difference(solutions[0]);
    difference -= solutions[1];
    EXPECT_LT(difference.Normlinf(), 1e-9 * solutions[0].Normlinf());
}

// u periodic in x (faces x = 0 and x = 1 tied through make_dof_pairs) and fixed on the other faces:
// the projected solve keeps the rate p + 1 and every slave equals its factor times its master.
TEST(SolverAmg, PeriodicPoissonThroughAConstraintProjectionKeepsItsRates) {
    const Machine machine(false, Verbosity::DEFAULT);
    auto exact = [](const fem::Vector& p) {
        return std::cos(2.0 * M_PI * p(0)) * std::sin(M_PI * p(1)) * std::sin(M_PI * p(2));
    };
    auto source = [exact](const fem::Vector& p) { return (6.0 * M_PI * M_PI + 1.0) * exact(p); };
    ostrel::Types::RigidTransform shift;
    shift.translation(0) = -1.0;
    for (int order = 1; order <= 2; ++order) {
        std::vector<double> errors;
        for (const int n : {2, 4, 8}) {
            PoissonSetup p(n, false, order, exact, source);
            p.fixed[2] = p.fixed[4] = 0; // x = 1 (3) and x = 0 (5)
            p.assemble();
            const ostrel::ConstraintProjection projection(
                ostrel::make_dof_pairs(p.setup.space, Marker(Where::Boundary, {5}),
                                       Marker(Where::Boundary, {3}), shift),
                p.setup.space);
            SolverAmg::Settings settings;
            settings.name = "Periodic";
            settings.relativeTolerance = 1e-12;
            EXPECT_TRUE(SolverAmg::solve(p.manager, p.variable, p.ess, &projection, settings));
            const fem::GridFunction& x = p.variable.getGridFunction();
            for (const ostrel::DofPair& pair : projection.getPairs())
                ASSERT_EQ(x(pair.slave_tdof), pair.coefficient * x(pair.master_tdof));
            errors.push_back(p.error());
        }
        const double rate = std::log2(errors[1] / errors[2]);
        EXPECT_GT(rate, order + 1 - 0.25)
            << "order " << order << ": " << errors[0] << ' ' << errors[1] << ' ' << errors[2];
    }
}

// A block of dofs tied to one (a floating conductor, the centre [0.25, 0.75]^3 of the unit cube on 32^3
// first-order hexahedra) is solved by AMG-preconditioned conjugate gradients: within 28 iterations of the
// tolerance 1e-8 (22; a Jacobi preconditioner took 37 there, 56 on 48^3 where the AMG took 23), every tied
// dof at the same value.
TEST(SolverAmg, ABlockOfTiedDofsSolvesInTheIterationsOfTheAmg) {
    const Machine machine(false, Verbosity::DEFAULT);
    PoissonSetup p(32, false, 1);
    p.assemble();
    const fem::Mesh& mesh = p.setup.mesh();
    ASSERT_EQ(p.setup.space.GetTrueVSize(), mesh.GetNV());
    std::vector<int> tied;
    for (int v = 0; v < mesh.GetNV(); ++v) {
        const double* x = mesh.GetVertex(v);
        if (std::abs(x[0] - 0.5) <= 0.25 + 1e-12 && std::abs(x[1] - 0.5) <= 0.25 + 1e-12 &&
            std::abs(x[2] - 0.5) <= 0.25 + 1e-12)
            tied.push_back(v);
    }
    ASSERT_EQ(tied.size(), 17u * 17u * 17u);
    const int rows = static_cast<int>(tied.size()) - 1;
    MultiPointConstraints constraints(rows, p.setup.space.GetTrueVSize());
    constraints.primary.Append(tied.back());
    for (int r = 0; r < rows; ++r) {
        constraints.Add(r, tied[static_cast<std::size_t>(r)], 1.0);
        constraints.Add(r, tied.back(), -1.0);
        constraints.secondary.Append(tied[static_cast<std::size_t>(r)]);
    }
    SolverAmg::Settings settings;
    settings.name = "Floating";
    settings.relativeTolerance = 1e-8;
    settings.maxIterations = 500;
    int iterations = 0;
    settings.iterations = &iterations;
    EXPECT_TRUE(SolverAmg::solve(p.manager, p.variable, p.ess, constraints, settings));
    EXPECT_GT(iterations, 0);
    EXPECT_LE(iterations, 28);
    const fem::GridFunction& u = p.variable.getGridFunction();
    for (int v : tied)
        EXPECT_NEAR(u(v), u(tied.back()), 1e-12) << v;
    EXPECT_GT(std::abs(u(tied.back())), 0.1);
}

// Multi-point constraints u_s - u_p = g tie the dofs of the face x = 1 to those of x = 0 exactly,
// shifted by g; g = 0 ties them exactly.
TEST(SolverAmg, MultiPointConstraintsTieDofsAndOffsetThem) {
    const Machine machine(false, Verbosity::DEFAULT);
    for (const double g : {0.0, 0.3}) {
        PoissonSetup p(4, false, 1);
        p.fixed[2] = p.fixed[4] = 0;
        p.assemble();
        ostrel::Types::RigidTransform shift;
        shift.translation(0) = -1.0;
        const auto pairs = ostrel::make_dof_pairs(p.setup.space, Marker(Where::Boundary, {5}),
                                                  Marker(Where::Boundary, {3}), shift);
        // Leave out pairs whose dofs are fixed: their values are given.
        std::vector<ostrel::DofPair> free;
        fem::Array<int> isFixed(p.setup.space.GetTrueVSize());
        isFixed = 0;
        for (int k = 0; k < p.ess.Size(); ++k)
            isFixed[p.ess[k]] = 1;
        for (const ostrel::DofPair& pair : pairs)
            if (!isFixed[pair.master_tdof] && !isFixed[pair.slave_tdof]) free.push_back(pair);
        ASSERT_FALSE(free.empty());
        const int rows = static_cast<int>(free.size());
        MultiPointConstraints constraints(rows, p.setup.space.GetTrueVSize());
        for (int r = 0; r < rows; ++r) {
            constraints.Add(r, free[r].slave_tdof, 1.0);
            constraints.Add(r, free[r].master_tdof, -1.0);
            constraints.primary.Append(free[r].master_tdof);
            constraints.secondary.Append(free[r].slave_tdof);
            constraints.rhs(r) = g;
        }
        SolverAmg::Settings settings;
        settings.name = "Tied";
        settings.relativeTolerance = 1e-12;
        settings.maxIterations = 1000;
        EXPECT_TRUE(SolverAmg::solve(p.manager, p.variable, p.ess, constraints, settings));
        const fem::GridFunction& x = p.variable.getGridFunction();
        for (const ostrel::DofPair& pair : free)
            EXPECT_NEAR(x(pair.slave_tdof) - x(pair.master_tdof), g, 1e-12) << pair.slave_tdof;
    }
}

} // namespace
