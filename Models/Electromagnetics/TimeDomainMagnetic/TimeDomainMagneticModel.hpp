#pragma once
// The transient low-frequency magnetic model: the magnetic field of a volume region step by step in time
// (backward Euler), either from the magnetic vector potential A on H(curl) (formulation A, "Electric") or
// from a current vector potential T (H(curl), order 1, inside conductors) and a magnetic scalar potential Ω
// (H1) (formulation TOmega, "Magnetic (T-Ω)").
//
// The model owns its spaces, its potentials and their previous-step copies, the weak-form manager into
// which its materials and conditions put their forms, the block-system caches and the refinement object;
// it shares its solver settings, materials, conditions and impressed source fields. It is the first
// contribution of its own block system; coil circuits register theirs after it (registered by shared
// pointer, held weakly: a contribution that is gone, or that answers isActive() false at a solve, takes
// no part in that solve).
//
// The variables of one formulation exist only in that formulation; the accessors of the other one
// throw. The output fields are named coefficient functions (registerCoefficientFunctions).
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Base/Traits/OutsideRegionDofs.hpp"
#include "Core/Models/MeshChangeCheck.hpp"
#include "Core/Models/NonlinearConvergence.hpp"
#include "Models/Electromagnetics/Common/CurlNorm.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Models/SetupSummary.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Electromagnetics/Common/Formulation.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Refinement/RefinementTraits.hpp"
#include "Numerics/Solvers/BlockSolver.hpp"
#include "Numerics/Solvers/LinearSystemContributionTrait.hpp"

#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class FeSpaceHCurl;
class FeSpaceHOne;
class Mesh;
class PropertiesPanel;
class WeakFormManager;
namespace fem {
class GridFunction;
class HypreParMatrix;
class SparseMatrix;
class Vector;
class VectorCoefficient;
} // namespace fem

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class ImpressedSourceField;
class TimeDomainMagneticConditionTrait;
class TimeDomainMagneticHighOrderAccelerator;
class TimeDomainMagneticMaterialTrait;
class TimeDomainMagneticRefinement;

using Common::Formulation;

/// "A", "TOmega", or "Unknown" for any other stored value.
std::string_view to_string(Formulation formulation);

// ---- the model's grid-function variables ---------------------------------------------------------------

/// A, formulation A.
class GfMagneticVectorPotential : public GfVariable {
public:
    using GfVariable::GfVariable;
};
/// A of the previous time step.
class GfMagneticVectorPotentialOld : public GfVariable {
public:
    using GfVariable::GfVariable;
};
/// The Newton correction δA of one solve.
class GfMagneticVectorPotentialCorrection : public GfVariable {
public:
    using GfVariable::GfVariable;
};
/// Ω, formulation TOmega (also Ω of the previous time step).
class GfMagneticScalarPotential : public GfVariable {
public:
    using GfVariable::GfVariable;
};
/// T, formulation TOmega with eddy currents.
class GfCurrentVectorPotential : public GfVariable {
public:
    using GfVariable::GfVariable;
};
/// T of the previous time step.
class GfCurrentVectorPotentialOld : public GfVariable {
public:
    using GfVariable::GfVariable;
};

/// One loop current of a multiply connected conductor: its fixed basis field on T's space and its
/// current in amperes (0 when built, then the last solved value).
struct LoopDof {
    std::shared_ptr<fem::GridFunction> basis;
    double current = 0.0;
};

/// The circuit of a winding whose current is an unknown of the T-Ω solve (a voltage-driven stranded coil):
/// U = R I + dΨ/dt at every step, Ψ = ∫ B·h with h the winding's source field per ampere.
class TOmegaCircuit {
public:
    virtual ~TOmegaCircuit() = default;
    /// U at the present time.
    virtual double voltage() const = 0;
    /// R of the whole circuit (the source's series resistance and the winding's own).
    virtual double resistance() const = 0;
    virtual double current() const = 0;
    virtual void setCurrent(double current) = 0;
};

