// The passive-scalar model against exact solutions: the decay of cos πx, the boundary layer at
// Pe = 10, and a cosine hill rotated once, with their convergence rates. The exact solutions of the
// first two depend on x alone, so the meshes are refined along x only.
#include "Models/PassiveScalar/tests/PassiveScalarTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

using namespace pstest;

namespace {

double const passiveScalarRatesPi = M_PI;

double cosine(fem::Vector const& x) {
    return std::cos(passiveScalarRatesPi * x(0));
}

/// ∫ c cos πx / ∫ cos² πx over the unit cube.
double amplitude(ScalarCase& c) {
    return c.integral(cosine) / 0.5;
}

/// Rates log2(e_k / e_{k+1}).
std::vector<double> rates(std::vector<double> const& errors) {
    std::vector<double> result;
    for (std::size_t k = 1; k < errors.size(); ++k)
        result.push_back(std::log2(errors[k - 1] / errors[k]));
    return result;
}

} // namespace

// D = 0.1 without any condition (zero normal flux): c = e^{−Dπ²t} cos πx.
TEST(PassiveScalarRates, ExplicitDiffusionDecaysAtTheExactRate) {
    ScalarCase c(meshtest::box(8, 1, 1), 2, TimeIntegrationType::Explicit);
    c.model->addMaterial(material(0.1));
    c.setInitial(cosine);
    c.unsteady(1e-3);
    c.advance(500);
    EXPECT_NEAR(amplitude(c), std::exp(-0.05 * passiveScalarRatesPi * passiveScalarRatesPi), 1e-3);
    EXPECT_NEAR(std::exp(-0.05 * passiveScalarRatesPi * passiveScalarRatesPi), 0.6104980, 1e-7);
}

TEST(PassiveScalarRates, ExplicitDiffusionConvergesAtOrderPPlusOne) {
    for (int p = 1; p <= 3; ++p) {
        std::vector<double> errors;
        for (int n : {2, 4, 8}) {
            ScalarCase c(meshtest::box(n, 1, 1), p, TimeIntegrationType::Explicit);
            c.model->addMaterial(material(0.1));
            c.setInitial(cosine);
            c.unsteady(2.5e-4);
            c.advance(200);
            double const decay = std::exp(-0.1 * passiveScalarRatesPi * passiveScalarRatesPi * 0.05);
            errors.push_back(c.l2Error([&](fem::Vector const& x) { return decay * cosine(x); }));
        }
        for (double rate : rates(errors))
            EXPECT_GT(rate, p + 1 - 0.3)
                << "p = " << p << ", errors " << errors[0] << ", " << errors[1] << ", " << errors[2];
    }
}

// Backward Euler's own amplitude (1 + 0.1π²Δt)^{−0.5/Δt}, first order towards e^{−0.05π²}.
TEST(PassiveScalarRates, ImplicitDiffusionIsFirstOrderInTheStep) {
    std::vector<double> const steps{0.05, 0.025, 0.0125};
    std::vector<double> const expected{0.6177383, 0.6141657, 0.6123440};
    std::vector<double> errors;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        ScalarCase c(meshtest::box(8, 1, 1), 2, TimeIntegrationType::Implicit);
        c.model->addMaterial(material(0.1));
        c.setInitial(cosine);
        c.unsteady(steps[k]);
        c.advance(static_cast<std::uint32_t>(std::lround(0.5 / steps[k])));
        double const a = amplitude(c);
        EXPECT_NEAR(
            std::pow(1.0 + 0.1 * passiveScalarRatesPi * passiveScalarRatesPi * steps[k], -0.5 / steps[k]),
            expected[k], 1e-7);
        EXPECT_NEAR(a, expected[k], 2e-4) << "Δt = " << steps[k];
        errors.push_back(a - std::exp(-0.05 * passiveScalarRatesPi * passiveScalarRatesPi));
    }
    for (std::size_t k = 1; k < errors.size(); ++k)
        EXPECT_NEAR(errors[k - 1] / errors[k], 2.0, 0.1);
}

// A hundred times the explicit limit: backward Euler still damps at every step (the mass-weighted L2
// norm of c falls) and keeps the sign of the mode.
TEST(PassiveScalarRates, ImplicitStepsFarAboveTheExplicitLimitStillDamp) {
    ScalarCase c(meshtest::box(8, 1, 1), 2, TimeIntegrationType::Implicit);
    c.model->addMaterial(material(0.1));
    c.setInitial(cosine);
    double const limit = (0.125 * 0.125 / 0.2) / 5.0;
    c.unsteady(100.0 * limit);
    std::vector<double> norms;
    for (int step = 0; step < 5; ++step) {
        c.advance(1);
        fem::ConstantCoefficient zero(0.0);
        norms.push_back(c.c().ComputeL2Error(zero));
        double const a = amplitude(c);
        EXPECT_GT(a, 0.0);
        EXPECT_LT(a, 1.0);
    }
    for (std::size_t k = 1; k < norms.size(); ++k)
        EXPECT_LT(norms[k], norms[k - 1]);
}

