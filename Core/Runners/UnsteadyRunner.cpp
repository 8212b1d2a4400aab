#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Assert.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Events/EventManager.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/NonlinearConvergence.hpp"
#include "Core/Runners/RunInterrupt.hpp"
#include "Core/Server/StepLock.hpp"

#include <mutex>
#include "Core/Simulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {
bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<UnsteadyRunner>("UnsteadyRunner");

std::string formatRemaining(double estimate) {
    if (!(estimate >= 0.0) || std::isinf(estimate)) return "?";
    auto const total = static_cast<std::uint64_t>(std::round(estimate));
    std::uint64_t const days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60,
                        seconds = total % 60;
    if (total >= 86400) return fmt::format("{}d:{}h:{}m:{}s", days, hours, minutes, seconds);
    if (total >= 3600) return fmt::format("{}h:{}m:{}s", hours, minutes, seconds);
    if (total >= 60) return fmt::format("{}m:{}s", minutes, seconds);
    return fmt::format("{}s", seconds);
}

constexpr std::uint32_t counterLimit = std::numeric_limits<std::uint32_t>::max();

// The times a run can end with. A step size must be a normal positive number: a subnormal one is
// lost when added to any time worth simulating.
double checkedTotalTime(double t, std::string_view what) {
    if (!std::isfinite(t) || t < 0.0)
        throw ApplicationException("UnsteadyRunner: {} must be a finite number of at least 0, got {}", what,
                                   t);
    return t;
}

double checkedStepSize(double dt, std::string_view what) {
    if (!std::isfinite(dt) || !(dt >= std::numeric_limits<double>::min()))
        throw ApplicationException("UnsteadyRunner: {} must be a finite number of at least {}, got {}", what,
                                   std::numeric_limits<double>::min(), dt);
    return dt;
}

// A step of no inner iterations would advance the time without solving.
std::uint32_t checkedInnerIterations(std::uint32_t inner, std::string_view what) {
    if (inner == 0)
        throw ApplicationException(
            "UnsteadyRunner: {} must be at least 1, got 0: a time step of no inner iterations "
            "advances the time without solving and leaves every field at its initial value",
            what);
    return inner;
}

// n steps of `inner` iterations each on top of the counters must fit the 32-bit counters.
void checkCounters(double steps, std::uint32_t inner, std::uint32_t currentStep, std::uint32_t iterations) {
    if (steps > static_cast<double>(counterLimit - currentStep) ||
        steps * static_cast<double>(inner) > static_cast<double>(counterLimit - iterations))
        throw ApplicationException(
            "UnsteadyRunner: {} more steps of {} inner iterations after step {} (iteration "
            "{}) exceed the step and iteration counters' limit of {}; use a larger time "
            "step size or a shorter total time",
            steps, inner, currentStep, iterations, counterLimit);
}
} // namespace

UnsteadyRunner::UnsteadyRunner(double totalTime, double timeStepSize, std::uint32_t totalInnerIterations)
    : SerializableObject("UnsteadyRunner"), timeStepSize(checkedStepSize(timeStepSize, "the time step size")),
      totalTime(checkedTotalTime(totalTime, "the total time")),
      totalInnerIterations(checkedInnerIterations(totalInnerIterations, "the number of inner iterations")),
      timeFunction(std::make_shared<CffTime>(0.0)),
      timeStepFunction(std::make_shared<CffTimeStep>(timeStepSize)),
      iterationFunction(std::make_shared<CffIteration>(0)) {}

UnsteadyRunner::UnsteadyRunner(Properties const& properties)
    : SerializableObject("UnsteadyRunner", properties), timeStepSize(0.0), totalTime(0.0),
      totalInnerIterations(0) {
    properties.load(totalTime, "TotalTime");
    properties.load(timeStepSize, "TimeStepSize");
    properties.load(totalInnerIterations, "TotalInnerIterations");
    properties.load(currentTime, "CurrentTime");
    properties.load(currentTimeStep, "CurrentTimeStep");
    properties.load(iterationCount, "IterationCount");
    checkedTotalTime(totalTime, "the saved \"TotalTime\"");
    checkedStepSize(timeStepSize, "the saved \"TimeStepSize\"");
    checkedTotalTime(currentTime, "the saved \"CurrentTime\"");
    checkedInnerIterations(totalInnerIterations, "the saved \"TotalInnerIterations\"");
    timeFunction = std::make_shared<CffTime>(currentTime);
    timeStepFunction = std::make_shared<CffTimeStep>(timeStepSize);
    iterationFunction = std::make_shared<CffIteration>(iterationCount);
}

void UnsteadyRunner::load(Properties const&) {}

void UnsteadyRunner::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("TotalTime", totalTime);
    properties.save("TimeStepSize", timeStepSize);
    properties.save("TotalInnerIterations", totalInnerIterations);
    properties.save("CurrentTime", currentTime);
    properties.save("CurrentTimeStep", currentTimeStep);
    properties.save("IterationCount", iterationCount);
}

