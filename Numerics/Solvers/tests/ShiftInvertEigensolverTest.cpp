#include "Numerics/Solvers/ShiftInvertEigensolver.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

using Complex = std::complex<double>;

/// Stiffness and mass of P2 elements on a mesh of (0, 1) with both ends fixed (its vertices graded
/// towards 0 when `graded`, and the stiffness with a convection term c u' when c is not 0): the fixed
/// rows of the stiffness have 1 on the diagonal, those of the mass are zero, so the fixed dofs give
/// only infinite eigenvalues. -u'' + c u' = lambda u has the eigenvalues (k pi)^2 + c^2/4.
struct Laplacian1D {
    explicit Laplacian1D(int n, bool graded = false, double c = 0.0)
        : mesh(fem::Mesh::MakeCartesian1D(n)), fec(2, 1), fes(&mesh, &fec) {
        if (graded)
            for (int v = 0; v < mesh.GetNV(); ++v) {
                double* x = mesh.GetVertex(v);
                x[0] = 0.5 * x[0] + 0.5 * x[0] * x[0];
            }
        fem::Array<int> ends(mesh.bdr_attributes.Max()), ess;
        ends = 1;
        fes.GetEssentialTrueDofs(ends, ess);
        fem::Vector velocity(1);
        velocity(0) = c;
        fem::VectorConstantCoefficient convection(velocity);
        fem::BilinearForm k(&fes), m(&fes);
        k.AddDomainIntegrator(new fem::DiffusionIntegrator());
        if (c != 0.0) k.AddDomainIntegrator(new fem::ConvectionIntegrator(convection));
        m.AddDomainIntegrator(new fem::MassIntegrator());
        m.SetDiagonalPolicy(fem::Operator::DIAG_ZERO);
        for (fem::BilinearForm* f : {&k, &m}) {
            f->Assemble();
            f->Finalize();
        }
        fem::SparseMatrix K, M;
        k.FormSystemMatrix(ess, K);
        m.FormSystemMatrix(ess, M);
        Kr = std::make_unique<fem::HypreParMatrix>(K);
        Mr = std::make_unique<fem::HypreParMatrix>(M);
        zero = std::make_unique<fem::HypreParMatrix>(M);
        *zero *= 0.0;
    }

    /// ||K v - lambda M v|| / ||K v|| for K = Kr + i alpha Mr and M = Mr.
    double residual(const fem::ComplexVector& v, Complex lambda, double alpha) const {
        return residualOf(*Kr, *Mr, v, lambda, alpha);
    }

    static double residualOf(const fem::HypreParMatrix& Kr, const fem::HypreParMatrix& Mr,
                             const fem::ComplexVector& v, Complex lambda, double alpha) {
        const int n = v.Size();
        fem::Vector re(n), im(n), Kre(n), Kim(n), Mre(n), Mim(n);
        for (int i = 0; i < n; ++i) {
            re(i) = v[i].real();
            im(i) = v[i].imag();
        }
        Kr.Mult(re, Kre);
        Kr.Mult(im, Kim);
        Mr.Mult(re, Mre);
        Mr.Mult(im, Mim);
        double r = 0.0, k = 0.0;
        for (int i = 0; i < n; ++i) {
            const Complex Kv = Complex(Kre(i), Kim(i)) + Complex(0.0, alpha) * Complex(Mre(i), Mim(i));
            const Complex Mv(Mre(i), Mim(i));
            r += std::norm(Kv - lambda * Mv);
            k += std::norm(Kv);
        }
        return std::sqrt(r / k);
    }

    /// v_a^H M v_b.
    Complex massProduct(const fem::ComplexVector& a, const fem::ComplexVector& b) const {
        const int n = a.Size();
        fem::Vector re(n), im(n), Mre(n), Mim(n);
        for (int i = 0; i < n; ++i) {
            re(i) = b[i].real();
            im(i) = b[i].imag();
        }
        Mr->Mult(re, Mre);
        Mr->Mult(im, Mim);
        Complex sum = 0.0;
        for (int i = 0; i < n; ++i)
            sum += std::conj(a[i]) * Complex(Mre(i), Mim(i));
        return sum;
    }

    fem::Mesh mesh;
    fem::H1_FECollection fec;
    fem::FiniteElementSpace fes;
    std::unique_ptr<fem::HypreParMatrix> Kr, Mr, zero;
};

