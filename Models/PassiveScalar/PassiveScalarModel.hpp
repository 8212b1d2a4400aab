#pragma once
// The passive-scalar transport model: one scalar c in a discontinuous space of the chosen order on the
// whole mesh, carried by the velocities of its advection conditions, diffused by the diffusivities of
// its materials, fed by sources and held weakly at prescribed boundary values, over the model's
// region. Dofs of elements outside the region are never changed.
//
// Forms (all in the first field of the model's manager):
//   per material        −∫ D ∇c·∇v over its elements
//   per model           the symmetric interior-penalty face terms with −D element-wise, on the interior
//                       faces of the region (when it has materials)
//   per advection       +∫ c q·∇v over its elements
//   per model           the upwind trace −⟨(q·n) c_up, [v]⟩ on the interior faces of the region and the
//                       outflow −⟨max(q·n, 0) c, v⟩ where the region ends (when it advects)
//   per source          +∫ s v
//   per value condition the boundary penalty terms with −D, their load with +D, and the inflow load
//                       ⟨max(−q·n, 0) u_D, v⟩ when the model advects
//   implicit unsteady   the unit mass over the whole space (mass system)
// Unsteady runs: each solve advances from the state at the start of the step (so inner iterations
// repeat the same step), explicitly (SSP-RK3 on partial assembly) or implicitly (backward Euler, MUMPS).
// Steady runs solve −K c = b directly on assembled matrices.
// The model assumes a still mesh: on a mesh whose nodes move in place (rigid-body motion, morphing) the
// scalar's values ride on the moving nodes, with no mesh-velocity term, and it says so once (WARNING).
// Explicit steps above the stability estimate are refused before they are taken; steady problems without
// a solution (no transport, insulated diffusion, advection without outflow) are refused before a solve.
#include "Base/Initialization/InitialCondition.hpp"
#include "Core/Mesh/MarkerTrait.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/PassiveScalar/PassiveScalarSolver.hpp"
#include "Models/PassiveScalar/PassiveScalarTraits.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::Models::PassiveScalar {

