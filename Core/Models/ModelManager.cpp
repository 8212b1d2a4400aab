/*
 * Keeps the models of a simulation in two containers, a list in the order they were added and a
 * map with one run slot per priority, and drives them through setup, solving and time steps. Setup
 * validates, initialises in phases, registers forms and sets start solutions; each iteration then
 * solves in an order derived from the reads held by the coupling registry. A time step opens with
 * snapshots of the initialised models, which abandoning the step puts back. The solved and
 * outdated marks set on the way decide whether a model's solution may be read.
 */
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/NonlinearConvergence.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Serialization/Serialization.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Models/ModelPriority.hpp"
#include "Core/Models/SetupSummary.hpp"
#include "Core/Models/ResidualPrinter.hpp"
#include "Core/Models/SolveError.hpp"
#include "Core/Models/TimeStepUpdateTrait.hpp"
#include "Core/Simulation.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

namespace {
bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<ModelManager>("ModelManager");

// A solve that failed below a model (in the linear algebra) is named after the model it was for.
template <class Call>
auto attributedTo(ModelTrait const& model, Call&& call) {
    // Exceptions of other types pass through unchanged, so iterate can still tell a SolveRefused
    // from a failure. The renamed error leaves as a plain runtime_error, which iterate treats as a
    // solve that failed part-way.
    try {
        return call();
    } catch (ostrel::UnattributedSolveError const& error) {
        throw std::runtime_error(
            fmt::format("{} model ({}): {}", model.getModelName(), model.getName(), error.what()));
    }
}

// Only the main process prints, so a parallel run shows each row once. The flush makes a row
// visible as soon as its iteration ends, even when the output is buffered.
void printLine(std::string const& line) {
    if (!Machine::isMainProcess() || !ResidualPrinter::isShown()) return;
    std::cout << line << '\n';
    std::cout.flush();
}
} // namespace

ModelManager::ModelManager(std::shared_ptr<CoefficientFunctionManager> coefficients_,
                           std::shared_ptr<Domain> domain_)
    : SerializableObject("ModelManager"), coefficients(std::move(coefficients_)), domain(std::move(domain_)) {
    // The domain is given a bare pointer to this manager, which is why the destructor has to
    // withdraw it.
    if (domain) domain->setMeshChangeObserver(this);
}

// Restores the model list alone. Domain, coefficients, run slots and couplings stay empty until
// postRestore fills them, and initialize throws while there is no domain.
ModelManager::ModelManager(Properties const& properties)
    : SerializableObject("ModelManager", properties),
      models(Serialization::restoreList<ModelTrait>(properties, "Models")) {}

// The copy shares the model objects; it is nobody's mesh-change observer.
ModelManager::ModelManager(ModelManager const& other)
    : SerializableObject(other), ClientServerObject(), MeshChangeObserver(other),
      modelsByPriority(other.modelsByPriority), models(other.models), residualHistory(other.residualHistory),
      coefficients(other.coefficients), domain(other.domain), couplings(other.couplings),
      rebuildPending(other.rebuildPending) {}

ModelManager::~ModelManager() {
    // Another manager may have registered with the same domain since; its registration must
    // survive this one's end.
    if (domain && domain->getMeshChangeObserver() == this) domain->setMeshChangeObserver(nullptr);
}

// Two models are of one kind when their names map to the same priority, because the priority is
// the key of the run slot. Offering the object that already holds the slot is accepted.
void ModelManager::refuseSecondOfKind(ModelTrait const& model) const {
    int const priority = ModelPriority::getPriority(model.getName());
    auto const existing = modelsByPriority.find(priority);
    if (existing == modelsByPriority.end() || existing->second.get() == &model) return;
    ModelTrait const& first = *existing->second;
    // A second model of a kind would take the first one's run slot: the first would keep its reports
    // and fields while only the second runs. One model of a kind holds every region, material,
    // condition and coil of the simulation.
    std::string const gather = model.getName() == std::string_view("electromagnetic.ExcitationCoilModel")
                                   ? "add every coil to the first one (add_coil_specification)"
                                   : "give the first one every material and condition instead";
    throw std::runtime_error(fmt::format(
        "ModelManager: the simulation already holds a {} model ({}, ID {}); a second one (ID {}) would "
        "replace it in the run while the first keeps its reports and fields. A simulation runs one model "
        "of each kind: {}, or use a new simulation for the second.",
        first.getModelName(), first.getName(), first.getUniqueId(), model.getUniqueId(), gather));
}

