#pragma once
// The core-loss model: a post-processing model that solves nothing. It keeps core-loss materials and
// publishes "Core Loss Density" (W/m³), at every point the law of the material whose region holds it
// (the later material where two claim an attribute) and NaN where no material does. At initialisation it
// writes 2 into the eddy-current-suppression field on its materials' regions (eddy currents stay there:
// only the value 1 suppresses them). It acts on the domain of the simulation's time-harmonic magnetic
// model, which must exist when the loss is evaluated. Saved as "ClassName" and "Materials".
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Modules/CoreLoss/CoreLossMaterialTrait.hpp"

#include <string_view>

namespace ostrel::Electromagnetics::CoreLoss {

class CoreLossModel : public ModelTrait,
                      public SerializableObject,
                      public AddMaterialsTrait<CoreLossMaterialTrait> {
public:
    static constexpr std::string_view className = "electromagnetic.CoreLossModel";

    CoreLossModel();
    /// Reads "Materials" when present (a list of material objects; older documents have none).
    explicit CoreLossModel(Properties const& properties);

    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    bool initialize(Domain const&) override { return true; }
    /// Marks the materials' regions with 2 in the eddy-current-suppression field; returns false.
    bool initializeSolution() override;
    std::optional<double> solve() override { return std::nullopt; }
    std::string_view getName() const override { return className; }
    bool showResidual() const override { return false; }
    /// The marker of the simulation's time-harmonic magnetic model (refused without one).
    Marker const& getMarker() const;
};

/// "Core Loss Density" of a core-loss model.
class CffCoreLoss : public CffScalarVariableTrait {
public:
    class CffEngine;
    explicit CffCoreLoss(CoreLossModel const& model) : model(model) {}
    std::string_view getName() const override { return "Core Loss Density"; }
    Dimension getDimension() const override { return {-1, 1, -3, 0, 0, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    CoreLossModel const& model;
};

} // namespace ostrel::Electromagnetics::CoreLoss
