// Eddy currents of the T-Ω formulation in a copper sphere (R = 10 mm, σ = 5.8e7 S/m) at the centre of an air
// box of half-width 10 R, under a uniform field H(t) ẑ given as the tangential field on the box, against the
// closed forms of the quasi-static sphere and against the A formulation on the same mesh and steps:
//   - in H0 sin(ωt) ẑ the period-averaged loss is P = (ω μ0 / 2) |Im α| H0², with the polarisability
//     α = −2π R³ [1 − 3/(kR)² + 3 cot(kR)/(kR)] and k = (1 − j)/δ, δ = √(2/(ω μ0 σ));
//   - after a step of H0 ẑ at t = 0 the mean of B_z over the sphere is
//     μ0 H0 [1 − (6/π²) Σₙ e^(−n² π² t/τ) / n²], τ = μ0 σ R² (the modes of the sphere's dipole field,
//     from ⟨B⟩ = μ0 (H0 + m / (2π R³)) with m = α H0 in the Laplace domain).
// Backward Euler is first order in the step: where that error matters, runs with Δt and Δt/2 are
// extrapolated to the step 0 (Richardson, 2 u(Δt/2) − u(Δt)) before the comparison with the closed form.
#include "Models/Electromagnetics/TimeDomainMagnetic/tests/MagneticGmshFixtures.hpp"

#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/intrules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

namespace tomega_conducting_sphere_test {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::Common::Formulation;

namespace {

constexpr double mu0 = ostrel::Electromagnetics::mu0;
constexpr double sigma = 5.8e7;
constexpr double radius = 0.01;
constexpr double H0 = 1000.0;

char const* nameOf(Formulation formulation) {
    return formulation == Formulation::A ? "A" : "T-Ω";
}

/// The sphere in its box (volumes 1 sphere, 2 air; boundary 1 the box), cells of size 4 mm in the sphere
/// growing to 40 mm, of the given geometric order.
std::string sphereMesh(int order) {
    return tdmtest::gmshMesh(
        "conducting_sphere.geo",
        fmt::format("-order {} -setnumber h 0.004 -setnumber g 0.5 -setnumber H 0.04", order));
}

/// The sphere's model in the given applied field, its runner at the given step.
struct SphereCase {
    SphereCase(std::string const& path, Formulation formulation, std::string const& applied, double step)
        : sim(path) {
        // A is regularised: without it the curl-curl block of the air is singular and its solves stall.
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false,
                                                          formulation == Formulation::A, formulation);
        model->addMaterial(tdmtest::conductor("copper", Marker(Where::Volume, {1}), sigma));
        model->addMaterial(tdmtest::conductor("air", Marker(Where::Volume, {2}), 0.0));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "applied field", Marker(Where::Boundary, {1}), std::make_shared<CffExpressionVector>(applied)));
        model->getSolver().setRelativeTolerance(1e-10);
        runner = std::make_shared<UnsteadyRunner>(1.0, step, 1);
        sim.simulation->getModelManager()->addModel(model);
        sim.simulation->setRunner(runner);
        testing::internal::CaptureStdout();
        sim.simulation->getModelManager()->initialize();
        testing::internal::GetCapturedStdout();
    }
    ~SphereCase() {
        testing::internal::CaptureStdout();
        model.reset();
        runner.reset();
        sim.simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    void advance(std::uint32_t steps) {
        testing::internal::CaptureStdout();
        try {
            runner->advance(steps);
        } catch (...) {
            std::cerr << testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
    }
    /// ∫ over the sphere of "Ohmic Heating".
    double sphereLoss() { return tdmtest::integralOver(sim, "Ohmic Heating", 1); }
    /// The mean of B_z over the sphere.
    double meanFluxDensity() {
        auto const B =
            sim.simulation->getCoefficientManager()->getCffVector("Magnetic Flux Density")->getEngine();
        fem::Vector value(3);
        double const flux = tdmtest::integralOver(
            sim.mesh(), 1, [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                const_cast<fem::VectorCoefficient&>(*B).Eval(value, T, ip);
                return value(2);
            });
        return flux / tdmtest::integralOver(
                          sim.mesh(), 1,
                          [](fem::ElementTransformation&, fem::IntegrationPoint const&) { return 1.0; });
    }

    Machine const machine{false, Verbosity::DEFAULT};
    meshtest::SimulationWithMesh sim;
    std::shared_ptr<TimeDomainMagneticModel> model;
    std::shared_ptr<UnsteadyRunner> runner;
};

/// The period-averaged loss of the sphere in H0 sin(2π f t) ẑ.
double closedFormLoss(double frequency) {
    double const omega = 2.0 * M_PI * frequency;
    double const delta = std::sqrt(2.0 / (omega * mu0 * sigma));
    std::complex<double> const kR = std::complex<double>(1.0, -1.0) / delta * radius;
    std::complex<double> const alpha =
        -2.0 * M_PI * std::pow(radius, 3) * (1.0 - 3.0 / (kR * kR) + 3.0 * std::cos(kR) / std::sin(kR) / kR);
    return omega * mu0 / 2.0 * std::abs(alpha.imag()) * H0 * H0;
}

/// The mean of B_z over the sphere at time t after a step of H0 ẑ.
double closedFormStepResponse(double t) {
    double const tau = mu0 * sigma * radius * radius;
    double sum = 0.0;
    for (int n = 1; n <= 200; ++n)
        sum += std::exp(-n * n * M_PI * M_PI * t / tau) / (n * n);
    return mu0 * H0 * (1.0 - 6.0 / (M_PI * M_PI) * sum);
}

/// The loss averaged over one period, from half a period on (the start-up transient, with the sphere's
/// slowest time constant τ/π² = 0.74 ms, has long died out), sampled at the ends of the steps.
double periodAveragedLoss(std::string const& path, Formulation formulation, double frequency,
                          int stepsPerPeriod) {
    double const period = 1.0 / frequency;
    SphereCase c(path, formulation, fmt::format("[0, 0, {} * sin(2 * pi * {} * {{Time}})]", H0, frequency),
                 period / stepsPerPeriod);
    c.advance(static_cast<std::uint32_t>(stepsPerPeriod / 2));
    double sum = 0.0;
    for (int n = 0; n < stepsPerPeriod; ++n) {
        c.advance(1);
        sum += c.sphereLoss();
    }
    return sum / stepsPerPeriod;
}

} // namespace

