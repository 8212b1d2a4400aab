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
#include <utility>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<TimeDomainMagneticSolver>(TimeDomainMagneticSolver::className);

/// The model block's preconditioner under the Schur operator: the Krylov solver hands its operator
/// to the preconditioner, which was built for the block's matrix and keeps it.
class BlockPreconditioner : public fem::Solver {
public:
    explicit BlockPreconditioner(fem::Solver& inner)
        : fem::Solver(inner.Height(), inner.Width()), inner(inner) {}
    void Mult(fem::Vector const& x, fem::Vector& y) const override { inner.Mult(x, y); }
    void SetOperator(fem::Operator const&) override {}

private:
    fem::Solver& inner; // not owned
};

bool allFinite(fem::Vector const& v) {
    for (int k = 0; k < v.Size(); ++k)
        if (!std::isfinite(v(k))) return false;
    return true;
}
} // namespace

// ---- the auxiliary-space preconditioner cache of the model's A block
// ---------------------------------------

AmsPreconditionerCache::AmsPreconditionerCache() = default;
AmsPreconditionerCache::~AmsPreconditionerCache() = default;

void AmsPreconditionerCache::reset() {
    if (constraintSolver) constraintSolver->invalidate();
    preconditioner.reset();
    space = nullptr;
    singular = false;
    constraintSolver.reset();
    constraintSpace = nullptr;
}

std::shared_ptr<fem::Solver>
AmsPreconditionerCache::reuseOrBuild(bool force, bool reuse, fem::HypreParMatrix& matrix,
                                     std::function<std::shared_ptr<fem::Solver>()> const& build) {
    if (reuse && !force && preconditioner)
        preconditioner->SetOperator(matrix);
    else
        preconditioner = build();
    std::shared_ptr<fem::Solver> result = preconditioner;
    if (!reuse) preconditioner.reset();
    return result;
}

std::shared_ptr<fem::Solver> AmsPreconditionerCache::get(fem::FiniteElementSpace& newSpace, int order,
                                                         fem::HypreParMatrix& matrix, bool singularMatrix,
                                                         bool reuse) {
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
    if (!constraintSolver || constraintSpace != &newSpace) {
        constraintSolver = std::make_unique<ConstraintAmsSolver>(newSpace, order);
        constraintSolver->invalidate();
        preconditioner.reset();
        space = nullptr;
        singular = false;
    }
    constraintSpace = &newSpace;
    return reuseOrBuild(false, reuse, reduced, [&]() -> std::shared_ptr<fem::Solver> {
        if (projection == nullptr) return constraintSolver->buildUnconstrainedAms(reduced, singularMatrix);
        std::shared_ptr<ConstraintProjection> const partner =
            constraintSolver->getOrBuildH1Partner(conditions);
        return constraintSolver->buildReducedAms(reduced, full, *projection, *partner);
    });
}

// ---- settings
// -------------------------------------------------------------------------------------------------

TimeDomainMagneticSolver::TimeDomainMagneticSolver() : SerializableObject(className) {}

TimeDomainMagneticSolver::TimeDomainMagneticSolver(Properties const& properties)
    : TimeDomainMagneticSolver() {
    int iterations = 0;
    double relative = 0.0, absolute = 0.0, factor = 0.0;
    bool readFrozen = false, readHighOrder = false;
    PreconditionerCaching caching = PreconditionerCaching::Geometry;
    properties.load(iterations, "IterationNumber");
    properties.load(relative, "RelativeTolerance");
    properties.load(absolute, "AbsoluteTolerance");
    properties.load(factor, "UnderrelaxationFactor");
    properties.load(readFrozen, "IsFrozen");
    properties.load(caching, "PreconditionerCaching");
    properties.load(readHighOrder, "UseHighOrderAcceleration");
    setIterationNumber(iterations);
    setRelativeTolerance(relative);
    setAbsoluteTolerance(absolute);
    setUnderrelaxationFactor(factor);
    frozen = readFrozen;
    preconditionerCaching = caching;
    highOrderAcceleration = readHighOrder;
}

TimeDomainMagneticSolver::~TimeDomainMagneticSolver() = default;

void TimeDomainMagneticSolver::setIterationNumber(int iterations) {
    if (iterations < 1)
        throw std::invalid_argument(fmt::format(
            "TimeDomainMagneticSolver: the iteration number must be at least 1, got {}.", iterations));
    iterationNumber = iterations;
}

void TimeDomainMagneticSolver::setRelativeTolerance(double tolerance) {
    if (!std::isfinite(tolerance) || tolerance < 0.0)
        throw std::invalid_argument(fmt::format(
            "TimeDomainMagneticSolver: the relative tolerance must be a finite number >= 0, got {}.",
            tolerance));
    relativeTolerance = tolerance;
}

void TimeDomainMagneticSolver::setAbsoluteTolerance(double tolerance) {
    if (!std::isfinite(tolerance) || tolerance < 0.0)
        throw std::invalid_argument(fmt::format(
            "TimeDomainMagneticSolver: the absolute tolerance must be a finite number >= 0, got {}.",
            tolerance));
    absoluteTolerance = tolerance;
}

void TimeDomainMagneticSolver::setUnderrelaxationFactor(double factor) {
    if (!(factor > 0.0 && factor <= 2.0))
        throw std::invalid_argument(fmt::format(
            "TimeDomainMagneticSolver: the under-relaxation factor must be in (0, 2], got {}.", factor));
    underrelaxationFactor = factor;
}