// q = (1, 0, 0), D = 0.1: c = (e¹⁰ − e^{10x})/(e¹⁰ − 1) between the values 1 at x = 0 and 0 at x = 1.
TEST(PassiveScalarRates, BoundaryLayerAtPecletTenConverges) {
    auto exact = [](fem::Vector const& x) {
        return (std::exp(10.0) - std::exp(10.0 * x(0))) / (std::exp(10.0) - 1.0);
    };
    auto solve = [](ScalarCase& c) {
        c.model->addMaterial(material(0.1));
        c.model->addCondition(advection(1.0, 0.0, 0.0));
        c.model->addCondition(value(boundary({xLow}), 1.0, "inlet"));
        c.model->addCondition(value(boundary({xHigh}), 0.0, "outlet"));
        c.initialize();
        c.model->solve();
    };
    for (int p = 1; p <= 2; ++p) {
        std::vector<double> errors;
        for (int n : {8, 16, 32}) {
            ScalarCase c(meshtest::box(n, 1, 1), p, TimeIntegrationType::Implicit);
            solve(c);
            errors.push_back(c.l2Error(exact));
            if (p == 2 && n == 32) {
                EXPECT_NEAR(c.at(0.5, 0.5, 0.5), 0.9933071, 1e-4);
                EXPECT_NEAR(c.at(0.9, 0.5, 0.5), 0.6321493, 1e-3);
                EXPECT_NEAR(c.at(0.95, 0.5, 0.5), 0.3934872, 1e-3);
            }
        }
        for (double rate : rates(errors))
            EXPECT_GT(rate, p + 1 - 0.3)
                << "p = " << p << ": " << errors[0] << ", " << errors[1] << ", " << errors[2];
    }
    ScalarCase c(meshtest::box(16, 2, 2), 2, TimeIntegrationType::Explicit);
    solve(c);
    EXPECT_NEAR(c.integral(), std::exp(10.0) / (std::exp(10.0) - 1.0) - 0.1, 1e-4);
    EXPECT_NEAR(std::exp(10.0) / (std::exp(10.0) - 1.0) - 0.1, 0.9000454, 1e-7);
}

namespace {

/// [−1, 1]² × [0, 1/4] with n × n × 1 hexahedra.
fem::Mesh rotationBox(int n) {
    fem::Mesh mesh = meshtest::box(n, n, 1, false, 2.0, 2.0, 0.25);
    mesh.Transform([](fem::Vector const& x, fem::Vector& y) {
        y = x;
        y(0) -= 1.0;
        y(1) -= 1.0;
    });
    return mesh;
}

/// The cosine hill ½(1 + cos 4πr) for r < 1/4 around (1/2, 0).
double hill(fem::Vector const& x) {
    double const r = std::hypot(x(0) - 0.5, x(1));
    return r < 0.25 ? 0.5 * (1.0 + std::cos(4.0 * passiveScalarRatesPi * r)) : 0.0;
}

/// Its square, whose derivatives up to the third are continuous.
double smoothHill(fem::Vector const& x) {
    double const h = hill(x);
    return h * h;
}

std::shared_ptr<PassiveScalarAdvectionCondition> rotation() {
    return std::make_shared<PassiveScalarAdvectionCondition>(
        "rotation", everywhere(), std::make_shared<VectorFunction>([](fem::Vector const& x, fem::Vector& v) {
            v(0) = -2.0 * passiveScalarRatesPi * x(1);
            v(1) = 2.0 * passiveScalarRatesPi * x(0);
        }));
}

/// One revolution with Δt 0.9 of the explicit limit h/(|q|max (2p + 1)).
double revolution(int n, int p, double (*initial)(fem::Vector const&) = hill) {
    ScalarCase c(rotationBox(n), p, TimeIntegrationType::Explicit);
    c.model->addCondition(rotation());
    c.setInitial(initial);
    double const h = 2.0 / n;
    double const limit = h / (2.0 * passiveScalarRatesPi * std::sqrt(2.0) * (2 * p + 1));
    auto const steps = static_cast<std::uint32_t>(std::ceil(1.0 / (0.9 * limit)));
    c.unsteady(1.0 / steps);
    c.advance(steps);
    return c.l2Error(initial);
}

struct HillCase {
    int p;
    double (*initial)(fem::Vector const&);
    int coarse, fine;
};

class RotatingHill : public testing::TestWithParam<HillCase> {};

} // namespace

// After one revolution the error converges at p + 1/2 or better. The hill's second derivative jumps
// at r = 1/4, so no space approximates it better than h^2.5 in L2: orders 1 and 2 reach p + 1/2 with
// it (order 1 only once the hill spans eight cells, h = 1/16; below that its error is the numerical
// diffusion of the unresolved hill), while order 3 is held at 2.5 by the hill itself and shows its
// p + 1/2 on the hill's square, which is smooth enough (C³) not to cap it.
TEST_P(RotatingHill, ReturnsAfterOneRevolutionAtRatePPlusOneHalf) {
    HillCase const& k = GetParam();
    double const coarse = revolution(k.coarse, k.p, k.initial);
    double const fine = revolution(k.fine, k.p, k.initial);
    EXPECT_GE(std::log2(coarse / fine), k.p + 0.5) << coarse << ", " << fine;
}

INSTANTIATE_TEST_SUITE_P(PassiveScalarRates, RotatingHill,
                         testing::Values(HillCase{1, hill, 32, 64}, HillCase{2, hill, 16, 32},
                                         HillCase{3, smoothHill, 8, 16}),
                         [](testing::TestParamInfo<HillCase> const& info) {
                             return "Order" + std::to_string(info.param.p);
                         });

TEST(PassiveScalarRates, PartialAndFullAssemblyGiveTheSameState) {
    std::vector<fem::Vector> states;
    for (auto assembly : {AssemblyType::Partial, AssemblyType::Full}) {
        ScalarCase c(rotationBox(4), 2, TimeIntegrationType::Explicit);
        c.model->setExplicitAssemblyType(assembly);
        c.model->addMaterial(material(0.01));
        c.model->addCondition(rotation());
        c.model->addCondition(value(boundary({xLow}), 0.5));
        c.setInitial(hill);
        c.unsteady(0.002);
        c.advance(10);
        states.emplace_back(c.c());
    }
    for (int i = 0; i < states[0].Size(); ++i)
        EXPECT_NEAR(states[0](i), states[1](i), 1e-12) << i;
}