TEST(TOmegaConductingSphere, ClosedForms) {
    EXPECT_NEAR(closedFormLoss(50.0), 1.80352e-4, 1e-9);
    EXPECT_NEAR(closedFormLoss(5.0), 1.89230e-6, 1e-11);
    // The low-frequency limit π σ ω² μ0² H0² R⁵ / 15.
    double const omega = 2.0 * M_PI * 5.0;
    EXPECT_NEAR(M_PI * sigma * omega * omega * mu0 * mu0 * H0 * H0 * std::pow(radius, 5) / 15.0, 1.89324e-6,
                1e-11);
    // The slowest mode alone at t = 0.2 τ: 1 − (6/π²) e^(−0.2 π²), the next ones 2e-4 below.
    double const tau = mu0 * sigma * radius * radius;
    EXPECT_NEAR(closedFormStepResponse(0.2 * tau) / (mu0 * H0),
                1.0 - 6.0 / (M_PI * M_PI) * std::exp(-0.2 * M_PI * M_PI), 2e-4);
    EXPECT_NEAR(closedFormStepResponse(1e3 * tau), mu0 * H0, 1e-12 * mu0 * H0);
}

// The period-averaged loss on a curved mesh of 4 mm cells at 50 Hz (δ ≈ R) and 5 Hz (δ ≈ 3 R, nearly the
// low-frequency limit, where the loss falls with ω²). At 50 Hz runs of 16 and 32 steps per period are
// extrapolated to the step 0; at 5 Hz the response is quasi-static, backward Euler's error is that of the
// difference quotient of a sine, (2 sin(ωΔt/2)/(ωΔt))² − 1 ≈ −(ωΔt)²/12, 0.3 % at 32 steps, and one run
// is taken as it is. On this mesh A is within 1.6 % of the closed form (E = −∂A/∂t of Nédélec order 1);
// T-Ω, whose current density curl T is constant on each cell, is 6 to 8 % below it, and approaches it
// with the square of the cell size (at 50 Hz 2.8 % below on cells of 2.5 mm, where A is 0.8 % above).
TEST(TOmegaConductingSphere, LossesInAnAlternatingFieldFollowTheClosedForm) {
    struct Case {
        double frequency;
        int steps;
        bool extrapolate;
    };
    std::string const path = sphereMesh(2);
    for (Case const& test : {Case{50.0, 16, true}, Case{5.0, 32, false}}) {
        double const exact = closedFormLoss(test.frequency);
        std::map<Formulation, double> loss;
        for (Formulation formulation : {Formulation::TOmega, Formulation::A}) {
            double const fine = periodAveragedLoss(path, formulation, test.frequency, 2 * test.steps);
            loss[formulation] =
                test.extrapolate
                    ? 2.0 * fine - periodAveragedLoss(path, formulation, test.frequency, test.steps)
                    : periodAveragedLoss(path, formulation, test.frequency, test.steps);
        }
        std::string const what = fmt::format("{} Hz: T-Ω {}, A {}, exact {}", test.frequency,
                                             loss[Formulation::TOmega], loss[Formulation::A], exact);
        EXPECT_NEAR(loss[Formulation::A] / exact, 1.0, 0.03) << what;
        EXPECT_NEAR(loss[Formulation::TOmega] / exact, 1.0, 0.1) << what;
        EXPECT_LT(loss[Formulation::TOmega], std::min(exact, loss[Formulation::A])) << what;
    }
}

