/*
 * Solves for the temperature of solid volume regions with continuous finite elements, from saved
 * settings or direct construction through to a solved field. The constructors and the add methods
 * collect materials and conditions, validate() tests them against the mesh, and initialize()
 * builds the space, the form manager and the current and previous-step fields. After that,
 * registerForms() fills field 0 of the manager and solve() assembles and solves it; accessors
 * called before initialize() throw. In an unsteady run, updateTimeStep() moves the current field
 * into the previous one before the next step is solved. The forms hold engines reading the fields,
 * so the manager must always be released before them.
 */
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Core/Models/ModelState.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/BodyValidators.hpp"
#include "Base/Traits/Validators.hpp"
#include "Core/Coefficients/CffExpression.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Models/Thermal/ThermalCoefficientFunctions.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Models::Thermal {

namespace {
// Initialising this constant is what registers the class, at static initialisation and before any
// code asks for it by name. Nothing reads the value afterwards.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<SolidTemperatureModel>(SolidTemperatureModel::className);

using HeatSourceLoad = ostrel::Core::WeakForms::GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;

// Turns use before initialize() into a logic_error naming the absent object, instead of a null
// dereference. The returned reference stays valid only until the next initialize(), which replaces
// the objects.
template <class T>
T& required(std::unique_ptr<T> const& object, char const* what) {
    if (!object)
        throw std::logic_error(fmt::format("SolidTemperatureModel: the {} exists only after the model was "
                                           "initialised.",
                                           what));
    return *object;
}
} // namespace

// The model starts with a default solver and an initial temperature of 273.15. Order 1 is the
// lowest accepted, so 0 throws here rather than later, when the space is built in initialize().
SolidTemperatureModel::SolidTemperatureModel(Marker const& marker, int order)
    : SerializableObject(className), marker(marker), order(order), initialCondition(273.15),
      solver(std::make_shared<SolidTemperatureSolver>()) {
    if (order < 1)
        throw std::invalid_argument(
            fmt::format("SolidTemperatureModel: the polynomial order must be at least 1, got {}.", order));
    Validators::requireVolumeRegion("SolidTemperatureModel", marker);
}

// Rebuilds a model from the keys that save() writes, so the two must change together. The checks
// of the other constructor are repeated because order and marker come from the data here. The
// marker has to be loaded before its region can be checked.
SolidTemperatureModel::SolidTemperatureModel(Properties const& properties)
    : SerializableObject(className), initialCondition(0.0) {
    properties.load(order, "Order");
    if (order < 1)
        throw std::invalid_argument(
            fmt::format("SolidTemperatureModel: the polynomial order must be at least 1, got {}.", order));
    properties.load(marker, "Marker");
    Validators::requireVolumeRegion("SolidTemperatureModel", marker);
    properties.load(initialCondition, "InitialCondition");
    materials = Serialization::restoreList<TemperatureMaterialTrait>(properties, "Materials");
    auto restoredConditions = Serialization::restoreList<TemperatureConditionTrait>(properties, "Conditions");
    // Restored conditions do not pass through addCondition(), so their marker kinds are checked
    // here. They are held in a local list and moved into the model only once all have passed.
    for (auto const& condition : restoredConditions)
        condition->checkMarkerKinds();
    conditions = std::move(restoredConditions);
    Serialization::restore(properties, solver, "Solver");
    // save() writes null when there is no solver. An entry that restores to nothing ends up as a
    // default solver, so the solver calls in the other methods have an object to work on.
    if (!solver) solver = std::make_shared<SolidTemperatureSolver>();
}

SolidTemperatureModel::~SolidTemperatureModel() {
    // Forms hold engines reading the variables: the manager goes first.
    manager.reset();
    // Both fields were built on the space, which is a member and is therefore released only after
    // this body has run.
    temperatureOld.reset();
    temperature.reset();
}

