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

    /// The domain the model was initialised on by a model manager. The model keeps it, and so the mesh
    /// its spaces live on, alive: a model a script still holds after its simulation went away stays
    /// usable, and a manager of another domain can tell it was not initialised for it.
    void keepInitializedDomain(std::shared_ptr<Domain const> domain) {
        initializedDomain = std::move(domain);
    }
    Domain const* getInitializedDomain() const { return initializedDomain.get(); }

private:
    bool initialized = false;
    std::shared_ptr<Domain const> initializedDomain;
};
