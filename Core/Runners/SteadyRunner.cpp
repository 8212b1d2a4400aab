#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Events/EventManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/NonlinearConvergence.hpp"
#include "Core/Runners/RunInterrupt.hpp"
#include "Core/Server/StepLock.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include "Core/Simulation.hpp"

namespace {
bool const OSTREL_UNIQUE_NAME(registeredSteady) = Serialization::registerClass<SteadyRunner>("SteadyRunner");

std::uint64_t meshStamp(Simulation const& simulation) {
    Domain const* domain = simulation.getDomain();
    if (!domain || !domain->hasMesh()) return 0;
    return domain->getMesh()->getTimeStamp().value();
}
// A steady runner of no iterations would run nothing and leave every field at its initial value.
std::uint32_t checkedTotalIterations(std::uint32_t count, std::string_view what) {
    if (count == 0)
        throw ApplicationException(
            "SteadyRunner: {} must be at least 1, got 0: a run of no iterations solves "
            "nothing and leaves every field at its initial value",
            what);
    return count;
}
} // namespace

SteadyRunner::SteadyRunner(std::uint32_t totalIterations)
    : SerializableObject("SteadyRunner"),
      totalIterations(checkedTotalIterations(totalIterations, "the total number of iterations")),
      currentIteration(0), iterationFunction(std::make_shared<CffIteration>(0)) {}

SteadyRunner::SteadyRunner(Properties const& properties)
    : SerializableObject("SteadyRunner", properties), totalIterations(0), currentIteration(0) {
    properties.load(totalIterations, "TotalIterations");
    properties.load(currentIteration, "CurrentIteration");
    checkedTotalIterations(totalIterations, "the saved \"TotalIterations\"");
    iterationFunction = std::make_shared<CffIteration>(currentIteration);
}

void SteadyRunner::load(Properties const&) {}

void SteadyRunner::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("TotalIterations", totalIterations);
    properties.save("CurrentIteration", currentIteration);
}

void SteadyRunner::registerCoefficientFunctions(CoefficientFunctionManager& manager) {
    publish_run_state(manager, iterationFunction);
}

void SteadyRunner::initialize() {
    Logger::log(Verbosity::DEBUG, "Initializing...");
    iterationFunction->setValue(currentIteration);
    Simulation::current("SteadyRunner.initialize").getModelManager()->initialize();
}

void SteadyRunner::run() {
    auto& simulation = Simulation::current("SteadyRunner.run");
    auto& models = *simulation.getModelManager();
    bool const finished = (currentIteration >= totalIterations || convergedEarly) && totalIterations > 0;
    // Results of a finished run describe the mesh and the settings they were computed with. After the mesh
    // changed, or a model was edited or added since (its frequency, materials, conditions, sources: the next
    // initialisation rebuilds the models, which then have no solution), a run that only completed would leave
    // no result or an old one: the run iterates again from 0, as a fresh simulation with the change would.
    // Asked before the initialisation below, which takes the edit in.
    std::string const outdated = finished ? models.describeOutdatedModels() : "";
    simulation.initialize();
    auto& events = *simulation.getEventManager();
    if (finished && solvedMeshStamp != 0 && meshStamp(simulation) != solvedMeshStamp) {
        Logger::log(Verbosity::INFO,
                    "SteadyRunner: the mesh changed since the last run; iterating again from 0.");
        currentIteration = 0;
        convergedEarly = false;
    } else if (!outdated.empty()) {
        Logger::log(Verbosity::INFO,
                    fmt::format("SteadyRunner: {} changed since the last run (no solution for the current "
                                "settings); iterating again from 0.",
                                outdated));
        currentIteration = 0;
        convergedEarly = false;
    }
    // Otherwise a finished runner stays finished: say so, and how to go on.
    if (convergedEarly && totalIterations > 0)
        Logger::log(Verbosity::WARNING,
                    fmt::format("SteadyRunner: the run is finished (its models converged in {} of at most {} "
                                "iterations) and nothing changed since, so run() does nothing; to run again "
                                "call reset() on the simulation or set a new runner.",
                                currentIteration, totalIterations));
    else if (currentIteration >= totalIterations && totalIterations > 0)
        Logger::log(Verbosity::WARNING,
                    fmt::format("SteadyRunner: the run is finished ({} of {} iterations done) and nothing "
                                "changed since, so run() does nothing; to run again call reset() on the "
                                "simulation or set a new runner (advance(n) performs n more iterations).",
                                currentIteration, totalIterations));
    iterationFunction->setValue(currentIteration);
    models.initialize();
    std::uint32_t const first = currentIteration;
    // The total is a cap: the run ends once its models have converged.
    while (currentIteration < totalIterations && !convergedEarly) {
        interruptionPoint();
        // Server requests land between iterations, never inside one.
        std::lock_guard step(StepLock::instance());
        iterationFunction->setValue(currentIteration);
        models.iterate(currentIteration);
        events.fire(Event::Kind::Iteration);
        ++currentIteration;
        noteMeshSolved();
        convergedEarly = models_converged(models);
    }
    if (currentIteration > first) warn_unconverged_models(models, totalIterations);
    events.fire(Event::Kind::RunCompletion);
}

void SteadyRunner::advance(std::uint32_t n) {
    auto& simulation = Simulation::current("SteadyRunner.advance");
    // The counters are 32-bit: refuse what would wrap them instead of numbering iterations from 0 again.
    if (n > std::numeric_limits<std::uint32_t>::max() - currentIteration)
        throw ApplicationException(
            "SteadyRunner.advance: {} more iterations after iteration {} exceed the iteration counter's "
            "limit of {}",
            n, currentIteration, std::numeric_limits<std::uint32_t>::max());
    if (currentIteration + n > totalIterations) totalIterations = currentIteration + n;
    simulation.initialize();
    auto& models = *simulation.getModelManager();
    auto& events = *simulation.getEventManager();
    models.initialize();
    // n is a cap as well: once the models have converged, further iterations would change nothing.
    for (std::uint32_t i = 0; i < n && !(i > 0 && models_converged(models)); ++i) {
        interruptionPoint();
        std::lock_guard step(StepLock::instance());
        ++currentIteration;
        iterationFunction->setValue(currentIteration);
        // A failed iteration is not counted: the counter stays at the last iteration done.
        try {
            models.iterate(currentIteration);
        } catch (...) {
            --currentIteration;
            iterationFunction->setValue(currentIteration);
            throw;
        }
        events.fire(Event::Kind::Iteration);
        noteMeshSolved();
    }
    Logger::log(Verbosity::DEFAULT, "Stopping criterion reached!");
}

void SteadyRunner::interruptionPoint() const {
    ostrel::runners::checkForInterrupt(fmt::format("after iteration {}", currentIteration));
}

void SteadyRunner::noteMeshSolved() {
    solvedMeshStamp = meshStamp(Simulation::current("SteadyRunner"));
}

void SteadyRunner::reset() {
    currentIteration = 0;
    convergedEarly = false;
}
