#pragma once
// The time-harmonic (eddy-current) magnetic model: complex field amplitudes at one frequency f, with the
// time dependence e^{iωt} (ω = 2πf), in the A formulation (the complex magnetic vector potential on an
// H(curl) space, solved by TimeHarmonicMagneticSolver) or the T-Ω formulation (the magnetic scalar
// potential Ω everywhere and the current vector potential T in the conductors, see
// TimeHarmonicMagneticTOmega.hpp).
//
// The model owns its spaces, its potential, its complex weak-form manager, its solver settings, its
// refinement settings and the AMS-PCG preconditioner it keeps across solves; it shares its materials,
// conditions and current sources. It is the first contribution of its own block system (its real and
// imaginary field blocks); coil circuits register theirs after it (held weakly: a contribution that is
// gone, or that answers isActive() false, takes no part in a solve). It publishes its results as named
// coefficient functions and offers its Ohmic heat as a volumetric heat source.
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Base/Traits/OutsideRegionDofs.hpp"
#include "Core/Models/NonlinearConvergence.hpp"
#include "Models/Electromagnetics/Common/ComplexPropertyTraits.hpp"
#include "Models/Electromagnetics/Common/CurlNorm.hpp"
#include "Fem/general/array.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Models/SetupSummary.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Electromagnetics/Common/Formulation.hpp"
#include "Models/Refinement/RefinementTraits.hpp"
#include "Numerics/Solvers/LinearSystemContributionTrait.hpp"

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class FeSpaceHCurl;
class FeSpaceHOne;
class WeakFormManagerComplex;
namespace fem {
class Mesh;
class VectorCoefficient;
} // namespace fem

namespace ostrel::Electromagnetics::TimeDomainMagnetic {
class ImpressedSourceField;
} // namespace ostrel::Electromagnetics::TimeDomainMagnetic

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

class AmsPcgPreconditioner;
class TimeHarmonicMagneticConditionTrait;
class TimeHarmonicMagneticMaterialTrait;
class TimeHarmonicMagneticRefinement;
class TimeHarmonicMagneticSolver;
struct TOmegaSystem;
struct TOmegaSolutionFields;

using Common::Formulation;

/// The circuit of a winding whose current the T-Ω solve finds (a voltage-driven coil): the phasor balance
/// U = R I + iωΨ, Ψ = ∫ B·h with h the winding's source field per ampere.
class HarmonicWindingCircuit {
public:
    virtual ~HarmonicWindingCircuit() = default;
    /// U, the source's voltage phasor.
    virtual std::complex<double> voltage() const = 0;
    /// R of the whole circuit (the source's series resistance and the winding's own).
    virtual double resistance() const = 0;
    virtual std::complex<double> current() const = 0;
    virtual void setCurrent(std::complex<double> current) = 0;
};

/// The complex vector potential A.
class GfMagneticVectorPotential : public GfVariableComplex {
public:
    using GfVariableComplex::GfVariableComplex;
};
/// A complex field on A's space for one correction (the values the conditions prescribe).
class GfMagneticVectorPotentialResidual : public GfVariableComplex {
public:
    using GfVariableComplex::GfVariableComplex;
};