// Conditions and materials are each saved into a Properties of their own and gathered in an array,
// in list order, so a restored model registers its forms in the same order.
void SolidTemperatureModel::save(Properties& properties) const {
    properties.save("Name", std::string(getName()));
    properties.save("ClassName", getClassName());
    properties.save("Order", order);
    properties.save("Marker", marker);
    nlohmann::json savedConditions = nlohmann::json::array();
    for (auto const& condition : conditions) {
        Properties child;
        condition->save(child);
        savedConditions.push_back(child.getJson());
    }
    properties.save("Conditions", savedConditions);
    properties.save("InitialCondition", initialCondition);
    nlohmann::json savedMaterials = nlohmann::json::array();
    for (auto const& material : materials) {
        // A material is held through its temperature interface, so the cast looks for its
        // serialization side. Throwing when there is none prevents a saved model that silently
        // lacks a material.
        auto const* serializable = dynamic_cast<SerializationTrait const*>(material.get());
        if (!serializable)
            throw std::runtime_error(fmt::format(
                "SolidTemperatureModel: the material \"{}\" cannot be saved.", material->getName()));
        Properties child;
        serializable->save(child);
        savedMaterials.push_back(child.getJson());
    }
    properties.save("Materials", savedMaterials);
    if (solver)
        properties.save("Solver", *solver);
    else
        properties.save("Solver", nlohmann::json(nullptr));
}

void SolidTemperatureModel::registerCoefficientFunctions(CoefficientFunctionManager& functions) {
    functions.registerCff(std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffTemperature>(*this)));
    functions.registerCff(std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffDensity>(*this)));
    functions.registerCff(
        std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffThermalConductivity>(*this)));
    functions.registerCff(
        std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffSpecificHeatCapacity>(*this)));
}

// Registers a callback, not a field: the engine is made each time the callback runs. It captures
// this, so it must not be called once the model is destroyed.
void SolidTemperatureModel::provideCouplings(ostrel::Coupling::CouplingRegistry& registry) const {
    registry.provide<ostrel::Coupling::Temperature>(
        *this, [this]() -> std::shared_ptr<fem::Coefficient const> {
            return std::make_shared<CffTemperature::CffEngine const>(*this);
        });
}

namespace {
/// In a steady run only a temperature, a convection or a radiation fixes the temperature: with heat
/// fluxes and sources alone the conduction operator is singular. An unsteady run has the mass term.
bool fixesTemperature(TemperatureConditionTrait const& condition) {
    // Convection and radiation count because their flux depends on the surface temperature itself,
    // which removes the free constant from the solution. A prescribed flux only changes the
    // right-hand side, so any constant could still be added.
    return dynamic_cast<TemperatureCondition const*>(&condition) ||
           dynamic_cast<ConvectionBoundaryCondition const*>(&condition) ||
           dynamic_cast<RadiationBoundaryCondition const*>(&condition);
}

// Works in two stages. The outer loop looks for one fixing condition whose marker exists on the
// mesh, and without one the closing error is returned. The first one found leads to the check of
// each body. With two separate bodies and a temperature set on just one, the first stage passes
// and the second has to judge the other body.
Validation validateTemperatureFixed(std::vector<std::shared_ptr<TemperatureConditionTrait>> const& conditions,
                                    Marker const& region, MeshTopology const& topology) {
    if (SolidTemperatureModel::isUnsteady()) return {};
    for (auto const& condition : conditions)
        if (fixesTemperature(*condition) && topology.isPopulated(condition->getMarker())) {
            // Fixed somewhere: then in every body of the region.
            Validators::BodyFixing fixing;
            // Starts again from the first condition, because the body check needs every fixing
            // marker and every tie, not just the one that ended the search. The entries are
            // addresses of markers owned by the conditions, so they are valid only while the list
            // lives.
            for (auto const& other : conditions) {
                if (fixesTemperature(*other)) fixing.fixing.push_back(&other->getMarker());
                if (auto const* matching = dynamic_cast<MatchingInterfaceCondition const*>(other.get()))
                    fixing.ties.push_back({&matching->getMarker(), &matching->getMarker1()});
            }
            return Validators::validateEveryBodyFixed(
                "SolidTemperatureModel", region, fixing, &topology,
                "TemperatureCondition, ConvectionBoundaryCondition or RadiationBoundaryCondition on its "
                "boundary",
                "in a steady run its temperature is fixed nowhere and the system is singular (set a "
                "temperature, a convection or a radiation on a boundary of that body)");
        }
    return Validation::Error(
        "SolidTemperatureModel: no TemperatureCondition, ConvectionBoundaryCondition or "
        "RadiationBoundaryCondition selects a boundary of the mesh; in a steady run the temperature is then "
        "fixed nowhere (heat fluxes and sources alone) and the system is singular (set a temperature, a "
        "convection or a radiation on at least one boundary).");
}
} // namespace

