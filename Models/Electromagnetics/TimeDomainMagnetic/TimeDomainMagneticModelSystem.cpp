// The transient magnetic model's solve: one inner iteration (solve), the magnetostatic initialisation,
// and the model's own block of the coupled system: its layout, its formation (library or matrix-free
// assembly, constraint projection of tied dofs, essential dofs of the correction), its preconditioner
// with the auxiliary-space cache, and the recovery of the correction (line search in A and, on a B-H
// curve, in T-Ω; adaptive damping in T-Ω otherwise).
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include "Base/Types/FixedVector.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/ConstraintProjection.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticHighOrderAccelerator.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/LoopDofs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ElectricCurrentFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFluxFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticMaterialFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ModelFieldEngines.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Fem/fem/lininteg_h1.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Numerics/Math/LineSearch.hpp"
#include "Numerics/Solvers/BlockSolver.hpp"
#include "Models/Electromagnetics/Common/CurlNorm.hpp"
#include "Models/Electromagnetics/Common/TrueDofs.hpp"
#include "Models/Electromagnetics/Common/MagneticSolverBase.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"
#include "Numerics/Solvers/ConstraintAmsSolver.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace FastIntegrators = ostrel::Core::WeakForms::FastIntegrators;
using ostrel::Core::WeakForms::CeedFormSpec;

namespace {

void copyValuesInto(GfVariable const* from, GfVariable* to) {
    if (from && to) to->getGridFunction() = from->getGridFunction();
}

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

/// ||δH|| / ||H|| of a T-Ω step: δH = δT − ∇δΩ for the changes of Ω (and of T, when given), H the model's
/// magnetic field at the new state. No constant of Ω counts, and the loop parts of T do.
double relativeFieldChange(TimeDomainMagneticModel const& model, fem::GridFunction const& deltaOmega,
                           fem::GridFunction const* deltaT) {
    class Change : public ostrel::VectorEngine<Change> {
    public:
        Change(fem::GridFunction const& omega, fem::GridFunction const* t)
            : VectorEngine(3), gradient(&omega) {
            if (t) current = std::make_unique<ostrel::FastVectorGridFunctionCoefficient>(t);
        }
        void evaluate(fem::Vector& out, fem::ElementTransformation& T,
                      fem::IntegrationPoint const& ip) const {
            out.SetSize(3);
            FixedVector g;
            const_cast<ostrel::FastGradientGridFunctionCoefficient&>(gradient).Eval(g, T, ip);
            for (int i = 0; i < 3; ++i)
                out(i) = -g(i);
            if (current) {
                const_cast<ostrel::FastVectorGridFunctionCoefficient&>(*current).Eval(g, T, ip);
                for (int i = 0; i < 3; ++i)
                    out(i) += g(i);
            }
        }

    private:
        ostrel::FastGradientGridFunctionCoefficient gradient;
        std::unique_ptr<ostrel::FastVectorGridFunctionCoefficient> current;
    };
    fem::Mesh& mesh = *model.getOmegaFeSpace().GetMesh();
    int const order = model.getOrder();
    double const moved = squared_field_norm(mesh, Change(deltaOmega, deltaT), order);
    double const size = squared_field_norm(mesh, CffMagneticField::CffEngine(model), order);
    return std::sqrt(moved / std::max(size, std::numeric_limits<double>::min()));
}

UnsteadyRunner const* unsteadyRunner() {
    if (!Simulation::hasInstance()) return nullptr;
    return dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance()->getRunner());
}

} // namespace

// ---- solve and magnetostatic initialisation --------------------------------------------------------------

std::optional<double> TimeDomainMagneticModel::solve() {
    if (formulation == Formulation::TOmega) {
        prepareImpressedSources();
        if (eddyCurrentsActive) return lastChange = solveEddyTOmega(false);
        lastFluxChange.reset();
        std::optional<double> const change =
            solver->solve(getWeakFormManager(), getConditions(), getActiveContributions());
        // As in A: the change of the field, not of the potential, whose constant and size say nothing.
        if (change && lastFluxChange) return lastChange = *lastFluxChange;
        return lastChange = change;
    }
    WeakFormManager& manager = getWeakFormManager();
    manager.getField(0).setSkipBilinearFormAssembly(fastRoute(*this));
    lastFluxChange.reset();
    std::optional<double> const change = solver->solve(manager, getFeSpace(), getMagneticVectorPotential(),
                                                       getMagneticVectorPotentialOld().getGridFunction(),
                                                       getConditions(), getActiveContributions());
    // The flux density's change is the measure: the ungauged potential's gradient part moves with every
    // iterative solve and would hold the change of A above any tolerance.
    if (change && lastFluxChange) return lastChange = *lastFluxChange;
    return lastChange = change;
}

void TimeDomainMagneticModel::setNonlinearTolerance(double tolerance) {
    if (!(std::isfinite(tolerance) && tolerance > 0.0))
        throw std::invalid_argument(fmt::format(
            "{}: the nonlinear tolerance must be a finite number > 0, got {}.", modelName, tolerance));
    nonlinearTolerance = tolerance;
}

bool TimeDomainMagneticModel::hasCircuitWindings() const {
    for (RegisteredSource const& source : registeredSources)
        if (source.circuit) return true;
    return false;
}

bool TimeDomainMagneticModel::hasBHCurve() const {
    for (auto const& material : materials)
        if (material && material->getReluctivityNewtonLinearization(*this) != nullptr) return true;
    return false;
}

bool TimeDomainMagneticModel::hasNonlinearMaterial() const {
    for (auto const& material : materials)
        if (material && material->hasFieldDependentLaw()) return true;
    return hasBHCurve();
}

std::optional<NonlinearConvergenceTrait::Change> TimeDomainMagneticModel::lastNonlinearChange() const {
    if (!lastChange || !hasNonlinearMaterial()) return std::nullopt;
    return Change{*lastChange, nonlinearTolerance};
}

bool TimeDomainMagneticModel::isConverged() const {
    if (!lastChange) return false;
    auto const last = lastNonlinearChange();
    return !last || last->change <= last->tolerance;
}

