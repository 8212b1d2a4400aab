/*
 * Feeds the currents of a list of coils into a finite-element magnetic model, transient or
 * time-harmonic. Initialization takes the order from that magnetic model and builds two scalar
 * spaces, five potential variables and the per-element coil fields; a staged preparation then
 * fills them, and the forms hand the magnetic model source engines that refer back to this object.
 * The flag potentialsReady ties the steps together: adding a coil, initializing or changing the
 * mesh lowers it, and the next solve repeats the preparation. Voltage-driven coils get their
 * current either from a resistive balance before a steady solve or, in T-Ω, from a circuit object
 * solved together with the field.
 */
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/MaterialTraits.hpp"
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
#include "Core/Weakforms/MeshField.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CircuitContributions.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilCrossSection.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilPreparation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ElectricCurrentFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_set>

namespace ostrel::Electromagnetics::ExcitationCoil {

using TimeDomainMagnetic::TimeDomainMagneticModel;

namespace {
// The initialiser does the work here: it registers the class under its class name for
// serialization. The bool merely gives the call a place at namespace scope, hence maybe_unused.
[[maybe_unused]] bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<ExcitationCoilModel>(ExcitationCoilModel::className);

// Constness of the owning pointer does not reach the object it points to, so the const getters
// below can hand out a variable that the solvers may write to.
template <class T>
T& required(std::unique_ptr<T> const& pointer, std::string_view what) {
    // Before buildFeSpace has run the pointers are null; the message names the variable that was
    // asked for too early.
    if (!pointer)
        throw std::runtime_error(
            fmt::format("ExcitationCoilModel: the {} does not exist before initialize.", what));
    return *pointer;
}

/// A stranded winding given by its wire must fit into its cross-section: N turns of wire of section a need
/// N·a ≤ A (the fill ratio N·a/A at most 1, with a rounding margin). Refuses the first winding that does
/// not, naming the coil, the wire, the turns and the cross-section.
void refuseOverfullWindings(fem::Mesh& mesh, std::vector<std::shared_ptr<CoilSpecification>> const& coils) {
    // The field starts at 0 and gets its values from the cross-section stage, so this check says
    // something about a coil after solveCoilCrossSection has run.
    VarCoilCrossSection const section = MeshFieldManager::get<VarCoilCrossSection>(&mesh);
    for (auto const& coil : coils) {
        auto const* stranded = dynamic_cast<CoilTypeStranded const*>(coil->getType().get());
        if (!stranded) continue;
        StrandedWireSpecification const& wire = stranded->getWireSpecification();
        auto const* diameter = dynamic_cast<StrandedWireSpecificationWireDiameter const*>(&wire);
        auto const* area = dynamic_cast<StrandedWireSpecificationWireCrossSection const*>(&wire);
        // A winding specified neither by wire diameter nor by wire area gives no wire size to
        // compare, so it is left unchecked.
        if (!diameter && !area) continue;
        double const turns = static_cast<double>(stranded->getNumberOfTurns());
        // Area of one wire in m²: π·d²/4 for a round wire, otherwise the area as given. A diameter
        // of 0.001 m gives about 7.854e-7 m², so 100 turns need 7.854e-5 m².
        double const perTurn =
            diameter ? diameter->getWireDiameter() * diameter->getWireDiameter() * 3.141592653589793 * 0.25
                     : area->getWireCrossSection();
        // The narrowest place of the coil decides whether the winding fits, so the minimum over
        // its elements is taken. Elements whose section is still 0 are left out, as they would
        // make the ratio infinite.
        double smallest = std::numeric_limits<double>::infinity();
        for (int e = 0; e < mesh.GetNE(); ++e)
            if (coil->getMarker().contains(mesh.GetAttribute(e)) && section.at(e) > 0.0)
                smallest = std::min(smallest, section.at(e));
        // Still infinite means that no element of this coil has a positive section, so there is
        // nothing to compare with.
        if (!std::isfinite(smallest)) continue;
        double const ratio = turns * perTurn / smallest;
        // 100 turns of 1e-6 m² take 1e-4 m²: in a section of 1e-4 m² the ratio is 1 and passes,
        // even if rounding lifts it slightly; in 8e-5 m² it is 1.25 and the coil is refused.
        if (ratio <= 1.0 + 1e-9) continue;
        std::string const what = diameter
                                     ? fmt::format("wire diameter {} m", diameter->getWireDiameter())
                                     : fmt::format("wire cross-section {} m²", area->getWireCrossSection());
        throw std::runtime_error(fmt::format("ExcitationCoilModel: coil '{}' cannot be wound: {} turns of {} "
                                             "take {:.6g} m² of its cross-section "
                                             "of {:.6g} m², a fill ratio of {:.6g}; it must be at most 1.",
                                             coil->getName(), stranded->getNumberOfTurns(), what,
                                             turns * perTurn, smallest, ratio));
    }
}
} // namespace

// Starts with an empty coil list; coils then come in through addCoilSpecification.
ExcitationCoilModel::ExcitationCoilModel() : SerializableObject(className) {}

// Rebuilds the coils from the array that save writes, in the same order. A repeated name throws,
// so no model with ambiguous coils comes out of a file.
ExcitationCoilModel::ExcitationCoilModel(Properties const& properties)
    : SerializableObject(className, properties) {
    Properties list;
    properties.load(list, "Coils");
    if (!list.getJson().is_array()) Properties::raise_key_not_found_error("Coils");
    if (!list.getJson().is_array())
        throw std::runtime_error("Unknown key \"Coils\" encountered during deserialization.");
    // Coils are registered with the magnetic models by name, and messages identify them by name,
    // so names must differ. The comparison is exact: 'Coil' and 'coil' count as two names.
    std::set<std::string, std::less<>> names;
    for (auto const& element : list.getJson()) {
        auto coil = std::make_shared<CoilSpecification>(Properties(element));
        // The second member of the insert result is false when the name was in the set already, so
        // one call both tests and records it.
        if (!names.insert(std::string(coil->getName())).second)
            throw std::invalid_argument(fmt::format(
                "ExcitationCoilModel: two coils are named '{}'; coil names must differ.", coil->getName()));
        coils.push_back(std::move(coil));
    }
}

ExcitationCoilModel::~ExcitationCoilModel() = default;

// Counterpart of the deserializing constructor: the key \"Coils\" and the array form have to match
// what is read there.
void ExcitationCoilModel::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    // Created explicitly as an array, because a default JSON value is null: a model without coils
    // then saves an empty array, which the constructor accepts.
    nlohmann::json list = nlohmann::json::array();
    for (auto const& coil : coils) {
        // A fresh container for each coil keeps the keys of one coil from overwriting those of
        // another.
        Properties child;
        coil->save(child);
        list.push_back(child.getJson());
    }
    properties.save("Coils", list);
}

