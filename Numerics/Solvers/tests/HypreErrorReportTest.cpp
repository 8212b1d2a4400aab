#include "Numerics/Solvers/HypreErrorReport.hpp"

#include "Fem/linalg/sparsemat.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"

#include <HYPRE_utilities.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// A PCG stopped by its iteration limit leaves HYPRE's convergence error set: the report logs it in
// one WARNING line and clears it; a clean flag logs nothing.
TEST(HypreErrorReport, LogsOneWarningForARecordedErrorAndClearsIt) {
    const int n = 50;
    fem::SparseMatrix S(n, n);
    for (int i = 0; i < n; ++i) {
        S.Add(i, i, 2.0);
        if (i > 0) S.Add(i, i - 1, -1.0);
        if (i + 1 < n) S.Add(i, i + 1, -1.0);
    }
    S.Finalize();
    const fem::HypreParMatrix A(S);
    fem::HyprePCG pcg(A);
    pcg.SetTol(1e-12);
    pcg.SetMaxIter(2);
    fem::Vector b(n), x(n);
    b = 1.0;
    x = 0.0;
    HYPRE_ClearAllErrors();
    pcg.Mult(b, x);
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

} // namespace
