#pragma once
// The wall-distance model: one linear Poisson solve per iteration on an order-1 H1 space,
//     −Δφ = −1 in the model's region,  φ = 0 on the walls,  ∂φ/∂n = 0 on every other boundary,
// whose solution φ (0 on the walls, negative inside, x²/2 − L·x across a slab of thickness L with one
// wall) is published as the scalar coefficient function "WallDistance". Each solve computes the
// correction that takes the field to the solution of the boundary-value problem and reports its size
// relative to the field.
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/WallDistance/conditions/WallConditions.hpp"

#include <memory>
#include <optional>
#include <string_view>

class FeSpaceHOne;
class WeakFormManager;

namespace ostrel::Models::WallDistance {

class GfWallDistance : public GfVariable {
public:
    using GfVariable::GfVariable;
};

class GfWallDistanceResidual : public GfVariable {
public:
    using GfVariable::GfVariable;
};

class WallDistanceModel;

/// "WallDistance": the model's potential.
class CffWallDistance : public CffScalarVariableTrait {
public:
    /// Shares the field (and its space) with the model, so it stays valid after a re-initialisation.
    class CffEngine : public ostrel::FastGridFunctionCoefficient {
    public:
        explicit CffEngine(WallDistanceModel const& model);

    private:
        std::shared_ptr<GfWallDistance const> field;
    };

    /// The model must outlive the function (the model manager and the coefficient manager keep both).
    explicit CffWallDistance(WallDistanceModel const& model) : model(&model) {}
    std::string_view getName() const override { return "WallDistance"; }
    /// The published value is the potential u (Δu = 1, u = 0 on the walls), not a length: m².
    Dimension getDimension() const override { return {2, 0, 0, 0, 0, 0}; }
    /// Refused before the model is initialised.
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    WallDistanceModel const* model; // not owned
};

class WallDistanceModel : public ModelTrait,
                          public SerializableObject,
                          public AddConditionsTrait<WallConditionTrait> {
public:
    static constexpr std::string_view className = "walldistance.WallDistanceModel";

    /// The marker selects the volumes of the computation.
    explicit WallDistanceModel(Marker const& marker);
    /// Reads "Marker" and "Conditions".
    explicit WallDistanceModel(Properties const& properties);
    ~WallDistanceModel() override;

    std::string_view getName() const override { return className; }
    void load(Properties const&) override {}
    /// "ClassName", "Marker", "Conditions" (each condition saving itself), then the object number.
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    bool initialize(Domain const& domain) override;
    void registerForms(ModelManager const&, bool) override;
    /// Drops the registered forms, so that a second registerForms does not add them twice.
    void clearForms() override;
    /// The relative size of this solve's correction: sqrt(Σ c² / Σ φ²).
    std::optional<double> solve() override;
    /// Space, field and forms follow the mesh; the next solve recomputes the field.
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    void describeState(ostrel::ModelState& state) override;
    /// An error when no WallCondition selects a boundary of the mesh: without a wall the problem has
    /// no solution.
    Validation validate(ValidationContext const& context) const override;

    /// Empty before initialize.
    std::shared_ptr<GfWallDistance const> getWallDistance() const { return field; }
    fem::Array<int> const& getAssociatedAttributes() const { return marker.getAssociatedAttributes(); }
    Marker const& getMarker() const { return marker; }

private:
    Marker marker;
    Domain const* domain = nullptr; // not owned; the domain the model was initialised on
    std::unique_ptr<WeakFormManager> manager;
    std::shared_ptr<FeSpaceHOne> space;
    // Shares ownership of the space, so engines handed out keep both alive.
    std::shared_ptr<GfWallDistance> field;
};

} // namespace ostrel::Models::WallDistance