// Looks the model up on each call instead of keeping a pointer, so a model added or removed later
// is noticed. Null stands for no simulation, no model manager or no such model, and callers branch
// on it.
std::shared_ptr<TimeDomainMagneticModel> ExcitationCoilModel::findTransientModel() {
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation || !simulation->getModelManager()) return nullptr;
    return simulation->getModelManager()->has<TimeDomainMagneticModel>(false);
}

// Same lookup for the time-harmonic model, with the same meaning of null.
std::shared_ptr<TimeHarmonicMagnetic::TimeHarmonicMagneticModel> ExcitationCoilModel::findHarmonicModel() {
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation || !simulation->getModelManager()) return nullptr;
    return simulation->getModelManager()->has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(false);
}

// True as soon as a time-harmonic model is found, even if a transient model is present beside it.
bool ExcitationCoilModel::isHarmonic() const {
    return findHarmonicModel() != nullptr;
}

// ---- coils
// ----------------------------------------------------------------------------------------------------

void ExcitationCoilModel::addCoilSpecification(std::shared_ptr<CoilSpecification> coil) {
    // The null check comes first because the name comparison below dereferences the coil.
    if (!coil) throw std::invalid_argument("ExcitationCoilModel::addCoilSpecification: the coil is null.");
    // Keeps the same rule as the constructor, that names differ, and throws before the list is
    // touched, so a refused coil leaves the model as it was.
    for (auto const& held : coils)
        if (held->getName() == coil->getName())
            throw std::invalid_argument(
                fmt::format("ExcitationCoilModel::addCoilSpecification: a coil named '{}' exists already.",
                            coil->getName()));
    // The loop in initialize that configures the circuits has already run by then and did not see
    // this coil, so it is done here. Before initialization it is left to that loop.
    if (isInitialized()) coil->configureCircuit();
    coils.push_back(std::move(coil));
    // The potentials were computed without this coil; lowering the flag makes the next solve
    // prepare them again.
    potentialsReady = false;
    // A coil added after a run is validated and drives the next one.
    markChanged();
}

void ExcitationCoilModel::requireCircuitSolution() const {
    // Circuit values rest on the field as well as on the coils, so whichever magnetic models are
    // present are asked first, then this model.
    if (auto const magnetic = findTransientModel()) magnetic->requireSolution();
    if (auto const harmonic = findHarmonicModel()) harmonic->requireSolution();
    requireSolution();
}

// One coupled coil is enough; an empty list gives false.
bool ExcitationCoilModel::providesCircuitCoupling() const {
    for (auto const& coil : coils)
        if (coil->providesCircuitCoupling()) return true;
    return false;
}

// ---- accessors
// ------------------------------------------------------------------------------------------------

Mesh& ExcitationCoilModel::getMesh() const {
    // The mesh is reached through the current simulation at each call, and the chain is tested
    // link by link, so a missing domain or mesh ends in a clear error rather than a null
    // dereference.
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation || !simulation->getDomain() || !simulation->getDomain()->getMesh())
        throw std::runtime_error("ExcitationCoilModel: the simulation holds no mesh.");
    return *simulation->getDomain()->getMesh();
}

// The space with the magnetic model's order, which carries the coil potential, the unit source
// potential and the generalized source potential.
fem::FiniteElementSpace& ExcitationCoilModel::getFeSpace() const {
    if (!feSpace)
        throw std::runtime_error("ExcitationCoilModel: the space does not exist before initialize.");
    return *feSpace;
}

// The order 1 space on the same mesh, which carries the hat function and the cross-section
// potential whatever the order of the magnetic model.
fem::FiniteElementSpace& ExcitationCoilModel::getFirstOrderSpace() const {
    if (!firstOrderSpace)
        throw std::runtime_error("ExcitationCoilModel: the space does not exist before initialize.");
    return *firstOrderSpace;
}

// References from these getters hold as long as buildFeSpace keeps the variables. Initializing
// with another mesh object or another order replaces them, so a caller should not store a
// reference across that.
GfCoilPotential& ExcitationCoilModel::getCoilPotentialVar() const {
    return required(coilPotential, "coil potential");
}
GfCoilHatFunction& ExcitationCoilModel::getCoilHatVar() const {
    return required(coilHat, "coil hat function");
}
GfUnitSourceElectricPotential& ExcitationCoilModel::getUnitSourcePotential() const {
    return required(unitSourcePotential, "unit source potential");
}
GfGeneralizedSourcePotential& ExcitationCoilModel::getGeneralizedSourcePotential() const {
    return required(generalizedSourcePotential, "generalized source potential");
}
GfCrossSectionPotential& ExcitationCoilModel::getCrossSectionPotential() const {
    return required(crossSectionPotential, "cross-section potential");
}

// Anything that is not an unsteady runner counts as steady. That includes a missing simulation and
// a null runner, because dynamic_cast of a null pointer gives null.
bool ExcitationCoilModel::isSteady() const {
    Simulation* simulation = Simulation::currentOrNull();
    return !simulation || dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()) == nullptr;
}

// ---- ModelTrait
// -----------------------------------------------------------------------------------------------

void ExcitationCoilModel::registerCoefficientFunctions(CoefficientFunctionManager& manager) {
    register_coil_coefficient_functions(*this, manager);
}

void ExcitationCoilModel::provideCouplings(ostrel::Coupling::CouplingRegistry& registry) const {
    // The providers capture a plain pointer to this model, so it has to outlive the registry
    // entries that hold them.
    ExcitationCoilModel const* self = this;
    registry.provide<ostrel::Coupling::SourceCurrentDensity>(
        *this, [self]() -> std::shared_ptr<fem::VectorCoefficient const> {
            // The engine is built when the provider is called, not when it is registered, so
            // providing the coupling does not need the potentials to exist yet. The flag false
            // stands for the real part, true below for the imaginary part.
            return std::make_shared<CffCoilCombinedElectricCurrentDensityEngine const>(*self, false);
        });
    registry.provide<ostrel::Coupling::SourceCurrentDensityImag>(
        *this, [self]() -> std::shared_ptr<fem::VectorCoefficient const> {
            return std::make_shared<CffCoilCombinedElectricCurrentDensityEngine const>(*self, true);
        });
}

