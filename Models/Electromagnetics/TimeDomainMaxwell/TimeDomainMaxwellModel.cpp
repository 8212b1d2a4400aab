#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Core/Models/ModelState.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Initialization/InitialCondition.hpp"
#include "Base/Traits/Validators.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffLocalElementSize.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/ode.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ElectromagneticState.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PortConditionBase.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/TimeDomainMaxwellConditionTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/fields/MaxwellCoefficientFunctions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellMaterialTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/TimeDomainMaxwellPmlMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/WaveguidePortCondition.hpp"
#include "Numerics/Solvers/EigenvalueEstimates.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<TimeDomainMaxwellModel>(TimeDomainMaxwellModel::className);

/// The step factor F of the stable step F/|λ|max (and the scheme check). RK4's 1.9495 lies inside its
/// stability interval on the imaginary axis (2√2): every mode of the operator is stable. RK2's region
/// meets the imaginary axis only at 0, so no factor makes an undamped mode stable: 1.4 keeps the damped
/// part of the upwind spectrum (the resolved-out modes) inside the region, while an undamped mode of
/// frequency ω still grows by √(1 + (ωh)⁴/4) per sub-step h (see TimeSteppingScheme.hpp).
double schemeFactor(TimeSteppingScheme scheme) {
    switch (scheme) {
    case TimeSteppingScheme::RK2:
        return 1.4;
    case TimeSteppingScheme::RK4:
        return 1.9495;
    }
    throw std::runtime_error("Unsupported time stepping scheme");
}

void checkOrder(int order) {
    if (order < 1 || order > 5)
        throw std::invalid_argument(fmt::format(
            "TimeDomainMaxwellModel: order {} is out of range; the DG Maxwell kernels support orders 1 to 5.",
            order));
}

std::string_view schemeName(TimeSteppingScheme scheme) {
    return scheme == TimeSteppingScheme::RK2 ? "RK2" : "RK4";
}

template <class List>
nlohmann::json saveList(List const& list, std::string_view what) {
    nlohmann::json saved = nlohmann::json::array();
    for (auto const& entry : list) {
        auto const* persistent = dynamic_cast<SerializationTrait const*>(entry.get());
        if (!persistent)
            throw std::runtime_error(
                fmt::format("TimeDomainMaxwellModel: {} '{}' cannot be saved.", what, entry->getName()));
        Properties child;
        persistent->save(child);
        saved.push_back(child.getJson());
    }
    return saved;
}

void saveField(Properties& properties, std::string_view key,
               std::shared_ptr<CffVectorVariableTrait> const& field) {
    if (!field) {
        properties.save(key, nlohmann::json(nullptr));
        return;
    }
    auto const* persistent = dynamic_cast<SerializationTrait const*>(field.get());
    if (!persistent)
        throw std::runtime_error(fmt::format(
            "TimeDomainMaxwellModel: the field input \"{}\" ('{}') cannot be saved.", key, field->getName()));
    properties.save(key, *persistent);
}

std::shared_ptr<CffVectorVariableTrait> restoreField(Properties const& properties, std::string_view key) {
    if (!properties.hasKey(key)) return nullptr;
    std::shared_ptr<CffVectorVariableInputTrait> restored;
    Serialization::restore(properties, restored, key);
    return restored;
}

std::shared_ptr<fem::VectorCoefficient const>
engineOrZero(std::shared_ptr<CffVectorVariableTrait> const& field) {
    if (field) return field->getEngine();
    return std::make_shared<CffConstantVector::CffEngine const>(0.0, 0.0, 0.0);
}

fem::Mesh* meshOfMarker(Marker const& marker) {
    Domain* domain = marker.getDomain();
    if (!domain || !domain->getMesh()) return nullptr;
    return domain->getMesh()->getParMesh();
}
} // namespace