class TimeDomainMagneticModel : public ModelTrait,
                                public SerializableObject,
                                public LinearSystemContributionTrait,
                                public MarkerTrait,
                                public AddMaterialsTrait<TimeDomainMagneticMaterialTrait>,
                                public AddConditionsTrait<TimeDomainMagneticConditionTrait>,
                                public RefinementTrait,
                                public MeshChangeRefusalTrait,
                                public NonlinearConvergenceTrait,
                                public DriveTrait,
                                public std::enable_shared_from_this<TimeDomainMagneticModel> {
public:
    static constexpr std::string_view className = "electromagnetic.TimeDomainMagneticModel";
    static constexpr std::string_view modelName = "Time-Domain Magnetic";

    /// A coil's impressed current density on its region (formulation TOmega).
    struct RegisteredSource {
        std::string name;
        Marker marker;
        std::shared_ptr<fem::VectorCoefficient const> coefficient;
        /// T-Ω: the circuit that finds the winding's current (null when the current is given); the
        /// coefficient is then the current density of one ampere.
        std::shared_ptr<TOmegaCircuit> circuit = nullptr;
    };

    /// An order below 1 is refused (std::invalid_argument naming it).
    TimeDomainMagneticModel(Marker const& marker, int order, bool doMagnetostaticInitialization,
                            bool addRegularization, Formulation formulation);
    /// Reads "Order", "Marker", "DoMagnetostaticInitialization", "AddRegularization", "Formulation"
    /// ("A" or "TOmega"; anything else is refused), "Solver" (null is refused), "Materials" and
    /// "Conditions"; an order below 1 is refused.
    explicit TimeDomainMagneticModel(Properties const& properties);
    TimeDomainMagneticModel(TimeDomainMagneticModel const&) = delete;
    TimeDomainMagneticModel& operator=(TimeDomainMagneticModel const&) = delete;
    ~TimeDomainMagneticModel() override;

    // ---- ModelTrait -------------------------------------------------------------------------------------
    /// Re-reads "Order" and "DoMagnetostaticInitialization" (the two settings of the properties panel).
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    /// Offers the ohmic heat as a volumetric heat source.
    void provideCouplings(ostrel::Coupling::CouplingRegistry& registry) const override;
    /// Creates the spaces, variables and weak-form manager of the formulation (replacing earlier ones)
    /// and resets the eddy-current suppression field. Refuses a mesh that is not three-dimensional.
    bool initialize(Domain const& domain) override;
    bool initializeSolution() override;
    /// A: A into previous A; TOmega: restarts the damping and, with eddy currents, T into previous T, Ω into
    /// previous Ω.
    void updateTimeStep(double time, double timeStepSize) override;
    std::optional<double> solve() override;
    /// The last change of a nonlinear model (a B-H law, a superconductor's power law) against the
    /// model's nonlinear tolerance; empty for a linear model or before a solve. In the A formulation the
    /// change is that of the flux density, ||curl δA|| / ||curl A|| (L2 norms over the mesh); in T-Ω that
    /// of the magnetic field, ||δT − ∇δΩ|| / ||H|| with H = T + H_s − ∇Ω (no constant of Ω counts).
    std::optional<Change> lastNonlinearChange() const override;
    /// The relative change below which a Newton iteration of a nonlinear model has converged (default
    /// 1e-8); a finite number > 0, else std::invalid_argument naming the value (the setting is kept).
    void setNonlinearTolerance(double tolerance);
    double getNonlinearTolerance() const { return nonlinearTolerance; }
    std::optional<double> nonlinearToleranceShown() const override {
        return hasNonlinearMaterial() ? std::optional<double>(nonlinearTolerance) : std::nullopt;
    }
    /// Whether a material follows a B-H law (has a Newton linearisation).
    bool hasBHCurve() const;
    /// Whether a material's law depends on the solved field: a B-H curve or another (a power law).
    bool hasNonlinearMaterial() const;
    bool isConverged() const override;
    /// Zeroes every existing potential and restarts the T-Ω damping (a run after a reset is a fresh run).
    void reset() override;
    void registerForms(ModelManager const& manager, bool reRegistration) override;
    /// Removes every form of every field and the coupling blocks and forgets the registered sources (they
    /// come back with the coils' forms; T-Omega keeps their impressed fields and reuses them by name).
    void clearForms() override;
    std::string_view getModelName() const override { return modelName; }
    /// Coil sources, impressed currents, coil circuits, applied tangential fields or fluxes and remanent
    /// materials drive the model; without any of them its field is zero.
    std::optional<std::string> missingDrive() const override;
    std::string naturalCondition() const override { return "zero tangential magnetic field"; }
    std::string_view getName() const override { return className; }
    Marker const& getMarker() const override { return marker; }
    bool isPropertiesPanelVisible() const override { return true; }
    PropertiesPanel getPropertiesPanel() const override;
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    void describeState(ostrel::ModelState& state) override;
    /// Refuses a partial replacement in the T-Ω formulation, before the mesh changes.
    void checkMeshChange(MeshChangeEvent event) const override;
    /// The materials must cover the marker exactly (and exist); conditions must apply to the
    /// formulation; then every condition's own issues.
    Validation validate(ValidationContext const& context) const override;
    void meshRefinement(fem::Array<fem::Refinement>& marks) const override;

    // ---- LinearSystemContributionTrait: the model's own block -------------------------------------------
    std::vector<BlockInfo> getBlockInfos() const override;
    std::vector<std::shared_ptr<BlockSubMatrix>>
    setSubMatrices(BlockSystemView const& view, std::vector<int> const& indices) const override;
    std::pair<double, double> recover(fem::BlockVector const& solution, std::vector<int> const& indices,
                                      double factor) const override;
    /// The step the last recovery's line search took (the circuits after the model take it too).
    std::optional<double> takenFactor() const override { return lastTakenFactor; }

    /// The curl-curl block has no mass term (A without regularization and without eddy currents).
    bool isSingular() const;
    /// True when every material supports the matrix-free assembly (also without materials).
    bool useFastAssembly() const;
    /// The mesh of the main space (H(curl) in A, H1 in TOmega).
    fem::Mesh* getMesh() const;
    /// The matrix-free assembly of the A field's forms: returns the local matrix; r1 the Newton residual
    /// action, r2 the previous-step (auxiliary-source) action.
    std::unique_ptr<fem::SparseMatrix> assembleOmpCeedAForm(fem::Vector& r1, fem::Vector& r2,
                                                            bool& history) const;
    /// Builds the loop-current degrees of freedom once per mesh (TOmega with eddy currents).
    void buildLoopDofsOnce() const;
    /// One iteration of the coupled T-Ω eddy-current solve (Ω everywhere, T free inside the conducting cells,
    /// one current per conductor loop); the magnetostatic variant holds T. Returns the relative change of
    /// (Ω, T).
    std::optional<double> solveEddyTOmega(bool magnetostatic);
    /// Takes the Newton step of the coupled T-Ω system (from the potentials before it to those it solved)
    /// as far as the co-energy falls along it.
    void searchEddyNewtonStep(fem::Vector const& omegaBefore, fem::Vector const& tBefore);
    /// The attributes whose cells all conduct (conductive material, conductivity above zero, eddy currents
    /// not suppressed).
    std::set<int> conductingAttributes() const;
    /// Per element: whether it conducts (see conductingAttributes).
    std::vector<char> conductingElements() const;

    // ---- sources and couplings ----------------------------------------------------------------------------
    /// A: adds the source's current density as a load on the marker; TOmega: keeps it for the impressed
    /// source field, whose field and forms the next solve builds. The same name with the same coefficient
    /// again is ignored; the same name with another coefficient replaces the earlier source (A builds its
    /// forms again), so a source is never counted twice. A null coefficient is refused.
    void registerSource(std::string_view name, Marker const& where,
                        std::shared_ptr<fem::VectorCoefficient const> coefficient);
    /// TOmega: a winding whose current its circuit finds with the field, `perAmpere` its current density
    /// of one ampere; the circuit rows enter the eddy-current solve. Otherwise as registerSource.
    void registerCircuitSource(std::string_view name, Marker const& where,
                               std::shared_ptr<fem::VectorCoefficient const> perAmpere,
                               std::shared_ptr<TOmegaCircuit> circuit);
    /// Adds a block contributor (held weakly; a second registration of the same object is ignored). A
    /// null pointer is refused.
    void registerLinearSystemContribution(
        std::shared_ptr<LinearSystemContributionTrait const> const& contribution);
    /// The contributions of one block solve, in order: the model itself first (a non-owning pointer),
    /// then every registered contribution still alive that answers isActive() true now.
    LinearSystemContributions getActiveContributions() const;

    // ---- accessors ----------------------------------------------------------------------------------------
    /// The H(curl) space of A (formulation A only).
    FeSpaceHCurl& getFeSpace() const;
    /// The H1 space of Ω (formulation TOmega only).
    FeSpaceHOne& getOmegaFeSpace() const;
    GfMagneticVectorPotential& getMagneticVectorPotential() const;
    GfMagneticVectorPotentialOld& getMagneticVectorPotentialOld() const;
    GfMagneticScalarPotential& getMagneticScalarPotential() const;
    /// True size of the main space; 0 before initialize.
    int numberOfDofs() const;
    TimeDomainMagneticSolver& getSolver() const;
    std::shared_ptr<TimeDomainMagneticSolver> const& getSolverPointer() const { return solver; }
    TimeDomainMagneticRefinement& getRefinement() const;
    /// The current of conductor loop `index`; 0 before the loops were searched.
    double getLoopCurrent(int index) const;
    /// The union of the markers of the materials with eddy currents (an empty volume marker without).
    Marker getMarkerWithEddyCurrents() const;

    /// Plain accessors of the state the other parts of the model read.
    int getOrder() const { return order; }
    Formulation getFormulation() const { return formulation; }
    bool getDoMagnetostaticInitialization() const { return doMagnetostaticInitialization; }
    bool getAddRegularization() const { return addRegularization; }
    bool getMagnetostaticFormsActive() const { return magnetostaticFormsActive; }
    bool getEddyCurrentsActive() const { return eddyCurrentsActive; }
    /// Whether the coupled T-Ω eddy-current system takes Newton's tangent of a B-H law in its blocks: so
    /// with a B-H curve, without circuit windings and conductor loops (their rows are secant); the secant
    /// μ otherwise.
    bool usesEddyNewtonTangent() const {
        return hasBHCurve() && !hasCircuitWindings() && (!loopsBuilt || loopDofs.empty());
    }
    bool hasWeakFormManager() const { return weakFormManager != nullptr; }
    /// Throws before initialize.
    WeakFormManager& getWeakFormManager() const;
    /// The spaces and variables that may be absent (null then); the formulation-bound accessors above
    /// throw instead.
    std::shared_ptr<FeSpaceHCurl> const& getFeSpacePointer() const { return feSpace; }
    std::shared_ptr<FeSpaceHOne> const& getOmegaFeSpacePointer() const { return omegaFeSpace; }
    GfMagneticVectorPotential* findMagneticVectorPotential() const { return magneticVectorPotential.get(); }
    GfMagneticVectorPotentialOld* findMagneticVectorPotentialOld() const {
        return magneticVectorPotentialOld.get();
    }
    GfMagneticScalarPotential* findMagneticScalarPotential() const { return magneticScalarPotential.get(); }
    std::shared_ptr<FeSpaceHCurl> const& getCurrentVectorPotentialFeSpace() const {
        return currentVectorPotentialFeSpace;
    }
    GfCurrentVectorPotential* getCurrentVectorPotential() const { return currentVectorPotential.get(); }
    GfCurrentVectorPotentialOld* getCurrentVectorPotentialOld() const {
        return currentVectorPotentialOld.get();
    }
    GfMagneticScalarPotential* getMagneticScalarPotentialOld() const {
        return magneticScalarPotentialOld.get();
    }
    std::vector<LoopDof>& getLoopDofs() const { return loopDofs; }
    bool getLoopsBuilt() const { return loopsBuilt; }
    /// Replaces the loop-current degrees of freedom by the result of a loop search and marks the loops
    /// as searched (an empty list: the conductors are simply connected).
    void setLoopDofs(std::vector<LoopDof> loops) const {
        loopDofs = std::move(loops);
        loopsBuilt = true;
    }
    std::vector<RegisteredSource> const& getRegisteredSources() const { return registeredSources; }
    /// TOmega: whether some registered winding has a circuit that finds its current.
    bool hasCircuitWindings() const;
    /// TOmega: a winding's flux linkage Ψ = ∫ B·h (h its source field per ampere, `perAmpere` its current
    /// density of one ampere on `where`; ∫ A·j over the winding without a vector potential), and with eddy
    /// currents the previous step's, ∫ μ H_old·h, as its circuit row measures them.
    std::pair<double, std::optional<double>>
    windingFluxLinkage(std::string_view name, Marker const& where,
                       std::shared_ptr<fem::VectorCoefficient const> perAmpere) const;
    /// TOmega: Ψ_ij = ∫ B_i·h_j, B_i the field of winding i alone at one ampere under the model's operator
    /// (one time step from rest with eddy currents, magnetostatic without), h_j winding j's source field per
    /// ampere; each winding given by its name, region and current density of one ampere.
    std::vector<std::vector<double>> windingInductances(std::vector<RegisteredSource> const& windings) const;
    std::vector<std::shared_ptr<ImpressedSourceField>>& getImpressedSourceFields() {
        return impressedSourceFields;
    }
    std::vector<std::shared_ptr<ImpressedSourceField>> const& getImpressedSourceFields() const {
        return impressedSourceFields;
    }
    /// The damping state of the T-Ω recovery: previous correction norm (−1: none yet) and factor. It carries
    /// over the iterations of one step and restarts with each time step, initialisation, reset and mesh
    /// change.
    double& previousCorrectionNormState() const { return previousCorrectionNorm; }
    double& dampingFactorState() const { return dampingFactor; }
    ostrel::ProjectionCache& getAssemblyProjectionCache() const { return assemblyProjectionCache; }
    ostrel::ProjectionCache& getTransferProjectionCache() const { return transferProjectionCache; }
    std::shared_ptr<fem::HypreParMatrix>& getCachedMatrix() const { return cachedMatrix; }
    AmsPreconditionerCache& getAmsCache() const { return amsCache; }
    /// The p-multigrid accelerator (built on demand; null until then).
    std::shared_ptr<TimeDomainMagneticHighOrderAccelerator>& getHighOrderAccelerator() const {
        return highOrderAccelerator;
    }

    /// The true dofs of A's space (T-Ω: of Ω's space) that no element of the model's region touches,
    /// ascending: on a region that is part of the mesh they have no equation, and the solve holds them.
    /// Empty for a model on the whole mesh and before initialize.
    fem::Array<int> const& heldOutsideRegion() const;
    /// The smallest dof not held outside the region (0 on the whole mesh): where Ω's constant is pinned.
    int firstDofInRegion() const;

private:
    /// A zero mass over the elements outside the region: the diagonal entries the held dofs need.
    void registerOutsideDiagonal();
    /// TOmega: an impressed source field per registered source (reused by name), solved for the sources'
    /// present values, and their forms (registered again with the materials' when the set changed).
    void prepareImpressedSources();
    void registerSourceForms();
    /// A winding's source field per ampere: the field, its coefficient and its values.
    struct UnitField {
        std::shared_ptr<ImpressedSourceField> field;
        std::shared_ptr<fem::VectorCoefficient const> coefficient;
        std::shared_ptr<fem::GridFunction> values;
    };
    UnitField unitFieldOf(std::string_view name, Marker const& where,
                          std::shared_ptr<fem::VectorCoefficient const> perAmpere) const;
    /// The held dofs of Ω (its conditions, one dof when none fixes it, the dofs outside the region and, with
    /// T free, the conductors' vertices) and of T (all when magnetostatic, else outside the conductors).
    void eddyEssentialDofs(bool magnetostatic, GfMagneticScalarPotential& omegaVariable,
                           fem::Array<int>& essOmega, fem::Array<int>& essT) const;
    /// The rows of the windings with circuits, appended to the border of the eddy-current solve.
    void appendCircuitRows(BlockSolver::Border& border,
                           std::shared_ptr<fem::MatrixCoefficient const> const& mu,
                           std::shared_ptr<fem::VectorCoefficient const> const& history, double dt) const;
    void resetAllForms();
    void registerHeldCurrentPotentialForm();
    /// A: the load form of one registered source.
    void addSourceForm(RegisteredSource const& source);
    /// A: the forms of the materials and the conditions.
    void addVectorPotentialForms();
    /// The T-Ω damping state as a new model has it (no correction yet, factor 1): at each time step, on
    /// initialisation, reset and every mesh change.
    void restartDamping();
    /// The error of a formulation-bound accessor called in the other formulation.
    [[noreturn]] void wrongFormulation(std::string_view accessor, Formulation needed) const;

    std::unique_ptr<WeakFormManager> weakFormManager;
    std::shared_ptr<FeSpaceHCurl> feSpace;
    std::unique_ptr<GfMagneticVectorPotential> magneticVectorPotential;
    std::unique_ptr<GfMagneticVectorPotentialOld> magneticVectorPotentialOld;
    std::shared_ptr<FeSpaceHOne> omegaFeSpace;
    std::unique_ptr<GfMagneticScalarPotential> magneticScalarPotential;
    bool eddyCurrentsActive = false;
    std::optional<double> lastChange; // of the last solve; reset with the model and on a mesh change
    double nonlinearTolerance = 1e-8;
    mutable ostrel::Electromagnetics::CurlNorm curlNorm;
    /// ||curl of the step applied|| / ||curl A|| of the last A recovery, or ||∇ of the step|| / ||H|| of
    /// the last T-Ω one, when there was one.
    mutable std::optional<double> lastFluxChange;
    /// The factor the energy line search of the last A recovery took along the whole correction (the
    /// circuits' unknowns with A), when it searched one.
    mutable std::optional<double> lastTakenFactor;
    /// Whether the circuits' rows hold at the present state: a full step meets them (they are linear), a
    /// step of a line search keeps them met; a new time step's drive and history unmeet them.
    mutable bool circuitRowsMet = false;
    /// The dofs of Ω the last T-Ω block fixed (conditions, the pinned dof, outside the region).
    mutable fem::Array<int> omegaEssentialDofs;
    std::shared_ptr<FeSpaceHCurl> currentVectorPotentialFeSpace;
    std::unique_ptr<GfCurrentVectorPotential> currentVectorPotential;
    std::unique_ptr<GfCurrentVectorPotentialOld> currentVectorPotentialOld;
    std::unique_ptr<GfMagneticScalarPotential> magneticScalarPotentialOld;
    mutable std::vector<LoopDof> loopDofs;
    mutable bool loopsBuilt = false;
    /// Whether the forms were last registered with the eddy-current Newton tangent (usesEddyNewtonTangent).
    bool eddyFormsNewton = false;
    /// The loop currents carried over a mesh change (given to the rebuilt loops when their count matches).
    mutable std::vector<double> carriedLoopCurrents;
    std::vector<RegisteredSource> registeredSources;
    std::vector<std::shared_ptr<ImpressedSourceField>> impressedSourceFields;
    /// T-Omega: the values of each registered source's T0 and previous T0 restored before its field was
    /// built (a load builds the fields at the next solve), given to the field when it is built.
    std::vector<std::array<std::vector<double>, 2>> carriedSourceFields;
    bool sourceFormsRegistered = false;
    /// The simulation time the impressed fields were solved for (none: not solved on this mesh).
    std::optional<double> impressedSourceTime;
    Marker marker;
    mutable double previousCorrectionNorm = -1.0;
    mutable double dampingFactor = 1.0;
    std::int32_t order = 1;
    bool doMagnetostaticInitialization = false;
    bool addRegularization = true;
    Formulation formulation = Formulation::A;
    bool magnetostaticFormsActive = false;
    std::shared_ptr<TimeDomainMagneticSolver> solver;
    /// Registered contributions (the model itself is not in this list; it always comes first).
    std::vector<std::weak_ptr<LinearSystemContributionTrait const>> contributions;
    mutable ostrel::ProjectionCache assemblyProjectionCache;
    mutable ostrel::ProjectionCache transferProjectionCache;
    mutable std::shared_ptr<fem::HypreParMatrix> cachedMatrix;
    mutable AmsPreconditionerCache amsCache;
    mutable OutsideRegionDofs outsideRegion;
    mutable std::shared_ptr<TimeDomainMagneticHighOrderAccelerator> highOrderAccelerator;
    std::unique_ptr<TimeDomainMagneticRefinement> refinement;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