void ModelManager::addToContainer(std::shared_ptr<ModelTrait> const& model) {
    refuseSecondOfKind(*model);
    int const priority = ModelPriority::getPriority(model->getName());
    auto const existing = modelsByPriority.find(priority);
    // After the check above an occupied slot can only hold this same model, so previous is either
    // null or the model itself.
    ModelTrait const* previous = existing == modelsByPriority.end() ? nullptr : existing->second.get();
    // The run slot is taken only once the registry accepted the model, so a rejected model leaves no
    // empty slot behind.
    couplings.replace(previous, *model);
    modelsByPriority[priority] = model;
    if (coefficients)
        coefficients->registerOwnedBy(model, [&] { model->registerCoefficientFunctions(*coefficients); });
}

// Adding the same object twice does nothing. A model that was initialised elsewhere is refused
// before any container changes.
void ModelManager::addModel(std::shared_ptr<ModelTrait> const& model) {
    if (std::find(models.begin(), models.end(), model) != models.end()) return;
    // Its spaces, variables and forms belong to another mesh; initialisation skips initialised models.
    if (model->isInitialized() && model->getInitializedDomain() &&
        model->getInitializedDomain() != domain.get())
        throw std::runtime_error(fmt::format(
            "ModelManager: the model '{}' was initialised in another simulation (or before a load replaced "
            "the domain) and works on that mesh; create a new model for this simulation.",
            model->getModelName()));
    // This comes before the list grows, so a model refused as the second of its kind is neither
    // listed nor saved.
    addToContainer(model);
    models.push_back(model);
}

// Completes a manager restored from a document. The couplings and run slots are derived data: both
// are emptied and built again from the model list, so two different models of one priority in that
// list throw here as they would in addModel.
void ModelManager::postRestore(std::shared_ptr<CoefficientFunctionManager> coefficients_,
                               std::shared_ptr<Domain> domain_) {
    coefficients = std::move(coefficients_);
    domain = std::move(domain_);
    if (domain) domain->setMeshChangeObserver(this);
    couplings = ostrel::Coupling::CouplingRegistry();
    modelsByPriority.clear();
    for (auto const& model : models)
        addToContainer(model);
}

