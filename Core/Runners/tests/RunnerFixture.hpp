#pragma once
// A running simulation with one journaling test model, and helpers to read what a run did.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Events/EventManager.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/tests/TestModels.hpp"
#include "Core/Simulation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

class RunnerTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Adds the test model and records, at every solve, the published "Iteration" (and "Time" when present).
    void addModel();
    /// Records every firing of each event kind in `fired`.
    void recordEvents();

    template <class F>
    std::string printed(F&& call) {
        testing::internal::CaptureStdout();
        try {
            call();
        } catch (...) {
            log += testing::internal::GetCapturedStdout();
            throw;
        }
        std::string out = testing::internal::GetCapturedStdout();
        log += out;
        return out;
    }

    /// The numbers of the "Iterating models at N." lines.
    static std::vector<unsigned> iteratedAt(std::string const& out);
    /// The value of a scalar engine that depends on no point (a published run-state function).
    static double evaluate(std::shared_ptr<fem::Coefficient const> const& engine);
    /// The journal entries that start with the prefix.
    std::vector<std::string> entries(std::string const& prefix) const;

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<testing_models::Journal> journal = std::make_shared<testing_models::Journal>();
    std::shared_ptr<testing_models::TestModel> model;
    std::vector<double> publishedIterations;
    std::vector<double> publishedTimes;
    std::vector<std::string> fired;
    std::string log;
};
