/*
 * Prepares the vector-potential block of the linear system for a matrix-free solve with
 * p-multigrid as preconditioner. The entry point, apply, refuses unsupported models, obtains level
 * operators either from constants per region or from the model's own forms, subtracts the present
 * state from the linear form and moves the system to true dofs. The space hierarchy, the builder
 * and the preconditioner are created once and kept, and a setup with unchanged constants is
 * reused. The field's linear form must hold a freshly assembled load at entry, because the
 * residual is accumulated into it.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticHighOrderAccelerator.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperatorFromForms.hpp"
#include "Core/Weakforms/Multigrid.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/ConstraintAmsSolver.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace FastIntegrators = ostrel::Core::WeakForms::FastIntegrators;
using ostrel::Core::WeakForms::CeedFormSpec;
using ostrel::Core::WeakForms::CeedOperatorKind;

namespace {

TimeStamp acceleratorMeshStamp() {
    ::Mesh const* mesh = Simulation::current("TimeDomainMagneticHighOrderAccelerator").getMesh();
    return mesh ? mesh->getTimeStamp() : TimeStamp();
}

/// Every bilinear form of the A field has a matrix-free description (the residual is then built here).
bool acceleratorFormsAreMatrixFree(WeakFormField const& field) {
    if (field.hasMassSystem() || !field.getCeedDGDiffusionSpecs().empty() ||
        !field.getCeedBoundaryMassSpecs().empty() || !field.getCeedDGDirichletSpecs().empty())
        return false;
    // One form without a specification is enough to refuse the field, because a residual built
    // from specifications would lack its action.
    for (auto const& form : field.getBilinearForms())
        if (!form->getCeedFormSpec()) return false;
    return true;
}

/// True when every element's map from the reference element is affine: straight-sided tetrahedra, and
/// hexahedra that are parallelepipeds (their four space diagonals share one midpoint). Only then do the
/// operators built on the order-2p rule integrate the region-constant forms exactly, as the model's own
/// rules do.
bool acceleratorMeshIsAffine(fem::Mesh const& mesh) {
    if (fem::FiniteElementSpace const* nodes = mesh.GetNodalFESpace())
        if (nodes->GetMaxElementOrder() > 1) return false;
    fem::Array<int> v;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Geometry::Type const geometry = mesh.GetElementGeometry(e);
        if (geometry == fem::Geometry::TETRAHEDRON) continue;
        if (geometry != fem::Geometry::CUBE) return false;
        mesh.GetElementVertices(e, v);
        double const* x0 = mesh.GetVertex(v[0]);
        double const* x6 = mesh.GetVertex(v[6]);
        double size = 0.0;
        for (int c = 0; c < 3; ++c)
            size = std::max(size, std::abs(x6[c] - x0[c]));
        // Vertices 0 and 6 span the first diagonal, these pairs the other three, and equal vertex
        // sums mean equal midpoints. In the unit cube 1 and 7 give (1, 0, 0) + (0, 1, 1) = (1, 1,
        // 1), the same as 0 and 6; moving vertex 7 by 0.1 breaks the match. The tolerance scales
        // with the extent of the cell.
        for (auto const& [a, b] : {std::pair{1, 7}, std::pair{2, 4}, std::pair{3, 5}}) {
            double const* xa = mesh.GetVertex(v[a]);
            double const* xb = mesh.GetVertex(v[b]);
            for (int c = 0; c < 3; ++c)
                if (std::abs(xa[c] + xb[c] - x0[c] - x6[c]) > 1e-12 * size) return false;
        }
    }
    return true;
}

} // namespace

TimeDomainMagneticHighOrderAccelerator::TimeDomainMagneticHighOrderAccelerator(
    TimeDomainMagneticModel const& model_)
    : model(model_) {}

TimeDomainMagneticHighOrderAccelerator::~TimeDomainMagneticHighOrderAccelerator() = default;

// Orders 1 and 2 both give 4, and from order 3 on the cap of 5 applies, since 2 * 3 = 6 already
// exceeds it.
int TimeDomainMagneticHighOrderAccelerator::chebyshevOrder(int p) {
    return std::min(2 * std::max(p, 2), 5);
}

// True as soon as one material lacks a constant that the other path needs. A null or different
// material type fails the cast and counts as field dependent; a varying conductivity matters only
// outside magnetostatics, where the mass term contains it.
bool TimeDomainMagneticHighOrderAccelerator::useFieldDependentPath() const {
    bool const magnetostatic = model.getMagnetostaticFormsActive();
    for (auto const& material : model.getMaterials()) {
        auto const* general = dynamic_cast<TimeDomainMagneticGeneralMaterial const*>(material.get());
        if (general == nullptr || !general->getConstantReluctivity()) return true;
        if (general->isConductive() && !magnetostatic && !general->getConstantConductivity()) return true;
    }
    return false;
}

// Returns the curl-curl and mass constants, indexed by attribute minus one. Attributes without a
// usable material keep zero, and where materials share an attribute the later one wins.
std::pair<std::vector<double>, std::vector<double>>
TimeDomainMagneticHighOrderAccelerator::computeCoefficients() const {
    int const n = largestElementAttribute(*model.getMesh());
    std::vector<double> nu(static_cast<std::size_t>(n), 0.0), mass(static_cast<std::size_t>(n), 0.0);
    double dt = 1.0;
    if (Simulation::hasInstance())
        if (auto const* runner = dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance()->getRunner()))
            dt = runner->getTimeStepSize();
    bool const magnetostatic = model.getMagnetostaticFormsActive();
    for (auto const& material : model.getMaterials()) {
        auto const* general = dynamic_cast<TimeDomainMagneticGeneralMaterial const*>(material.get());
        if (general == nullptr) continue;
        std::optional<double> const reluctivity = general->getConstantReluctivity();
        if (!reluctivity) continue;
        // The regularization gives regions without conduction a mass term too, since curl-curl
        // alone maps gradients to zero. A conductive region adds conductivity over step: 1000 at
        // dt = 0.01 adds 100000.
        double m = regularization * *reluctivity;
        if (general->isConductive() && !magnetostatic)
            m += general->getConstantConductivity().value_or(0.0) / dt;
        fem::Array<int> const& attributes = general->getAttributes();
        for (int k = 0; k < attributes.Size(); ++k) {
            int const a = attributes[k];
            if (a < 1 || a > n) continue;
            nu[static_cast<std::size_t>(a - 1)] = *reluctivity;
            mass[static_cast<std::size_t>(a - 1)] = m;
        }
    }
    return {nu, mass};
}

// Copies the model's specifications and appends a mass term proportional to the reluctivity. The
// appended specification points to the coefficient argument, so the caller must keep that object
// alive as long as the operators built from the list.
std::vector<CeedFormSpec>
TimeDomainMagneticHighOrderAccelerator::operatorForms(fem::Vector& values,
                                                      fem::PWConstCoefficient& coefficient) const {
    std::vector<CeedFormSpec> forms = model.getWeakFormManager().getField(0).getCeedFormSpecs();
    fem::Mesh& mesh = *model.getMesh();
    int const n = largestElementAttribute(mesh);
    std::vector<double> sample(static_cast<std::size_t>(n), 0.0);
    std::vector<char> sampled(static_cast<std::size_t>(n), 0);
    fem::IsoparametricTransformation T;
    for (CeedFormSpec const& form : forms) {
        if (form.op != CeedOperatorKind::CurlCurl || form.scalar == nullptr || !form.newtonResidual) continue;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            int const a = mesh.GetAttribute(e);
            // The first matching element of an attribute speaks for the whole region, even where
            // the reluctivity varies with the field; this approximation enters only the extra mass
            // term.
            if (a < 1 || a > n || sampled[static_cast<std::size_t>(a - 1)]) continue;
            if (form.marker != nullptr && (a - 1 >= form.marker->Size() || (*form.marker)[a - 1] == 0))
                continue;
            // A local transformation leaves the one shared inside the mesh untouched, and its
            // point must be set before the coefficient is evaluated.
            mesh.GetElementTransformation(e, &T);
            fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(mesh.GetElementGeometry(e));
            T.SetIntPoint(&centre);
            sample[static_cast<std::size_t>(a - 1)] =
                const_cast<fem::Coefficient*>(form.scalar)->Eval(T, centre);
            sampled[static_cast<std::size_t>(a - 1)] = 1;
        }
    }
    values.SetSize(n);
    for (int a = 0; a < n; ++a)
        values(a) = regularization * sample[static_cast<std::size_t>(a)];
    coefficient.UpdateConstants(values);
    CeedFormSpec tikhonov;
    tikhonov.op = CeedOperatorKind::Mass;
    tikhonov.scalar = &coefficient;
    tikhonov.coefficientOrder = 0;
    tikhonov.orderDeficit = 0;
    // With both flags off and the term present only in this copy of the list, the Newton residual
    // does not contain it: it shifts the operator of the solve, not the equation whose residual is
    // formed.
    tikhonov.newtonResidual = false;
    tikhonov.auxSource = false;
    tikhonov.marker = nullptr;
    tikhonov.name = tikhonovName;
    forms.push_back(std::move(tikhonov));
    return forms;
}

// Collects the dofs held fixed on one level; the hierarchy must exist. The set merges dofs that
// are fixed for two reasons and yields them in ascending order, so two results can be compared
// entry by entry.
fem::Array<int> TimeDomainMagneticHighOrderAccelerator::essentialTdofs(int level) const {
    fem::FiniteElementSpace& space = *hierarchy->space(level);
    std::set<int> fixed;
    {
        // A correction on this level's own space makes the conditions report dofs in this level's
        // numbering.
        GfMagneticVectorPotentialCorrection correction(space);
        fem::Array<int> const conditions = handle_constraints(model.getConditions(), correction, model);
        for (int k = 0; k < conditions.Size(); ++k)
            fixed.insert(conditions[k]);
    }
    // Dofs that no cell with a material touches have no row on any level: they stay as they are.
    std::set<int> covered;
    for (auto const& material : model.getMaterials())
        if (material)
            for (int k = 0; k < material->getAttributes().Size(); ++k)
                covered.insert(material->getAttributes()[k]);
    fem::Mesh const& mesh = *space.GetMesh();
    std::vector<char> touched(static_cast<std::size_t>(space.GetVSize()), 0);
    fem::Array<int> dofs;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!covered.count(mesh.GetAttribute(e))) continue;
        space.GetElementVDofs(e, dofs);
        // Dofs with reversed orientation come in a negative encoding; -3 stands for dof 2.
        for (int d : dofs)
            touched[static_cast<std::size_t>(d >= 0 ? d : -1 - d)] = 1;
    }
    int const trueSize = space.GetTrueVSize();
    std::vector<char> trueTouched(static_cast<std::size_t>(trueSize), 0);
    // On a nonconforming mesh a local dof may be interpolated from several true dofs. A true dof
    // counts as touched if some touched local dof draws on it with a nonzero weight, so it is not
    // fixed merely because its own cells have no material.
    if (fem::SparseMatrix const* P = space.GetConformingProlongation()) {
        for (int row = 0; row < P->Height(); ++row) {
            if (!touched[static_cast<std::size_t>(row)]) continue;
            int const* columns = P->GetRowColumns(row);
            double const* entries = P->GetRowEntries(row);
            for (int k = 0; k < P->RowSize(row); ++k)
                if (entries[k] != 0.0) trueTouched[static_cast<std::size_t>(columns[k])] = 1;
        }
    } else {
        trueTouched = touched;
    }
    for (int t = 0; t < trueSize; ++t)
        if (!trueTouched[static_cast<std::size_t>(t)]) fixed.insert(t);
    fem::Array<int> result(static_cast<int>(fixed.size()));
    int k = 0;
    for (int dof : fixed)
        result[k++] = dof;
    return result;
}

// Runs at the start of apply, so an unsupported model throws before the hierarchy, the linear form
// or the block system is altered.
void TimeDomainMagneticHighOrderAccelerator::checkSupported() const {
    FeSpaceHCurl& space = model.getFeSpace();
    if (model.getAssemblyProjectionCache().getOrBuild(model.getConditions(), space))
        throw std::runtime_error(
            "TimeDomainMagneticModel: high-order acceleration (matrix-free p-multigrid) does "
            "not yet support matching-interface conditions");
    for (auto const& material : model.getMaterials())
        if (material && !material->supportsFastAssembly())
            throw std::runtime_error(
                "TimeDomainMagneticModel: high-order acceleration (matrix-free p-multigrid) does not support "
                "a "
                "material with custom (cut-cell / implicit-geometry) integration rules; disable high-order "
                "acceleration for this model.");
    if (!acceleratorFormsAreMatrixFree(model.getWeakFormManager().getField(0)))
        throw std::runtime_error(
            "TimeDomainMagneticModel: high-order acceleration (matrix-free p-multigrid) needs every bilinear "
            "form "
            "of the vector potential to have a matrix-free description; disable high-order acceleration for "
            "this model.");
}

// Selects the forms by role: those with auxSource act on the previous step's potential, those with
// newtonResidual on the present one. The result is null when no form has the role, so callers must
// test it.
std::unique_ptr<fem::Operator> TimeDomainMagneticHighOrderAccelerator::residualOperator(bool history) const {
    std::vector<CeedFormSpec> selected;
    for (CeedFormSpec const& form : model.getWeakFormManager().getField(0).getCeedFormSpecs())
        if (history ? form.auxSource : form.newtonResidual) selected.push_back(form);
    if (selected.empty()) return nullptr;
    return FastIntegrators::buildHcurlOperatorFromForms(model.getFeSpace(), acceleratorMeshStamp(), selected);
}

// Turns the linear form from a load f into f - K A + M A_old, where K and M stand for the
// newtonResidual and auxSource forms. It works in place, so a second call without a new load would
// subtract the state twice.
void TimeDomainMagneticHighOrderAccelerator::refreshResidualRhs() const {
    PerformanceTracker const scope("TimeDomainMagneticHighOrderAccelerator::refreshResidualRhs");
    FastIntegrators::ensureInitialized();
    fem::LinearForm& b = model.getWeakFormManager().getField(0).getLinearForm();
    if (useFieldDependentPath() || !acceleratorMeshIsAffine(*model.getMesh())) {
        // Field-dependent coefficients, or cells whose maps are not affine (the forms' rules then add the
        // transformation's order): the residual on the very rules of the model's own matrix-free
        // assembly, so that the accelerated solve converges to the model's own discrete answer.
        fem::Vector r1, r2;
        bool history = false;
        model.assembleOmpCeedAForm(r1, r2, history);
        b -= r1;
        if (history) b += r2;
        return;
    }
    // Coefficients constant per region: the action of the forms' operators, without any matrix.
    fem::Vector product(b.Size());
    if (auto const newton = residualOperator(false)) {
        newton->Mult(model.getMagneticVectorPotential().getGridFunction(), product);
        b -= product;
    }
    // A magnetostatic solve has no time derivative, hence no previous-step term.
    if (model.getMagnetostaticFormsActive()) return;
    if (auto const history = residualOperator(true)) {
        history->Mult(model.getMagneticVectorPotentialOld().getGridFunction(), product);
        b += product;
    }
}

// Fills sub and the chosen block of view with operator, right-hand side, starting vector and
// preconditioner. The setup precedes the right-hand side because lifting the fixed values needs
// the finest operator.
void TimeDomainMagneticHighOrderAccelerator::apply(BlockSubMatrix& sub, BlockSystemView const& view,
                                                   int block, fem::GridFunction const& correction) {
    PerformanceTracker const scope("TimeDomainMagneticHighOrderAccelerator::apply");
    {
        PerformanceTracker const check("TimeDomainMagneticHighOrderAccelerator::apply::check");
        checkSupported();
        FastIntegrators::ensureInitialized();
    }
    bool const formPath = useFieldDependentPath();
    FeSpaceHCurl& space = model.getFeSpace();
    int const p = model.getOrder();
    if (!hierarchy) {
        PerformanceTracker const make("TimeDomainMagneticHighOrderAccelerator::apply::spaces");
        hierarchy = std::make_unique<Multigrid::FeSpaceHCurlHierarchy>(*space.GetMesh(), p, space);
        coarseAms = std::make_unique<ConstraintAmsSolver>(*hierarchy->space(0), 1);
        // The callback captures this and uses coarseAms, so the accelerator has to outlive each
        // use of the preconditioner, although sub shares ownership of it.
        preconditioner = std::make_shared<Multigrid::PMultigridSolver>(
            *hierarchy,
            [this](fem::HypreParMatrix& coarse) {
                return coarseAms->buildUnconstrainedAms(coarse, model.isSingular());
            },
            chebyshevOrder(p), 1);
    }
    PerformanceTracker const setupScope("TimeDomainMagneticHighOrderAccelerator::apply::setup");
    if (!builder)
        builder = std::make_unique<Multigrid::MatrixFreeHierarchyBuilder>(
            *hierarchy, [this](int level) { return essentialTdofs(level); });

    // Region constants that equal those of the last setup (a linear model stepping at a fixed Δt) leave
    // the level operators, the smoothers and the coarse solver as they are; so do equal essential dofs.
    Multigrid::PMultigridSolver::Hierarchy levels;
    bool reuse = false;
    std::vector<double> nu, mass;
    // The field-dependent path leaves reuse false, since its coefficients can move with the
    // solution. Constants are compared exactly, so a changed step size in a conducting model
    // forces a new setup; the dof comparison comes last, which spares its mesh traversal when the
    // constants already differ.
    if (!formPath) {
        std::tie(nu, mass) = computeCoefficients();
        reuse = setupFinest && nu == setupReluctivities && mass == setupMasses &&
                essentialTdofs(hierarchy->p_max - 1) == setupEssential;
    }
    if (!reuse) {
        PerformanceTracker const build("TimeDomainMagneticHighOrderAccelerator::apply::hierarchy");
        if (formPath) {
            auto coefficient = std::make_unique<fem::PWConstCoefficient>();
            fem::Vector values;
            std::vector<CeedFormSpec> const forms = operatorForms(values, *coefficient);
            levels = builder->buildFromForms(forms, acceleratorMeshStamp());
            tikhonovValues = values;
            // Moving the pointer keeps the coefficient's address, to which the appended form
            // refers; the member takes over its lifetime.
            tikhonov = std::move(coefficient);
        } else {
            levels = builder->build(nu, mass, acceleratorMeshStamp());
        }
    }
    std::shared_ptr<fem::Operator> const finest = reuse ? setupFinest : levels.levelOperators.back();
    auto const* level = dynamic_cast<Multigrid::MatrixFreeLevelOperator const*>(finest.get());
    FEM_VERIFY(level != nullptr, "TimeDomainMagneticHighOrderAccelerator: finest level is not matrix-free");
    fem::Array<int> const essential = reuse ? setupEssential : levels.essentialTrueDofs.back();

    // The Newton residual of the model's own forms.
    refreshResidualRhs();

    // Right-hand side and initial guess on true dofs, the essential values of the correction lifted.
    fem::LinearForm const& b = model.getWeakFormManager().getField(0).getLinearForm();
    fem::Operator const* P = space.GetProlongationMatrix();
    fem::SparseMatrix const* R = space.GetRestrictionMatrix();
    int const trueSize = P ? P->Width() : space.GetVSize();
    fem::Vector rhs(trueSize), x(trueSize);
    if (P)
        P->MultTranspose(b, rhs);
    else
        rhs = b;
    if (R)
        R->Mult(correction, x);
    else
        x = correction;
    // Moves the prescribed values to the right-hand side. If a fixed dof has the value 2 and
    // couples to a free one with 3, the free row loses 6 and the fixed row is then set to 2.
    fem::Vector lifted(trueSize);
    lifted = 0.0;
    for (int k = 0; k < essential.Size(); ++k)
        lifted(essential[k]) = x(essential[k]);
    fem::Vector product(trueSize);
    if (P) {
        // The local operator works on unreduced dofs, hence P before it and the transpose of P
        // after it.
        fem::Vector local(P->Height()), image(P->Height());
        P->Mult(lifted, local);
        level->local().Mult(local, image);
        P->MultTranspose(image, product);
    } else {
        level->local().Mult(lifted, product);
    }
    rhs -= product;
    // Overwrites what the subtraction left in the fixed rows, so this loop must follow it.
    for (int k = 0; k < essential.Size(); ++k)
        rhs(essential[k]) = x(essential[k]);

    sub.op = finest;
    sub.B = rhs;
    // The starting vector keeps only the prescribed values; free entries begin at zero, whatever
    // the incoming correction held.
    sub.X = lifted;
    // The block system receives a raw pointer, so sub.op has to hold the operator for as long as
    // the system is used.
    view.op.SetBlock(block, block, sub.op.get(), 1.0);
    view.rhs.GetBlock(block) = sub.B;
    view.solution.GetBlock(block) = sub.X;
    if (!reuse) {
        PerformanceTracker const smoothers("TimeDomainMagneticHighOrderAccelerator::apply::smoothers");
        // Cleared before the new hierarchy goes in: if setHierarchy throws, or the field-dependent
        // path ran, the next call finds no setup to reuse and builds one.
        setupFinest.reset();
        preconditioner->setHierarchy(std::move(levels));
        ++setups;
        if (!formPath) {
            setupFinest = finest;
            setupReluctivities = std::move(nu);
            setupMasses = std::move(mass);
            setupEssential = essential;
        }
    }
    sub.preconditioner = preconditioner;
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