// Brings every model to a state that can be solved. It may be called before each run: when all
// models are initialised and none was edited, nothing is pending and it returns early. The order
// of the stages matters, since forms are registered only when all models are initialised, and
// start solutions are set only when all forms exist.
void ModelManager::initialize() {
    PerformanceTracker const scope("ModelManager::initialize");
    if (!domain)
        throw std::runtime_error(
            "ModelManager: no domain to initialize the models on; a restored manager needs "
            "postRestore first.");
    // The topology of the domain's mesh; without a mesh the context carries none, and models that
    // need one say so in their validation.
    std::optional<MeshTopology> topology;
    // The context keeps a pointer into this optional, so the topology has to live as long as the
    // context does.
    if (domain->getMesh()) topology.emplace(*domain->getMesh()->getParMesh());
    ValidationContext const context{topology ? &*topology : nullptr, *this};

    // An edit after initialisation (or a model added since) rebuilds every model: coupled models hold each
    // other's fields and sources, so only a rebuild of all of them in the usual phases gives what a fresh
    // simulation built the same way gives.
    if (needsRebuild()) {
        // The names are gathered before the loop below clears the initialised marks; afterwards
        // every model would count as added.
        std::string edited;
        for (auto const& [priority, model] : modelsByPriority)
            if (model->isChanged() || !model->isInitialized())
                edited += (edited.empty() ? "" : ", ") + std::string(model->getModelName());
        Logger::log(Verbosity::INFO,
                    fmt::format("ModelManager: {} changed or added since the models were initialized; "
                                "validating and initializing every model again.",
                                edited));
        for (auto const& [priority, model] : modelsByPriority) {
            model->markSolutionOutdated();
            model->setInitialized(false);
        }
        // Until a rebuild succeeds (validation may refuse it), the models keep forms of the last one.
        rebuildPending = true;
    }

    // Pending holds either all models or none: a mix of initialised and uninitialised models makes
    // needsRebuild true, and the block above then resets them all. The later stages rely on this
    // when they clear and register forms for the pending models only.
    std::vector<std::shared_ptr<ModelTrait>> pending;
    for (auto const& [priority, model] : modelsByPriority)
        if (!model->isInitialized()) pending.push_back(model);

    // All models are validated before the first one is initialised, so one exception reports the
    // errors of all of them together and no initialisation has begun when it is thrown.
    Validation collected;
    for (auto const& model : pending) {
        Logger::log(Verbosity::INFO, fmt::format("validating model domain: {}", model->getName()));
        collected.append(model->validate(context));
    }
    // Warnings are logged before the throw below, so they are seen even when errors stop the
    // initialisation.
    for (auto const& issue : collected.issues)
        if (issue.severity == Validation::warning) Logger::log(Verbosity::WARNING, issue.message);
    collected.throw_if_not_ok("ModelManager: validation errors");
    if (pending.empty()) return;

    // A model that returns false is asked again in the next phase, when others may be ready. If A
    // comes first and returns false until B is initialised, phase 1 completes only B, phase 2
    // completes A, and the loop ends there.
    for (int phase = 1; phase <= maximumPhases; ++phase) {
        bool progress = false;
        bool finished = true;
        for (auto const& model : pending) {
            if (model->isInitialized()) continue;
            Logger::log(Verbosity::INFO,
                        fmt::format("Initializing model (phase {}): {}", phase, model->getName()));
            // Names this model as the reader while it initialises. The reads the registry holds,
            // each with a consumer and a provider, later fix the solve order.
            ostrel::Coupling::CouplingRegistry::ConsumerScope const reading(couplings, model.get());
            if (attributedTo(*model, [&] { return model->initialize(*domain); })) {
                model->setInitialized(true);
                // addModel compares this domain with its own to refuse a model that works on
                // another mesh.
                model->keepInitializedDomain(domain);
                progress = true;
            } else
                finished = false;
        }
        if (finished) break;
        // A whole phase in which no model got ready means the rest wait for each other or for
        // something that is not there, so the loop stops here rather than use up the remaining
        // phases.
        if (!progress) {
            std::string stalled;
            for (auto const& model : pending)
                if (!model->isInitialized())
                    stalled += (stalled.empty() ? "" : ", ") + std::string(model->getName());
            throw std::runtime_error(
                "ModelManager: cyclic or unmet model-initialization dependency; stalled models: " + stalled);
        }
    }
    // Reached with an uninitialised model only when every phase made some progress and the phases
    // still ran out.
    for (auto const& model : pending)
        if (!model->isInitialized())
            throw std::runtime_error(
                fmt::format("ModelManager: model '{}' did not initialize within {} phases", model->getName(),
                            maximumPhases));

    // Models initialised again may keep forms of their own or of other models (sources registered into
    // them): all go before any model registers again, so no form is added twice.
    if (rebuildPending)
        for (auto const& model : pending)
            model->clearForms();
    using Reading = ostrel::Coupling::CouplingRegistry::ConsumerScope;
    for (auto const& model : pending) {
        Reading const reading(couplings, model.get());
        model->registerForms(*this, false);
    }
    // Once the forms hold every source (coils register theirs with the magnetic models here).
    if (domain->getMesh())
        for (auto const& model : pending)
            log_setup_summary(*model, *domain->getMesh()->getParMesh());
    // Any model can ask for the forms to be built again once it has set its start solution.
    bool rebuild = false;
    for (auto const& model : pending) {
        Reading const reading(couplings, model.get());
        // The call stands on the left of the "or" on purpose: with the operands swapped, the first
        // model to return true would keep all later ones from setting their start solution.
        rebuild = model->initializeSolution() || rebuild;
    }
    // One request rebuilds the forms of all models, since a model may have registered sources into
    // another's forms. Clearing them all before the first registers again keeps those sources from
    // being lost or doubled.
    if (rebuild) {
        for (auto const& model : pending)
            model->clearForms();
        for (auto const& model : pending) {
            Reading const reading(couplings, model.get());
            model->registerForms(*this, true);
        }
    }
    // The edit marks go only after every stage has succeeded. If a stage throws, an edited model
    // stays marked as changed.
    for (auto const& model : pending)
        model->clearChanged();
    // A throw further up leaves this flag set. After a refused validation no model is initialised,
    // so needsRebuild returns false on the next call, and only this flag then makes the old forms
    // go.
    rebuildPending = false;
}