TimeDomainMaxwellModel::TimeDomainMaxwellModel(Marker const& marker, int order, TimeSteppingScheme scheme)
    : SerializableObject(className), marker(marker), order(order), scheme(scheme) {
    checkOrder(order);
    schemeFactor(scheme);
    Validators::requireVolumeRegion("TimeDomainMaxwellModel", marker);
}

TimeDomainMaxwellModel::TimeDomainMaxwellModel(Properties const& properties) : SerializableObject(className) {
    properties.load(marker, "Marker");
    Validators::requireVolumeRegion("TimeDomainMaxwellModel", marker);
    properties.load(order, "Order");
    checkOrder(order);
    if (properties.hasKey("TimeSteppingScheme")) {
        std::string text;
        properties.load(text, "TimeSteppingScheme");
        if (text == "RK2")
            scheme = TimeSteppingScheme::RK2;
        else if (text == "RK4")
            scheme = TimeSteppingScheme::RK4;
        else
            throw std::runtime_error(
                fmt::format("TimeDomainMaxwellModel: unknown \"TimeSteppingScheme\" '{}' in the "
                            "saved model; expected \"RK2\" or \"RK4\".",
                            text));
    }
    if (properties.hasKey("LumpedMass")) properties.load(lumpedMass, "LumpedMass");
    initialElectric = restoreField(properties, "InitialElectricField");
    initialMagnetic = restoreField(properties, "InitialMagneticField");
    sourceElectric = restoreField(properties, "SourceElectricField");
    sourceMagnetic = restoreField(properties, "SourceMagneticField");
    if (properties.hasKey("Materials"))
        addMaterials(Serialization::restoreList<TimeDomainMaxwellMaterialTrait>(properties, "Materials"));
    if (properties.hasKey("Conditions"))
        addConditions(Serialization::restoreList<TimeDomainMaxwellConditionTrait>(properties, "Conditions"));
}

TimeDomainMaxwellModel::~TimeDomainMaxwellModel() {
    // The operator refers to the model's spaces and conditions: it goes first.
    ode.reset();
    op.reset();
}

void TimeDomainMaxwellModel::save(Properties& properties) const {
    Properties saved;
    saved.save("ClassName", getClassName());
    saved.save("Marker", marker);
    saved.save("Order", order);
    saved.save("TimeSteppingScheme", std::string(schemeName(scheme)));
    saved.save("LumpedMass", lumpedMass);
    saveField(saved, "InitialElectricField", initialElectric);
    saveField(saved, "InitialMagneticField", initialMagnetic);
    saveField(saved, "SourceElectricField", sourceElectric);
    saveField(saved, "SourceMagneticField", sourceMagnetic);
    saved.save("Materials", saveList(materials, "material"));
    saved.save("Conditions", saveList(conditions, "condition"));
    ClientServerObject::save(saved);
    // Everything is gathered before the target is touched: a refusal leaves it as it was.
    for (auto const& [key, value] : saved.getJson().items())
        properties.save(key, value);
}

void TimeDomainMaxwellModel::registerCoefficientFunctions(CoefficientFunctionManager& manager) {
    manager.registerCff(std::shared_ptr<CffVectorVariableTrait>(std::make_shared<CffElectricField>(*this)));
    manager.registerCff(std::shared_ptr<CffVectorVariableTrait>(std::make_shared<CffMagneticField>(*this)));
    manager.registerCff(
        std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffElectricPermittivity>(*this)));
    manager.registerCff(
        std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffElectricConductivity>(*this)));
    manager.registerCff(std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffLocalTimeStep>(*this)));
}

