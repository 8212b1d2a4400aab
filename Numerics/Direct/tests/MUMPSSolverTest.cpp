#include "Numerics/Direct/MUMPSSolver.hpp"
#include "Numerics/Solvers/DirectSolver.hpp"
#include "Numerics/Solvers/DynamicDiagonalPreconditioner.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace mumps_solver_test {

namespace {

/// OpenBLAS's getter and setter of its thread count, found at run time (null where the BLAS is another).
std::pair<int (*)(), void (*)(int)> openBlasThreadCount() {
    void* library = dlopen("libopenblas.so.0", RTLD_LAZY | RTLD_NOLOAD);
    void* const handle = library ? library : RTLD_DEFAULT;
    return {reinterpret_cast<int (*)()>(dlsym(handle, "openblas_get_num_threads")),
            reinterpret_cast<void (*)(int)>(dlsym(handle, "openblas_set_num_threads"))};
}

std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const fem::ErrorException& e) {
        return e.what();
    }
    return "";
}

/// A nonsymmetric sparse matrix of size n: a convection-diffusion stencil with a far coupling, its
/// diagonal lowered by the shift (a negative shift raises it).
fem::SparseMatrix nonsymmetric(int n, double shift) {
    fem::SparseMatrix A(n, n);
    for (int i = 0; i < n; ++i) {
        A.Add(i, i, 4.0 - shift + 0.01 * i);
        if (i > 0) A.Add(i, i - 1, -1.3);
        if (i + 1 < n) A.Add(i, i + 1, -0.7);
        if (i + 7 < n) A.Add(i, i + 7, 0.25);
    }
    A.Finalize();
    return A;
}

double relativeResidual(const fem::Operator& A, const fem::Vector& x, const fem::Vector& b) {
    fem::Vector r(b.Size());
    A.Mult(x, r);
    r -= b;
    return r.Norml2() / b.Norml2();
}

TEST(MUMPSSolver, RealSolvesReachRoundOff) {
    const int n = 500;
    fem::SparseMatrix A = nonsymmetric(n, 1.5);
    fem::HypreParMatrix H(A);
    fem::Vector b(n), x;
    for (int i = 0; i < n; ++i)
        b(i) = std::cos(0.1 * i);
    ostrel::Numerics::DirectSolver direct;
    EXPECT_NE(
        errorOf([&] { direct.mult(b, x); })
            .find("Verification failed: (mumps_ != nullptr) is false:\n --> DirectSolver::mult called before "
                  "setOperator."),
        std::string::npos);
    direct.setOperator(H);
    direct.mult(b, x);
    EXPECT_LT(relativeResidual(A, x, b), 1e-12);

    // Transposed solves and a second operator replacing the first.
    fem::MUMPSSolver mumps;
    mumps.SetOperator(A);
    mumps.MultTranspose(b, x);
    fem::Vector r(n);
    A.MultTranspose(x, r);
    r -= b;
    EXPECT_LT(r.Norml2() / b.Norml2(), 1e-12);
    fem::SparseMatrix B = nonsymmetric(n, -3.0);
    mumps.SetOperator(B);
    mumps.Mult(b, x);
    EXPECT_LT(relativeResidual(B, x, b), 1e-12);
}

TEST(MUMPSSolver, ComplexSolvesReachRoundOffInBothConventions) {
    const int n = 300;
    for (const auto convention : {fem::ComplexOperator::HERMITIAN, fem::ComplexOperator::BLOCK_SYMMETRIC}) {
        auto* re = new fem::SparseMatrix(nonsymmetric(n, 1.0));
        auto* im = new fem::SparseMatrix(n, n);
        for (int i = 0; i < n; ++i)
            im->Add(i, i, 0.5 + 0.001 * i);
        im->Finalize();
        const fem::ComplexSparseMatrix A(re, im, true, true, convention);
        fem::Vector b(2 * n), x;
        for (int i = 0; i < 2 * n; ++i)
            b(i) = std::sin(0.37 * i) + 0.2;
        fem::ComplexMUMPSSolver solver;
        solver.SetOperator(A);
        solver.Mult(b, x);
        EXPECT_LT(relativeResidual(A, x, b), 1e-12) << convention;
    }
}