// Counts edits made after initialisation only. Once initialize has begun a rebuild, the models are
// no longer initialised and their own outdated marks take over.
bool ModelManager::holdsEditedModel() const {
    return std::any_of(modelsByPriority.begin(), modelsByPriority.end(), [](auto const& entry) {
        return entry.second->isChanged() && entry.second->isInitialized();
    });
}

// Compares addresses, not names, so a model of the same name from another simulation is not held.
bool ModelManager::holds(ModelTrait const& model) const {
    return std::any_of(modelsByPriority.begin(), modelsByPriority.end(),
                       [&](auto const& entry) { return entry.second.get() == &model; });
}

// Lists the models that have no current solution or that cause a rebuild, separated by commas, and
// gives an empty text when there are none. An unedited model with a current solution is left out,
// although a rebuild would outdate it too.
std::string ModelManager::describeOutdatedModels() const {
    // Models never initialised (a simulation just built or loaded) are no change: they start from scratch.
    bool const rebuild = needsRebuild();
    std::string names;
    for (auto const& [priority, model] : modelsByPriority)
        if (!model->hasCurrentSolution() || (rebuild && (model->isChanged() || !model->isInitialized())))
            names += (names.empty() ? "" : ", ") + std::string(model->getModelName());
    return names;
}

// Marks every model as edited, so that the next initialize rebuilds all of them if at least one
// was initialised.
void ModelManager::markAllChanged() {
    for (auto const& [priority, model] : modelsByPriority)
        model->markChanged();
}

// Does nothing when there is no simulation or the simulation has no model manager.
void mark_simulation_models_changed() {
    if (!Simulation::hasInstance()) return;
    if (ModelManager* manager = Simulation::getInstance()->getModelManager()) manager->markAllChanged();
}

// False before the first initialisation, when no model is initialised, and false when all are
// initialised and unedited. With one initialised model and one just added it is true, because an
// uninitialised model counts as edited here.
bool ModelManager::needsRebuild() const {
    bool anyInitialized = false;
    bool anyEdited = false;
    for (auto const& [priority, model] : modelsByPriority) {
        anyInitialized = anyInitialized || model->isInitialized();
        anyEdited = anyEdited || model->isChanged() || !model->isInitialized();
    }
    return anyInitialized && anyEdited;
}

// True for a manager without models as well, since no entry contradicts it.
bool ModelManager::isInitialized() const {
    return std::all_of(modelsByPriority.begin(), modelsByPriority.end(),
                       [](auto const& entry) { return entry.second->isInitialized(); });
}

// Solves every model once, records its residual and prints one table row. The models must be
// initialised before. If a solve throws, the iteration ends there: models solved earlier keep
// their new results, and no row is printed.
void ModelManager::iterate(unsigned iteration) {
    PerformanceTracker const scope("ModelManager::iterate");
    Logger::log(Verbosity::INFO, fmt::format("Iterating models at {}.", iteration));

    // A nonlinear model's column names the tolerance its change is held against.
    std::vector<std::string> owned;
    for (auto const& [priority, model] : modelsByPriority) {
        if (!model->showResidual()) continue;
        auto const* trait = dynamic_cast<NonlinearConvergenceTrait const*>(model.get());
        std::optional<double> const tolerance = trait ? trait->nonlinearToleranceShown() : std::nullopt;
        // A tolerance of 0.000001 is shown as "(tol 1e-06)" behind the model's name.
        owned.push_back(tolerance ? fmt::format("{} (tol {:.0e})", model->getModelName(), *tolerance)
                                  : std::string(model->getModelName()));
    }
    // The views point into the strings of owned, which must therefore neither change nor go away
    // while the titles are in use.
    std::vector<std::string_view> titles(owned.begin(), owned.end());
    ResidualPrinter const printer(titles);
    // The header comes back every 25 iterations. As rows are numbered from one, it stands above
    // rows 1, 26, 51 and so on.
    if (iteration % 25 == 0) printLine(printer.getHeader());

    // Solved in coupled order; the residual table keeps its columns in priority order.
    std::unordered_map<ModelTrait const*, std::optional<double>> results;
    for (auto const& model : getModelsInSolveOrder()) {
        PerformanceTracker const modelScope(std::string(model->getName()) + "::iterate");
        ostrel::Coupling::CouplingRegistry::ConsumerScope const reading(couplings, model.get());
        std::optional<double> residual;
        try {
            residual = attributedTo(*model, [&] { return model->solve(); });
        } catch (ostrel::SolveRefused const&) {
            // Refused before it changed anything: the fields of the last solve stay readable.
            throw;
        } catch (...) {
            // A solve that fails part-way leaves fields that are no solution.
            model->markSolutionOutdated();
            throw;
        }
        model->markSolved();
        // A step can iterate several times, but each model is noted once. abandonTimeStep uses the
        // list to find models that were solved in the step and have no snapshot.
        if (std::find(solvedInStep.begin(), solvedInStep.end(), model.get()) == solvedInStep.end())
            solvedInStep.push_back(model.get());
        // The history is keyed by the internal name and gets one entry per solve, an empty one
        // included when the model reports no residual.
        residualHistory[std::string(model->getName())].push_back(residual);
        results[model.get()] = residual;
    }
    std::vector<std::optional<double>> row;
    // The same loop and filter as for the titles above, so each value lands under its own column
    // whatever order the models were solved in.
    for (auto const& [priority, model] : modelsByPriority)
        if (model->showResidual()) row.push_back(results[model.get()]);
    printLine(printer.getRow(iteration + 1, row));
}

