/*
 * Carries a linear-elastic model from construction or restoring through to a solved displacement.
 * initialize builds the space, the weak-form manager and a zero displacement on the mesh;
 * registerForms then lets materials and conditions fill the manager's field 0, and solve assembles
 * that field, gathers the fixed dofs and runs the linear solver, with one fallback attempt. Both
 * registerForms and solve throw when initialize has not run. A mesh change keeps these objects and
 * updates them, whereas a new initialize replaces them, so the forms must be registered again.
 */
#include "Models/Structural/StructuralModel.hpp"
#include "Core/Models/ModelState.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Structural/conditions/StructuralConditions.hpp"
#include "Models/Structural/fields/StructuralFields.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ostrel::Models::Structural {

namespace {
// The bool exists to run the registration during static initialisation, under the same className
// that save writes.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<StructuralModel>(StructuralModel::className);

// The stiffness is assembled through the matrix-free path where its forms offer one; static
// condensation and that path exclude each other, so the model does without condensation.
constexpr bool fastAssembly = true;

// Both bounds are accepted: 1 and 8 pass, 0 and 9 throw. Both constructors call this, so no model
// exists with an order outside the range.
void requireOrder(int order) {
    if (order < StructuralModel::minimumOrder || order > StructuralModel::maximumOrder)
        throw std::invalid_argument(fmt::format("StructuralModel: order {} is outside the supported range "
                                                "{} to {}.",
                                                order, StructuralModel::minimumOrder,
                                                StructuralModel::maximumOrder));
}

// Each entry writes itself into its own Properties, and the array keeps the list's order. The cast
// is made at run time because StructuralMaterialTrait does not itself derive from
// SerializationTrait; one entry that fails it aborts the whole save.
template <class List>
nlohmann::json saveList(List const& list, std::string_view what) {
    nlohmann::json saved = nlohmann::json::array();
    for (auto const& entry : list) {
        auto const* persistent = dynamic_cast<SerializationTrait const*>(entry.get());
        if (!persistent)
            throw std::runtime_error(
                fmt::format("StructuralModel: the {} '{}' cannot be saved.", what, entry->getName()));
        Properties child;
        persistent->save(child);
        saved.push_back(child.getJson());
    }
    return saved;
}

// Scope guard for solve: its destructor updates the field on every way out, whether by return or
// by exception. It holds a reference, so the field must outlive it.
struct UpdateAfterSolve {
    WeakFormField& field;
    ~UpdateAfterSolve() {
        PerformanceTracker const scope("StructuralModel::clean");
        field.update();
    }
};
} // namespace

StructuralModel::StructuralModel(Marker const& marker_, int order_)
    : SerializableObject(className), marker(marker_), order(order_) {
    requireOrder(order);
    Validators::requireVolumeRegion("StructuralModel", marker);
}

// The keys here must match those written by save. The order and the marker are checked before the
// lists are restored, so unusable properties fail early.
StructuralModel::StructuralModel(Properties const& properties) : SerializableObject(className, properties) {
    properties.load(order, "Order");
    requireOrder(order);
    properties.load(marker, "Marker");
    Validators::requireVolumeRegion("StructuralModel", marker);
    materials = Serialization::restoreList<StructuralMaterialTrait>(properties, "Materials");
    conditions = Serialization::restoreList<StructuralConditionTrait>(properties, "Conditions");
}

StructuralModel::~StructuralModel() = default;

void StructuralModel::save(Properties& properties) const {
    properties.save("ClassName", std::string(className));
    properties.save("Order", order);
    properties.save("Marker", marker);
    properties.save("Materials", saveList(materials, "material"));
    properties.save("Conditions", saveList(conditions, "condition"));
    ClientServerObject::save(properties);
}

void StructuralModel::registerCoefficientFunctions(CoefficientFunctionManager& cffs) {
    cffs.registerCff(std::shared_ptr<CffVectorVariableTrait>(std::make_shared<CffDisplacement>(*this)));
    cffs.registerCff(std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffVonMisesStress>(*this)));
}