// Each check appends to the same result and none ends the method early, so one call can report
// several problems. The topology is dereferenced further down, which the early return for a
// missing mesh makes possible.
Validation SolidTemperatureModel::validate(ValidationContext const& context) const {
    Validation result;
    if (!context.topology) return result; // no mesh: markers covering everything name no attribute yet
    result.append(Validators::validateMaterialClaims("SolidTemperatureModel", marker, materials));
    // A fixed temperature takes a face alone, and so does an insulated one; heat fluxes, convection and
    // radiation add up.
    using Validators::FaceAction;
    using Validators::FaceRole;
    result.append(Validators::validateExclusiveConditions(
        "SolidTemperatureModel", conditions,
        [](TemperatureConditionTrait const& condition) -> FaceAction {
            if (dynamic_cast<TemperatureCondition const*>(&condition))
                return {FaceRole::Trace, "the temperature"};
            if (dynamic_cast<AdiabaticBoundaryCondition const*>(&condition))
                return {FaceRole::Flux, "no heat flux"};
            if (dynamic_cast<HeatFluxBoundaryCondition const*>(&condition))
                return {FaceRole::AddedFlux, "a heat flux"};
            if (dynamic_cast<ConvectionBoundaryCondition const*>(&condition))
                return {FaceRole::AddedFlux, "a convective heat flux"};
            if (dynamic_cast<RadiationBoundaryCondition const*>(&condition))
                return {FaceRole::AddedFlux, "a radiative heat flux"};
            // Conditions matching none of the casts, such as a matching interface, get an empty
            // action and so claim no role on a face. A new boundary condition type needs its own
            // branch above to take part in this check.
            return {};
        },
        context.topology));
    // Convection and radiation exchange heat with the surroundings, which a face inside the body has not.
    result.append(Validators::validateOnRegionBoundary(
        "SolidTemperatureModel", conditions, marker, context.topology,
        [](TemperatureConditionTrait const& condition) {
            return dynamic_cast<ConvectionBoundaryCondition const*>(&condition) ||
                   dynamic_cast<RadiationBoundaryCondition const*>(&condition);
        }));
    result.append(Validators::validateMarkers(conditions, context));
    // A matching interface has a second marker besides getMarker(). It is checked here against the
    // same supported entities.
    for (auto const& condition : conditions)
        if (auto const* matching = dynamic_cast<MatchingInterfaceCondition const*>(condition.get()))
            result.append(Validators::validateMarker(matching->getName(), matching->getMarker1(),
                                                     matching->supportedEntities(), context));
    result.append(validateTemperatureFixed(conditions, marker, *context.topology));
    return result;
}

// May be called again: everything tied to the former mesh is released and rebuilt. A missing mesh
// throws before anything is released, so the earlier state survives that failure.
bool SolidTemperatureModel::initialize(Domain const& domain) {
    Mesh const* mesh = domain.getMesh();
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error("SolidTemperatureModel: the domain has no mesh to initialise on.");
    fem::Mesh* femMesh = mesh->getParMesh();
    // The forms hold engines on the old variables: release them before the variables.
    manager.reset();
    temperatureOld.reset();
    temperature.reset();
    space = std::make_shared<FeSpaceHOne>(femMesh, order, femMesh->Dimension(), 1, 1, 0);
    // Static condensation stays off: it cannot be combined with the matrix-free assembly that the
    // field takes wherever the fast route exists.
    manager =
        std::make_unique<WeakFormManager>(*space, AssemblyType::Legacy, false, MatrixType::General, false);
    manager->getField(0).enableCeedAssembly(true);
    temperature = std::make_unique<GfTemperature>(*space);
    temperatureOld = std::make_unique<GfTemperatureOld>(*space);
    initialCondition.initialize(*temperature);
    // Both time levels start equal, so the first unsteady step begins from the initial condition.
    temperatureOld->getGridFunction() = temperature->getGridFunction();

    // On a full mesh replacement the temperature is evaluated anew from the initial condition, and
    // the old field then copies it. The temperature must therefore be handled first, which is the
    // order in which meshChange() lists them.
    temperature->meshChangePolicy().set(MeshChangeEvent::Replace, MeshChangeAction::Callback,
                                        [this] { initialCondition.initialize(*temperature); });
    temperatureOld->meshChangePolicy().set(MeshChangeEvent::Replace, MeshChangeAction::Callback, [this] {
        temperatureOld->getGridFunction() = temperature->getGridFunction();
    });
    temperature->meshChangePolicy().set(MeshChangeEvent::PartialReplace, MeshChangeAction::SubdomainTransfer);
    // The solver and outsideRegion may hold data that belongs to the replaced space. solve() asks
    // outsideRegion again with the current space and marker.
    solver->onMeshChange();
    outsideRegion.reset();
    return true;
}