bool TimeDomainMagneticModel::initializeSolution() {
    if (!doMagnetostaticInitialization) return false;
    UnsteadyRunner const* runner = unsteadyRunner();
    if (runner == nullptr) {
        Logger::log(Verbosity::DEFAULT, "Time-Domain Magnetic: magnetostatic initialization requested but no "
                                        "UnsteadyRunner is set; skipping initialization.");
        return false;
    }
    std::uint32_t const n = runner->getTotalInnerIterations();
    auto report = [n](std::uint32_t i, std::optional<double> const& residual) {
        if (residual)
            Logger::log(Verbosity::DEFAULT, "Magnetostatic initialization iteration {}/{} — residual: {}", i,
                        n, *residual);
        else
            Logger::log(Verbosity::DEFAULT, "Magnetostatic initialization iteration {}/{}", i, n);
    };
    if (formulation == Formulation::TOmega) {
        if (!eddyCurrentsActive) return false;
        Logger::log(Verbosity::DEFAULT,
                    "Time-Domain Magnetic: Performing magnetostatic initialization (T-Ω)");
        buildLoopDofsOnce();
        // The coils' fields act in the starting field too.
        prepareImpressedSources();
        for (std::uint32_t i = 1; i <= n; ++i)
            report(i, solveEddyTOmega(true));
        copyValuesInto(magneticScalarPotential.get(), magneticScalarPotentialOld.get());
        copyValuesInto(currentVectorPotential.get(), currentVectorPotentialOld.get());
        for (auto const& source : impressedSourceFields)
            source->storePrevious();
        return false;
    }
    Logger::log(Verbosity::DEFAULT, "Time-Domain Magnetic: Performing magnetostatic initialization");
    for (std::uint32_t i = 1; i <= n; ++i)
        report(i, solve());
    getMagneticVectorPotentialOld().getGridFunction() = getMagneticVectorPotential().getGridFunction();
    return true;
}

// ---- impressed sources (T-Ω) ---------------------------------------------------------------------------

void TimeDomainMagneticModel::prepareImpressedSources() {
    if (registeredSources.empty() && impressedSourceFields.empty()) return;
    fem::Mesh& mesh = *getOmegaFeSpace().GetMesh();
    std::set<int> ferromagnetic;
    for (auto const& material : materials)
        if (material->isFerromagnetic())
            for (int a : material->getAttributes())
                ferromagnetic.insert(a);
    std::vector<std::shared_ptr<ImpressedSourceField>> fields;
    bool changed = registeredSources.size() != impressedSourceFields.size();
    for (RegisteredSource const& source : registeredSources) {
        std::shared_ptr<ImpressedSourceField> field;
        for (auto const& existing : impressedSourceFields)
            if (existing->getName() == source.name && existing->getCurrentDensity() == source.coefficient &&
                to_string(existing->getMarker()) == to_string(source.marker) &&
                existing->isPerAmpere() == (source.circuit != nullptr))
                field = existing;
        if (!field) {
            field = std::make_shared<ImpressedSourceField>(mesh, order, source.marker, source.coefficient,
                                                           ferromagnetic, source.name);
            // A winding with a circuit: its field per ampere, scaled by the current its circuit found.
            if (source.circuit) field->setCurrent(source.circuit->current());
            field->build();
            // Values restored before the field was built (a load): its previous step's T0 is the saved one.
            std::size_t const k = fields.size();
            if (k < carriedSourceFields.size())
                for (int const which : {0, 1}) {
                    auto const& values = carriedSourceFields[k][which];
                    auto const& target =
                        which == 0 ? field->getSourceField() : field->getPreviousSourceField();
                    if (target && values.size() == static_cast<std::size_t>(target->Size()))
                        std::copy(values.begin(), values.end(), target->GetData());
                }
            changed = true;
        }
        fields.push_back(std::move(field));
    }
    carriedSourceFields.clear();
    for (std::size_t k = 0; k < fields.size() && !changed; ++k)
        changed = fields[k] != impressedSourceFields[k];
    impressedSourceFields = std::move(fields);
    // T0 is linear in the source: solved again whenever the time moved on (each step of an unsteady run).
    UnsteadyRunner const* runner = unsteadyRunner();
    double const now = runner ? runner->getTime() : 0.0;
    if (!impressedSourceTime || *impressedSourceTime != now) {
        for (std::size_t k = 0; k < impressedSourceFields.size(); ++k) {
            if (RegisteredSource const& source = registeredSources[k]; source.circuit)
                impressedSourceFields[k]->setCurrent(source.circuit->current());
            impressedSourceFields[k]->solve();
        }
        impressedSourceTime = now;
    }
    if (changed || !sourceFormsRegistered) registerSourceForms();
}

namespace {
/// −v.
class Negated : public ostrel::VectorEngine<Negated> {
public:
    explicit Negated(std::shared_ptr<fem::VectorCoefficient const> v) : VectorEngine(3), v(std::move(v)) {}
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        const_cast<fem::VectorCoefficient&>(*v).Eval(out, T, ip);
        out.Neg();
    }

private:
    std::shared_ptr<fem::VectorCoefficient const> v;
};

/// a + b.
class SumOfVectors : public ostrel::VectorEngine<SumOfVectors> {
public:
    SumOfVectors(std::shared_ptr<fem::VectorCoefficient const> a,
                 std::shared_ptr<fem::VectorCoefficient const> b)
        : VectorEngine(3), a(std::move(a)), b(std::move(b)) {}
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double w[3];
        fem::Vector second(w, 3);
        const_cast<fem::VectorCoefficient&>(*a).Eval(out, T, ip);
        const_cast<fem::VectorCoefficient&>(*b).Eval(second, T, ip);
        out += second;
    }

private:
    std::shared_ptr<fem::VectorCoefficient const> a, b;
};
} // namespace

void TimeDomainMagneticModel::registerSourceForms() {
    using GradLoad = ostrel::Core::WeakForms::GeneralLinearForm<fem::DomainLFGradIntegrator, 2, false>;
    using GradLoadOnEddyRule =
        ostrel::Core::WeakForms::GeneralLinearForm<fem::DomainLFGradIntegrator, 0, false>;
    using VectorLoad = ostrel::Core::WeakForms::GeneralLinearForm<
        ostrel::Core::WeakForms::detail::VectorFEDomainLFIntegratorFA, 0, false>;
    // The materials' engines read the impressed fields as they are now: their forms are made again with the
    // source forms.
    resetAllForms();
    WeakFormManager& forms = getWeakFormManager();
    eddyFormsNewton = usesEddyNewtonTangent();
    for (auto const& material : materials)
        material->registerWeakForms(*this, forms, false);
    registerHeldCurrentPotentialForm();
    registerOutsideDiagonal();
    auto const mu = std::make_shared<CffMagneticPermeability::CffEngine const>(*this);
    // The loads act in the model's region only.
    Marker const& region = marker;
    for (auto const& source : impressedSourceFields) {
        auto const t0 = source->getCoefficient();
        // div μ(T + T0 − ∇Ω) = 0: ∫ μ T0 · ∇ψ on the right of the Ω equation; with eddy currents on a B-H
        // curve on the rule of the Newton system's forms (the materials use it there).
        auto const name = fmt::format("TimeDomainMagneticModel::MagneticSourceTerm::{}", source->getName());
        auto const load = std::shared_ptr<fem::VectorCoefficient const>(
            std::make_shared<PermeabilityTimesVector const>(mu, t0));
        if (forms.numberOfFields() >= 2 && eddyFormsNewton)
            forms.getField(0).addForm<GradLoadOnEddyRule>(name, region, 1, load);
        else
            forms.getField(0).addForm<GradLoad>(name, region, load);
        // In the conductors the field's change includes T0's: −∫ μ T0 · w beside the history's ∫ μ H_old · w.
        if (forms.numberOfFields() >= 2)
            forms.getField(1).addForm<VectorLoad>(
                fmt::format("TimeDomainMagneticModel::MagneticSourceTerm::{}::Conductors", source->getName()),
                region,
                std::shared_ptr<fem::VectorCoefficient const>(std::make_shared<PermeabilityTimesVector const>(
                    mu, std::make_shared<Negated const>(t0))));
    }
    sourceFormsRegistered = true;
}

