#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Serialization.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/Assert.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Events/EventManager.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Server/StepLock.hpp"

#include <mutex>
#include "Core/Simulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {
bool const registered = Serialization::registerClass<UnsteadyRunner>("UnsteadyRunner");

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
} // namespace

UnsteadyRunner::UnsteadyRunner(double totalTime, double timeStepSize, std::uint32_t totalInnerIterations)
    : SerializableObject("UnsteadyRunner"), timeStepSize(timeStepSize), totalTime(totalTime),
      totalInnerIterations(totalInnerIterations), timeFunction(std::make_shared<CffTime>(0.0)),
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

void UnsteadyRunner::registerCoefficientFunctions(CoefficientFunctionManager& manager) {
    manager.registerCff(timeFunction);
    manager.registerCff(timeStepFunction);
    manager.registerCff(iterationFunction);
}

void UnsteadyRunner::initialize() {
    Logger::log(Verbosity::DEBUG, "Initializing...");
    Simulation::getInstance()->getModelManager()->initialize();
}

void UnsteadyRunner::publishTimeAndStep() {
    timeFunction->setValue(currentTime);
    timeStepFunction->setValue(static_cast<double>(currentTimeStep));
}

void UnsteadyRunner::step(bool fitLastStep) {
    // Server requests land between time steps, never inside one.
    std::lock_guard stepLock(StepLock::instance());
    auto& simulation = *Simulation::getInstance();
    auto& models = *simulation.getModelManager();
    auto& events = *simulation.getEventManager();

    ++currentTimeStep;
    auto const start = std::chrono::steady_clock::now();
    // A step that would pass the total time is shortened, and one that would leave less than a
    // hundred-thousandth of a step before it is lengthened, so the run ends exactly at the total time.
    if (fitLastStep && totalTime - timeStepSize - currentTime < timeStepSize * 1e-5)
        timeStepSize = totalTime - currentTime;
    double const oldTime = currentTime;
    currentTime = oldTime + timeStepSize;
    publishTimeAndStep();
    if (fitLastStep) iterationFunction->setValue(iterationCount);
    models.newTimeStep(currentTime, oldTime);
    for (std::uint32_t i = 0; i < totalInnerIterations; ++i) {
        Logger::log(Verbosity::INFO, fmt::format("Running Iteration: {}.", i));
        iterationFunction->setValue(iterationCount);
        models.iterate(iterationCount);
        events.fire(Event::Kind::Iteration);
        ++iterationCount;
    }
    models.finalizeTimeStep(currentTime);
    events.fire(Event::Kind::TimeStep);
    auto const elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    logStepProgress(static_cast<double>(elapsed.count()) / 1e9);
}

void UnsteadyRunner::run() {
    Logger::log(Verbosity::DEFAULT, "Starting unsteady simulation.");
    publishTimeAndStep();
    iterationFunction->setValue(iterationCount);
    auto& simulation = *Simulation::getInstance();
    simulation.initialize();
    simulation.getModelManager()->initialize();
    if (currentTimeStep == 0) simulation.getModelManager()->finalizeTimeStep(currentTime);
    // A step size that is not positive would never reach the total time.
    if (currentTime < totalTime && !(timeStepSize > 0.0))
        throw std::runtime_error(fmt::format(
            "UnsteadyRunner: the time step size must be positive to reach the total time {}, got {}.",
            totalTime, timeStepSize));
    while (currentTime < totalTime)
        step(true);
    simulation.getEventManager()->fire(Event::Kind::RunCompletion);
}

void UnsteadyRunner::advance(std::uint32_t n) {
    Logger::log(Verbosity::DEFAULT, fmt::format("Advancing unsteady simulation by `{}` steps.", n));
    publishTimeAndStep();
    auto& simulation = *Simulation::getInstance();
    simulation.initialize();
    simulation.getModelManager()->initialize();
    if (currentTimeStep == 0) simulation.getModelManager()->finalizeTimeStep(currentTime);
    for (std::uint32_t i = 0; i < n; ++i)
        step(false);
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

    std::string bar;
    double const filled = std::round(fraction * 20.0);
    for (int j = 0; j < 20; ++j)
        bar += j < filled ? "\u2588" : "\u2591";
    double const decimals = std::ceil(-std::log10(timeStepSize));
    int const precision = std::isfinite(decimals) && decimals > 0.0 ? static_cast<int>(decimals) : 0;

    Logger::log(Verbosity::DEFAULT,
                fmt::format("Progress: [{}] {:5.1f}%  t={:.{}f}/{:g} s  \u0394t={:g}  ETA {}", bar,
                            fraction * 100.0, currentTime, precision, totalTime, timeStepSize,
                            formatRemaining(average * remainingSteps)));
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
