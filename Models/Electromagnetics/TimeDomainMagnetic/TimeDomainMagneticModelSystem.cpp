// The transient magnetic model's solve: one inner iteration (solve), the magnetostatic initialisation,
// and the model's own block of the coupled system: its layout, its formation (library or matrix-free
// assembly, constraint projection of tied dofs, essential dofs of the correction), its preconditioner
// with the auxiliary-space cache, and the recovery of the correction (line search in A, adaptive
// damping in T-Ω).
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/ConstraintProjection.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"
#include "Numerics/Solvers/ConstraintAmsSolver.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace FastIntegrators = ostrel::Core::WeakForms::FastIntegrators;
using ostrel::Core::WeakForms::CeedFormSpec;

namespace {

/// The block index of a contribution that owns exactly one block.
int singleIndex(std::vector<int> const& indices, char const* operation) {
    if (indices.size() != 1)
        throw std::invalid_argument(
            fmt::format("TimeDomainMagneticModel::{}: expected exactly one block index, got {}.", operation,
                        indices.size()));
    return indices.front();
}

double sumOfSquares(fem::GridFunction const& field) {
    fem::Vector trueDofs;
    field.GetTrueDofs(trueDofs);
    return trueDofs * trueDofs;
}

/// The matrix-free descriptions of the field's bilinear forms; none when some form has none (the
/// library must then assemble the field).
std::optional<std::vector<CeedFormSpec>> ceedSpecs(WeakFormField const& field) {
    if (field.hasMassSystem() || !field.getCeedDGDiffusionSpecs().empty() ||
        !field.getCeedBoundaryMassSpecs().empty() || !field.getCeedDGDirichletSpecs().empty())
        return std::nullopt;
    std::vector<CeedFormSpec> specs;
    for (auto const& form : field.getBilinearForms()) {
        auto spec = form->getCeedFormSpec();
        if (!spec) return std::nullopt;
        specs.push_back(std::move(*spec));
    }
    return specs;
}

/// The matrix-free route of the A field: every material allows it and every form of the field
/// describes itself to it. The main assembly, its residual and the line search's probes all follow it.
bool fastRoute(TimeDomainMagneticModel const& model) {
    return model.getFormulation() == Formulation::A && model.useFastAssembly() &&
           ceedSpecs(model.getWeakFormManager().getField(0)).has_value();
}

/// The elimination of the dofs that the model's conditions tie together on the space (none without ties),
/// cached by the model. Scalar ties (Ω) are resolved into chains first, so that a dof tied by two
/// interfaces ends under one master.
std::shared_ptr<ConstraintProjection> tiedDofsProjection(TimeDomainMagneticModel const& model,
                                                         fem::FiniteElementSpace const& space) {
    ProjectionCache& cache = model.getAssemblyProjectionCache();
    if (model.getFormulation() == Formulation::TOmega)
        return cache.getOrBuild(model.getConditions(), space,
                                [](std::vector<DofPair> pairs) { return resolve_tie_chains(pairs); });
    return cache.getOrBuild(model.getConditions(), space);
}

/// Whether a constant field satisfies the ties: not when some tie reverses the sign (anti-periodic).
bool admitsConstants(ConstraintProjection const* projection) {
    if (!projection) return true;
    fem::Vector ones(projection->getSize());
    ones = 1.0;
    fem::Vector compact;
    projection->packCompact(ones, compact);
    fem::Vector lifted;
    projection->liftCompact(compact, lifted);
    for (int k = 0; k < lifted.Size(); ++k)
        if (std::abs(lifted(k) - 1.0) > 1e-12) return false;
    return true;
}

UnsteadyRunner const* unsteadyRunner() {
    if (!Simulation::hasInstance()) return nullptr;
    return dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance()->getRunner());
}

} // namespace

// ---- solve and magnetostatic initialisation --------------------------------------------------------------

std::optional<double> TimeDomainMagneticModel::solve() {
    if (formulation == Formulation::TOmega) {
        if (!registeredSources.empty())
            throw std::runtime_error(fmt::format("TimeDomainMagneticModel: the T-Ω formulation does not take "
                                                 "coil sources yet ({} registered); "
                                                 "use the A formulation for excited coils.",
                                                 registeredSources.size()));
        if (eddyCurrentsActive) return solveEddyTOmega(false);
        return solver->solve(getWeakFormManager(), getConditions(), getActiveContributions());
    }
    WeakFormManager& manager = getWeakFormManager();
    manager.getField(0).setSkipBilinearFormAssembly(fastRoute(*this));
    return solver->solve(manager, getFeSpace(), getMagneticVectorPotential(),
                         getMagneticVectorPotentialOld().getGridFunction(), getConditions(),
                         getActiveContributions());
}

