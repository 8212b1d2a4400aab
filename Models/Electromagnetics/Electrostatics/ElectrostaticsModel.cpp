/*
 * Sets up and drives a finite-element problem for the electric potential. initialize builds the
 * space and, on top of it, the weak-form manager and the potential; registerForms then fills that
 * manager from the materials, the interior faces in the discontinuous case, and the conditions,
 * and solve hands all of it to the solver. Before initialize the getters throw, while clearForms
 * and meshChange do nothing. Mesh and order refinement share one marking step weighted by the
 * model's permittivity. validate inspects the same materials and conditions and returns its
 * findings as a list of issues.
 */
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Core/Models/ModelState.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/BodyValidators.hpp"
#include "Base/Traits/Validators.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsMeshRefiner.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsSolver.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ChargeDensityCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricDisplacementFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditionTrait.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/FloatingPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/PotentialJumpCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/SinglePointGroundedCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/materials/ElectrostaticMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/reports/ElectrostaticOutputFields.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::Electrostatics {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<ElectrostaticsModel>(ElectrostaticsModel::className);

// Discontinuous elements may be constant on each cell, so order 0 is accepted there; a continuous
// H1 basis needs at least order 1. Both formulations accept 10 and refuse 11.
void checkOrder(int order, Formulation formulation) {
    int const lowest = formulation == Formulation::Continuous ? 1 : 0;
    if (order < lowest || order > 10)
        throw std::invalid_argument(
            fmt::format("ElectrostaticsModel: order {} is out of range; expected {} to 10 "
                        "for the {} formulation.",
                        order, lowest, ostrel::enum_name(formulation)));
}

// The getters dereference their pointer right after calling this on a null one, so it must go on
// throwing on every path.
[[noreturn]] void notInitialized(std::string_view what) {
    throw std::runtime_error(
        fmt::format("ElectrostaticsModel: the {} exists only after the model is initialized "
                    "(add the model to the simulation and initialize it first).",
                    what));
}

// The weak-form manager assembles recorded boundary-load and face requests only once its matrix-free
// route serves them; until then the same terms go in as ordinary forms.
constexpr bool matrixFreeRequestsServed = true;

// Shared by initialize and clearForms, so that a rebuilt manager starts with the same assembly
// settings as the first one. A setting changed on the manager in between is lost when it is
// rebuilt.
std::unique_ptr<WeakFormManager> makeManager(fem::FiniteElementSpace& space) {
    auto manager =
        std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, false, MatrixType::General, false);
    // The matrix-free integrators serve 3-D meshes only; 2-D meshes keep the library's assembly.
    manager->getField(0).enableCeedAssembly(space.GetMesh()->Dimension() == 3);
    return manager;
}
/// A potential fixed nowhere (only floating potentials, charges or displacement fields) leaves the
/// operator singular: its constant null space gives any potential, or none.
Validation
validatePotentialFixed(std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions) {
    // One condition of either kind is enough, wherever it lies, and an empty list ends in the
    // error. Whether each separate body is fixed is left to validateEveryBodyFixed.
    for (auto const& condition : conditions)
        if (dynamic_cast<ElectricPotentialCondition const*>(condition.get()) ||
            dynamic_cast<SinglePointGroundedCondition const*>(condition.get()))
            return {};
    return Validation::Error(
        "ElectrostaticsModel: no ElectricPotentialCondition or SinglePointGroundedCondition fixes the "
        "potential; with only floating potentials, charges or displacement fields it is fixed nowhere and "
        "the system is singular (set a potential on at least one boundary, or ground the model).");
}
} // namespace

ElectrostaticsModel::ElectrostaticsModel(Marker const& marker, int order, Formulation formulation)
    : SerializableObject(className), marker(marker), order(order), formulation(formulation),
      solver(std::make_shared<ElectrostaticsSolver>()),
      meshRefiner(std::make_shared<ElectrostaticsMeshRefiner>(
          ElectrostaticsMeshRefiner::RefinementStrategy::L2ZienkiewiczZhu, 0.8, true)) {
    checkOrder(order, formulation);
    Validators::requireVolumeRegion("ElectrostaticsModel", marker);
}

