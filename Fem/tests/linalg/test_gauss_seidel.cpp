// Gauss-Seidel smoothing (the mesh-motion preconditioner): convergence to the exact solve of SPD
// systems in the energy norm, the symmetry of the symmetric sweep, exact triangular solves, and the
// refusal of bad set-ups.
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

using namespace fem;

namespace {

// A sparse SPD matrix that is not an M-matrix: Bᵀ B + I with B a random banded matrix of mixed signs.
SparseMatrix RandomSpd(int n, unsigned seed, DenseMatrix& dense) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    DenseMatrix B(n, n);
    for (int i = 0; i < n; i++)
        for (int j = std::max(0, i - 2); j <= std::min(n - 1, i + 2); j++)
            B(i, j) = u(gen);
    dense.SetSize(n, n);
    MultAtB(B, B, dense);
    SparseMatrix A(n);
    for (int i = 0; i < n; i++) {
        dense(i, i) += 1.0;
        for (int j = 0; j < n; j++)
            if (dense(i, j) != 0.0) A.Add(i, j, dense(i, j));
    }
    A.Finalize();
    return A;
}

double EnergyNorm(const SparseMatrix& A, const Vector& e) {
    Vector Ae(e.Size());
    A.Mult(e, Ae);
    return std::sqrt(Ae * e);
}

} // namespace

// Repeated sweeps from zero converge to the dense solve; for an SPD matrix each forward or backward
// sweep contracts the error in the energy norm, and `its` sweeps in one call equal `its` calls.
TEST(GaussSeidel, SweepsConvergeToTheExactSolveOfAnSpdSystem) {
    const int n = 14;
    DenseMatrix dense;
    const SparseMatrix A = RandomSpd(n, 7u, dense);
    Vector b(n), exact(n);
    b.Randomize(3);
    DenseMatrixInverse(dense).Mult(b, exact);

    for (int type : {0, 1, 2}) {
        GSSmoother gs(A, type);
        gs.iterative_mode = true;
        Vector x(n), err(n);
        x = 0.0;
        double prev = EnergyNorm(A, exact);
        int sweeps = 0;
        for (; sweeps < 5000 && prev > 1e-13 * EnergyNorm(A, exact); sweeps++) {
            gs.Mult(b, x);
            subtract(x, exact, err);
            const double now = EnergyNorm(A, err);
            ASSERT_LT(now, prev) << "type " << type << ", sweep " << sweeps;
            prev = now;
        }
        subtract(x, exact, err);
        EXPECT_LT(err.Normlinf(), 1e-11 * exact.Normlinf()) << "type " << type << " after " << sweeps;

        // Five sweeps in one call, from zero, equal five single sweeps.
        GSSmoother five(A, type, 5);
        Vector y5(n), y1(n);
        five.Mult(b, y5);
        y1 = 0.0;
        for (int k = 0; k < 5; k++)
            gs.Mult(b, y1);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(y5[i], y1[i]) << "type " << type;
    }
}

// From zero, the symmetric sweep is a symmetric operator (as a CG preconditioner must be) and the
// backward sweep is the transpose of the forward one.
TEST(GaussSeidel, SymmetricSweepIsSymmetricAndBackwardIsTheForwardTranspose) {
    const int n = 11;
    DenseMatrix dense;
    const SparseMatrix A = RandomSpd(n, 11u, dense);
    GSSmoother sym(A, 0), fwd(A, 1), bwd(A, 2);
    Vector u(n), v(n), Su(n), Sv(n), Fv(n), Bu(n);
    u.Randomize(1);
    v.Randomize(2);
    sym.Mult(u, Su);
    sym.Mult(v, Sv);
    fwd.Mult(v, Fv);
    bwd.Mult(u, Bu);
    EXPECT_NEAR(u * Sv, Su * v, 1e-13 * std::abs(u * Sv));
    EXPECT_NEAR(u * Fv, Bu * v, 1e-13 * std::abs(u * Fv));
    EXPECT_GT(u * Su, 0.0); // and positive definite
}

// One forward sweep solves a lower-triangular system exactly, one backward sweep an upper one.
TEST(GaussSeidel, OneSweepSolvesTriangularSystems) {
    const int n = 6;
    for (int type : {1, 2}) {
        SparseMatrix T(n);
        for (int i = 0; i < n; i++) {
            T.Add(i, i, 2.0 + i);
            for (int j = 0; j < n; j++)
                if (type == 1 ? j < i : j > i) T.Add(i, j, 0.5 * (i - j) + 0.25);
        }
        T.Finalize();
        Vector x(n), b(n), y(n);
        x.Randomize(5);
        T.Mult(x, b);
        GSSmoother gs(T, type);
        gs.Mult(b, y);
        y -= x;
        EXPECT_LT(y.Normlinf(), 1e-14) << "type " << type;
    }
}

TEST(GaussSeidel, BadSetUpsAreRefused) {
    SparseMatrix A(2);
    A.Add(0, 0, 1.0);
    A.Add(1, 0, 1.0); // row 1 has no diagonal
    A.Finalize();
    Vector x(2), y;
    x = 1.0;
    auto expect = [](auto&& f, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << "accepted: expected '" << text << "'";
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    };
    expect([&] { GSSmoother gs(A, 3); }, "type must be 0, 1 or 2, got 3");
    expect([&] { GSSmoother gs(-1); }, "type must be 0, 1 or 2, got -1");
    expect([&] { GSSmoother gs(A); gs.Mult(x, y); }, "zero diagonal entry at row 1");
    expect([&] { GSSmoother gs; gs.Mult(x, y); }, "no operator is set");
    expect([&] { GSSmoother gs(A); Vector z(3); gs.Mult(z, y); }, "x has size 3, expected 2");
    SparseMatrix open(2);
    open.Add(0, 0, 1.0);
    expect([&] { GSSmoother gs; gs.SetOperator(open); }, "must be finalized");
}