bool TimeDomainMagneticModel::initializeSolution() {
    if (formulation == Formulation::TOmega && !registeredSources.empty())
        throw std::runtime_error(fmt::format(
            "TimeDomainMagneticModel: the T-Ω formulation does not take coil sources yet ({} registered); "
            "use the A formulation for excited coils.",
            registeredSources.size()));
    if (!doMagnetostaticInitialization) return false;
    UnsteadyRunner const* runner = unsteadyRunner();
    if (runner == nullptr) {
        Logger::log(Verbosity::DEFAULT, "Time-Domain Magnetic: magnetostatic initialization requested but no "
                                        "UnsteadyRunner is set; skipping initialization.");
        return false;
    }
    std::uint32_t const n = runner->getTotalInnerIterations();
    if (formulation == Formulation::TOmega) {
        if (!eddyCurrentsActive) return false;
        Logger::log(Verbosity::DEFAULT,
                    "Time-Domain Magnetic: Performing magnetostatic initialization (T-Ω)");
        buildLoopDofsOnce();
        return false;
    }
    Logger::log(Verbosity::DEFAULT, "Time-Domain Magnetic: Performing magnetostatic initialization");
    for (std::uint32_t i = 1; i <= n; ++i) {
        std::optional<double> const residual = solve();
        if (residual)
            Logger::log(Verbosity::DEFAULT, "Magnetostatic initialization iteration {}/{} — residual: {}", i,
                        n, *residual);
        else
            Logger::log(Verbosity::DEFAULT, "Magnetostatic initialization iteration {}/{}", i, n);
    }
    getMagneticVectorPotentialOld().getGridFunction() = getMagneticVectorPotential().getGridFunction();
    return true;
}

void TimeDomainMagneticModel::buildLoopDofsOnce() const {
    throw std::runtime_error(
        "TimeDomainMagneticModel: conductor loops of the T-Ω formulation are not available "
        "yet; use the A formulation for conducting materials.");
}

std::optional<double> TimeDomainMagneticModel::solveEddyTOmega(bool) {
    throw std::runtime_error(
        "TimeDomainMagneticModel: the T-Ω formulation does not compute eddy currents yet; "
        "use the A formulation for conducting materials under a time-stepping runner.");
}

// ---- the model's block
// -------------------------------------------------------------------------------------

std::vector<BlockInfo> TimeDomainMagneticModel::getBlockInfos() const {
    WeakFormField& field = getWeakFormManager().getField(0);
    fem::FiniteElementSpace const& space = *field.getBilinearForm().FESpace();
    int size = space.GetTrueVSize();
    if (auto projection = tiedDofsProjection(*this, space)) size = projection->getCompactSize();
    return {BlockInfo{formulation == Formulation::A ? "Magnetic Vector Potential (Field)"
                                                    : "Magnetic Scalar Potential (Field)",
                      size, BlockInfo::Field}};
}