// Makes the spaces and variables fit the present mesh and order, either by reusing them in place
// or by building them anew.
void ExcitationCoilModel::buildFeSpace(int order) {
    fem::Mesh* mesh = getMesh().getParMesh();
    // The engines handed to the magnetic models read these variables by address: while the spaces belong
    // to this mesh and order, the variables are kept (brought to the mesh's present state, where a change
    // went by unseen, and restarted from zero), so every engine stays valid across a reset and a second
    // initialisation.
    if (feSpace && firstOrderSpace && coilPotential && feSpace->GetMesh() == mesh &&
        firstOrderSpace->GetMesh() == mesh && feSpace->GetMaxElementOrder() == order) {
        // The casts give both pointers the common base type that a braced list needs. The spaces
        // are updated before the variables, because a variable takes its size from its space.
        for (fem::FiniteElementSpace* space : {static_cast<fem::FiniteElementSpace*>(feSpace.get()),
                                               static_cast<fem::FiniteElementSpace*>(firstOrderSpace.get())})
            space->Update(false);
        for (GfVariable* variable : variables()) {
            variable->Update();
            // Old values are dropped, since the preparation computes them afresh. This is why the
            // spaces are updated without asking for a transfer of values.
            variable->getGridFunction() = 0.0;
        }
        // Comes after the loop, so that the spaces close their update when every variable has
        // followed it.
        feSpace->UpdatesFinished();
        firstOrderSpace->UpdatesFinished();
        return;
    }
    // The variables go before the spaces are replaced, since each was built on a reference to its
    // space and could otherwise outlast it.
    coilPotential.reset();
    coilHat.reset();
    unitSourcePotential.reset();
    crossSectionPotential.reset();
    generalizedSourcePotential.reset();
    // Reached on the first initialization or when the mesh object or the order has changed;
    // engines made for the former variables do not carry over to these.
    feSpace = std::make_shared<FeSpaceHOne>(mesh, order, mesh->Dimension(), 1, 1, 0);
    firstOrderSpace = std::make_shared<FeSpaceHOne>(mesh, 1, mesh->Dimension(), 1, 1, 0);
    coilPotential = std::make_unique<GfCoilPotential>(*feSpace);
    coilHat = std::make_unique<GfCoilHatFunction>(*firstOrderSpace);
    unitSourcePotential = std::make_unique<GfUnitSourceElectricPotential>(*feSpace);
    crossSectionPotential = std::make_unique<GfCrossSectionPotential>(*firstOrderSpace);
    generalizedSourcePotential = std::make_unique<GfGeneralizedSourcePotential>(*feSpace);
}

// Sets up the per-element fields of the coils with their starting values. A section of 0 reads as
// not computed, which refuseOverfullWindings relies on; a turn count of 1 suits elements outside
// stranded coils.
void ExcitationCoilModel::createMeshFields() const {
    Mesh const& mesh = getMesh();
    MeshFieldManager::create<VarCoilCrossSection>(mesh, 0.0);
    MeshFieldManager::create<VarClosedCoilCutMarker>(mesh, 0.0);
    MeshFieldManager::create<VarCoilConductivity>(mesh, 1.0);
    MeshFieldManager::create<VarCoilGroup>(mesh, -1.0);
    MeshFieldManager::create<VarCoilDirectionSign>(mesh, 1.0);
    MeshFieldManager::create<VarCoilNumberOfTurns>(mesh, 1.0);
    // The turns depend on the coil specifications alone, so they can be filled at once, while the
    // other fields keep their starting values until the preparation.
    fillNumberOfTurns();
}

// Writes each stranded coil's turns on the elements of its marker: with 200 turns those elements
// hold 200 and the rest 1. The preparation calls it again, so a coil added after initialize gets
// its turns too.
void ExcitationCoilModel::fillNumberOfTurns() const {
    Mesh const& mesh = getMesh();
    auto turns = MeshFieldManager::create<VarCoilNumberOfTurns>(mesh, 1.0);
    for (auto const& coil : coils)
        if (auto const* stranded = dynamic_cast<CoilTypeStranded const*>(coil->getType().get()))
            fill(mesh, turns, coil->getMarker(), static_cast<double>(stranded->getNumberOfTurns()));
}

// Builds everything that depends on the mesh and the magnetic model's order, but computes no
// potentials; that waits for initializeSolution.
bool ExcitationCoilModel::initialize(Domain const&) {
    auto magnetic = findTransientModel();
    auto harmonic = findHarmonicModel();
    // Coils only supply a source term, so without a magnetic model to receive it there is nothing
    // to initialize.
    if (!magnetic && !harmonic)
        throw std::runtime_error(
            "ExcitationCoilModel::initialize: no coupled magnetic model found "
            "(TimeDomainMagneticModel or TimeHarmonicMagneticModel must be registered).");
    // The order is read from the magnetic model, so that model must be ready first. Returning
    // false, with nothing built and the initialized flag untouched, lets the caller come back
    // later.
    if ((magnetic && !magnetic->isInitialized()) || (harmonic && !harmonic->isInitialized())) return false;
    // If both magnetic models exist, the transient one sets the order.
    buildFeSpace(magnetic ? magnetic->getOrder() : harmonic->getOrder());
    createMeshFields();
    // Even variables kept by buildFeSpace were set to zero there, so the potentials have to be
    // computed again.
    potentialsReady = false;
    // The circuits are chosen now, when the magnetic model and the runner are known.
    for (auto const& coil : coils)
        coil->configureCircuit();
    // From here on addCoilSpecification configures the circuit of a new coil itself.
    setInitialized(true);
    return true;
}

