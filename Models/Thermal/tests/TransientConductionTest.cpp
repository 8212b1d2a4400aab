// Transient heat conduction by backward Euler: the semi-infinite solid against erfc (first order in Δt),
// the runner's shortened last step, a temperature-dependent heat capacity, and the mushy zone against
// the one-phase Stefan solution.
#include "Models/Thermal/tests/ThermalTestSupport.hpp"

#include "Core/Runners/RunInterrupt.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Fem/linalg/solvers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>

using namespace thermaltest;

namespace {
void runUnsteady(ThermalCase& c, double total, double step, std::uint32_t inner) {
    testing::internal::CaptureStdout();
    c.simulation->getModelManager()->addModel(c.model);
    c.simulation->setRunner(std::make_shared<UnsteadyRunner>(total, step, inner));
    c.simulation->run();
    testing::internal::GetCapturedStdout();
}
} // namespace

// k = ρ = c_p = 1, T = 300 initially, 400 at x = 0 from t = 0: T(0.1, 0.01) = 300 + 100 erfc(0.5).
TEST(TransientConduction, SemiInfiniteSolidIsFirstOrderInTheStepSize) {
    double const exact = 300.0 + 100.0 * std::erfc(0.5);
    EXPECT_NEAR(exact, 347.950, 5e-4);
    std::vector<double> errors;
    for (int steps : {4, 8, 16}) {
        ThermalCase c(meshtest::box(32, 1, 1, false, 0.4, 0.05, 0.05), 2);
        c.model->addMaterial(material(1.0));
        c.model->addCondition(fixed(boundary({xLow}), 400.0));
        c.model->getInitialCondition().setConstant(300.0);
        runUnsteady(c, 0.01, 0.01 / steps, 1);
        errors.push_back(c.at(0.1, 0.025, 0.025) - exact);
    }
    for (std::size_t k = 1; k < errors.size(); ++k)
        EXPECT_NEAR(errors[k - 1] / errors[k], 2.0, 0.25) << errors[k - 1] << " then " << errors[k];
    EXPECT_LT(std::abs(errors.back()), 1.0);
}

// ρ c_p dT/dt = f without conduction gradients: T = 300 + f t / (ρ c_p) whatever the steps, so a last
// step integrated with a stale Δt would show.
TEST(TransientConduction, TheShortenedLastStepIsIntegratedWithItsOwnSize) {
    ThermalCase c(meshtest::box(2, 1, 1), 1);
    c.model->addMaterial(material(1.0, 2.0, 0.5));
    c.model->addCondition(
        std::make_shared<VolumetricHeatSourceCondition>("source", everywhere(), constant(100.0)));
    c.model->getInitialCondition().setConstant(300.0);
    runUnsteady(c, 0.01, 0.003, 1);
    for (int i = 0; i < c.T().Size(); ++i)
        EXPECT_NEAR(c.T()(i), 301.0, 1e-9) << i;
}

// c(T) = 1 + 0.01 (T − 300), ρ = 1, f = 100, Δt = 0.01: one step solves (1 + 0.01 d) d = 1 for d = T − 300,
// with the heat-capacity linearisation giving Newton's quadratic convergence.
TEST(TransientConduction, TemperatureDependentHeatCapacityStepsWithNewton) {
    for (bool table : {false, true}) {
        ThermalCase c(meshtest::box(2, 1, 1), 1);
        std::shared_ptr<SpecificHeatCapacityMethodTrait> capacity;
        if (table)
            capacity = std::make_shared<SpecificHeatCapacityPropertyMethodTemperatureTable>(
                ostrel::Common::TemperatureTable{{300.0, 400.0}, {1.0, 2.0}});
        else
            capacity = std::make_shared<SpecificHeatCapacityMethodLinearTemperatureCoefficient>(
                ostrel::Common::LinearTemperatureCoefficient{1.0, 0.01, 300.0});
        c.model->addMaterial(std::make_shared<SolidTemperatureMaterial>(
            "solid", everywhere(), std::make_shared<ThermalConductivityMethodConstant>(1.0), capacity,
            std::make_shared<DensityMethodConstant>(1.0)));
        c.model->addCondition(
            std::make_shared<VolumetricHeatSourceCondition>("source", everywhere(), constant(100.0)));
        c.model->getInitialCondition().setConstant(300.0);
        runUnsteady(c, 0.01, 0.01, 8);
        double const d = (-1.0 + std::sqrt(1.04)) / 0.02;
        for (int i = 0; i < c.T().Size(); ++i)
            EXPECT_NEAR(c.T()(i), 300.0 + d, 1e-10) << "table " << table << ", dof " << i;
        auto const& forms = c.model->getWeakFormManager().getField(0).getBilinearForms();
        std::string const expected =
            to_string(everywhere()) +
            (table ? "::SpecificHeatCapacityPropertyMethodTemperatureTable::Linearization(Scalar)"
                   : "::SpecificHeatCapacityMethodLinearTemperatureCoefficient::Linearization(Scalar)");
        EXPECT_EQ(std::string(forms.back()->getName()), expected);
    }
}

