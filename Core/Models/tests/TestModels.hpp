#pragma once
// A configurable model for exercising the model manager and the runners: it records every call it
// receives in a shared journal, initialises when its gate allows, and returns scripted residuals.
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_models {

using Journal = std::vector<std::string>;

class TestModel : public ModelTrait, public SerializableObject {
public:
    /// `name` must be a model name of the priority table; `display` is the residual column title.
    TestModel(std::string name, std::string display,
              std::shared_ptr<Journal> journal = std::make_shared<Journal>());
    /// Restoring constructor: the class name read from "ClassName" becomes the model's name.
    explicit TestModel(Properties const& properties);

    std::string_view getName() const override { return name; }
    std::string_view getModelName() const override { return display; }
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    void provideCouplings(ostrel::Coupling::CouplingRegistry& registry) const override;
    bool initialize(Domain const& domain) override;
    bool initializeSolution() override;
    void updateTimeStep(double newTime, double oldTime) override;
    void finalizeTimeStep(double time) override;
    std::optional<double> solve() override;
    void reset() override;
    void registerForms(ModelManager const& manager, bool rebuild) override;
    void clearForms() override;
    bool showResidual() const override { return showsResidual; }
    bool isInternal() const override { return internal; }
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    Validation validate(ValidationContext const& context) const override;
    void save(Properties& properties) const override;

    std::string name;
    std::string display;
    std::shared_ptr<Journal> journal;
    std::function<bool()> ready = [] { return true; };                  ///< gate of initialize()
    std::function<std::optional<double>()> residual;                    ///< result of solve(); empty: none
    std::function<void(ostrel::Coupling::CouplingRegistry&)> couplings; ///< what provideCouplings offers
    std::function<void()> onSolve;                                      ///< runs inside solve()
    std::function<void()> onUpdate;                                     ///< runs inside updateTimeStep()
    std::function<void(ModelManager const&)> onForms;                   ///< runs inside registerForms()
    Validation issues;
    bool wantsRebuild = false;
    bool showsResidual = true;
    bool internal = false;
};

/// The one model name of the priority table whose later model waits for an earlier one: waits until
/// `other` is initialised.
inline std::function<bool()> waitFor(std::shared_ptr<TestModel> const& other) {
    std::weak_ptr<TestModel> const weak = other;
    return [weak] { return weak.lock()->isInitialized(); };
}

} // namespace testing_models