// Computes the coil potentials in a fixed order of stages, later ones working on fields that
// earlier ones filled. The return value is false even on success; success shows in
// potentialsReady.
bool ExcitationCoilModel::initializeSolution() {
    PerformanceTracker const scope("ExcitationCoilModel::initializeSolution");
    ++preparations;
    Mesh& mesh = getMesh();
    // Each stage in a timing scope of its own, so that a profile shows where the preparation goes.
    std::optional<PerformanceTracker> stage(std::in_place, "ExcitationCoilModel::eddySuppression");
    ExcitationCoilSolver::markEddySuppressionLayer(*this, coils);
    // Repeated here because coils may have been added since createMeshFields ran.
    fillNumberOfTurns();
    // emplace destroys the tracker it holds before it builds the next one, so the stages follow
    // one another without overlap inside the scope of the whole method.
    stage.emplace("ExcitationCoilModel::groups");
    ClosedCoilCalculations::assignCoilGroups(*mesh.getParMesh(), coils);
    // The section solve should start from a clean hat function, whatever an earlier preparation
    // left in it.
    getCoilHatVar().getGridFunction() = 0.0;
    stage.emplace("ExcitationCoilModel::crossSections");
    CrossSectionHelper::solveCoilCrossSection(*this, mesh, getCrossSectionPotential(), coils);
    // Placed right after the section solve, the first point where the sections are known, and
    // before the remaining stages, so an impossible winding stops the run before they cost time.
    refuseOverfullWindings(*mesh.getParMesh(), coils);
    // The closed coils' section potentials wrote cuts and hat values of their own.
    getCoilHatVar().getGridFunction() = 0.0;
    stage.emplace("ExcitationCoilModel::equilibration");
    StrandedCoilHelper::solveStrandedCoilEquilibration(*this, coils, getCoilPotentialVar());
    stage.emplace("ExcitationCoilModel::generalizedSource");
    ExcitationCoilSolver::calculateGeneralizedSourcePotential(getGeneralizedSourcePotential(), coils);
    // Cleared before its solve, so a repeated preparation starts from the same state as the first.
    getUnitSourcePotential().getGridFunction() = 0.0;
    stage.emplace("ExcitationCoilModel::unitPotential");
    ExcitationCoilSolver::solveUnitPotential(*this, getUnitSourcePotential(), coils);
    stage.emplace("ExcitationCoilModel::coilPotential");
    ExcitationCoilSolver::solveCoilPotential(*this, getCoilPotentialVar(), getCoilHatVar(), coils);
    // Ends the last stage's timing before the method returns.
    stage.reset();
    // Raised after the last stage. If a stage throws during a preparation started by solve, the
    // flag stays down and the next solve begins again from the first stage.
    potentialsReady = true;
    return false;
}

// Prepares the potentials when needed. With a transient model and no time steps it also turns
// source voltages into currents, which has to happen before the field is solved; with time steps
// or a purely time-harmonic model nothing more is done here.
std::optional<double> ExcitationCoilModel::solve() {
    // Repeated solves on an unchanged mesh and coil list skip the preparation, so they pay for it
    // once.
    if (!potentialsReady) initializeSolution();
    // At one frequency the circuits are rows of the time-harmonic system (their values are phasors).
    if (isSteady() && findTransientModel())
        for (auto const& coil : coils) {
            auto* voltage = dynamic_cast<CoilExcitationVoltage*>(coil->getExcitation().get());
            // Other excitations need no current worked out from a voltage.
            if (!voltage) continue;
            auto const magnetic = findTransientModel();
            // The formulation decides how a solid coil is treated and which space the resistance
            // is integrated on.
            bool const tomega = magnetic->getFormulation() == Common::Formulation::TOmega;
            if (tomega && dynamic_cast<CoilTypeSolid const*>(coil->getType().get())) {
                // In T-Ω a solid conductor carries I·J_u: without eddy currents I = U/(R_s + R), R its
                // resistance between the terminals.
                double const R = LinearSystemContributions::circuit_resistance(
                    *coil, LinearSystemContributions::series_resistance(*coil),
                    LinearSystemContributions::conductor_resistance(
                        *this, *coil, magnetic->getOmegaFeSpace(), [&] {
                            // The conductivity is passed as a function that builds its engine when
                            // called, so the helper decides whether and when one is made.
                            return std::make_shared<
                                TimeDomainMagnetic::CffElectricConductivity::CffEngine const>(*magnetic);
                        }));
                // For U = 10 V, a series resistance of 1 Ω and a conductor of 4 Ω, the current is
                // 10/5 = 2 A.
                voltage->setCurrent(Value(voltage->getVoltage().Scalar() / R));
                continue;
            }
            if (dynamic_cast<CoilTypeSolid const*>(coil->getType().get())) {
                // A solid coil behind a series resistance R: without eddy currents its current is G·V with
                // V = U − R·I the terminal voltage, so I = G·U/(1 + R·G).
                double const R = LinearSystemContributions::series_resistance(*coil);
                // Without a series resistance the terminal voltage equals the source voltage, so
                // there is no voltage drop to account for and no current is set here.
                if (R == 0.0) continue;
                // Conductance of the solid coil between its terminals, the inverse of the
                // resistance used in the T-Ω branch.
                double const G =
                    LinearSystemContributions::solid_conductance(*this, *coil, magnetic->getFeSpace(), [&] {
                        return std::make_shared<TimeDomainMagnetic::CffElectricConductivity::CffEngine const>(
                            *magnetic);
                    });
                // With U = 10 V, R = 1 Ω and G = 0.25 S this gives 0.25·10/(1 + 0.25) = 2 A, the
                // same as U/(R + 1/G) = 10/5, but the form also holds for G = 0.
                voltage->setCurrent(Value(G * voltage->getVoltage().Scalar() / (1.0 + R * G)));
                continue;
            }
            // The steady circuit of a voltage-driven stranded coil is the resistive balance I = U/R.
            // The winding's own wire is part of the circuit: its Joule heat is R_w·I².
            double const R = LinearSystemContributions::circuit_resistance(
                *coil, LinearSystemContributions::series_resistance(*coil),
                LinearSystemContributions::winding_resistance(
                    *this, *coil,
                    tomega ? static_cast<fem::FiniteElementSpace const&>(magnetic->getOmegaFeSpace())
                           : magnetic->getFeSpace(),
                    [&] {
                        return std::make_shared<TimeDomainMagnetic::CffElectricConductivity::CffEngine const>(
                            *magnetic);
                    },
                    true));
            // For example, 12 V across 2 Ω in series and 4 Ω of wire gives 2 A. The current is
            // stored in the excitation, beside the voltage it came from.
            voltage->setCurrent(Value(voltage->getVoltage().Scalar() / R));
        }
    return std::nullopt;
}

