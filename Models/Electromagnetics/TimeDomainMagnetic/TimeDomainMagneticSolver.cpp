/*
 * Solves one linear system of the transient magnetic model and reports how large the correction
 * was relative to the potentials. The solve overloads assemble the weak form and pass on to
 * solveBlockSystem, where the contributions fill a block system that is reduced by a Schur
 * complement and solved by conjugate gradients, either on MPI ranks or in this process. The
 * solution goes back through the contributions, which apply it scaled by a factor. Checks on the
 * result come before that step, so a failed solve throws while the potentials are still unchanged.
 * AmsPreconditionerCache keeps a preconditioner between calls and decides when it has to be
 * rebuilt.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/ConstraintAmsSolver.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
// Initialising this constant performs the registration, so the class is known under className
// without an explicit call.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<TimeDomainMagneticSolver>(TimeDomainMagneticSolver::className);

/// The model block's preconditioner under the Schur operator: the Krylov solver hands its operator
/// to the preconditioner, which was built for the block's matrix and keeps it.
class BlockPreconditioner : public fem::Solver {
public:
    // Takes its dimensions from the wrapped solver, which must outlive this object; in
    // solveBlockSystem the submatrix list holds it through the solve.
    explicit BlockPreconditioner(fem::Solver& inner)
        : fem::Solver(inner.Height(), inner.Width()), inner(inner) {}
    void Mult(fem::Vector const& x, fem::Vector& y) const override { inner.Mult(x, y); }
    void SetOperator(fem::Operator const&) override {}

private:
    fem::Solver& inner; // not owned
};

/// What a Krylov solve of the block system came to: converged, its iterations, and the initial and final
/// values of the norm its criterion compares.
struct KrylovOutcome {
    bool converged = false;
    int iterations = 0;
    double initial = 0.0;
    double final = 0.0;
};

/// A system of the model's block alone whose AMS runs on MPI ranks is solved there whole: HYPRE's conjugate
/// gradients under the session's AMS, one job on the ranks instead of an exchange per iteration, with this
/// solver's criterion (sqrt(r, B r) against its value at the start). It starts from zero: the block's initial
/// guess holds only the values its conditions fix, which the system's eliminated rows give from zero too.
/// The norms of the outcome are then relative (initial 1). An absolute tolerance, or the iterations printed,
/// keep the framework's solver in this process. Returns false, having done nothing, where this does not
/// apply.
bool solveAmsBlockOnRanks(std::vector<std::shared_ptr<BlockSubMatrix>> const& subMatrices,
                          InPlaceSchurComplementOperator const& schur, BlockSystem& system,
                          double relativeTolerance, double absoluteTolerance, int maxIterations, bool verbose,
                          KrylovOutcome& outcome) {
    // The shortcut needs a system that is nothing but the model's block: one submatrix, one row
    // block and nothing eliminated by the Schur complement. Otherwise the AMS of that block alone
    // would not describe the operator being solved.
    if (absoluteTolerance != 0.0 || verbose || subMatrices.size() != 1 || !subMatrices.front() ||
        schur.getEliminatedSize() != 0 || system.getOperator().NumRowBlocks() != 1)
        return false;
    // Gives null for another kind of preconditioner, or for none, and the test below then refuses
    // the shortcut.
    auto const* ams = dynamic_cast<HypreAmsWithAuxiliary const*>(subMatrices.front()->preconditioner.get());
    fem::BlockVector& x = system.getSolution();
    fem::BlockVector const& b = system.getRHS();
    // The last comparison is by address: the system's matrix must be the very object the submatrix
    // holds, since the solve on the ranks goes through the AMS and is not handed a matrix.
    if (!ams || ams->Height() != x.Size() || b.Size() != x.Size() ||
        &system.getOperator().GetBlock(0, 0) != subMatrices.front()->op.get())
        return false;
    PerformanceTracker const scope("TimeDomainMagneticModel::solve::iterate");
    double relative = 0.0;
    int const iterations = ams->pcgOnRanks(b, x, relativeTolerance, maxIterations, true, &relative);
    // A negative count means that no solve took place, and the caller falls back to the solver in
    // this process.
    if (iterations < 0) return false;
    // The initial norm is recorded as 1, so final / initial in solveBlockSystem gives the relative
    // residual here as well. A residual of 1e-9 against a tolerance of 1e-8 counts as converged.
    outcome = {relative <= relativeTolerance, iterations, 1.0, relative};
    return true;
}
} // namespace

// ---- the auxiliary-space preconditioner cache of the model's A block
// ---------------------------------------

AmsPreconditionerCache::AmsPreconditionerCache() = default;
AmsPreconditionerCache::~AmsPreconditionerCache() = default;

// Clears the state of both get overloads. With space null, the next unconstrained call sees a
// different space and rebuilds, and the next constrained call creates a new constraint solver.
void AmsPreconditionerCache::reset() {
    if (constraintSolver) constraintSolver->invalidate();
    preconditioner.reset();
    space = nullptr;
    singular = false;
    constraintSolver.reset();
    constraintSpace = nullptr;
}

// Three outcomes: a kept preconditioner is given the new matrix, or a new one is built and kept,
// or, without reuse, a new one is built and handed out without being kept. An argument of force =
// true rules out the first.
std::shared_ptr<fem::Solver>
AmsPreconditionerCache::reuseOrBuild(bool force, bool reuse, fem::HypreParMatrix& matrix,
                                     std::function<std::shared_ptr<fem::Solver>()> const& build) {
    if (reuse && !force && preconditioner)
        preconditioner->SetOperator(matrix);
    else
        preconditioner = build();
    std::shared_ptr<fem::Solver> result = preconditioner;
    // Without reuse the cache lets go of its copy, so a later call that does allow reuse starts
    // from a fresh build. The result keeps the object alive for the caller.
    if (!reuse) preconditioner.reset();
    return result;
}

std::shared_ptr<fem::Solver> AmsPreconditionerCache::get(fem::FiniteElementSpace& newSpace, int order,
                                                         fem::HypreParMatrix& matrix, bool singularMatrix,
                                                         bool reuse) {
    // Must be worked out before the next two lines overwrite the remembered values, or it would
    // always be false. A change in singularity forces a rebuild even on the same space, because
    // makeUnconstrainedCoordinateAms takes that flag when it builds.
    bool const force = &newSpace != space || singularMatrix != singular;
    space = &newSpace;
    singular = singularMatrix;
    return reuseOrBuild(force, reuse, matrix, [&] {
        return makeUnconstrainedCoordinateAms(newSpace, order, matrix, singularMatrix);
    });
}

std::shared_ptr<fem::Solver>
AmsPreconditionerCache::get(fem::FiniteElementSpace& newSpace, int order, fem::HypreParMatrix& reduced,
                            fem::HypreParMatrix const& full, ConstraintProjection const* projection,
                            Conditions const& conditions, bool singularMatrix, bool reuse) {
    // The constraint solver is tied to one space. When the space changes, or on the first call, it
    // is replaced and the cached preconditioner goes with it, as that one was built for the old
    // space.
    if (!constraintSolver || constraintSpace != &newSpace) {
        constraintSolver = std::make_unique<ConstraintAmsSolver>(newSpace, order);
        constraintSolver->invalidate();
        preconditioner.reset();
        // Forgetting the space here makes the unconstrained overload rebuild on its next call
        // instead of taking over a preconditioner built by this one.
        space = nullptr;
        singular = false;
    }
    constraintSpace = &newSpace;
    // No force is needed: a change of space has already emptied the cache above, which leads to a
    // build.
    return reuseOrBuild(false, reuse, reduced, [&]() -> std::shared_ptr<fem::Solver> {
        // Without a projection there are no constraints to carry over, and the matrix alone is
        // enough. With one, the H1 partner projection is fetched for the same conditions and both
        // enter the reduced AMS together with the full matrix.
        if (projection == nullptr) return constraintSolver->buildUnconstrainedAms(reduced, singularMatrix);
        std::shared_ptr<ConstraintProjection> const partner =
            constraintSolver->getOrBuildH1Partner(conditions);
        return constraintSolver->buildReducedAms(reduced, full, *projection, *partner);
    });
}

// ---- settings
// -------------------------------------------------------------------------------------------------

TimeDomainMagneticSolver::TimeDomainMagneticSolver()
    : MagneticSolverBase(className, "TimeDomainMagneticSolver") {}

// The default constructor runs first, then the stored settings replace its values. The locals
// start at geometry caching and no high-order acceleration, and load may overwrite them.
TimeDomainMagneticSolver::TimeDomainMagneticSolver(Properties const& properties)
    : TimeDomainMagneticSolver() {
    bool readHighOrder = false;
    PreconditionerCaching caching = PreconditionerCaching::Geometry;
    loadSettings(properties);
    properties.load(caching, "PreconditionerCaching");
    properties.load(readHighOrder, "UseHighOrderAcceleration");
    preconditionerCaching = caching;
    highOrderAcceleration = readHighOrder;
}

TimeDomainMagneticSolver::~TimeDomainMagneticSolver() = default;

// The keys have to match those the constructor from Properties reads, or a saved setting is not
// found again.
void TimeDomainMagneticSolver::save(Properties& properties) const {
    saveSettings(properties);
    properties.save("PreconditionerCaching", preconditionerCaching);
    properties.save("UseHighOrderAcceleration", highOrderAcceleration);
}

// Assembles from the current and the previous potential before solving. A frozen solver returns no
// value, which lets the caller tell "nothing solved" from a correction of size 0, and in that case
// nothing is assembled either.
std::optional<double>
TimeDomainMagneticSolver::solve(WeakFormManager& manager, FeSpaceHCurl&, GfMagneticVectorPotential& potential,
                                fem::GridFunction& previous,
                                std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> const&,
                                LinearSystemContributions const& contributions) const {
    if (frozen) return std::nullopt;
    {
        PerformanceTracker const scope("TimeDomainMagneticModel::assemble");
        manager.getField(0).assembleAndFinalize(potential.getGridFunction(), previous);
    }
    return solveBlockSystem(manager, contributions);
}

// The same sequence for a weak form that is assembled without being handed any potentials.
std::optional<double>
TimeDomainMagneticSolver::solve(WeakFormManager& manager,
                                std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> const&,
                                LinearSystemContributions const& contributions) const {
    if (frozen) return std::nullopt;
    {
        PerformanceTracker const scope("TimeDomainMagneticModel::assemble");
        manager.getField(0).assembleAndFinalize();
    }
    return solveBlockSystem(manager, contributions);
}

// Runs in a fixed order: lay out the blocks, let the contributions fill them, solve, check,
// recover, update the weak form. Each step relies on the one before, and a throw skips all later
// ones, including the final update.
std::optional<double>
TimeDomainMagneticSolver::solveBlockSystem(WeakFormManager& manager,
                                           LinearSystemContributions const& contributions) const {
    // Both are declared outside the solve scope because the return value is computed from them
    // after the system has been released.
    double change = 0.0;
    double size = 0.0;
    {
        PerformanceTracker const solveScope("TimeDomainMagneticModel::solve");

        ContributionLayout const layout =
            ContributionLayout::collect(contributions, "TimeDomainMagneticSolver");
        if (layout.entries.empty())
            throw std::runtime_error("TimeDomainMagneticSolver: the block system has no active contribution; "
                                     "the model's own block is missing.");

        BlockSystem system(layout.blockOffsets(), layout.infos);
        // The view refers to the system's own operator and vectors, so the contributions write
        // straight into them.
        BlockSystemView view{system.getOperator(), system.getRHS(), system.getSolution()};
        std::vector<std::shared_ptr<BlockSubMatrix>> subMatrices;
        {
            PerformanceTracker const buildScope("TimeDomainMagneticModel::solve::build");
            // The order of the entries is kept. The first submatrix returned supplies the
            // preconditioner below, so the block it belongs to has to come first in the layout.
            for (ContributionLayout::Entry const& entry : layout.entries)
                for (auto& sub : entry.contribution->setSubMatrices(view, entry.indices))
                    subMatrices.push_back(std::move(sub));
        }

        InPlaceSchurComplementOperator const schur(system);
        KrylovOutcome outcome;
        // Tried first; on false the outcome is untouched and the conjugate gradients below fill it
        // instead.
        if (!solveAmsBlockOnRanks(subMatrices, schur, system, relativeTolerance, absoluteTolerance,
                                  iterationNumber, verbose, outcome)) {
            fem::CGSolver cg;
            cg.SetOperator(schur);
            // Declared outside the if, since cg keeps a pointer to it that must stay valid through
            // the solve. With no preconditioner on the first submatrix cg runs without one.
            std::unique_ptr<BlockPreconditioner> preconditioner;
            if (!subMatrices.empty() && subMatrices.front() && subMatrices.front()->preconditioner) {
                preconditioner = std::make_unique<BlockPreconditioner>(*subMatrices.front()->preconditioner);
                cg.SetPreconditioner(*preconditioner);
            }
            cg.SetRelTol(relativeTolerance);
            cg.SetAbsTol(absoluteTolerance);
            cg.SetMaxIter(iterationNumber);
            cg.SetPrintLevel(verbose ? fem::IterativeSolver::PrintLevel().All()
                                     : fem::IterativeSolver::PrintLevel());
            cg.iterative_mode = true; // the solution blocks hold the contributions' initial guesses
            try {
                PerformanceTracker const iterateScope("TimeDomainMagneticModel::solve::iterate");
                // The Schur operator drives the solve itself, so that the blocks it eliminated are
                // dealt with along with the reduced system.
                schur.solve(cg, system.getSolution(), system.getRHS());
            } catch (fem::SolverBreakdown const& e) {
                // The count is recorded before throwing, so the iteration history also covers a
                // solve that broke down.
                cgIterationCounts.push_back(e.Iteration());
                throw std::runtime_error(
                    fmt::format("TimeDomainMagneticModel: the linear solve {} at iteration {} ({} is {}); "
                                "the potentials are left unchanged. Check the materials and sources for "
                                "invalid values.",
                                std::isfinite(e.Value()) ? "broke down" : "gave a non-finite residual",
                                e.Iteration(), e.Quantity(), e.Value()));
            }
            outcome = {cg.GetConverged(), cg.GetNumIterations(), cg.GetInitialNorm(), cg.GetFinalNorm()};
        }
        cgIterationCounts.push_back(outcome.iterations);

        double const initial = outcome.initial;
        double const final = outcome.final;
        // Has to come before recover, which would otherwise carry a NaN or an infinity into the
        // potentials. The solution is checked as well as the norms, because finite norms do not
        // rule out a bad entry.
        if (!std::isfinite(final) || !std::isfinite(initial) || !allFinite(system.getSolution()))
            throw std::runtime_error(fmt::format(
                "TimeDomainMagneticModel: the linear solve gave a non-finite residual (initial {}, final "
                "{}); "
                "the potentials are left unchanged. Check the materials and sources for invalid values.",
                initial, final));

        double factor = underrelaxationFactor;
        // A negative value means that nothing was discarded; a ratio of norms cannot be negative,
        // so the later test on >= 0 is unambiguous.
        double stalledRatio = -1.0; // the residual ratio of a discarded solve
        if (!outcome.converged) {
            // For a solve that ends at 5e-3 from an initial 1e-2 the ratio is 0.5.
            double const ratio = final / initial;
            // Separates two kinds of unconverged solve. One counts as a failure and throws; in the
            // other the residual could not be lowered any further, and the step goes on with a
            // warning and without a correction.
            if (judgeUnconvergedKrylov(initial, final) == UnconvergedKrylov::Fail) {
                // A correction that did not reach the tolerance is not a result: the step fails after the
                // warning, the potentials as they were.
                Logger::log(Verbosity::WARNING,
                            "TimeDomainMagneticModel: Iterative solver failed to converge. Results might be "
                            "inaccurate.");
                throw std::runtime_error(fmt::format(
                    "TimeDomainMagneticModel: the linear solve did not converge within {} iterations "
                    "(residual norm {:.3e} against the initial {:.3e}, relative tolerance {:.1e}); the "
                    "potentials are left unchanged.",
                    outcome.iterations, final, initial, relativeTolerance));
            } else {
                Logger::log(
                    Verbosity::WARNING,
                    "TimeDomainMagneticModel: Iterative solver made no progress (relative residual "
                    "{:.2e}); discarding the correction — the iterate is already at the residual floor.",
                    ratio);
                factor = 0.0; // contributions measure the correction and apply none of it
                stalledRatio = ratio;
            }
        }

        PerformanceTracker const recoverScope("TimeDomainMagneticModel::recover");
        // change and size are squared magnitudes of the correction and of the potentials, hence
        // the root in the message below: 0.04 against 4 is a relative size of 0.1. They are
        // measured even when factor is 0, which is what the next test relies on. If both are 0 the
        // test change < size fails, and a stalled solve throws.
        std::tie(change, size) = layout.recover(system.getSolution(), factor);
        // A residual floor is where an iterate already stands: a discarded correction that is not smaller
        // than the potentials (all of them zero, say) shows a system that the solve cannot meet at all,
        // and a step that kept the potentials would hand out nothing as its result.
        if (stalledRatio >= 0.0 && !(change < size))
            throw std::runtime_error(fmt::format(
                "TimeDomainMagneticModel: the linear solve made no progress (relative residual {:.2e} after "
                "{} iterations) and its correction is not small against the potentials ({}): the system is "
                "singular or its load cannot be met (without regularisation, a current density with a "
                "source, div J ≠ 0, has no solution); the potentials are left unchanged. Switch the "
                "regularisation on or give a divergence-free current density.",
                stalledRatio, outcome.iterations,
                size > 0.0 ? fmt::format("relative size {:.2e}", std::sqrt(change / size))
                           : std::string("the potentials are zero")));
    }
    {
        PerformanceTracker const cleanScope("TimeDomainMagneticModel::clean");
        // Reached just when the solve was accepted, including a stalled one whose correction was
        // discarded.
        manager.getField(0).update();
    }
    // After a discarded correction this still reports the size of that correction, not 0, although
    // the potentials did not move.
    return relativeCorrectionNorm(change, size, "TimeDomainMagneticModel");
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
