#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Core/Models/ModelState.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/OutsideRegionDofs.hpp"
#include "Base/Traits/Validators.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/Common/ComplexMaterialEngines.hpp"
#include "Models/Electromagnetics/Common/FullWaveResolution.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/AbsorbingBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/RadiationBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/SurfaceImpedanceCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/WaveguidePortConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditionTrait.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/fields/TimeHarmonicMaxwellFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterialTrait.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <exception>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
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
    outsideRegion.reset();
    space = std::make_shared<FeSpaceHCurl>(fmesh, order, 3, 1, 0);
    manager =
        std::make_shared<WeakFormManagerComplex>(*space, AssemblyType::Legacy, MatrixType::General, false);
    field = std::make_shared<GfComplexElectricField>(*space);
    solutionStamp = nextSolutionStamp();
    return true;
}

std::uint64_t TimeHarmonicMaxwellModel::nextSolutionStamp() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

void TimeHarmonicMaxwellModel::registerForms(ModelManager const&, bool) {
    registerAll();
}

void TimeHarmonicMaxwellModel::registerAll() {
    if (!manager)
        throw std::runtime_error("TimeHarmonicMaxwellModel: the forms exist only after the model is "
                                 "initialized (add the model to the simulation and initialize it first).");
    try {
        for (auto const& condition : conditions)
            condition->initialize(*this);
        for (auto const& material : materials)
            material->registerWeakForms(*manager, *this);
        registerOutsideDiagonal();
        for (auto const& condition : conditions)
            condition->registerWeakForms(*manager, *this);
    } catch (std::exception const&) {
        // A port refuses a frequency below its own cross-section's limit; the volume's elements, which
        // the solve takes, hold a limit of their own, most often the higher one: refuse with the model's
        // when it binds too, so that the lowest frequency the refusal gives is one the whole mesh allows.
        // Anything else that goes wrong in that check leaves the condition's own error standing.
        std::exception_ptr volume;
        try {
            requireFullWaveResolution();
        } catch (ApplicationException const&) {
            volume = std::current_exception();
        } catch (...) {
        }
        if (volume) std::rethrow_exception(volume);
        throw;
    }
}

void TimeHarmonicMaxwellModel::requireFullWaveResolution() {
    Common::CffComplexElectricPermittivity::CffEngine eps(*this,
                                                          &TimeHarmonicMaxwellMaterialTrait::getPermittivity);
    Common::CffComplexElectricConductivity::CffEngine sigma(
        *this, &TimeHarmonicMaxwellMaterialTrait::getConductivity);
    Common::CffComplexMagneticReluctivity::CffEngine nu(*this,
                                                        &TimeHarmonicMaxwellMaterialTrait::getReluctivity);
    Common::require_full_wave_resolution(fmt::format("TimeHarmonicMaxwellModel '{}'", getModelName()),
                                         frequency, *space->GetMesh(), order, eps, sigma, nu);
}

void TimeHarmonicMaxwellModel::registerOutsideDiagonal() {
    // The dofs outside a region that is part of the mesh are held by the solve, which needs their
    // diagonal entries: a zero mass over the elements outside gives them (explicit zeros on the diagonal
    // stay in the matrix) and adds nothing to the region's equations.
    if (marker.isEverywhere()) return;
    fem::Mesh const& mesh = *space->GetMesh();
    std::vector<int> outside;
    for (int attribute : mesh.attributes)
        if (!marker.contains(attribute)) outside.push_back(attribute);
    if (outside.empty()) return;
    using Form = ostrel::Core::WeakForms::ComplexGeneralBilinearForm<
        ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA>;
    auto const zero = std::make_shared<fem::ConstantCoefficient const>(0.0);
    manager->addForm<Form>(Marker(Where::Volume, outside), zero, zero);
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
    // On a region that is part of the mesh, the dofs no element of the region touches have no equation:
    // the solve holds them (their correction is 0, E stays 0 there).
    fem::Array<int> const held = OutsideRegionDofs::merged(essential, outsideRegion.get(*space, marker));
    // Below the mesh's low-frequency limit the factorised system gives round-off for the field's gradient
    // part: refuse rather than return it.
    requireFullWaveResolution();
    SolverMumps::solve(*manager, delta, held);
    e.real() += d.real();
    e.imag() += d.imag();
    solutionStamp = nextSolutionStamp();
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
    result.append(validateConditionsInRegion());
    // Every condition of this model sets the field's trace or the whole boundary term of its faces: two
    // of them on one face would leave one lost or added to the other (a port's mode beside a wall, an
    // absorbing term on a port).
    using Validators::FaceAction;
    using Validators::FaceRole;
    result.append(Validators::validateExclusiveConditions(
        "TimeHarmonicMaxwellModel", conditions,
        [](TimeHarmonicMaxwellConditionTrait const& c) -> FaceAction {
            if (dynamic_cast<PerfectElectricConductorCondition const*>(&c))
                return {FaceRole::ZeroTrace, "a perfect electric conductor"};
            if (dynamic_cast<PerfectMagneticConductorCondition const*>(&c))
                return {FaceRole::Flux, "a perfect magnetic conductor"};
            if (dynamic_cast<WaveguideInputPortCondition const*>(&c))
                return {FaceRole::Flux, "an input port"};
            if (dynamic_cast<WaveguideOutputPortCondition const*>(&c))
                return {FaceRole::Flux, "an output port"};
            if (dynamic_cast<LumpedPortCondition const*>(&c)) return {FaceRole::Flux, "a lumped port"};
            if (dynamic_cast<AbsorbingBoundaryCondition const*>(&c))
                return {FaceRole::Flux, "an absorbing boundary"};
            if (dynamic_cast<SurfaceImpedanceCondition const*>(&c))
                return {FaceRole::Flux, "a surface impedance"};
            if (dynamic_cast<RadiationBoundaryCondition const*>(&c))
                return {FaceRole::Flux, "a radiation boundary with its incident wave"};
            return {};
        },
        context.topology));
    // Absorbing, impedance and radiation terms stand for what lies beyond the region's boundary, and a
    // perfect magnetic conductor is the natural boundary: on a face inside the region none of them means
    // anything (the magnetic conductor would be lost without a word). Waveguide ports refuse interior
    // faces themselves, when they compute their modes.
    result.append(Validators::validateOnRegionBoundary(
        "TimeHarmonicMaxwellModel", conditions, marker, context.topology,
        [](TimeHarmonicMaxwellConditionTrait const& c) {
            return dynamic_cast<PerfectMagneticConductorCondition const*>(&c) ||
                   dynamic_cast<AbsorbingBoundaryCondition const*>(&c) ||
                   dynamic_cast<SurfaceImpedanceCondition const*>(&c) ||
                   dynamic_cast<RadiationBoundaryCondition const*>(&c);
        }));
    return result;
}