// Resets the coils and the initialized flag but keeps the spaces and variables on purpose, so
// buildFeSpace can reuse them and engines already handed out stay valid. The next initialize
// lowers potentialsReady.
void ExcitationCoilModel::reset() {
    for (auto const& coil : coils)
        coil->reset();
    setInitialized(false);
}

namespace {
/// What the circuit of a voltage-driven coil in a T-Ω formulation reads of its coil: the source's voltage,
/// the series resistance with the coil's own, and the current kept in the excitation.
class WindingCircuitCoil {
protected:
    WindingCircuitCoil(ExcitationCoilModel const& coils, std::shared_ptr<CoilSpecification> const& coil)
        : coils(coils), coil(coil) {}
    // The lock lasts only for this call, so the returned reference relies on the model's coil list
    // to keep the coil alive while it is used.
    CoilSpecification& specification() const {
        auto const kept = coil.lock();
        if (!kept) throw std::runtime_error("WindingCircuitCoil: the coil of this circuit no longer exists.");
        return *kept;
    }
    // Looked up and tested at each call, because registration checked the excitation type just
    // once and the coil may have been given another excitation since.
    CoilExcitationVoltage& excitation() const {
        auto* voltage = dynamic_cast<CoilExcitationVoltage*>(specification().getExcitation().get());
        if (!voltage)
            throw std::runtime_error(
                fmt::format("Coil '{}': a voltage-driven circuit needs a voltage excitation.",
                            specification().getName()));
        return *voltage;
    }
    /// The series resistance and the coil's own (the winding's wire or the solid conductor: its Joule heat
    /// is R·I²).
    double circuitResistance(double own) const {
        // The caller supplies the coil's own resistance, as it depends on the magnetic model and
        // the kind of coil; the series part comes from the specification.
        CoilSpecification const& winding = specification();
        return LinearSystemContributions::circuit_resistance(
            winding, LinearSystemContributions::series_resistance(winding), own);
    }
    // A reference, so the coil model must outlive its circuits.
    ExcitationCoilModel const& coils;

private:
    // Weak, so that a circuit held by a magnetic model does not keep a removed coil alive;
    // specification() reports such a coil with an exception.
    std::weak_ptr<CoilSpecification> coil;
};

/// The circuit of a voltage-driven stranded winding or solid conductor in the T-Ω formulation of the
/// transient model.
class TOmegaWindingCircuit : public TimeDomainMagnetic::TOmegaCircuit, private WindingCircuitCoil {
public:
    TOmegaWindingCircuit(ExcitationCoilModel const& coils, std::shared_ptr<CoilSpecification> const& coil,
                         TimeDomainMagneticModel const& magnetic)
        : WindingCircuitCoil(coils, coil), magnetic(magnetic) {}
    // Read from the excitation at each call, so a voltage changed between time steps takes effect.
    double voltage() const override { return excitation().getVoltage().Scalar(); }
    // Worked out afresh at each call from the model's conductivity and space, so no stale
    // resistance is kept after either changes.
    double resistance() const override {
        CoilSpecification const& winding = specification();
        auto sigma = [&] {
            return std::make_shared<TimeDomainMagnetic::CffElectricConductivity::CffEngine const>(magnetic);
        };
        // A solid conductor's resistance is that between its terminals, a winding's that of its
        // wire, so the two go to different helpers; both integrate on the Ω space.
        return circuitResistance(dynamic_cast<CoilTypeSolid const*>(winding.getType().get())
                                     ? LinearSystemContributions::conductor_resistance(
                                           coils, winding, magnetic.getOmegaFeSpace(), sigma)
                                     : LinearSystemContributions::winding_resistance(
                                           coils, winding, magnetic.getOmegaFeSpace(), sigma, true));
    }
    // The circuit stores no current of its own: reading and writing go through the excitation, so
    // what the field solve finds is seen by other readers of the coil.
    double current() const override { return excitation().getCurrent().Scalar(); }
    void setCurrent(double current) override { excitation().setCurrent(Value(current)); }

private:
    // A plain reference: this circuit is handed to that same magnetic model, and an owning pointer
    // back could keep both alive in a cycle.
    TimeDomainMagneticModel const& magnetic;
};

/// The circuit of a voltage-driven coil (stranded or solid) in the T-Ω formulation at one frequency: the
/// phasors of the source's voltage and of the current.
class HarmonicTOmegaWindingCircuit : public TimeHarmonicMagnetic::HarmonicWindingCircuit,
                                     private WindingCircuitCoil {
public:
    HarmonicTOmegaWindingCircuit(ExcitationCoilModel const& coils,
                                 std::shared_ptr<CoilSpecification> const& coil,
                                 TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& magnetic)
        : WindingCircuitCoil(coils, coil), magnetic(magnetic) {}
    // Voltage and current are complex amplitudes here, where the transient circuit works with real
    // values at an instant.
    std::complex<double> voltage() const override { return value_phasor(excitation().getVoltage()); }
    double resistance() const override {
        // This circuit needs the scalar potential space for its resistance; a null pointer means
        // the model is not set up for T-Ω, and the error says so.
        FeSpaceHOne const* space = magnetic.getScalarPotentialSpace();
        if (!space)
            throw std::runtime_error(fmt::format("Coil '{}': its circuit needs the time-harmonic magnetic "
                                                 "model initialized in the T-Omega formulation.",
                                                 specification().getName()));
        // The model's heat ½|J|²/σ̄ is not regularised.
        return circuitResistance(LinearSystemContributions::coil_own_resistance(
            coils, specification(), *space, [&] { return harmonic_conductivity(magnetic); }, false));
    }
    // As in the transient circuit, the current lives in the excitation. A current of 3 − 4i is
    // stored with real part 3 and imaginary part −4.
    std::complex<double> current() const override { return value_phasor(excitation().getCurrent()); }
    void setCurrent(std::complex<double> current) override {
        excitation().setCurrent(Value::NewComplex(current.real(), current.imag()));
    }

private:
    TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& magnetic;
};

/// A stranded winding or a solid conductor driven by a voltage in the time steps of the T-Ω formulation:
/// its current is an unknown of the field's solve.
bool isTOmegaCircuitWinding(CoilSpecification const& coil, TimeDomainMagneticModel const& magnetic,
                            bool steady) {
    // Without time steps the answer is false, because solve sets the current by resistive balance
    // instead. registerForms and validate both use this test, so what is checked is what gets
    // registered.
    return !steady && magnetic.getFormulation() == Common::Formulation::TOmega &&
           (dynamic_cast<CoilTypeStranded const*>(coil.getType().get()) ||
            dynamic_cast<CoilTypeSolid const*>(coil.getType().get())) &&
           dynamic_cast<CoilExcitationVoltage const*>(coil.getExcitation().get());
}
} // namespace

