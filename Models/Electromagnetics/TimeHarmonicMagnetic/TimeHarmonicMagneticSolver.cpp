/*
 * Computes one correction step of a complex linear system whose first two blocks are field blocks,
 * and supplies the preconditioner of those blocks. The step assembles the weak forms, lets the
 * contributions fill a block system, solves it with MUMPS or with FGMRES on a Schur complement,
 * picks a relaxation factor and returns the scaled correction through the layout. During the
 * Krylov solve, FieldBlocksPreconditioner passes each field block to its own solver, or both at
 * once when they share one AmsPcgPreconditioner. That class runs a short PCG with AMS and changes
 * to a fallback matrix once this PCG gives up; the change lasts until a matrix is replaced.
 * Failures of the linear solve throw before any correction is handed out.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Fem/linalg/blockoperator.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <tuple>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
// The constant exists for its initialiser, which registers the class under className during static
// initialisation.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<TimeHarmonicMagneticSolver>(TimeHarmonicMagneticSolver::className);

// Both the default and the copy constructor take the bounds from here, so a copied solver relaxes
// within the same limits as a new one.
ostrel::System::AitkenRelaxation::Bounds aitkenBounds() {
    return ostrel::System::AitkenRelaxation::Bounds{0.1, 2.0, 1e-30};
}
} // namespace

// ---- the AMS-PCG preconditioner of the field blocks -------------------------------------------------------

namespace {
/// The inner PCG of a field block: a relative tolerance of 0.01 in at most 20 steps.
constexpr double amsPcgInnerTolerance = 0.01;
// The tolerance and this cap go to the ordinary PCG, the fallback PCG and the solves on MPI ranks
// alike, so every route stops by the same rule.
constexpr int amsPcgInnerIterations = 20;
} // namespace

// The base class reads the sizes from `owned` before the member initialiser moves it away. A null
// pointer gives 0 x 0 there, so the check in the body can still report it.
AmsPcgPreconditioner::AmsPcgPreconditioner(std::unique_ptr<fem::HypreParMatrix> owned,
                                           fem::FiniteElementSpace& space)
    : fem::Solver(owned ? owned->Height() : 0, owned ? owned->Width() : 0), space(space),
      matrix(std::move(owned)) {
    if (!matrix) throw std::invalid_argument("AmsPcgPreconditioner: the matrix is null.");
    // Mult starts from zero and does not use the incoming y as a guess.
    iterative_mode = false;
    buildInnerSolvers();
}

AmsPcgPreconditioner::~AmsPcgPreconditioner() = default;

// Expects `matrix` to be set. The PCG is created anew on each call because it is bound to one
// matrix, while the AMS object is kept as long as size and space are unchanged.
void AmsPcgPreconditioner::buildInnerSolvers() {
    // The auxiliaries (discrete gradient, vertex coordinates) depend on the space only: a new matrix of
    // the same space is handed to the AMS object already built.
    if (ams && amsSize == matrix->Height() && amsSequence == space.GetSequence()) {
        ams->SetOperator(*matrix);
    } else {
        std::shared_ptr<fem::Solver> built = makeAms(space, *matrix, false);
        // The PCG accepts only a HYPRE solver as its preconditioner, so the general solver from
        // the builder has to be of that type.
        ams = std::dynamic_pointer_cast<fem::HypreSolver>(built);
        if (!ams) throw std::runtime_error("AmsPcgPreconditioner: the AMS builder gave no HYPRE solver.");
        // Size and sequence together are the key for reuse. The sequence also catches an updated
        // space that happens to have the same number of unknowns, where the old auxiliaries would
        // no longer fit.
        amsSize = matrix->Height();
        amsSequence = space.GetSequence();
        // Counts AMS constructions, not matrices: three updateOperator calls on an unchanged space
        // add nothing.
        ++builds;
    }
    pcg = std::make_shared<fem::HyprePCG>(*matrix);
    pcg->SetTol(amsPcgInnerTolerance);
    pcg->SetMaxIter(amsPcgInnerIterations);
    pcg->SetPrintLevel(0);
    // The PCG refers to the AMS object and the matrix without owning them, so both have to outlive
    // it.
    pcg->SetPreconditioner(*ams);
}

// Tries up to three routes in order: the solve on MPI ranks, where a negative result means it was
// not done; the PCG on the own matrix; and the PCG on the fallback matrix. Although const, it may
// switch to the fallback and build its solvers, so a later call can take another route than an
// earlier one.
void AmsPcgPreconditioner::Mult(fem::Vector const& x, fem::Vector& y) const {
    PerformanceTracker const scope("AmsPcgPreconditioner::Mult");
    // The PCG takes y as its starting guess, and gaveUp reads a y that is still zero as a failed
    // solve.
    y = 0.0;
    // A large system on a machine of many threads: the same PCG and AMS on MPI ranks.
    if (auto const* onRanks = dynamic_cast<HypreAmsWithAuxiliary const*>(ams.get());
        onRanks && onRanks->pcgOnRanks(x, y, amsPcgInnerTolerance, amsPcgInnerIterations) >= 0)
        return;
    // Once the fallback is in use, the ordinary PCG is no longer tried for this matrix.
    if (!useFallback) {
        pcg->Mult(x, y);
        // The inner CG gives up (returns zero, or leaves the residual as it was) where the auxiliary-space
        // preconditioner lost definiteness: the fallback matrix's solve then takes this direction and every
        // later one of the matrix.
        if (!fallbackMatrix || !gaveUp(*pcg, x, y)) return;
        // Stays set until setFallbackMatrix or updateOperator clears it.
        useFallback = true;
    }
    // The second AMS is built at the first failure and then kept, so a matrix whose ordinary PCG
    // works never pays for it.
    if (!fallbackPcg) {
        std::shared_ptr<fem::Solver> built = makeAms(space, *fallbackMatrix, false);
        fallbackAms = std::dynamic_pointer_cast<fem::HypreSolver>(built);
        if (!fallbackAms)
            throw std::runtime_error("AmsPcgPreconditioner: the AMS builder gave no HYPRE solver.");
        fallbackPcg = std::make_shared<fem::HyprePCG>(*fallbackMatrix);
        fallbackPcg->SetTol(amsPcgInnerTolerance);
        fallbackPcg->SetMaxIter(amsPcgInnerIterations);
        fallbackPcg->SetPrintLevel(0);
        fallbackPcg->SetPreconditioner(*fallbackAms);
    }
    // y may still hold the rejected iterate, even non-finite values, which must not become the
    // starting guess.
    y = 0.0;
    fallbackPcg->Mult(x, y);
    // Counts the solves done with the fallback matrix, not the switches to it.
    ++fallbacks;
}

// Judges a finished solve by its result and its final relative residual. A residual of 0.3 is
// accepted although it misses the tolerance of 0.01, while 0.5 or more counts as giving up. The
// negated comparison makes a NaN residual count as giving up too.
bool AmsPcgPreconditioner::gaveUp(fem::HyprePCG const& solve, fem::Vector const& x, fem::Vector const& y) {
    double const size = y.Normlinf();
    if (!std::isfinite(size)) return true;
    if (x.Normlinf() == 0.0) return false; // y = 0 is the answer (one field block may be zero)
    // The right-hand side is nonzero here, so a zero result carries no direction at all.
    if (size == 0.0) return true;
    double relative = 0.0;
    solve.GetFinalResidualNorm(relative);
    // The inner tolerance is 0.01: a solve that did not even halve the residual made nothing of it.
    return !(relative < 0.5);
}

// Takes ownership of a matrix of the same size as the preconditioner. A null pointer removes the
// fallback, and Mult then returns whatever the ordinary PCG gives. The size check comes first, so
// a refused matrix leaves the present fallback in place.
void AmsPcgPreconditioner::setFallbackMatrix(std::unique_ptr<fem::HypreParMatrix> shifted) {
    if (shifted && (shifted->Height() != height || shifted->Width() != width))
        throw std::invalid_argument(fmt::format(
            "AmsPcgPreconditioner::setFallbackMatrix: the matrix is {} x {}, the preconditioner's {} x {}.",
            shifted->Height(), shifted->Width(), height, width));
    // The solvers go before the matrix they refer to, PCG first because it also refers to the AMS.
    fallbackPcg.reset();
    fallbackAms.reset();
    useFallback = false;
    fallbackMatrix = std::move(shifted);
}

// Solves for two right-hand sides with the same matrix in one call. A false result means the pair
// was not solved, and the caller has to apply the blocks itself.
bool AmsPcgPreconditioner::multPairOnRanks(fem::Vector const& x0, fem::Vector& y0, fem::Vector const& x1,
                                           fem::Vector& y1) const {
    auto const* onRanks = dynamic_cast<HypreAmsWithAuxiliary const*>(ams.get());
    if (!onRanks) return false;
    PerformanceTracker const scope("AmsPcgPreconditioner::Mult");
    // The call reports its step counts here; they are not used further.
    int iterations[2] = {0, 0};
    return onRanks->pcgPairOnRanks(x0, y0, x1, y1, amsPcgInnerTolerance, amsPcgInnerIterations, iterations);
}

// Offsets hold one entry more than there are blocks: {0, 5, 10} gives two blocks and a height of
// 10. The slots in `ops` start as null.
FieldBlocksPreconditioner::FieldBlocksPreconditioner(fem::Array<int> const& offsets_)
    : fem::Solver(offsets_.Last()), offsets(offsets_), blocks(offsets_),
      ops(static_cast<std::size_t>(offsets_.Size() - 1), nullptr) {}

// The solver is stored as a raw pointer and has to outlive this object. It is kept twice: `blocks`
// applies it, and `ops` lets Mult see whether two slots hold the same object.
void FieldBlocksPreconditioner::setDiagonalBlock(int i, fem::Solver* op) {
    blocks.SetDiagonalBlock(i, op);
    ops.at(static_cast<std::size_t>(i)) = op;
}

void FieldBlocksPreconditioner::Mult(fem::Vector const& x, fem::Vector& y) const {
    PerformanceTracker const scope("FieldBlocksPreconditioner::Mult");
    // Two empty slots also compare equal, but the cast of a null pointer gives null, so they do
    // not count as a pair.
    auto const* pair =
        ops.size() >= 2 && ops[0] == ops[1] ? dynamic_cast<AmsPcgPreconditioner const*>(ops[0]) : nullptr;
    // The joint solve writes y while later blocks still have to be read from x, so the two must
    // not share their data.
    if (pair && x.Size() == height && x.GetData() != y.GetData()) {
        y.SetSize(height);
        fem::Vector x0, x1, y0, y1;
        // These vectors are views into x and y, not copies. With offsets {0, 5, 10}, x0 covers
        // entries 0 to 4 and x1 entries 5 to 9.
        x0.SetDataAndSize(x.GetData() + offsets[0], offsets[1] - offsets[0]);
        x1.SetDataAndSize(x.GetData() + offsets[1], offsets[2] - offsets[1]);
        y0.SetDataAndSize(y.GetData() + offsets[0], offsets[1] - offsets[0]);
        y1.SetDataAndSize(y.GetData() + offsets[1], offsets[2] - offsets[1]);
        if (pair->multPairOnRanks(x0, y0, x1, y1)) {
            ++paired;
            // The other blocks as the block-diagonal preconditioner has them.
            for (int i = 2; i + 1 < offsets.Size(); ++i) {
                fem::Vector xb, yb;
                xb.SetDataAndSize(x.GetData() + offsets[i], offsets[i + 1] - offsets[i]);
                yb.SetDataAndSize(y.GetData() + offsets[i], offsets[i + 1] - offsets[i]);
                // An empty slot acts as the identity. The sizes agree, so the assignment writes
                // through the view into y.
                if (ops[static_cast<std::size_t>(i)])
                    ops[static_cast<std::size_t>(i)]->Mult(xb, yb);
                else
                    yb = xb;
            }
            return;
        }
    }
    // Also reached when the joint solve declined the pair.
    blocks.Mult(x, y);
}

// A plain reference cannot hand over ownership, and this class owns its matrix.
void AmsPcgPreconditioner::SetOperator(fem::Operator const&) {
    throw std::runtime_error(
        "AmsPcgPreconditioner: use updateOperator(unique_ptr) to reuse the cached AMS auxiliary");
}

// Replaces the matrix and keeps the AMS object where the space allows it. A null pointer is
// refused before anything is released, so the object remains usable after that exception.
void AmsPcgPreconditioner::updateOperator(std::unique_ptr<fem::HypreParMatrix> replacement) {
    if (!replacement)
        throw std::invalid_argument("AmsPcgPreconditioner::updateOperator: the matrix is null.");
    // The PCG refers to the old matrix, which the assignment of the replacement destroys.
    pcg.reset();
    // A fallback belongs to the matrix it was made for.
    fallbackPcg.reset();
    fallbackAms.reset();
    fallbackMatrix.reset();
    useFallback = false;
    matrix = std::move(replacement);
    // The base class sizes have to follow the matrix, since setFallbackMatrix and Mult's callers
    // rely on them.
    height = matrix->Height();
    width = matrix->Width();
    buildInnerSolvers();
}

// ---- settings ---------------------------------------------------------------------------------------------

TimeHarmonicMagneticSolver::TimeHarmonicMagneticSolver()
    : MagneticSolverBase(className, "TimeHarmonicMagneticSolver"), aitken(aitkenBounds()) {}

// Delegates first, so every setting has its default before the stored values replace it.
TimeHarmonicMagneticSolver::TimeHarmonicMagneticSolver(Properties const& properties)
    : TimeHarmonicMagneticSolver() {
    loadSettings(properties);
    // Files written before the direct switch and the relaxation type were saved load with the defaults.
    if (properties.hasKey("DirectSolver")) properties.load(direct, "DirectSolver");
    if (properties.hasKey("RelaxationType")) properties.load(relaxationType, "RelaxationType");
    // Comes last because the loaded settings may have changed the factor from which the Aitken
    // sequence starts.
    aitken.reset(underrelaxationFactor);
}

// Copies the settings but not the relaxation history: the copy starts its own sequence at the
// copied factor.
TimeHarmonicMagneticSolver::TimeHarmonicMagneticSolver(TimeHarmonicMagneticSolver const& other)
    : MagneticSolverBase(other), direct(other.direct), relaxationType(other.relaxationType),
      aitken(aitkenBounds()) {
    aitken.reset(underrelaxationFactor);
}

TimeHarmonicMagneticSolver::~TimeHarmonicMagneticSolver() = default;

// A size of -1 means that no earlier correction is known, so the next solve skips the size
// comparison.
void TimeHarmonicMagneticSolver::resetRelaxation() {
    aitken.reset(underrelaxationFactor);
    aitkenSize = -1;
}

// The keys have to match those the loading constructor looks up, or a saved setting silently
// returns to its default.
void TimeHarmonicMagneticSolver::save(Properties& properties) const {
    saveSettings(properties);
    // Both change the result of a run (the T-Omega solve's solver, the relaxation of a saturable case).
    properties.save("DirectSolver", direct);
    properties.save("RelaxationType", relaxationType);
}

// ---- one correction step ---------------------------------------------------------------------------------

std::optional<double>
TimeHarmonicMagneticSolver::solve(WeakFormManagerComplex& manager, fem::ComplexGridFunction& potential,
                                  std::vector<std::shared_ptr<TimeHarmonicMagneticConditionTrait>> const&,
                                  LinearSystemContributions const& contributions) const {
    // Cleared before the frozen check, so a skipped step does not show the iterations of the
    // previous one.
    monitor.clear();
    lastIterations = 0;
    // An empty result tells the caller that no step was made, as distinct from a correction of
    // size zero.
    if (frozen) return std::nullopt;
    {
        PerformanceTracker const scope("TimeHarmonicMagneticSolver::assemble");
        manager.assembleAndFinalize(potential);
    }

    double change = 0.0;
    double size = 0.0;
    {
        PerformanceTracker const solveScope("TimeHarmonicMagneticSolver::solve");
        ContributionLayout const layout =
            ContributionLayout::collect(contributions, "TimeHarmonicMagneticSolver");
        std::vector<BlockInfo> const& infos = layout.infos;
        // Running sums over the two field blocks only: field sizes 5 and 5 with a circuit block of
        // 2 give {0, 5, 10}. The circuit block is left out because the Krylov method works on the
        // field unknowns.
        std::vector<int> preconditionerOffsets{0};
        for (std::size_t g = 0; g < infos.size(); ++g) {
            Logger::log(Verbosity::DEBUG, "TimeHarmonicMagneticModel: Add LinearSystem {} ({})",
                        infos[g].size, infos[g].name);
            if (g < 2) preconditionerOffsets.push_back(preconditionerOffsets.back() + infos[g].size);
        }
        if (infos.size() < 2)
            throw std::runtime_error(
                "TimeHarmonicMagneticSolver: the block system lacks the model's two field "
                "blocks; the model must be the first active contribution.");
        for (std::size_t g = 2; g < infos.size(); ++g)
            if (infos[g].kind != BlockInfo::Auxiliary)
                throw std::runtime_error(fmt::format(
                    "TimeHarmonicMagneticSolver: block {} (\"{}\") is a field block; only the model's two "
                    "field "
                    "blocks are solved by the Krylov method, further blocks must be circuit blocks (kind 2).",
                    g, infos[g].name));

        BlockSystem system(layout.blockOffsets(), infos);
        BlockSystemView view{system.getOperator(), system.getRHS(), system.getSolution()};
        // Keeps the sub-matrices alive through the solve, since the preconditioner below holds
        // only raw pointers to their solvers.
        std::vector<std::shared_ptr<BlockSubMatrix>> subMatrices;
        {
            PerformanceTracker const buildScope("TimeHarmonicMagneticSolver::solve::build");
            for (ContributionLayout::Entry const& entry : layout.entries) {
                std::vector<std::shared_ptr<BlockSubMatrix>> own =
                    entry.contribution->setSubMatrices(view, entry.indices);
                for (std::size_t k = 0; k < own.size(); ++k) {
                    // The number of entries collected so far is the index of the block being
                    // added, so the contributions have to deliver their blocks in layout order.
                    if (subMatrices.size() >= 2 && own[k] && own[k]->preconditioner)
                        throw std::runtime_error(fmt::format(
                            "TimeHarmonicMagneticSolver: block {} (\"{}\") brings a preconditioner; only the "
                            "model's two field blocks are preconditioned.",
                            subMatrices.size(),
                            subMatrices.size() < infos.size() ? infos[subMatrices.size()].name
                                                              : std::string()));
                    // Null entries are kept as well, because dropping one would shift the index of
                    // every later block.
                    subMatrices.push_back(own[k]);
                }
            }
        }
        // The contributions filled individual blocks; this brings the full vectors up to date
        // before the solve reads them.
        system.getRHS().SyncFromBlocks();
        system.getSolution().SyncFromBlocks();

        bool discard = false;
        // The direct route solves the whole system, circuit blocks included, without a
        // preconditioner, and leaves the iteration count at 0.
        if (direct) {
            PerformanceTracker const iterateScope("TimeHarmonicMagneticSolver::solve::iterate");
            SolverMumps::solve(system);
            if (!allFinite(system.getSolution()))
                throw std::runtime_error(
                    "TimeHarmonicMagneticModel: the direct solve gave a non-finite correction; "
                    "the potential is left unchanged. Check the materials and sources.");
        } else {
            InPlaceSchurComplementOperator const schur(system);
            // The flexible variant is needed because the preconditioner is itself an iteration
            // stopped by a tolerance, so it may act differently from step to step.
            fem::FGMRESSolver krylov;
            krylov.SetOperator(schur);
            krylov.SetRelTol(relativeTolerance);
            krylov.SetAbsTol(absoluteTolerance);
            krylov.SetMaxIter(iterationNumber);
            // A Krylov space as large as the iteration limit means no restart. The price is
            // memory: a limit of 200 can need 200 basis vectors and as many preconditioned ones.
            krylov.SetKDim(iterationNumber);
            krylov.SetPrintLevel(fem::IterativeSolver::PrintLevel());
            if (verbose) {
                krylov.SetController(monitor);
                monitor.setMainProcess(true);
                std::cout
                    << fmt::format(
                           "Time-Harmonic Magnetic Iterative Solver: Max Iterations {} and Tolerance {}",
                           iterationNumber, relativeTolerance)
                    << std::endl;
            }
            fem::Array<int> pOffsets(static_cast<int>(preconditionerOffsets.size()));
            for (int k = 0; k < pOffsets.Size(); ++k)
                pOffsets[k] = preconditionerOffsets[static_cast<std::size_t>(k)];
            FieldBlocksPreconditioner preconditioner(pOffsets);
            bool preconditioned = false;
            // A field block without a preconditioner keeps an empty slot, which passes its part
            // through unchanged.
            for (std::size_t i = 0; i < subMatrices.size() && i < 2; ++i) {
                bool const has = subMatrices[i] && subMatrices[i]->preconditioner;
                Logger::log(Verbosity::DEBUG, "TimeHarmonicMagneticModel: System[{}] - Preconditioner: {}", i,
                            has ? "Yes" : "No");
                if (has) {
                    preconditioner.setDiagonalBlock(static_cast<int>(i),
                                                    subMatrices[i]->preconditioner.get());
                    preconditioned = true;
                }
            }
            if (preconditioned) {
                // Guards against a preconditioner and a reduced system of different sizes: field
                // blocks of 5 and 5 require a Krylov height of 10.
                if (pOffsets.Last() != schur.Height())
                    throw std::runtime_error(fmt::format("TimeHarmonicMagneticSolver: the preconditioned "
                                                         "blocks hold {} unknowns, the Krylov system {}.",
                                                         pOffsets.Last(), schur.Height()));
                krylov.SetPreconditioner(preconditioner);
            }
            try {
                PerformanceTracker const iterateScope("TimeHarmonicMagneticSolver::solve::iterate");
                schur.solve(krylov, system.getSolution(), system.getRHS());
            } catch (fem::SolverBreakdown const& e) {
                throw std::runtime_error(fmt::format(
                    "TimeHarmonicMagneticModel: the linear solve ({}) {} at iteration {} ({} is {}); "
                    "the potential is "
                    "left unchanged. Check the materials and sources for invalid values.",
                    e.Solver(), std::isfinite(e.Value()) ? "broke down" : "gave a non-finite residual",
                    e.Iteration(), e.Quantity(), e.Value()));
            }
            // Stored before the checks, so the count is available even when one of them throws.
            lastIterations = krylov.GetNumIterations();
            double const initial = krylov.GetInitialNorm();
            double const final = krylov.GetFinalNorm();
            // Has to precede the convergence test, whose ratio and judgement mean nothing with a
            // NaN or infinite norm.
            if (!std::isfinite(initial) || !std::isfinite(final) || !allFinite(system.getSolution()))
                throw std::runtime_error(fmt::format(
                    "TimeHarmonicMagneticModel: the linear solve gave a non-finite residual (initial {}, "
                    "final {}); "
                    "the potential is left unchanged. Check the materials and sources for invalid values.",
                    initial, final));
            if (!krylov.GetConverged()) {
                double const ratio = final / initial;
                // A solve without progress is not an error: it continues with a factor of zero.
                // The other outcome throws.
                if (judgeUnconvergedKrylov(initial, final) == UnconvergedKrylov::Discard) {
                    Logger::log(
                        Verbosity::WARNING,
                        "TimeHarmonicMagneticModel: Iterative solver made no progress (relative residual "
                        "{:.2e}); discarding the correction — the iterate is already at the residual floor.",
                        ratio);
                    discard = true;
                } else {
                    Logger::log(Verbosity::WARNING,
                                "TimeHarmonicMagneticModel: Iterative solver failed to converge. "
                                "Results might be inaccurate.");
                    throw std::runtime_error(fmt::format("TimeHarmonicMagneticModel: the linear solve did "
                                                         "not converge within {} iterations (residual "
                                                         "norm {:.3e} against the initial {:.3e}, relative "
                                                         "tolerance {:.1e}); the potential is left "
                                                         "unchanged.",
                                                         krylov.GetNumIterations(), final, initial,
                                                         relativeTolerance));
                }
            }
        }

        double factor = underrelaxationFactor;
        // Tested before the Aitken branch, so a discarded correction never enters the relaxation
        // sequence.
        if (discard) {
            factor = 0.0; // the contributions measure the correction and apply none of it
        } else if (relaxationType == RelaxationType::Aitken) {
            // A correction of another size (the mesh changed between two solves) starts the sequence anew.
            if (aitkenSize >= 0 && aitkenSize != system.getSolution().Size())
                aitken.reset(underrelaxationFactor);
            // Aitken derives the factor from the new correction, so this has to run after the
            // solve and before the correction is applied.
            factor = aitken.factor(manager.getSpace(), system.getSolution());
            aitkenSize = system.getSolution().Size();
        }

        // The counterpart of the earlier synchronisation: the solver wrote the full vector, and
        // the blocks have to show it too.
        system.getSolution().SyncToBlocks();
        PerformanceTracker const recoverScope("TimeHarmonicMagneticSolver::recover");
        // The contributions receive the correction and the factor here and return the two figures
        // from which the relative change is formed. A discarded correction is still measured.
        std::tie(change, size) = layout.recover(system.getSolution(), factor);
    }
    {
        PerformanceTracker const cleanScope("TimeHarmonicMagneticSolver::clean");
        manager.update();
    }
    return relativeCorrectionNorm(change, size, "TimeHarmonicMagneticModel");
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