// ---- T-Ω eddy currents ---------------------------------------------------------------------------------

std::vector<char> TimeDomainMagneticModel::conductingElements() const {
    fem::Mesh& mesh = *getOmegaFeSpace().GetMesh();
    std::set<int> const attributes = LoopDofs::conductorAttributes(materials);
    std::vector<char> conducting(static_cast<std::size_t>(mesh.GetNE()), 0);
    if (attributes.empty()) return conducting;
    auto const flag = eddy_current_suppression_engine(*this);
    auto const sigma = std::make_shared<CffElectricConductivity::CffEngine const>(*this);
    double s[9];
    fem::DenseMatrix S(s, 3, 3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!attributes.count(mesh.GetAttribute(e))) continue;
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(mesh.GetElementGeometry(e));
        T->SetIntPoint(&ip);
        if (static_cast<int>(const_cast<fem::Coefficient&>(*flag).Eval(*T, ip)) == 1) continue;
        const_cast<CffElectricConductivity::CffEngine&>(*sigma).Eval(S, *T, ip);
        if (!(S(0, 0) > 0.0)) continue;
        conducting[static_cast<std::size_t>(e)] = 1;
    }
    return conducting;
}

std::set<int> TimeDomainMagneticModel::conductingAttributes() const {
    fem::Mesh& mesh = *getOmegaFeSpace().GetMesh();
    std::set<int> attributes = LoopDofs::conductorAttributes(materials);
    std::vector<char> const conducting = conductingElements();
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (!conducting[static_cast<std::size_t>(e)]) attributes.erase(mesh.GetAttribute(e));
    return attributes;
}

void mark_dofs_outside_subdomain(fem::Mesh const& mesh, fem::FiniteElementSpace const& space,
                                 std::set<int> const& attributes, std::vector<char>& flags) {
    fem::Array<int> dofs;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (attributes.count(mesh.GetAttribute(e))) continue;
        space.GetElementDofs(e, dofs);
        for (int d : dofs)
            flags[static_cast<std::size_t>(d >= 0 ? d : -1 - d)] = 1;
    }
}

namespace {
/// (T + ∇φ, Ω + φ) is the field of (T, Ω) for every first-order φ that vanishes wherever T or Ω is held:
/// the coupled matrix is singular along these pairs, one per vertex whose edges are all free, and its
/// conjugate gradients lose their way once there are many of them (as after a refinement through the
/// conductors). Holding Ω at such vertices (every vertex of the conductors that no held T dof touches)
/// takes exactly these directions out and leaves the field as it is: a function of Ω's space is its
/// first-order interpolant plus a part that vanishes at the vertices, and the gradient of the first lies
/// in T's space. T keeps the whole edge space of the conductors, the one its auxiliary-space
/// preconditioner is made for.
void holdConductorVertices(fem::Mesh& mesh, fem::FiniteElementSpace const& omegaSpace,
                           fem::FiniteElementSpace const& tSpace, std::vector<char> const& heldT,
                           fem::Array<int>& essOmega) {
    std::vector<char> touched(static_cast<std::size_t>(mesh.GetNV()), 0);
    fem::Array<int> dofs, vertices;
    for (int edge = 0; edge < mesh.GetNEdges(); ++edge) {
        tSpace.GetEdgeDofs(edge, dofs);
        bool held = false;
        for (int d : dofs)
            held = held || heldT[static_cast<std::size_t>(d >= 0 ? d : -1 - d)];
        if (!held) continue;
        mesh.GetEdgeVertices(edge, vertices);
        for (int v : vertices)
            touched[static_cast<std::size_t>(v)] = 1;
    }
    std::vector<char> isHeld(static_cast<std::size_t>(omegaSpace.GetVSize()), 0);
    for (int d : essOmega)
        isHeld[static_cast<std::size_t>(d)] = 1;
    for (int v = 0; v < mesh.GetNV(); ++v) {
        if (touched[static_cast<std::size_t>(v)]) continue;
        omegaSpace.GetVertexDofs(v, dofs);
        for (int d : dofs) {
            std::size_t const k = static_cast<std::size_t>(d >= 0 ? d : -1 - d);
            if (!isHeld[k]) {
                isHeld[k] = 1;
                essOmega.Append(static_cast<int>(k));
            }
        }
    }
    essOmega.Sort();
}
} // namespace

namespace {

/// ∫ μ v · h over the mesh, h a winding's field per ampere (v a vector field).
double weightedWithUnitField(std::shared_ptr<fem::MatrixCoefficient const> const& mu,
                             std::shared_ptr<fem::VectorCoefficient const> const& v,
                             ImpressedSourceField const& winding) {
    PermeabilityTimesVector load(mu, v);
    fem::LinearForm form(winding.getSpace().get());
    form.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(load));
    form.Assemble();
    return form * *winding.getUnitField();
}
} // namespace