Validation TimeHarmonicMaxwellModel::validateConditionsInRegion() const {
    Validation result;
    Domain* domain = marker.getDomain();
    fem::Mesh const* mesh = domain && domain->getMesh() ? domain->getMesh()->getParMesh() : nullptr;
    if (marker.isEverywhere() || !mesh) return result;
    // On a region that is part of the mesh, a boundary term on a face of an element outside it would
    // reach the region's dofs on the edges they share. A perfect conductor only fixes values, which is
    // the same on both sides.
    for (auto const& condition : conditions) {
        if (dynamic_cast<PerfectElectricConductorCondition const*>(condition.get())) continue;
        Marker const& faces = condition->getMarker();
        std::set<int> outside;
        for (int b = 0; b < mesh->GetNBE(); ++b) {
            int const attribute = mesh->GetBdrAttribute(b);
            if (!faces.contains(attribute)) continue;
            int e1 = -1, e2 = -1;
            mesh->GetFaceElements(mesh->GetBdrElementFaceIndex(b), &e1, &e2);
            for (int e : {e1, e2})
                if (e >= 0 && !marker.contains(mesh->GetAttribute(e))) outside.insert(attribute);
        }
        if (!outside.empty())
            result.append(Validation::Error(
                fmt::format("TimeHarmonicMaxwellModel: condition '{}' acts on faces of elements outside the "
                            "model's region "
                            "(boundary attributes [{}]); give it a marker of faces of the region only.",
                            condition->getName(), fmt::join(outside, ", "))));
    }
    return result;
}

void TimeHarmonicMaxwellModel::describeState(ostrel::ModelState& state) {
    if (field) state.field("electric field", field->getGridFunction());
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
    solutionStamp = nextSolutionStamp();
    // Every engine of the forms was built on the old space: build them again.
    manager->resetForms();
    registerAll();
}

void TimeHarmonicMaxwellModel::setFrequency(double f) {
    if (!validFrequency(f)) throw std::invalid_argument(invalidFrequencyMessage(f));
    double const previous = frequency;
    frequency = f;
    if (!manager) return;
    // A registration the new frequency cannot make (a port mode below its cut-off, ...) changes nothing:
    // the frequency, the forms and the field are those from before the call.
    try {
        manager->resetForms();
        registerAll();
    } catch (...) {
        frequency = previous;
        manager->resetForms();
        registerAll();
        throw;
    }
    field->getGridFunction().real() = 0.0;
    field->getGridFunction().imag() = 0.0;
    solutionStamp = nextSolutionStamp();
    // The next run solves at the new frequency (a finished steady runner iterates again); until then the
    // reports raise instead of reading the zero field.
    markChanged();
}

std::optional<std::string> TimeHarmonicMaxwellModel::missingDrive() const {
    for (auto const& condition : conditions)
        if (dynamic_cast<LumpedPortCondition const*>(condition.get()) ||
            dynamic_cast<WaveguideInputPortCondition const*>(condition.get()) ||
            // An incident plane wave of unit polarisation enters through every radiation boundary.
            dynamic_cast<RadiationBoundaryCondition const*>(condition.get()))
            return std::nullopt;
    return "no lumped port, no input waveguide port and no radiation boundary with an incident wave";
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