void TimeDomainMagneticSolver::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("IterationNumber", iterationNumber);
    properties.save("RelativeTolerance", relativeTolerance);
    properties.save("AbsoluteTolerance", absoluteTolerance);
    properties.save("UnderrelaxationFactor", underrelaxationFactor);
    properties.save("IsFrozen", frozen);
    properties.save("PreconditionerCaching", preconditionerCaching);
    properties.save("UseHighOrderAcceleration", highOrderAcceleration);
}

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

std::optional<double>
TimeDomainMagneticSolver::solveBlockSystem(WeakFormManager& manager,
                                           LinearSystemContributions const& contributions) const {
    double change = 0.0;
    double size = 0.0;
    {
        PerformanceTracker const solveScope("TimeDomainMagneticModel::solve");

        struct Active {
            LinearSystemContributionTrait const* contribution;
            std::vector<int> indices;
        };
        std::vector<Active> active;
        std::vector<BlockInfo> infos;
        std::vector<int> offsets{0};
        for (auto const& contribution : contributions) {
            if (!contribution || !contribution->isActive()) continue;
            Active entry{contribution.get(), {}};
            for (BlockInfo const& info : contribution->getBlockInfos()) {
                if (info.size < 0)
                    throw std::runtime_error(
                        fmt::format("TimeDomainMagneticSolver: block \"{}\" has the negative size {}.",
                                    info.name, info.size));
                entry.indices.push_back(static_cast<int>(infos.size()));
                infos.push_back(info);
                offsets.push_back(offsets.back() + info.size);
            }
            active.push_back(std::move(entry));
        }
        if (active.empty())
            throw std::runtime_error("TimeDomainMagneticSolver: the block system has no active contribution; "
                                     "the model's own block is missing.");

        fem::Array<int> blockOffsets(static_cast<int>(offsets.size()));
        for (int k = 0; k < blockOffsets.Size(); ++k)
            blockOffsets[k] = offsets[static_cast<std::size_t>(k)];
        BlockSystem system(blockOffsets, infos);
        BlockSystemView view{system.getOperator(), system.getRHS(), system.getSolution()};
        std::vector<std::shared_ptr<BlockSubMatrix>> subMatrices;
        {
            PerformanceTracker const buildScope("TimeDomainMagneticModel::solve::build");
            for (Active const& entry : active)
                for (auto& sub : entry.contribution->setSubMatrices(view, entry.indices))
                    subMatrices.push_back(std::move(sub));
        }

        InPlaceSchurComplementOperator const schur(system);
        fem::CGSolver cg;
        cg.SetOperator(schur);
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
            schur.solve(cg, system.getSolution(), system.getRHS());
        } catch (fem::SolverBreakdown const& e) {
            cgIterationCounts.push_back(e.Iteration());
            throw std::runtime_error(fmt::format(
                "TimeDomainMagneticModel: the linear solve {} at iteration {} ({} is {}); the potentials are "
                "left unchanged. Check the materials and sources for invalid values.",
                std::isfinite(e.Value()) ? "broke down" : "gave a non-finite residual", e.Iteration(),
                e.Quantity(), e.Value()));
        }
        cgIterationCounts.push_back(cg.GetNumIterations());

        double const initial = cg.GetInitialNorm();
        double const final = cg.GetFinalNorm();
        if (!std::isfinite(final) || !std::isfinite(initial) || !allFinite(system.getSolution()))
            throw std::runtime_error(fmt::format(
                "TimeDomainMagneticModel: the linear solve gave a non-finite residual (initial {}, final "
                "{}); "
                "the potentials are left unchanged. Check the materials and sources for invalid values.",
                initial, final));

        double factor = underrelaxationFactor;
        if (!cg.GetConverged()) {
            double const ratio = final / initial;
            if (final < 0.0 || initial < 0.0 || !(ratio > 0.5)) {
                // A correction that did not reach the tolerance is not a result: the step fails after the
                // warning, the potentials as they were.
                Logger::log(Verbosity::WARNING,
                            "TimeDomainMagneticModel: Iterative solver failed to converge. Results might be "
                            "inaccurate.");
                throw std::runtime_error(fmt::format(
                    "TimeDomainMagneticModel: the linear solve did not converge within {} iterations "
                    "(residual norm {:.3e} against the initial {:.3e}, relative tolerance {:.1e}); the "
                    "potentials are left unchanged.",
                    cg.GetNumIterations(), final, initial, relativeTolerance));
            } else {
                Logger::log(
                    Verbosity::WARNING,
                    "TimeDomainMagneticModel: Iterative solver made no progress (relative residual "
                    "{:.2e}); discarding the correction — the iterate is already at the residual floor.",
                    ratio);
                factor = 0.0; // contributions measure the correction and apply none of it
            }
        }

        PerformanceTracker const recoverScope("TimeDomainMagneticModel::recover");
        for (Active const& entry : active) {
            auto const [entryChange, entrySize] =
                entry.contribution->recover(system.getSolution(), entry.indices, factor);
            change += entryChange;
            size += entrySize;
        }
    }
    {
        PerformanceTracker const cleanScope("TimeDomainMagneticModel::clean");
        manager.getField(0).update();
    }
    double const norm = std::sqrt(change / std::max(size, DBL_MIN));
    if (!std::isfinite(norm))
        throw std::runtime_error(fmt::format(
            "TimeDomainMagneticModel: the correction norm is not finite ({}: change² {}, size² {}).", norm,
            change, size));
    return norm;
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
