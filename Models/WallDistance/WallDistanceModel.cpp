/*
 * Solves a scalar Poisson problem on an order-1 H1 space and publishes the resulting potential as
 * a coefficient function. initialize builds the space, the form manager and a zero field,
 * registerForms adds the stiffness and source forms, and solve assembles them, imposes the wall
 * values and overwrites the field. The field is held by shared pointer together with its space, so
 * a coefficient engine created earlier keeps reading the field it was created with after the model
 * builds a new one. validate works from the conditions and the mesh topology alone and needs none
 * of the state built by initialize.
 */
#include "Models/WallDistance/WallDistanceModel.hpp"
#include "Core/Models/ModelState.hpp"
#include "Base/Traits/BodyValidators.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>
#include <stdexcept>

namespace ostrel::Models::WallDistance {

namespace {
// Runs during static initialisation for its side effect: the class name becomes known to the
// serializer, which can then recreate the model from saved properties. The value of the constant
// is not read here.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<WallDistanceModel>(WallDistanceModel::className);

using GradGrad =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::DiffusionIntegratorFA, 2,
                                                 false>;
using Source = ostrel::Core::WeakForms::GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;

// Works on the true dofs, so a dof shared between elements or constrained to others is not counted
// twice. The product of two vectors is their dot product.
double sumOfSquares(fem::GridFunction const& gf) {
    fem::Vector values;
    gf.GetTrueDofs(values);
    return values * values;
}

/// A field and the space it lives on, owned together: the aliasing pointer to the field keeps both.
template <class Field, class Space>
std::shared_ptr<Field> makeFieldOwningSpace(std::shared_ptr<Space> space) {
    // Member order matters: the field is constructed from *space, so the space is declared first,
    // and on destruction the field goes before the space it refers to.
    struct Holder {
        explicit Holder(std::shared_ptr<Space> s) : space(std::move(s)), field(*space) {}
        std::shared_ptr<Space> space;
        Field field;
    };
    auto holder = std::make_shared<Holder>(std::move(space));
    // The returned pointer addresses the field but counts references on the holder, so the last
    // copy to go releases the field and its reference to the space together.
    return std::shared_ptr<Field>(holder, &holder->field);
}
} // namespace

// Copies the model's shared pointer first and only then hands the raw grid function to the base
// class; the member keeps that raw address valid for the life of the engine.
CffWallDistance::CffEngine::CffEngine(WallDistanceModel const& model) : field(model.getWallDistance()) {
    if (!field)
        throw std::runtime_error(
            "WallDistance: the wall-distance model is not initialised yet; the field exists "
            "once the simulation has been initialised.");
    SetGridFunction(&field->getGridFunction());
}

// Each call builds a new engine on the field the model holds at that moment. After a
// re-initialisation a caller must ask again to see the new field.
std::shared_ptr<fem::Coefficient const> CffWallDistance::getEngine() const {
    return std::make_shared<CffEngine>(*model);
}

WallDistanceModel::WallDistanceModel(Marker const& marker_) : SerializableObject(className), marker(marker_) {
    Validators::requireVolumeRegion("WallDistanceModel", marker);
}

WallDistanceModel::WallDistanceModel(Properties const& properties)
    : SerializableObject(className, properties) {
    properties.load(marker, "Marker");
    Validators::requireVolumeRegion("WallDistanceModel", marker);
    conditions = Serialization::restoreList<WallConditionTrait>(properties, "Conditions");
    // Null entries are rejected here because save, solve and validate dereference the conditions
    // without checking them.
    for (auto const& condition : conditions)
        if (!condition) throw std::runtime_error("WallDistanceModel: an entry of \"Conditions\" is empty.");
}

WallDistanceModel::~WallDistanceModel() = default;

void WallDistanceModel::save(Properties& properties) const {
    properties.save("ClassName", std::string(className));
    properties.save("Marker", marker);
    nlohmann::json list = nlohmann::json::array();
    for (auto const& condition : conditions) {
        // The list holds conditions by their trait, so the ability to save is found at run time; a
        // condition without it raises an error that names it instead of being dropped from the
        // list.
        auto const* persistent = dynamic_cast<SerializationTrait const*>(condition.get());
        if (!persistent)
            throw std::runtime_error(
                fmt::format("WallDistanceModel: the condition '{}' cannot be saved.", condition->getName()));
        Properties child;
        persistent->save(child);
        list.push_back(child.getJson());
    }
    properties.save("Conditions", std::move(list));
    ClientServerObject::save(properties);
}

void WallDistanceModel::registerCoefficientFunctions(CoefficientFunctionManager& cffs) {
    cffs.registerCff(std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffWallDistance>(*this)));
}