// After a step of H0 ẑ on the box (from rest), on a mesh of straight 4 mm cells (where a uniform field is
// exact: the mean of B_z settles on μ0 H0): at t = 0.2 τ both formulations are first order in the step (the
// changes between 4, 8 and 16 steps halve) and, extrapolated to the step 0, within 3.5 % of the closed form
// (T-Ω 1.3 % below, A 3.0 % above: the polyhedral sphere's smaller radius shortens τ and speeds up the
// diffusion, the formulations' cells err on either side); at the same step they lie within 6 % of each other.
// At t = τ, with 20 steps, both are within 1 % of the closed form and of each other.
TEST(TOmegaConductingSphere, TheMeanFieldAfterAStepFollowsTheDiffusionSeries) {
    std::string const path = sphereMesh(1);
    double const tau = mu0 * sigma * radius * radius;
    double const early = closedFormStepResponse(0.2 * tau), late = closedFormStepResponse(tau);
    std::map<Formulation, std::vector<double>> atEarly;
    std::map<Formulation, double> atLate;
    for (Formulation formulation : {Formulation::TOmega, Formulation::A}) {
        for (int n : {4, 8, 16}) {
            SphereCase c(path, formulation, fmt::format("[0, 0, {}]", H0), 0.2 * tau / n);
            c.advance(static_cast<std::uint32_t>(n));
            atEarly[formulation].push_back(c.meanFluxDensity());
            if (n == 4) {
                c.advance(16);
                atLate[formulation] = c.meanFluxDensity();
            }
        }
        std::vector<double> const& u = atEarly[formulation];
        std::string const what =
            fmt::format("{}: {}, {}, {} against {}", nameOf(formulation), u[0], u[1], u[2], early);
        double const ratio = (u[1] - u[0]) / (u[2] - u[1]);
        EXPECT_GT(ratio, 1.6) << what;
        EXPECT_LT(ratio, 2.4) << what;
        EXPECT_NEAR((2.0 * u[2] - u[1]) / early, 1.0, 0.035) << what;
        EXPECT_NEAR(atLate[formulation] / late, 1.0, 0.01)
            << nameOf(formulation) << ": " << atLate[formulation];
    }
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(atEarly[Formulation::TOmega][k] / atEarly[Formulation::A][k], 1.0, 0.06) << k;
    EXPECT_NEAR(atLate[Formulation::TOmega] / atLate[Formulation::A], 1.0, 0.01);
}

} // namespace tomega_conducting_sphere_test