// Hands every coil to each magnetic model present. A coil whose current is unknown goes in with a
// density per ampere and a circuit; the others go in with their full density.
void ExcitationCoilModel::registerForms(ModelManager const& manager, bool) {
    if (auto magnetic = manager.has<TimeDomainMagneticModel>(false))
        for (auto const& coil : coils) {
            if (isTOmegaCircuitWinding(*coil, *magnetic, isSteady())) {
                // The field solve multiplies this density per ampere by the current it finds, and
                // reads voltage and resistance through the circuit object.
                magnetic->registerCircuitSource(
                    coil->getName(), coil->getMarker(),
                    std::make_shared<CffCoilUnitCurrentDensityEngine const>(*this),
                    std::make_shared<TOmegaWindingCircuit>(*this, coil, *magnetic));
                // Registering the coil as an ordinary source as well would count its current
                // twice.
                continue;
            }
            // The coil's current is known before the field solve here, so the engine gives the
            // complete density, real part only.
            magnetic->registerSource(
                coil->getName(), coil->getMarker(),
                std::make_shared<CffCoilElectricCurrentDensityEngine const>(*this, *coil, false));
        }
    if (auto harmonic = manager.has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(false))
        for (auto const& coil : coils) {
            // The two engines differ in the last flag: false gives the real part of the density,
            // true the imaginary part.
            TimeHarmonicMagnetic::TimeHarmonicMagneticModel::SourceRegistration source{
                std::string(coil->getName()), coil->getMarker(),
                std::make_shared<CffCoilElectricCurrentDensityEngine const>(*this, *coil, false),
                std::make_shared<CffCoilElectricCurrentDensityEngine const>(*this, *coil, true)};
            // In T-Ω a voltage-driven coil's current is found with the field: its circuit and its current
            // density per ampere go with its source.
            if (harmonic->getFormulation() == Common::Formulation::TOmega &&
                dynamic_cast<CoilExcitationVoltage const*>(coil->getExcitation().get())) {
                // Unlike in the transient model, neither the coil type nor the runner matters
                // here: a voltage excitation in T-Ω is enough. The real and imaginary densities
                // set above stay in the registration.
                source.perAmpere = std::make_shared<CffCoilUnitCurrentDensityEngine const>(*this);
                source.circuit = std::make_shared<HarmonicTOmegaWindingCircuit>(*this, coil, *harmonic);
            }
            harmonic->registerSource(std::move(source));
        }
}

void ExcitationCoilModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context) {
    // Lowered before the early return, so the potentials are prepared again whichever path is
    // taken.
    potentialsReady = false;
    // Nothing has been built before initialize. Once the space exists, buildFeSpace has created
    // all five variables with it, so the pointers used below are not null.
    if (!feSpace) return;
    PerformanceTracker const scope("ExcitationCoilModel::update");
    // The spaces and variables follow the mesh in place: the source engines handed to the magnetic models
    // (and the T-Omega impressed fields built on them) read these very variables, so they see the new
    // mesh. The coil potentials are recomputed on the new mesh from nothing, so no value of the old mesh is
    // added twice and a refined run equals a fresh run on the refined mesh.
    for (GfVariable* variable : variables())
        for (MeshChangeEvent each : {MeshChangeEvent::Refine, MeshChangeEvent::Replace,
                                     MeshChangeEvent::PartialReplace, MeshChangeEvent::Rebalance})
            variable->meshChangePolicy().set(each, MeshChangeAction::Zero);
    // Taken after the policies are set: every kind of change handled above then clears the values
    // instead of carrying them over.
    auto const list = variables();
    ostrel::applyMeshChange(event, context, {list[0], list[1], list[2], list[3], list[4]});
    // The per-element fields belong to the old elements, so they are set up again for the changed
    // mesh; the preparation fills the rest.
    createMeshFields();
}

// One list of the five variables for the code that updates them together. The entries are null
// until buildFeSpace has run, so callers check the space first. A new variable has to be added
// here and to the list in meshChange.
std::array<GfVariable*, 5> ExcitationCoilModel::variables() const {
    return {coilPotential.get(), coilHat.get(), unitSourcePotential.get(), crossSectionPotential.get(),
            generalizedSourcePotential.get()};
}

std::shared_ptr<fem::Coefficient const>
ExcitationCoilModel::getOhmicHeatingContribution(TimeDomainMagneticModel const& model) const {
    // The extra heat is that of stranded windings; with none in the list, or before the spaces
    // exist, the result is null and there is nothing to add.
    bool anyStranded = false;
    for (auto const& coil : coils)
        anyStranded = anyStranded || dynamic_cast<CoilTypeStranded const*>(coil->getType().get()) != nullptr;
    if (!anyStranded || !feSpace) return nullptr;
    return std::make_shared<CffCoilOhmicHeatingContributionEngine const>(*this, model);
}

std::shared_ptr<fem::Coefficient const> ExcitationCoilModel::getOhmicHeatingContribution(
    TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& model) const {
    // Same conditions as for the transient model; the conductivity is taken from the time-harmonic
    // model passed in, not looked up.
    bool anyStranded = false;
    for (auto const& coil : coils)
        anyStranded = anyStranded || dynamic_cast<CoilTypeStranded const*>(coil->getType().get()) != nullptr;
    if (!anyStranded || !feSpace) return nullptr;
    return std::make_shared<CffCoilOhmicHeatingHarmonicEngine const>(*this, harmonic_conductivity(model));
}

// ---- validation
// -------------------------------------------------------------------------------------------------

