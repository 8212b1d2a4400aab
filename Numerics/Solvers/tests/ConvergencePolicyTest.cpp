/*
 * Checks how the outcome of an iterative solve is reported. One test runs a table of outcomes and
 * policies and captures both the printed text and the exception; the other attaches a residual
 * monitor to a conjugate gradient solve and matches its printed lines against its recorded norms.
 */
#include "Numerics/Solvers/ConvergencePolicy.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Machine/Machine.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(ConvergencePolicy, ReactionsFollowThePolicy) {
    Machine machine(false, Verbosity::ERROR);
    struct Case {
        bool converged;
        // Held as an int so the table can include values such as 255, which are cast to the enum
        // at the call.
        int policy;
        std::string name;
        std::string printed;
        std::string thrown;
    };
    // Convergence gives no reaction under the policies tried. On failure 1 prints a line and 2
    // throws the same text without the newline, while 0, 3 and 255 do neither.
    const std::vector<Case> cases{
        {true, 2, "AMG", "", ""},
        {true, 1, "AMG", "", ""},
        {false, 0, "AMG", "", ""},
        {false, 1, "AMG", "'AMG' solver failed to converge.\n", ""},
        {false, 1, "", "'' solver failed to converge.\n", ""},
        {false, 2, "AMG", "", "'AMG' solver failed to converge."},
        {false, 3, "AMG", "", ""},
        {false, 255, "AMG", "", ""},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        // Stays empty when nothing is thrown, which is what the rows with an empty last column
        // expect.
        std::string thrown;
        try {
            ostrel::Numerics::handleConvergencePolicy(
                c.converged, static_cast<SolverNonConvergencePolicy>(c.policy), c.name);
        } catch (const ApplicationException& e) {
            thrown = e.what();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.policy << c.name;
        EXPECT_EQ(thrown, c.thrown) << c.policy << c.name;
    }
}

// Conjugate gradients on a 1-D Laplacian: n printed iterations and n + 1 recorded norms.
TEST(ConvergencePolicy, ResidualMonitorRecordsEveryIterationAndPrintsOnTheMainProcess) {
    const int n = 20;
    fem::SparseMatrix A(n, n);
    // Rows hold -1, 2, -1, and the two conditions drop the neighbour outside the matrix at either
    // end. The result is symmetric positive definite, as conjugate gradients require.
    for (int i = 0; i < n; ++i) {
        A.Add(i, i, 2.0);
        if (i > 0) A.Add(i, i - 1, -1.0);
        if (i + 1 < n) A.Add(i, i + 1, -1.0);
    }
    A.Finalize();
    fem::Vector b(n), x(n);
    b = 1.0;
    IterativeResidualMonitor monitor;
    for (const bool mainProcess : {false, true}) {
        // One monitor serves both rounds, so without clearing it the second history would begin
        // with the first round's norms.
        monitor.clear();
        monitor.setMainProcess(mainProcess);
        fem::CGSolver cg;
        cg.SetOperator(A);
        cg.SetRelTol(1e-12);
        cg.SetMaxIter(100);
        cg.SetController(monitor);
        x = 0.0;
        ::testing::internal::CaptureStdout();
        cg.Mult(b, x);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(cg.GetConverged());
        const int iterations = cg.GetNumIterations();
        const auto& history = monitor.getResidualHistory();
        // For example, 10 iterations give 12 norms and, on the main process, 11 lines numbered 0
        // to 10.
        ASSERT_EQ(history.size(), static_cast<std::size_t>(iterations) + 2)
            << "initial, per iteration, final";
        // The history was checked before this point because recording happens in both rounds; only
        // printing depends on the process.
        if (!mainProcess) {
            EXPECT_EQ(out, "");
            continue;
        }
        std::istringstream lines(out);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            std::ostringstream expected;
            expected << "Iteration: " << count << " ||r||: " << history[static_cast<std::size_t>(count)];
            EXPECT_EQ(line, expected.str());
            ++count;
        }
        // The last recorded norm has no printed line of its own.
        EXPECT_EQ(count + 1, static_cast<int>(history.size()));
    }
}

} // namespace
