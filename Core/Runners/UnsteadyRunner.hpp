#pragma once
// The time-stepping runner: advances the simulation time to a total time in steps of a given size with a
// fixed number of inner iterations per step, publishes "Time", "Time Step" and "Iteration", drives the
// model manager through each step, fires the step and iteration events and logs a progress line per step.
// A model that sub-steps inside a step opens a ModelLocalTimeContext, during which getTime() reports that
// model's stage time.
#include "Core/Coefficients/CffRunState.hpp"
#include "Core/Runners/RunnerTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <array>
#include <cstdint>
#include <memory>

class ModelLocalTimeContext;

/// An object that keeps a local time while a context is open.
class LocalTimeAware {
public:
    virtual ~LocalTimeAware() = default;
    /// The context when it opens, nullptr when it closes.
    virtual void setTimeContext(ModelLocalTimeContext* context) = 0;
};

class UnsteadyRunner : public RunnerTrait, public SerializableObject {
public:
    /// The total time must be finite and not negative, the step size finite, positive and not
    /// subnormal (ApplicationException otherwise): any other value would never end a run.
    UnsteadyRunner(double totalTime, double timeStepSize, std::uint32_t totalInnerIterations);
    /// Refuses saved times that the constructor and setters refuse, and a negative or non-finite
    /// current time.
    explicit UnsteadyRunner(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    void initialize() override;
    /// Steps until the total time is reached; the last step is fitted to end exactly there. The host's
    /// interrupt check (RunInterrupt.hpp) may stop it before any step. Refuses,
    /// before the first step, a run whose step count would pass the 32-bit counters, and stops with an
    /// ApplicationException at a step that would not move the time forward to a finite value.
    void run() override;
    /// n further steps of the full step size, regardless of the total time; no RunCompletion. The
    /// counters and the time are checked as in run().
    void advance(std::uint32_t n);
    /// Time, step number and iteration count back to 0; step size, total time and the ring stay.
    void reset() override;
    double getCycleValue() const override { return currentTime; }

    /// The active context's local time while a model sub-steps, else the current time.
    double getTime() const;
    double getTimeStepSize() const { return timeStepSize; }
    /// Checked as in the constructor; a refused value leaves the step size as it was.
    void setTimeStepSize(double dt);
    double getTotalTime() const { return totalTime; }
    /// Checked as in the constructor; a refused value leaves the total time as it was.
    void setTotalTime(double t);
    std::uint32_t getTotalInnerIterations() const { return totalInnerIterations; }
    double getCurrentTimeStep() const { return static_cast<double>(currentTimeStep); }

    void setActiveTimeContext(ModelLocalTimeContext const* context);
    void clearActiveTimeContext(ModelLocalTimeContext const* context);

    /// Records the wall-clock seconds of the step just finished and logs the progress line.
    void logStepProgress(double seconds);

private:
    void step(bool fitLastStep);
    /// The WARNING that counts the steps of a run that reached the cap unconverged, when more than one.
    void reportUnconvergedSteps();
    /// Lets the host stop the run (RunInterrupted) at the boundary of a step.
    void interruptionPoint() const;
    void publishTimeAndStep();

    double currentTime = 0.0;
    std::uint32_t currentTimeStep = 0;
    double timeStepSize;
    double totalTime;
    std::uint32_t totalInnerIterations;
    std::uint32_t iterationCount = 0;
    std::uint32_t unconvergedSteps = 0; // of the present run() or advance()
    std::array<double, 10> stepDurations{};
    std::uint64_t ringHead = 0;
    std::uint64_t ringCount = 0;
    std::shared_ptr<CffTime> timeFunction;
    std::shared_ptr<CffTimeStep> timeStepFunction;
    std::shared_ptr<CffIteration> iterationFunction;
    ModelLocalTimeContext const* activeTimeContext = nullptr; // not owned
};

/// Scope of a model's sub-stepping: opens with the local time at the start of the current step; the
/// owner writes each stage time into `localTime`.
class ModelLocalTimeContext {
public:
    ModelLocalTimeContext(UnsteadyRunner& runner, LocalTimeAware& owner);
    ~ModelLocalTimeContext();
    ModelLocalTimeContext(ModelLocalTimeContext const&) = delete;
    ModelLocalTimeContext& operator=(ModelLocalTimeContext const&) = delete;

    UnsteadyRunner& runner;
    LocalTimeAware& owner;
    double localTime;
};
