/*
 * Checks where a model's request for the temperature is answered when no model supplies one: from
 * a user function named exactly \"Temperature\" in the simulation's coefficient manager. The
 * request is made first without such a function, to compare the error texts, and then again after
 * registering it.
 */
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Simulation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(CouplingTemperature, UserFunctionFallbackAndMessages) {
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New("coupling", std::nullopt, false, Verbosity::INFO, MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    auto& functions = *simulation->getCoefficientManager();
    // Names are compared exactly: a function "temperature" does not stand in.
    functions.registerUserCff("temperature", std::make_shared<CffConstantScalar>(1.0));
    struct Case {
        char const* requester;
        char const* message;
    };
    // An empty requester drops the \"by '...'\" part of the sentence, and any other text is quoted
    // as given.
    Case const cases[] = {
        {"", "Coupling: 'Temperature' is required but no model provides it."},
        {"Coil 1", "Coupling: 'Temperature' is required by 'Coil 1' but no model provides it."},
        {"Steel", "Coupling: 'Temperature' is required by 'Steel' but no model provides it."},
    };
    for (auto const& c : cases) {
        try {
            ostrel::Coupling::temperature(c.requester);
            ADD_FAILURE() << c.message;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    functions.registerUserCff("Temperature", std::make_shared<CffConstantScalar>(293.0));
    // The same call that failed above now succeeds, so the earlier failures must not be
    // remembered.
    auto const engine = ostrel::Coupling::temperature("");
    fem::DenseMatrix A(3, 3);
    A = 0.0;
    fem::Vector b(3);
    b = 0.0;
    // The map sends every point to the origin, which is enough here because the function is
    // constant.
    AffineTransformation T(A, b);
    fem::IntegrationPoint ip;
    T.SetIntPoint(&ip);
    EXPECT_EQ(const_cast<fem::Coefficient&>(*engine).Eval(T, ip), 293.0);
    testing::internal::CaptureStdout();
    // Destroyed inside the capture, so that output written during shutdown is swallowed like that
    // of the creation.
    simulation.reset();
    testing::internal::GetCapturedStdout();
}