std::vector<std::shared_ptr<BlockSubMatrix>>
TimeDomainMagneticModel::setSubMatrices(BlockSystemView const& view, std::vector<int> const& indices) const {
    int const i = singleIndex(indices, "setSubMatrices");
    WeakFormField& field = getWeakFormManager().getField(0);

    if (formulation == Formulation::TOmega) {
        GfMagneticScalarPotential& omega = getMagneticScalarPotential();
        auto sub = BlockSubMatrix::create(getOmegaFeSpace());
        fem::Array<int> ess = handle_constraints(getConditions(), omega, *this);
        // The interfaces' ties (periodic or anti-periodic) are eliminated as in A.
        std::shared_ptr<ConstraintProjection> const projection = tiedDofsProjection(*this, getOmegaFeSpace());
        // Ω is defined up to a constant: without any fixed dof, pin the first one (the smallest dof, so
        // never a tied slave), unless the ties already exclude constants (an anti-periodic interface).
        if (ess.Size() == 0 && admitsConstants(projection.get())) ess.Append(0);
        fem::HypreParMatrix A;
        fem::HypreParVector X, B;
        field.getSystemFormer().form(field.getBilinearForm(), ess, omega.getGridFunction(),
                                     field.getLinearForm(), A, X, B);
        std::shared_ptr<fem::HypreParMatrix> const full = field.getSystemFormer().getFormedMatrix();
        if (projection) {
            cachedMatrix.reset(projection->reduceCompact(*full));
            fem::HypreParVector compact(projection->getCompactSize());
            compact = 0.0;
            projection->restrictCompact(B, compact);
            sub->B = compact;
            fem::Vector initial;
            projection->packCompact(X, initial);
            sub->X = initial;
        } else {
            cachedMatrix = full;
            sub->B = B;
            sub->X = X;
        }
        sub->op = cachedMatrix;
        view.op.SetBlock(i, i, sub->op.get(), 1.0);
        view.rhs.GetBlock(i) = sub->B;
        view.solution.GetBlock(i) = sub->X;
        sub->preconditioner = makeBoomerAmg(*cachedMatrix, 0);
        return {sub};
    }

    if (solver->useHighOrderAcceleration() && order > 1)
        throw std::runtime_error(
            "TimeDomainMagneticModel: the high-order accelerator is not available in this "
            "build; switch the solver's high-order acceleration off.");

    FeSpaceHCurl& space = getFeSpace();
    // The conditions write the values of the correction on the dofs they fix.
    GfMagneticVectorPotentialCorrection correction(space);
    fem::Array<int> const ess = handle_constraints(getConditions(), correction, *this);
    auto sub = BlockSubMatrix::create(space);

    if (fastRoute(*this)) {
        PerformanceTracker const scope("TimeDomainMagneticModel::solve::assemble::ceed");
        fem::Vector r1, r2;
        bool history = false;
        std::unique_ptr<fem::SparseMatrix> matrix = assembleOmpCeedAForm(r1, r2, history);
        fem::LinearForm& b = field.getLinearForm();
        b -= r1;
        if (history) b += r2;
        field.getSystemFormer().setExternalMatrix(std::move(matrix));
    }
    fem::HypreParMatrix formed;
    fem::HypreParVector X, B;
    {
        PerformanceTracker const scope("TimeDomainMagneticModel::solve::form");
        field.getSystemFormer().form(field.getBilinearForm(), ess, correction.getGridFunction(),
                                     field.getLinearForm(), formed, X, B);
    }
    std::shared_ptr<fem::HypreParMatrix> const full = field.getSystemFormer().getFormedMatrix();
    fem::FiniteElementSpace& formSpace = *field.getBilinearForm().FESpace();
    std::shared_ptr<ConstraintProjection> const projection =
        assemblyProjectionCache.getOrBuild(getConditions(), formSpace);
    if (projection) {
        cachedMatrix.reset(projection->reduceCompact(*full));
        int const n = projection->getCompactSize();
        fem::HypreParVector compact(n);
        compact = 0.0;
        projection->restrictCompact(B, compact);
        sub->B = compact;
        sub->X.SetSize(n);
        sub->X = 0.0;
    } else {
        cachedMatrix = full;
        sub->B = B;
        sub->X = X;
    }
    sub->op = cachedMatrix;
    view.op.SetBlock(i, i, sub->op.get(), 1.0);
    view.rhs.GetBlock(i) = sub->B;
    view.solution.GetBlock(i) = sub->X;

    bool const singular = isSingular();
    bool const reuse = solver->getPreconditionerCaching() == PreconditionerCaching::Geometry;
    {
        PerformanceTracker const scope("TimeDomainMagneticModel::solve::build::preconditioner");
        if (projection)
            sub->preconditioner = amsCache.get(formSpace, order, *cachedMatrix, *full, projection.get(),
                                               getConditions(), singular, reuse);
        else
            sub->preconditioner = amsCache.get(formSpace, order, *cachedMatrix, singular, reuse);
    }
    return {sub};
}