double euclideanNorm(const fem::ComplexVector& v) {
    double sum = 0.0;
    for (int i = 0; i < v.Size(); ++i)
        sum += std::norm(v[i]);
    return std::sqrt(sum);
}

/// Unit vectors, orthogonal in the mass product (the Hermitian problems' eigenvectors are).
void expectUnitAndMassOrthogonal(const Laplacian1D& p, const std::vector<fem::ComplexVector>& v) {
    for (std::size_t a = 0; a < v.size(); ++a) {
        EXPECT_NEAR(euclideanNorm(v[a]), 1.0, 1e-12) << a;
        for (std::size_t b = 0; b < a; ++b) {
            const double scale =
                std::sqrt(std::abs(p.massProduct(v[a], v[a])) * std::abs(p.massProduct(v[b], v[b])));
            EXPECT_LT(std::abs(p.massProduct(v[a], v[b])), 1e-8 * scale) << a << ", " << b;
        }
    }
}

// The lowest eigenvalues (k pi)^2 of -u'' = lambda u on (0, 1) to 1e-6, by decreasing real part,
// with unit eigenvectors orthogonal in the mass product; with the shift between eigenvalues the nearest ones
// are found, and an imaginary part i alpha M of K moves every eigenvalue by i alpha.
TEST(ShiftInvertEigensolver, FindsTheLowestEigenvaluesOfTheLaplacian) {
    Laplacian1D p(200);
    struct Case {
        double sigma;
        double alpha;
        std::vector<int> k; // the expected eigenvalues (k pi)^2 + i alpha, in order
    };
    for (const Case& c :
         {Case{0.0, 0.0, {5, 4, 3, 2, 1}}, Case{50.0, 0.0, {3, 2, 1}}, Case{0.0, 3.0, {4, 3, 2, 1}}}) {
        fem::HypreParMatrix Ki(*p.Mr);
        Ki *= c.alpha;
        std::vector<Complex> values;
        std::vector<fem::ComplexVector> vectors;
        ostrel::Numerics::solveGeneralizedShiftInvert(*p.Kr, Ki, *p.Mr, *p.zero, c.sigma,
                                                      static_cast<int>(c.k.size()), values, vectors);
        ASSERT_EQ(values.size(), c.k.size()) << c.sigma;
        ASSERT_EQ(vectors.size(), c.k.size());
        for (std::size_t j = 0; j < c.k.size(); ++j) {
            const double exact = std::pow(c.k[j] * M_PI, 2);
            EXPECT_NEAR(values[j].real(), exact, 1e-6 * exact) << "sigma " << c.sigma << ", k = " << c.k[j];
            EXPECT_NEAR(values[j].imag(), c.alpha, 1e-8) << "sigma " << c.sigma << ", k = " << c.k[j];
            ASSERT_EQ(vectors[j].Size(), p.Kr->Height());
            EXPECT_LT(p.residual(vectors[j], values[j], c.alpha), 1e-8) << "k = " << c.k[j];
            ASSERT_EQ(vectors[j].real().Size(), vectors[j].Size());
            EXPECT_EQ(vectors[j].real()(7), vectors[j][7].real());
            EXPECT_EQ(vectors[j].imag()(7), vectors[j][7].imag());
        }
        expectUnitAndMassOrthogonal(p, vectors);
    }
}

// On a graded mesh the eigenvectors are not orthogonal in the Euclidean product, and with a convection
// term the pencil is not even Hermitian: every returned vector must still be an eigenvector of its
// eigenvalue (residual at round-off), whatever the order of the pairs. -u'' + c u' has the eigenvalues
// (k pi)^2 + c^2/4.
TEST(ShiftInvertEigensolver, EveryVectorStaysAnEigenvectorOfAGeneralPencil) {
    struct Case {
        bool graded;
        double c;
    };
    for (const Case& c : {Case{true, 0.0}, Case{false, 6.0}, Case{true, 6.0}}) {
        Laplacian1D p(200, c.graded, c.c);
        std::vector<Complex> values;
        std::vector<fem::ComplexVector> vectors;
        ostrel::Numerics::solveGeneralizedShiftInvert(*p.Kr, *p.zero, *p.Mr, *p.zero, 0.0, 5, values,
                                                      vectors);
        ASSERT_EQ(values.size(), 5u);
        for (std::size_t j = 0; j < values.size(); ++j) {
            const double exact = std::pow((5 - static_cast<double>(j)) * M_PI, 2) + c.c * c.c / 4.0;
            EXPECT_NEAR(values[j].real(), exact, 1e-5 * exact) << "graded " << c.graded << ", c " << c.c;
            EXPECT_NEAR(values[j].imag(), 0.0, 1e-8 * exact);
            EXPECT_NEAR(euclideanNorm(vectors[j]), 1.0, 1e-12);
            EXPECT_LT(p.residual(vectors[j], values[j], 0.0), 1e-9)
                << "graded " << c.graded << ", c " << c.c << ", pair " << j;
        }
    }
}