ElectrostaticsModel::ElectrostaticsModel(Properties const& properties) : SerializableObject(className) {
    properties.load(marker, "Marker");
    Validators::requireVolumeRegion("ElectrostaticsModel", marker);
    properties.load(order, "Order");
    properties.load(formulation, "Formulation");
    // Has to follow both loads, because the lower limit depends on the formulation: a stored order
    // 0 passes with Discontinuous and throws with Continuous.
    checkOrder(order, formulation);
    Properties initial;
    properties.load(initial, "InitialCondition");
    initialCondition.load(initial);
    addMaterials(Serialization::restoreList<ElectrostaticMaterialTrait>(properties, "Materials"));
    addConditions(Serialization::restoreList<ElectrostaticConditionTrait>(properties, "Conditions"));
    // A stored null leaves the pointer empty and the model is still restored; the error comes
    // later, when solve, getSolver or getMeshRefiner needs the object.
    Serialization::restore(properties, solver, "Solver");
    Serialization::restore(properties, meshRefiner, "MeshRefiner");
}

ElectrostaticsModel::~ElectrostaticsModel() = default;

void ElectrostaticsModel::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Marker", marker);
    properties.save("Order", order);
    properties.save("Formulation", formulation);
    properties.save("InitialCondition", initialCondition);
    nlohmann::json materialList = nlohmann::json::array();
    for (auto const& material : materials) {
        // The list holds materials by their own trait, which need not be serializable, hence the
        // cast. A material that fails it stops the save with an error; skipping it would write a
        // model that comes back with fewer materials.
        auto const* persistent = dynamic_cast<SerializationTrait const*>(material.get());
        if (!persistent)
            throw std::runtime_error(
                fmt::format("ElectrostaticsModel: material '{}' cannot be saved.", material->getName()));
        Properties child;
        persistent->save(child);
        materialList.push_back(child.getJson());
    }
    properties.save("Materials", std::move(materialList));
    nlohmann::json conditionList = nlohmann::json::array();
    // Conditions follow the same rule as materials: either each one is written, in list order, or
    // the save throws.
    for (auto const& condition : conditions) {
        auto const* persistent = dynamic_cast<SerializationTrait const*>(condition.get());
        if (!persistent)
            throw std::runtime_error(
                fmt::format("ElectrostaticsModel: condition '{}' cannot be saved.", condition->getName()));
        Properties child;
        persistent->save(child);
        conditionList.push_back(child.getJson());
    }
    properties.save("Conditions", std::move(conditionList));
    // A missing solver is written as an explicit null, which the properties constructor turns back
    // into an empty pointer. The mesh refiner below is treated alike.
    if (solver)
        properties.save("Solver", *solver);
    else
        properties.save("Solver", nlohmann::json(nullptr));
    if (meshRefiner)
        properties.save("MeshRefiner", *meshRefiner);
    else
        properties.save("MeshRefiner", nlohmann::json(nullptr));
    ClientServerObject::save(properties);
}

void ElectrostaticsModel::registerCoefficientFunctions(CoefficientFunctionManager& cffs) {
    // The conversion to a scalar or vector trait pointer settles how each field is registered: the
    // electric field and the displacement field are vectors, the other four are scalars. Each one
    // is constructed from this model.
    cffs.registerCff(std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffElectricPotential>(*this)));
    cffs.registerCff(std::shared_ptr<CffVectorVariableTrait>(std::make_shared<CffElectricField>(*this)));
    cffs.registerCff(
        std::shared_ptr<CffVectorVariableTrait>(std::make_shared<CffElectricDisplacementField>(*this)));
    cffs.registerCff(
        std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffElectricEnergyDensity>(*this)));
    cffs.registerCff(std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffElementOrder>(*this)));
    cffs.registerCff(
        std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffElectricPermittivity>(*this)));
}