bool TimeDomainMaxwellModel::initialize(Domain const& domain) {
    Mesh const* wrapper = domain.getMesh();
    if (!wrapper || !wrapper->getParMesh())
        throw std::runtime_error("TimeDomainMaxwellModel: the domain holds no mesh.");
    fem::Mesh* mesh = wrapper->getParMesh();
    if (mesh->Dimension() != 3 || mesh->SpaceDimension() != 3)
        throw std::runtime_error(
            fmt::format("TimeDomainMaxwellModel: the mesh is {}-dimensional; the DG Maxwell "
                        "tensor-product kernels need a three-dimensional mesh of hexahedra.",
                        mesh->Dimension()));
    for (int e = 0; e < mesh->GetNE(); ++e)
        if (mesh->GetElementGeometry(e) != fem::Geometry::CUBE)
            throw std::runtime_error(
                fmt::format("TimeDomainMaxwellModel: element {} is not a hexahedron; the DG "
                            "Maxwell tensor-product kernels need a mesh of hexahedra only.",
                            e));
    // A repeated initialisation (after a change) builds everything anew: what refers to the old spaces
    // and state goes first, in the reverse order of its making. The field is kept to carry over.
    fem::Vector previous;
    if (state) previous = static_cast<fem::Vector const&>(state->getU());
    ode.reset();
    op.reset();
    fields.reset();
    state.reset();
    weakFormManager.reset();
    stableStep = 0.0;
    componentSpace = std::make_shared<FeSpaceDG>(mesh, order, 3, 1, 0);
    stateSpace = std::make_shared<FeSpaceDG>(mesh, order, 3, 6, 0);
    weakFormManager = std::make_unique<WeakFormManager>(*stateSpace, AssemblyType::Legacy, false,
                                                        static_cast<MatrixType>(3), false);
    for (auto const& material : materials)
        material->initialize(*this);
    // Auxiliary blocks: a whole field component, or the element dofs of the elements the material lists.
    std::vector<int> auxiliarySizes;
    int const elementDofs = componentSpace->GetNE() > 0 ? componentSpace->GetFE(0)->GetDof() : 0;
    for (auto const& material : materials)
        for (int i = 0; i < material->getAuxiliaryStateSize(); ++i) {
            std::vector<int> const* elements = material->getAuxiliaryBlockElements(i);
            auxiliarySizes.push_back(elements ? static_cast<int>(elements->size()) * elementDofs
                                              : componentSpace->GetTrueVSize());
        }
    fields.reset();
    state = std::make_unique<ElectromagneticState>(*componentSpace, auxiliarySizes);
    fields = std::make_unique<GfElectromagneticFields>(*stateSpace, *componentSpace, state->getU());
    int offset = 6;
    for (auto const& material : materials)
        if (int const n = material->getAuxiliaryStateSize(); n > 0) {
            material->bindAuxiliaryState(*this, state->getU(), offset);
            offset += n;
        }
    projectInitialFields();
    if (previous.Size() == state->getU().Size()) static_cast<fem::Vector&>(state->getU()) = previous;
    makeSourceEngines();
    if (hasSources()) {
        // The sources at the start of the run, so that one that is not a number is refused before a step.
        fem::GridFunction sources(getFESpace());
        EHCoefficient both(sourceElectricEngine, sourceMagneticEngine);
        sources.ProjectCoefficient(both);
        Simulation* simulation = Simulation::currentOrNull();
        auto const* runner =
            simulation ? dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()) : nullptr;
        requireFiniteSources(sources, runner ? runner->getTime() : 0.0);
    }
    for (auto const& condition : conditions)
        condition->initialize(*this);
    rebuildOperator();
    return true;
}

void TimeDomainMaxwellModel::rebuildOperator() {
    ode.reset();
    op = std::make_unique<MaxwellTimeDependentOperator>(*this, state->getBlockOffsets());
    op->SetTime(0.0);
    ode = fem::ODESolver::Select(static_cast<int>(scheme));
    ode->Init(*op);
}

