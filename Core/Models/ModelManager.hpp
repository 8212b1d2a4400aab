#pragma once
// Owns the physics models of the simulation. It keeps them in the fixed run order of the priority table,
// validates and initialises them in phases so that a model may wait for another one, registers their
// forms, runs one nonlinear iteration over all of them and prints the residual table, forwards time-step,
// reset and mesh-change notifications, keeps every model's residual history and holds the coupling registry
// through which models offer quantities to each other.
#include "Core/ClientServer/ClientServerObject.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelState.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

class CoefficientFunctionManager;

class ModelManager : public SerializableObject, public ClientServerObject, public MeshChangeObserver {
public:
    /// Models may wait for each other during initialisation for at most this many passes.
    static constexpr int maximumPhases = 5;

    ModelManager(std::shared_ptr<CoefficientFunctionManager> coefficients, std::shared_ptr<Domain> domain);
    /// Restores the models only; postRestore supplies the managers and rebuilds the run order.
    explicit ModelManager(Properties const& properties);
    ModelManager(ModelManager const& other);
    ~ModelManager() override;

    /// Adds a model once (pointer identity). A second model of a kind (the same class) is refused, naming
    /// the first: the simulation runs one model of each kind.
    void addModel(std::shared_ptr<ModelTrait> const& model);
    /// Places one model in the run order and lets it provide its couplings and register its functions;
    /// refuses a model whose run slot another model holds.
    void addToContainer(std::shared_ptr<ModelTrait> const& model);
    void postRestore(std::shared_ptr<CoefficientFunctionManager> coefficients,
                     std::shared_ptr<Domain> domain);

    /// Validates and initialises the models not yet initialised; after an edit of an initialised model
    /// (ModelTrait::markChanged) or a model added since, every model again (see ModelTrait).
    void initialize();
    bool isInitialized() const;
    /// True when an initialised model was edited, or a model was added after others were initialised: the
    /// next initialize() rebuilds every model.
    bool needsRebuild() const;
    /// Marks every model of the run order changed.
    void markAllChanged();
    /// True when an initialised model of the run order was edited since (ModelTrait::markChanged).
    bool holdsEditedModel() const;
    /// True when the model is in the run order.
    bool holds(ModelTrait const& model) const;
    /// The display names of the models without a solution for their current settings and, when the next
    /// initialize() rebuilds (needsRebuild), of those edited or added since, comma-separated; empty when
    /// there is none.
    std::string describeOutdatedModels() const;
    /// Solves every model once in solve order. A model whose solve returns is marked solved; one whose solve
    /// throws is marked outdated, unless it refused before it changed its fields (ostrel::SolveRefused).
    void iterate(unsigned iteration);
    /// Starts a time step: the models update their time-step data.
    void newTimeStep(double newTime, double oldTime);
    /// For a runner that gives up a time step (a failure, a refusal, an interrupt) and goes back to the time
    /// of the last finished one: every model that lists its state gets back the state it had when
    /// newTimeStep began (fields, earlier time levels, iterates, whether it was solved), so that taking the
    /// step again gives what the uninterrupted run gives; a model that lists none and was solved since
    /// holds fields of the step not taken and is marked outdated.
    void abandonTimeStep();
    /// The state of every initialised model that lists one, in the order the models were added.
    std::vector<ostrel::StateSnapshot> captureState() const;
    /// Gives each model of the snapshots its state back (the models are matched by name and must be
    /// initialised); `source` names where the state comes from in errors. A snapshot of a model this
    /// manager does not hold, or one that does not fit its model, raises std::runtime_error.
    void restoreState(std::vector<ostrel::StateSnapshot> const& snapshots, std::string_view source);
    void finalizeTimeStep(double time);
    void reset();

    std::vector<std::optional<double>> const& getModelResiduals(std::string_view name) const;
    std::vector<std::pair<std::string, std::vector<std::optional<double>>>> getResiduals() const;
    std::vector<std::string> listModels() const;
    /// Every model added, in the order they were added.
    std::vector<std::shared_ptr<ModelTrait>> const& getAddedModels() const { return models; }

    /// The first model of the run order that is a T; null, or an error when `required`.
    template <class T>
    std::shared_ptr<T> has(bool required) const;
    /// The model of that internal name (`getName`), or else the one `listModels` lists by that name.
    std::shared_ptr<ModelTrait> getModel(std::string_view name) const;
    /// The models in run order (ascending priority).
    std::vector<std::shared_ptr<ModelTrait>> getModelsInRunOrder() const;
    /// The order in which an iteration solves the models: a model that reads another one's output
    /// through the coupling registry comes after it, priority decides the rest. Models that read each
    /// other in a cycle keep their priority order among themselves (and are named in one WARNING).
    std::vector<std::shared_ptr<ModelTrait>> getModelsInSolveOrder() const;

    ostrel::Coupling::CouplingRegistry const& getCouplingRegistry() const { return couplings; }
    std::shared_ptr<CoefficientFunctionManager> const& getCoefficientManager() const { return coefficients; }

    void onMeshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    PropertiesPanel getPropertiesPanel() const override { return PropertiesPanel(""); }
    bool isPropertiesPanelVisible() const override { return false; }

private:
    ModelTrait const* findModel(std::string_view name) const;
    void refuseSecondOfKind(ModelTrait const& model) const;

    std::map<int, std::shared_ptr<ModelTrait>> modelsByPriority;
    std::vector<std::shared_ptr<ModelTrait>> models;
    // Keys view each model's own name, valid because models stay in `models` for the manager's lifetime.
    std::unordered_map<std::string, std::vector<std::optional<double>>>
        residualHistory; // owns its keys: a model may go away
    std::shared_ptr<CoefficientFunctionManager> coefficients;
    std::shared_ptr<Domain> domain;
    ostrel::Coupling::CouplingRegistry couplings;
    // The cycle of coupled models last warned about, so that a run warns once, not every iteration.
    mutable std::string warnedCycle;
    bool rebuildPending = false; // a rebuild began and has not succeeded yet
    // The models whose solve returned since the last newTimeStep (see abandonTimeStep); not owned.
    std::vector<ModelTrait*> solvedInStep;
    // The state of each model that lists one as the current step began (see abandonTimeStep); not owned.
    std::vector<std::pair<ModelTrait*, ostrel::StateSnapshot>> stepStart;
};

template <class T>
std::shared_ptr<T> ModelManager::has(bool required) const {
    for (auto const& [priority, model] : modelsByPriority)
        if (auto found = std::dynamic_pointer_cast<T>(model)) return found;
    if (required)
        throw std::runtime_error(fmt::format("ModelManager: No model of type {} found.", typeid(T).name()));
    return nullptr;
}