void TimeDomainMagneticModel::appendCircuitRows(BlockSolver::Border& border,
                                                std::shared_ptr<fem::MatrixCoefficient const> const& mu,
                                                std::shared_ptr<fem::VectorCoefficient const> const& history,
                                                double dt) const {
    // The unknown of winding c is the change δI_c of its current over the iteration; its field is δI_c h_c.
    // Its column is the action of h_c on the Ω and T equations, as a loop's; its row the circuit tested with
    // h_c, ∫ μ (H − H_old)·h_c + Δt R I_c = Δt U: with H = T + Σ T0 − ∇Ω + δI_c h_c the row reads
    //     −∫ μ h_c·∇Ω + ∫ μ h_c·T + Σ_k I_k ∫ μ h_c·t_k + δI_c (∫ μ h_c·h_c + Δt R) + Σ_d δI_d ∫ μ h_c·h_d
    //         = ∫ μ (H_old − Σ T0)·h_c + Δt (U − R I_c).
    PerformanceTracker const scope("TimeDomainMagneticModel::circuitRows");
    std::vector<std::size_t> windings;
    for (std::size_t k = 0; k < impressedSourceFields.size() && k < registeredSources.size(); ++k)
        if (registeredSources[k].circuit && impressedSourceFields[k]->isPerAmpere()) windings.push_back(k);
    if (windings.empty()) return;
    std::size_t const loops = loopDofs.size();
    int const before = static_cast<int>(border.columns.size());
    int const total = before + static_cast<int>(windings.size());
    fem::DenseMatrix corner(total, total);
    corner = 0.0;
    for (int i = 0; i < before; ++i)
        for (int j = 0; j < before; ++j)
            corner(i, j) = border.corner(i, j);
    fem::Vector rhs(total), solution(total);
    rhs = 0.0;
    solution = 0.0;
    for (int i = 0; i < before; ++i) {
        rhs(i) = border.rhs(i);
        if (i < border.solution.Size()) solution(i) = border.solution(i);
    }
    FeSpaceHOne& omegaSpace = getOmegaFeSpace();
    int const nOmega = omegaSpace.GetTrueVSize();
    int const nT = currentVectorPotentialFeSpace->GetTrueVSize();
    std::vector<fem::Vector> loopBases(loops);
    for (std::size_t k = 0; k < loops; ++k)
        loopDofs[k].basis->GetTrueDofs(loopBases[k]);
    for (std::size_t c = 0; c < windings.size(); ++c) {
        ImpressedSourceField const& field = *impressedSourceFields[windings[c]];
        TOmegaCircuit const& circuit = *registeredSources[windings[c]].circuit;
        std::shared_ptr<fem::VectorCoefficient const> const h = field.getUnitCoefficient();
        PermeabilityTimesVector load(mu, h);
        fem::Vector omega, tau;
        {
            fem::LinearForm form(&omegaSpace);
            form.AddDomainIntegrator(new fem::DomainLFGradIntegrator(load));
            form.Assemble();
            omega = trueDofLoad(omegaSpace, form);
            omega.Neg();
        }
        {
            fem::LinearForm form(currentVectorPotentialFeSpace.get());
            form.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(load));
            form.Assemble();
            tau = trueDofLoad(*currentVectorPotentialFeSpace, form);
        }
        fem::Vector column(nOmega + nT);
        for (int i = 0; i < nOmega; ++i)
            column(i) = omega(i);
        for (int i = 0; i < nT; ++i)
            column(nOmega + i) = tau(i);
        border.columns.push_back(std::move(column));
        int const row = before + static_cast<int>(c);
        for (std::size_t k = 0; k < loops; ++k) {
            double const coupling = tau * loopBases[k];
            corner(row, static_cast<int>(k)) = coupling;
            corner(static_cast<int>(k), row) = coupling;
        }
        for (std::size_t d = 0; d <= c; ++d) {
            double const mutual =
                weightedWithUnitField(mu, impressedSourceFields[windings[d]]->getUnitCoefficient(), field);
            corner(row, before + static_cast<int>(d)) = mutual;
            corner(before + static_cast<int>(d), row) = mutual;
        }
        double const R = circuit.resistance();
        double const U = circuit.voltage();
        double const I = circuit.current();
        if (!std::isfinite(R) || !(R > 0.0) || !std::isfinite(U) || !std::isfinite(I))
            throw std::runtime_error(fmt::format("{}: the circuit of winding '{}' has the resistance {} Ω, "
                                                 "the voltage {} V and the current {} A; "
                                                 "each must be a finite number, the resistance above 0.",
                                                 modelName, field.getName(), R, U, I));
        corner(row, row) += dt * R;
        rhs(row) = weightedWithUnitField(mu, history, field) + dt * (U - R * I);
        if (hasBHCurve()) {
            // The flux the winding linked at the previous step is ∫ B(H_old)·h, the law at the previous
            // field: on a B-H curve the present μ times H_old is not it, and the source's energy would not
            // be the heat and the stored energy.
            auto const previous = std::make_shared<CffMagneticFieldOld::CffEngine const>(*this);
            rhs(row) += weightedWithUnitField(permeability_old_engine(*this), previous, field) -
                        weightedWithUnitField(mu, previous, field);
        }
    }
    border.corner = corner;
    border.rhs = rhs;
    border.solution = solution;
}

TimeDomainMagneticModel::UnitField
TimeDomainMagneticModel::unitFieldOf(std::string_view name, Marker const& where,
                                     std::shared_ptr<fem::VectorCoefficient const> perAmpere) const {
    // The circuit's own field per ampere where the winding has one (the row of its circuit measures with it),
    // else one formed here as the model forms its sources' fields.
    for (std::size_t k = 0; k < impressedSourceFields.size() && k < registeredSources.size(); ++k)
        if (registeredSources[k].circuit && registeredSources[k].name == name &&
            impressedSourceFields[k]->isPerAmpere())
            return {impressedSourceFields[k], impressedSourceFields[k]->getUnitCoefficient(),
                    impressedSourceFields[k]->getUnitField()};
    std::set<int> ferromagnetic;
    for (auto const& material : materials)
        if (material->isFerromagnetic())
            for (int a : material->getAttributes())
                ferromagnetic.insert(a);
    auto field = std::make_shared<ImpressedSourceField>(
        *getOmegaFeSpace().GetMesh(), order, where, std::move(perAmpere), ferromagnetic, std::string(name));
    field->build();
    return {field, field->getCoefficient(), field->getSourceField()};
}

std::pair<double, std::optional<double>>
TimeDomainMagneticModel::windingFluxLinkage(std::string_view name, Marker const& where,
                                            std::shared_ptr<fem::VectorCoefficient const> perAmpere) const {
    if (formulation != Formulation::TOmega || !magneticScalarPotential)
        throw std::runtime_error(
            fmt::format("{}: the flux linkage of winding '{}' through its source field needs "
                        "a model initialized in the T-Ω formulation.",
                        modelName, name));
    auto const [field, h, values] = unitFieldOf(name, where, std::move(perAmpere));
    auto linked = [&](std::shared_ptr<fem::MatrixCoefficient const> mu,
                      std::shared_ptr<fem::VectorCoefficient const> H) {
        PermeabilityTimesVector load(std::move(mu), std::move(H));
        fem::LinearForm form(field->getSpace().get());
        form.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(load));
        form.Assemble();
        double value = form * *values;
        Parallel::Sum(value, false);
        return value;
    };
    double const psi = linked(std::make_shared<CffMagneticPermeability::CffEngine const>(*this),
                              std::make_shared<CffMagneticField::CffEngine const>(*this));
    // The previous step's flux with the law at the previous field: on a B-H curve μ(H)·H_old is not the flux
    // the coil linked then.
    std::optional<double> previous;
    if (eddyCurrentsActive && currentVectorPotentialOld && magneticScalarPotentialOld)
        previous = linked(permeability_old_engine(*this),
                          std::make_shared<CffMagneticFieldOld::CffEngine const>(*this));
    return {psi, previous};
}