TEST(MUMPSSolver, ComplexPartsWithRepeatedUnsortedAndZeroEntriesSolveExactly) {
    // CSR parts whose rows list columns out of order, repeat positions (which add up) and keep
    // explicit zeros, with positions held by one part only. They add up to
    //   [ 4+i   -1     0 ]
    //   [ 2i    5-2i   1 ]
    //   [ 0     1+i    3 ]
    auto csr = [](const std::vector<int>& I, const std::vector<int>& J, const std::vector<double>& v) {
        int* i = new int[I.size()];
        int* j = new int[J.size()];
        double* d = new double[v.size()];
        std::copy(I.begin(), I.end(), i);
        std::copy(J.begin(), J.end(), j);
        std::copy(v.begin(), v.end(), d);
        return new fem::SparseMatrix(i, j, d, 3, 3);
    };
    auto* re = csr({0, 4, 7, 10}, {1, 0, 0, 2, 2, 1, 1, 2, 1, 0}, {-1, 3, 1, 0, 1, 2, 3, 3, 1, 0});
    auto* im = csr({0, 2, 5, 6}, {0, 1, 1, 0, 1, 1}, {1, 0, -1, 2, -1, 1});
    const fem::ComplexSparseMatrix A(re, im, true, true, fem::ComplexOperator::HERMITIAN);
    using C = std::complex<double>;
    const C M[3][3] = {{{4, 1}, {-1, 0}, {0, 0}}, {{0, 2}, {5, -2}, {1, 0}}, {{0, 0}, {1, 1}, {3, 0}}};
    const C exact[3] = {{1, 0}, {0, -1}, {2, 1}};
    fem::Vector b(6), x;
    for (int i = 0; i < 3; ++i) {
        C bi = 0.0;
        for (int j = 0; j < 3; ++j)
            bi += M[i][j] * exact[j];
        b(i) = bi.real();
        b(3 + i) = bi.imag();
    }
    fem::ComplexMUMPSSolver solver;
    solver.SetOperator(A);
    solver.Mult(b, x);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(x(i), exact[i].real(), 1e-14) << i;
        EXPECT_NEAR(x(3 + i), exact[i].imag(), 1e-14) << i;
    }
    // The operator's own product agrees: its parts hold the same matrix.
    EXPECT_LT(relativeResidual(A, x, b), 1e-14);
}

TEST(MUMPSSolver, LeavesTheBlasThreadCountAsItFoundIt) {
    // MUMPS runs with one BLAS thread; the count the caller set holds again after every call, also after
    // a factorisation that fails.
    auto const [get, set] = openBlasThreadCount();
    if (!get || !set) GTEST_SKIP() << "the BLAS is not OpenBLAS";
    int const before = get();
    set(3);
    fem::SparseMatrix A = nonsymmetric(40, 0.0);
    fem::MUMPSSolver solver;
    solver.SetOperator(A);
    EXPECT_EQ(get(), 3);
    fem::Vector b(40), x(40);
    b = 1.0;
    solver.Mult(b, x);
    EXPECT_EQ(get(), 3);
    EXPECT_LT(relativeResidual(A, x, b), 1e-12);
    fem::SparseMatrix singular(2, 2);
    singular.Add(0, 0, 1.0);
    singular.Add(1, 1, 0.0);
    singular.Finalize();
    fem::MUMPSSolver refusing;
    EXPECT_FALSE(errorOf([&] { refusing.SetOperator(singular); }).empty());
    EXPECT_EQ(get(), 3);
    set(before);
}

TEST(MUMPSSolver, TheBlasGuardHoldsOneThreadUntilTheOutermostEnds) {
    // Code that calls MUMPS itself holds the guard the solvers hold; guards may overlap (a solver's
    // calls inside a caller's guard), and the caller's count comes back only when the last one ends.
    auto const [get, set] = openBlasThreadCount();
    if (!get || !set) GTEST_SKIP() << "the BLAS is not OpenBLAS";
    int const before = get();
    set(4);
    {
        fem::OneBlasThread const outer;
        EXPECT_EQ(get(), 1);
        {
            fem::OneBlasThread const inner;
            fem::SparseMatrix A = nonsymmetric(30, 0.0);
            fem::MUMPSSolver solver;
            solver.SetOperator(A);
            EXPECT_EQ(get(), 1);
        }
        EXPECT_EQ(get(), 1);
    }
    EXPECT_EQ(get(), 4);
    set(before);
}