class TimeHarmonicMagneticModel : public ModelTrait,
                                  public SerializableObject,
                                  public MarkerTrait,
                                  public LinearSystemContributionTrait,
                                  public AddMaterialsTrait<TimeHarmonicMagneticMaterialTrait>,
                                  public AddConditionsTrait<TimeHarmonicMagneticConditionTrait>,
                                  public RefinementTrait,
                                  public NonlinearConvergenceTrait,
                                  public DriveTrait,
                                  public std::enable_shared_from_this<TimeHarmonicMagneticModel> {
public:
    static constexpr std::string_view className = "electromagnetic.TimeHarmonicMagneticModel";
    static constexpr std::string_view modelName = "Time-Harmonic Magnetic";

    /// A current source of another model (a coil): J_re + i J_im on its region.
    struct SourceRegistration {
        std::string name;
        Marker marker;
        std::shared_ptr<fem::VectorCoefficient const> real;
        std::shared_ptr<fem::VectorCoefficient const> imag;
        /// T-Ω: the circuit that finds the winding's current (null when the current is given), and the
        /// winding's current density per ampere; `real` and `imag` are then that of the current found.
        std::shared_ptr<HarmonicWindingCircuit> circuit = nullptr;
        std::shared_ptr<fem::VectorCoefficient const> perAmpere = nullptr;
    };

    /// An order below 1, a frequency that is negative or not finite and an unknown formulation are
    /// refused (std::invalid_argument naming the value).
    TimeHarmonicMagneticModel(double frequency, Marker const& marker, int order, Formulation formulation);
    /// Reads "Order", "Marker", "Frequency", "Formulation" ("A" or "TOmega"), "Solver" (not null),
    /// "Materials", "Conditions", "RefinementCriterion", "RefinementMarker" (null for none) and
    /// "MarkingFraction"; every key is required.
    explicit TimeHarmonicMagneticModel(Properties const& properties);
    TimeHarmonicMagneticModel(TimeHarmonicMagneticModel const&) = delete;
    TimeHarmonicMagneticModel& operator=(TimeHarmonicMagneticModel const&) = delete;
    ~TimeHarmonicMagneticModel() override;

    // ---- ModelTrait -------------------------------------------------------------------------------------
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    /// Offers the Ohmic heat ("Ohmic Heating" of the formulation) as a volumetric heat source.
    void provideCouplings(ostrel::Coupling::CouplingRegistry& registry) const override;
    /// Refuses a mesh that is not three-dimensional; creates the spaces and variables of the formulation
    /// (replacing earlier ones) and resets the eddy-current suppression field to 0.
    bool initialize(Domain const& domain) override;
    /// Restarts the Aitken relaxation.
    void updateTimeStep(double time, double timeStepSize) override;
    std::optional<double> solve() override;
    /// The last change of a solve with a field-dependent reluctivity against the model's nonlinear
    /// tolerance: that of the flux density, ||curl δA|| / ||curl A|| (L2 norms of both parts over the
    /// mesh); empty for a linear model (T-Omega included) or before a solve.
    std::optional<Change> lastNonlinearChange() const override;
    /// The relative change of the flux density below which the iteration of the effective reluctivity has
    /// converged (default 1e-6); a finite number > 0, else std::invalid_argument naming the value.
    void setNonlinearTolerance(double tolerance);
    double getNonlinearTolerance() const { return nonlinearTolerance; }
    std::optional<double> nonlinearToleranceShown() const override {
        return hasNonlinearMaterial() ? std::optional<double>(nonlinearTolerance) : std::nullopt;
    }
    /// Whether a material's reluctivity depends on the field (a B-H curve).
    bool hasNonlinearMaterial() const;
    bool isConverged() const override;
    /// Zeroes the potentials, clears the forms and restarts the solver's relaxation; the model is initialised
    /// again by the next run.
    void reset() override;
    void registerForms(ModelManager const& manager, bool reRegistration) override;
    /// Removes every form (materials, conditions and sources add theirs again at the next registration).
    void clearForms() override;
    std::string_view getModelName() const override { return modelName; }
    /// Coil sources, impressed currents, coil circuits, applied tangential fields and remanent materials
    /// drive the model; without any of them its field is zero.
    std::optional<std::string> missingDrive() const override;
    std::string naturalCondition() const override { return "zero tangential magnetic field"; }
    std::string_view getName() const override { return className; }
    Marker const& getMarker() const override { return marker; }
    /// A refined or rebalanced mesh carries A over by interpolation, a reloaded or partly replaced one
    /// starts from A = 0. Refused in an initialised T-Ω model (std::runtime_error), which is unchanged.
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    void describeState(ostrel::ModelState& state) override;
    /// Materials must cover the marker exactly; the frequency must not be negative; the refinement
    /// marker must select cells of the domain; in T-Ω every material needs an isotropic constant
    /// reluctivity law and every conductor a positive isotropic conductivity; then every condition's own
    /// issues.
    Validation validate(ValidationContext const& context) const override;
    /// Appends the cells the refinement criterion marks: with ErrorEstimate every cell whose squared
    /// indicator reaches fraction² times the largest positive one (within the refinement marker when one
    /// is set), with MaterialContrast those of materialContrastRefinement. A T-Ω model marks nothing.
    void meshRefinement(fem::Array<fem::Refinement>& marks) const override;
    /// Both cells of every interior face whose permeability contrast c' = c / 2^d (c the larger relative
    /// permeability over the smaller, 0 when one is 0; d the cells' refinement depth, −1 on a conforming
    /// mesh) is above 20 or below 0.05, in ascending order of c' (at most 50000 entries, the largest
    /// kept). Faces next to a cell that an earlier refinement split are skipped.
    void materialContrastRefinement(fem::Array<fem::Refinement>& marks) const;
    /// How often each local cell has been split since the model was initialised on its mesh.
    std::vector<int> const& getBisectionGenerations() const { return bisectionGenerations; }

    // ---- LinearSystemContributionTrait: the model's two field blocks -----------------------------------
    std::vector<BlockInfo> getBlockInfos() const override;
    std::vector<std::shared_ptr<BlockSubMatrix>>
    setSubMatrices(BlockSystemView const& view, std::vector<int> const& indices) const override;
    std::pair<double, double> recover(fem::BlockVector const& solution, std::vector<int> const& indices,
                                      double factor) const override;
    /// The step the last recovery's line search took (the circuits after the model take it too).
    std::optional<double> takenFactor() const override { return lastTakenFactor; }

    // ---- sources and contributions ----------------------------------------------------------------------
    /// Keeps the source (one per name: the same name replaces the earlier one) and, in an initialised A
    /// model, adds its load. Both parts are required.
    void registerSource(SourceRegistration source);
    /// Adds a block contributor (held weakly; a repeat is ignored; null is refused).
    void registerLinearSystemContribution(
        std::shared_ptr<LinearSystemContributionTrait const> const& contribution);
    /// The model itself first, then every registered contribution still alive and active.
    LinearSystemContributions getActiveContributions() const;

    // ---- settings and accessors -------------------------------------------------------------------------
    /// A negative or non-finite frequency is refused (std::invalid_argument), the frequency unchanged.
    /// An initialised model starts again from zero with the forms of the new frequency.
    void setFrequency(double frequency);
    double getFrequency() const { return frequency; }
    Formulation getFormulation() const { return formulation; }
    int getOrder() const { return order; }
    TimeHarmonicMagneticSolver& getSolver() const { return *solver; }
    std::shared_ptr<TimeHarmonicMagneticSolver> const& getSolverPointer() const { return solver; }
    TimeHarmonicMagneticRefinement& getRefinement() const { return *refinement; }
    /// True dofs of A's space (T-Ω: of Ω's space); 0 before initialize.
    int numberOfDofs() const;
    /// Null before initialize and in T-Ω.
    FeSpaceHCurl* getFeSpace() const { return feSpace.get(); }
    GfMagneticVectorPotential* getMagneticVectorPotential() const { return magneticVectorPotential.get(); }
    /// Throws before initialize.
    WeakFormManagerComplex& getWeakFormManager() const;
    /// The mesh of the model's spaces; throws before initialize.
    fem::Mesh* getMesh() const;
    std::vector<SourceRegistration> const& getSources() const { return sources; }
    /// The T-Ω potentials: Ω (null before initialize and in A), T (null as well without eddy-current
    /// materials).
    GfVariable* getMagneticScalarPotentialReal() const { return scalarPotentialReal.get(); }
    GfVariable* getMagneticScalarPotentialImag() const { return scalarPotentialImag.get(); }
    GfVariable* getCurrentVectorPotentialReal() const { return currentPotentialReal.get(); }
    GfVariable* getCurrentVectorPotentialImag() const { return currentPotentialImag.get(); }
    FeSpaceHOne* getScalarPotentialSpace() const { return scalarPotentialSpace.get(); }
    FeSpaceHCurl* getCurrentPotentialSpace() const { return currentPotentialSpace.get(); }
    /// The assembled real block system of the T-Ω formulation (throws outside an initialised T-Ω model,
    /// and on a mesh with hanging nodes).
    std::unique_ptr<TOmegaSystem> assembleTOmega() const;
    /// Assembles and solves the T-Ω system (directly with the solver's direct switch, else GMRES(200)
    /// under a block lower-triangular AMG/AMS preconditioner, at least 1000 iterations), stores the four
    /// potentials and returns the relative residual of the block system. A non-finite residual throws and
    /// leaves the potentials unchanged.
    std::optional<double> solveTOmega();
    /// Flux linkages Ψ_j = ∫ B·h_j in T-Ω, h_j the impressed source field of winding j's current density per
    /// ampere (`real` of its registration; `imag` is not read). One row, of the present solution; or with
    /// `unitResponses` row i for winding i alone carrying one ampere (the system solved again for each, the
    /// model's potentials unchanged). Throws outside an initialised T-Ω model.
    std::vector<std::vector<std::complex<double>>>
    tomegaFluxLinkages(std::vector<SourceRegistration> const& windings, bool unitResponses) const;
    /// GMRES iterations of the last T-Ω solve (0 for a direct solve or a zero load).
    int getLastTOmegaIterations() const { return lastTOmegaIterations; }
    std::shared_ptr<AmsPcgPreconditioner> const& getPreconditioner() const { return preconditioner; }
    /// The true dofs of A's space (T-Ω: of Ω's space) that no element of the model's region touches,
    /// ascending: on a region that is part of the mesh they have no equation, and the solve holds them at
    /// zero. Empty for a model on the whole mesh and before initialize.
    fem::Array<int> const& heldOutsideRegion() const;

private:
    /// The system with the loads of `with` in its right-hand side and those of `apart` (real current
    /// densities), one by one, in its unit loads.
    std::unique_ptr<TOmegaSystem> assembleTOmega(std::vector<SourceRegistration> const& with,
                                                 std::vector<SourceRegistration> const& apart = {}) const;
    /// The solution of an assembled T-Ω system, its GMRES iterations and relative residual (a non-finite
    /// residual throws).
    fem::Vector solvedTOmega(TOmegaSystem& system, int& iterations, double& relativeResidual) const;
    /// The solutions for each load (one factorisation or preconditioner for all), the GMRES iterations of
    /// all and the largest relative residual.
    std::vector<fem::Vector> solvedTOmega(TOmegaSystem& system, std::vector<fem::Vector const*> const& loads,
                                          int& iterations, double& relativeResidual) const;
    /// The solution with the currents of the circuit windings found: one solve for the given currents and
    /// one per winding for its ampere, the circuits U = R I + iωΨ solved for the currents, the solution
    /// their sum. Sets the circuits' currents.
    fem::Vector solvedTOmegaWithCircuits(TOmegaSystem& system,
                                         std::vector<SourceRegistration> const& windings, int& iterations,
                                         double& relativeResidual) const;
    /// The present T-Ω field (the potentials and the source fields of the model's currents, built into
    /// `keep`), at which saturable materials take their permeability.
    std::shared_ptr<TOmegaSolutionFields const>
    presentTOmegaFields(std::set<int> const& permeable,
                        std::vector<std::unique_ptr<TimeDomainMagnetic::ImpressedSourceField>>& keep) const;
    void addSourceForm(SourceRegistration const& source);
    /// A zero mass over the elements outside the region: the diagonal entries the held dofs need.
    void registerOutsideDiagonal();

    std::vector<SourceRegistration> sources;
    /// A saturable region's tangent terms, which setSubMatrices adds to the operator of each step.
    struct TangentTerm {
        Marker marker;
        Common::ComplexMagneticPermeabilityPropertyTrait::TangentCorrection terms;
    };
    std::vector<TangentTerm> tangentTerms; // built with the forms
    Marker marker;
    std::unique_ptr<WeakFormManagerComplex> weakFormManager;
    std::shared_ptr<FeSpaceHCurl> feSpace;
    std::unique_ptr<GfMagneticVectorPotential> magneticVectorPotential;
    std::shared_ptr<FeSpaceHOne> scalarPotentialSpace;
    std::shared_ptr<FeSpaceHCurl> currentPotentialSpace;
    std::unique_ptr<GfVariable> scalarPotentialReal, scalarPotentialImag;
    std::unique_ptr<GfVariable> currentPotentialReal, currentPotentialImag;
    int lastTOmegaIterations = 0;
    std::optional<double> lastChange; // of the last solve; reset with the model and on a mesh change
    double nonlinearTolerance = 1e-6;
    mutable ostrel::Electromagnetics::CurlNorm curlNorm;
    /// ||curl of the step applied|| / ||curl A|| (both parts) of the last recovery, when there was one.
    mutable std::optional<double> lastFluxChange;
    /// The factor the line search of the last recovery took along the whole correction (the circuits'
    /// unknowns with A), when it searched one.
    mutable std::optional<double> lastTakenFactor;
    /// The dofs the last system held (conditions, outside the region): no equation of the residual.
    mutable fem::Array<int> lastEssentialDofs;
    double frequency = 0.0;
    std::int32_t order = 1;
    Formulation formulation = Formulation::A;
    std::shared_ptr<TimeHarmonicMagneticSolver> solver;
    mutable std::shared_ptr<AmsPcgPreconditioner> preconditioner;
    mutable OutsideRegionDofs outsideRegion;
    std::vector<std::weak_ptr<LinearSystemContributionTrait const>> contributions;
    std::unique_ptr<TimeHarmonicMagneticRefinement> refinement;
    std::vector<int> bisectionGenerations;
    long generationsSequence = -1; // the mesh's sequence number the generations belong to
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
