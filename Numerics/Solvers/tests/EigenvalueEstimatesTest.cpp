/*
 * Tests the Arnoldi and Lanczos estimates of the largest eigenvalue magnitude, and the dense
 * LAPACK helpers, on matrices small enough to know the answer by hand. The estimators see each
 * matrix through an operator that counts its products, so their cost is checked along with their
 * value. The dense helpers are checked on known eigenvalues, by the residual of each complex
 * eigenpair, and on input they must refuse.
 */
#include "Numerics/Solvers/EigenvalueEstimates.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace ostrel::Numerics;

/// A dense operator that counts its products.
class Counting : public fem::Operator {
public:
    // The base class is initialised before the member, so the sizes are read before m is moved
    // from.
    explicit Counting(fem::DenseMatrix m) : fem::Operator(m.Height(), m.Width()), matrix(std::move(m)) {}
    void Mult(const fem::Vector& x, fem::Vector& y) const override {
        ++products;
        matrix.Mult(x, y);
    }
    void MultTranspose(const fem::Vector& x, fem::Vector& y) const override {
        ++products;
        matrix.MultTranspose(x, y);
    }
    fem::DenseMatrix matrix;
    mutable int products = 0;
};

// Lets matrices be written row by row: for n = 3, entry (1, 2) comes from index 5.
fem::DenseMatrix dense(int n, const std::vector<double>& rowMajor) {
    fem::DenseMatrix m(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            m(i, j) = rowMajor[static_cast<std::size_t>(i * n + j)];
    return m;
}

TEST(EigenvalueEstimates, EstimatesOfSmallOperators) {
    struct Case {
        const char* name;
        fem::DenseMatrix matrix;
        double lanczos;
        double arnoldi;
    };
    // The rotation has eigenvalues +i and -i, hence magnitude 1. The last matrix is triangular
    // with 4, 3 and -5 on its diagonal, so the answer 5 comes from a negative eigenvalue; its -1
    // for Lanczos makes the loop skip that estimate.
    const std::vector<Case> cases{
        {"diag(1, 2, 3)", dense(3, {1, 0, 0, 0, 2, 0, 0, 0, 3}), 3.0, 3.0},
        {"2.5 I", dense(4, {2.5, 0, 0, 0, 0, 2.5, 0, 0, 0, 0, 2.5, 0, 0, 0, 0, 2.5}), 2.5, 2.5},
        {"rotation by 90 degrees", dense(2, {0, -1, 1, 0}), 1.0, 1.0},
        {"nonsymmetric", dense(3, {4, 1, 0, 0, 3, 1, 0, 0, -5}), -1.0, 5.0},
    };
    for (const Case& c : cases) {
        const Counting A(c.matrix);
        // Three steps can span the whole space of the 3 x 3 cases, which is why 1e-12 can be asked
        // of an iterative estimate.
        const double arnoldi = getMaxAbsEigenvalue_Arnoldi(A, 3, 1e-12);
        EXPECT_NEAR(arnoldi, c.arnoldi, 1e-12) << c.name;
        // Exact equality: a start vector that changed between calls would show here.
        EXPECT_EQ(getMaxAbsEigenvalue_Arnoldi(A, 3, 1e-12), arnoldi) << c.name << ": not reproducible";
        if (c.lanczos > 0) {
            EXPECT_NEAR(getMaxAbsEigenvalue_Lanczos(A, 3, 1e-12), c.lanczos, 1e-12) << c.name;
        }
    }
    // A multiple of the identity is found in one iteration; a limit of 0 applies nothing.
    const Counting identity(cases[1].matrix);
    getMaxAbsEigenvalue_Arnoldi(identity, 30, 1e-3);
    EXPECT_EQ(identity.products, 1);
    const Counting untouched(cases[0].matrix);
    EXPECT_EQ(getMaxAbsEigenvalue_Lanczos(untouched, 0, 1e-3), 0.0);
    EXPECT_EQ(getMaxAbsEigenvalue_Arnoldi(untouched, 0, 1e-3), 0.0);
    EXPECT_EQ(untouched.products, 0);
}

TEST(EigenvalueEstimates, DenseSolvesAndTheirFailures) {
    EXPECT_EQ(Lapack::largestEigMagnitude(fem::DenseMatrix(0, 0)), 0.0);
    std::vector<double> re, im;
    Lapack::computeEigenvalues(dense(2, {0, -2, 2, 0}), re, im);
    ASSERT_EQ(re.size(), 2u);
    // The eigenvalues are +2i and -2i; the magnitude is compared so that either may come first.
    EXPECT_NEAR(std::abs(im[0]), 2.0, 1e-14);
    EXPECT_NEAR(re[0], 0.0, 1e-14);

    // A v = lambda v for every complex eigenpair.
    const int n = 3;
    // Stored column by column, as the index i + n * k below reads it: entry (0, 1) is element 3,
    // the value 2.
    const std::vector<std::complex<double>> A{{1, 1}, {0, 2}, {3, 0},  {2, 0}, {-1, 0},
                                              {0, 1}, {0, 0}, {1, -1}, {4, 0}};
    std::vector<std::complex<double>> values, vectors;
    Lapack::computeEigenpairsComplex(A, n, values, vectors);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            std::complex<double> Av = 0.0;
            for (int k = 0; k < n; ++k)
                Av += A[static_cast<std::size_t>(i + n * k)] * vectors[static_cast<std::size_t>(k + n * j)];
            // Checking the residual leaves the order of the pairs and the scaling of the vectors
            // free.
            EXPECT_LT(std::abs(Av - values[static_cast<std::size_t>(j)] *
                                        vectors[static_cast<std::size_t>(i + n * j)]),
                      1e-12);
        }

    // Entries LAPACK cannot work with are refused rather than turned into a time step.
    fem::DenseMatrix bad = dense(2, {1, 0, 0, std::nan("")});
    EXPECT_THROW(Lapack::largestEigMagnitude(bad), fem::ErrorException);
    // A holds 9 entries, which does not fit the order 2 passed here.
    EXPECT_THROW(Lapack::computeEigenpairsComplex(A, 2, values, vectors), fem::ErrorException);
}

} // namespace
