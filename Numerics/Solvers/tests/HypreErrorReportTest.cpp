#include "Numerics/Solvers/HypreErrorReport.hpp"

#include "Core/Machine/Machine.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Solvers/tests/SolverDriversTestSupport.hpp"

#include <HYPRE_parcsr_ls.h>
#include <HYPRE_utilities.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Runs a PCG on the 1-D Laplacian of size n capped at maxIterations, leaving HYPRE's convergence error set
// for the code under test (error mode 2 keeps the flag).
void runCappedPcg(int n, int maxIterations) {
    fem::SparseMatrix S(n, n);
    for (int i = 0; i < n; ++i) {
        S.Add(i, i, 2.0);
        if (i > 0) S.Add(i, i - 1, -1.0);
        if (i + 1 < n) S.Add(i, i + 1, -1.0);
    }
    S.Finalize();
    const fem::HypreParMatrix A(S);
    fem::HyprePCG pcg(A);
    pcg.error_mode = 2;
    pcg.SetTol(1e-12);
    pcg.SetMaxIter(maxIterations);
    fem::Vector b(n), x(n);
    b = 1.0;
    x = 0.0;
    pcg.Mult(b, x);
}

// A PCG stopped by its iteration limit leaves HYPRE's convergence error set: the report logs it in
// one WARNING line and clears it; a clean flag logs nothing.
TEST(HypreErrorReport, LogsOneWarningForARecordedErrorAndClearsIt) {
    HYPRE_ClearAllErrors();
    runCappedPcg(50, 2);
    testing::internal::CaptureStdout();
    const int code = ostrel::Numerics::reportAndClearHypreErrors("Test Solver");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code & HYPRE_ERROR_CONV, HYPRE_ERROR_CONV);
    EXPECT_EQ(out.rfind("[WARNING] Test Solver: HYPRE recorded error ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(HYPRE_GetError(), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(ostrel::Numerics::reportAndClearHypreErrors("Test Solver"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// HYPRE records an argument error (code 12: argument 1) when a call gets no solver.
int recordArgumentError() {
    HYPRE_ClearAllErrors();
    HYPRE_BoomerAMGSetTol(nullptr, 1e-3);
    return HYPRE_GetError();
}

// Any error but "did not converge" fails: HypreError names the solver and the code and the flag is
// clear afterwards; "did not converge" alone is one WARNING when asked for, nothing otherwise.
TEST(HypreErrorReport, ErrorsOtherThanNonConvergenceFailTheSolve) {
    ASSERT_EQ(recordArgumentError(), 12);
    try {
        ostrel::Numerics::failOnHypreErrors("Test Solver", true);
        ADD_FAILURE() << "accepted";
    } catch (ostrel::Numerics::HypreError const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Test Solver: HYPRE recorded error 12 (", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("the solve failed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(HYPRE_GetError(), 0);

    struct Case {
        bool warn;
        std::size_t lines;
    };
    for (Case const c : {Case{true, 1}, Case{false, 0}}) {
        HYPRE_ClearAllErrors();
        // A capped PCG leaves "did not converge".
        runCappedPcg(20, 1);
        ASSERT_EQ(HYPRE_GetError(), HYPRE_ERROR_CONV);
        testing::internal::CaptureStdout();
        EXPECT_NO_THROW(ostrel::Numerics::failOnHypreErrors("Test Solver", c.warn));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), c.lines) << out;
        EXPECT_EQ(HYPRE_GetError(), 0);
    }
}

// A solve during which HYPRE recorded an error fails naming its owner, and the field and the load keep
// their values; the same solve with a clean flag succeeds.
TEST(HypreErrorReport, AnAmgSolveWithARecordedErrorFailsAndChangesNothing) {
    const Machine machine(false, Verbosity::DEFAULT);
    solvertest::PoissonSetup p(2, false, 1);
    p.assemble();
    fem::GridFunction& x = p.variable.getGridFunction();
    x = 0.5;
    const fem::Vector before(x), rhs(p.manager.getField(0).getLinearForm());
    SolverAmg::Settings settings;
    settings.name = "Heat";
    settings.owner = "SolidTemperatureModel";
    ASSERT_EQ(recordArgumentError(), 12);
    try {
        SolverAmg::solve(p.manager, p.variable, p.ess, settings);
        ADD_FAILURE() << "the solve returned";
    } catch (ostrel::Numerics::HypreError const& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "SolidTemperatureModel (SolverAmg 'Heat'): HYPRE recorded error 12", 0),
                  0u)
            << e.what();
    }
    for (int i = 0; i < x.Size(); ++i)
        ASSERT_EQ(x(i), before(i)) << i;
    const fem::Vector& after = p.manager.getField(0).getLinearForm();
    for (int i = 0; i < after.Size(); ++i)
        ASSERT_EQ(after(i), rhs(i)) << i;
    EXPECT_EQ(HYPRE_GetError(), 0);
    EXPECT_TRUE(SolverAmg::solve(p.manager, p.variable, p.ess, settings));
}

} // namespace