// Either returns true or throws. A repeated call starts over: the previous solution and the
// registered forms are discarded along with the old space, so registerForms has to run again
// before solve.
bool ElectrostaticsModel::initialize(Domain const& domain) {
    Mesh const* mesh = domain.getMesh();
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error(
            "ElectrostaticsModel: the domain holds no mesh; load a mesh before initializing.");
    fem::Mesh* fmesh = mesh->getParMesh();
    int const d = fmesh->Dimension();
    // The potential and the manager refer to the space: drop them before replacing it.
    potential.reset();
    manager.reset();
    // Only the continuous space shares unknowns between neighbouring elements. In the
    // discontinuous one the elements are coupled by the interior-face term that registerForms
    // adds.
    if (formulation == Formulation::Discontinuous)
        space = std::make_shared<FeSpaceDG>(fmesh, order, d, 1, 0);
    else
        space = std::make_shared<FeSpaceHOne>(fmesh, order, d, 1, 1, 0);
    manager = makeManager(*space);
    potential = std::make_unique<GfElectricPotential>(*space);
    // The starting values need an existing potential, and the potential needs the space, which
    // fixes the order of these last steps.
    initialCondition.initialize(*potential);
    return true;
}

void ElectrostaticsModel::registerForms(ModelManager const&, bool) {
    WeakFormManager& forms = getWeakFormManager();
    // The volume diffusion terms come from the materials alone, so an empty list would leave the
    // operator without them; it is refused before anything is added to the manager.
    if (materials.empty())
        throw std::runtime_error(
            "ElectrostaticsModel: the model has no material; add an ElectrostaticMaterial "
            "for every region of its marker.");
    for (auto const& material : materials)
        material->registerWeakForms(forms, *this);
    if (formulation == Formulation::Discontinuous) {
        // One interior-face term for the whole model, with the element-wise permittivity: each face
        // once, whatever the number of materials.
        auto permittivity = std::make_shared<CffElectricPermittivity::CffEngine>(*this);
        // Both branches add the same term with the same symmetry and penalty and differ only in
        // how it is assembled. The penalty follows the order: order 2 gives max(10, 9) = 10, order
        // 3 gives max(10, 16) = 16.
        if (recordsMatrixFreeRequests(forms)) {
            forms.addCeedDGDiffusion(std::move(permittivity), true, fem::Array<int>(), symmetry,
                                     getPenalty());
        } else {
            using Faces = ostrel::Core::WeakForms::GeneralBilinearForm<fem::DGDiffusionIntegrator, 0, true>;
            forms.addForm<Faces>("DGDiffusion (iface)", marker, WeakFormManager::Flags::NewtonResidual,
                                 std::shared_ptr<fem::Coefficient const>(std::move(permittivity)), symmetry,
                                 getPenalty());
        }
    }
    // Conditions receive the model along with the manager, as the materials do, so that they can
    // query its settings while adding their terms.
    for (auto const& condition : conditions)
        condition->registerWeakForms(forms, *this);
}

void ElectrostaticsModel::clearForms() {
    // The manager is replaced, not emptied, so a reference obtained earlier from
    // getWeakFormManager dangles afterwards and must be fetched again. The space and the potential
    // stay, and with them the current solution.
    if (space) manager = makeManager(*space);
}

std::optional<double> ElectrostaticsModel::solve() {
    if (!solver)
        throw std::runtime_error(
            "ElectrostaticsModel: the model has no solver (restored from a null \"Solver\").");
    // The getters throw here if initialize has not run. The solver's optional result is passed on
    // unchanged.
    return solver->solve(getWeakFormManager(), getFeSpace(), getElectricPotential(), conditions, *this);
}

Validation ElectrostaticsModel::validate(ValidationContext const& context) const {
    Validation result = Validators::validateMatchingDomains(marker, materials, getModelName());
    // Needs the mesh topology; without one, the materials are compared with the marker by the
    // check above alone.
    if (context.topology)
        result.append(Validators::validateMaterialClaims("ElectrostaticsModel", marker, materials));
    // Fixed and floating potentials fix the potential, and a flux on their faces would be lost; surface
    // charges and displacement fields add up.
    using Validators::FaceAction;
    using Validators::FaceRole;
    // Sorts each condition by what it does to its faces. A floating potential and a charge density
    // on the same face are a trace and an added flux, so they conflict, whereas a charge density
    // and a displacement field are both added fluxes and may share a face.
    result.append(Validators::validateExclusiveConditions(
        "ElectrostaticsModel", conditions,
        [](ElectrostaticConditionTrait const& condition) -> FaceAction {
            if (dynamic_cast<ElectricPotentialCondition const*>(&condition) ||
                dynamic_cast<FloatingPotentialCondition const*>(&condition))
                return {FaceRole::Trace, "the potential"};
            if (dynamic_cast<ChargeDensityCondition const*>(&condition))
                return {FaceRole::AddedFlux, "a charge density"};
            if (dynamic_cast<ElectricDisplacementFieldBoundaryCondition const*>(&condition))
                return {FaceRole::AddedFlux, "a displacement field"};
            // Other kinds, such as a grounded point or a potential jump, get the default action,
            // which names no role for the face.
            return {};
        },
        context.topology));
    for (auto const& condition : conditions)
        result.append(condition->validate(context));
    // The check for each body runs only when some condition fixes the potential at all. Otherwise
    // the general error already states the cause, and reporting the bodies as well would only
    // repeat it.
    Validation const fixed = validatePotentialFixed(conditions);
    if (fixed.issues.empty()) result.append(validateEveryBodyFixed(context));
    result.append(fixed);
    return result;
}

