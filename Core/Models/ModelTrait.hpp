#pragma once
// The physics-model interface as the model manager drives it, the validation result a model reports about
// its domain, and the context of a validation pass.
#include "Core/ClientServer/ClientServerObject.hpp"
#include "Core/Serialization/NameTrait.hpp"
#include "Core/Mesh/MeshChange.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CoefficientFunctionManager;
class Domain;
class MeshTopology;
class ModelManager;
namespace ostrel::Coupling {
class CouplingRegistry;
}
namespace ostrel {
class ModelState;
}

/// Issues found while validating models: errors stop initialisation, warnings are logged.
class Validation {
public:
    struct Issue {
        std::uint8_t severity; ///< 1 error, 0 warning
        std::string message;
    };
    static constexpr std::uint8_t error = 1;
    static constexpr std::uint8_t warning = 0;

    static Validation Error(std::string message);
    static Validation Warning(std::string message);

    void append(Validation const& other);
    /// Throws std::runtime_error with the title and one "\n[error] ..." line per error; warnings are ignored.
    void throw_if_not_ok(std::string_view title) const;

    std::vector<Issue> issues;
};

/// What a model's validate() works with: the topology of the pass (null while the domain holds no mesh)
/// and the manager itself.
struct ValidationContext {
    MeshTopology const* topology; // not owned
    ModelManager const& manager;
};

class ValidationTrait {
public:
    virtual ~ValidationTrait() = default;
    virtual Validation validate(ValidationContext const&) const { return {}; }
};

class MeshChangeTrait {
public:
    virtual ~MeshChangeTrait() = default;
    virtual void meshChange(MeshChangeEvent, MeshChangeContext const&) {}
};

class ModelTrait : public ClientServerObject,
                   public NameTrait,
                   public MeshChangeTrait,
                   public ValidationTrait {
public:
    ~ModelTrait() override = default;

    virtual void registerCoefficientFunctions(CoefficientFunctionManager& manager) = 0;
    virtual void provideCouplings(ostrel::Coupling::CouplingRegistry&) const {}
    /// True when initialised, false when something it needs is not initialised yet.
    virtual bool initialize(Domain const& domain) = 0;
    /// True asks the manager to rebuild the forms.
    virtual bool initializeSolution() { return false; }
    virtual void updateTimeStep(double, double) {}
    virtual void finalizeTimeStep(double) {}
    /// The residual of this solve, or empty.
    virtual std::optional<double> solve() = 0;
    virtual void reset() {}
    virtual void registerForms(ModelManager const&, bool) {}
    virtual void clearForms() {}
    /// Display name: the residual-table column title.
    virtual std::string_view getModelName() const { return getName(); }
    virtual bool showResidual() const { return true; }
    virtual bool isInitialized() const { return initialized; }
    virtual void setInitialized(bool on) { initialized = on; }
    virtual bool isInternal() const { return false; }
    /// Lists the model's state (see ModelState.hpp): every field and number its next solve or step
    /// starts from that its settings do not give back. Called on an initialised model; the views are
    /// used at once. A model that lists nothing is started from its initial fields after a load, and
    /// only marked outdated when a step it was solved in is given up.
    virtual void describeState(ostrel::ModelState&) {}
    /// Puts back what updateTimeStep of a step that is not taken changed besides the listed state (a mesh
    /// its bodies moved or re-meshed, a motion's place and speed), so that the step can be taken again as
    /// if it never began. Called on every initialised model before their states are restored.
    virtual void undoTimeStep() {}
    /// A client's edit goes through the model's own checks and, once taken, rebuilds the model at the
    /// next run (markChanged), as the same edit from a script does.
    void update(Properties const& changes) override {
        ClientServerObject::update(changes);
        auto const& body = changes.getJson();
        if (body.is_object() && body.size() > (body.contains("ID") ? 1u : 0u)) markChanged();
    }

    // ---- edits between runs -----------------------------------------------------------------------------
    // How a model takes part: every edit that changes what the model computes (its materials, conditions,
    // sources or settings) calls markChanged(). The material and condition lists (AddMaterialsTrait,
    // AddConditionsTrait) do it for every model; a model's own setters (a frequency, a coil, a setting that
    // enters its forms or spaces) call it themselves. Values that coefficients read live at every
    // evaluation (a coil current, a time function) need no mark. The next ModelManager::initialize() (every
    // run(), advance() and initialize()) then validates and initialises every model again and registers all
    // forms anew, as a fresh simulation built the same way would: coupled models hold each other's fields
    // and sources, so all of them are rebuilt, and their fields start again from their initial conditions.
    // A model added after the others were initialised counts as an edit too.
    void markChanged() {
        refuseEditOnceReplaced();
        changed = true;
        // Before its first initialisation a model has no fields to outdate.
        if (isInitialized()) solutionOutdated = true;
    }
    /// Throws, naming the load, when a load replaced the simulation this model belonged to: the loaded
    /// simulation holds models of its own, and an edit of this one would reach nothing. Edits call it
    /// before they change anything.
    void refuseEditOnceReplaced() const;
    /// Called by the load that replaced the simulation holding this model.
    void markReplacedByLoad() { replacedByLoad = true; }
    bool isChanged() const { return changed; }
    void clearChanged() { changed = false; }

    // ---- whether the fields answer the current settings --------------------------------------------------
    // An edit (markChanged) or a re-initialisation leaves a model's fields describing settings it no longer
    // has (or the zero field of a new space) until its next solve. The model manager marks a model solved
    // when its solve() returns, and outdated when it throws, unless it threw ostrel::SolveRefused (refused
    // before it changed a field: the last solve stays readable); a time step that is given up outdates the
    // models solved during it (ModelManager::abandonTimeStep). Reports, probes and circuit quantities call
    // requireSolution() on each model they read (CoefficientFunctionManager::requireSolution does it by
    // function name for the functions a model registered), which raises instead of returning such a field as
    // a result. A model that zeroes or invalidates its fields itself (a mesh change it cannot transfer) calls
    // markSolutionOutdated().
    bool hasCurrentSolution() const { return !solutionOutdated; }
    void markSolutionOutdated() { solutionOutdated = true; }
    void markSolved() { solutionOutdated = false; }
    /// Throws "<kind> '<name>' has no solution for the current settings; run the simulation" while the
    /// model's fields are outdated, or while another model of the current simulation is edited (coupled
    /// fields all answer the old settings until the next run rebuilds them).
    void requireSolution() const;
    /// The kind named in messages: the last dotted part of getName() ("ElectrostaticsModel").
    virtual std::string getModelKind() const;

    /// The domain the model was initialised on by a model manager. The model keeps it, and so the mesh
    /// its spaces live on, alive: a model a script still holds after its simulation went away stays
    /// usable, and a manager of another domain can tell it was not initialised for it.
    void keepInitializedDomain(std::shared_ptr<Domain const> domain) {
        initializedDomain = std::move(domain);
    }
    Domain const* getInitializedDomain() const { return initializedDomain.get(); }

private:
    bool initialized = false;
    bool changed = false;
    bool solutionOutdated = false;
    bool replacedByLoad = false;
    std::shared_ptr<Domain const> initializedDomain;
};

/// For setters of objects that models hold and read when they build their forms (a material's eddy-current
/// switch): marks every model of the current simulation changed, so that the next run rebuilds them (see
/// ModelTrait::markChanged). Without a simulation it does nothing.
void mark_simulation_models_changed();
