#pragma once
// The steady runner performs a fixed number of nonlinear iterations, publishing the iteration number as
// the coefficient function "Iteration".
#include "Core/Coefficients/CffRunState.hpp"
#include "Core/Runners/RunnerTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <cstdint>
#include <memory>

class SteadyRunner : public RunnerTrait, public SerializableObject {
public:
    explicit SteadyRunner(std::uint32_t totalIterations);
    explicit SteadyRunner(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    void initialize() override;
    /// Iterations numbered from the stored current iteration up to the total minus one, then RunCompletion.
    /// The host's interrupt check (RunInterrupt.hpp) may stop it before any iteration.
    void run() override;
    /// n further iterations, numbered from the current iteration plus one; no RunCompletion.
    void advance(std::uint32_t n);
    void reset() override;
    double getCycleValue() const override { return static_cast<double>(currentIteration); }
    std::uint32_t getTotalIterations() const { return totalIterations; }

private:
    /// Lets the host stop the run (RunInterrupted) between iterations.
    void interruptionPoint() const;

    std::uint32_t totalIterations;
    std::uint32_t currentIteration;
    std::shared_ptr<CffIteration> iterationFunction;
};