void ElectrostaticsModel::describeState(ostrel::ModelState& state) {
    // Before initialize there is no potential, and nothing is added to the state.
    if (potential) state.field("electric potential", potential->getGridFunction());
}

Validation ElectrostaticsModel::validateEveryBodyFixed(ValidationContext const& context) const {
    // A grounded point fixes the body that holds it: left to the solver, which knows the point's element.
    Validators::BodyFixing fixing;
    // The collected entries are pointers to markers that belong to the conditions; they are used
    // by the call at the end of this function and not kept here beyond it.
    for (auto const& condition : conditions) {
        if (dynamic_cast<SinglePointGroundedCondition const*>(condition.get())) return {};
        if (dynamic_cast<ElectricPotentialCondition const*>(condition.get()))
            fixing.fixing.push_back(&condition->getMarker());
        // A floating conductor's faces share one potential, a jump ties its two sides.
        if (dynamic_cast<FloatingPotentialCondition const*>(condition.get()))
            fixing.ties.push_back({&condition->getMarker()});
        // A jump lists both of its sides in one tie: if body A has a prescribed potential and a
        // jump joins A to B, then B counts as fixed too. A floating conductor needs one marker
        // only, as that marker holds all of its faces.
        if (auto const* jump = dynamic_cast<PotentialJumpCondition const*>(condition.get()))
            fixing.ties.push_back({&jump->getMarker(), &jump->getMarker1()});
    }
    return Validators::validateEveryBodyFixed(
        "ElectrostaticsModel", marker, fixing, context.topology, "ElectricPotentialCondition on its boundary",
        "its potential is fixed nowhere and the system is singular (set a potential on a boundary of that "
        "body, or ground it)");
}

void ElectrostaticsModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context) {
    // Past this line the potential and the manager are used without a null check. That relies on
    // initialize creating them together with the space, so a change that builds the space alone
    // would break it.
    if (!space) return;
    if (event == MeshChangeEvent::Replace) {
        // The space must point at the new mesh before it is updated, or it would be rebuilt on the
        // old one. If the context brings no mesh, the pointer stays as it is and the space is
        // updated in place.
        if (context.mesh && context.mesh->getParMesh()) space->UpdateMeshPointer(context.mesh->getParMesh());
        space->Update(true);
        potential->Update();
        // Values computed on the replaced mesh have no meaning on the new one, so the potential
        // restarts from 0; the stored initial condition is applied in initialize only.
        potential->getGridFunction() = 0.0;
    } else {
        // Other events keep the solution: the space is updated with the transfer requested, and
        // the potential then follows it.
        space->Update(true);
        potential->Update();
    }
    // Comes last in both cases, because the forms have to match the space as it is after the
    // update.
    manager->getField(0).update();
}

// This getter and the next two are const but return mutable references, since constness covers the
// pointer and not the object behind it. That is how the const refinement methods can change the
// space, the potential and the forms.
GfElectricPotential& ElectrostaticsModel::getElectricPotential() const {
    if (!potential) notInitialized("electric potential");
    return *potential;
}

fem::FiniteElementSpace& ElectrostaticsModel::getFeSpace() const {
    if (!space) notInitialized("finite-element space");
    return *space;
}

WeakFormManager& ElectrostaticsModel::getWeakFormManager() const {
    if (!manager) notInitialized("weak-form manager");
    return *manager;
}

int ElectrostaticsModel::numberOfDofs() const {
    return space ? space->GetTrueVSize() : 0;
}

