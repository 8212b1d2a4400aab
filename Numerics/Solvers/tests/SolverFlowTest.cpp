/*
 * Checks a GMRES driver through its order of calls and its reporting. A solve made before
 * SetOperator must throw; after it, the same solver must converge silently and meet a residual
 * bound. A second solver, stopped by a small iteration limit, must clear its converged flag and
 * print its message once over two solves.
 */
#include "Numerics/Solvers/SolverFlow.hpp"

#include "Core/Machine/Machine.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using ostrel::Numerics::Solvers::SolverFlow;

// Tridiagonal and nonsymmetric: -1.0 below the diagonal, -0.2 above. With a diagonal of 3.0 an
// inner row has off-diagonal magnitudes summing to 1.2, so the matrix is strictly diagonally
// dominant and easy for GMRES.
fem::HypreParMatrix convection(int n, double diagonal) {
    fem::SparseMatrix A(n, n);
    for (int i = 0; i < n; ++i) {
        A.Add(i, i, diagonal);
        if (i > 0) A.Add(i, i - 1, -1.0);
        if (i + 1 < n) A.Add(i, i + 1, -0.2);
    }
    A.Finalize();
    return fem::HypreParMatrix(A);
}

TEST(SolverFlow, SolvesWithGmresAndReportsNonConvergenceOnce) {
    Machine machine(false, Verbosity::DEBUG);
    fem::Mesh mesh = fem::Mesh::MakeCartesian1D(4);
    fem::H1_FECollection fec(1, 1);
    fem::FiniteElementSpace space(&mesh, &fec);
    fem::HypreParMatrix M = convection(40, 3.0), K = convection(40, 3.0);
    SolverFlow solver(M, K, space, SolverFlow::PrecType::None);
    fem::Vector b(40), x(40);
    b = 1.0;
    EXPECT_THROW(solver.Mult(b, x), fem::ErrorException);
    solver.SetOperator(M);
    solver.SetTimeStep(0.25);
    x = 0.0;
    ::testing::internal::CaptureStdout();
    solver.Mult(b, x);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(solver.converged());
    fem::Vector r(40);
    M.Mult(x, r);
    r -= b;
    EXPECT_LT(r.Norml2(), 1e-9 * b.Norml2());

    // An operator GMRES cannot resolve within its iteration limit: reported once, flag exposed.
    fem::SparseMatrix hard(400, 400);
    for (int i = 0; i < 400; ++i) {
        hard.Add(i, i, 1.0);
        if (i > 0) hard.Add(i, i - 1, -2.0); // strongly non-normal: GMRES stalls
    }
    hard.Finalize();
    fem::HypreParMatrix H(hard);
    SolverFlow stuck(H, H, space, SolverFlow::PrecType::None);
    stuck.SetOperator(H);
    // Twenty iterations for 400 unknowns. Forward substitution gives y(i) = c(i) + 2 y(i-1), so
    // contributions double from row to row.
    stuck.SetMaxIter(20);
    fem::Vector c(400), y(400);
    for (int i = 0; i < 400; ++i)
        c(i) = std::sin(0.1 * i);
    std::string output;
    // The same solver object runs twice from the same zero guess, so a repeated message would show
    // in the joined output.
    for (int k = 0; k < 2; ++k) {
        y = 0.0;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        stuck.Mult(c, y);
        output += ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(stuck.converged());
    }
    const auto first = output.find("SolverFlow: GMRES did not converge");
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find("SolverFlow: GMRES did not converge", first + 1), std::string::npos) << output;
}

} // namespace
