#pragma once
// The transient magnetic model's solver settings and the driver of one solve of its coupled block
// system: the model's own block first, then the blocks of every active contribution (coil circuits),
// solved by conjugate gradients on the Schur complement of the circuit rows, each contribution then
// recovering its part of the correction. The settings are also read by the model's block contribution
// (preconditioner caching, high-order acceleration, line search, under-relaxation).
//
// A correction that a solve discards (the Krylov solver made no progress, see solveBlockSystem) is handed
// to every contribution's recover with the step factor 0: a contribution then measures the correction
// and changes nothing. Scripts cannot set that factor; the under-relaxation setter refuses it.
#include "Models/Electromagnetics/Common/MagneticSolverBase.hpp"
#include "Numerics/Math/LineSearch.hpp"
#include "Numerics/Solvers/LinearSystemContributionTrait.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class WeakFormManager;
class FeSpaceHCurl;
namespace fem {
class FiniteElementSpace;
class GridFunction;
class HypreParMatrix;
class Solver;
} // namespace fem
namespace ostrel {
class ConstraintAmsSolver;
class ConstraintProjection;
} // namespace ostrel

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class GfMagneticVectorPotential;
class TimeDomainMagneticConditionTrait;

/// Whether the auxiliary-space preconditioner of the model's block is kept across solves.
enum class PreconditionerCaching : std::uint8_t {
    Off = 0,      ///< rebuilt for every solve
    Geometry = 1, ///< kept with its mesh-only auxiliaries and given each new matrix
};

/// The reusable auxiliary-space preconditioner of the model's A block: the preconditioner, the space and
/// singular flag of the last unconstrained build, and the constrained solver with the space it was made for.
struct AmsPreconditionerCache {
    AmsPreconditionerCache();
    ~AmsPreconditionerCache();
    AmsPreconditionerCache(AmsPreconditionerCache const&) = delete;
    AmsPreconditionerCache& operator=(AmsPreconditionerCache const&) = delete;

    /// Forgets everything (after a mesh change).
    void reset();

    using Conditions = std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>>;
    /// The auxiliary-space preconditioner of an unconstrained block: rebuilt when reuse is off or the
    /// space or the singular flag changed, otherwise the cached one is handed the new matrix.
    std::shared_ptr<fem::Solver> get(fem::FiniteElementSpace& space, int order, fem::HypreParMatrix& matrix,
                                     bool singularMatrix, bool reuse);
    /// The same for a block reduced by the projection of tied dofs (reduced = Pᵀ full P); the H1
    /// partner projection comes from the conditions' ties on the partner space.
    std::shared_ptr<fem::Solver> get(fem::FiniteElementSpace& space, int order, fem::HypreParMatrix& reduced,
                                     fem::HypreParMatrix const& full,
                                     ostrel::ConstraintProjection const* projection,
                                     Conditions const& conditions, bool singularMatrix, bool reuse);
    /// The cached preconditioner given the operator (reuse, not forced), or a fresh one from build; the
    /// cache keeps it only when reuse is on.
    std::shared_ptr<fem::Solver> reuseOrBuild(bool force, bool reuse, fem::HypreParMatrix& matrix,
                                              std::function<std::shared_ptr<fem::Solver>()> const& build);

    std::shared_ptr<fem::Solver> preconditioner;
    fem::FiniteElementSpace const* space = nullptr;
    bool singular = false;
    std::unique_ptr<ostrel::ConstraintAmsSolver> constraintSolver;
    fem::FiniteElementSpace const* constraintSpace = nullptr;
};

class TimeDomainMagneticSolver : public MagneticSolverBase {
public:
    static constexpr std::string_view className = "electromagnetic.TimeDomainMagneticSolver";

    TimeDomainMagneticSolver();
    /// Reads "IterationNumber", "RelativeTolerance", "AbsoluteTolerance", "UnderrelaxationFactor",
    /// "IsFrozen", "PreconditionerCaching" and "UseHighOrderAcceleration"; every key is required and the
    /// values are checked as the setters check them.
    explicit TimeDomainMagneticSolver(Properties const& properties);
    ~TimeDomainMagneticSolver() override;

    /// Does nothing: a restored solver takes its settings in its restoring constructor.
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    void setPreconditionerCaching(PreconditionerCaching caching) { preconditionerCaching = caching; }
    PreconditionerCaching getPreconditionerCaching() const { return preconditionerCaching; }
    void setUseHighOrderAcceleration(bool on) { highOrderAcceleration = on; }
    bool useHighOrderAcceleration() const { return highOrderAcceleration; }
    std::vector<int> const& getCgIterationCounts() const { return cgIterationCounts; }
    void clearCgIterationCounts() { cgIterationCounts.clear(); }
    ostrel::Nonlinear::LineSearch& getLineSearch() { return lineSearch; }
    ostrel::Nonlinear::LineSearch const& getLineSearch() const { return lineSearch; }

    /// One Newton iteration of the A formulation: assembles the residual and Jacobian at A (with the
    /// previous step's potential) and solves the block system.
    std::optional<double>
    solve(WeakFormManager& manager, FeSpaceHCurl& space, GfMagneticVectorPotential& potential,
          fem::GridFunction& previous,
          std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> const& conditions,
          LinearSystemContributions const& contributions) const;
    /// One iteration of the T-Ω formulation without eddy currents.
    std::optional<double>
    solve(WeakFormManager& manager,
          std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> const& conditions,
          LinearSystemContributions const& contributions) const;
    /// Lays out, fills, solves and recovers the block system; returns the relative correction norm
    /// sqrt(Σ change² / max(Σ size², smallest normal double)). A CG stopped far from convergence (final /
    /// initial residual > 0.5) discards the correction: nothing changes and the norm of the unapplied
    /// correction is returned. A non-finite solution or norm throws and changes nothing.
    std::optional<double> solveBlockSystem(WeakFormManager& manager,
                                           LinearSystemContributions const& contributions) const;

private:
    bool highOrderAcceleration = false;
    mutable std::vector<int> cgIterationCounts;
    PreconditionerCaching preconditionerCaching = PreconditionerCaching::Geometry;
    mutable ostrel::Nonlinear::LineSearch lineSearch;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