class PassiveScalarModel : public ModelTrait,
                           public SerializableObject,
                           public MarkerTrait,
                           public AddMaterialsTrait<PassiveScalarMaterialTrait>,
                           public AddConditionsTrait<PassiveScalarConditionTrait> {
public:
    static constexpr std::string_view className = "Models.PassiveScalar.PassiveScalarModel";

    /// Order at least 1 (std::invalid_argument otherwise).
    PassiveScalarModel(Marker const& marker, int order, TimeIntegrationType type);
    /// Restores "Order", "Marker", "InitialCondition", "Materials", "Conditions" (all required) and
    /// "TimeIntegrationType" ("Explicit" or "Implicit"; absent means Implicit).
    explicit PassiveScalarModel(Properties const& properties);
    ~PassiveScalarModel() override;

    /// Reads "Order"; it takes effect at the next initialize.
    void load(Properties const& properties) override;
    /// Refuses (naming the object) a material or condition that cannot be saved; writes nothing then.
    void save(Properties& properties) const override;

    std::string_view getName() const override { return className; }
    Marker const& getMarker() const override { return marker; }
    /// A panel titled "Passive Scalar Model", without widgets.
    PropertiesPanel getPropertiesPanel() const override;
    bool isPropertiesPanelVisible() const override { return true; }

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    /// Errors: a marker that is not a volume marker or selects no element; a material with a bad
    /// diffusivity, or over attributes outside the region; attributes of the region no material
    /// covers (when there are materials); two materials or two advection conditions on one attribute;
    /// conditions without coefficient, with a marker of the wrong kind or selecting nothing; value
    /// conditions in a model without material.
    Validation validate(ValidationContext const& context) const override;
    bool initialize(Domain const& domain) override;
    void registerForms(ModelManager const& manager, bool rebuild) override;
    void clearForms() override;
    /// Keeps the state at the start of the step.
    void updateTimeStep(double time, double previousTime) override;
    /// One step (unsteady) or one direct solve (steady); the relative change of c.
    std::optional<double> solve() override;
    /// Refine: interpolation; Replace: the initial condition again; PartialReplace: sub-domain transfer.
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    void describeState(ostrel::ModelState& state) override;

    /// Refused at once: a condition without coefficient or with a marker of a kind it does not act on.
    void addCondition(ConditionPtr condition) override;
    void addConditions(std::vector<ConditionPtr> const& added) override;

    /// The interior-penalty parameters of the diffusion forms (fixed).
    double const sigma = -1.0;
    double const kappa = 10.0;
    TimeIntegrationType getTimeIntegrationType() const { return timeIntegrationType; }
    int getOrder() const { return order; }

    /// Null before initialize.
    FeSpaceDG* getFeSpace() const { return feSpace.get(); }
    GfPassiveScalar* getPassiveScalar() const { return passiveScalar.get(); }
    /// The same, throwing std::logic_error before initialize.
    GfPassiveScalar& requirePassiveScalar() const;
    WeakFormManager& getWeakFormManager() const;
    /// Keeps the space and the variable alive (engines that read the field hold it).
    std::shared_ptr<void const> shareSolution() const;
    ostrel::Base::Initialization::InitialCondition& getInitialCondition() const { return initialCondition; }
    PassiveScalarSolver const& getSolver() const { return *solver; }
    /// The mesh the model was initialised on; throws before.
    fem::Mesh& getMesh() const;
    /// True when the simulation's runner is an UnsteadyRunner.
    static bool isUnsteady();

    /// The assembly of explicit unsteady runs: Partial (default) or Full; other runs assemble matrices.
    void setExplicitAssemblyType(AssemblyType type);
    AssemblyType getExplicitAssemblyType() const { return explicitAssembly; }

    /// The velocity of the model's advection conditions element by element (0 where none acts), with
    /// the mesh's dimension; null when the model has no advection condition.
    std::shared_ptr<fem::VectorCoefficient const> makeVelocity() const;
    bool advects() const;
    /// The true dofs of elements outside the model's region.
    fem::Array<int> const& heldDofs() const { return held; }
    /// The largest explicit step the model expects to be stable: min(h/|q|, h²/(2D))/(2p + 1); an explicit
    /// step above it is refused before it is taken. A non-finite velocity or diffusivity raises.
    double stabilityEstimate() const;
    /// Whether a PassiveScalarValueCondition is among the conditions.
    bool hasValueCondition() const;
    /// Whether the advection velocity leaves the model's region somewhere (at a face centre where the
    /// region ends).
    bool hasOutflow() const;

private:
    void registerAll();
    void rebuildHeldDofs();
    /// Refuses a steady solve whose system has no solution (advection without outflow, no value).
    void requireSteadySolution() const;
    /// One WARNING when the mesh's nodes moved in place between two solves (the model assumes a still
    /// mesh).
    void warnOnMovingMesh();
    std::uint64_t solvedStamp = 0;
    bool movingMeshWarned = false;
    /// The size h of every element (smallest singular value of the map at its centre), kept while the
    /// mesh stays as it was (same mesh, sequence and topology stamp): the stability estimate of every
    /// step reads them.
    std::vector<double> const& elementSizes(fem::Mesh const& mesh) const;
    mutable std::vector<double> sizes;
    mutable fem::Mesh const* sizesMesh = nullptr;
    mutable long sizesSequence = -1;
    mutable std::uint64_t sizesTopology = 0;
    double relativeChange(fem::Vector const& before) const;

    Marker marker;
    int order = 1;
    TimeIntegrationType timeIntegrationType = TimeIntegrationType::Implicit;
    AssemblyType explicitAssembly = AssemblyType::Partial;
    std::shared_ptr<FeSpaceDG> feSpace;
    std::unique_ptr<WeakFormManager> weakFormManager;
    std::shared_ptr<GfPassiveScalar> passiveScalar;
    fem::Vector stepStart;
    bool haveStepStart = false;
    fem::Array<int> held;
    mutable ostrel::Base::Initialization::InitialCondition initialCondition;
    std::shared_ptr<PassiveScalarSolver> solver;
};

} // namespace ostrel::Models::PassiveScalar
