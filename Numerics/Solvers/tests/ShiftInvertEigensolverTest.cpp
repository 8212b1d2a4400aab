#include "Numerics/Solvers/ShiftInvertEigensolver.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

using Complex = std::complex<double>;

/// Stiffness and mass of P2 elements on a uniform mesh of (0, 1) with both ends fixed: the fixed
/// rows of the stiffness have 1 on the diagonal, those of the mass are zero, so the fixed dofs give
/// only infinite eigenvalues.
struct Laplacian1D {
    explicit Laplacian1D(int n) : mesh(fem::Mesh::MakeCartesian1D(n)), fec(2, 1), fes(&mesh, &fec) {
        fem::Array<int> ends(mesh.bdr_attributes.Max()), ess;
        ends = 1;
        fes.GetEssentialTrueDofs(ends, ess);
        fem::BilinearForm k(&fes), m(&fes);
        k.AddDomainIntegrator(new fem::DiffusionIntegrator());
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
        const int n = v.Size();
        fem::Vector re(n), im(n), Kre(n), Kim(n), Mre(n), Mim(n);
        for (int i = 0; i < n; ++i) {
            re(i) = v[i].real();
            im(i) = v[i].imag();
        }
        Kr->Mult(re, Kre);
        Kr->Mult(im, Kim);
        Mr->Mult(re, Mre);
        Mr->Mult(im, Mim);
        double r = 0.0, k = 0.0;
        for (int i = 0; i < n; ++i) {
            const Complex Kv = Complex(Kre(i), Kim(i)) + Complex(0.0, alpha) * Complex(Mre(i), Mim(i));
            const Complex Mv(Mre(i), Mim(i));
            r += std::norm(Kv - lambda * Mv);
            k += std::norm(Kv);
        }
        return std::sqrt(r / k);
    }

    fem::Mesh mesh;
    fem::H1_FECollection fec;
    fem::FiniteElementSpace fes;
    std::unique_ptr<fem::HypreParMatrix> Kr, Mr, zero;
};

void expectOrthonormal(const std::vector<fem::ComplexVector>& v) {
    for (std::size_t a = 0; a < v.size(); ++a)
        for (std::size_t b = 0; b < v.size(); ++b) {
            Complex dot = 0.0;
            for (int i = 0; i < v[a].Size(); ++i)
                dot += std::conj(v[a][i]) * v[b][i];
            EXPECT_NEAR(std::abs(dot - Complex(a == b ? 1.0 : 0.0)), 0.0, 1e-10) << a << ", " << b;
        }
}

// The lowest eigenvalues (k pi)^2 of -u'' = lambda u on (0, 1) to 1e-6, by decreasing real part,
// with orthonormal eigenvectors; with the shift between eigenvalues the nearest ones are found, and
// an imaginary part i alpha M of K moves every eigenvalue by i alpha.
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
        expectOrthonormal(vectors);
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