void UnsteadyRunner::setTimeStepSize(double dt) {
    timeStepSize = checkedStepSize(dt, "the time step size");
}

void UnsteadyRunner::setTotalTime(double t) {
    totalTime = checkedTotalTime(t, "the total time");
}

void UnsteadyRunner::registerCoefficientFunctions(CoefficientFunctionManager& manager) {
    publish_run_state(manager, timeFunction);
    publish_run_state(manager, timeStepFunction);
    publish_run_state(manager, iterationFunction);
}

void UnsteadyRunner::initialize() {
    Logger::log(Verbosity::DEBUG, "Initializing...");
    Simulation::current("UnsteadyRunner.initialize").getModelManager()->initialize();
}

void UnsteadyRunner::publishTimeAndStep() {
    timeFunction->setValue(currentTime);
    timeStepFunction->setValue(static_cast<double>(currentTimeStep));
}

void UnsteadyRunner::step(bool fitLastStep) {
    // Server requests land between time steps, never inside one.
    std::lock_guard stepLock(StepLock::instance());
    auto& simulation = Simulation::current("UnsteadyRunner.step");
    auto& models = *simulation.getModelManager();
    auto& events = *simulation.getEventManager();

    auto const started = std::chrono::steady_clock::now();
    // A step that would pass the total time is shortened, and one that would leave less than a
    // hundred-thousandth of a step before it is lengthened, so the run ends exactly at the total time.
    double const sizeBefore = timeStepSize;
    if (fitLastStep && totalTime - timeStepSize - currentTime < timeStepSize * 1e-5)
        timeStepSize = totalTime - currentTime;
    double const oldTime = currentTime;
    double const newTime = oldTime + timeStepSize;
    // Far from 0 a small step is lost in rounding; such a loop would never end.
    if (!(newTime > oldTime) || !std::isfinite(newTime))
        throw ApplicationException(
            "UnsteadyRunner: a time step of {} does not advance the time {} (the sum is "
            "{}); use a time step size that is larger relative to the time",
            timeStepSize, oldTime, newTime);
    checkCounters(1.0, totalInnerIterations, currentTimeStep, iterationCount);
    // A step that fails or is refused (or interrupted) before its models finished it is not taken: the
    // time, the counters and the published values go back to where the step started, so that the
    // runner's time is always the time of the fields, and a later run takes the step again.
    struct Start {
        double time, stepSize;
        std::uint32_t step, iterations;
    } const start{oldTime, sizeBefore, currentTimeStep, iterationCount};
    try {
        ++currentTimeStep;
        currentTime = newTime;
        publishTimeAndStep();
        if (fitLastStep) iterationFunction->setValue(iterationCount);
        models.newTimeStep(currentTime, oldTime);
        for (std::uint32_t i = 0; i < totalInnerIterations; ++i) {
            if (i > 0)
                ostrel::runners::checkForInterrupt(
                    fmt::format("during step {} (t = {:g}); the step is not taken, t = {:g}", currentTimeStep,
                                currentTime, oldTime));
            Logger::log(Verbosity::INFO, fmt::format("Running Iteration: {}.", i));
            iterationFunction->setValue(iterationCount);
            models.iterate(iterationCount);
            events.fire(Event::Kind::Iteration);
            ++iterationCount;
            // The inner iterations are a cap: the step ends once its models have converged.
            if (models_converged(models)) break;
        }
        if (totalInnerIterations > 0 && count_unconverged_models(models) > 0) {
            // One WARNING per run and model, at the first step that reached the cap; the run's end counts
            // the others.
            if (unconvergedSteps++ == 0)
                warn_unconverged_models(models, totalInnerIterations,
                                        fmt::format("in step {} (t = {:g} s)", currentTimeStep, currentTime));
        }
        models.finalizeTimeStep(currentTime);
    } catch (...) {
        // Models solved during the step hold fields of a step that is not taken.
        models.abandonTimeStep();
        currentTime = start.time;
        timeStepSize = start.stepSize;
        currentTimeStep = start.step;
        iterationCount = start.iterations;
        publishTimeAndStep();
        iterationFunction->setValue(iterationCount);
        throw;
    }
    events.fire(Event::Kind::TimeStep);
    auto const elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    logStepProgress(static_cast<double>(elapsed.count()) / 1e9);
}

void UnsteadyRunner::run() {
    auto& simulation = Simulation::current("UnsteadyRunner.run");
    Logger::log(Verbosity::DEFAULT, "Starting unsteady simulation.");
    publishTimeAndStep();
    iterationFunction->setValue(iterationCount);
    // The step size is positive (checked wherever it is set), so the steps are counted before the
    // first one: a run that would wrap the counters is refused before it starts.
    if (currentTime < totalTime)
        checkCounters(std::floor((totalTime - currentTime) / timeStepSize), totalInnerIterations,
                      currentTimeStep, iterationCount);
    // A finished runner stays finished; say so, since its results may no longer answer the models'
    // settings (an edit since), which their reports then refuse to read.
    if (!(currentTime < totalTime) && currentTimeStep > 0)
        Logger::log(
            Verbosity::WARNING,
            fmt::format("UnsteadyRunner: the run is finished (t = {:g} s of the total time {:g} s), so "
                        "run() does nothing; to run again call reset() on the simulation or set a new "
                        "runner (set_total_time or advance(n) go on in time).",
                        currentTime, totalTime));
    simulation.initialize();
    simulation.getModelManager()->initialize();
    if (currentTimeStep == 0) simulation.getModelManager()->finalizeTimeStep(currentTime);
    unconvergedSteps = 0;
    while (currentTime < totalTime) {
        interruptionPoint();
        step(true);
    }
    reportUnconvergedSteps();
    simulation.getEventManager()->fire(Event::Kind::RunCompletion);
}