// Places the models one by one, providers before their readers where the reads allow it, and
// otherwise by priority. With the priority order A, B, C and A reading C, A waits: B is placed
// first, then C, then A. The order is worked out anew on each call, so it follows changes in the
// recorded reads.
std::vector<std::shared_ptr<ModelTrait>> ModelManager::getModelsInSolveOrder() const {
    std::vector<std::shared_ptr<ModelTrait>> remaining = getModelsInRunOrder();
    auto const& reads = couplings.reads();
    auto running = [&](ModelTrait const* model) {
        return modelsByPriority.end() !=
               std::find_if(modelsByPriority.begin(), modelsByPriority.end(),
                            [&](auto const& entry) { return entry.second.get() == model; });
    };
    // A model reads itself in a cycle when following the reads from it leads back to it.
    auto inCycle = [&](ModelTrait const* model) {
        // Walks from a provider to its readers. The reached list lets each model be visited once,
        // so the walk also ends when it runs into a cycle that does not contain the model asked
        // about.
        std::vector<ModelTrait const*> reached{model}, todo{model};
        while (!todo.empty()) {
            ModelTrait const* provider = todo.back();
            todo.pop_back();
            for (auto const& read : reads) {
                if (read.provider != provider || !running(read.consumer)) continue;
                // This test has to precede the one on reached: the model is in that list from the
                // start, so its return would otherwise go unnoticed. It also makes a read whose
                // consumer and provider are the same model a cycle of one.
                if (read.consumer == model) return true;
                if (std::find(reached.begin(), reached.end(), read.consumer) == reached.end()) {
                    reached.push_back(read.consumer);
                    todo.push_back(read.consumer);
                }
            }
        }
        return false;
    };
    // A model counts as placed as soon as it has left the remaining list.
    auto placed = [&](ModelTrait const* model) {
        return std::none_of(remaining.begin(), remaining.end(),
                            [&](auto const& other) { return other.get() == model; });
    };
    // Whether `model` still waits for a running provider that has not been placed.
    auto waits = [&](ModelTrait const* model) {
        return std::any_of(reads.begin(), reads.end(), [&](auto const& read) {
            return read.consumer == model && running(read.provider) && !placed(read.provider);
        });
    };
    std::vector<std::shared_ptr<ModelTrait>> ordered;
    while (!remaining.empty()) {
        // The first model in priority order that waits for nobody; when every remaining model waits,
        // some read each other in a cycle: the first of those in priority order goes, with the previous
        // iteration's result of the models it waits for.
        auto next = std::find_if(remaining.begin(), remaining.end(),
                                 [&](auto const& model) { return !waits(model.get()); });
        // A model that merely reads from a cycle also waits but should not go first. With A
        // reading B, and B and C reading each other, all three wait: B is chosen rather than A,
        // then A, whose provider is now placed, and then C.
        if (next == remaining.end())
            next = std::find_if(remaining.begin(), remaining.end(),
                                [&](auto const& model) { return inCycle(model.get()); });
        // If every remaining model waits for another remaining one, some of them form a cycle, so
        // the search above finds one. This line only keeps the end iterator from being
        // dereferenced.
        if (next == remaining.end()) next = remaining.begin();
        // The pointer is copied before the erase, which invalidates the iterator.
        ordered.push_back(*next);
        remaining.erase(next);
    }

    std::vector<ModelTrait const*> cycle;
    for (auto const& model : ordered)
        if (inCycle(model.get())) cycle.push_back(model.get());
    std::string members;
    for (auto const* model : cycle)
        members += (members.empty() ? "'" : ", '") + std::string(model->getModelName()) + "'";
    // The method runs in every iteration, so the warning is given only when the list of names
    // differs from the last one. An empty list is remembered too, so a cycle that disappears and
    // comes back is reported again.
    if (members == warnedCycle) return ordered;
    warnedCycle = members;
    if (cycle.empty()) return ordered;
    std::string quantities;
    auto const within = [&](ModelTrait const* model) {
        return std::find(cycle.begin(), cycle.end(), model) != cycle.end();
    };
    // Only reads with both ends in the list are named. Separate cycles share one message.
    for (auto const& read : reads)
        if (within(read.consumer) && within(read.provider))
            quantities +=
                fmt::format("{}'{}' reads the {} of '{}'", quantities.empty() ? "" : "; ",
                            read.consumer->getModelName(), read.quantity, read.provider->getModelName());
    Logger::log(Verbosity::WARNING,
                "ModelManager: the models {} read each other's output ({}), so no order lets each of them "
                "see the others' result of the same iteration: they run in priority order, and a model "
                "reads the previous iteration's result of those after it. Use more iterations (steady "
                "runner) or more inner iterations per step (unsteady runner) until the coupled result "
                "settles.",
                members, quantities);
    return ordered;
}