// May be called again: field, form manager and space are all replaced, and the new manager has no
// forms from this class until registerForms runs.
bool WallDistanceModel::initialize(Domain const& domain_) {
    Mesh const* mesh = domain_.getMesh();
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error("WallDistanceModel: the domain holds no mesh to initialise on.");
    fem::Mesh* femMesh = mesh->getParMesh();
    // The field keeps the old space alive for engines still holding it; the new one replaces both.
    field.reset();
    // The manager was built on *space, so it is released before the assignment below lets go of
    // the old space.
    manager.reset();
    space = std::make_shared<FeSpaceHOne>(femMesh, 1, femMesh->Dimension(), 1, 1, 0);
    manager =
        std::make_unique<WeakFormManager>(*space, AssemblyType::Legacy, true, MatrixType::General, false);
    field = makeFieldOwningSpace<GfWallDistance>(space);
    // The first solve copies this field into its start vector and subtracts it from the result, so
    // it needs defined values from the beginning.
    field->getGridFunction() = 0.0;
    // Only the address is kept, and solve reads the mesh through it again, so the domain must
    // outlive the later solves.
    domain = &domain_;
    return true;
}

void WallDistanceModel::registerForms(ModelManager const&, bool) {
    if (!manager) throw std::runtime_error("WallDistanceModel: registerForms before initialize.");
    manager->addForm<GradGrad>(
        "WallDistanceModel::GradGrad", marker,
        std::shared_ptr<fem::Coefficient const>(std::make_shared<CffConstantScalar::CffEngine>(1.0)));
    // With the unit stiffness form this gives ∫∇φ·∇v = −∫v, the weak form of Δφ = 1; boundaries
    // without a constraint get zero normal derivative naturally. On a slab of thickness 1 with its
    // wall at x = 0 the solution is x²/2 − x, which is −0.5 at the far side.
    manager->addForm<Source>(
        "WallDistanceModel::NegativeSource", marker, 2,
        std::shared_ptr<fem::Coefficient const>(std::make_shared<CffConstantScalar::CffEngine>(-1.0)));
}

void WallDistanceModel::clearForms() {
    if (manager) manager->getField(0).resetForms();
}

// Solves for the whole new field rather than for an increment, then forms the increment by
// subtraction to measure the change. As the problem is linear, a second call on an unchanged mesh
// finds a correction close to zero.
std::optional<double> WallDistanceModel::solve() {
    if (!manager || !field || !domain)
        throw std::runtime_error("WallDistanceModel: solve before initialize.");
    WeakFormField& form = manager->getField(0);
    {
        PerformanceTracker const scope("WallDistanceModel::assemble");
        form.assembleAndFinalize();
    }
    Mesh const* mesh = domain->getMesh();
    if (!mesh) throw std::runtime_error("WallDistanceModel: the domain no longer holds a mesh.");
    double residual = 0.0;
    {
        PerformanceTracker const scope("WallDistanceModel::solve");
        GfWallDistanceResidual correction(*space);
        // Serves two purposes in turn: the conditions write their wall values into it, and after
        // the solve it is overwritten with the difference between new and old field.
        fem::GridFunction& c = correction.getGridFunction();
        fem::GridFunction& phi = field->getGridFunction();
        fem::Array<int> constrained;
        for (auto const& condition : conditions) {
            fem::Array<int> dofs;
            condition->setConstraint(*mesh, *space, dofs, correction);
            constrained.Append(dofs);
        }
        // With zero flux on the entire boundary, testing the weak form with v = 1 gives 0 =
        // −volume, which cannot hold; the constant would also be undetermined.
        if (constrained.Size() == 0)
            throw ApplicationException(
                "WallDistanceModel: no wall dof is constrained (add a WallCondition on a "
                "boundary of the mesh); without a wall the potential has no solution.");
        // Every index is checked before the loop below uses it on three vectors.
        for (int dof : constrained) {
            if (dof < 0 || dof >= c.Size())
                throw std::out_of_range(fmt::format("WallDistanceModel: constrained dof {} outside the field "
                                                    "of {} dofs.",
                                                    dof, c.Size()));
        }
        // The correction's target at a wall dof: the wall value minus the field's current value. The
        // solve is carried out for the new field (current field plus the constrained correction), and
        // the correction is the difference.
        GfVariable next(*space);
        fem::GridFunction& x = next.getGridFunction();
        x = phi;
        // A dof listed by two conditions is simply set twice to the same number, since neither c
        // nor phi changes in this loop.
        for (int dof : constrained)
            x(dof) = phi(dof) + (c(dof) - phi(dof));
        SolverAmg::Settings settings;
        settings.name = "Default Solver";
        settings.relativeTolerance = 1e-8;
        // A zero absolute tolerance leaves the relative one as the criterion for convergence.
        settings.absoluteTolerance = 0.0;
        settings.maxIterations = 200;
        settings.convergencePolicy = SolverNonConvergencePolicy::PRINT;
        settings.owner = "WallDistanceModel";
        settings.failOnNonConvergence = true;
        // Conjugate gradients need a symmetric positive definite matrix, which the diffusion form
        // gives once the wall dofs are fixed.
        settings.krylov = KrylovMethod::PCG;
        SolverAmg::solve(*manager, next, constrained, settings);
        // Must precede the assignment to phi, otherwise the difference would be zero. On the first
        // solve after initialize phi is 0, so c equals x, both sums agree and the relative change
        // is 1.
        subtract(x, phi, c);
        phi = x;
        double const sc = sumOfSquares(c);
        double const sf = sumOfSquares(phi);
        residual = ostrel::Numerics::checkedRelativeChange("WallDistanceModel", sc, sf);
    }
    form.update();
    return residual;
}