// A double eigenvalue (two uncoupled copies of the problem): its two vectors are orthonormal within
// their eigenspace and both remain eigenvectors; repeated solves give the same pairs.
TEST(ShiftInvertEigensolver, ADoubleEigenvalueGetsTwoOrthonormalEigenvectors) {
    Laplacian1D p(60, true);
    fem::Array2D<const fem::HypreParMatrix*> kb(2, 2), mb(2, 2);
    kb(0, 0) = kb(1, 1) = p.Kr.get();
    kb(0, 1) = kb(1, 0) = nullptr;
    mb(0, 0) = mb(1, 1) = p.Mr.get();
    mb(0, 1) = mb(1, 0) = nullptr;
    std::unique_ptr<fem::HypreParMatrix> K(fem::HypreParMatrixFromBlocks(kb)),
        M(fem::HypreParMatrixFromBlocks(mb));
    std::unique_ptr<fem::HypreParMatrix> Z(fem::HypreParMatrixFromBlocks(mb));
    *Z *= 0.0;
    std::vector<Complex> values, again;
    std::vector<fem::ComplexVector> vectors, againVectors;
    ostrel::Numerics::solveGeneralizedShiftInvert(*K, *Z, *M, *Z, 0.0, 4, values, vectors);
    ostrel::Numerics::solveGeneralizedShiftInvert(*K, *Z, *M, *Z, 0.0, 4, again, againVectors);
    ASSERT_EQ(values.size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
        const double exact = std::pow((2 - static_cast<double>(j / 2)) * M_PI, 2);
        EXPECT_NEAR(values[j].real(), exact, 1e-4 * exact) << j;
        EXPECT_LT(Laplacian1D::residualOf(*K, *M, vectors[j], values[j], 0.0), 1e-9) << j;
        EXPECT_EQ(values[j], again[j]) << j;
        for (int i = 0; i < vectors[j].Size(); ++i)
            ASSERT_EQ(vectors[j][i], againVectors[j][i]) << j << ", " << i;
    }
    for (std::size_t pair : {0u, 2u}) {
        Complex dot = 0.0;
        for (int i = 0; i < vectors[pair].Size(); ++i)
            dot += std::conj(vectors[pair][i]) * vectors[pair + 1][i];
        EXPECT_LT(std::abs(dot), 1e-10) << pair;
    }
}

// Bad requests throw and leave the outputs as they were.
TEST(ShiftInvertEigensolver, RefusesBadRequestsAndKeepsTheOutputs) {
    Laplacian1D p(4);
    const int n = p.Kr->Height();
    std::vector<Complex> values{Complex(7.0)};
    std::vector<fem::ComplexVector> vectors(2);
    auto expectRefused = [&](const fem::HypreParMatrix& K, double sigma, int count, const std::string& text) {
        try {
            ostrel::Numerics::solveGeneralizedShiftInvert(K, *p.zero, *p.Mr, *p.zero, sigma, count, values,
                                                          vectors);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0], Complex(7.0));
        EXPECT_EQ(vectors.size(), 2u);
    };
    expectRefused(*p.Kr, 0.0, 0, "0 eigenpairs asked of a problem of size " + std::to_string(n));
    expectRefused(*p.Kr, 0.0, n - 1, "expected 1 to " + std::to_string(n - 2));
    expectRefused(*p.Kr, std::nan(""), 1, "the shift must be finite");
    Laplacian1D other(5);
    expectRefused(*other.Kr, 0.0, 1, "every matrix must be");
}

} // namespace