// Opens a time step. The snapshots are taken before any model learns the new time, so that they
// hold the state the step started from.
void ModelManager::newTimeStep(double newTime, double oldTime) {
    solvedInStep.clear();
    stepStart.clear();
    for (auto const& [priority, model] : modelsByPriority) {
        if (!model->isInitialized()) continue;
        ostrel::ModelState state;
        model->describeState(state);
        // The snapshot also records whether the fields were a current solution at this point, so a
        // rollback can restore that mark. A model with an empty state gets no snapshot.
        if (!state.empty())
            stepStart.emplace_back(model.get(),
                                   state.capture(std::string(model->getName()), model->hasCurrentSolution()));
    }
    // Every model is told of the new time, including those not initialised, which were skipped
    // above.
    for (auto const& [priority, model] : modelsByPriority)
        model->updateTimeStep(newTime, oldTime);
    TimeStepUpdateTrait::callAll();
}

// Takes the models back to the start of the step in two passes. A failure in one model is logged
// instead of thrown, so the others are still taken back.
void ModelManager::abandonTimeStep() {
    // The mesh first (a step's motion moved or re-meshed it), so that every state goes back onto the mesh
    // it was taken on.
    for (auto const& [priority, model] : modelsByPriority) {
        if (!model->isInitialized()) continue;
        try {
            model->undoTimeStep();
        } catch (std::exception const& error) {
            Logger::log(Verbosity::WARNING,
                        fmt::format("ModelManager: {} could not undo the step not taken: {}",
                                    model->getName(), error.what()));
        }
    }
    for (auto const& [priority, model] : modelsByPriority) {
        auto const start = std::find_if(stepStart.begin(), stepStart.end(),
                                        [&](auto const& entry) { return entry.first == model.get(); });
        if (start != stepStart.end() && model->isInitialized()) {
            try {
                // The state is described afresh, because the model's storage may have changed
                // during the step.
                ostrel::ModelState state;
                model->describeState(state);
                state.restore(start->second, "ModelManager: rolling back the step not taken");
                // The mark goes back to what it was at the start of the step: a model that was
                // outdated then stays outdated, even if it was solved in between.
                if (start->second.solved)
                    model->markSolved();
                else
                    model->markSolutionOutdated();
                continue;
            } catch (std::exception const& error) {
                // The model changed its storage during the step (a mesh change): it cannot go back.
                Logger::log(Verbosity::WARNING,
                            fmt::format("{}; its fields stay those of the step not taken.", error.what()));
                model->markSolutionOutdated();
                continue;
            }
        }
        // Reached only by models that have no snapshot to return to or are not initialised. If
        // they were solved in the step, their fields belong to a time that was not reached;
        // otherwise their mark stays as it is.
        if (std::find(solvedInStep.begin(), solvedInStep.end(), model.get()) != solvedInStep.end())
            model->markSolutionOutdated();
    }
    // With both lists empty, a second call has no states left to restore.
    solvedInStep.clear();
    stepStart.clear();
}