namespace {
std::string regionsOf(Marker const& marker) {
    if (marker.isEverywhere()) return "every volume region";
    std::string const names = join_attribute_names(marker, ", ");
    return names.empty() ? to_string(marker) : names;
}

/// Whether the expression of `function` (or of a function it names, to a few levels) names `wanted`.
bool readsFunction(CffVariableTrait const* function, std::string const& wanted,
                   CoefficientFunctionManager const* functions, int depth = 0) {
    // A null function or one without an expression fails the cast and reads nothing. Depth counts
    // from 0, so nine levels are searched. The limit also ends the recursion when two expressions
    // name each other.
    auto const* referencing = dynamic_cast<CffExpression::ReferencingFunction const*>(function);
    if (!referencing || depth > 8) return false;
    std::string const& text = referencing->getExpression();
    // Takes each name between braces. In "2*{heat}+{q}" the first brace is at 2 and its partner at
    // 7, giving the 4 characters "heat"; the search resumes at 3 and finds the next brace at 9. An
    // opening brace without a partner ends the scan.
    for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
        std::size_t const close = text.find('}', open);
        if (close == std::string::npos) break;
        std::string const name = text.substr(open + 1, close - open - 1);
        if (name == wanted) return true;
        if (functions && functions->hasCffScalar(name) &&
            readsFunction(functions->getCffScalar(name).get(), wanted, functions, depth + 1))
            return true;
    }
    return false;
}
} // namespace

// Needs an initialised model, since the manager is fetched first. Materials, conditions and
// coupled sources all add to the same manager; clearForms() is the counterpart that resets the
// field.
void SolidTemperatureModel::registerForms(ModelManager const& models, bool) {
    WeakFormManager& forms = getWeakFormManager();
    for (auto const& material : materials)
        material->registerWeakForms(forms, *this);
    for (auto const& condition : conditions)
        condition->registerWeakForms(forms, *this);
    auto const& couplings = models.getCouplingRegistry();
    auto const sources = couplings.getAll<ostrel::Coupling::VolumetricHeatSource>();
    // Each coupled source is integrated over this model's marker, whatever regions its provider
    // covers.
    for (auto const& source : sources)
        forms.addForm<HeatSourceLoad>("SolidTemperatureModel::VolumetricHeatSource", marker, source);

    // The coupled heat sources arrive by themselves: say so, and warn when a condition adds one of them
    // again.
    for (auto const& provider : couplings.providersOf<ostrel::Coupling::VolumetricHeatSource>()) {
        std::string const what = provider.description.empty() ? "heat" : provider.description;
        Logger::log(Verbosity::INFO,
                    "SolidTemperatureModel: heat source '{}' from {} ({}) on regions {}, taken by itself (no "
                    "condition needed).",
                    what, provider.provider->getModelName(), provider.provider->getName(), regionsOf(marker));
        // Without a description there is no name to look for in the expressions. With one, say
        // "Q", a condition whose expression is "0.5*{Q}" triggers the warning below. It is only a
        // warning: both loads stay in the system.
        if (provider.description.empty()) continue;
        for (auto const& condition : conditions) {
            auto const* source = dynamic_cast<VolumetricHeatSourceCondition const*>(condition.get());
            if (!source || !readsFunction(source->getHeatPowerDensity().get(), provider.description,
                                          models.getCoefficientManager().get()))
                continue;
            Logger::log(
                Verbosity::WARNING,
                "SolidTemperatureModel: the VolumetricHeatSourceCondition '{}' on regions {} reads '{}', "
                "which the model already takes by itself from {} ({}) as a heat source: that heat is "
                "counted twice. Remove the condition, or its '{}' term.",
                source->getName(), regionsOf(source->getMarker()), provider.description,
                provider.provider->getModelName(), provider.provider->getName(), provider.description);
        }
    }
}

// Does nothing before initialize(), unlike the accessors, which throw.
void SolidTemperatureModel::clearForms() {
    if (manager) manager->getField(0).resetForms();
}

