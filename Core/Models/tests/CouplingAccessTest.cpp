/*
 * Checks where the temperature lookup by consumer name takes its value from, in three stages on
 * one simulation. With no source it throws, with a user function called Temperature it evaluates
 * that one, and once a providing model is added the model's value replaces it.
 */
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Runners/tests/RunnerFixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {
// Eval is called on a non-const object, hence the cast. A default integration point is enough
// because the tests here evaluate constants.
double valueOf(std::shared_ptr<fem::Coefficient const> const& c) {
    fem::DenseMatrix A(3, 3);
    fem::Vector b(3);
    b = 0.0;
    AffineTransformation T(A, b);
    fem::IntegrationPoint ip;
    return const_cast<fem::Coefficient&>(*c).Eval(T, ip);
}
} // namespace

TEST_F(RunnerTest, TemperatureComesFromItsProviderElseFromAUserFunction) {
    try {
        ostrel::Coupling::temperature("Steel");
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Coupling: 'Temperature' is required by 'Steel' but no model provides it.");
    }
    simulation->getCoefficientManager()->registerUserCff("Temperature",
                                                         std::make_shared<CffConstantScalar>(293.0));
    EXPECT_EQ(valueOf(ostrel::Coupling::temperature("Steel")), 293.0);

    auto const solid =
        std::make_shared<testing_models::TestModel>("thermal.SolidTemperatureModel", "Thermal");
    // The lambda is stored in the model itself, so it holds a raw pointer; a captured shared_ptr
    // would keep the model alive through its own member.
    solid->couplings = [raw = solid.get()](ostrel::Coupling::CouplingRegistry& r) {
        r.provide<ostrel::Coupling::Temperature>(
            *raw, [] { return std::make_shared<CffConstantScalar::CffEngine>(350.0); });
    };
    simulation->getModelManager()->addModel(solid);
    EXPECT_EQ(valueOf(ostrel::Coupling::temperature("Steel")), 350.0)
        << "a providing model wins over the user function";
    EXPECT_TRUE(ostrel::Coupling::registry().has<ostrel::Coupling::Temperature>());
}
