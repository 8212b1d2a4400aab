/*
 * Solves for time-harmonic magnetic fields on a 3D mesh, in either the A or the T-Omega
 * formulation, and handles saving, validation and mesh refinement of the setup. Initialization
 * builds the spaces and potentials for one formulation; the other's pointers stay null, and later
 * methods branch on that. In the A formulation materials, conditions and current sources put their
 * forms into a shared weak-form manager, which the solver then reads, so forms must be registered
 * before solving. The last change recorded by a solve drives the convergence test. Mesh changes,
 * resets and a new frequency discard whatever belonged to the earlier state.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Core/Models/ModelState.hpp"
#include "Models/Electromagnetics/Common/LinearSystemContributionList.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/ComplexForms.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticTOmega.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/MagneticPermeabilityMethodNonlinearIsotropic.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/PropertyMethods.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterialTrait.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/ncmesh.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
// The initializer runs for its side effect: it registers the type under its class name during
// static initialization. The bool itself is only a carrier for that call.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<TimeHarmonicMagneticModel>(TimeHarmonicMagneticModel::className);

// Both constructors call this, so an order of 0 or below is refused whether it comes from code or
// from a saved file.
void checkOrder(int order) {
    if (order < 1)
        throw std::invalid_argument(fmt::format(
            "TimeHarmonicMagneticModel: order {} is out of range; expected an element order of 1 or more.",
            order));
}

// Stops NaN and the infinities only. A finite negative frequency passes here and is reported later
// by validate(), while setFrequency() refuses it at once.
void checkFinite(double frequency) {
    if (!std::isfinite(frequency))
        throw std::invalid_argument(
            fmt::format("TimeHarmonicMagneticModel: frequency must be a finite number (got {})", frequency));
}

// These strings are also the saved form of the setting: the loading constructor compares against
// exactly "A" and "TOmega", so changing one here makes saved models unreadable.
std::string_view formulationName(Formulation formulation) {
    switch (formulation) {
    case Formulation::A:
        return "A";
    case Formulation::TOmega:
        return "TOmega";
    }
    // Reached only for a value outside the enumerators, such as a cast integer; the constructors
    // let no such value into a model.
    return "Unknown";
}

// Turns a list of materials or conditions into a JSON array in list order, which is also the order
// in which they are added again on loading. An empty list gives an empty array, not null.
template <class List>
nlohmann::json saveList(List const& list, std::string_view what) {
    nlohmann::json saved = nlohmann::json::array();
    for (auto const& entry : list) {
        // The list's element type does not have to be serializable, so that is tested at run time.
        // An entry that cannot be saved aborts the whole save instead of being dropped silently
        // from the result.
        auto const* persistent = dynamic_cast<SerializationTrait const*>(entry.get());
        if (!persistent)
            throw std::runtime_error(
                fmt::format("TimeHarmonicMagneticModel: {} '{}' cannot be saved.", what, entry->getName()));
        Properties child;
        persistent->save(child);
        saved.push_back(child.getJson());
    }
    return saved;
}
} // namespace

// ---- construction and persistence ----------------------------------------------------------------------

TimeHarmonicMagneticModel::TimeHarmonicMagneticModel(double frequency, Marker const& marker, int order,
                                                     Formulation formulation)
    : SerializableObject(className), marker(marker), frequency(frequency), order(order),
      formulation(formulation), solver(std::make_shared<TimeHarmonicMagneticSolver>()),
      refinement(std::make_unique<TimeHarmonicMagneticRefinement>(*this)) {
    // The checks follow the member initializers, so the solver and the refinement object already
    // exist here; a throw destroys them again with the other members.
    checkOrder(order);
    checkFinite(frequency);
    if (formulation != Formulation::A && formulation != Formulation::TOmega)
        throw std::invalid_argument(
            fmt::format("TimeHarmonicMagneticModel: formulation {} is unknown; expected A or TOmega.",
                        static_cast<int>(formulation)));
}

// Rebuilds a model from the keys that save() writes. The volume marker in the initializer list is
// a placeholder that the "Marker" key overwrites.
TimeHarmonicMagneticModel::TimeHarmonicMagneticModel(Properties const& properties)
    : SerializableObject(className), marker(Where::Volume, false) {
    properties.load(order, "Order");
    checkOrder(order);
    properties.load(marker, "Marker");
    properties.load(frequency, "Frequency");
    checkFinite(frequency);
    std::string text;
    properties.load(text, "Formulation");
    // The comparison is exact and case-sensitive: "a" or "T-Omega" ends in the exception instead
    // of falling back to a default formulation.
    if (text == "A")
        formulation = Formulation::A;
    else if (text == "TOmega")
        formulation = Formulation::TOmega;
    else
        throw std::runtime_error(
            fmt::format("Properties::load: unknown Formulation value '{}' for key 'Formulation'.", text));
    // A null solver is refused here because save(), solve(), reset() and meshChange() dereference
    // the pointer without testing it.
    Serialization::restore(properties, solver, "Solver");
    if (!solver)
        throw std::runtime_error(
            "TimeHarmonicMagneticModel: the saved model has a null \"Solver\"; expected the saved "
            "settings of an electromagnetic.TimeHarmonicMagneticSolver.");
    addMaterials(Serialization::restoreList<TimeHarmonicMagneticMaterialTrait>(properties, "Materials"));
    addConditions(Serialization::restoreList<TimeHarmonicMagneticConditionTrait>(properties, "Conditions"));
    // The refinement object has to exist before its criterion, marker and marking fraction can be
    // handed over below.
    refinement = std::make_unique<TimeHarmonicMagneticRefinement>(*this);
    RefinementCriterion criterion = RefinementCriterion::ErrorEstimate;
    properties.load(criterion, "RefinementCriterion");
    refinement->setRefinementCriterion(criterion);
    Properties refinementMarker;
    properties.load(refinementMarker, "RefinementMarker");
    // A JSON null stands for "no refinement marker". The value is read as raw properties first, so
    // that null is recognised before anything is parsed as a Marker.
    if (!refinementMarker.getJson().is_null()) {
        Marker read;
        properties.load(read, "RefinementMarker");
        refinement->setRefinementMarker(read);
    }
    double fraction = 0.0;
    properties.load(fraction, "MarkingFraction");
    refinement->setMarkingFraction(fraction);
    // Files written before the nonlinear tolerance was saved load with the default.
    if (properties.hasKey("NonlinearTolerance")) {
        // The value goes through the setter, so a saved tolerance of 0 or below fails on loading
        // just as it would in code.
        double tolerance = 0.0;
        properties.load(tolerance, "NonlinearTolerance");
        setNonlinearTolerance(tolerance);
    }
}

TimeHarmonicMagneticModel::~TimeHarmonicMagneticModel() = default;

// Keys and value formats must stay in step with the loading constructor. Registered current
// sources and linear-system contributions are not among the keys written here, so their owners
// have to register them again after a load.
void TimeHarmonicMagneticModel::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Solver", *solver);
    properties.save("Materials", saveList(materials, "material"));
    properties.save("Conditions", saveList(conditions, "condition"));
    properties.save("Order", order);
    properties.save("Marker", marker);
    properties.save("Frequency", frequency);
    properties.save("Formulation", std::string(formulationName(formulation)));
    properties.save("RefinementCriterion", refinement->getRefinementCriterion());
    // The key is written even without a marker, as null, because the loading constructor reads it
    // in either case and tells the two apart by that null.
    if (refinement->getRefinementMarker())
        properties.save("RefinementMarker", *refinement->getRefinementMarker());
    else
        properties.save("RefinementMarker", nlohmann::json(nullptr));
    properties.save("MarkingFraction", refinement->getMarkingFraction());
    properties.save("NonlinearTolerance", nonlinearTolerance);
    ClientServerObject::save(properties);
}

// ---- life cycle
// --------------------------------------------------------------------------------------------

bool TimeHarmonicMagneticModel::initialize(Domain const& domain) {
    // Builds the spaces and potentials for the current mesh and formulation. It can run again on a
    // model that was initialized before, since it first drops everything tied to the earlier mesh.
    Logger::log(Verbosity::DEBUG, "Initializing TimeHarmonicMagneticModel ({})",
                formulationName(formulation));
    Mesh const* mesh = domain.getMesh();
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error(
            "TimeHarmonicMagneticModel: the domain holds no mesh; load a mesh before initializing.");
    fem::Mesh* fmesh = mesh->getParMesh();
    int const dimension = fmesh->Dimension();
    if (dimension != 3)
        throw std::runtime_error(fmt::format("{} needs a three-dimensional mesh; the mesh is {}-dimensional.",
                                             modelName, dimension));
    // The forms manager and the grid functions were constructed from references to the spaces, so
    // they are released before the spaces they refer to.
    weakFormManager.reset();
    magneticVectorPotential.reset();
    feSpace.reset();
    scalarPotentialReal.reset();
    scalarPotentialImag.reset();
    currentPotentialReal.reset();
    currentPotentialImag.reset();
    currentPotentialSpace.reset();
    scalarPotentialSpace.reset();
    preconditioner.reset();
    outsideRegion.reset();
    MeshFieldManager::create<Common::VarEddyCurrentSuppression>(*mesh, 0.0);
    // Each cell starts at generation 0. The mesh's sequence number is kept so that meshChange()
    // can tell a new refinement from one it has already counted.
    bisectionGenerations.assign(static_cast<std::size_t>(fmesh->GetNE()), 0);
    generationsSequence = fmesh->GetSequence();
    // In T-Omega neither feSpace nor weakFormManager is created. Other methods take their null
    // state as the sign that the A path does not apply.
    if (formulation == Formulation::TOmega) {
        scalarPotentialSpace = std::make_shared<FeSpaceHOne>(fmesh, order, dimension, 1, 1, 0);
        scalarPotentialReal =
            std::make_unique<TimeDomainMagnetic::GfMagneticScalarPotential>(*scalarPotentialSpace);
        scalarPotentialImag =
            std::make_unique<TimeDomainMagnetic::GfMagneticScalarPotential>(*scalarPotentialSpace);
        // The current vector potential is needed only where eddy currents flow. One such material
        // is enough to create it; without any, the scalar potential is the only unknown and the
        // current pointers stay null.
        bool eddy = false;
        for (auto const& material : materials)
            if (material && material->hasEddyCurrents()) eddy = true;
        if (eddy) {
            currentPotentialSpace = std::make_shared<FeSpaceHCurl>(fmesh, order, dimension, 1, 0);
            currentPotentialReal =
                std::make_unique<TimeDomainMagnetic::GfCurrentVectorPotential>(*currentPotentialSpace);
            currentPotentialImag =
                std::make_unique<TimeDomainMagnetic::GfCurrentVectorPotential>(*currentPotentialSpace);
        }
        return true;
    }
    // The A formulation has one H(curl) space. The forms manager and the vector potential are both
    // built on it, so they share the same numbering of unknowns.
    feSpace = std::make_shared<FeSpaceHCurl>(fmesh, order, dimension, 1, 0);
    weakFormManager = std::make_unique<WeakFormManagerComplex>(*feSpace, AssemblyType::Legacy,
                                                               MatrixType::SymmetricIndefinite, false);
    magneticVectorPotential = std::make_unique<GfMagneticVectorPotential>(*feSpace);
    return true;
}

// Fills the forms manager from materials, conditions and sources. T-Omega has no registered forms
// and returns at once; in the A formulation the call throws if the model has not been initialized.
// Neither argument is used.
void TimeHarmonicMagneticModel::registerForms(ModelManager const&, bool) {
    if (formulation != Formulation::A) return;
    WeakFormManagerComplex& forms = getWeakFormManager();
    // Every registration builds the forms anew: registering twice never doubles a term.
    forms.resetForms();
    // With a field-dependent reluctivity the matrix entries change from one assembly to the next,
    // so an entry that is zero now may not be zero later. Skipping zeros is therefore turned on
    // only when no material depends on the field.
    bool fieldDependent = false;
    for (auto const& material : materials)
        if (material && material->hasFieldDependentReluctivity()) fieldDependent = true;
    forms.setSkipZeros(!fieldDependent);
    // The tangent terms live beside the forms manager, so resetting the forms does not remove
    // them; without this line they would pile up with each registration.
    tangentTerms.clear();
    for (auto const& material : materials) {
        if (!material) continue;
        material->registerWeakForms(*this, forms, false);
        // The tangent of a saturable law couples the two parts of the step: real blocks of their own.
        if (auto const* general = dynamic_cast<TimeHarmonicMagneticGeneralMaterial const*>(material.get()))
            if (auto tangent = general->tangentCorrection(*this))
                tangentTerms.push_back(TangentTerm{general->getMarker(), std::move(*tangent)});
    }
    registerOutsideDiagonal();
    for (auto const& condition : conditions)
        if (condition) condition->registerWeakForms(forms, *this);
    // Resetting the forms also dropped the source forms, so they are added again from the kept
    // registrations. That list is why a source may be registered before the forms manager exists.
    for (auto const& source : sources)
        addSourceForm(source);
}

void TimeHarmonicMagneticModel::registerOutsideDiagonal() {
    // The dofs outside a region that is part of the mesh are held by the solve, which needs their
    // diagonal entries: a zero mass over the elements outside gives them (zeros on the diagonal stay in
    // the matrix) and adds nothing to the region's equations.
    if (marker.isEverywhere() || !feSpace) return;
    // Collects the mesh attributes the model's marker leaves out. With mesh attributes 1, 2 and 3
    // and a marker on 1 and 2, the list is just 3.
    std::vector<int> outside;
    for (int attribute : feSpace->GetMesh()->attributes)
        if (!marker.contains(attribute)) outside.push_back(attribute);
    if (outside.empty()) return;
    using Mass = ostrel::Core::WeakForms::ComplexGeneralBilinearForm<
        ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA>;
    // One shared zero coefficient serves as both the real and the imaginary part.
    auto const zero = std::make_shared<fem::ConstantCoefficient const>(0.0);
    getWeakFormManager().addForm<Mass>(Marker(Where::Volume, outside), zero, zero);
}

// Gives the unknowns the solve must hold fixed because they lie outside the model's region, using
// the space of the active formulation. The result is kept in outsideRegion, so initialize() and
// meshChange() must reset it when the space changes. Before initialization the reference points to
// a static empty array, so it stays valid.
fem::Array<int> const& TimeHarmonicMagneticModel::heldOutsideRegion() const {
    if (feSpace) return outsideRegion.get(*feSpace, marker);
    if (scalarPotentialSpace) return outsideRegion.get(*scalarPotentialSpace, marker);
    static fem::Array<int> const none;
    return none;
}

// Does nothing in T-Omega or before initialization, when there is no forms manager.
void TimeHarmonicMagneticModel::clearForms() {
    if (weakFormManager) weakFormManager->resetForms();
}

// The two time arguments play no part in a time-harmonic model. The relaxation history is cleared
// so that the first correction of the new step is not compared with the last one of the step
// before.
void TimeHarmonicMagneticModel::updateTimeStep(double, double) {
    solver->resetRelaxation();
}

// Runs one solve, stores its change in lastChange for the convergence queries and returns the same
// value.
std::optional<double> TimeHarmonicMagneticModel::solve() {
    if (formulation == Formulation::TOmega) return lastChange = solveTOmega();
    // Cleared before the solve so that a flux change left from an earlier call cannot be taken for
    // this one's.
    lastFluxChange.reset();
    std::optional<double> const change =
        solver->solve(getWeakFormManager(), magneticVectorPotential->getGridFunction(), getConditions(),
                      getActiveContributions());
    // The flux density's change is the measure: the gradient part of the ungauged potential is no part of
    // the solution and moves with each iterative solve.
    if (change && lastFluxChange) return lastChange = *lastFluxChange;
    // Reached when the solver gave no change or no flux change is available; the solver's own
    // result, possibly empty, is then stored. If the solver returns 0.02 and the flux change is
    // 0.003, the line above has already stored 0.003.
    return lastChange = change;
}

bool TimeHarmonicMagneticModel::hasNonlinearMaterial() const {
    for (auto const& material : materials)
        if (material && material->hasFieldDependentReluctivity()) return true;
    return false;
}

// A tolerance of zero is refused as well: isConverged() tests change <= tolerance, so zero would
// ask for two identical iterates.
void TimeHarmonicMagneticModel::setNonlinearTolerance(double tolerance) {
    if (!(std::isfinite(tolerance) && tolerance > 0.0))
        throw std::invalid_argument(fmt::format(
            "{}: the nonlinear tolerance must be a finite number > 0, got {}.", modelName, tolerance));
    nonlinearTolerance = tolerance;
}

// Empty in two different cases: no change has been recorded yet, or no material is nonlinear. A
// caller that must tell them apart should use isConverged().
std::optional<NonlinearConvergenceTrait::Change> TimeHarmonicMagneticModel::lastNonlinearChange() const {
    if (!lastChange || !hasNonlinearMaterial()) return std::nullopt;
    return Change{*lastChange, nonlinearTolerance};
}

// Without a recorded change the answer is false. A linear model counts as converged as soon as one
// is recorded, since there is nothing to iterate on. A nonlinear one must meet the tolerance: a
// change of 2e-4 passes 1e-3, a change of 5e-3 does not.
bool TimeHarmonicMagneticModel::isConverged() const {
    if (!lastChange) return false;
    auto const last = lastNonlinearChange();
    return !last || last->change <= last->tolerance;
}

// Returns the model to its state before a run: no last change, zero potentials, no forms. The
// first two steps also apply to a model that was never initialized; the rest needs the objects
// built by initialize().
void TimeHarmonicMagneticModel::reset() {
    lastChange.reset();
    // Aitken's next factor compares with the last correction: a run after a reset starts as a fresh one.
    solver->resetRelaxation();
    if (!isInitialized()) return;
    if (magneticVectorPotential) magneticVectorPotential->getGridFunction() = 0.0;
    // Which of these exist depends on the formulation and on eddy currents, so each pointer is
    // tested.
    for (GfVariable* potential : {scalarPotentialReal.get(), scalarPotentialImag.get(),
                                  currentPotentialReal.get(), currentPotentialImag.get()})
        if (potential) potential->getGridFunction() = 0.0;
    if (weakFormManager) weakFormManager->resetForms();
    // Clearing the flag also makes a second reset() stop at the check above.
    setInitialized(false);
    // The zeroed potentials are no result until the next run solves them.
    markSolutionOutdated();
}

void TimeHarmonicMagneticModel::setFrequency(double value) {
    // The negated comparison also catches NaN, for which value >= 0.0 is false. Infinity passes
    // that test and is caught by the second one. Zero is allowed.
    if (!(value >= 0.0) || !std::isfinite(value))
        throw std::invalid_argument(fmt::format(
            "TimeHarmonicMagneticModel::setFrequency: frequency must be non-negative (got {})", value));
    // Setting the same frequency again keeps the solved field, because nothing that depends on it
    // has changed.
    if (value == frequency) return;
    frequency = value;
    // The field and every form that holds ω (the model's, the coils' circuits and losses) belong to the
    // old frequency: the next run rebuilds and solves them, and until then the reports refuse the field.
    markChanged();
    if (magneticVectorPotential) magneticVectorPotential->getGridFunction() = 0.0;
}

// ---- mesh change, refinement, validation ----------------------------------------------------------------

void TimeHarmonicMagneticModel::describeState(ostrel::ModelState& state) {
    // Describes only the potentials that exist, so the set of fields follows the formulation and
    // the presence of eddy currents. A state is therefore matched by a model set up in the same
    // way.
    if (magneticVectorPotential)
        state.field("magnetic vector potential", magneticVectorPotential->getGridFunction());
    if (scalarPotentialReal) state.field("scalar potential (real)", scalarPotentialReal->getGridFunction());
    if (scalarPotentialImag)
        state.field("scalar potential (imaginary)", scalarPotentialImag->getGridFunction());
    if (currentPotentialReal)
        state.field("current potential (real)", currentPotentialReal->getGridFunction());
    if (currentPotentialImag)
        state.field("current potential (imaginary)", currentPotentialImag->getGridFunction());
    // The optional value travels as a list: empty for "no change recorded", one number otherwise.
    // A change of 0.003 is written as a list holding 0.003 and read back from its first entry.
    state.optionalNumber(
        "last change",
        [this] { return lastChange ? std::vector<double>{*lastChange} : std::vector<double>{}; },
        [this](std::vector<double> const& in) {
            lastChange = in.empty() ? std::nullopt : std::optional<double>(in[0]);
        });
}

// Carries the solution over to a changed mesh and drops what cannot follow it. In the A
// formulation it also keeps a refinement generation for each cell, which the material-contrast
// criterion uses to leave already split cells alone.
void TimeHarmonicMagneticModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context) {
    PerformanceTracker const scope("TimeHarmonicMagneticModel::meshChange");
    // The recorded change belongs to the old mesh. With it gone, isConverged() is false until the
    // next solve.
    lastChange.reset();
    outsideRegion.reset();
    // The corrections on the new mesh are not comparable with the last one of the old mesh.
    solver->resetRelaxation();
    if (formulation == Formulation::TOmega && scalarPotentialSpace) {
        // The T-Omega system is assembled anew at every solve: the potentials follow the mesh (interpolated
        // on a refinement, zero on a new mesh) and the next solve finds them on it.
        if (currentPotentialSpace)
            ostrel::applyMeshChange(event, context,
                                    {scalarPotentialReal.get(), scalarPotentialImag.get(),
                                     currentPotentialReal.get(), currentPotentialImag.get()});
        else
            ostrel::applyMeshChange(event, context, {scalarPotentialReal.get(), scalarPotentialImag.get()});
        // Generations are not tracked in T-Omega, where meshRefinement() marks no cells.
        return;
    }
    // Without a space the model has not been initialized, and there is nothing to carry over.
    if (!feSpace) return;
    // The potential is moved before the forms manager updates, because both rest on the same
    // space. The preconditioner is dropped, not updated.
    preconditioner.reset();
    ostrel::applyMeshChange(event, context, {magneticVectorPotential.get()});
    if (weakFormManager) weakFormManager->update();

    // The generation of every cell: a cell whose parent was split is one generation younger.
    fem::Mesh const& mesh = *feSpace->GetMesh();
    int const ne = mesh.GetNE();
    // Zero is the starting value for each cell and remains wherever none of the branches below can
    // trace a cell back to the old mesh.
    std::vector<int> generations(static_cast<std::size_t>(ne), 0);
    if (event == MeshChangeEvent::Refine && mesh.GetSequence() == generationsSequence &&
        static_cast<int>(bisectionGenerations.size()) == ne) {
        // Nothing was split since the last change (the transforms are those of an earlier refinement).
        generations = bisectionGenerations;
    } else if (event == MeshChangeEvent::Refine) {
        // The transforms map each fine cell to the coarse cell it came from. They are used only
        // when they hold exactly one entry per current cell.
        fem::CoarseFineTransformations const& transforms = mesh.GetRefinementTransforms();
        if (transforms.embeddings.Size() == ne) {
            // Counts how many cells each old cell became. A count of 1 means the cell was passed
            // through unsplit, which the parent index alone would not show.
            std::vector<int> children(bisectionGenerations.size(), 0);
            for (int e = 0; e < ne; ++e) {
                int const parent = transforms.embeddings[e].parent;
                if (parent >= 0 && parent < static_cast<int>(children.size()))
                    ++children[static_cast<std::size_t>(parent)];
            }
            for (int e = 0; e < ne; ++e) {
                int const parent = transforms.embeddings[e].parent;
                // A parent index with no entry in the old list leaves the cell at generation 0.
                if (parent < 0 || parent >= static_cast<int>(children.size())) continue;
                auto const p = static_cast<std::size_t>(parent);
                // One refinement adds one generation, however many children it made. Take old
                // generations 0 and 1, with the first cell split in two and the second kept: both
                // children get 0 + 1 = 1, and the kept cell stays at 1.
                generations[static_cast<std::size_t>(e)] =
                    bisectionGenerations[p] + (children[p] > 1 ? 1 : 0);
            }
        }
    } else if (event == MeshChangeEvent::Rebalance && static_cast<int>(bisectionGenerations.size()) == ne) {
        // The list is carried over unchanged, and only if the cell count is the same; otherwise
        // the zeros set above stand.
        generations = bisectionGenerations;
    }
    // The sequence number is stored together with the list it describes, so that the next call
    // does not count the same refinement twice.
    bisectionGenerations = std::move(generations);
    generationsSequence = mesh.GetSequence();
}

// Appends the cells to refine to marks and leaves the model unchanged. It follows either the
// material contrast or an error estimate with a threshold relative to the largest error.
void TimeHarmonicMagneticModel::meshRefinement(fem::Array<fem::Refinement>& marks) const {
    if (formulation == Formulation::TOmega || !feSpace) {
        Logger::log(
            Verbosity::INFO,
            "TimeHarmonicMagneticModel: no cells marked; adaptive refinement needs the A formulation.");
        return;
    }
    if (refinement->getRefinementCriterion() == RefinementCriterion::MaterialContrast) {
        materialContrastRefinement(marks);
        return;
    }
    fem::Vector eta2;
    refinement->computeElementErrorsSquared(eta2);
    // An empty estimate marks nothing.
    if (eta2.Size() == 0) return;
    fem::Mesh const& mesh = *feSpace->GetMesh();
    // Errors outside the refinement region are set to zero before the maximum is taken. Such cells
    // are then not marked, and a large error there cannot raise the threshold for the cells
    // inside.
    if (auto const& region = refinement->getRefinementMarker()) {
        fem::Array<int> const& attributes = region->getAssociatedAttributes();
        for (int e = 0; e < eta2.Size(); ++e)
            if (attributes.Find(mesh.GetAttribute(e)) < 0) eta2(e) = 0.0;
    }
    // The largest error is taken over all processes, so each one applies the same threshold to its
    // own cells.
    double largest = eta2.Max();
    Parallel::GlobalMax(largest);
    // No positive error means there is nothing to refine; the negated form also stops on NaN.
    if (!(largest > 0.0)) return;
    double const fraction = refinement->getMarkingFraction();
    // A fraction of 1 marks the largest cells themselves.
    double const threshold = fraction * fraction * largest;
    // The estimates are squared, so the fraction is squared too. With a fraction of 0.5 and a
    // largest squared error of 4, the threshold is 0.25 * 4 = 1, which is half the largest error
    // of 2. The test for > 0 matters when the fraction is 0: cells zeroed by the region would
    // otherwise pass.
    for (int e = 0; e < eta2.Size(); ++e)
        if (eta2(e) > 0.0 && eta2(e) >= threshold) marks.Append(fem::Refinement(e));
}

// Marks the cells on both sides of faces across which the relative permeability jumps strongly. It
// needs no error estimate, only a permeability value per cell.
void TimeHarmonicMagneticModel::materialContrastRefinement(fem::Array<fem::Refinement>& marks) const {
    if (!feSpace) return;
    fem::Mesh& mesh = *feSpace->GetMesh();
    CffRelativeMagneticPermeabilityComplex::CffEngine const permeability(*this);
    // Evaluation needs a non-const engine, while this method is const; the engine is a local
    // object, so the cast touches nothing in the model.
    auto& engine = const_cast<CffRelativeMagneticPermeabilityComplex::CffEngine&>(permeability);
    // One sample stands for the whole cell: the first point of the order-1 rule for its shape. The
    // transformation must be set to that point before the engine reads it.
    auto cellValue = [&](int e) {
        fem::IsoparametricTransformation T;
        mesh.GetElementTransformation(e, &T);
        fem::IntegrationPoint const& ip = fem::IntRules.Get(mesh.GetElementGeometry(e), 1).IntPoint(0);
        T.SetIntPoint(&ip);
        return engine.evaluate(T, ip);
    };
    // The depth comes from the nonconforming refinement tree. A conforming mesh has none and
    // reports -1; there the generations take over the job of recognising split cells.
    auto depthOf = [&](int e) {
        if (mesh.Conforming() || !mesh.ncmesh) return -1;
        return mesh.ncmesh->GetElementDepth(e);
    };
    // A cell beyond the end of the generation list counts as never split.
    auto generationOf = [&](int e) {
        return e < static_cast<int>(bisectionGenerations.size())
                   ? bisectionGenerations[static_cast<std::size_t>(e)]
                   : 0;
    };
    // A bounded ordered list: equal keys keep their order of insertion, the smallest key leaves first.
    constexpr std::size_t capacity = 50000;
    std::multimap<double, int> selected;
    for (int f = 0; f < mesh.GetNumFaces(); ++f) {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        // A face with a cell on one side only has no contrast to measure.
        if (e1 < 0 || e2 < 0) continue;
        int const d = std::max(depthOf(e1), depthOf(e2));
        // Faces next to a cell that was already refined are skipped, so an interface is not
        // refined again at each pass.
        if (d > 0 || generationOf(e1) > 0 || generationOf(e2) > 0) continue;
        // The ratio is larger over smaller, so it does not depend on which side comes first and is
        // at least 1. A zero permeability on either side would divide by zero; it gives 0 instead,
        // which the lower limit below selects.
        double const a = cellValue(e1), b = cellValue(e2);
        double const c = (a == 0.0 || b == 0.0)
                             ? 0.0
                             : std::max(std::abs(a), std::abs(b)) / std::min(std::abs(a), std::abs(b));
        // After the check above, d is 0 on a nonconforming mesh and -1 on a conforming one, where
        // dividing by 2^-1 doubles the ratio. A ratio of 12 thus becomes 24 and is selected on a
        // conforming mesh, but stays 12 and is passed over on a nonconforming one.
        double const scaled = c / std::pow(2.0, d);
        if (!(scaled < 0.05 || scaled > 20.0)) continue;
        // Both neighbours are entered under the same key. A cell with several such faces is
        // entered once for each of them, and each entry counts towards the capacity.
        for (int e : {e1, e2}) {
            selected.emplace_hint(selected.upper_bound(scaled), scaled, e);
            // Dropping the first entry removes the weakest contrast, so a full list keeps the
            // strongest ones. Entries with key 0, from a zero permeability, are the first to go.
            if (selected.size() > capacity) selected.erase(selected.begin());
        }
    }
    // The marks come out in order of rising contrast.
    for (auto const& [contrast, e] : selected)
        marks.Append(fem::Refinement(e));
}

namespace {
/// Whether a constant tensor is a multiple of the identity.
bool thmIsotropic(FixedMatrix const& m) {
    // The deviation is measured against the largest entry, so the test works alike for very small
    // and very large tensors. Diagonal entries are compared with m(0, 0), the others with zero. A
    // diagonal of 1000, 1000, 1001 deviates by 1, far above 1e-12 * 1001, and fails. A tensor of
    // zeros passes, because 0 > 0 is false.
    double largest = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            largest = std::max(largest, std::abs(m(i, j)));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::abs(m(i, j) - (i == j ? m(0, 0) : 0.0)) > 1e-12 * largest) return false;
    return true;
}
} // namespace

// Gathers the problems found into one result instead of stopping at the first, so a user sees them
// together. Checks that need the mesh depend on context.topology, which may be null.
Validation TimeHarmonicMagneticModel::validate(ValidationContext const& context) const {
    Validation result;
    if (materials.empty())
        result.append(Validation::Error(fmt::format(
            "ModelManager: Model '{}' has no materials; add a material for every region of its marker.",
            modelName)));
    else
        result.append(Validators::validateMatchingDomains(marker, materials, modelName));
    // This is where a negative frequency given to a constructor comes to light, since the
    // constructors only require a finite number.
    if (!(frequency >= 0.0))
        result.append(Validation::Error(
            fmt::format("TimeHarmonicMagneticModel '{}': frequency must be non-negative (got {})", modelName,
                        frequency)));
    if (context.topology)
        result.append(Validators::validateMaterialClaims("TimeHarmonicMagneticModel", marker, materials));
    // A refinement marker must share at least one attribute with the model's domain, and that
    // attribute must have cells in the mesh. A marker on attribute 3 with a model on 1 and 2 is an
    // error.
    if (auto const& region = refinement->getRefinementMarker()) {
        bool matches = false;
        if (context.topology) {
            fem::Array<int> const& attributes = region->getAssociatedAttributes();
            fem::Array<int> const& domain = marker.getAssociatedAttributes();
            for (int k = 0; k < attributes.Size(); ++k)
                if (domain.Find(attributes[k]) >= 0 &&
                    context.topology->volumeElementCount(attributes[k]) > 0)
                    matches = true;
        } else {
            // Without a topology the cells cannot be counted, so the marker gets the benefit of
            // the doubt.
            matches = true;
        }
        if (!matches)
            result.append(Validation::Error(fmt::format("TimeHarmonicMagneticModel '{}': the refinement "
                                                        "marker ({}) matches no cell of the model's domain.",
                                                        modelName, Validators::describeMarker(*region))));
    }
    // T-Omega supports fewer material laws than the A formulation. The checks below turn away what
    // it cannot represent before a solve is tried.
    if (formulation == Formulation::TOmega)
        for (auto const& material : materials) {
            if (!material) continue;
            std::string_view const name = material->getName();
            // A B-H curve (MagneticPermeabilityMethodNonlinearIsotropic) takes its permeability from the
            // field's amplitude; another field-dependent reluctivity has no T-Omega form.
            auto const* saturableGeneral =
                dynamic_cast<TimeHarmonicMagneticGeneralMaterial const*>(material.get());
            if (material->hasFieldDependentReluctivity() &&
                !(saturableGeneral && dynamic_cast<MagneticPermeabilityMethodNonlinearIsotropic const*>(
                                          saturableGeneral->getPermeabilityMethod().get())))
                result.append(Validation::Error(fmt::format(
                    "Material '{}' of model '{}': a field-dependent reluctivity other than a B-H curve needs "
                    "the A formulation.",
                    name, modelName)));
            auto const* general = dynamic_cast<TimeHarmonicMagneticGeneralMaterial const*>(material.get());
            // The remaining checks look into the property methods of the general material; other
            // material types have none to inspect here.
            if (!general) continue;
            // Only a constant permeability tensor is examined. A tensor that is a multiple of the
            // identity passes, as it is the same as a scalar.
            if (auto const* tensor = dynamic_cast<MagneticPermeabilityPropertyMethodConstantTensor const*>(
                    general->getPermeabilityMethod().get());
                tensor && !thmIsotropic(tensor->getTensor()))
                result.append(Validation::Error(fmt::format(
                    "Material '{}' of model '{}': the T-Omega formulation takes an isotropic reluctivity (a "
                    "multiple of the identity); use the A formulation for an anisotropic material.",
                    name, modelName)));
            // From here on only the conductivity is examined, and it matters only where eddy
            // currents flow.
            if (!material->hasEddyCurrents()) continue;
            auto const* method = general->getConductivityMethod().get();
            // Starts as true, so a conductivity method other than the three tested below is
            // accepted without comment; its value cannot be read off here.
            bool positive = true;
            if (auto const* constant =
                    dynamic_cast<ElectricConductivityPropertyMethodConstant const*>(method))
                positive = constant->getValue() > 0.0;
            else if (dynamic_cast<ElectricConductivityPropertyMethodInsulating const*>(method))
                positive = false;
            else if (auto const* tensor =
                         dynamic_cast<ElectricConductivityPropertyMethodConstantTensor const*>(method)) {
                // For an isotropic tensor the first diagonal entry is the conductivity itself. An
                // anisotropic tensor gets its own error below, and may get the one about the sign
                // as well.
                positive = tensor->getTensor()(0, 0) > 0.0;
                if (!thmIsotropic(tensor->getTensor()))
                    result.append(Validation::Error(fmt::format(
                        "Material '{}' of model '{}': the T-Omega formulation takes an isotropic "
                        "conductivity (a "
                        "multiple of the identity); use the A formulation for an anisotropic conductor.",
                        name, modelName)));
            }
            if (!positive)
                result.append(Validation::Error(fmt::format("Material '{}' of model '{}': a conductor with "
                                                            "eddy currents needs a positive conductivity in "
                                                            "the T-Omega formulation.",
                                                            name, modelName)));
        }
    // Each condition receives the model too, so it can check itself against the formulation and
    // the materials.
    for (auto const& condition : conditions)
        if (condition) result.append(condition->validate(context, *this));
    // Each boundary condition states what the field does on its faces, and a surface impedance sets the
    // whole boundary term: two of them cannot meet there. An impedance models the conductor beyond the
    // region's boundary, which a face inside the region has not.
    result.append(Validators::validateExclusiveConditions(
        "TimeHarmonicMagneticModel", conditions,
        [](TimeHarmonicMagneticConditionTrait const& condition) -> Validators::FaceAction {
            // The roles decide which conditions exclude each other on a shared face. A condition
            // of none of these types returns an empty action and so claims no role.
            if (dynamic_cast<TangentialMagneticFieldBoundaryCondition const*>(&condition) ||
                dynamic_cast<TangentialMagneticFluxBoundaryCondition const*>(&condition) ||
                dynamic_cast<NormalMagneticFieldBoundaryCondition const*>(&condition))
                return {Validators::FaceRole::Trace, "the boundary field"};
            if (dynamic_cast<SurfaceImpedanceBoundaryCondition const*>(&condition))
                return {Validators::FaceRole::Flux, "a surface impedance"};
            return {};
        },
        context.topology));
    result.append(Validators::validateOnRegionBoundary(
        "TimeHarmonicMagneticModel", conditions, marker, context.topology,
        [](TimeHarmonicMagneticConditionTrait const& condition) {
            // Only the surface impedance is bound to the region's boundary; the other conditions
            // are not restricted by this check.
            return dynamic_cast<SurfaceImpedanceBoundaryCondition const*>(&condition) != nullptr;
        }));
    return result;
}

// ---- sources and contributions --------------------------------------------------------------------------

void TimeHarmonicMagneticModel::registerSource(SourceRegistration source) {
    // Adds a current source, or replaces the one with the same name, so the name acts as its key.
    // Both parts must be given; a purely real current still needs an engine for its imaginary
    // part.
    if (!source.real || !source.imag)
        throw std::invalid_argument(
            fmt::format("TimeHarmonicMagneticModel::registerSource: real and imaginary "
                        "current-source engines must be non-null (source '{}')",
                        source.name));
    bool replaced = false;
    for (auto& kept : sources)
        if (kept.name == source.name) {
            kept = source;
            replaced = true;
        }
    if (!replaced) sources.push_back(source);
    // The source is already stored at this point. If the forms cannot take it yet, registerForms()
    // picks it up from the list later; in T-Omega there is no forms manager to add it to.
    if (formulation != Formulation::A || !weakFormManager) return;
    if (replaced) {
        // The earlier form of that name must go: build every form again.
        Simulation* simulation = Simulation::currentOrNull();
        // Rebuilding goes through registerForms(), which asks for a model manager, and that is
        // found through the current simulation.
        ModelManager const* manager = simulation ? simulation->getModelManager() : nullptr;
        if (manager) registerForms(*manager, true);
        return;
    }
    // A new name needs no rebuild: its form is simply added to those already there.
    addSourceForm(sources.back());
}

// Expects an existing forms manager and does not test for it. registerForms() has fetched the
// manager before it calls this, and registerSource() returns early without one.
void TimeHarmonicMagneticModel::addSourceForm(SourceRegistration const& source) {
    weakFormManager->addForm<ComplexElectricCurrentDensitySourceForm>(source.marker, source.real,
                                                                      source.imag);
}

void TimeHarmonicMagneticModel::registerLinearSystemContribution(
    std::shared_ptr<LinearSystemContributionTrait const> const& contribution) {
    // The model passes itself along as well, because it is a linear-system contribution in its own
    // right and the shared helper needs to know which one is the owner.
    Electromagnetics::registerLinearSystemContribution(
        contributions, contribution, static_cast<LinearSystemContributionTrait const*>(this),
        "TimeHarmonicMagneticModel");
}

LinearSystemContributions TimeHarmonicMagneticModel::getActiveContributions() const {
    return activeLinearSystemContributions(contributions,
                                           static_cast<LinearSystemContributionTrait const*>(this));
}

// ---- accessors
// ------------------------------------------------------------------------------------------------

int TimeHarmonicMagneticModel::numberOfDofs() const {
    // Counts the unknowns of one space once, not separately for the real and the imaginary part.
    // In T-Omega that is the scalar potential's space; the current potential is not included.
    // Before initialization the count is 0.
    if (formulation == Formulation::A) return feSpace ? feSpace->GetTrueVSize() : 0;
    return scalarPotentialSpace ? scalarPotentialSpace->GetTrueVSize() : 0;
}

// Hands out a reference only when there is a manager; otherwise it throws, so callers need no null
// test of their own.
WeakFormManagerComplex& TimeHarmonicMagneticModel::getWeakFormManager() const {
    if (!weakFormManager)
        throw std::runtime_error(
            "TimeHarmonicMagneticModel: the weak-form manager exists only after the model is "
            "initialized in the A formulation.");
    return *weakFormManager;
}

// Takes the mesh from whichever space the formulation created, so the same call serves both.
fem::Mesh* TimeHarmonicMagneticModel::getMesh() const {
    if (feSpace) return feSpace->GetMesh();
    if (scalarPotentialSpace) return scalarPotentialSpace->GetMesh();
    throw std::runtime_error(
        "TimeHarmonicMagneticModel: the mesh is known only after the model is initialized.");
}

// Returns nothing when something drives the field, and otherwise a text naming what was looked
// for. The search stops at the first drive found: a source, then a foreign contribution, then an
// applied tangential field.
std::optional<std::string> TimeHarmonicMagneticModel::missingDrive() const {
    if (!sources.empty()) return std::nullopt;
    for (auto const& weak : contributions) {
        // Contributions are held weakly, so one whose owner is gone no longer counts as a drive.
        // The model may appear in its own list and must not count either, or an undriven model
        // would look driven.
        auto const contribution = weak.lock();
        if (contribution && contribution.get() != static_cast<LinearSystemContributionTrait const*>(this))
            return std::nullopt; // a coil's circuit
    }
    // Only this condition type counts as a drive; a model whose other conditions are the sole
    // input is still reported as undriven.
    for (auto const& condition : conditions)
        if (dynamic_cast<TangentialMagneticFieldBoundaryCondition const*>(condition.get()))
            return std::nullopt;
    return "no coil, no current source and no applied tangential magnetic field";
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