bool ElectrostaticsModel::recordsMatrixFreeRequests(WeakFormManager const& forms) {
    // Because makeManager switches the field on for 3-D meshes alone, a 2-D model gets false here
    // and adds ordinary forms. Callers should ask this function and not test the dimension, so
    // that the model and its conditions take the same route.
    return matrixFreeRequestsServed && forms.getField(0).getCeedAssembly();
}

ElectrostaticsMeshRefiner& ElectrostaticsModel::getMeshRefiner() const {
    if (!meshRefiner)
        throw std::runtime_error(
            "ElectrostaticsModel: the model has no mesh refiner (restored from a null \"MeshRefiner\").");
    return *meshRefiner;
}

void ElectrostaticsModel::meshRefinement(fem::Array<fem::Refinement>& marks) const {
    ElectrostaticsMeshRefiner const& refiner = getMeshRefiner();
    fem::FiniteElementSpace& fes = getFeSpace();
    // The integrator refers to this coefficient, so the coefficient is declared first and outlives
    // it. Both are needed only during markElements, which creates and destroys its estimator
    // within the call.
    CffElectricPermittivity::CffEngine permittivity(*this);
    fem::DiffusionIntegrator integrator(permittivity);
    // The order passed is the one the model was built with; orderRefinement does not change it,
    // even after it has raised single elements.
    refiner.markElements(marks, *fes.GetMesh(), integrator, getElectricPotential().getGridFunction(), order);
}

void ElectrostaticsModel::orderRefinement() const {
    fem::FiniteElementSpace& fes = getFeSpace();
    // Checked before any marking, so a refusal leaves the space, the potential and the forms as
    // they were.
    if (!fes.PRefinementSupported())
        throw std::runtime_error("Electrostatics Model: Elements order refinement is not supported in this "
                                 "space. Current support is "
                                 "only for L2 or H1 spaces on purely quadrilateral or hexahedral meshes.");
    // Starts empty because meshRefinement appends: only elements marked for this model have their
    // order raised. With the NoRefinement strategy the list stays empty and no element is raised,
    // though the update steps still run.
    fem::Array<fem::Refinement> marks;
    meshRefinement(marks);
    getMeshRefiner().refineOrder(marks, fes, getElectricPotential(), getWeakFormManager());
}

ElectrostaticsSolver& ElectrostaticsModel::getSolver() const {
    if (!solver)
        throw std::runtime_error(
            "ElectrostaticsModel: the model has no solver (restored from a null \"Solver\").");
    return *solver;
}

// The source goes straight into the current manager and the model keeps no record of it.
// clearForms and a new initialize therefore drop it, and registerForms does not bring it back: the
// caller has to register it again.
void ElectrostaticsModel::registerSource(Marker const& where,
                                         std::shared_ptr<fem::Coefficient const> density) {
    if (!density) throw std::invalid_argument("ElectrostaticsModel::registerSource: the density is null.");
    using Source = ostrel::Core::WeakForms::GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;
    getWeakFormManager().addForm<Source>("ElectrostaticsModel::ChargeSource", where, std::move(density));
}

void ElectrostaticsModel::registerSource(Marker const& where, std::shared_ptr<LinearFormTrait> const& form) {
    if (!form) throw std::invalid_argument("ElectrostaticsModel::registerSource: the form is null.");
    // A ready-made form is attached to field 0, the potential's field, and lasts as long as the
    // manager does, just like the density in the other overload.
    getWeakFormManager().getField(0).addLinearForm(where, form);
}

std::optional<std::string> ElectrostaticsModel::missingDrive() const {
    // The first condition that is not a ground ends the search with nullopt, meaning that the
    // model is driven. Grounds alone, or no conditions at all, give the text below; a ground plus
    // a floating potential gives nullopt. Apart from prescribed potentials only the type counts,
    // so a charge density is taken as a drive without a look at its value.
    for (auto const& condition : conditions) {
        if (dynamic_cast<SinglePointGroundedCondition const*>(condition.get())) continue;
        if (auto const* potential = dynamic_cast<ElectricPotentialCondition const*>(condition.get());
            potential && potential->isGround())
            continue;
        return std::nullopt;
    }
    return "no non-zero potential, no charge and no applied displacement field";
}

} // namespace ostrel::Electromagnetics::Electrostatics
