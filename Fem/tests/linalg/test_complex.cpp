/*
 * Compares complex operators, stored as separate real and imaginary sparse matrices, with the same
 * product in std::complex arithmetic. Vectors hold the real parts first and the imaginary parts
 * after them, so a 2 x 3 complex matrix acts as a 4 x 6 real one. The product, the assembled
 * system matrix and the transpose are checked under both sign conventions.
 */
#include "Fem/linalg/complex_operator.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <memory>

using namespace fem;

namespace {
// Part(1, 2) is [[1, 0, 2], [0, -1, 0]]. The caller takes the allocation; here it passes to the
// operator through the ownership flags.
SparseMatrix* Part(double a, double b) {
    auto* M = new SparseMatrix(2, 3);
    M->Add(0, 0, a);
    M->Add(0, 2, b);
    M->Add(1, 1, a - b);
    M->Finalize();
    return M;
}
} // namespace

TEST(ComplexOperator, ActsAsComplexMultiplicationUnderBothConventions) {
    for (auto conv : {ComplexOperator::HERMITIAN, ComplexOperator::BLOCK_SYMMETRIC}) {
        ComplexSparseMatrix Z(Part(1, 2), Part(-3, 0.5), true, true, conv);
        EXPECT_EQ(Z.Height(), 4);
        EXPECT_EQ(Z.Width(), 6);
        Vector x(6), y;
        x.Randomize(8);
        Z.Mult(x, y);
        // The same product in complex arithmetic.
        DenseMatrix Ar, Ai;
        Z.real().ToDenseMatrix(Ar);
        Z.imag().ToDenseMatrix(Ai);
        for (int i = 0; i < 2; i++) {
            std::complex<double> s = 0;
            for (int j = 0; j < 3; j++)
                s += std::complex<double>(Ar(i, j), Ai(i, j)) * std::complex<double>(x[j], x[3 + j]);
            EXPECT_NEAR(y[i], s.real(), 1e-14);
            // The block-symmetric convention negates the second block row, so the imaginary part
            // of the result comes out with the opposite sign.
            EXPECT_NEAR(y[2 + i], conv == ComplexOperator::HERMITIAN ? s.imag() : -s.imag(), 1e-14);
        }
        // The assembled system matrix gives the same action and transpose action.
        std::unique_ptr<SparseMatrix> S(Z.GetSystemMatrix());
        Vector ys, t(4), zt, zs;
        S->Mult(x, ys);
        ys -= y;
        EXPECT_LT(ys.Normlinf(), 1e-14);
        t.Randomize(9);
        Z.MultTranspose(t, zt);
        S->MultTranspose(t, zs);
        zs -= zt;
        EXPECT_LT(zs.Normlinf(), 1e-14);
    }
    // A missing part is allowed as long as the other one exists; asking for it throws.
    ComplexOperator only_real(Part(1, 1), nullptr, true, false);
    EXPECT_FALSE(only_real.hasImagPart());
    EXPECT_THROW(only_real.imag(), ErrorException);
    EXPECT_THROW(ComplexOperator(nullptr, nullptr, false, false), ErrorException);
}