TEST(MUMPSSolver, RefusesWhatItCannotFactorise) {
    fem::MUMPSSolver mumps;
    fem::Vector b(3), x;
    EXPECT_NE(errorOf([&] { mumps.Mult(b, x); }).find("before SetOperator"), std::string::npos);
    fem::SparseMatrix rectangular(2, 3);
    rectangular.Add(0, 0, 1.0);
    rectangular.Finalize();
    EXPECT_NE(errorOf([&] { mumps.SetOperator(rectangular); }).find("not square"), std::string::npos);
    fem::SparseMatrix singular(3, 3);
    singular.Add(0, 0, 1.0);
    singular.Add(1, 1, 1.0);
    singular.Add(2, 0, 1.0);
    singular.Finalize();
    // A failed factorisation names the phase, MUMPS's codes and what they mean, and nothing internal.
    std::string const failure = errorOf([&] { mumps.SetOperator(singular); });
    EXPECT_EQ(failure.rfind("MUMPS factorisation failed: INFOG(1) = -10", 0), 0u) << failure;
    EXPECT_NE(failure.find("numerically singular"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("Verification failed"), std::string::npos) << failure;
    fem::SparseMatrix withNan(1, 1);
    withNan.Add(0, 0, std::nan(""));
    withNan.Finalize();
    EXPECT_NE(errorOf([&] { mumps.SetOperator(withNan); }).find("entry (0, 0) is nan"), std::string::npos);
}

// A factorisation that would not fit in the memory the machine has is refused once MUMPS has analysed
// the matrix, with its estimate, and the solver is as it was: a later factorisation that fits runs.
TEST(MUMPSSolver, RefusesAFactorisationThatWouldNotFitInMemory) {
    EXPECT_GT(fem::directSolveMemoryAvailable(), 1e6);
    EXPECT_LT(fem::directSolveMemoryAvailable(), std::numeric_limits<double>::infinity());
    // The five-point Laplacian of a 100 x 100 grid, shifted: MUMPS estimates its memory in whole
    // megabytes, which a banded matrix of this size does not reach.
    const int side = 100, n = side * side;
    fem::SparseMatrix A(n, n);
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            const int row = i * side + j;
            A.Add(row, row, 4.5);
            if (i > 0) A.Add(row, row - side, -1.0);
            if (i + 1 < side) A.Add(row, row + side, -1.0);
            if (j > 0) A.Add(row, row - 1, -1.0);
            if (j + 1 < side) A.Add(row, row + 1, -1.0);
        }
    A.Finalize();
    fem::ComplexSparseMatrix complex(&A, &A, false, false, fem::ComplexOperator::HERMITIAN);
    fem::MUMPSSolver real;
    fem::ComplexMUMPSSolver both;
    struct Case {
        const char* who;
        fem::Solver* solver;
        const fem::Operator* op;
    };
    const Case cases[] = {{"MUMPSSolver", &real, &A}, {"ComplexMUMPSSolver", &both, &complex}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        fem::setDirectSolveMemoryLimit(1e5);
        EXPECT_EQ(fem::directSolveMemoryAvailable(), 1e5);
        const std::string refusal = errorOf([&] { c.solver->SetOperator(*c.op); });
        fem::setDirectSolveMemoryLimit(0.0);
        EXPECT_EQ(refusal.rfind(std::string(c.who) + ": the direct factorisation of 10000 unknowns (", 0), 0u)
            << refusal;
        EXPECT_NE(
            refusal.find(" MB of memory, more than the 0.1 MB available; it is refused before it starts"),
            std::string::npos)
            << refusal;
        EXPECT_NE(refusal.find("needs an estimated "), std::string::npos) << refusal;
        // Within the machine's memory the same solver factorises and solves.
        c.solver->SetOperator(*c.op);
        fem::Vector b(c.op->Height()), x;
        for (int i = 0; i < b.Size(); ++i)
            b(i) = std::sin(0.1 * i);
        c.solver->Mult(b, x);
        EXPECT_LT(relativeResidual(*c.op, x, b), 1e-12);
    }
    EXPECT_GT(fem::directSolveMemoryAvailable(), 1e6);
}

TEST(DynamicDiagonalPreconditioner, AppliesEachSolverToItsBlock) {
    fem::Array<int> offsets({0, 3, 8, 10});
    auto s0 = std::make_shared<fem::SparseMatrix>(fem::Vector{1.0, 2.0, 3.0});
    auto s1 = std::make_shared<fem::SparseMatrix>(fem::Vector{-1.0, -1.0, -1.0, -1.0, -1.0});
    auto s2 = std::make_shared<fem::SparseMatrix>(fem::Vector{10.0, 10.0});
    DynamicDiagonalPreconditioner P(offsets, {s0, s1});
    EXPECT_EQ(P.Height(), 8);
    EXPECT_EQ(P.Width(), 8);
    fem::Vector x(10), y(10);
    for (int i = 0; i < 10; ++i)
        x(i) = i + 1.0;
    y = 7.0;
    P.Mult(x, y);
    EXPECT_EQ(y(2), 9.0);
    EXPECT_EQ(y(3), -4.0);
    EXPECT_EQ(y(7), -8.0);
    EXPECT_EQ(y(8), 7.0); // no solver for the last block
    P.AddSolver(s2);
    EXPECT_EQ(P.Height(), 10);
    P.Mult(x, y);
    EXPECT_EQ(y(9), 100.0);

    // Solvers that do not fit their blocks, more solvers than blocks, wrong vector sizes.
    EXPECT_NE(errorOf([&] {
                  DynamicDiagonalPreconditioner(offsets, {s1});
              }).find("solver 0 is 5 x 5, its block 3 x 3"),
              std::string::npos);
    EXPECT_NE(errorOf([&] { P.AddSolver(s2); }).find("solver 3 has no block"), std::string::npos);
    fem::Vector small(4);
    EXPECT_NE(errorOf([&] { P.Mult(small, y); }).find("vectors of size 4 and 10"), std::string::npos);
    EXPECT_NE(errorOf([&] {
                  DynamicDiagonalPreconditioner(fem::Array<int>({0, 5, 3}));
              }).find("below offset"),
              std::string::npos);
}

} // namespace

} // namespace mumps_solver_test