void WallDistanceModel::describeState(ostrel::ModelState& state) {
    if (field) state.field("wall distance", field->getGridFunction());
}

// Does nothing before initialize. The field is carried through the change first, and the form is
// updated afterwards to match.
void WallDistanceModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context) {
    if (!space || !field || !manager) return;
    ostrel::applyMeshChange(event, context, {field.get()});
    manager->getField(0).update();
}

// Marker and exclusivity findings are collected first, then exactly one of three outcomes follows:
// a wall bounds the region and its bodies are checked, walls exist but all lie outside, or no wall
// selects anything.
Validation WallDistanceModel::validate(ValidationContext const& context) const {
    if (!context.topology) return {};
    // Walls fix the distance at 0: two of them on one boundary agree, and are accepted. A wall must
    // bound the model's region: a wall elsewhere fixes nothing where the potential is solved.
    Validation result;
    result.append(Validators::validateMarkers(conditions, context));
    // A face is a wall or is not one.
    result.append(Validators::validateExclusiveConditions(
        "WallDistanceModel", conditions,
        [](WallConditionTrait const& condition) -> Validators::FaceAction {
            if (dynamic_cast<WallCondition const*>(&condition))
                return {Validators::FaceRole::ZeroTrace, "a wall"};
            if (dynamic_cast<NoWallCondition const*>(&condition))
                return {Validators::FaceRole::Flux, "no wall"};
            return {};
        },
        context.topology));
    std::set<int> const bounding = context.topology->boundaryAttributes(marker);
    std::vector<std::string> outside;
    for (auto const& condition : conditions) {
        // Skips conditions that are not walls and walls whose marker selects nothing in this mesh,
        // so the latter end in the last error below and not in the list of outside walls.
        if (!dynamic_cast<WallCondition const*>(condition.get()) ||
            !context.topology->isPopulated(condition->getMarker()))
            continue;
        for (int attribute : condition->getMarker().getAssociatedAttributes())
            if (bounding.count(attribute)) {
                // A wall on the region: then one on every body of it.
                Validators::BodyFixing walls;
                // Gathers all walls, not just the one found, because separate bodies may be fixed
                // by separate conditions. The pointers refer to markers inside the conditions,
                // which stay in place during this call.
                for (auto const& other : conditions)
                    if (dynamic_cast<WallCondition const*>(other.get()))
                        walls.fixing.push_back(&other->getMarker());
                result.append(Validators::validateEveryBodyFixed(
                    "WallDistanceModel", marker, walls, context.topology, "WallCondition on its boundary",
                    "the wall-distance potential has no solution there (put a WallCondition on a boundary of "
                    "that body)"));
                // The first wall that touches the region settles the search, so walls noted as
                // outside are reported only when no wall touches it.
                return result;
            }
        outside.push_back("'" + std::string(condition->getName()) + "'");
    }
    if (!outside.empty()) {
        result.append(Validation::Error(fmt::format(
            "WallDistanceModel: the WallCondition {} selects no boundary of the model's region (it lies "
            "outside it); without a wall on the region the wall-distance potential has no solution there "
            "(put a WallCondition on a boundary of the region).",
            fmt::join(outside, ", "))));
        return result;
    }
    result.append(Validation::Error(
        "WallDistanceModel: no WallCondition selects a boundary of the mesh; without a wall "
        "the wall-distance potential has no solution (add a WallCondition on the wall "
        "boundaries)."));
    return result;
}

} // namespace ostrel::Models::WallDistance
