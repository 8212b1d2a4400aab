#pragma once
// The electrostatics model: the electric potential φ of −∇·(ε∇φ) = ρ on the volume of its marker, with
// continuous (H1) or discontinuous Galerkin (symmetric interior penalty, κ = 10, σ = −1) elements of one
// order. ε comes from the materials, sources, prescribed potentials, floating conductors, jumps and
// grounding from the conditions. The model owns its space, its potential, its weak-form manager and its
// solver; it publishes six output fields (reports/ElectrostaticOutputFields.hpp).
//
// Forms: every material adds ∫ ε∇φ·∇v on its regions; in the discontinuous formulation the model adds
// the interior-face terms once, with the element-wise permittivity of all materials; then every
// condition adds its forms. clearForms empties the manager, so registering again adds each form once.
#include "Base/Initialization/InitialCondition.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Models/SetupSummary.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Refinement/RefinementTraits.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

class ElectrostaticsMeshRefiner;
class LinearFormTrait;
class WeakFormManager;
namespace fem {
class Coefficient;
class FiniteElementSpace;
} // namespace fem

namespace ostrel::Electromagnetics::Electrostatics {

class ElectrostaticConditionTrait;
class ElectrostaticMaterialTrait;
class ElectrostaticsSolver;

enum class Formulation : std::uint8_t { Continuous = 0, Discontinuous = 1 };

/// The model's unknown.
class GfElectricPotential : public GfVariable {
public:
    using GfVariable::GfVariable;
};

class ElectrostaticsModel : public ModelTrait,
                            public SerializableObject,
                            public MarkerTrait,
                            public AddMaterialsTrait<ElectrostaticMaterialTrait>,
                            public AddConditionsTrait<ElectrostaticConditionTrait>,
                            public OrderRefinementTrait,
                            public RefinementTrait,
                            public DriveTrait {
public:
    static constexpr std::string_view className = "electromagnetics.electrostatics.ElectrostaticsModel";
    /// Interior-penalty parameters of the discontinuous formulation: the symmetric variant, and the
    /// penalty 10 raised to (p + 1)² where that is larger, since below about (p + 1)² the symmetric
    /// method loses coercivity (p = 3 with 10 gives an indefinite system).
    static constexpr double basePenalty = 10.0;
    static constexpr double symmetry = -1.0;
    double getPenalty() const { return std::max(basePenalty, double((order + 1) * (order + 1))); }

    /// An order below 1 (continuous) or below 0 (discontinuous) is refused.
    ElectrostaticsModel(Marker const& marker, int order, Formulation formulation);
    /// Reads "Marker", "Order", "Formulation", "InitialCondition", "Materials", "Conditions", "Solver" and
    /// "MeshRefiner".
    explicit ElectrostaticsModel(Properties const& properties);
    ~ElectrostaticsModel() override;

    // ---- ModelTrait ------------------------------------------------------------------------------------
    void load(Properties const&) override {}
    /// Writes what the properties constructor reads.
    void save(Properties& properties) const override;
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    /// Makes the space, the manager (matrix-free assembly on 3-D meshes only) and the potential.
    bool initialize(Domain const& domain) override;
    std::optional<double> solve() override;
    void registerForms(ModelManager const& manager, bool reinitialize) override;
    /// Drops every form of the weak-form manager.
    void clearForms() override;
    std::string_view getModelName() const override { return "Electrostatics"; }
    std::string_view getName() const override { return className; }
    Marker const& getMarker() const override { return marker; }
    /// Driven by any condition but a ground (a potential that is the constant 0) or a grounded point.
    std::optional<std::string> missingDrive() const override;
    std::string naturalCondition() const override { return "zero normal electric displacement"; }
    /// The materials must cover exactly the marker's attributes; then every condition's issues.
    Validation validate(ValidationContext const& context) const override;
    /// Each connected body of the region needs a fixed potential (bodies tied by a floating conductor or a
    /// potential jump share one).
    Validation validateEveryBodyFixed(ValidationContext const& context) const;
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    void describeState(ostrel::ModelState& state) override;

    // ---- the model's own ----------------------------------------------------------------------------------
    int getOrder() const { return order; }
    Formulation getFormulation() const { return formulation; }
    bool isInitializedSpace() const { return potential != nullptr; }
    /// Both exist only after initialize; before it they throw.
    GfElectricPotential& getElectricPotential() const;
    fem::FiniteElementSpace& getFeSpace() const;
    WeakFormManager& getWeakFormManager() const;
    /// True degrees of freedom of the space; 0 before initialize.
    int numberOfDofs() const;
    ElectrostaticsSolver& getSolver() const;
    /// The adaptive-refinement settings (a new model's: L2 Zienkiewicz–Zhu, fraction 0.8, smoothing in
    /// H(div)). Throws when a restored model was saved without one.
    ElectrostaticsMeshRefiner& getMeshRefiner() const;

    // ---- adaptive refinement ------------------------------------------------------------------------------
    /// Appends the elements the refiner marks on the potential's flux (permittivity-weighted).
    void meshRefinement(fem::Array<fem::Refinement>& marks) const override;
    /// Raises the order of the marked elements; refused where the space cannot vary its order.
    void orderRefinement() const override;
    /// True when the conditions and the model hand their boundary loads and face terms to the
    /// matrix-free assembly as requests (the field's switch on, and the weak-form manager able to
    /// assemble such requests), false when they add ordinary forms.
    static bool recordsMatrixFreeRequests(WeakFormManager const& manager);
    ostrel::Base::Initialization::InitialCondition& getInitialCondition() { return initialCondition; }

    /// Adds ∫ρv on the marker to the model's forms (after initialize).
    void registerSource(Marker const& marker, std::shared_ptr<fem::Coefficient const> density);
    void registerSource(Marker const& marker, std::shared_ptr<LinearFormTrait> const& form);

private:
    Marker marker;
    int order = 1;
    Formulation formulation = Formulation::Continuous;
    std::shared_ptr<ElectrostaticsSolver> solver;
    std::shared_ptr<ElectrostaticsMeshRefiner> meshRefiner;
    std::shared_ptr<fem::FiniteElementSpace> space;
    std::unique_ptr<WeakFormManager> manager;
    std::unique_ptr<GfElectricPotential> potential;
    ostrel::Base::Initialization::InitialCondition initialCondition{0.0};
};

} // namespace ostrel::Electromagnetics::Electrostatics