void TimeDomainMagneticModel::buildLoopDofsOnce() const {
    if (loopsBuilt) return;
    if (!currentVectorPotentialFeSpace)
        throw std::runtime_error(
            "TimeDomainMagneticModel::buildLoopDofsOnce: the model has no current vector "
            "potential (the T-Ω formulation with eddy currents under an unsteady runner "
            "has one).");
    loopsBuilt = true;
    loopDofs = LoopDofs::build(*currentVectorPotentialFeSpace, conductingAttributes());
    if (carriedLoopCurrents.size() == loopDofs.size())
        for (std::size_t k = 0; k < loopDofs.size(); ++k)
            loopDofs[k].current = carriedLoopCurrents[k];
    carriedLoopCurrents.clear();
}

std::vector<std::vector<double>>
TimeDomainMagneticModel::windingInductances(std::vector<RegisteredSource> const& windings) const {
    if (formulation != Formulation::TOmega || !magneticScalarPotential)
        throw std::runtime_error(
            fmt::format("{}: the inductances of the windings through their source fields need "
                        "a model initialized in the T-Ω formulation.",
                        modelName));
    using GradLoad = ostrel::Core::WeakForms::GeneralLinearForm<fem::DomainLFGradIntegrator, 2, false>;
    using VectorLoad = ostrel::Core::WeakForms::GeneralLinearForm<
        ostrel::Core::WeakForms::detail::VectorFEDomainLFIntegratorFA, 0, false>;
    std::vector<UnitField> fields;
    for (RegisteredSource const& winding : windings)
        fields.push_back(unitFieldOf(winding.name, winding.marker, winding.coefficient));
    auto const mu = std::make_shared<CffMagneticPermeability::CffEngine const>(*this);
    UnsteadyRunner const* runner = unsteadyRunner();
    // With eddy currents the model's operator is that of one time step (as A's with its σ/Δt), without them
    // the magnetostatic one.
    bool const eddy = eddyCurrentsActive && currentVectorPotential && runner;
    if (eddy) buildLoopDofsOnce();
    FeSpaceHOne& omegaSpace = getOmegaFeSpace();
    GfMagneticScalarPotential scratch(omegaSpace);
    fem::Array<int> essOmega, essT;
    if (eddy) {
        eddyEssentialDofs(false, scratch, essOmega, essT);
    } else {
        essOmega = handle_constraints(getConditions(), scratch, *this);
        if (essOmega.Size() == 0) essOmega.Append(firstDofInRegion());
        essOmega = OutsideRegionDofs::merged(essOmega, heldOutsideRegion());
    }
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The model's forms without their loads, loaded with winding i's field of one ampere alone.
        WeakFormManager copy(getWeakFormManager());
        for (int k = 0; k < copy.numberOfFields(); ++k) {
            copy.getField(k).setSkipLinearFormAssembly(false);
            copy.getField(k).resetFormsRhs();
        }
        std::shared_ptr<fem::VectorCoefficient const> const h = fields[i].coefficient;
        copy.getField(0).addForm<GradLoad>(
            fmt::format("TimeDomainMagneticModel::InductanceSource::{}", windings[i].name), marker,
            std::shared_ptr<fem::VectorCoefficient const>(
                std::make_shared<PermeabilityTimesVector const>(mu, h)));
        if (eddy && copy.numberOfFields() >= 2)
            copy.getField(1).addForm<VectorLoad>(
                fmt::format("TimeDomainMagneticModel::InductanceSource::{}::Conductors", windings[i].name),
                marker,
                std::shared_ptr<fem::VectorCoefficient const>(
                    std::make_shared<PermeabilityTimesVector const>(mu, std::make_shared<Negated const>(h))));
        fem::GridFunction omega(&omegaSpace);
        omega = 0.0;
        std::optional<fem::GridFunction> T;
        std::vector<BlockSolver::FieldSpec> specs(eddy ? 2 : 1);
        specs[0].essentialTrueDofs = essOmega;
        specs[0].solution = &omega;
        specs[0].makePreconditioner = [](fem::HypreParMatrix& A, fem::FiniteElementSpace&) {
            return std::shared_ptr<fem::Solver>(makeBoomerAmg(A, 0));
        };
        std::optional<BlockSolver::Border> border;
        if (eddy) {
            T.emplace(currentVectorPotentialFeSpace.get());
            *T = 0.0;
            specs[1].essentialTrueDofs = essT;
            specs[1].solution = &*T;
            specs[1].makePreconditioner = [](fem::HypreParMatrix& A, fem::FiniteElementSpace& space) {
                return makeUnconstrainedCoordinateAms(space, space.GetMaxElementOrder(), A, false);
            };
            if (!loopDofs.empty()) {
                // No history: the loop equations see −h on their right (H_old − T0).
                auto const sigma = std::make_shared<CffElectricConductivity::CffEngine const>(*this);
                border = LoopDofs::assembleBorder(mu, sigma, std::make_shared<Negated const>(h), omegaSpace,
                                                  *currentVectorPotentialFeSpace, loopDofs,
                                                  runner->getTimeStepSize());
                border->solution = 0.0;
            }
        }
        BlockSolver::Settings settings;
        settings.relativeTolerance = 1e-10;
        settings.absoluteTolerance = 0.0;
        settings.maxIterations = 4000;
        settings.printLevel = solver->isVerbose() ? 1 : 0;
        BlockSolver::Result const result =
            BlockSolver::solve(copy, std::move(specs), -1.0, settings, border ? &*border : nullptr);
        if (!result.converged)
            throw std::runtime_error(
                fmt::format("{}: the T-Ω solve for one ampere in winding '{}' did not converge within {} "
                            "iterations (residual "
                            "norm {:.3e} against the initial {:.3e}); no inductance is given.",
                            modelName, windings[i].name, result.iterations, result.krylovFinalNorm,
                            result.krylovInitialNorm));
        if (border)
            for (std::size_t k = 0; k < loopDofs.size(); ++k)
                T->Add(border->solution(static_cast<int>(k)), *loopDofs[k].basis);
        // H = T + h − ∇Ω of the response; Ψ_ij = ∫ μ H·h_j.
        std::shared_ptr<fem::VectorCoefficient const> response = std::make_shared<SumOfVectors const>(
            h, std::make_shared<Negated const>(
                   std::make_shared<FastGradientGridFunctionCoefficient const>(&omega)));
        if (T)
            response = std::make_shared<SumOfVectors const>(
                response, std::make_shared<FastVectorGridFunctionCoefficient const>(&*T));
        std::vector<double> row;
        for (UnitField const& measured : fields) {
            PermeabilityTimesVector load(mu, response);
            fem::LinearForm form(measured.field->getSpace().get());
            form.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(load));
            form.Assemble();
            double value = form * *measured.values;
            Parallel::Sum(value, false);
            row.push_back(value);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void TimeDomainMagneticModel::eddyEssentialDofs(bool magnetostatic, GfMagneticScalarPotential& omegaVariable,
                                                fem::Array<int>& essOmega, fem::Array<int>& essT) const {
    fem::Mesh& mesh = *getOmegaFeSpace().GetMesh();
    {
        PerformanceTracker const scope("TimeDomainMagneticModel::eddyConstraints");
        essOmega = handle_constraints(getConditions(), omegaVariable, *this);
    }
    // Ω is defined up to a constant when no condition fixes it; outside the region it has no equation.
    if (essOmega.Size() == 0) essOmega.Append(firstDofInRegion());
    essOmega = OutsideRegionDofs::merged(essOmega, heldOutsideRegion());
    std::vector<char> held(static_cast<std::size_t>(currentVectorPotentialFeSpace->GetVSize()),
                           magnetostatic ? 1 : 0);
    if (!magnetostatic) {
        std::vector<char> const conducting = conductingElements();
        fem::Array<int> dofs;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            if (conducting[static_cast<std::size_t>(e)]) continue;
            currentVectorPotentialFeSpace->GetElementDofs(e, dofs);
            for (int d : dofs)
                held[static_cast<std::size_t>(d >= 0 ? d : -1 - d)] = 1;
        }
    }
    if (!magnetostatic)
        holdConductorVertices(mesh, getOmegaFeSpace(), *currentVectorPotentialFeSpace, held, essOmega);
    for (std::size_t d = 0; d < held.size(); ++d)
        if (held[d]) essT.Append(static_cast<int>(d));
}