// One-phase Stefan problem: liquid heated at x = 0 to T_w = 310 melts a solid held at its melting point;
// St = c (T_w − T_m)/L = 0.1 gives λ = 0.22002 and the front at 2 λ √(α t). The mushy zone spans one
// kelvin around T_m = 300; its half-melted point is the front.
TEST(TransientConduction, MushyZoneFrontFollowsTheStefanSolution) {
    ThermalCase c(meshtest::box(40, 1, 1, false, 0.8, 0.02, 0.02), 1);
    c.model->addMaterial(material(1.0));
    c.model->addCondition(fixed(boundary({xLow}), 310.0));
    c.model->addCondition(std::make_shared<MushyZoneCondition>("melt", everywhere(), 100.0, 299.5, 300.5));
    c.model->getInitialCondition().setConstant(299.5);
    runUnsteady(c, 1.0, 0.05, 5);
    double const front = 2.0 * 0.22002;
    // Where T crosses 300 along the centre line.
    double previousX = 0.0, previousT = c.at(0.0, 0.01, 0.01), crossing = -1.0;
    for (int k = 1; k <= 160 && crossing < 0.0; ++k) {
        double const x = 0.8 * k / 160.0;
        double const T = c.at(x, 0.01, 0.01);
        if (previousT >= 300.0 && T < 300.0)
            crossing = previousX + (previousT - 300.0) / (previousT - T) * (x - previousX);
        previousX = x;
        previousT = T;
    }
    EXPECT_NEAR(crossing, front, 0.02 * front) << "front at " << crossing;
}

// Ctrl-C inside a linear solve: the Krylov solve gives up within an iteration, the step begun is not
// taken (time and temperature stay those of the last finished step), and the run goes on from there to
// the very numbers of a run that was never stopped (the matrix assembled for the abandoned solve is not
// left under the next assembly).
TEST(TransientConduction, AStepStoppedInItsLinearSolveIsNotTakenAndTheRunGoesOn) {
    auto const make = [] {
        auto c = std::make_unique<ThermalCase>(meshtest::box(16, 1, 1, false, 0.4, 0.05, 0.05), 2);
        c->model->addMaterial(material(1.0));
        c->model->addCondition(fixed(boundary({xLow}), 400.0));
        c->model->getInitialCondition().setConstant(300.0);
        return c;
    };
    fem::Vector expected;
    {
        auto const plain = make();
        runUnsteady(*plain, 0.01, 0.0025, 1);
        expected = plain->T();
    }

    auto stopped = make();
    auto const runner = std::make_shared<UnsteadyRunner>(0.01, 0.0025, 1);
    stopped->simulation->getModelManager()->addModel(stopped->model);
    stopped->simulation->setRunner(runner);
    bool afterSecondStep = false;
    int solveChecks = 0;
    auto const previousCheck = ostrel::runners::setInterruptCheck([&](std::string_view where) {
        if (where.rfind("after step 2", 0) == 0) afterSecondStep = true;
        if (where != "during a linear solve") return;
        ++solveChecks;
        if (afterSecondStep) throw ostrel::runners::RunInterrupted(std::string(where));
    });
    auto const previousIterationCheck =
        fem::SetIterationCheck([] { ostrel::runners::checkForInterrupt("during a linear solve"); });
    testing::internal::CaptureStdout();
    try {
        stopped->simulation->run();
        ADD_FAILURE() << "the run was not stopped";
    } catch (ostrel::runners::RunInterrupted const& interrupted) {
        EXPECT_STREQ(interrupted.what(), "run interrupted during a linear solve");
    } catch (std::exception const& other) {
        ADD_FAILURE() << "not an interruption: " << other.what();
    }
    testing::internal::GetCapturedStdout();
    ostrel::runners::setInterruptCheck(previousCheck);
    fem::SetIterationCheck(previousIterationCheck);
    EXPECT_GT(solveChecks, 1) << "the solves of the first two steps were checked too";
    EXPECT_EQ(runner->getTime(), 0.005);

    testing::internal::CaptureStdout();
    stopped->simulation->run();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(runner->getTime(), 0.01);
    ASSERT_EQ(stopped->T().Size(), expected.Size());
    for (int i = 0; i < expected.Size(); ++i)
        EXPECT_NEAR(stopped->T()(i), expected(i), 1e-12 * 400.0) << i;
}
