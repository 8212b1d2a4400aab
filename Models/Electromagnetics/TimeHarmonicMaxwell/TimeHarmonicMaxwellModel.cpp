#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/Validators.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditionTrait.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/fields/TimeHarmonicMaxwellFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterialTrait.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

GfComplexElectricField::~GfComplexElectricField() = default;
GfComplexElectricFieldResidual::~GfComplexElectricFieldResidual() = default;

namespace {

bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<TimeHarmonicMaxwellModel>(TimeHarmonicMaxwellModel::className);

void checkOrder(int order) {
    if (order < 1 || order > TimeHarmonicMaxwellModel::maxOrder)
        throw std::invalid_argument(fmt::format(
            "TimeHarmonicMaxwellModel: order {} is out of range; expected a Nédélec order of 1 to {}.", order,
            TimeHarmonicMaxwellModel::maxOrder));
}

bool validFrequency(double frequency) {
    return std::isfinite(frequency) && frequency > 0.0;
}

template <class T>
nlohmann::json saveList(std::vector<std::shared_ptr<T>> const& objects, std::string_view what) {
    nlohmann::json list = nlohmann::json::array();
    for (auto const& object : objects) {
        auto const* persistent = dynamic_cast<SerializationTrait const*>(object.get());
        if (!persistent)
            throw std::runtime_error(
                fmt::format("TimeHarmonicMaxwellModel: {} '{}' cannot be saved.", what, object->getName()));
        Properties child;
        persistent->save(child);
        list.push_back(child.getJson());
    }
    return list;
}

/// Σ of the squares of the true-dof values of g.
double squaredNorm(fem::GridFunction const& g) {
    fem::Vector t;
    g.GetTrueDofs(t);
    return t * t;
}

} // namespace

std::string invalidFrequencyMessage(double frequency) {
    return fmt::format("TimeHarmonicMaxwellModel: frequency must be positive and finite, got {} Hz.",
                       frequency);
}

TimeHarmonicMaxwellModel::TimeHarmonicMaxwellModel(double frequency, Marker const& marker, int order)
    : SerializableObject(className), marker(marker), frequency(frequency), order(order) {
    checkOrder(order);
    Validators::requireVolumeRegion("TimeHarmonicMaxwellModel", marker);
}

TimeHarmonicMaxwellModel::TimeHarmonicMaxwellModel(Properties const& properties)
    : SerializableObject(className) {
    properties.load(order, "Order");
    checkOrder(order);
    properties.load(marker, "Marker");
    Validators::requireVolumeRegion("TimeHarmonicMaxwellModel", marker);
    properties.load(frequency, "Frequency");
    if (!validFrequency(frequency)) throw std::invalid_argument(invalidFrequencyMessage(frequency));
    materials = Serialization::restoreList<TimeHarmonicMaxwellMaterialTrait>(properties, "Materials");
    conditions = Serialization::restoreList<TimeHarmonicMaxwellConditionTrait>(properties, "Conditions");
}

TimeHarmonicMaxwellModel::~TimeHarmonicMaxwellModel() {
    // The field and the manager refer to the space.
    field.reset();
    manager.reset();
    space.reset();
}

void TimeHarmonicMaxwellModel::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Order", order);
    properties.save("Marker", marker);
    properties.save("Frequency", frequency);
    properties.save("Materials", saveList(materials, "material"));
    properties.save("Conditions", saveList(conditions, "condition"));
    ClientServerObject::save(properties);
}

void TimeHarmonicMaxwellModel::registerCoefficientFunctions(CoefficientFunctionManager& cffs) {
    using Vector = std::shared_ptr<CffVectorVariableTrait>;
    cffs.registerCff(Vector(std::make_shared<CffElectricFieldReal>(*this)));
    cffs.registerCff(Vector(std::make_shared<CffElectricFieldImag>(*this)));
    cffs.registerCff(Vector(std::make_shared<CffMagneticFieldReal>(*this)));
    cffs.registerCff(Vector(std::make_shared<CffMagneticFieldImag>(*this)));
    cffs.registerCff(Vector(std::make_shared<CffPoyntingVector>(*this)));
    cffs.registerCff(
        std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffPoyntingVectorNormal>(*this)));
}

bool TimeHarmonicMaxwellModel::initialize(Domain const& domain) {
    Mesh const* mesh = domain.getMesh();
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error(
            "TimeHarmonicMaxwellModel: the domain holds no mesh; load a mesh before initializing.");
    fem::Mesh* fmesh = mesh->getParMesh();
    if (fmesh->Dimension() != 3)
        throw std::runtime_error(
            fmt::format("TimeHarmonicMaxwellModel: the model '{}' needs a 3-D mesh, got a {}-D mesh.",
                        getModelName(), fmesh->Dimension()));
    field.reset();
    manager.reset();
    space = std::make_shared<FeSpaceHCurl>(fmesh, order, 3, 1, 0);
    manager =
        std::make_shared<WeakFormManagerComplex>(*space, AssemblyType::Legacy, MatrixType::General, false);
    field = std::make_shared<GfComplexElectricField>(*space);
    return true;
}

