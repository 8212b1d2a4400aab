#pragma once
// The steady runner performs nonlinear iterations up to a total, publishing the iteration number as the
// coefficient function "Iteration". The total is a cap: a run ends once every model that reports a
// residual has converged (NonlinearConvergence.hpp), and one that reaches the cap with a model unconverged
// warns naming it.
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
    /// Iterations numbered from the stored current iteration up to the total minus one, or until the models
    /// have converged, then RunCompletion.
    /// A finished runner whose mesh changed since it finished (refinement, rebalance, a new mesh) starts
    /// over at iteration 0: its results belong to the old mesh. Otherwise a second run only completes.
    /// The host's interrupt check (RunInterrupt.hpp) may stop it before any iteration.
    void run() override;
    /// Up to n further iterations, numbered from the current iteration plus one, fewer when the models have
    /// converged (always at least one); no RunCompletion.
    void advance(std::uint32_t n);
    /// Whether the last run() ended because its models had converged before the cap.
    bool endedConverged() const { return convergedEarly; }
    void reset() override;
    double getCycleValue() const override { return static_cast<double>(currentIteration); }
    std::uint32_t getTotalIterations() const { return totalIterations; }

private:
    /// Lets the host stop the run (RunInterrupted) between iterations.
    void interruptionPoint() const;

    /// Remembers the stamp of the simulation's mesh after iterations ended (0: no mesh, or none yet).
    void noteMeshSolved();

    std::uint32_t totalIterations;
    std::uint32_t currentIteration;
    std::shared_ptr<CffIteration> iterationFunction;
    /// Stamp of the mesh the last iterations ran on; not saved: a restored runner has none.
    std::uint64_t solvedMeshStamp = 0;
    /// The last run ended because its models converged (not saved: a restored runner runs on, and its
    /// converged models end it after one iteration).
    bool convergedEarly = false;
};