void TimeDomainMaxwellModel::projectInitialFields() {
    auto& values = fields->getGridFunction();
    // A field that is not a number somewhere would be carried by every step into all of the results.
    // Each one is projected alone first, so that the message names the one that gives it.
    auto const zero = engineOrZero(nullptr);
    for (bool const electric : {true, false}) {
        auto const& field = electric ? initialElectric : initialMagnetic;
        if (!field) continue;
        EHCoefficient alone(electric ? field->getEngine() : zero, electric ? zero : field->getEngine());
        values.ProjectCoefficient(alone);
        Base::Initialization::require_finite_field(
            values,
            fmt::format("TimeDomainMaxwellModel '{}': the initial {} field '{}'", modelName,
                        electric ? "electric" : "magnetic", field->getName()),
            "an initial field");
    }
    EHCoefficient initial(engineOrZero(initialElectric), engineOrZero(initialMagnetic));
    values.ProjectCoefficient(initial);
}

void TimeDomainMaxwellModel::requireFiniteSources(fem::Vector const& projected, double time) const {
    for (int k = 0; k < projected.Size(); ++k)
        if (!std::isfinite(projected(k))) {
            std::string named;
            for (auto const& [what, field] :
                 {std::pair{"electric", sourceElectric}, {"magnetic", sourceMagnetic}})
                if (field)
                    named += fmt::format("{}{} '{}'", named.empty() ? "" : ", ", what, field->getName());
            Base::Initialization::require_finite_field(
                projected,
                fmt::format("TimeDomainMaxwellModel '{}': at t = {} s the source field ({})", modelName, time,
                            named),
                "a source field");
        }
}

void TimeDomainMaxwellModel::makeSourceEngines() {
    sourceElectricEngine = engineOrZero(sourceElectric);
    sourceMagneticEngine = engineOrZero(sourceMagnetic);
}

bool TimeDomainMaxwellModel::initializeSolution() {
    Simulation* simulation = Simulation::currentOrNull();
    auto const* runner = simulation ? dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()) : nullptr;
    if (!runner) throw ApplicationException("TimeDomainMaxwellModel requires an UnsteadyRunner.");
    double const estimate = getCFLTimeStep();
    double const previous = stableStep;
    stableStep = estimate;
    double const dt = runner->getTimeStepSize();
    int n = 0;
    try {
        n = substepCount(dt);
    } catch (...) {
        stableStep = previous;
        throw;
    }
    Logger::log(
        Verbosity::DEBUG,
        "TimeDomainMaxwell: CFL-stable dt = {:.6e} s; outer dt = {:.6e} s -> {} substep(s) of {:.6e} s "
        "(safety {:.2f}).",
        stableStep, dt, n, dt / n, substepSafety);
    if (scheme == TimeSteppingScheme::RK2 && !hasLosses())
        Logger::log(Verbosity::WARNING,
                    "TimeDomainMaxwellModel: RK2 on a model without losses (no conductivity, absorbing "
                    "boundary, port or layer): two-stage Runge-Kutta amplifies every undamped mode of "
                    "frequency w by sqrt(1 + (w h)^4 / 4) per sub-step h, so the field energy grows over the "
                    "run. Use TimeSteppingScheme.RK4 to keep it.");
    return false;
}

bool TimeDomainMaxwellModel::hasLosses() const {
    for (auto const& condition : conditions)
        if (dynamic_cast<AbsorbingBoundaryTrait const*>(condition.get()) ||
            dynamic_cast<LumpedPortCondition const*>(condition.get()))
            return true;
    for (auto const& material : materials)
        if (dynamic_cast<TimeDomainMaxwellPmlMaterial const*>(material.get())) return true;
    if (!componentSpace) return false;
    CffElectricConductivity::CffEngine sigma(*this);
    fem::Mesh& mesh = *componentSpace->GetMesh();
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!marker.contains(mesh.GetAttribute(e))) continue;
        fem::ElementTransformation& T = *mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 2);
        for (int i = 0; i < rule.GetNPoints(); ++i) {
            T.SetIntPoint(&rule.IntPoint(i));
            if (sigma.evaluate(T, rule.IntPoint(i)) > 0.0) return true;
        }
    }
    return false;
}