// Collects the states in the order the models were added, leaving out uninitialised models and
// those that describe no state. Each snapshot carries the internal name, by which restoreState
// finds its model.
std::vector<ostrel::StateSnapshot> ModelManager::captureState() const {
    std::vector<ostrel::StateSnapshot> snapshots;
    for (auto const& model : models) {
        if (!model->isInitialized()) continue;
        ostrel::ModelState state;
        model->describeState(state);
        if (state.empty()) continue;
        snapshots.push_back(state.capture(std::string(model->getName()), model->hasCurrentSolution()));
    }
    return snapshots;
}

// The models must be initialised first, as the state goes into storage they already have.
// Snapshots are applied one after the other, so a throw leaves the earlier ones restored. Models
// without a snapshot are not touched.
void ModelManager::restoreState(std::vector<ostrel::StateSnapshot> const& snapshots,
                                std::string_view source) {
    for (auto const& snapshot : snapshots) {
        // The internal name is enough to identify a model: two models of one name would share a
        // priority, and the second would have been refused.
        auto const found = std::find_if(models.begin(), models.end(), [&](auto const& model) {
            return model->getName() == snapshot.model;
        });
        if (found == models.end())
            throw std::runtime_error(
                fmt::format("{}: the state is of the model {}, which the simulation does not "
                            "hold",
                            source, snapshot.model));
        ModelTrait& model = **found;
        if (!model.isInitialized())
            throw std::runtime_error(fmt::format(
                "{}: the model {} could not be initialised to take its state", source, snapshot.model));
        ostrel::ModelState state;
        model.describeState(state);
        state.restore(snapshot, source);
        if (snapshot.solved)
            model.markSolved();
        else
            model.markSolutionOutdated();
    }
}

void ModelManager::finalizeTimeStep(double time) {
    for (auto const& [priority, model] : modelsByPriority)
        model->finalizeTimeStep(time);
}

// Drops the residual history but keeps the models and their run slots. Until the next solve,
// getModelResiduals throws for every name.
void ModelManager::reset() {
    residualHistory.clear();
    for (auto const& [priority, model] : modelsByPriority)
        model->reset();
}

ModelTrait const* ModelManager::findModel(std::string_view name) const {
    // The internal name first, as the residual table and saved documents use it; then the name
    // `listModels` and `getResiduals` show, so that every name the manager lists can be asked for.
    for (auto const& [priority, model] : modelsByPriority)
        if (model->getName() == name) return model.get();
    // Internal models are skipped here, so they can be found by their internal name only.
    for (auto const& [priority, model] : modelsByPriority)
        if (!model->isInternal() && model->getModelName() == name) return model.get();
    return nullptr;
}

// Accepts either name of a model. The result is a reference into the history, so later solves add
// to it, and reset removes what it refers to.
std::vector<std::optional<double>> const& ModelManager::getModelResiduals(std::string_view name) const {
    auto found = residualHistory.find(std::string(name));
    // The history knows internal names only; a displayed name is translated through findModel
    // first.
    if (found == residualHistory.end())
        if (auto const* model = findModel(name)) found = residualHistory.find(std::string(model->getName()));
    if (found == residualHistory.end())
        throw std::runtime_error(fmt::format("ModelManager: No residuals found for model {}", name));
    return found->second;
}

// Pairs displayed names with residuals in the order the models were added. A shown model that has
// not been solved yet makes getModelResiduals throw, so this is for use after an iteration.
std::vector<std::pair<std::string, std::vector<std::optional<double>>>> ModelManager::getResiduals() const {
    std::vector<std::pair<std::string, std::vector<std::optional<double>>>> result;
    for (auto const& model : models)
        if (!model->isInternal() && model->showResidual())
            result.emplace_back(std::string(model->getModelName()), getModelResiduals(model->getName()));
    return result;
}

std::vector<std::string> ModelManager::listModels() const {
    std::vector<std::string> names;
    for (auto const& model : models)
        if (!model->isInternal()) names.emplace_back(model->getModelName());
    return names;
}

std::shared_ptr<ModelTrait> ModelManager::getModel(std::string_view name) const {
    // findModel returns a bare pointer; the loop looks up the shared pointer that belongs to it,
    // so the caller shares ownership of the model.
    if (auto const* found = findModel(name))
        for (auto const& [priority, model] : modelsByPriority)
            if (model.get() == found) return model;
    throw std::runtime_error(fmt::format("ModelManager: No model with name {} found.", name));
}

