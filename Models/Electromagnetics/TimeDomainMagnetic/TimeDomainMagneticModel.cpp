/*
 * Keeps the state of a transient magnetic field model and moves it through initialisation, time
 * steps, mesh changes, saving and validation, in one of two formulations. A uses one edge-element
 * field of the chosen order. T-Ω uses a nodal Ω of that order, joined by an order-1 edge field T
 * when eddy currents are on. Initialisation has to come before form registration, because it makes
 * the spaces, the fields and the weak-form manager that the forms are added to. Current sources
 * are kept in one list: A turns an entry into a load form at once, while T-Ω leaves it for the
 * next solve. Each formulation leaves the other's pointers null, which shared code relies on when
 * it skips null fields.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Core/Models/ModelState.hpp"
#include "Models/Electromagnetics/Common/LinearSystemContributionList.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/ClientServer/PropertiesPanel.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Models/Electromagnetics/Common/RegionSideFaces.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/NormalMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {

/// The loop bases of the T-Ω model as one field of the mesh change: they live on the space of T and are
/// interpolated with it (zero on a new mesh, where they are dropped anyway).
class LoopBasesOnTheMesh : public ostrel::MeshManagedField {
public:
    // Holds the caller's loop list by reference and the space by plain pointer, so an instance
    // must not outlive either. meshChange makes one on its stack for the length of a single
    // transfer. The space is null when the model has no T.
    LoopBasesOnTheMesh(std::vector<LoopDof>& loops, fem::FiniteElementSpace* space)
        : loops(loops), space(space) {}
    fem::FiniteElementSpace* meshManagedSpace() override { return space; }
    // Update carries a grid function's values through the latest change of its own space. A basis
    // that is missing or lives on another space is therefore left out, since that space has not
    // been through this change.
    void meshManagedUpdate() override {
        for (auto& loop : loops)
            if (loop.basis && loop.basis->FESpace() == space) loop.basis->Update();
    }
    void meshManagedZero() override {
        for (auto& loop : loops)
            if (loop.basis) *loop.basis = 0.0;
    }
    // The first loop's basis speaks for the whole list. With no loops, or a first loop without a
    // basis, the result is null.
    fem::GridFunction* meshManagedRealGridFunction() override {
        return loops.empty() ? nullptr : loops.front().basis.get();
    }
    ostrel::MeshChangeFieldPolicy& meshChangePolicy() override { return policy; }

private:
    std::vector<LoopDof>& loops;
    fem::FiniteElementSpace* space;
    ostrel::MeshChangeFieldPolicy policy;
};

bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<TimeDomainMagneticModel>(TimeDomainMagneticModel::className);

void checkOrder(int order) {
    if (order < 1)
        throw std::invalid_argument(fmt::format(
            "TimeDomainMagneticModel: order {} is out of range; expected an element order of 1 or more.",
            order));
}

// Declared noreturn so that the accessors can call it in a null check and go on to dereference the
// pointer in the next statement.
[[noreturn]] void notInitialized(std::string_view what) {
    throw std::runtime_error(
        fmt::format("TimeDomainMagneticModel: the {} exists only after the model is "
                    "initialized (add the model to the simulation and initialize it first).",
                    what));
}

// The cast of a null runner gives null, so a missing simulation, a simulation without a runner and
// a runner of another kind count alike as not unsteady.
bool hasUnsteadyRunner() {
    Simulation* simulation = Simulation::currentOrNull();
    return simulation && dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()) != nullptr;
}

// Entries are written in list order, each into a Properties object of its own. An entry without
// the serialization interface stops the save with an exception, because leaving it out silently
// would give a file that restores a different model.
template <class List>
nlohmann::json saveList(List const& list, std::string_view what) {
    nlohmann::json saved = nlohmann::json::array();
    for (auto const& entry : list) {
        auto const* persistent = dynamic_cast<SerializationTrait const*>(entry.get());
        if (!persistent)
            throw std::runtime_error(
                fmt::format("TimeDomainMagneticModel: {} '{}' cannot be saved.", what, entry->getName()));
        Properties child;
        persistent->save(child);
        saved.push_back(child.getJson());
    }
    return saved;
}

// Null on either side is accepted, so a caller need not ask which fields the active formulation
// made. The pairs passed in here share one space, so their value arrays have the same length.
void copyInto(GfVariable const* from, GfVariable* to) {
    if (from && to) to->getGridFunction() = from->getGridFunction();
}

void zero(GfVariable* variable) {
    if (variable) variable->getGridFunction() = 0.0;
}
} // namespace

// These texts are written under "Formulation" in a saved model and compared literally when it is
// restored, so a changed spelling makes existing files unreadable. "Unknown" is reached by a value
// cast from an integer that names neither enumerator.
std::string_view to_string(Formulation formulation) {
    switch (formulation) {
    case Formulation::A:
        return "A";
    case Formulation::TOmega:
        return "TOmega";
    }
    return "Unknown";
}

// ---- construction and persistence ----------------------------------------------------------------------

TimeDomainMagneticModel::TimeDomainMagneticModel(Marker const& marker, int order,
                                                 bool doMagnetostaticInitialization, bool addRegularization,
                                                 Formulation formulation)
    : SerializableObject(className), marker(marker), order(order),
      doMagnetostaticInitialization(doMagnetostaticInitialization), addRegularization(addRegularization),
      formulation(formulation), solver(std::make_shared<TimeDomainMagneticSolver>()),
      refinement(std::make_unique<TimeDomainMagneticRefinement>(*this)) {
    checkOrder(order);
    Validators::requireVolumeRegion("TimeDomainMagneticModel", marker);
    // An enum variable can carry a number that names no enumerator. Such a value has to stop here,
    // because initialize treats whatever is not T-Ω as A while the accessors compare with A
    // exactly, and the two would then disagree.
    if (formulation != Formulation::A && formulation != Formulation::TOmega)
        throw std::invalid_argument(
            fmt::format("TimeDomainMagneticModel: formulation {} is unknown; expected A or "
                        "TOmega.",
                        static_cast<int>(formulation)));
}

// Restores settings, materials and conditions but no spaces or field values, so the model still
// has to be initialised before its fields can be used. Order, marker and formulation are checked
// on reading, before the materials and conditions are added.
TimeDomainMagneticModel::TimeDomainMagneticModel(Properties const& properties)
    : SerializableObject(className), marker(Where::Volume, false) {
    properties.load(order, "Order");
    checkOrder(order);
    properties.load(marker, "Marker");
    Validators::requireVolumeRegion("TimeDomainMagneticModel", marker);
    properties.load(doMagnetostaticInitialization, "DoMagnetostaticInitialization");
    properties.load(addRegularization, "AddRegularization");
    std::string text;
    properties.load(text, "Formulation");
    if (text == "A")
        formulation = Formulation::A;
    else if (text == "TOmega")
        formulation = Formulation::TOmega;
    else
        throw std::runtime_error(fmt::format("TimeDomainMagneticModel: unknown \"Formulation\" '{}' in the "
                                             "saved model; expected \"A\" or \"TOmega\".",
                                             text));
    // A model saved without solver settings has a null under this key, and the check below turns
    // that into an error at load time, ahead of the first solve.
    Serialization::restore(properties, solver, "Solver");
    if (!solver)
        throw std::runtime_error(
            "TimeDomainMagneticModel: the saved model has a null \"Solver\"; expected the "
            "saved settings of an electromagnetic.TimeDomainMagneticSolver.");
    addMaterials(Serialization::restoreList<TimeDomainMagneticMaterialTrait>(properties, "Materials"));
    addConditions(Serialization::restoreList<TimeDomainMagneticConditionTrait>(properties, "Conditions"));
    refinement = std::make_unique<TimeDomainMagneticRefinement>(*this);
    // The marking fraction decides what an adaptive refinement refines; files written before it was saved
    // load with the default.
    if (properties.hasKey("MarkingFraction")) {
        double fraction = 0.0;
        properties.load(fraction, "MarkingFraction");
        refinement->setMarkingFraction(fraction);
    }
    if (properties.hasKey("NonlinearTolerance")) {
        double tolerance = 0.0;
        properties.load(tolerance, "NonlinearTolerance");
        setNonlinearTolerance(tolerance);
    }
}

TimeDomainMagneticModel::~TimeDomainMagneticModel() = default;

// Both values are read into locals and the order is checked before either member is assigned, so a
// refused order leaves the model as it was. Spaces that exist already keep their old order, since
// the new one is used when initialize builds them again.
void TimeDomainMagneticModel::load(Properties const& properties) {
    int newOrder = order;
    bool newInitialization = doMagnetostaticInitialization;
    properties.load(newOrder, "Order");
    properties.load(newInitialization, "DoMagnetostaticInitialization");
    checkOrder(newOrder);
    order = newOrder;
    doMagnetostaticInitialization = newInitialization;
}

// The keys have to match those read by the constructor from Properties. Settings are stored here,
// while the field values and the iteration's history are listed by describeState.
void TimeDomainMagneticModel::save(Properties& properties) const {
    properties.save("Name", std::string(getName()));
    properties.save("ClassName", getClassName());
    properties.save("Order", order);
    properties.save("Marker", marker);
    properties.save("DoMagnetostaticInitialization", doMagnetostaticInitialization);
    properties.save("AddRegularization", addRegularization);
    properties.save("Formulation", std::string(to_string(formulation)));
    properties.save("Conditions", saveList(conditions, "condition"));
    properties.save("Materials", saveList(materials, "material"));
    if (solver)
        properties.save("Solver", *solver);
    else
        properties.save("Solver", nlohmann::json(nullptr));
    if (refinement) properties.save("MarkingFraction", refinement->getMarkingFraction());
    properties.save("NonlinearTolerance", nonlinearTolerance);
    ClientServerObject::save(properties);
}

// The second argument of each label is a property key. "DoMagnetostaticInitialization" and "Order"
// are the two keys that load reads back, so renaming one here without changing it there breaks the
// link between the panel and the model.
PropertiesPanel TimeDomainMagneticModel::getPropertiesPanel() const {
    PropertiesPanel panel("Time-Domain Magnetic Model");
    panel.addWidget(TextWidgetElement().setLabel("Time-Domain Magnetic", "Name"));
    panel.addWidget(
        ToggleWidgetElement().setLabel("Magnetostatic Initialization", "DoMagnetostaticInitialization"));
    panel.addWidget(NumberWidgetElement().setLabel("Element Order", "Order"));
    return panel;
}

// ---- life cycle
// --------------------------------------------------------------------------------------------

bool TimeDomainMagneticModel::initialize(Domain const& domain) {
    Logger::log(Verbosity::DEBUG, "Initializing TimeDomainMagneticModel ({})", to_string(formulation));
    // The mesh and its dimension are checked before the first reset below, so a refused domain
    // leaves an earlier initialisation in place.
    Mesh const* mesh = domain.getMesh();
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error(
            "TimeDomainMagneticModel: the domain holds no mesh; load a mesh before initializing.");
    fem::Mesh* fmesh = mesh->getParMesh();
    int const dimension = fmesh->Dimension();
    if (dimension != 3)
        throw std::runtime_error(fmt::format("{} needs a three-dimensional mesh; the mesh is {}-dimensional.",
                                             modelName, dimension));
    // Everything of an earlier initialisation is replaced; the variables refer to their spaces.
    weakFormManager.reset();
    magneticVectorPotential.reset();
    magneticVectorPotentialOld.reset();
    magneticScalarPotential.reset();
    magneticScalarPotentialOld.reset();
    currentVectorPotential.reset();
    currentVectorPotentialOld.reset();
    feSpace.reset();
    omegaFeSpace.reset();
    currentVectorPotentialFeSpace.reset();
    eddyCurrentsActive = false;
    outsideRegion.reset();
    restartDamping();
    circuitRowsMet = false;
    // A's sources are forms of the weak-form manager made below: they come again with the coils' forms.
    // T-Omega builds its impressed fields from the kept sources at the next solve.
    if (formulation == Formulation::A) registeredSources.clear();
    impressedSourceFields.clear();
    carriedSourceFields.clear();
    sourceFormsRegistered = false;
    impressedSourceTime.reset();
    loopDofs.clear();
    loopsBuilt = false;
    carriedLoopCurrents.clear();
    // The projections, the matrix and the solver set-ups dropped from here on belong to the dof
    // numbering of the spaces just released. Kept, they would be applied to vectors of the new
    // spaces with another length or order.
    assemblyProjectionCache = nullptr;
    transferProjectionCache = nullptr;
    cachedMatrix.reset();
    amsCache.reset();
    highOrderAccelerator.reset();

    MeshFieldManager::create<Common::VarEddyCurrentSuppression>(*mesh, 0.0);

    if (formulation == Formulation::TOmega) {
        omegaFeSpace = std::make_shared<FeSpaceHOne>(fmesh, order, dimension, 1, 1, 0);
        magneticScalarPotential = std::make_unique<GfMagneticScalarPotential>(*omegaFeSpace);
        // Eddy currents need both a conductive material and an unsteady runner. A copper block
        // under a steady runner leaves the flag false, and the model then has Ω alone. The choice
        // is made here and fixes the number of fields, so adding a conductor or changing the
        // runner later takes effect at the next initialisation.
        for (auto const& material : materials)
            if (material->isConductive()) {
                eddyCurrentsActive = hasUnsteadyRunner();
                break;
            }
        std::vector<WeakFormManager::FieldDefinition> fields;
        // The position in this list is the field's index in the weak-form manager. Ω is field 0,
        // which registerOutsideDiagonal uses, and T is field 1, which
        // registerHeldCurrentPotentialForm uses, so the order of the two push_back calls matters.
        fields.push_back({omegaFeSpace.get(), MatrixType::SymmetricPositiveDefinite, false, false});
        if (eddyCurrentsActive) {
            // T is of order 1 whatever the model's order is. With order 3, for example, Ω is cubic
            // while T keeps the lowest-order edge elements.
            currentVectorPotentialFeSpace = std::make_shared<FeSpaceHCurl>(fmesh, 1, dimension, 1, 0);
            currentVectorPotential =
                std::make_unique<GfCurrentVectorPotential>(*currentVectorPotentialFeSpace);
            currentVectorPotentialOld =
                std::make_unique<GfCurrentVectorPotentialOld>(*currentVectorPotentialFeSpace);
            magneticScalarPotentialOld = std::make_unique<GfMagneticScalarPotential>(*omegaFeSpace);
            fields.push_back(
                {currentVectorPotentialFeSpace.get(), MatrixType::SymmetricPositiveDefinite, false, false});
        }
        weakFormManager = std::make_unique<WeakFormManager>(fields, AssemblyType::Legacy);
    } else {
        feSpace = std::make_shared<FeSpaceHCurl>(fmesh, order, dimension, 1, 0);
        weakFormManager = std::make_unique<WeakFormManager>(*feSpace, AssemblyType::Legacy, false,
                                                            MatrixType::SymmetricPositiveDefinite, false);
        // Entries that are exactly zero have to stay stored in the matrix, because the zero mass
        // outside the region exists just to provide diagonal entries there.
        weakFormManager->getField(0).setSkipZeros(false);
        // The block solve forms the system matrix itself (solve() sets this switch before every solve).
        weakFormManager->getField(0).setSkipBilinearFormAssembly(true);
        MeshFieldManager::create<Common::VarEddyCurrentSuppression>(*mesh, 0.0);
        magneticVectorPotential = std::make_unique<GfMagneticVectorPotential>(*feSpace);
        magneticVectorPotentialOld = std::make_unique<GfMagneticVectorPotentialOld>(*feSpace);
        // The policy belongs to the variable, so it has to be set again whenever the variables are
        // made anew. Both fields need it: with the previous A handled differently from A, their
        // difference over a step would contain a jump made by the remesh. The casts give the two
        // different types a common pointer type for the list.
        for (GfVariable* field : {static_cast<GfVariable*>(magneticVectorPotential.get()),
                                  static_cast<GfVariable*>(magneticVectorPotentialOld.get())})
            field->meshChangePolicy().set(MeshChangeEvent::PartialReplace,
                                          MeshChangeAction::SubdomainTransfer);
    }
    return true;
}

// T-Ω adds its materials' forms and the two zero masses that hold dofs, while A goes through
// addVectorPotentialForms, which also brings in the conditions. The model must be initialised,
// since getWeakFormManager throws otherwise.
void TimeDomainMagneticModel::registerForms(ModelManager const&, bool reRegistration) {
    WeakFormManager& forms = getWeakFormManager();
    if (formulation == Formulation::TOmega) {
        // Remembers which kind of tangent the material forms below were registered with, so that a
        // later change of that choice can be told from the forms in place.
        eddyFormsNewton = usesEddyNewtonTangent();
        for (auto const& material : materials)
            material->registerWeakForms(*this, forms, false);
        registerHeldCurrentPotentialForm();
        registerOutsideDiagonal();
        return;
    }
    // The magnetostatic variant is used for the first registration alone. With the option on, a
    // first call sets this to true and a call with reRegistration sets it to false, which brings
    // in the transient forms. It is a member because registerCircuitSource may have to rebuild the
    // same variant later.
    magnetostaticFormsActive = doMagnetostaticInitialization && !reRegistration;
    addVectorPotentialForms();
}

void TimeDomainMagneticModel::registerOutsideDiagonal() {
    // The dofs of A (T-Ω: of Ω) outside a region that is part of the mesh are held by the solve, which needs
    // their diagonal entries: a zero mass over the elements outside gives them and adds nothing to the
    // region's equations.
    fem::FiniteElementSpace const* space =
        feSpace ? static_cast<fem::FiniteElementSpace const*>(feSpace.get())
                : static_cast<fem::FiniteElementSpace const*>(omegaFeSpace.get());
    if (marker.isEverywhere() || !space || !weakFormManager) return;
    // With mesh attributes 1, 2 and 3 and a marker over 1 and 2, this list becomes {3}. When the
    // marker covers the attributes of the mesh the list stays empty and no form is added.
    std::vector<int> outside;
    for (int attribute : space->GetMesh()->attributes)
        if (!marker.contains(attribute)) outside.push_back(attribute);
    if (outside.empty()) return;
    auto const zero =
        std::shared_ptr<fem::Coefficient const>(std::make_shared<CffConstantScalar::CffEngine const>(0.0));
    WeakFormField& field = getWeakFormManager().getField(0);
    if (formulation == Formulation::A) {
        using VectorMass = ostrel::Core::WeakForms::GeneralBilinearForm<
            ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA, 0, false>;
        field.addForm<VectorMass>("TimeDomainMagneticModel::HeldOutsideRegion",
                                  Marker(Where::Volume, outside), WeakFormManager::Flags::None, zero);
    } else {
        using Mass =
            ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::MassIntegratorFA, 0,
                                                         false>;
        field.addForm<Mass>("TimeDomainMagneticModel::HeldOutsideRegion", Marker(Where::Volume, outside),
                            WeakFormManager::Flags::None, zero);
    }
}

// The formulation is read off from which space exists. Before initialisation neither does, and the
// static empty array gives the returned reference something to refer to.
fem::Array<int> const& TimeDomainMagneticModel::heldOutsideRegion() const {
    if (feSpace) return outsideRegion.get(*feSpace, marker);
    if (omegaFeSpace) return outsideRegion.get(*omegaFeSpace, marker);
    static fem::Array<int> const none;
    return none;
}

// Finds the lowest dof that is not held by walking along the held list for as long as it counts 0,
// 1, 2 and so on, which needs the list in ascending order. Held dofs {0, 1, 2, 5} give 3, while
// {1, 2} or an empty list give 0. If the whole space is held, the result equals the number of dofs
// and is not a valid index.
int TimeDomainMagneticModel::firstDofInRegion() const {
    fem::Array<int> const& held = heldOutsideRegion();
    int dof = 0;
    for (int k = 0; k < held.Size() && held[k] == dof; ++k)
        ++dof;
    return dof;
}

// Spaces, field values and impressed fields survive this call. What goes is the forms and the list
// of sources, so both the model's forms and those of the coils have to be registered again before
// the next assembly.
void TimeDomainMagneticModel::clearForms() {
    // The coils register their sources again with their forms; the impressed fields stay for them.
    registeredSources.clear();
    sourceFormsRegistered = false;
    resetAllForms();
}

// Does nothing unless T exists as field 1, which is the case when eddy currents were active at
// initialisation.
void TimeDomainMagneticModel::registerHeldCurrentPotentialForm() {
    if (!weakFormManager || weakFormManager->numberOfFields() < 2) return;
    // T is held outside the conductors, where no material adds a form: a zero mass over the whole region
    // gives those rows the diagonal entry that holding a dof needs.
    using VectorMass = ostrel::Core::WeakForms::GeneralBilinearForm<
        ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA, 0, false>;
    WeakFormField& field = weakFormManager->getField(1);
    // Without this the zero-valued entries of the form below could be dropped from the matrix, and
    // the rows of T outside the conductors would have no diagonal to hold them by.
    field.setSkipZeros(false);
    field.addForm<VectorMass>(
        "TimeDomainMagneticModel::HeldCurrentVectorPotential", Marker(Where::Volume, true),
        WeakFormManager::Flags::None,
        std::shared_ptr<fem::Coefficient const>(std::make_shared<CffConstantScalar::CffEngine const>(0.0)));
}

// The coupling blocks between fields are kept by the manager and not by the single fields, so
// resetting the fields alone would leave them behind.
void TimeDomainMagneticModel::resetAllForms() {
    if (!weakFormManager) return;
    for (int k = 0; k < weakFormManager->numberOfFields(); ++k)
        weakFormManager->getField(k).resetForms();
    weakFormManager->clearCouplingBlocks();
}

// Makes the current state the previous one, so it has to run once per step and before the new
// step's solve overwrites the current values. A second call in the same step would make the two
// states equal and remove the time derivative. The two arguments are not used.
void TimeDomainMagneticModel::updateTimeStep(double, double) {
    if (formulation == Formulation::A) {
        copyInto(magneticVectorPotential.get(), magneticVectorPotentialOld.get());
        circuitRowsMet = false;
    } else {
        // Each step's iteration starts undamped: compared with the last correction of the step before, a
        // growing source (a current rising as t²) was damped to a quarter step, and with one inner iteration
        // per step the field ended 1.9 and 2.6 times too energetic at the second and third steps.
        restartDamping();
        for (auto const& source : impressedSourceFields)
            source->storePrevious();
        // Slot 0 is the current field and slot 1 the previous one, as in describeState. Values
        // that still wait for their impressed fields to be built have to move along with the step
        // too, or they would be handed over one step late.
        for (auto& carried : carriedSourceFields)
            carried[1] = carried[0];
        if (eddyCurrentsActive) {
            copyInto(currentVectorPotential.get(), currentVectorPotentialOld.get());
            copyInto(magneticScalarPotential.get(), magneticScalarPotentialOld.get());
        }
    }
}

// Returns the solution to zero while spaces, forms, registered sources and loop bases stay, so a
// new run can start without another initialisation. Fields of the other formulation are null and
// are skipped by the helper.
void TimeDomainMagneticModel::reset() {
    lastChange.reset();
    circuitRowsMet = false;
    restartDamping();
    zero(magneticVectorPotential.get());
    zero(magneticVectorPotentialOld.get());
    zero(magneticScalarPotential.get());
    zero(currentVectorPotential.get());
    zero(currentVectorPotentialOld.get());
    zero(magneticScalarPotentialOld.get());
    for (LoopDof& loop : loopDofs)
        loop.current = 0.0;
    impressedSourceTime.reset();
}

// A norm cannot be negative, so −1 is distinct from the norm of a real correction and marks that
// there is none to compare with yet. The factor 1 means an undamped step.
void TimeDomainMagneticModel::restartDamping() {
    // The T-Omega damping compares each correction with the one before: a correction of another mesh or
    // of an earlier run says nothing about this one (a refined run took a quarter of its first step and
    // ended a factor eight from a fresh run on the refined mesh).
    previousCorrectionNorm = -1.0;
    dampingFactor = 1.0;
}

// ---- mesh change, refinement, validation ----------------------------------------------------------------

void TimeDomainMagneticModel::checkMeshChange(MeshChangeEvent event) const {
    // The A formulation sets a sub-domain transfer as the policy of its two fields in initialize.
    // The T-Ω fields get no such policy, so this event is refused before their values are touched.
    if (formulation == Formulation::TOmega && event == MeshChangeEvent::PartialReplace)
        throw std::runtime_error("TimeDomainMagneticModel: PARTIAL_REPLACE mesh change not yet supported in "
                                 "Magnetic (T-Ω) formulation.");
}

// Lists what a run needs to go on from a stored state. The entries are given as pairs of a reading
// and a writing callback that capture this model, so the description must not be used after the
// model is gone. Fields that the active formulation did not make are left out.
void TimeDomainMagneticModel::describeState(ostrel::ModelState& state) {
    auto const listed = [&state](char const* name, auto const& variable) {
        if (variable) state.field(name, variable->getGridFunction());
    };
    listed("magnetic vector potential", magneticVectorPotential);
    listed("previous-step magnetic vector potential", magneticVectorPotentialOld);
    listed("magnetic scalar potential", magneticScalarPotential);
    listed("previous-step magnetic scalar potential", magneticScalarPotentialOld);
    listed("current vector potential", currentVectorPotential);
    listed("previous-step current vector potential", currentVectorPotentialOld);
    // T-Omega's impressed fields, T0 and the previous step's (a voltage-driven winding's field also carries
    // its current): kept by the fields once built, else carried until the next solve builds them (a load
    // restores the state before that).
    std::size_t const sources =
        formulation == Formulation::TOmega
            ? std::max({impressedSourceFields.size(), registeredSources.size(), carriedSourceFields.size()})
            : impressedSourceFields.size();
    // Which of the three lists is filled depends on the moment, hence the largest size for T-Ω.
    // After two coils have registered but before the first solve the sizes are 0, 2 and 0, and two
    // sources with a current and a previous entry each are listed, four in total.
    for (std::size_t k = 0; k < sources; ++k)
        for (int const which : {0, 1}) {
            // The field is looked up again at each call and not captured as a pointer, because the
            // impressed fields may be built or dropped between the description and its use. Null
            // means there is no such field at present.
            auto const grid = [this, k, which]() -> fem::GridFunction* {
                if (k >= impressedSourceFields.size()) return nullptr;
                auto const& source = *impressedSourceFields[k];
                return (which == 0 ? source.getSourceField() : source.getPreviousSourceField()).get();
            };
            state.optionalList(
                fmt::format("{}impressed source {}", which == 0 ? "" : "previous-step ", k),
                [this, k, which, grid] {
                    // A built field has precedence over carried values, since the carried ones are
                    // no longer kept up to date by a solve. With neither present the empty list
                    // says that there is no value.
                    if (fem::GridFunction const* values = grid())
                        return std::vector<double>(values->GetData(), values->GetData() + values->Size());
                    return k < carriedSourceFields.size() ? carriedSourceFields[k][which]
                                                          : std::vector<double>{};
                },
                [this, k, which, grid](std::vector<double> const& in) {
                    fem::GridFunction* values = grid();
                    // Values are copied directly only if their number fits the field. Otherwise
                    // they fall through to the carried list, where they stay until impressed
                    // fields are built.
                    if (values && in.size() == static_cast<std::size_t>(values->Size())) {
                        std::copy(in.begin(), in.end(), values->GetData());
                        return;
                    }
                    // Sources may arrive in an order that leaves gaps. For k = 2 and a list of one
                    // entry the size becomes 3, and the skipped entry holds two empty vectors
                    // until its own values come in.
                    if (carriedSourceFields.size() <= k) carriedSourceFields.resize(k + 1);
                    carriedSourceFields[k][which] = in;
                });
        }
    // The current of each conducting loop (T-Omega with eddy currents): kept by the loops once they are
    // built, else carried until they are.
    state.list(
        "loop currents",
        [this] {
            if (!loopsBuilt) return carriedLoopCurrents;
            std::vector<double> currents;
            for (LoopDof const& loop : loopDofs)
                currents.push_back(loop.current);
            return currents;
        },
        [this](std::vector<double> const& in) {
            // The currents are matched to the loops by position, so they can be assigned only when
            // both counts agree.
            if (loopsBuilt && in.size() == loopDofs.size()) {
                for (std::size_t k = 0; k < in.size(); ++k)
                    loopDofs[k].current = in[k];
            } else {
                carriedLoopCurrents = in;
            }
        });
    // A missing change is written as an empty list and read back as an empty optional, which keeps
    // "not computed yet" apart from a change of exactly zero.
    state.optionalNumber(
        "last change",
        [this] { return lastChange ? std::vector<double>{*lastChange} : std::vector<double>{}; },
        [this](std::vector<double> const& in) {
            lastChange = in.empty() ? std::nullopt : std::optional<double>(in[0]);
        });
    // The damping history belongs to the state because the next correction is compared with the
    // previous one. Without it a resumed run could take steps of another size than the
    // uninterrupted run.
    state.number("previous correction norm", previousCorrectionNorm);
    state.number("damping factor", dampingFactor);
}

// Carries the fields to the new mesh and drops whatever was built for the old one. The order
// matters: the solver data go first, then the spaces and fields are transferred, and the weak-form
// fields are updated last because they are sized by the changed spaces. Damping and the last
// change start afresh in both formulations.
void TimeDomainMagneticModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context) {
    lastChange.reset();
    restartDamping();
    // The circuits' rows on the new mesh are met only by a full step.
    circuitRowsMet = false;
    if (formulation == Formulation::TOmega && omegaFeSpace) checkMeshChange(event);
    cachedMatrix.reset();
    if (formulation == Formulation::TOmega) {
        if (!omegaFeSpace) return;
        assemblyProjectionCache = nullptr;
        transferProjectionCache = nullptr;
        // Ω and T with their previous values are interpolated on refinement and rebalancing and restart from
        // zero on a new mesh.
        // The loop bases follow T: a refined cut would split T into another T' and loop part than the one
        // the step before found, and the carried state would no longer match the field.
        LoopBasesOnTheMesh bases(loopDofs, currentVectorPotentialFeSpace.get());
        // The loop bases are handed over together with T because they live on its space and must
        // pass through the same update. Without eddy currents Ω is the sole field, and the others
        // in the first list are null.
        if (eddyCurrentsActive)
            ostrel::applyMeshChange(event, context,
                                    {magneticScalarPotential.get(), magneticScalarPotentialOld.get(),
                                     currentVectorPotential.get(), currentVectorPotentialOld.get(), &bases});
        else
            ostrel::applyMeshChange(event, context, {magneticScalarPotential.get()});
        for (int k = 0; k < weakFormManager->numberOfFields(); ++k)
            weakFormManager->getField(k).update();
        // Refined or rebalanced, the loops keep their interpolated bases (the same fields) and their
        // currents; on a new mesh they are found again at the next eddy solve. The impressed fields form
        // their cuts and operators again, keeping their values where the mesh was refined.
        bool const interpolate = event == MeshChangeEvent::Refine || event == MeshChangeEvent::Rebalance;
        carriedLoopCurrents.clear();
        // Three cases meet here. Refined with eddy currents, the loops stay as they are and
        // nothing is carried. Refined without them, the loops go and their currents are carried.
        // On a new mesh the loops go as well, and the carried currents are cleared further down,
        // since the fields restart from zero.
        if (!interpolate || !eddyCurrentsActive) {
            for (LoopDof const& loop : loopDofs)
                carriedLoopCurrents.push_back(loop.current);
            loopDofs.clear();
            loopsBuilt = false;
        }
        if (interpolate) {
            for (auto const& source : impressedSourceFields)
                source->meshChanged(true);
        } else {
            // The list of registered sources is left alone, so the impressed fields can be built
            // again from it on the new mesh. The carried values go too, because they are numbered
            // by the dofs of the old one.
            impressedSourceFields.clear();
            carriedSourceFields.clear();
            carriedLoopCurrents.clear();
        }
        impressedSourceTime.reset();
        sourceFormsRegistered = false;
        return;
    }
    if (!feSpace) return;
    assemblyProjectionCache = nullptr;
    transferProjectionCache = nullptr;
    amsCache.reset();
    highOrderAccelerator.reset();
    // This cache is reached through a free function and is not a member of the model, so dropping
    // the members above does not empty it.
    ostrel::Core::WeakForms::FastIntegrators::clearCache();
    // A and previous A: interpolated on refinement and rebalancing, zero on a new mesh, carried over by the
    // sub-domain transfer after a partial remesh (their policies, set when they were made).
    ostrel::applyMeshChange(event, context,
                            {magneticVectorPotential.get(), magneticVectorPotentialOld.get()});
    if (event == MeshChangeEvent::Refine || event == MeshChangeEvent::Rebalance) {
        // Refinement interpolates the two sides of a tied interface separately, so their values
        // need not agree afterwards. The cache was emptied above, which makes this projection one
        // of the updated space and not of the old numbering. With nothing tied the result is null
        // and the fields stay as interpolated.
        if (auto projection = transferProjectionCache.getOrBuild(conditions, *feSpace)) {
            // Tied dofs equal their partners exactly on the new mesh.
            for (GfVariable* field : {static_cast<GfVariable*>(magneticVectorPotential.get()),
                                      static_cast<GfVariable*>(magneticVectorPotentialOld.get())}) {
                fem::Vector full;
                field->getGridFunction().GetTrueDofs(full);
                fem::Vector compact;
                // The compact vector has the tied dofs folded together, so lifting it again writes
                // matching values to both partners. The detour through true dofs is needed because
                // the projection works on them and not on the grid function's local values.
                projection->packCompact(full, compact);
                projection->liftCompact(compact, full);
                field->getGridFunction().SetFromTrueDofs(full);
            }
        }
    }
    weakFormManager->getField(0).update();
}

// The fraction passed on is the one stored as "MarkingFraction" in a saved model, so a restored
// model marks by the same rule.
void TimeDomainMagneticModel::meshRefinement(fem::Array<fem::Refinement>& marks) const {
    TimeDomainMagneticRefinement::mark(getRefinement().computeElementErrorsSquared(),
                                       getRefinement().getMarkingFraction(), marks);
}

// Findings are appended and the checks go on, so a user sees the problems of a set-up together and
// not one per attempt. The mesh-dependent claims check runs only when the context brings a
// topology.
Validation TimeDomainMagneticModel::validate(ValidationContext const& context) const {
    Validation result;
    if (materials.empty())
        result.append(Validation::Error(fmt::format(
            "ModelManager: Model '{}' has no materials; add a material for every region of its marker.",
            modelName)));
    else
        result.append(Validators::validateMatchingDomains(marker, materials, modelName));
    if (context.topology)
        result.append(Validators::validateMaterialClaims("TimeDomainMagneticModel", marker, materials));
    // Each boundary condition states what the field does on its faces: two of them cannot meet there.
    result.append(Validators::validateExclusiveConditions(
        "TimeDomainMagneticModel", conditions,
        [](TimeDomainMagneticConditionTrait const& condition) -> std::string_view {
            // The three condition types share one key because they fix the same quantity, so a
            // tangential field and a tangential flux on the same face clash just as two tangential
            // fields do.
            bool const states = dynamic_cast<TangentialMagneticFieldBoundaryCondition const*>(&condition) ||
                                dynamic_cast<TangentialMagneticFluxBoundaryCondition const*>(&condition) ||
                                dynamic_cast<NormalMagneticFieldBoundaryCondition const*>(&condition);
            return states ? "the boundary field" : "";
        },
        context.topology));
    for (auto const& condition : conditions)
        if (!condition->appliesToFormulation(formulation))
            result.append(
                Validation::Error(fmt::format("Condition '{}' is not applicable to the {} formulation of "
                                              "model '{}'.",
                                              condition->getName(), to_string(formulation), modelName)));
    // T-Ω carries one resistivity per point in the curl-curl term of T: a conductor whose conductivity is a
    // constant tensor that is not a multiple of the identity would be computed with its first entry alone.
    if (formulation == Formulation::TOmega)
        for (auto const& material : materials) {
            auto const* general = dynamic_cast<TimeDomainMagneticGeneralMaterial const*>(material.get());
            // Materials of other classes and those that do not conduct are passed over, and so are
            // conductivities given in another way than as a constant tensor. The error below is
            // thus limited to tensors whose entries are known before the solve.
            if (!general || !general->isConductive()) continue;
            auto const* tensor = dynamic_cast<ElectricConductivityPropertyMethodConstantTensor const*>(
                general->getConductivityMethod().get());
            if (!tensor) continue;
            FixedMatrix const& sigma = tensor->getTensor();
            // The largest entry sets the scale of the comparison, so the test does not depend on
            // the size of the conductivity. For diag(6e7, 6e7, 1e7) the limit is 1e-12 · 6e7 =
            // 6e-5, and the last entry differs from the first by 5e7, so the tensor is refused.
            // Off-diagonal entries are compared with zero.
            double largest = 0.0;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    largest = std::max(largest, std::abs(sigma(i, j)));
            bool isotropic = true;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    if (std::abs(sigma(i, j) - (i == j ? sigma(0, 0) : 0.0)) > 1e-12 * largest)
                        isotropic = false;
            if (!isotropic)
                result.append(Validation::Error(fmt::format(
                    "Material '{}' of model '{}': the T-Ω formulation takes an isotropic conductivity (a "
                    "multiple "
                    "of the identity); its conductivity tensor is not one. Use the A formulation for an "
                    "anisotropic conductor.",
                    general->getName(), modelName)));
        }
    result.append(Validators::validateEach(conditions, context));
    // In A a tangential field is a load on the region's boundary, acting from the model's side: a face with
    // the region on both sides, or on neither, is refused.
    if (formulation == Formulation::A)
        for (auto const& condition : conditions)
            if (dynamic_cast<TangentialMagneticFieldBoundaryCondition const*>(condition.get()))
                result.append(Common::regionBoundaryIssues("TangentialMagneticFieldBoundaryCondition",
                                                           condition->getName(), condition->getMarker(),
                                                           marker));
    return result;
}

// ---- sources and contributions --------------------------------------------------------------------------

void TimeDomainMagneticModel::registerSource(std::string_view name, Marker const& where,
                                             std::shared_ptr<fem::VectorCoefficient const> coefficient) {
    // A source without a circuit takes the same path as one with a circuit, so the rules for
    // repeated names hold for both.
    registerCircuitSource(name, where, std::move(coefficient), nullptr);
}

// The name is the key, and the list holds at most one entry for it. In T-Ω a source may be
// registered before initialisation because it is merely stored, whereas in A the weak-form manager
// must already exist for the load form.
void TimeDomainMagneticModel::registerCircuitSource(std::string_view name, Marker const& where,
                                                    std::shared_ptr<fem::VectorCoefficient const> coefficient,
                                                    std::shared_ptr<TOmegaCircuit> circuit) {
    if (circuit && formulation != Formulation::TOmega)
        throw std::invalid_argument(
            fmt::format("TimeDomainMagneticModel::registerCircuitSource: winding '{}': "
                        "the A formulation takes its circuit as a block of its own.",
                        name));
    if (!coefficient)
        throw std::invalid_argument(fmt::format(
            "TimeDomainMagneticModel::registerSource: source '{}' has no current density (null).", name));
    // A coil registers its sources with every registration of its forms: the same source again (same name,
    // same current density) is the one already kept; a new current density under a kept name replaces the
    // earlier one (a coil model initialised again after a reset hands over new engines), so no coil's
    // current is counted twice.
    for (auto& source : registeredSources) {
        if (source.name != name) continue;
        // Coefficient and circuit are compared by identity, not by value: a new object with the
        // same current density counts as a change and replaces the entry. The markers are compared
        // through their text.
        if (source.coefficient == coefficient && to_string(source.marker) == to_string(where) &&
            source.circuit == circuit)
            return;
        source = RegisteredSource{std::string(name), where, std::move(coefficient), std::move(circuit)};
        // A: the earlier load form of that name must go, so every form is built again (T-Omega builds its
        // impressed fields and their forms from the kept sources at the next solve).
        if (formulation == Formulation::A && weakFormManager) {
            // The reset also removes the forms of materials and conditions, so these have to be
            // added again before the loads. The loop then goes over the whole list, which already
            // contains the replacement, and gives each source one load form.
            resetAllForms();
            addVectorPotentialForms();
            for (RegisteredSource const& kept : registeredSources)
                addSourceForm(kept);
        }
        return;
    }
    registeredSources.push_back(RegisteredSource{std::string(name), where, coefficient, std::move(circuit)});
    if (formulation == Formulation::A) addSourceForm(registeredSources.back());
}

// The source name is part of the form name, which gives two coils separate load forms.
void TimeDomainMagneticModel::addSourceForm(RegisteredSource const& source) {
    using Source = ostrel::Core::WeakForms::GeneralLinearForm<
        ostrel::Core::WeakForms::detail::VectorFEDomainLFIntegratorFA, 0, false>;
    getWeakFormManager().addForm<Source>(
        fmt::format("TimeDomainMagneticModel::CurrentSourceTerm::{}", source.name), source.marker,
        source.coefficient);
}

// Expects a weak-form manager without the model's forms, either fresh or after resetAllForms,
// because it adds the full set and checks for nothing already there. Sources are not included and
// have to be added by the caller.
void TimeDomainMagneticModel::addVectorPotentialForms() {
    WeakFormManager& forms = getWeakFormManager();
    for (auto const& material : materials)
        material->registerWeakForms(*this, forms, magnetostaticFormsActive);
    registerOutsideDiagonal();
    for (auto const& condition : conditions)
        condition->registerWeakForms(forms, *this);
}

// The contributions are held as weak pointers, as the lock in missingDrive shows, so registering a
// coil's circuit does not keep it alive. The model passes itself along so that its own entry can
// be told from those of others.
void TimeDomainMagneticModel::registerLinearSystemContribution(
    std::shared_ptr<LinearSystemContributionTrait const> const& contribution) {
    Electromagnetics::registerLinearSystemContribution(
        contributions, contribution, static_cast<LinearSystemContributionTrait const*>(this),
        "TimeDomainMagneticModel");
}

LinearSystemContributions TimeDomainMagneticModel::getActiveContributions() const {
    return activeLinearSystemContributions(contributions,
                                           static_cast<LinearSystemContributionTrait const*>(this));
}

// ---- accessors
// ------------------------------------------------------------------------------------------------

void TimeDomainMagneticModel::wrongFormulation(std::string_view accessor, Formulation needed) const {
    // The accessors ask for the formulation before they look at the pointer. Asking a T-Ω model
    // for A therefore reports the wrong formulation, where a null check alone would wrongly
    // suggest that initialising the model helps.
    throw std::runtime_error(fmt::format("TimeDomainMagneticModel::{}: only valid in the {} formulation.",
                                         accessor, needed == Formulation::A ? "Electric" : "Magnetic (T-Ω)"));
}

FeSpaceHCurl& TimeDomainMagneticModel::getFeSpace() const {
    if (formulation != Formulation::A) wrongFormulation("getFeSpace", Formulation::A);
    if (!feSpace) notInitialized("vector-potential space");
    return *feSpace;
}

FeSpaceHOne& TimeDomainMagneticModel::getOmegaFeSpace() const {
    if (formulation != Formulation::TOmega) wrongFormulation("getOmegaFeSpace", Formulation::TOmega);
    if (!omegaFeSpace) notInitialized("scalar-potential space");
    return *omegaFeSpace;
}

GfMagneticVectorPotential& TimeDomainMagneticModel::getMagneticVectorPotential() const {
    if (formulation != Formulation::A) wrongFormulation("getMagneticVectorPotential", Formulation::A);
    if (!magneticVectorPotential) notInitialized("magnetic vector potential");
    return *magneticVectorPotential;
}

GfMagneticVectorPotentialOld& TimeDomainMagneticModel::getMagneticVectorPotentialOld() const {
    if (formulation != Formulation::A) wrongFormulation("getMagneticVectorPotentialOld", Formulation::A);
    if (!magneticVectorPotentialOld) notInitialized("previous magnetic vector potential");
    return *magneticVectorPotentialOld;
}

GfMagneticScalarPotential& TimeDomainMagneticModel::getMagneticScalarPotential() const {
    if (formulation != Formulation::TOmega)
        wrongFormulation("getMagneticScalarPotential", Formulation::TOmega);
    if (!magneticScalarPotential) notInitialized("magnetic scalar potential");
    return *magneticScalarPotential;
}

// For T-Ω this is the size of Ω alone, so neither T nor the loop currents are counted. Before
// initialisation the result is 0 and not an error.
int TimeDomainMagneticModel::numberOfDofs() const {
    if (formulation == Formulation::A) return feSpace ? feSpace->GetTrueVSize() : 0;
    return omegaFeSpace ? omegaFeSpace->GetTrueVSize() : 0;
}

TimeDomainMagneticSolver& TimeDomainMagneticModel::getSolver() const {
    if (!solver) throw std::runtime_error("TimeDomainMagneticModel: the model has no solver settings.");
    return *solver;
}

TimeDomainMagneticRefinement& TimeDomainMagneticModel::getRefinement() const {
    return *refinement;
}

WeakFormManager& TimeDomainMagneticModel::getWeakFormManager() const {
    if (!weakFormManager) notInitialized("weak-form manager");
    return *weakFormManager;
}

// Until the loops have been found the result is 0 for whatever index is passed, so a monitor can
// ask from the first step on. Afterwards the range is checked: with two loops, 0 and 1 are valid
// while −1 and 2 throw.
double TimeDomainMagneticModel::getLoopCurrent(int index) const {
    if (!loopsBuilt) return 0.0;
    if (index < 0 || index >= static_cast<int>(loopDofs.size()))
        throw std::runtime_error(fmt::format(
            "TimeDomainMagneticModel::getLoopCurrent: loop index {} out of range - {} conductor loop(s) "
            "detected "
            "(loops are found at the first eddy T-Ω solve; simply connected conductors have none).",
            index, loopDofs.size()));
    return loopDofs[static_cast<std::size_t>(index)].current;
}

// Starts from an empty volume marker and joins the regions of the materials that report eddy
// currents, so a model without such a material returns an empty marker.
Marker TimeDomainMagneticModel::getMarkerWithEddyCurrents() const {
    Marker eddy(Where::Volume, false);
    for (auto const& material : materials)
        if (material->hasEddyCurrents()) eddy |= material->getMarker();
    return eddy;
}

// Returns at the first thing that could drive a field, and otherwise a phrase that names what was
// looked for. It goes by the presence of a source and not its strength, so a coil with zero
// current counts as a drive.
std::optional<std::string> TimeDomainMagneticModel::missingDrive() const {
    if (!registeredSources.empty() || !impressedSourceFields.empty()) return std::nullopt;
    for (auto const& weak : contributions) {
        auto const contribution = weak.lock();
        // The model can be in this list itself and does not count as its own drive. A contribution
        // whose owner is gone locks to null and is passed over.
        if (contribution && contribution.get() != static_cast<LinearSystemContributionTrait const*>(this))
            return std::nullopt; // a coil's circuit
    }
    for (auto const& condition : conditions)
        if (dynamic_cast<TangentialMagneticFieldBoundaryCondition const*>(condition.get()) ||
            dynamic_cast<TangentialMagneticFluxBoundaryCondition const*>(condition.get()))
            return std::nullopt;
    for (auto const& material : materials) {
        auto const* general = dynamic_cast<TimeDomainMagneticGeneralMaterial const*>(material.get());
        if (!general) return std::nullopt; // a module's material may carry a source of its own
        // A material without a magnetization method is treated like one with the zero method. Any
        // other method counts as a possible drive, whatever its values are.
        auto const& magnetization = general->getMagnetizationMethod();
        if (magnetization && !dynamic_cast<MagnetizationPropertyMethodZero const*>(magnetization.get()))
            return std::nullopt; // a permanent magnet
    }
    return "no coil, no current source, no remanent material and no applied tangential field or flux";
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