// All checks on the mesh come before the first member is changed, so a refused mesh leaves an
// earlier initialisation intact.
bool StructuralModel::initialize(Domain const& domain_) {
    Mesh const* mesh = domain_.getMesh();
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error("StructuralModel: the domain holds no mesh to initialise on.");
    fem::Mesh* femMesh = mesh->getParMesh();
    int const dim = femMesh->Dimension();
    if (dim != 3 || femMesh->SpaceDimension() != 3)
        throw std::invalid_argument(fmt::format("StructuralModel: the mesh is {}-dimensional (in {} space "
                                                "dimensions); the structural model needs a three-dimensional "
                                                "mesh.",
                                                dim, femMesh->SpaceDimension()));
    // Engines handed out earlier keep the old field and space; the model moves on to new ones.
    displacement.reset();
    // The manager was built from *space, so it has to go before the assignment below, which may
    // release the old space.
    manager.reset();
    space = std::make_shared<FeSpaceHOne>(femMesh, order, dim, 3, 1, 1);
    outsideRegion.reset();
    // One constant drives both switches: condensation gets !fastAssembly and the matrix-free path
    // gets fastAssembly, so they can never be on together.
    manager = std::make_unique<WeakFormManager>(*space, AssemblyType::Legacy, !fastAssembly,
                                                MatrixType::General, false);
    manager->getField(0).enableCeedAssembly(fastAssembly);
    // The returned pointer also owns the space, so a displacement handed out by getDisplacement
    // stays usable after a later initialize.
    displacement = makeFieldOwningSpace<GfDisplacement>(space);
    displacement->getGridFunction() = 0.0;
    domain = &domain_;
    return true;
}

void StructuralModel::registerForms(ModelManager const&, bool) {
    if (!manager) throw std::runtime_error("StructuralModel: registerForms before initialize.");
    for (auto const& material : materials)
        material->registerWeakForms(*manager, *this);
    for (auto const& condition : conditions)
        condition->registerWeakForms(*manager, *this);
}

// Does nothing before initialize, when there are no forms to drop.
void StructuralModel::clearForms() {
    if (manager) manager->getField(0).resetForms();
}

// Assembles, collects the fixed dofs, solves, and compares the true dofs before and after. The
// displacement of the previous call is the initial state, so an unchanged problem gives a relative
// change near 0.
std::optional<double> StructuralModel::solve() {
    if (!manager || !displacement) throw std::runtime_error("StructuralModel: solve before initialize.");
    WeakFormField& field = manager->getField(0);
    // Declared before assembly, so that a throw from any later step still updates the field.
    UpdateAfterSolve const clean{field};
    {
        // The library's matrix is built on a precomputed pattern when it holds forms of its own. When the
        // matrix-free route carries every stiffness form it holds none, and a pattern built for it would
        // only be added, as zeros, to the route's matrix: on 1.4e5 unknowns that took 2.5 of the 5.5 s
        // the assembly took on one core.
        PerformanceTracker const scope("StructuralModel::sparsity");
        fem::BilinearForm& stiffness = field.getBilinearForm();
        // Has to be set before assembly. Two domain integrators and no boundary ones give 2 + 0 >
        // 0 and switch the pattern on; 0 + 0 switches it off.
        stiffness.UsePrecomputedSparsity(stiffness.GetDBFI()->Size() + stiffness.GetBBFI()->Size() > 0 ? 1
                                                                                                       : 0);
    }
    {
        PerformanceTracker const scope("StructuralModel::assemble");
        field.assembleAndFinalize();
    }
    PerformanceTracker const scope("StructuralModel::solve");
    fem::Array<int> const clamped = ostrel::handle_constraints(conditions, *displacement);
    // The test looks at the clamped dofs alone, before the merge below: dofs outside the region
    // would make the list non-empty while the body itself could still move freely.
    if (clamped.Size() == 0)
        throw ApplicationException(
            "StructuralModel: no displacement dof is fixed (add a "
            "FixedDisplacementBoundaryCondition on a boundary of the mesh); without one "
            "the stiffness is singular.");
    fem::Array<int> const fixed = OutsideRegionDofs::merged(clamped, outsideRegion.get(*space, marker));
    // Two copies with different uses: the true dofs serve the relative change at the end, the full
    // grid function restores the starting state for a second attempt. Both are taken after
    // handle_constraints has had access to the displacement.
    fem::Vector before;
    displacement->getGridFunction().GetTrueDofs(before);
    fem::Vector const start(displacement->getGridFunction());

    SolverAmg::Settings settings;
    settings.name = "Structural Solver";
    settings.relativeTolerance = 1e-8;
    settings.absoluteTolerance = 0.0;
    settings.maxIterations = 600;
    // Non-convergence of the first attempt is no failure of the step yet; it comes back as false
    // and leads to the fallback.
    settings.convergencePolicy = SolverNonConvergencePolicy::IGNORE;
    settings.krylov = KrylovMethod::PCG;
    settings.lineThreshold = 0.5;
    settings.elasticity = true;
    settings.smoother = 2;
    settings.owner = "StructuralModel";
    // Cleared before the solver runs, so a breakdown cannot leave the counts of an earlier solve
    // behind.
    solveRecord = {};
    settings.iterations = &solveRecord.iterations;
    bool solved = false;
    try {
        solved = SolverAmg::solve(*manager, *displacement, fixed, settings);
    } catch (ApplicationException const&) {
        // A breakdown leaves the displacement as it was; the retry below reports what remains.
    }
    if (!solved) {
        // Should the AMG's systems treatment break down, the system is formed anew and solved with the
        // scalar AMG, whose outcome is reported and fails the step when it did not converge either.
        Logger::log(Verbosity::WARNING,
                    "StructuralModel: AMG-PCG with the elasticity options did not converge; "
                    "solving again without them.");
        // The first attempt may have left an unconverged iterate here. It is undone before the
        // field is updated and assembled again, so the second attempt starts from the same state
        // as the first.
        displacement->getGridFunction() = start;
        field.update();
        field.assembleAndFinalize();
        solveRecord.retried = true;
        // Detached so that the record keeps the iterations of the first attempt, as SolveRecord
        // promises.
        settings.iterations = nullptr;
        settings.elasticity = false;
        settings.convergencePolicy = SolverNonConvergencePolicy::PRINT;
        // The return value of the second solve is not read; this setting is what makes its failure
        // visible to the caller.
        settings.failOnNonConvergence = true;
        SolverAmg::solve(*manager, *displacement, fixed, settings);
    }

    fem::Vector after;
    displacement->getGridFunction().GetTrueDofs(after);
    // Must be computed before the subtraction, which overwrites after with the change. For before
    // = (3, 0) and after = (3, 4), norm2 is 25 and the squared change 16, a relative change of 4/5
    // = 0.8.
    double const norm2 = after * after;
    after -= before;
    return ostrel::Numerics::checkedRelativeChange("StructuralModel", after * after, norm2);
}