int TimeDomainMaxwellModel::substepCount(double dt) const {
    if (!(stableStep > 0.0) || !std::isfinite(stableStep))
        throw std::runtime_error(
            fmt::format("TimeDomainMaxwellModel: the stable time step {} s is not a positive "
                        "finite number; the run cannot be split into sub-steps.",
                        stableStep));
    double const q = std::ceil(dt / (substepSafety * stableStep));
    if (!(q <= static_cast<double>(maxSubsteps))) {
        // Name the stiffest material: the one with the largest σ/ε on its first element.
        std::string stiffest = "none";
        double ratio = -1.0;
        fem::Mesh* mesh = componentSpace ? componentSpace->GetMesh() : nullptr;
        for (auto const& material : materials) {
            if (!mesh) break;
            for (int e = 0; e < mesh->GetNE(); ++e) {
                if (material->getMarker().contains(mesh->GetAttribute(e))) {
                    fem::ElementTransformation& T = *mesh->GetElementTransformation(e);
                    fem::IntegrationPoint const& c = fem::Geometries.GetCenter(mesh->GetElementGeometry(e));
                    T.SetIntPoint(&c);
                    double const s =
                        const_cast<fem::Coefficient&>(*material->getElectricConductivity()).Eval(T, c);
                    double const eps =
                        const_cast<fem::Coefficient&>(*material->getElectricPermittivity()).Eval(T, c);
                    if (s / eps > ratio) {
                        ratio = s / eps;
                        stiffest =
                            fmt::format("'{}' (sigma/epsilon = {:.6g} 1/s)", material->getName(), ratio);
                    }
                    break;
                }
            }
        }
        throw std::runtime_error(fmt::format(
            "TimeDomainMaxwellModel: the outer step {} s needs {} sub-steps of the stable step {} s, more "
            "than the "
            "limit of {}; the stiffest material is {}. Reduce the time step size or the conductivity.",
            dt, q, stableStep, maxSubsteps, stiffest));
    }
    return q < 2.0 ? 1 : static_cast<int>(q);
}

std::optional<double> TimeDomainMaxwellModel::solve() {
    Simulation* simulation = Simulation::currentOrNull();
    auto* runner = simulation ? dynamic_cast<UnsteadyRunner*>(simulation->getRunner()) : nullptr;
    if (!runner) throw ApplicationException("TimeDomainMaxwellModel requires an UnsteadyRunner.");
    if (!op) throw std::runtime_error("TimeDomainMaxwellModel: solve before initialize.");
    double const dt = runner->getTimeStepSize();
    int const n = substepCount(dt);
    double h = dt / n;
    ModelLocalTimeContext context(*runner, *op);
    double t = context.localTime;
    fem::BlockVector& U = state->getU();
    for (int i = 0; i < n; ++i) {
        PerformanceTracker scope("TimeDomainMaxwellModel::odeStep");
        ode->Step(U, t, h);
    }
    return static_cast<double>(n);
}

void TimeDomainMaxwellModel::reset() {
    if (!state) return;
    state->getU() = 0.0;
    projectInitialFields();
    if (op) op->SetTime(0.0);
}

void TimeDomainMaxwellModel::registerForms(ModelManager const&, bool) {
    if (!weakFormManager) return;
    for (auto const& material : materials)
        material->registerWeakForms(*weakFormManager, *this);
}

void TimeDomainMaxwellModel::describeState(ostrel::ModelState& state) {
    // The fields, and the auxiliary fields of the absorbing layers and ports, are blocks of one vector.
    if (this->state) state.field("electromagnetic state", this->state->getU());
}

void TimeDomainMaxwellModel::meshChange(MeshChangeEvent event, MeshChangeContext const&) {
    checkMeshChange(event);
}