void UnsteadyRunner::advance(std::uint32_t n) {
    auto& simulation = Simulation::current("UnsteadyRunner.advance");
    Logger::log(Verbosity::DEFAULT, fmt::format("Advancing unsteady simulation by `{}` steps.", n));
    publishTimeAndStep();
    checkCounters(static_cast<double>(n), totalInnerIterations, currentTimeStep, iterationCount);
    simulation.initialize();
    simulation.getModelManager()->initialize();
    if (currentTimeStep == 0) simulation.getModelManager()->finalizeTimeStep(currentTime);
    unconvergedSteps = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        interruptionPoint();
        step(false);
    }
    reportUnconvergedSteps();
}

void UnsteadyRunner::reportUnconvergedSteps() {
    if (unconvergedSteps > 1)
        Logger::log(Verbosity::WARNING,
                    fmt::format("UnsteadyRunner: {} steps of this run reached the cap of {} inner iterations "
                                "with a model unconverged (the first one is named above).",
                                unconvergedSteps, totalInnerIterations));
    unconvergedSteps = 0;
}

// Between steps only: a step stopped half-way would leave the time advanced over fields that were
// never finished for it.
void UnsteadyRunner::interruptionPoint() const {
    ostrel::runners::checkForInterrupt(fmt::format("after step {} (t = {:g})", currentTimeStep, currentTime));
}

void UnsteadyRunner::reset() {
    currentTime = 0.0;
    currentTimeStep = 0;
    iterationCount = 0;
}

double UnsteadyRunner::getTime() const {
    return activeTimeContext ? activeTimeContext->localTime : currentTime;
}

void UnsteadyRunner::setActiveTimeContext(ModelLocalTimeContext const* context) {
    assert_with_message(
        activeTimeContext == nullptr,
        "UnsteadyRunner: a local-time context is already active; only one model may sub-step at a "
        "time.");
    activeTimeContext = context;
}

void UnsteadyRunner::clearActiveTimeContext(ModelLocalTimeContext const* context) {
    if (activeTimeContext == context) activeTimeContext = nullptr;
}

void UnsteadyRunner::logStepProgress(double seconds) {
    stepDurations[ringHead] = seconds;
    ringHead = (ringHead + 1) % stepDurations.size();
    ringCount = std::min<std::uint64_t>(ringCount, 9) + 1;
    double sum = 0.0;
    for (std::uint64_t i = 0; i < ringCount; ++i)
        sum += stepDurations[i];
    double const average = sum / static_cast<double>(ringCount);

    double fraction = 1.0;
    if (totalTime > 0.0) fraction = std::clamp(currentTime / totalTime, 0.0, 1.0);
    double remainingSteps = 0.0;
    if (timeStepSize > 0.0) remainingSteps = std::ceil(std::max(totalTime - currentTime, 0.0) / timeStepSize);

    double const decimals = std::ceil(-std::log10(timeStepSize));
    int const precision = std::isfinite(decimals) && decimals > 0.0 ? static_cast<int>(decimals) : 0;
    std::string const state =
        fmt::format("{:5.1f}%  t={:.{}f}/{:g} s  \u0394t={:g}  ETA {}", fraction * 100.0, currentTime,
                    precision, totalTime, timeStepSize, formatRemaining(average * remainingSteps));

    // The bar is for the eye on a terminal; a file or a pipe gets the same line without it.
    if (!Logger::outputIsTerminal()) {
        Logger::log(Verbosity::DEFAULT, "Progress: " + state);
        return;
    }
    std::string bar;
    double const filled = std::round(fraction * 20.0);
    for (int j = 0; j < 20; ++j)
        bar += j < filled ? "\u2588" : "\u2591";
    Logger::log(Verbosity::DEFAULT, fmt::format("Progress: [{}] {}", bar, state));
}

ModelLocalTimeContext::ModelLocalTimeContext(UnsteadyRunner& runner, LocalTimeAware& owner)
    : runner(runner), owner(owner), localTime(runner.getTime() - runner.getTimeStepSize()) {
    runner.setActiveTimeContext(this);
    owner.setTimeContext(this);
}

ModelLocalTimeContext::~ModelLocalTimeContext() {
    owner.setTimeContext(nullptr);
    runner.clearActiveTimeContext(this);
}