// Call once per time step, before its first solve. A call between repeated solves of the same step
// would overwrite the previous step's values with the current iterate. The two time arguments are
// not used.
void SolidTemperatureModel::updateTimeStep(double, double) {
    getTemperatureOld().getGridFunction() = getTemperature().getGridFunction();
    solver->resetRelaxation();
}

std::optional<double> SolidTemperatureModel::solve() {
    WeakFormManager& forms = getWeakFormManager();
    { PerformanceTracker sparsity("SolidTemperatureModel::sparsity"); }
    // Comes before assembly because it works on the temperature that the forms' engines read.
    handle_constraints(conditions, getTemperature());
    // A large symmetric system is solved on MPI ranks: their workers come up while it is assembled.
    if (!solver->isFrozen() && solver->getLinearizationType() != LinearizationType::Unsymmetric) {
        // PCG requires a symmetric matrix, so an unsymmetric linearization starts no workers here,
        // and neither does a frozen solver. This only prepares ahead; the system itself is solved
        // further down.
        SolverAmg::Settings pcg;
        pcg.krylov = KrylovMethod::PCG;
        SolverAmg::startRanksAhead(getSpace().GetTrueVSize(), pcg);
    }
    {
        PerformanceTracker scope("SolidTemperatureModel::assemble");
        forms.getField(0).assemble();
        forms.getField(0).finalize();
    }
    std::optional<double> result;
    {
        PerformanceTracker scope("SolidTemperatureModel::solve");
        // The space spans the whole mesh while the model acts only on its marker, so the solver is
        // also told what lies outside the region.
        result = solver->solve(forms, getTemperature(), conditions, outsideRegion.get(getSpace(), marker));
    }
    {
        PerformanceTracker scope("SolidTemperatureModel::clean");
        // Runs whether or not the solve returned a value, so the field is also updated after a
        // solve without a result.
        forms.getField(0).update();
    }
    return result;
}

// Tests the pointers directly instead of using the accessors, so a model not yet initialised
// describes no fields rather than throwing.
void SolidTemperatureModel::describeState(ostrel::ModelState& state) {
    if (temperature) state.field("temperature", temperature->getGridFunction());
    if (temperatureOld) state.field("previous-step temperature", temperatureOld->getGridFunction());
}

// Cached data goes first, then both fields are carried over, and the form manager's field is
// updated last, once they fit the changed mesh. The accessors throw if the model was never
// initialised.
void SolidTemperatureModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context) {
    solver->onMeshChange();
    outsideRegion.reset();
    ostrel::applyMeshChange(event, context, {&getTemperature(), &getTemperatureOld()});
    getWeakFormManager().getField(0).update();
}

void SolidTemperatureModel::addCondition(ConditionPtr condition) {
    if (condition) condition->checkMarkerKinds();
    AddConditionsTrait::addCondition(std::move(condition));
}

// Checks the whole batch before adding any of it. If the third of three conditions throws, the
// first two are not added either. Null entries skip the check and are passed on as they are.
void SolidTemperatureModel::addConditions(std::vector<ConditionPtr> const& added) {
    for (auto const& condition : added)
        if (condition) condition->checkMarkerKinds();
    AddConditionsTrait::addConditions(added);
}

// The field is reached through a pointer, so even a const model hands out a temperature that can
// be modified. Coefficients and conditions holding a const reference can use it.
GfTemperature& SolidTemperatureModel::getTemperature() const {
    return required(temperature, "temperature");
}
GfTemperatureOld& SolidTemperatureModel::getTemperatureOld() const {
    return required(temperatureOld, "previous-step temperature");
}
WeakFormManager& SolidTemperatureModel::getWeakFormManager() const {
    return required(manager, "weak-form manager");
}
// The space is held by a shared pointer, which required() does not accept, so the same check is
// written out here.
fem::FiniteElementSpace& SolidTemperatureModel::getSpace() const {
    if (!space)
        throw std::logic_error(
            "SolidTemperatureModel: the space exists only after the model was initialised.");
    return *space;
}

// Looks at the current simulation, not at this model. Without a simulation or a runner the answer
// is false, so validate() then applies the stricter steady rules.
bool SolidTemperatureModel::isUnsteady() {
    Simulation const* simulation = Simulation::currentOrNull();
    return simulation && dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()) != nullptr;
}

} // namespace ostrel::Models::Thermal