void TimeHarmonicMaxwellModel::registerForms(ModelManager const&, bool) {
    registerAll();
}

void TimeHarmonicMaxwellModel::registerAll() {
    if (!manager)
        throw std::runtime_error("TimeHarmonicMaxwellModel: the forms exist only after the model is "
                                 "initialized (add the model to the simulation and initialize it first).");
    for (auto const& condition : conditions)
        condition->initialize(*this);
    for (auto const& material : materials)
        material->registerWeakForms(*manager, *this);
    for (auto const& condition : conditions)
        condition->registerWeakForms(*manager, *this);
}

fem::Array<int> TimeHarmonicMaxwellModel::collectConstraints(GfVariableComplex& variable) const {
    return ostrel::handle_constraints(conditions, variable);
}

GfComplexElectricField& TimeHarmonicMaxwellModel::requireElectricField() const {
    if (!field)
        throw std::runtime_error(fmt::format(
            "TimeHarmonicMaxwellModel: the electric field of the model '{}' exists only after the model is "
            "initialized (add the model to the simulation and run it first).",
            getModelName()));
    return *field;
}

std::optional<double> TimeHarmonicMaxwellModel::solve() {
    GfComplexElectricField& E = requireElectricField();
    fem::ComplexGridFunction& e = E.getGridFunction();
    {
        PerformanceTracker scope("TimeHarmonicMaxwellModel::assemble");
        // b − A·E: the system of the correction.
        manager->assembleAndFinalize(e);
    }
    PerformanceTracker scope("TimeHarmonicMaxwellModel::solve");
    GfComplexElectricFieldResidual delta(*space);
    fem::ComplexGridFunction& d = delta.getGridFunction();
    d.real() = 0.0;
    d.imag() = 0.0;
    fem::Array<int> const essential = collectConstraints(delta);
    // The conditions wrote the prescribed values; the correction takes E there to them. On a conforming
    // serial space the true dofs are the dofs.
    for (int k = 0; k < essential.Size(); ++k) {
        int const dof = essential[k];
        d.real()(dof) -= e.real()(dof);
        d.imag()(dof) -= e.imag()(dof);
    }
    SolverMumps::solve(*manager, delta, essential);
    e.real() += d.real();
    e.imag() += d.imag();
    double sums[4] = {squaredNorm(d.real()), squaredNorm(d.imag()), squaredNorm(e.real()),
                      squaredNorm(e.imag())};
    Parallel::AllReduce(sums, 4);
    double const q = (sums[0] + sums[1]) / std::max(sums[2] + sums[3], std::numeric_limits<double>::min());
    double const r = std::sqrt(q);
    if (!(q >= 0.0) || !std::isfinite(r))
        throw InvalidSolutionNormException("The norm of the solution is not a finite number.");
    manager->update();
    return r;
}

Validation TimeHarmonicMaxwellModel::validate(ValidationContext const& context) const {
    Validation result;
    if (!validFrequency(frequency)) result.append(Validation::Error(invalidFrequencyMessage(frequency)));
    result.append(Validators::validateMatchingDomains(marker, materials, getModelName()));
    if (context.topology)
        result.append(Validators::validateMaterialClaims("TimeHarmonicMaxwellModel", marker, materials));
    result.append(Validators::validateEach(conditions, context));
    return result;
}

void TimeHarmonicMaxwellModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context) {
    if (!space) return;
    if (event == MeshChangeEvent::Replace && context.mesh && context.mesh->getParMesh())
        space->UpdateMeshPointer(context.mesh->getParMesh());
    space->Update(true);
    field->Update();
    if (event == MeshChangeEvent::Replace) {
        field->getGridFunction().real() = 0.0;
        field->getGridFunction().imag() = 0.0;
    }
    // Every engine of the forms was built on the old space: build them again.
    manager->resetForms();
    registerAll();
}

void TimeHarmonicMaxwellModel::addMaterial(MaterialPtr material) {
    AddMaterialsTrait::addMaterial(std::move(material));
    setInitialized(false);
}

void TimeHarmonicMaxwellModel::addMaterials(std::vector<MaterialPtr> const& added) {
    AddMaterialsTrait::addMaterials(added);
    setInitialized(false);
}

void TimeHarmonicMaxwellModel::setFrequency(double f) {
    if (!validFrequency(f)) throw std::invalid_argument(invalidFrequencyMessage(f));
    frequency = f;
    if (!manager) return;
    field->getGridFunction().real() = 0.0;
    field->getGridFunction().imag() = 0.0;
    manager->resetForms();
    registerAll();
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