std::optional<double> TimeDomainMagneticModel::solveEddyTOmega(bool magnetostatic) {
    if (formulation != Formulation::TOmega || !eddyCurrentsActive || !currentVectorPotential)
        throw std::runtime_error(
            "TimeDomainMagneticModel::solveEddyTOmega: the model computes no eddy currents "
            "(the T-Ω formulation with a conducting material under an unsteady runner "
            "does).");
    if (!magnetostatic) buildLoopDofsOnce();
    // Conductor loops found now take the secant forms their rows share.
    if (eddyFormsNewton != usesEddyNewtonTangent()) registerSourceForms();
    bool const circuits = !magnetostatic && hasCircuitWindings();
    bool const bordered = !magnetostatic && (!loopDofs.empty() || circuits);
    fem::GridFunction& T = currentVectorPotential->getGridFunction();
    fem::GridFunction& omega = magneticScalarPotential->getGridFunction();
    fem::Vector const omegaBefore(omega), tBefore(T);
    std::vector<double> currentsBefore;
    for (LoopDof const& loop : loopDofs)
        currentsBefore.push_back(loop.current);
    // T' = T − Σ I_k t_k: the loop parts are the border's unknowns.
    if (bordered)
        for (LoopDof const& loop : loopDofs)
            if (loop.current != 0.0) T.Add(-loop.current, *loop.basis);

    fem::Array<int> essOmega, essT;
    eddyEssentialDofs(magnetostatic, *magneticScalarPotential, essOmega, essT);
    fem::Vector const tHeld(T), omegaHeld(omega);

    std::vector<BlockSolver::FieldSpec> specs(2);
    specs[0].essentialTrueDofs = essOmega;
    specs[0].solution = &omega;
    specs[0].makePreconditioner = [](fem::HypreParMatrix& A, fem::FiniteElementSpace&) {
        return std::shared_ptr<fem::Solver>(makeBoomerAmg(A, 0));
    };
    specs[1].essentialTrueDofs = essT;
    specs[1].solution = &T;
    specs[1].makePreconditioner = [](fem::HypreParMatrix& A, fem::FiniteElementSpace& space) {
        return makeUnconstrainedCoordinateAms(space, space.GetMaxElementOrder(), A, false);
    };
    BlockSolver::Settings settings;
    settings.relativeTolerance = 1e-8;
    settings.absoluteTolerance = solver->getAbsoluteTolerance();
    settings.maxIterations = 2000;
    settings.printLevel = solver->isVerbose() ? 1 : 0;

    std::optional<BlockSolver::Border> border;
    if (bordered) {
        UnsteadyRunner const* runner = unsteadyRunner();
        double const dt = runner ? runner->getTimeStepSize() : 0.0;
        auto const mu = std::make_shared<CffMagneticPermeability::CffEngine const>(*this);
        auto const sigma = std::make_shared<CffElectricConductivity::CffEngine const>(*this);
        // The loop equations are the T equation tested with t_k: ∫ μ (H_old − Σ T0) · t_k on the right.
        std::shared_ptr<fem::VectorCoefficient const> history =
            std::make_shared<CffMagneticFieldOld::CffEngine const>(*this);
        for (auto const& source : impressedSourceFields)
            history = std::make_shared<SumOfVectors const>(
                history, std::make_shared<Negated const>(source->getCoefficient()));
        if (!loopDofs.empty())
            border = LoopDofs::assembleBorder(mu, sigma, history, getOmegaFeSpace(),
                                              *currentVectorPotentialFeSpace, loopDofs, dt);
        else
            border.emplace();
        if (circuits) appendCircuitRows(*border, mu, history, dt);
    }
    auto restore = [&] {
        omega = omegaBefore;
        T = tBefore;
        for (std::size_t k = 0; k < loopDofs.size(); ++k)
            loopDofs[k].current = currentsBefore[k];
    };
    BlockSolver::Result result;
    try {
        result = BlockSolver::solve(getWeakFormManager(), std::move(specs), -1.0, settings,
                                    border ? &*border : nullptr);
    } catch (fem::SolverBreakdown const& e) {
        restore();
        throw std::runtime_error(
            fmt::format("{}: the coupled T-Ω solve {} at iteration {} ({} is {}); the potentials are left "
                        "unchanged. Check "
                        "the materials, sources and conditions for invalid values.",
                        modelName, std::isfinite(e.Value()) ? "broke down" : "gave a non-finite residual",
                        e.Iteration(), e.Quantity(), e.Value()));
    } catch (...) {
        restore();
        throw;
    }
    // The held values stay exactly as they were.
    for (int d : essT)
        T(d) = tHeld(d);
    for (int d : essOmega)
        omega(d) = omegaHeld(d);
    if (border) {
        for (std::size_t k = 0; k < loopDofs.size(); ++k) {
            double const current = border->solution(static_cast<int>(k));
            loopDofs[k].current = current;
            T.Add(current, *loopDofs[k].basis);
            Logger::log(Verbosity::DEFAULT, "TimeDomainMagneticModel: T-Ω loop current I_{} = {:.6e} A.", k,
                        current);
        }
        // The windings' currents: T0 = I h of each follows its circuit exactly.
        int row = static_cast<int>(loopDofs.size());
        for (std::size_t k = 0; k < impressedSourceFields.size() && k < registeredSources.size(); ++k) {
            TOmegaCircuit* circuit = registeredSources[k].circuit.get();
            if (!circuit || !impressedSourceFields[k]->isPerAmpere() || row >= border->solution.Size())
                continue;
            double const current = circuit->current() + border->solution(row++);
            circuit->setCurrent(current);
            impressedSourceFields[k]->setCurrent(current);
            Logger::log(Verbosity::DEFAULT, "TimeDomainMagneticModel: T-Ω winding '{}' current {:.6e} A.",
                        impressedSourceFields[k]->getName(), current);
        }
    }
    bool discarded = false;
    if (!result.converged) {
        // As on the A path: a solve that made no progress leaves the iterate at the residual floor and its
        // correction is dropped; any other unconverged solve is not a result and fails the step.
        Logger::log(Verbosity::WARNING,
                    "{}: the coupled T-Ω solve did not converge (initial residual norm {}).", modelName,
                    result.initialResidualNorm);
        if (judgeUnconvergedKrylov(result.krylovInitialNorm, result.krylovFinalNorm) ==
            UnconvergedKrylov::Fail) {
            restore();
            throw std::runtime_error(fmt::format(
                "{}: the coupled T-Ω solve did not converge within {} iterations (residual norm {:.3e} "
                "against the initial {:.3e}, relative tolerance {:.1e}); the potentials are left unchanged.",
                modelName, result.iterations, result.krylovFinalNorm, result.krylovInitialNorm,
                settings.relativeTolerance));
        }
        discarded = true;
    }
    double change = 0.0, size = 0.0;
    for (int k = 0; k < omega.Size(); ++k) {
        change += (omega(k) - omegaBefore(k)) * (omega(k) - omegaBefore(k));
        size += omega(k) * omega(k);
    }
    for (int k = 0; k < T.Size(); ++k) {
        change += (T(k) - tBefore(k)) * (T(k) - tBefore(k));
        size += T(k) * T(k);
    }
    if (!std::isfinite(change) || !std::isfinite(size)) {
        restore();
        throw std::runtime_error(fmt::format(
            "{}: the coupled T-Ω solve gave non-finite potentials; the potentials are left unchanged. Check "
            "the materials and sources for invalid values.",
            modelName));
    }
    if (discarded) {
        Logger::log(Verbosity::WARNING,
                    "{}: the coupled T-Ω solve made no progress (relative residual {:.2e}); discarding the "
                    "correction — the iterate is already at the residual floor.",
                    modelName, result.krylovFinalNorm / result.krylovInitialNorm);
        restore();
    } else if (!bordered && eddyFormsNewton && hasBHCurve()) {
        searchEddyNewtonStep(omegaBefore, tBefore);
    }
    // The relative change of the magnetic field, δT − ∇δΩ against H: the potentials' own change counts
    // Ω's constant and compares with the size of Ω, which is no measure of the field (Ω vanishes where the
    // source field is the answer).
    fem::GridFunction deltaOmega(omega), deltaT(T);
    deltaOmega -= omegaBefore;
    deltaT -= tBefore;
    return relativeFieldChange(*this, deltaOmega, &deltaT);
}

