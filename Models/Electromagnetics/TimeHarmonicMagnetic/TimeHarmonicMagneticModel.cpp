#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/Common/LinearSystemContributionList.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/ComplexForms.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterialTrait.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<TimeHarmonicMagneticModel>(TimeHarmonicMagneticModel::className);

void checkOrder(int order) {
    if (order < 1)
        throw std::invalid_argument(fmt::format(
            "TimeHarmonicMagneticModel: order {} is out of range; expected an element order of 1 or more.",
            order));
}

void checkFinite(double frequency) {
    if (!std::isfinite(frequency))
        throw std::invalid_argument(
            fmt::format("TimeHarmonicMagneticModel: frequency must be a finite number (got {})", frequency));
}

std::string_view formulationName(Formulation formulation) {
    switch (formulation) {
    case Formulation::A:
        return "A";
    case Formulation::TOmega:
        return "TOmega";
    }
    return "Unknown";
}

template <class List>
nlohmann::json saveList(List const& list, std::string_view what) {
    nlohmann::json saved = nlohmann::json::array();
    for (auto const& entry : list) {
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
    checkOrder(order);
    checkFinite(frequency);
    if (formulation != Formulation::A && formulation != Formulation::TOmega)
        throw std::invalid_argument(
            fmt::format("TimeHarmonicMagneticModel: formulation {} is unknown; expected A or TOmega.",
                        static_cast<int>(formulation)));
}

TimeHarmonicMagneticModel::TimeHarmonicMagneticModel(Properties const& properties)
    : SerializableObject(className), marker(Where::Volume, false) {
    properties.load(order, "Order");
    checkOrder(order);
    properties.load(marker, "Marker");
    properties.load(frequency, "Frequency");
    checkFinite(frequency);
    std::string text;
    properties.load(text, "Formulation");
    if (text == "A")
        formulation = Formulation::A;
    else if (text == "TOmega")
        formulation = Formulation::TOmega;
    else
        throw std::runtime_error(
            fmt::format("Properties::load: unknown Formulation value '{}' for key 'Formulation'.", text));
    Serialization::restore(properties, solver, "Solver");
    if (!solver)
        throw std::runtime_error(
            "TimeHarmonicMagneticModel: the saved model has a null \"Solver\"; expected the saved "
            "settings of an electromagnetic.TimeHarmonicMagneticSolver.");
    addMaterials(Serialization::restoreList<TimeHarmonicMagneticMaterialTrait>(properties, "Materials"));
    addConditions(Serialization::restoreList<TimeHarmonicMagneticConditionTrait>(properties, "Conditions"));
    refinement = std::make_unique<TimeHarmonicMagneticRefinement>(*this);
    RefinementCriterion criterion = RefinementCriterion::ErrorEstimate;
    properties.load(criterion, "RefinementCriterion");
    refinement->setRefinementCriterion(criterion);
    Properties refinementMarker;
    properties.load(refinementMarker, "RefinementMarker");
    if (!refinementMarker.getJson().is_null()) {
        Marker read;
        properties.load(read, "RefinementMarker");
        refinement->setRefinementMarker(read);
    }
    double fraction = 0.0;
    properties.load(fraction, "MarkingFraction");
    refinement->setMarkingFraction(fraction);
}

TimeHarmonicMagneticModel::~TimeHarmonicMagneticModel() = default;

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
    if (refinement->getRefinementMarker())
        properties.save("RefinementMarker", *refinement->getRefinementMarker());
    else
        properties.save("RefinementMarker", nlohmann::json(nullptr));
    properties.save("MarkingFraction", refinement->getMarkingFraction());
    ClientServerObject::save(properties);
}

// ---- life cycle
// --------------------------------------------------------------------------------------------

bool TimeHarmonicMagneticModel::initialize(Domain const& domain) {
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
    weakFormManager.reset();
    magneticVectorPotential.reset();
    feSpace.reset();
    scalarPotentialSpace.reset();
    preconditioner.reset();
    MeshFieldManager::create<Common::VarEddyCurrentSuppression>(*mesh, 0.0);
    if (formulation == Formulation::TOmega) {
        scalarPotentialSpace = std::make_shared<FeSpaceHOne>(fmesh, order, dimension, 1, 1, 0);
        return true;
    }
    feSpace = std::make_shared<FeSpaceHCurl>(fmesh, order, dimension, 1, 0);
    weakFormManager = std::make_unique<WeakFormManagerComplex>(*feSpace, AssemblyType::Legacy,
                                                               MatrixType::SymmetricIndefinite, false);
    magneticVectorPotential = std::make_unique<GfMagneticVectorPotential>(*feSpace);
    return true;
}

void TimeHarmonicMagneticModel::registerForms(ModelManager const&, bool) {
    if (formulation != Formulation::A) return;
    WeakFormManagerComplex& forms = getWeakFormManager();
    // Every registration builds the forms anew: registering twice never doubles a term.
    forms.resetForms();
    bool fieldDependent = false;
    for (auto const& material : materials)
        if (material && material->hasFieldDependentReluctivity()) fieldDependent = true;
    forms.setSkipZeros(!fieldDependent);
    for (auto const& material : materials)
        if (material) material->registerWeakForms(*this, forms, false);
    for (auto const& condition : conditions)
        if (condition) condition->registerWeakForms(forms, *this);
    for (auto const& source : sources)
        addSourceForm(source);
}