void StructuralModel::describeState(ostrel::ModelState& state) {
    if (displacement) state.field("displacement", displacement->getGridFunction());
}

// Before initialize there is nothing to adapt. Otherwise the displacement follows the mesh first
// and the field is updated last; the outside dofs are dropped because they belong to the old mesh,
// and the next solve asks for them again.
void StructuralModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context) {
    if (!space || !displacement || !manager) return;
    outsideRegion.reset();
    ostrel::applyMeshChange(event, context, {displacement.get()});
    manager->getField(0).update();
}

// Collects findings instead of throwing at the first one. Without a topology only the check for
// materials can run, since the others need the mesh's regions and boundaries.
Validation StructuralModel::validate(ValidationContext const& context) const {
    Validation result;
    if (materials.empty())
        result.append(
            Validation::Error("StructuralModel: the model has no material (add a LinearElasticMaterial "
                              "on its volumes)."));
    if (!context.topology) return result;
    result.append(Validators::validateMaterialClaims("StructuralModel", marker, materials));
    // Clamps fix the displacement at 0: two of them on one boundary agree, and are accepted. A traction on
    // a clamped face would be lost; tractions add up.
    result.append(Validators::validateMarkers(conditions, context));
    result.append(Validators::validateExclusiveConditions(
        "StructuralModel", conditions,
        [](StructuralConditionTrait const& condition) -> Validators::FaceAction {
            if (dynamic_cast<FixedDisplacementBoundaryCondition const*>(&condition))
                return {Validators::FaceRole::ZeroTrace, "a fixed displacement"};
            if (dynamic_cast<TractionBoundaryCondition const*>(&condition))
                return {Validators::FaceRole::AddedFlux, "a traction"};
            // Other condition types claim no role on a face.
            return {};
        },
        context.topology));
    // A clamp counts only if its marker selects something present in the mesh, so a model whose
    // single clamp names an absent boundary is still reported, ahead of the exception solve would
    // throw.
    bool fixed = false;
    for (auto const& condition : conditions)
        if (dynamic_cast<FixedDisplacementBoundaryCondition const*>(condition.get()) &&
            context.topology->isPopulated(condition->getMarker()))
            fixed = true;
    if (!fixed)
        result.append(Validation::Error(
            "StructuralModel: no FixedDisplacementBoundaryCondition selects a boundary of the mesh; the "
            "displacement is fixed nowhere and the stiffness is singular (clamp at least one boundary)."));
    return result;
}

} // namespace ostrel::Models::Structural