void TimeDomainMaxwellModel::checkMeshChange(MeshChangeEvent) const {
    throw ApplicationException(
        "TimeDomainMaxwellModel: the mesh changed during the run, which this model does not "
        "support. Run on a fixed mesh.");
}

Validation TimeDomainMaxwellModel::validate(ValidationContext const& context) const {
    Validation result;
    result.append(Validators::validateMatchingDomains(marker, materials, modelName));
    fem::Mesh* mesh = meshOfMarker(marker);
    if (!mesh) return result;
    if (mesh->Dimension() != 3)
        result.append(Validation::Error(fmt::format("TimeDomainMaxwellModel: the mesh is {}-dimensional; the "
                                                    "DG Maxwell tensor-product kernels need a "
                                                    "three-dimensional mesh of hexahedra.",
                                                    mesh->Dimension())));
    for (int e = 0; e < mesh->GetNE(); ++e)
        if (mesh->GetElementGeometry(e) != fem::Geometry::CUBE) {
            result.append(
                Validation::Error(fmt::format("TimeDomainMaxwellModel: element {} is not a hexahedron; the "
                                              "DG Maxwell tensor-product kernels need "
                                              "a mesh of hexahedra only.",
                                              e)));
            break;
        }
    // Every outer face of the model's region carries a condition.
    std::set<int> covered;
    for (auto const& condition : conditions) {
        // The rule of every condition: a marker of a kind it does not take, or one that selects nothing,
        // is an error naming it.
        Validation own = Validators::validateMarker(*condition, context);
        bool const flagged = !own.issues.empty();
        result.append(std::move(own));
        auto [interior, boundary] = ostrel::split_boundary_faces(*mesh, condition->getMarker());
        if (interior.empty() && boundary.empty()) {
            if (!flagged)
                result.append(Validation::Error(
                    fmt::format("Condition '{}' marker ({}) matches no mesh entities.", condition->getName(),
                                Validators::describeMarker(condition->getMarker()))));
        } else if (boundary.empty() && dynamic_cast<AbsorbingBoundaryTrait const*>(condition.get()))
            Logger::log(Verbosity::DEBUG,
                        "TimeDomainMaxwellModel: condition '{}' selects interior faces only; it "
                        "injects there and absorbs nowhere.",
                        condition->getName());
        covered.insert(boundary.begin(), boundary.end());
    }
    std::vector<int> faceAttribute(mesh->GetNumFaces(), 0);
    for (int be = 0; be < mesh->GetNBE(); ++be)
        faceAttribute[mesh->GetBdrElementFaceIndex(be)] = mesh->GetBdrAttribute(be);
    std::set<int> uncovered;
    bool unnamed = false;
    for (int f = 0; f < mesh->GetNumFaces(); ++f) {
        if (!mesh->GetFaceInformation(f).IsBoundary() || covered.count(f)) continue;
        int e1 = -1, e2 = -1;
        mesh->GetFaceElements(f, &e1, &e2);
        if (e1 < 0 || !marker.contains(mesh->GetAttribute(e1))) continue;
        if (faceAttribute[f] > 0)
            uncovered.insert(faceAttribute[f]);
        else
            unnamed = true;
    }
    // A wall, a port or an injection sets the field's trace or the whole face term: two on one face would
    // leave one ignored (a wall on a port) or add their terms. A magnetic wall acts on the region's
    // boundary only: on a face inside the region it would be lost (waveguide ports refuse such faces
    // themselves).
    using Validators::FaceAction;
    using Validators::FaceRole;
    result.append(Validators::validateExclusiveConditions(
        "TimeDomainMaxwellModel", conditions,
        [](TimeDomainMaxwellConditionTrait const& c) -> FaceAction {
            if (dynamic_cast<PerfectElectricConductorCondition const*>(&c))
                return {FaceRole::ZeroTrace, "a perfect electric conductor"};
            if (dynamic_cast<PerfectMagneticConductorCondition const*>(&c))
                return {FaceRole::Flux, "a perfect magnetic conductor"};
            if (dynamic_cast<WaveguidePortCondition const*>(&c)) return {FaceRole::Flux, "a waveguide port"};
            if (dynamic_cast<LumpedPortCondition const*>(&c)) return {FaceRole::Flux, "a lumped port"};
            if (dynamic_cast<SurfaceFieldInjectionCondition const*>(&c))
                return {FaceRole::Flux, "a surface field injection"};
            return {};
        },
        context.topology));
    result.append(Validators::validateOnRegionBoundary(
        "TimeDomainMaxwellModel", conditions, marker, context.topology,
        [](TimeDomainMaxwellConditionTrait const& c) {
            return dynamic_cast<PerfectMagneticConductorCondition const*>(&c) != nullptr;
        }));
    if (!uncovered.empty() || unnamed)
        result.append(Validation::Error(fmt::format(
            "TimeDomainMaxwellModel: outer faces of the domain carry no condition (boundary attributes "
            "[{}]{}); give "
            "every outer face a PerfectElectricConductorCondition, PerfectMagneticConductorCondition or "
            "SurfaceFieldInjectionCondition.",
            fmt::join(uncovered, ", "), unnamed ? " and faces without a boundary element" : "")));
    return result;
}

