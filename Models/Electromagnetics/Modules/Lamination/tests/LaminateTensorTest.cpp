// The tensors of laminated cores: the rotation from the stacking direction (orthonormal, det +1, the
// reference-axis switch above |d_x| = 0.8), the congruence in place, and the effective reluctivity and
// conductivity of a sheet stack along and across the sheets, for any length of the direction.
#include "Models/Electromagnetics/Modules/Lamination/IsotropicTransverse.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminateEngines.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace laminate_tensor_test {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;

namespace {

constexpr double mu0 = 1.25663706212e-6;
// The reciprocal of mu0, written out as a number, so the reluctivities below are compared with a
// constant and not with a second division.
constexpr double nu0 = 795774.7150262763;

// The direction must already have unit length: it is handed straight to generate_rotation_matrix,
// and the tests expect to find it unchanged as the third column.
FixedMatrix rotation(FixedVector const& d) {
    FixedMatrix R;
    IsotropicTransverse::generate_rotation_matrix(d, R);
    return R;
}

// The expected values are listed column by column, so columns[j] is the image of axis j and the
// initialisers read as the transpose of the usual row layout.
void expectColumns(FixedMatrix const& R, std::array<std::array<double, 3>, 3> const& columns) {
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(R(i, j), columns[j][i], 1e-15) << i << ", " << j;
}

/// The engine's tensor at an arbitrary point (constant inputs: the point does not matter).
fem::DenseMatrix tensor(fem::MatrixCoefficient& engine) {
    fem::IsoparametricTransformation T;
    fem::IntegrationPoint ip;
    // K starts empty; the engine has to size it to 3×3 as well as fill it.
    fem::DenseMatrix K;
    engine.Eval(K, T, ip);
    return K;
}

std::shared_ptr<CffConstantScalar::CffEngine const> scalar(double v) {
    return std::make_shared<CffConstantScalar::CffEngine const>(v);
}
std::shared_ptr<CffConstantVector::CffEngine const> vector(double x, double y, double z) {
    return std::make_shared<CffConstantVector::CffEngine const>(x, y, z);
}

} // namespace

TEST(LaminateTensor, TheRotationExamplesAndTheReferenceAxisSwitch) {
    // The second column is d × t. Here t = x, so the second column is z × x = y and the rotation
    // is the identity.
    expectColumns(rotation({0, 0, 1}), {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
    // With d = x the reference axis is y, so t = y and the second column is x × y = z. Keeping x
    // as reference would leave t = 0, which cannot be normalised.
    expectColumns(rotation({1, 0, 0}), {{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}});
    expectColumns(rotation({0, 1, 0}), {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}});
    // |d_x| = 0.8 keeps (1, 0, 0): t ∝ (1, 0, 0) − 0.8·d; 0.81 and −1 switch to (0, 1, 0).
    FixedMatrix const keep = rotation({0.8, 0.6, 0.0});
    // t = (1, 0, 0) − 0.8·(0.8, 0.6, 0) = (0.36, −0.48, 0) has length 0.6, which gives (0.6, −0.8,
    // 0).
    EXPECT_NEAR(keep(0, 0), 0.6, 1e-15);
    EXPECT_NEAR(keep(1, 0), -0.8, 1e-15);
    double const y = std::sqrt(1.0 - 0.81 * 0.81);
    FixedMatrix const switched = rotation({0.81, y, 0.0});
    // This is (0, 1, 0) − y·d before normalisation. With y ≈ 0.586 it is about (−0.475, 0.656),
    // and its length is 0.81.
    double const t0 = -y * 0.81, t1 = 1.0 - y * y, norm = std::hypot(t0, t1);
    EXPECT_NEAR(switched(0, 0), t0 / norm, 1e-15);
    EXPECT_NEAR(switched(1, 0), t1 / norm, 1e-15);
    expectColumns(rotation({-1, 0, 0}), {{{0, 1, 0}, {0, 0, -1}, {-1, 0, 0}}});

    // The seed is fixed, so a failure repeats from run to run. Normalising three normal deviates
    // gives directions without a preferred axis, which reach both sides of the reference-axis
    // switch.
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    for (int k = 0; k < 50; ++k) {
        double v[3] = {normal(random), normal(random), normal(random)};
        double const n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        FixedVector const d(v[0] / n, v[1] / n, v[2] / n);
        FixedMatrix const R = rotation(d);
        // Orthonormal columns alone would also admit a reflection with determinant −1, so the sign
        // is checked separately.
        EXPECT_NEAR(R.Det(), 1.0, 1e-15);
        for (int i = 0; i < 3; ++i) {
            // Exact equality: the direction must be copied into the third column, since
            // normalising it again could change the last digits.
            EXPECT_EQ(R(i, 2), d(i));
            for (int j = 0; j < 3; ++j) {
                double dot = 0.0;
                for (int m = 0; m < 3; ++m)
                    dot += R(m, i) * R(m, j);
                EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-15) << i << ", " << j;
            }
        }
    }
}