void TimeDomainMagneticModel::searchEddyNewtonStep(fem::Vector const& omegaBefore,
                                                   fem::Vector const& tBefore) {
    // The coupled Newton system is the Jacobian of Φ(Ω, T) = ∫ W*(H) − B_old·T + ½Δt ρ|curl T|² (with the
    // sources' loads), whose gradient is the residual of the forms assembled at a state applied to it (the
    // Newton forms' right-hand side carries the tangent's action). The Newton step from a far start
    // overshoots into saturation and back: it is taken as far as Φ falls along it.
    PerformanceTracker const scope("TimeDomainMagneticModel::solve::eddy_line_search");
    fem::GridFunction& T = currentVectorPotential->getGridFunction();
    fem::GridFunction& omega = magneticScalarPotential->getGridFunction();
    fem::Vector dOmega(omega), dT(T);
    dOmega -= omegaBefore;
    dT -= tBefore;
    WeakFormManager& manager = getWeakFormManager();
    auto const apply = [&](double alpha) {
        omega = omegaBefore;
        omega.Add(alpha, dOmega);
        T = tBefore;
        T.Add(alpha, dT);
    };
    // −(r·d), r = b − K x of both fields and their coupling (the block solve's coupling coefficient −1).
    auto const probe = [&]() {
        manager.getField(0).assembleAndFinalize();
        manager.getField(1).assembleAndFinalize();
        fem::Vector rOmega(manager.getField(0).getLinearForm()), rT(manager.getField(1).getLinearForm());
        fem::Vector product(rOmega.Size());
        manager.getField(0).getBilinearForm().Mult(omega, product);
        rOmega -= product;
        product.SetSize(rT.Size());
        manager.getField(1).getBilinearForm().Mult(T, product);
        rT -= product;
        for (WeakFormManager::CouplingBlock const& block : manager.getCouplingBlocks()) {
            block.form->Update();
            block.form->Assemble(1);
            fem::SparseMatrix& C = block.form->SpMat();
            if (!C.Finalized()) C.Finalize();
            fem::Vector const& column = block.col == 0 ? static_cast<fem::Vector const&>(omega) : T;
            fem::Vector const& row = block.row == 0 ? static_cast<fem::Vector const&>(omega) : T;
            fem::Vector& rRow = block.row == 0 ? rOmega : rT;
            fem::Vector& rColumn = block.col == 0 ? rOmega : rT;
            fem::Vector toRow(C.Height()), toColumn(C.Width());
            C.Mult(column, toRow);
            C.MultTranspose(row, toColumn);
            rRow += toRow;
            rColumn += toColumn;
        }
        // The held values do not move (the step is 0 there), so their rows do not count.
        return -(rOmega * dOmega + rT * dT);
    };
    apply(0.0);
    double const g0 = probe();
    Nonlinear::monotone_line_search(apply, probe, g0, 1.0);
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
        if (ess.Size() == 0 && admitsConstants(projection.get())) ess.Append(firstDofInRegion());
        // Outside a region that is part of the mesh Ω has no equation: held.
        ess = OutsideRegionDofs::merged(ess, heldOutsideRegion());
        omegaEssentialDofs = ess;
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

    // Where the block's time goes, for a benchmark that installs a fem::StageTimes recorder.
    fem::StageClock clock;
    FeSpaceHCurl& space = getFeSpace();
    // The conditions write the values of the correction on the dofs they fix.
    GfMagneticVectorPotentialCorrection correction(space);
    // On a region that is part of the mesh, the dofs no element of the region touches have no equation:
    // they are held (their correction is 0), and the region's own boundary keeps the natural condition.
    fem::Array<int> const ess = OutsideRegionDofs::merged(
        handle_constraints(getConditions(), correction, *this), heldOutsideRegion());
    auto sub = BlockSubMatrix::create(space);
    clock.Mark("conditions");

    if (solver->useHighOrderAcceleration() && order > 1) {
        // The matrix-free p-multigrid solve in place of the assembled block.
        if (!highOrderAccelerator)
            highOrderAccelerator = std::make_shared<TimeDomainMagneticHighOrderAccelerator>(*this);
        highOrderAccelerator->apply(*sub, view, i, correction.getGridFunction());
        return {sub};
    }

    if (fastRoute(*this)) {
        PerformanceTracker const scope("TimeDomainMagneticModel::solve::assemble::ceed");
        fem::Vector r1, r2;
        bool history = false;
        std::unique_ptr<fem::SparseMatrix> matrix = assembleOmpCeedAForm(r1, r2, history);
        fem::LinearForm& b = field.getLinearForm();
        b -= r1;
        if (history) b += r2;
        field.getSystemFormer().setExternalMatrix(std::move(matrix));
        clock.Mark("jacobian_assembly");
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
    clock.Mark("formation");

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
    clock.Mark("preconditioner_build");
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
        if (hasBHCurve() && getActiveContributions().size() == 1) {
            // A B-H law: the Newton step from a far start overshoots into saturation and back, so it is
            // taken as far as the magnetic co-energy ∫ W'(H) falls along it (the residual of div B = 0 is
            // its gradient). The prescribed values of Ω are no part of the search: they take their step.
            PerformanceTracker const scope("TimeDomainMagneticModel::solve::recover::line_search");
            fem::Vector const before(current);
            for (int k : omegaEssentialDofs)
                if (k >= 0 && k < current.Size()) current(k) = target.getGridFunction()(k);
            fem::Vector const start(current);
            fem::Vector direction(target.getGridFunction());
            direction -= start;
            auto const apply = [&](double alpha) {
                current = start;
                current.Add(alpha * factor, direction);
            };
            // g = −r·d, r = b − K Ω the residual of the field's forms assembled at the state applied (the
            // Newton forms' right-hand side carries the tangent's action, so that r = ∫ ∇v·B(H) + loads).
            auto const probe = [&]() {
                field.assembleAndFinalize();
                fem::Vector r(field.getLinearForm());
                fem::Vector product(r.Size());
                field.getBilinearForm().Mult(current, product);
                r -= product;
                return -(r * direction) * factor;
            };
            apply(0.0);
            double const g0 = probe();
            Nonlinear::monotone_line_search(apply, probe, g0, 1.0 / factor);
            fem::GridFunction step(current);
            step -= before;
            lastFluxChange = relativeFieldChange(*this, step, nullptr);
            return {sumOfSquares(step), sumOfSquares(current)};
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
        lastFluxChange = relativeFieldChange(*this, change, nullptr);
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
    lastTakenFactor.reset();
    if (factor > 0.0) {
        fem::Vector const before(a);
        fem::LinearForm& b = field.getLinearForm();
        double const rho = std::sqrt(b * b);
        double const slope = -(b * d);
        bool const fast = fastRoute(*this);
        bool const accelerated = solver->useHighOrderAcceleration() && order > 1 && highOrderAccelerator;
        PerformanceTracker const scope("TimeDomainMagneticModel::solve::recover::line_search");
        auto const apply = [&](double alpha) {
            a = before;
            a.Add(alpha, d);
        };
        auto const probe = [&]() {
            field.assembleAndFinalize(a, previous);
            // The same switch as the main assembly: only the matrix-free route leaves the residual of
            // the bilinear forms out of the field's own assembly.
            if (fast && accelerated) {
                highOrderAccelerator->refreshResidualRhs();
            } else if (fast) {
                fem::Vector r1, r2;
                bool history = false;
                assembleOmpCeedAForm(r1, r2, history);
                b -= r1;
                if (history) b += r2;
            }
            return Nonlinear::LineSearch::Probe{-(b * d), std::sqrt(b * b)};
        };
        // A B-H law makes plain Newton cycle from a far start (the unsaturated tangent overshoots into
        // saturation and back): the step then minimises the magnetic energy along the correction, which
        // keeps the full Newton step near the solution. A line search the script switched on keeps its own
        // rule. The circuits' unknowns (the contributions after the model: the currents of voltage-driven
        // windings, whose sources the field rows hold) move with A along the step. Their rows are linear:
        // once met they stay met at every point of the correction, and the field rows' pairing is then the
        // slope of the energy with the circuits eliminated. A step's first correction, whose circuit rows
        // carry the new drive and history, is taken in full to meet them (searched, a short step left them
        // unmet and read as converged).
        Nonlinear::LineSearch& configured = solver->getLineSearch();
        CircuitsAlongStep circuits(getActiveContributions(),
                                   static_cast<LinearSystemContributionTrait const*>(this), solution,
                                   "TimeDomainMagneticModel");
        bool const meetCircuits = circuits.any() && !circuitRowsMet;
        if (circuits.any()) circuitRowsMet = circuitRowsMet || factor == 1.0;
        if (meetCircuits) {
            apply(factor);
        } else if (!configured.isActive() && hasBHCurve() && circuits.modelLeads()) {
            Nonlinear::MonotoneStep const step = Nonlinear::monotone_line_search(
                [&](double alpha) {
                    apply(alpha * factor);
                    circuits.moveTo(alpha * factor);
                },
                [&]() { return probe().g * factor; }, slope * factor, 1.0 / factor);
            // The layout hands the circuits the step taken: they are put back where they started.
            circuits.moveTo(0.0);
            lastTakenFactor = step.alpha * factor;
        } else {
            configured.execute(apply, probe, rho, factor, slope);
        }
        fem::Vector step(a);
        step -= before;
        double const size = curlNorm.squared(*a.FESpace(), a);
        double const moved = curlNorm.squared(*a.FESpace(), step);
        // uᵀCu of a step that is mostly a gradient is round-off about 0 and may come out below it.
        lastFluxChange = std::sqrt(std::max(moved, 0.0) / std::max(size, std::numeric_limits<double>::min()));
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
    return FastIntegrators::assembleCeedForms(
        getFeSpace(), Simulation::current("TimeDomainMagneticModel").getMesh()->getTimeStamp(), *specs,
        getMagneticVectorPotential().getGridFunction(), r1, getMagneticVectorPotentialOld().getGridFunction(),
        r2);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