void TimeDomainMaxwellModel::setLumpedMass(bool on) {
    if (on == lumpedMass) return;
    lumpedMass = on;
    markChanged(); // the inverse mass is part of the operator
}

void TimeDomainMaxwellModel::setSourceFields(std::shared_ptr<CffVectorVariableTrait> electric,
                                             std::shared_ptr<CffVectorVariableTrait> magnetic) {
    auto const oldElectric = sourceElectric, oldMagnetic = sourceMagnetic;
    sourceElectric = std::move(electric);
    sourceMagnetic = std::move(magnetic);
    if (!state) return;
    try {
        makeSourceEngines();
    } catch (...) {
        sourceElectric = oldElectric;
        sourceMagnetic = oldMagnetic;
        throw;
    }
}

void TimeDomainMaxwellModel::setInitialFields(std::shared_ptr<CffVectorVariableTrait> electric,
                                              std::shared_ptr<CffVectorVariableTrait> magnetic) {
    initialElectric = std::move(electric);
    initialMagnetic = std::move(magnetic);
}

void TimeDomainMaxwellModel::setSourceElectricField(std::shared_ptr<CffVectorVariableTrait> field) {
    setSourceFields(std::move(field), sourceMagnetic);
}
void TimeDomainMaxwellModel::setSourceMagneticField(std::shared_ptr<CffVectorVariableTrait> field) {
    setSourceFields(sourceElectric, std::move(field));
}
void TimeDomainMaxwellModel::setInitialElectricField(std::shared_ptr<CffVectorVariableTrait> field) {
    initialElectric = std::move(field);
}
void TimeDomainMaxwellModel::setInitialMagneticField(std::shared_ptr<CffVectorVariableTrait> field) {
    initialMagnetic = std::move(field);
}