void TimeHarmonicMagneticModel::clearForms() {
    if (weakFormManager) weakFormManager->resetForms();
}

void TimeHarmonicMagneticModel::updateTimeStep(double, double) {
    solver->resetRelaxation();
}

std::optional<double> TimeHarmonicMagneticModel::solve() {
    if (formulation == Formulation::TOmega)
        throw std::runtime_error(
            "TimeHarmonicMagneticModel: the T-Omega solve is not available yet; use Formulation.A.");
    return solver->solve(getWeakFormManager(), magneticVectorPotential->getGridFunction(), getConditions(),
                         getActiveContributions());
}

void TimeHarmonicMagneticModel::reset() {
    if (!isInitialized()) return;
    if (magneticVectorPotential) magneticVectorPotential->getGridFunction() = 0.0;
    if (weakFormManager) weakFormManager->resetForms();
    setInitialized(false);
}

void TimeHarmonicMagneticModel::setFrequency(double value) {
    if (!(value >= 0.0) || !std::isfinite(value))
        throw std::invalid_argument(fmt::format(
            "TimeHarmonicMagneticModel::setFrequency: frequency must be non-negative (got {})", value));
    frequency = value;
    if (!isInitialized() || !weakFormManager) return;
    magneticVectorPotential->getGridFunction() = 0.0;
    if (!weakFormManager->getBilinearForms().empty() || !weakFormManager->getLinearForms().empty()) {
        Simulation* simulation = Simulation::hasInstance() ? Simulation::getInstance() : nullptr;
        ModelManager const* manager = simulation ? simulation->getModelManager() : nullptr;
        if (manager)
            registerForms(*manager, true);
        else
            weakFormManager->resetForms();
    }
}

// ---- mesh change, refinement, validation ----------------------------------------------------------------

void TimeHarmonicMagneticModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context) {
    if (!feSpace) return;
    preconditioner.reset();
    ostrel::applyMeshChange(event, context, {magneticVectorPotential.get()});
    if (weakFormManager) weakFormManager->update();
}

void TimeHarmonicMagneticModel::meshRefinement(fem::Array<fem::Refinement>&) const {}

Validation TimeHarmonicMagneticModel::validate(ValidationContext const& context) const {
    Validation result;
    if (!(frequency >= 0.0))
        result.append(Validation::Error(
            fmt::format("TimeHarmonicMagneticModel '{}': frequency must be non-negative (got {})", modelName,
                        frequency)));
    if (materials.empty())
        result.append(Validation::Error(fmt::format(
            "ModelManager: Model '{}' has no materials; add a material for every region of its marker.",
            modelName)));
    else
        result.append(Validators::validateMatchingDomains(marker, materials, modelName));
    if (context.topology)
        result.append(Validators::validateMaterialClaims("TimeHarmonicMagneticModel", marker, materials));
    for (auto const& condition : conditions)
        if (condition) result.append(condition->validate(context, *this));
    return result;
}

// ---- sources and contributions --------------------------------------------------------------------------

void TimeHarmonicMagneticModel::registerSource(SourceRegistration source) {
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
    if (formulation != Formulation::A || !weakFormManager) return;
    if (replaced) {
        // The earlier form of that name must go: build every form again.
        Simulation* simulation = Simulation::hasInstance() ? Simulation::getInstance() : nullptr;
        ModelManager const* manager = simulation ? simulation->getModelManager() : nullptr;
        if (manager) registerForms(*manager, true);
        return;
    }
    addSourceForm(sources.back());
}

void TimeHarmonicMagneticModel::addSourceForm(SourceRegistration const& source) {
    weakFormManager->addForm<ComplexElectricCurrentDensitySourceForm>(source.marker, source.real,
                                                                      source.imag);
}

void TimeHarmonicMagneticModel::registerLinearSystemContribution(
    std::shared_ptr<LinearSystemContributionTrait const> const& contribution) {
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
    if (formulation == Formulation::A) return feSpace ? feSpace->GetTrueVSize() : 0;
    return scalarPotentialSpace ? scalarPotentialSpace->GetTrueVSize() : 0;
}

WeakFormManagerComplex& TimeHarmonicMagneticModel::getWeakFormManager() const {
    if (!weakFormManager)
        throw std::runtime_error(
            "TimeHarmonicMagneticModel: the weak-form manager exists only after the model is "
            "initialized in the A formulation.");
    return *weakFormManager;
}

fem::Mesh* TimeHarmonicMagneticModel::getMesh() const {
    if (feSpace) return feSpace->GetMesh();
    if (scalarPotentialSpace) return scalarPotentialSpace->GetMesh();
    throw std::runtime_error(
        "TimeHarmonicMagneticModel: the mesh is known only after the model is initialized.");
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