// Returns a copy of the slots' pointers. getModelsInSolveOrder depends on that, as it erases
// entries from its list while it places them.
std::vector<std::shared_ptr<ModelTrait>> ModelManager::getModelsInRunOrder() const {
    std::vector<std::shared_ptr<ModelTrait>> ordered;
    ordered.reserve(modelsByPriority.size());
    for (auto const& [priority, model] : modelsByPriority)
        ordered.push_back(model);
    return ordered;
}

// Uninitialised models are passed over, as they have nothing on the old mesh yet and will
// initialise on the mesh the domain then has. For events other than Replace the solution mark is
// left to the model's own meshChange.
void ModelManager::onMeshChange(MeshChangeEvent event, MeshChangeContext const& context) {
    for (auto const& [priority, model] : modelsByPriority)
        if (model->isInitialized()) {
            model->meshChange(event, context);
            // A replaced mesh carries none of the fields over: they are no solution until the next solve.
            if (event == MeshChangeEvent::Replace) model->markSolutionOutdated();
        }
}

// Nothing is left to read here: the constructor taking the properties has already restored the
// models.
void ModelManager::load(Properties const&) {}

// Writes the models in the order they were added. Run slots and couplings are not written, since
// postRestore derives them from this list.
void ModelManager::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    nlohmann::json list = nlohmann::json::array();
    for (auto const& model : models) {
        // Each model writes into properties of its own, so equal keys of two models do not
        // collide.
        Properties child;
        model->save(child);
        // A saved model is re-created by its class name: one that does not write it is refused here,
        // by name, rather than leaving a document that cannot be loaded.
        if (!child.getJson().is_object() || !child.hasKey("ClassName"))
            throw std::runtime_error(
                fmt::format("ModelManager: the model '{}' ({}) saves no \"ClassName\", so the "
                            "document could not be loaded again",
                            model->getModelName(), model->getName()));
        list.push_back(child.getJson());
    }
    properties.save("Models", list);
    ClientServerObject::save(properties);
}

// Throws unless the fields may be read as a solution. The model's own mark decides first; failing
// that, an edited model in the same simulation is enough. The mark itself is not changed.
void ModelTrait::requireSolution() const {
    bool outdated = solutionOutdated;
    // An edit of any model of the simulation outdates the coupled fields of all of them (the next run
    // rebuilds every model).
    if (!outdated && Simulation::hasInstance())
        if (ModelManager const* manager = Simulation::getInstance()->getModelManager())
            outdated = manager->holdsEditedModel() && manager->holds(*this);
    if (!outdated) return;
    throw std::runtime_error(
        fmt::format("{} '{}' has no solution for the current settings; run the simulation", getModelKind(),
                    getModelName()));
}

// Meant to run before an edit takes effect: it passes silently while the model belongs to its
// simulation and throws once a load has replaced it.
void ModelTrait::refuseEditOnceReplaced() const {
    if (!replacedByLoad) return;
    throw std::runtime_error(
        fmt::format("{} '{}': this model no longer belongs to a simulation ({}), so an edit "
                    "would reach nothing; edit the loaded simulation's model, from "
                    "get_model_manager().get_model(...)",
                    getModelKind(), getModelName(), Simulation::replacedByLoad));
}

// Gives the part of the internal name behind the last dot: "electromagnetic.ExcitationCoilModel"
// becomes "ExcitationCoilModel". A name without a dot is returned whole.
std::string ModelTrait::getModelKind() const {
    std::string_view const name = getName();
    auto const dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

Validation Validation::Error(std::string message) {
    return Validation{{Issue{error, std::move(message)}}};
}

Validation Validation::Warning(std::string message) {
    return Validation{{Issue{warning, std::move(message)}}};
}

void Validation::append(Validation const& other) {
    issues.insert(issues.end(), other.issues.begin(), other.issues.end());
}

// Warnings alone do not throw, and they are left out of the message, so the caller has to report
// them itself. Each error adds a line of its own below the title, in the order the issues were
// appended.
void Validation::throw_if_not_ok(std::string_view title) const {
    if (std::none_of(issues.begin(), issues.end(), [](Issue const& i) { return i.severity == error; }))
        return;
    std::string message(title);
    for (auto const& issue : issues)
        if (issue.severity == error) message += "\n[error] " + issue.message;
    throw std::runtime_error(message);
}