namespace {
/// Whether some material of the transient model conducts with eddy currents (T-Ω then solves for T).
bool modelConducts(TimeDomainMagneticModel const& magnetic) {
    // Null entries in the material list are passed over; one conductive material is enough.
    for (auto const& material : magnetic.getMaterials())
        if (material && material->isConductive()) return true;
    return false;
}
} // namespace

// Gathers the errors of all coils instead of stopping at the first. The first part checks
// excitation against formulation, the second, which needs the mesh topology, checks domain,
// terminals and contact between coils.
Validation ExcitationCoilModel::validate(ValidationContext const& context) const {
    Validation result;
    auto const magnetic = context.manager.has<TimeDomainMagneticModel>(false);
    // Looked up only if there is no transient model. Past the next check exactly one of the two
    // pointers is set, which the conditional expressions below rely on.
    auto const harmonic =
        magnetic ? nullptr : context.manager.has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(false);
    if (!magnetic && !harmonic) return result;
    bool const steady = isSteady();
    for (auto const& coil : coils) {
        bool const stranded = dynamic_cast<CoilTypeStranded const*>(coil->getType().get()) != nullptr;
        auto const* solid = dynamic_cast<CoilTypeSolid const*>(coil->getType().get());
        auto const* voltage = dynamic_cast<CoilExcitationVoltage const*>(coil->getExcitation().get());
        auto const* current = dynamic_cast<CoilExcitationCurrent const*>(coil->getExcitation().get());
        // A solid coil driven by a current counts as a circuit only if its drive method asks for
        // one.
        bool const solidCircuit =
            solid && current && solid->getDriveMethod() == CoilTypeSolid::DriveMethod::Circuit;
        // At one frequency every circuit is a row of the system; in the time domain a solid coil's circuit
        // needs time steps.
        bool const circuit = (stranded && voltage) || (solidCircuit && (harmonic || !steady));
        // A phasor has no meaning in time stepping with real values, so it is refused rather than
        // cut down to its real part.
        if (magnetic && coil->getExcitation()->hasImaginaryPart())
            result.append(
                Validation::Error(fmt::format("ExcitationCoilModel: coil '{}' has an excitation with an "
                                              "imaginary part; the transient magnetic model "
                                              "takes real excitations only.",
                                              coil->getName())));
        if (voltage) {
            // A resistance that no conductor has: negative, or not a number.
            double const R = voltage->getResistance();
            // Written as a negation because any comparison with NaN is false: NaN and −1 fail the
            // first test, infinity the second, and 0 passes.
            if (!(R >= 0.0) || !std::isfinite(R))
                result.append(
                    Validation::Error(fmt::format("ExcitationCoilModel: coil '{}' has the series resistance "
                                                  "{} Ω; it must be a finite number of at least 0.",
                                                  coil->getName(), R)));
        }
        if (voltage && stranded) {
            // At one frequency its circuit row divides by ω.
            if (harmonic && !(harmonic->getFrequency() > 0.0))
                result.append(Validation::Error(fmt::format(
                    "ExcitationCoilModel: the circuit of voltage-driven stranded coil '{}' needs a frequency "
                    "above 0 Hz; the time-harmonic model runs at {} Hz.",
                    coil->getName(), harmonic->getFrequency())));
        }
        Common::Formulation const formulation =
            magnetic ? magnetic->getFormulation() : harmonic->getFormulation();
        // In the time steps of T-Ω a stranded winding's circuit is a row of the eddy-current solve, which
        // needs a conductor in the model; a solid conductor carrying a coil current has no form there.
        bool const tomegaCircuit = magnetic && isTOmegaCircuitWinding(*coil, *magnetic, steady);
        // Without time steps the circuit is the resistive balance I = U/R, set before each solve in both
        // formulations.
        bool const tomegaSteadyCircuit = magnetic && steady && stranded && voltage;
        if (tomegaCircuit && !modelConducts(*magnetic))
            result.append(Validation::Error(fmt::format(
                "ExcitationCoilModel: circuit-coupled coil '{}' needs a conducting material with eddy "
                "currents "
                "in the transient magnetic model's T-Ω formulation (its circuit is a row of the eddy-current "
                "solve); give a region a conductivity or use the A formulation.",
                coil->getName())));
        // A solid conductor in T-Ω carries I·J_u, its current vector potential the eddy currents; at one
        // frequency T-Ω also finds a voltage-driven coil's current with the field (its circuit solved with
        // the field's response to each ampere).
        bool const tomegaSolid = magnetic && solid;
        bool const harmonicTOmega = harmonic && formulation == Common::Formulation::TOmega;
        if (((circuit && !tomegaCircuit && !tomegaSteadyCircuit) || solid) && !tomegaSolid &&
            !harmonicTOmega && formulation != Common::Formulation::A)
            result.append(Validation::Error(
                fmt::format("ExcitationCoilModel: {} coil '{}' needs the A formulation; the "
                            "{} magnetic model runs in T-Ω.",
                            circuit ? "circuit-coupled" : "solid", coil->getName(),
                            magnetic ? "transient" : "time-harmonic")));
    }
    // The checks above need only the models and coils; those below need to know which volumes and
    // faces meet.
    if (!context.topology) return result;
    MeshTopology const& topology = *context.topology;
    std::set<int> domain;
    fem::Array<int> const& magneticAttributes =
        (magnetic ? magnetic->getMarker() : harmonic->getMarker()).getAssociatedAttributes();
    // Copied into a set, since membership is asked for many volumes below.
    for (int k = 0; k < magneticAttributes.Size(); ++k)
        domain.insert(magneticAttributes[k]);
    std::unordered_set<int> covered;
    fem::Array<int> const flux =
        magnetic ? get_condition_attributes<TimeDomainMagnetic::TangentialMagneticFluxBoundaryCondition>(
                       *magnetic, fem::Array<int>())
                 : get_condition_attributes<TimeHarmonicMagnetic::TangentialMagneticFluxBoundaryCondition>(
                       *harmonic, fem::Array<int>());
    // Boundary attributes with a tangential flux condition; the terminals are checked against them
    // further down.
    for (int k = 0; k < flux.Size(); ++k)
        covered.insert(flux[k]);
    auto const& exterior = topology.exteriorBoundaryAttributes();
    for (auto const& coil : coils) {
        if (coil->getMarker().getWhere() != Where::Volume) {
            result.append(Validation::Error(fmt::format(
                "ExcitationCoilModel: coil '{}': coil_cell_sums: Marker must be defined on volume elements.",
                coil->getName())));
            // Attribute numbers of a boundary marker would be compared with volume numbers below
            // and give meaningless results, so this coil's other checks are skipped.
            continue;
        }
        bool outside = false;
        // Both the coil's neighbours and its own volumes must lie in the magnetic domain. With
        // domain {1, 2, 3}, a coil on 2 that borders 1 and 4 is refused because of 4.
        for (int a : topology.neighbourVolumes(coil->getMarker()))
            outside = outside || !domain.count(a);
        fem::Array<int> const& own = coil->getMarker().getAssociatedAttributes();
        for (int k = 0; k < own.Size(); ++k)
            outside = outside || !domain.count(own[k]);
        if (outside)
            result.append(Validation::Error(
                fmt::format("ExcitationCoilModel: coil '{}' borders a volume outside the magnetic domain.",
                            coil->getName())));
        // A closed coil's cut starts at the cell that holds its seed.
        if (auto const* closed = dynamic_cast<CoilTopologyClosed const*>(coil->getTopology().get()))
            if (std::string const refusal =
                    ClosedCoilCalculations::seedOutsideCoil(*getMesh().getParMesh(), *coil, *closed);
                !refusal.empty())
                result.append(Validation::Error(refusal));
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(coil->getTopology().get());
        // The remaining checks concern terminals, which a closed coil does not have.
        if (!open) continue;
        // Terminals on the same faces drive nothing through the coil: no potential difference, no current.
        {
            fem::Array<int> const& in = open->getInMarker().getAssociatedAttributes();
            fem::Array<int> const& out = open->getOutMarker().getAssociatedAttributes();
            std::string shared;
            // Collects the shared attributes for the message: In on {5, 6} and Out on {6, 7} gives
            // \"6\".
            for (int k = 0; k < in.Size(); ++k)
                if (out.Find(in[k]) >= 0) shared += (shared.empty() ? "" : ", ") + std::to_string(in[k]);
            if (!shared.empty())
                result.append(Validation::Error(fmt::format(
                    "ExcitationCoilModel: open coil '{}' has its In and Out terminals on the same boundary "
                    "faces (boundary attribute {}); the terminals must be different faces of the coil.",
                    coil->getName(), shared)));
        }
        // Both terminals go through the same checks, and the label tells the user which one
        // failed.
        for (auto const& [label, terminal] :
             {std::pair<std::string_view, Marker const*>{"In", &open->getInMarker()},
              {"Out", &open->getOutMarker()}}) {
            std::string names = join_attribute_names(*terminal, ", ");
            if (names.empty()) // a marker given by numbers names no set: show its numbers
                for (int k = 0; k < terminal->getAssociatedAttributes().Size(); ++k)
                    names += (k ? ", " : "") + std::to_string(terminal->getAssociatedAttributes()[k]);
            // A terminal without faces cannot be tested for its position, so the later checks are
            // skipped for it.
            if (!topology.isPopulated(*terminal)) {
                result.append(Validation::Error(fmt::format(
                    "ExcitationCoilModel: open coil '{}' {} terminal ({}) references no boundary faces.",
                    coil->getName(), label, names)));
                continue;
            }
            bool failed = false;
            fem::Array<int> const& attributes = terminal->getAssociatedAttributes();
            for (int k = 0; k < attributes.Size() && !failed; ++k) {
                int const b = attributes[k];
                auto const& touching = topology.touchingVolumes(b);
                bool touchesDomain = false;
                bool allInDomain = true;
                for (int v : touching) {
                    touchesDomain = touchesDomain || domain.count(v);
                    allInDomain = allInDomain && domain.count(v);
                }
                // A face passes if it touches the domain and either is exterior or has a volume
                // outside the domain on its other side. With domain {1, 2}, an inner face between
                // 1 and 2 fails, one between 1 and 9 passes.
                if (!touchesDomain || (!exterior.count(b) && (touching.empty() || allInDomain)))
                    failed = true;
            }
            if (failed) {
                result.append(
                    Validation::Error(fmt::format("ExcitationCoilModel: open coil '{}' {} terminal ({}) must "
                                                  "lie on the outer boundary of the magnetic "
                                                  "domain.",
                                                  coil->getName(), label, names)));
                // A misplaced terminal is reported once, without a second error about its boundary
                // condition.
                continue;
            }
            // Starts false when the model has no flux condition at all; otherwise every attribute
            // must be covered. A terminal on {5, 6} with a condition on 5 alone is refused.
            bool all = !covered.empty();
            for (int k = 0; k < attributes.Size(); ++k)
                all = all && covered.count(attributes[k]);
            if (!all)
                result.append(
                    Validation::Error(fmt::format("ExcitationCoilModel: open coil '{}' {} terminal ({}) "
                                                  "requires a TangentialMagneticFluxBoundaryCondition "
                                                  "that covers this boundary.",
                                                  coil->getName(), label, names)));
        }
    }
    // Coils whose cells share a face or a vertex would add their potentials on the shared dofs.
    for (std::size_t i = 0; i < coils.size(); ++i)
        for (std::size_t j = i + 1; j < coils.size(); ++j) {
            // The inner index starts at i + 1, so each pair is tested once: three coils give the
            // pairs 0-1, 0-2 and 1-2.
            bool touch = false;
            fem::Array<int> const& a = coils[i]->getMarker().getAssociatedAttributes();
            fem::Array<int> const& b = coils[j]->getMarker().getAssociatedAttributes();
            for (int k = 0; k < a.Size() && !touch; ++k) {
                // Two coils on the same volume count as touching, as do coils on neighbouring
                // volumes. Contact is mutual, so looking from the first coil's side is enough.
                if (b.Find(a[k]) >= 0) touch = true;
                for (int n : topology.neighbourVolumes(a[k]))
                    touch = touch || b.Find(n) >= 0;
            }
            if (touch)
                result.append(Validation::Error(fmt::format("ExcitationCoilModel: coils '{}' and '{}' touch.",
                                                            coils[i]->getName(), coils[j]->getName())));
        }
    return result;
}

} // namespace ostrel::Electromagnetics::ExcitationCoil