TEST(LaminateTensor, TheCongruenceMayWriteIntoItsInput) {
    FixedMatrix const R = rotation({0.3, -0.4, std::sqrt(1.0 - 0.25)});
    FixedMatrix A = FixedMatrix::SymmetricTensor(2.0, 3.0, 5.0, 0.5, -0.25, 0.125);
    FixedMatrix separate;
    // The result into a separate matrix has to come first, because the next call overwrites A.
    // Exact equality then shows that no entry of A is overwritten while it is still needed.
    IsotropicTransverse::congruence_transformation(A, R, separate);
    IsotropicTransverse::congruence_transformation(A, R, A);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(A(i, j), separate(i, j));
    FixedMatrix unchanged;
    FixedMatrix const B = FixedMatrix::Orthotropic(1.0, 2.0, 3.0);
    // The rotation for z is the identity, so the congruence has to return B without any rounding.
    IsotropicTransverse::congruence_transformation(B, rotation({0, 0, 1}), unchanged);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(unchanged(i, j), B(i, j));
}

TEST(LaminateTensor, ReluctivityAndConductivityAlongAndAcrossTheSheets) {
    double const mu = 1000.0 * mu0, F = 0.95;
    // Along the sheets the permeabilities of steel and gap are averaged by volume, across them the
    // reluctivities. Relative to ν0 this gives 1/950.05 in the plane and 0.95/1000 + 0.05 =
    // 0.05095 along the stacking direction, where the gaps dominate.
    double const parallel = 1.0 / (F * mu + (1.0 - F) * mu0), across = F / mu + (1.0 - F) * nu0;
    EXPECT_NEAR(parallel, 837.6135098, 1e-6);
    EXPECT_NEAR(across, 40544.72173, 1e-5);
    EXPECT_NEAR(across / nu0, 0.05095, 1e-12);
    double const s = std::sqrt(1.0 / 3.0);
    // The three unit directions are an axis, a diagonal and one with |d_x| = 0.9, which takes the
    // other reference axis.
    for (auto const& n : {std::array<double, 3>{0, 0, 1}, {s, s, s}, {0.9, 0.1, std::sqrt(1 - 0.82)}}) {
        CffLaminateMagneticReluctivity::CffEngine engine(scalar(mu), scalar(F), vector(n[0], n[1], n[2]),
                                                         "core");
        fem::DenseMatrix const K = tensor(engine);
        fem::Vector d(3), Kd(3);
        d(0) = n[0], d(1) = n[1], d(2) = n[2];
        // The stacking direction must be an eigenvector of the tensor, with the series reluctivity
        // as its eigenvalue.
        K.Mult(d, Kd);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(Kd(i), across * d(i), 1e-10 * across);
        // v ⊥ n: the in-plane reluctivity.
        fem::Vector v(3), Kv(3);
        v(0) = n[1], v(1) = -n[0], v(2) = 0.0;
        // For n = z the vector (n_y, −n_x, 0) vanishes, so x is taken as the in-plane direction.
        if (v.Norml2() < 1e-12) v(0) = 1.0, v(1) = 0.0;
        K.Mult(v, Kv);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(Kv(i), parallel * v(i), 1e-10 * across);
    }
    // F = 1: (1/μ)·I and σ(I − n nᵀ); F = 0: ν0·I and no conduction.
    CffLaminateMagneticReluctivity::CffEngine solid(scalar(mu), scalar(1.0), vector(0, 1, 0), "core");
    // The engine itself accepts F = 0, a value that the materials refuse as a constant input.
    CffLaminateMagneticReluctivity::CffEngine empty(scalar(mu), scalar(0.0), vector(0, 1, 0), "core");
    CffLaminateElectricConductivity::CffEngine sheets(scalar(2e6), scalar(1.0), vector(0, 1, 0), "core");
    CffLaminateElectricConductivity::CffEngine none(scalar(2e6), scalar(0.0), vector(0, 1, 0), "core");
    fem::DenseMatrix const a = tensor(solid), b = tensor(empty), c = tensor(sheets), z = tensor(none);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(a(i, j), i == j ? 1.0 / mu : 0.0, 1e-9);
            EXPECT_NEAR(b(i, j), i == j ? nu0 : 0.0, 1e-9);
            // The sheets are stacked along y, so only the yy entry of the conductivity drops out
            // of the diagonal.
            EXPECT_NEAR(c(i, j), i == j && i != 1 ? 2e6 : 0.0, 1e-6);
            EXPECT_EQ(z(i, j), 0.0);
        }
}

TEST(LaminateTensor, TheDirectionIsNormalisedAndAZeroDirectionIsRefused) {
    CffLaminateMagneticReluctivity::CffEngine unit(scalar(1000 * mu0), scalar(0.95), vector(0.6, 0, 0.8),
                                                   "core");
    CffLaminateMagneticReluctivity::CffEngine longer(scalar(1000 * mu0), scalar(0.95), vector(1.2, 0, 1.6),
                                                     "core");
    fem::DenseMatrix const a = tensor(unit), b = tensor(longer);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(a(i, j), b(i, j), 1e-10 * a.MaxMaxNorm());
    // Construction with a zero direction succeeds; the refusal comes at evaluation, as a
    // std::runtime_error that carries the name given here.
    CffLaminateElectricConductivity::CffEngine zero(scalar(2e6), scalar(0.95), vector(0, 0, 0), "yoke");
    try {
        tensor(zero);
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("'yoke'"), std::string::npos) << e.what();
    }
    // A missing input, in contrast, is refused by the constructor, with another exception type.
    EXPECT_THROW(CffLaminateElectricConductivity::CffEngine(nullptr, scalar(1.0), vector(0, 0, 1), "yoke"),
                 std::invalid_argument);
}

} // namespace laminate_tensor_test