std::pair<double, double> TimeDomainMagneticModel::recover(fem::BlockVector const& solution,
                                                           std::vector<int> const& indices,
                                                           double factor) const {
    int const i = singleIndex(indices, "recover");
    fem::Vector const& y = solution.GetBlock(i);
    WeakFormField& field = getWeakFormManager().getField(0);

    if (formulation == Formulation::TOmega) {
        GfMagneticScalarPotential& omega = getMagneticScalarPotential();
        GfMagneticScalarPotential target(getOmegaFeSpace());
        if (auto projection = tiedDofsProjection(*this, getOmegaFeSpace())) {
            fem::Vector lifted(projection->getSize());
            projection->liftCompact(y, lifted);
            field.recover(lifted, target);
        } else {
            field.recover(y, target);
        }
        fem::GridFunction& current = omega.getGridFunction();
        fem::Vector difference(target.getGridFunction());
        difference -= current;
        double const c = difference.Norml2();
        if (factor == 0.0) { // a discarded solve: measure it, keep Ω and the damping state
            fem::GridFunction unapplied(target.getGridFunction());
            unapplied -= current;
            return {sumOfSquares(unapplied), sumOfSquares(current)};
        }
        if (previousCorrectionNorm >= 0.0) {
            if (c > previousCorrectionNorm)
                dampingFactor = std::max(dampingFactor * 0.25, 0.05);
            else
                dampingFactor = std::min(2.0 * dampingFactor, 1.0);
        }
        previousCorrectionNorm = c;
        double const alpha = factor * dampingFactor;
        fem::Vector before(current);
        current *= 1.0 - alpha;
        current.Add(alpha, target.getGridFunction());
        fem::GridFunction change(current);
        change -= before;
        return {sumOfSquares(change), sumOfSquares(current)};
    }

    fem::FiniteElementSpace& formSpace = *field.getBilinearForm().FESpace();
    std::shared_ptr<ConstraintProjection> const projection =
        assemblyProjectionCache.getOrBuild(getConditions(), formSpace);
    fem::Vector lifted;
    if (projection) {
        lifted.SetSize(projection->getSize());
        projection->liftCompact(y, lifted);
    }
    fem::Vector const& w = projection ? lifted : y;

    FeSpaceHCurl& space = getFeSpace();
    GfMagneticVectorPotentialCorrection delta(space);
    {
        PerformanceTracker const scope("TimeDomainMagneticModel::solve::recover::wfm_recover");
        field.recover(w, delta);
    }
    fem::GridFunction& a = getMagneticVectorPotential().getGridFunction();
    fem::GridFunction& previous = getMagneticVectorPotentialOld().getGridFunction();
    fem::GridFunction const& d = delta.getGridFunction();
    if (factor > 0.0) {
        fem::Vector const before(a);
        fem::LinearForm& b = field.getLinearForm();
        double const rho = std::sqrt(b * b);
        double const slope = -(b * d);
        bool const fast = fastRoute(*this);
        PerformanceTracker const scope("TimeDomainMagneticModel::solve::recover::line_search");
        solver->getLineSearch().execute(
            [&](double alpha) {
                a = before;
                a.Add(alpha, d);
            },
            [&]() {
                field.assembleAndFinalize(a, previous);
                // The same switch as the main assembly: only the matrix-free route leaves the residual of
                // the bilinear forms out of the field's own assembly.
                if (fast) {
                    fem::Vector r1, r2;
                    bool history = false;
                    assembleOmpCeedAForm(r1, r2, history);
                    b -= r1;
                    if (history) b += r2;
                }
                return Nonlinear::LineSearch::Probe{-(b * d), std::sqrt(b * b)};
            },
            rho, factor, slope);
    }
    return {sumOfSquares(d), sumOfSquares(a)};
}

bool TimeDomainMagneticModel::isSingular() const {
    if (formulation == Formulation::TOmega || addRegularization) return false;
    if (unsteadyRunner() == nullptr) return true;
    for (auto const& material : getMaterials())
        if (material && material->hasEddyCurrents()) return false;
    return true;
}

bool TimeDomainMagneticModel::useFastAssembly() const {
    for (auto const& material : getMaterials())
        if (material && !material->supportsFastAssembly()) return false;
    return true;
}

fem::Mesh* TimeDomainMagneticModel::getMesh() const {
    if (formulation == Formulation::A) return feSpace ? feSpace->GetMesh() : nullptr;
    return omegaFeSpace ? omegaFeSpace->GetMesh() : nullptr;
}

std::unique_ptr<fem::SparseMatrix>
TimeDomainMagneticModel::assembleOmpCeedAForm(fem::Vector& r1, fem::Vector& r2, bool& history) const {
    FastIntegrators::ensureInitialized();
    auto specs = ceedSpecs(getWeakFormManager().getField(0));
    if (!specs)
        throw std::runtime_error("TimeDomainMagneticModel::assembleOmpCeedAForm: a form of the field has no "
                                 "matrix-free description; the field must be assembled by the library.");
    history = false;
    for (CeedFormSpec const& spec : *specs)
        history = history || spec.auxSource;
    return FastIntegrators::assembleCeedForms(getFeSpace(),
                                              Simulation::getInstance()->getMesh()->getTimeStamp(), *specs,
                                              getMagneticVectorPotential().getGridFunction(), r1,
                                              getMagneticVectorPotentialOld().getGridFunction(), r2);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