double TimeDomainMaxwellModel::getCFLTimeStep() const {
    if (!stateSpace || !op)
        throw std::runtime_error(
            "getCFLTimeStep: TimeDomainMaxwellModel::initialize() has not been called yet.");
    CffElectricPermittivity::CffEngine epsilon(*this);
    CffMagneticPermeability::CffEngine mu(*this);
    CffLocalElementSize::CffEngine size(CellSizeMetric::HarmonicSingularValues, 0.0);
    fem::Mesh& mesh = *stateSpace->GetMesh();
    double cMax = -std::numeric_limits<double>::infinity(), hMin = std::numeric_limits<double>::infinity();
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!marker.contains(mesh.GetAttribute(e))) continue;
        fem::ElementTransformation& T = *mesh.GetElementTransformation(e);
        fem::Geometry::Type const g = mesh.GetElementGeometry(e);
        auto sample = [&](fem::IntegrationPoint const& ip) {
            T.SetIntPoint(&ip);
            double const c = 1.0 / std::sqrt(epsilon.evaluate(T, ip) * mu.evaluate(T, ip));
            if (c > cMax) cMax = c;
            double const h = size.evaluate(T, ip);
            if (h < hMin) hMin = h;
        };
        fem::IntegrationRule const& vertices = *fem::Geometries.GetVertices(g);
        for (int i = 0; i < vertices.GetNPoints(); ++i)
            sample(vertices.IntPoint(i));
        fem::IntegrationRule const& rule = fem::IntRules.Get(g, 5);
        for (int i = 0; i < rule.GetNPoints(); ++i)
            sample(rule.IntPoint(i));
    }
    if (!std::isfinite(cMax) || !std::isfinite(hMin) || !(cMax > 0.0) || !(hMin > 0.0))
        throw std::runtime_error(
            fmt::format("TimeDomainMaxwellModel: the stable step needs a positive finite wave "
                        "speed and element size over the model's elements (got c_max = {}, "
                        "h_min = {}).",
                        cMax, hMin));
    double const F = schemeFactor(scheme);
    double const geometric = F * hMin / (cMax * (order + 1) * (order + 1));
    Logger::log(Verbosity::DEFAULT,
                "TimeDomainMaxwell: estimating the stable time step (this may take a moment)...");
    struct Adapter : fem::Operator {
        explicit Adapter(MaxwellTimeDependentOperator const& op) : fem::Operator(op.Height()), op(op) {}
        void Mult(fem::Vector const& x, fem::Vector& y) const override { op.applyLinear(x, y); }
        MaxwellTimeDependentOperator const& op;
    } adapter(*op);
    double const lambda = ostrel::Numerics::getMaxAbsEigenvalue_Arnoldi(adapter, 30, 0.001);
    double const eigenvalue = F / lambda;
    Logger::log(
        Verbosity::DEBUG,
        "TimeDomainMaxwell CFL: geometric dt = {:.6e} s, eigenvalue dt = {:.6e} s (geometric/eigenvalue = "
        "{:.3f}).",
        geometric, eigenvalue, geometric / eigenvalue);
    return eigenvalue;
}

fem::FiniteElementSpace* TimeDomainMaxwellModel::getFESpace() const {
    return stateSpace.get();
}
fem::FiniteElementSpace* TimeDomainMaxwellModel::getFESpaceComponent() const {
    return componentSpace.get();
}

ElectromagneticState& TimeDomainMaxwellModel::getState() const {
    if (!state) throw std::runtime_error("TimeDomainMaxwellModel: the state exists only after initialize.");
    return *state;
}
GfElectromagneticFields& TimeDomainMaxwellModel::getFields() const {
    if (!fields) throw std::runtime_error("TimeDomainMaxwellModel: the fields exist only after initialize.");
    return *fields;
}
MaxwellTimeDependentOperator& TimeDomainMaxwellModel::getOperator() const {
    if (!op) throw std::runtime_error("TimeDomainMaxwellModel: the operator exists only after initialize.");
    return *op;
}

std::optional<std::string> TimeDomainMaxwellModel::missingDrive() const {
    if (initialElectric || initialMagnetic || sourceElectric || sourceMagnetic) return std::nullopt;
    for (auto const& condition : conditions) {
        if (dynamic_cast<SurfaceFieldInjectionCondition const*>(condition.get())) return std::nullopt;
        if (auto const* port = dynamic_cast<LumpedPortCondition const*>(condition.get());
            port && port->isDriven())
            return std::nullopt;
        if (auto const* port = dynamic_cast<PortConditionBase const*>(condition.get());
            port && port->portWaveform())
            return std::nullopt;
    }
    return "no port with a waveform, no surface field injection, no source field and no initial field";
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
