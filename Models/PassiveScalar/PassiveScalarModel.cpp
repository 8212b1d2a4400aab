/*
 * Solves for a scalar carried by advection and diffusion on the volume region of a marker, with
 * discontinuous elements of a chosen order. Control runs from initialize, which builds the space,
 * the field and the weak-form manager, to registerAll, where materials and conditions put their
 * terms into field 0, and then to solve, which assembles that field, checks it and hands it to the
 * solver as a steady problem or one time step. Between solves the model keeps the state a step
 * starts from (stepStart with its flag) and the dofs outside the region (held). Whether a problem
 * is steady is read from the runner of the current simulation, not stored. A mesh change must
 * refresh the scalar, the step start, the held dofs and the forms in that order, because each
 * later one is derived from the earlier ones or from the new space.
 */
#include "Models/PassiveScalar/PassiveScalarModel.hpp"
#include "Core/Models/ModelState.hpp"
#include "Base/Traits/BodyValidators.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/ClientServer/PropertiesPanel.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffLocalElementSize.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/SolveError.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Models/PassiveScalar/PassiveScalarForms.hpp"
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"
#include "Models/PassiveScalar/materials/PassiveScalarMaterial.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

namespace ostrel::Models::PassiveScalar {

namespace {
// The constant exists for its initialiser: the registration runs during static initialisation, so
// a saved model can be rebuilt from its class name without other code calling into this file.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<PassiveScalarModel>(PassiveScalarModel::className);

using UnitMass =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::MassIntegratorFA, 0, false>;

// Shared by both constructors and load, so an order enters the model only through this check.
// Order 0, piecewise constants, is refused along with negative values.
void checkOrder(int order) {
    if (order < 1)
        throw std::invalid_argument(
            fmt::format("PassiveScalarModel: the polynomial order must be at least 1, got {}.", order));
}

// Bundles the scalar with the space it lives on. Members are destroyed in reverse order, so the
// variable is released before the space it refers to.
struct SharedSolution {
    std::shared_ptr<FeSpaceDG> space;
    std::shared_ptr<GfPassiveScalar> variable;
};

// The product of two vectors is their dot product here. The root is left to the caller, so
// relativeChange takes one root of a quotient instead of two.
double squaredNorm(fem::Vector const& v) {
    return v * v;
}

/// Refuses an assembled operator or right-hand side with an entry that is not a number or infinite: a
/// solve would carry it into the scalar (or into the direct solver's own checks).
void requireFiniteSystem(WeakFormField& field) {
    fem::BilinearForm& K = field.getBilinearForm();
    // An assembly that forms no sparse matrix leaves nothing to scan on this side; the right-hand
    // side below is checked in both cases.
    if (K.HasSpMat()) {
        fem::SparseMatrix const& A = K.SpMat();
        double const* entries = A.GetData();
        // Walks the stored values only, without row or column, so the message can give the bad
        // entry but not its place.
        for (int k = 0; k < A.NumNonZeroElems(); ++k)
            if (!std::isfinite(entries[k]))
                throw std::runtime_error(fmt::format(
                    "PassiveScalarModel: the assembled operator has the entry {}; a diffusivity or an "
                    "advection velocity gives values that are not finite.",
                    entries[k]));
    }
    fem::Vector const& b = field.getLinearForm();
    for (int i = 0; i < b.Size(); ++i)
        if (!std::isfinite(b(i)))
            throw std::runtime_error(fmt::format("PassiveScalarModel: the assembled right-hand side is {} at "
                                                 "dof {}; a source, a boundary value "
                                                 "or an advection velocity gives values that are not finite.",
                                                 b(i), i));
}
} // namespace

// The solver is built with the same type that timeIntegrationType records, and the two must agree:
// solve branches on the member while the solver does the stepping. An invalid order or a marker
// that is not a volume region throws, so no half-usable model comes into being.
PassiveScalarModel::PassiveScalarModel(Marker const& marker, int order, TimeIntegrationType type)
    : SerializableObject(className), marker(marker), order(order), timeIntegrationType(type),
      initialCondition(0.0), solver(std::make_shared<PassiveScalarSolver>(type)) {
    checkOrder(order);
    Validators::requireVolumeRegion("PassiveScalarModel", marker);
}

// Restores a saved model under the same checks as the other constructor. The solver is made last
// because its time integration type may still change while the properties are read.
PassiveScalarModel::PassiveScalarModel(Properties const& properties)
    : SerializableObject(className), initialCondition(0.0) {
    properties.load(order, "Order");
    checkOrder(order);
    properties.load(marker, "Marker");
    Validators::requireVolumeRegion("PassiveScalarModel", marker);
    properties.load(initialCondition, "InitialCondition");
    // The key is optional: without it the member keeps its default, and the solver below is built
    // from that.
    if (properties.hasKey("TimeIntegrationType")) {
        std::string text;
        properties.load(text, "TimeIntegrationType");
        timeIntegrationType = timeIntegrationTypeFromString(text);
    }
    materials = Serialization::restoreList<PassiveScalarMaterialTrait>(properties, "Materials");
    auto restored = Serialization::restoreList<PassiveScalarConditionTrait>(properties, "Conditions");
    // The conditions are checked while still in a local list, the same test addCondition applies,
    // so a document cannot bring in a condition that the interface would refuse.
    for (auto const& condition : restored)
        condition->checkUsable();
    conditions = std::move(restored);
    solver = std::make_shared<PassiveScalarSolver>(timeIntegrationType);
}

PassiveScalarModel::~PassiveScalarModel() {
    // Forms hold engines reading the variable: the manager goes first.
    weakFormManager.reset();
    // The scalar is defined on the space and therefore goes before it. A holder of shareSolution's
    // result keeps both alive past this point.
    passiveScalar.reset();
    feSpace.reset();
}

// Takes over the order alone. It is read into a local first, so a refused value leaves the old
// order in place. An existing space keeps the order it was built with until initialize runs again.
void PassiveScalarModel::load(Properties const& properties) {
    int read = 0;
    properties.load(read, "Order");
    checkOrder(read);
    order = read;
}

void PassiveScalarModel::save(Properties& properties) const {
    // Turns a list into a JSON array, one child document per item in list order. Items are held by
    // traits that do not promise serialisation, hence the cast; one item that fails it aborts the
    // whole save.
    auto saveList = [](auto const& list, char const* what) {
        nlohmann::json saved = nlohmann::json::array();
        for (auto const& item : list) {
            auto const* serializable = dynamic_cast<SerializationTrait const*>(item.get());
            if (!serializable)
                throw std::runtime_error(
                    fmt::format("PassiveScalarModel: the {} \"{}\" cannot be saved.", what, item->getName()));
            Properties child;
            serializable->save(child);
            saved.push_back(child.getJson());
        }
        return saved;
    };
    // Everything is gathered before anything is written: a refusal leaves the document as it was.
    nlohmann::json const savedConditions = saveList(conditions, "condition");
    nlohmann::json const savedMaterials = saveList(materials, "material");
    properties.save("Name", std::string(getName()));
    properties.save("ClassName", getClassName());
    properties.save("Order", order);
    properties.save("Marker", marker);
    properties.save("TimeIntegrationType", toString(timeIntegrationType));
    properties.save("Conditions", savedConditions);
    properties.save("InitialCondition", initialCondition);
    properties.save("Materials", savedMaterials);
    ClientServerObject::save(properties);
}

PropertiesPanel PassiveScalarModel::getPropertiesPanel() const {
    return PropertiesPanel("Passive Scalar Model");
}

void PassiveScalarModel::registerCoefficientFunctions(CoefficientFunctionManager& functions) {
    functions.registerCff(std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffPassiveScalar>(*this)));
    // Internal only: the manager keeps no entry for it.
    functions.registerCff(std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffLocalElementSize>()));
}

// Collects errors instead of stopping at the first, so one run reports as much as possible. The
// first part needs no mesh; the second runs only when the context brings a topology, and compares
// markers with the attributes that really occur.
Validation PassiveScalarModel::validate(ValidationContext const& context) const {
    Validation result;
    if (marker.getWhere() != Where::Volume)
        result.append(Validation::Error(
            fmt::format("PassiveScalarModel: the model's marker must be a volume marker, got a {} marker.",
                        to_string(marker.getWhere()))));
    for (auto const& material : materials) {
        result.append(material->validateDiffusivity());
        if (material->getMarker().getWhere() != Where::Volume)
            result.append(
                Validation::Error(fmt::format("{}the marker must be a volume marker, got a {} marker.",
                                              messagePrefix("PassiveScalarMaterial", material->getName()),
                                              to_string(material->getMarker().getWhere()))));
    }
    bool hasValue = false;
    for (auto const& condition : conditions) {
        // A throwing check becomes one error in the list, and the loop goes on to the next
        // condition.
        try {
            condition->checkUsable();
        } catch (std::exception const& error) {
            result.append(Validation::Error(error.what()));
        }
        // Set even when the check above failed: a value condition that is present but unusable
        // gives its own error and not a second one about a missing value.
        if (dynamic_cast<PassiveScalarValueCondition const*>(condition.get())) hasValue = true;
    }
    if (hasValue && materials.empty())
        result.append(Validation::Error(
            "PassiveScalarModel: value conditions need a material (a diffusivity); a model without material "
            "is pure transport and takes its inflow values from nowhere else."));
    // At most one of the two errors is given. A steady problem with advection but no value passes
    // here, since whether it is determined depends on the flow leaving the region;
    // requireSteadySolution settles that at solve time.
    if (!isUnsteady()) {
        // Steady problems whose system is singular: refused before any solve.
        if (materials.empty() && !advects())
            result.append(Validation::Error(
                "PassiveScalarModel: a steady problem needs a diffusivity (a PassiveScalarMaterial) or an "
                "advection velocity (a PassiveScalarAdvectionCondition); with neither nothing transports the "
                "scalar and it is not determined."));
        else if (!hasValue && !advects())
            result.append(
                Validation::Error("PassiveScalarModel: a steady diffusion problem needs a value condition "
                                  "(PassiveScalarValueCondition); with insulated boundaries only, the scalar "
                                  "is determined up to a "
                                  "constant at best, and not at all with a source."));
    }
    // Without a topology the remaining checks have nothing to compare against, so the mesh-free
    // result is returned as it is.
    if (!context.topology) return result;

    if (marker.getWhere() == Where::Volume && !context.topology->isPopulated(marker))
        result.append(Validation::Error(
            fmt::format("PassiveScalarModel: the model's marker ({}) selects no element of the mesh.",
                        Validators::describeMarker(marker))));
    for (auto const& material : materials)
        if (!context.topology->isPopulated(material->getMarker()))
            result.append(
                Validation::Error(fmt::format("{}the marker ({}) selects no element of the mesh.",
                                              messagePrefix("PassiveScalarMaterial", material->getName()),
                                              Validators::describeMarker(material->getMarker()))));
    for (auto const& condition : conditions) {
        Marker const& selected = condition->getMarker();
        bool const boundary = selected.getWhere() == Where::Boundary;
        if (!context.topology->isPopulated(selected)) {
            result.append(Validation::Error(
                fmt::format("{}the marker ({}) selects no {} of the mesh.",
                            messagePrefix(condition->conditionClass(), condition->getName()),
                            Validators::describeMarker(selected), boundary ? "boundary face" : "element")));
            // A marker that selects nothing would also fail the region test below and be reported
            // twice.
            continue;
        }
        // The model's attributes can be compared with element attributes only if its marker is a
        // volume marker; the other case has already been reported above.
        if (marker.getWhere() != Where::Volume) continue;
        // A condition acts only inside the model's region: one that selects nothing there does nothing.
        bool inside = false;
        fem::Array<int> const& attributes = selected.getAssociatedAttributes();
        for (int k = 0; k < attributes.Size() && !inside; ++k) {
            if (!boundary) {
                inside = marker.contains(attributes[k]);
                continue;
            }
            // A boundary attribute counts as inside as soon as one volume touching it belongs to
            // the region. With the model on volume 5 and a boundary attribute touching volumes 2
            // and 5, the first gives false, the second true, and the condition is accepted.
            for (int volume : context.topology->touchingVolumes(attributes[k]))
                inside = inside || marker.contains(volume);
        }
        if (!inside)
            result.append(Validation::Error(
                fmt::format("{}the marker ({}) selects no {} of the model's region ({}).",
                            messagePrefix(condition->conditionClass(), condition->getName()),
                            Validators::describeMarker(selected), boundary ? "boundary face" : "element",
                            Validators::describeMarker(marker))));
    }
    // A steady diffusion problem takes its level from the values: each body of the region needs one.
    if (!isUnsteady() && !advects() && !materials.empty()) {
        // Stores pointers to the conditions' own markers, not copies. They stay valid for the call
        // because the conditions are not changed during validation.
        Validators::BodyFixing values;
        for (auto const& condition : conditions)
            if (dynamic_cast<PassiveScalarValueCondition const*>(condition.get()))
                values.fixing.push_back(&condition->getMarker());
        result.append(Validators::validateEveryBodyFixed(
            "PassiveScalarModel", marker, values, context.topology, "PassiveScalarValueCondition",
            "in a steady diffusion problem its scalar is determined up to a constant at best, and not at all "
            "with a source"));
    }
    // Two boundary values on one face: the last would win silently.
    result.append(Validators::validateExclusiveConditions(
        "PassiveScalarModel", conditions,
        [](PassiveScalarConditionTrait const& c) -> std::string_view {
            return dynamic_cast<PassiveScalarValueCondition const*>(&c) ? "the boundary value" : "";
        },
        context.topology));
    // The value is imposed through the faces of the region's boundary: on a face inside it, nothing would.
    result.append(Validators::validateOnRegionBoundary(
        "PassiveScalarModel", conditions, marker, context.topology, [](PassiveScalarConditionTrait const& c) {
            return dynamic_cast<PassiveScalarValueCondition const*>(&c) != nullptr;
        }));

    // One material and one advection condition per attribute.
    auto claims = [&](auto const& owners, auto attributesOf, char const* what, auto nameOf) {
        std::map<int, std::string> owner;
        for (auto const& item : owners) {
            fem::Array<int> const* attributes = attributesOf(*item);
            if (!attributes) continue;
            for (int k = 0; k < attributes->Size(); ++k) {
                // emplace does not overwrite: if "a" and then "b" claim attribute 3, the second
                // call inserts nothing, where still points to "a", and the error names both in
                // that order.
                auto [where, inserted] = owner.emplace((*attributes)[k], nameOf(*item));
                if (!inserted)
                    result.append(
                        Validation::Error(fmt::format("PassiveScalarModel: attribute {} is claimed by the {} "
                                                      "\"{}\" and \"{}\"; each attribute "
                                                      "takes one.",
                                                      (*attributes)[k], what, where->second, nameOf(*item))));
            }
        }
        return owner;
    };
    auto const byMaterial = claims(
        materials, [](PassiveScalarMaterialTrait const& m) { return &m.getAttributes(); }, "materials",
        [](PassiveScalarMaterialTrait const& m) { return std::string(m.getName()); });
    // Only the errors matter here, so the returned map is dropped: unlike a diffusivity, an
    // advection velocity need not cover the whole region.
    claims(
        conditions,
        [](PassiveScalarConditionTrait const& c) -> fem::Array<int> const* {
            // Conditions without a velocity, and those on boundaries, take no part. Boundary and
            // volume attributes are numbered separately, so mixing them would produce false
            // clashes.
            if (!c.getAdvectionVelocity() || c.getMarker().getWhere() != Where::Volume) return nullptr;
            return &c.getMarker().getAssociatedAttributes();
        },
        "advection conditions",
        [](PassiveScalarConditionTrait const& c) { return std::string(c.getName()); });
    // Having no material at all is allowed and means pure transport. Once there is one, the
    // materials must match the region exactly: for a region {1, 2, 3} and materials on {1, 2, 4},
    // attribute 3 is reported as uncovered and 4 as outside.
    if (!materials.empty() && marker.getWhere() == Where::Volume) {
        std::vector<int> uncovered;
        fem::Array<int> const& region = marker.getAssociatedAttributes();
        for (int k = 0; k < region.Size(); ++k)
            if (!byMaterial.count(region[k])) uncovered.push_back(region[k]);
        if (!uncovered.empty())
            result.append(Validation::Error(fmt::format(
                "PassiveScalarModel: the attributes {} of the model's region have no material; give every "
                "attribute of the region a diffusivity (0 for none).",
                uncovered)));
        std::vector<int> outside;
        for (auto const& [attribute, name] : byMaterial)
            if (!marker.contains(attribute)) outside.push_back(attribute);
        if (!outside.empty())
            result.append(Validation::Error(fmt::format("PassiveScalarModel: materials cover the attributes "
                                                        "{}, which lie outside the model's region.",
                                                        outside)));
    }
    return result;
}

// Builds the space, the manager and the scalar for the domain's mesh and swaps them in. It must
// run inside the simulation whose runner will solve, because the assembly type chosen here depends
// on isUnsteady. Registering forms and solving both need it to have run.
bool PassiveScalarModel::initialize(Domain const& domain) {
    Mesh const* mesh = domain.getMesh();
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error("PassiveScalarModel: the domain has no mesh to initialise on.");
    fem::Mesh* femMesh = mesh->getParMesh();
    bool const unsteady = isUnsteady();
    // The configurable assembly applies to explicit time stepping only; steady and implicit
    // problems use Legacy whatever was set.
    AssemblyType const assembly = timeIntegrationType == TimeIntegrationType::Explicit && unsteady
                                      ? explicitAssembly
                                      : AssemblyType::Legacy;
    // Everything new is built first: a failure leaves the model as it was.
    auto space = std::make_shared<FeSpaceDG>(femMesh, order, femMesh->Dimension(), 1, fem::Ordering::byNODES);
    auto manager = std::make_unique<WeakFormManager>(*space, assembly, false, MatrixType::General, true);
    // Entries that come out as zero stay in the sparsity pattern, which then does not depend on
    // the coefficients' current values.
    manager->getField(0).setSkipZeros(false);
    auto variable = std::make_shared<GfPassiveScalar>(*space);
    // Evaluated on the new variable before any member changes, because an initial condition can
    // fail too.
    initialCondition.initialize(*variable);

    // On a repeated call the old objects go in the order of the destructor: the manager, whose
    // forms read the scalar, then the scalar, then the space under it.
    weakFormManager.reset();
    passiveScalar = std::move(variable);
    feSpace = std::move(space);
    weakFormManager = std::move(manager);
    // Gives the step start the size of the new scalar. The flag stays false, so the first unsteady
    // solve takes its start afresh unless updateTimeStep has done so.
    stepStart = passiveScalar->getGridFunction();
    haveStepStart = false;
    // On a full replacement the scalar starts again from the initial condition, while a partial
    // replacement transfers the existing values. The callback captures this model and looks up
    // passiveScalar when it runs.
    passiveScalar->meshChangePolicy().set(MeshChangeEvent::Replace, MeshChangeAction::Callback,
                                          [this] { initialCondition.initialize(*passiveScalar); });
    passiveScalar->meshChangePolicy().set(MeshChangeEvent::PartialReplace,
                                          MeshChangeAction::SubdomainTransfer);
    solver->onMeshChange();
    // Reads feSpace, so it must come after the new space is in place.
    rebuildHeldDofs();
    return true;
}

// Collects the dofs of the elements outside the marker's region; the solver receives them with
// each solve. The space covers the whole mesh, not just the region. Since its elements are
// discontinuous, a dof belongs to a single element, so the list has no duplicates and holds no dof
// of the region.
void PassiveScalarModel::rebuildHeldDofs() {
    held.DeleteAll();
    if (!feSpace) return;
    fem::Mesh const& mesh = *feSpace->GetMesh();
    ostrel::Core::WeakForms::AttributeRegion const region(marker, mesh);
    std::vector<int> collected;
    fem::Array<int> dofs;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (region.contains(mesh.GetAttribute(e))) continue;
        feSpace->GetElementVDofs(e, dofs);
        // A negative entry encodes dof k with flipped sign as -1 - k. Only the index matters here:
        // -4 becomes -1 - (-4) = 3.
        for (int k = 0; k < dofs.Size(); ++k)
            collected.push_back(dofs[k] >= 0 ? dofs[k] : -1 - dofs[k]);
    }
    fem::Array<int> result(static_cast<int>(collected.size()));
    for (std::size_t k = 0; k < collected.size(); ++k)
        result[static_cast<int>(k)] = collected[k];
    // The member is replaced in one go once the new list is complete. If the region covers the
    // mesh, the list ends up empty.
    held.Swap(result);
}

// Neither argument is needed: the forms depend on the model's own lists, so the first registration
// and the one after a mesh change share the same code.
void PassiveScalarModel::registerForms(ModelManager const&, bool) {
    registerAll();
}

// Adds terms to field 0 without clearing it, which is why meshChange calls clearForms first;
// otherwise the terms would be there twice. Conditions are checked once more before the first term
// is added, and a failure at any point removes what was registered and passes the exception on.
void PassiveScalarModel::registerAll() {
    WeakFormManager& forms = getWeakFormManager();
    try {
        for (auto const& condition : conditions)
            condition->checkUsable();
        for (auto const& material : materials)
            material->registerWeakForms(forms, *this);
        fem::Mesh& mesh = getMesh();
        // Added once for the whole model rather than per material, since faces between elements
        // may have a different material on each side.
        if (!materials.empty()) addInteriorDiffusion(forms, *this, mesh);
        for (auto const& condition : conditions)
            condition->registerWeakForms(forms, *this);
        // The same holds for advection: one trace term is added for the model, however many
        // conditions supply a velocity.
        if (advects()) addAdvectionTraces(forms, *this, mesh);
        // The mass term, with coefficient 1, goes into the field only for implicit stepping. A
        // steady problem has no time derivative, and for explicit stepping field 0 holds the
        // transport terms without a mass.
        if (timeIntegrationType == TimeIntegrationType::Implicit && isUnsteady())
            forms.getField(0).addFormMass<UnitMass>(
                Marker(Where::Volume, true), std::shared_ptr<fem::Coefficient const>(
                                                 std::make_shared<CffConstantScalar::CffEngine const>(1.0)));
    } catch (...) {
        clearForms();
        throw;
    }
}

// Removes the forms and the coupling blocks but keeps the manager and the space, so registerAll
// can fill them again. Before initialisation it does nothing.
void PassiveScalarModel::clearForms() {
    if (!weakFormManager) return;
    for (int k = 0; k < weakFormManager->numberOfFields(); ++k)
        weakFormManager->getField(k).resetForms();
    weakFormManager->clearCouplingBlocks();
}

// Marks the current scalar as the start of the new step. The times passed in are not used. Further
// solves of the same step then begin from this state instead of from the last result. As solve
// leaves the flag set, this call is what moves the start forward from step to step.
void PassiveScalarModel::updateTimeStep(double, double) {
    if (!passiveScalar) return;
    stepStart = passiveScalar->getGridFunction();
    haveStepStart = true;
}

// Norm of the change divided by the norm of the new scalar. From (3, 3) to (3, 4) the squares are
// 1 and 25, giving 0.2.
double PassiveScalarModel::relativeChange(fem::Vector const& before) const {
    fem::Vector const& after = requirePassiveScalar().getGridFunction();
    fem::Vector difference(after);
    difference -= before;
    // The smallest positive normal number stands in for a zero norm: a scalar that was and stays
    // zero gives 0 instead of 0/0.
    double const denominator = std::max(squaredNorm(after), std::numeric_limits<double>::min());
    return std::sqrt(squaredNorm(difference) / denominator);
}

// Runs the refusals that need no assembly first, then assembles and checks the system, then
// solves. The return value compares the result with the scalar on entry, not with the start of the
// step, so repeated solves within one step can show convergence. Refused steps leave by
// SolveRefused.
std::optional<double> PassiveScalarModel::solve() {
    WeakFormManager& forms = getWeakFormManager();
    fem::GridFunction& c = requirePassiveScalar().getGridFunction();
    // Kept for two uses: restoring the scalar after a step that broke down, and measuring the
    // change at the end.
    fem::Vector const before(c);
    Simulation const* current = Simulation::currentOrNull();
    if (auto const* unsteady = current ? dynamic_cast<UnsteadyRunner const*>(current->getRunner()) : nullptr;
        unsteady && timeIntegrationType == TimeIntegrationType::Explicit) {
        // An explicit step above the limit grows the scalar by orders of magnitude per step without ever
        // failing at once: refused before it is taken.
        double const dt = unsteady->getTimeStepSize(), limit = stabilityEstimate();
        if (dt > limit)
            throw ostrel::SolveRefused(fmt::format(
                "PassiveScalarModel: the explicit step Δt = {} to t = {} is above the model's stability "
                "limit "
                "of about {:.3g} (min(h/|q|, h²/(2D))/(2p + 1)); use a smaller time step or implicit time "
                "integration.",
                dt, unsteady->getTime(), limit));
    } else if (!unsteady) {
        // Done on each steady solve, because the velocity may have changed since the last one.
        requireSteadySolution();
    }
    warnOnMovingMesh();
    {
        PerformanceTracker scope("PassiveScalarModel::assemble");
        forms.getField(0).assemble();
        forms.getField(0).finalize();
        // Must stand between assembly and solve: it needs the finished matrix, and the solver must
        // not see entries that are not finite.
        requireFiniteSystem(forms.getField(0));
    }
    Simulation const* simulation = Simulation::currentOrNull();
    auto const* runner = simulation ? dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()) : nullptr;
    if (runner) {
        double const dt = runner->getTimeStepSize();
        // The runner's time is already the end of the step, so the start is found by going back:
        // with a time of 0.3 and a step of 0.1 the solver advances from 0.2.
        double const end = runner->getTime();
        // Covers a solve that was not preceded by updateTimeStep, such as the first one after
        // initialize: the scalar as it stands becomes the start.
        if (!haveStepStart) {
            stepStart = c;
            haveStepStart = true;
        }
        // Reads stepStart and writes c, two separate vectors, so solving the same step again
        // starts from unchanged data.
        auto advance = [&] { solver->step(forms, stepStart, c, end - dt, dt, held); };
        if (timeIntegrationType == TimeIntegrationType::Implicit) {
            PerformanceTracker scope("PassiveScalarModel::solve");
            advance();
        } else {
            advance();
        }
        // A finite system can still give a result that overflows, so the scalar itself is checked
        // before it is accepted.
        for (int i = 0; i < c.Size(); ++i)
            if (!std::isfinite(c(i))) {
                // The scalar is put back: the step is refused with the field as it was before the solve.
                static_cast<fem::Vector&>(c) = before;
                if (timeIntegrationType == TimeIntegrationType::Explicit)
                    throw ostrel::SolveRefused(
                        fmt::format("PassiveScalarModel: the scalar is no longer finite "
                                    "after the step to t = {} with Δt = {}; "
                                    "the explicit step is stable up to about {:.3g} "
                                    "(min(h/|q|, h²/(2D))/(2p + 1)): use a smaller "
                                    "time step or implicit time integration.",
                                    end, dt, stabilityEstimate()));
                throw ostrel::SolveRefused(
                    fmt::format("PassiveScalarModel: the scalar is {} at dof {} after "
                                "the step to t = {}; the solve of the step broke down.",
                                c(i), i, end));
            }
    } else {
        PerformanceTracker scope("PassiveScalarModel::solve");
        solver->solveSteady(forms, c, held);
    }
    {
        PerformanceTracker scope("PassiveScalarModel::clean");
        forms.getField(0).update();
    }
    return relativeChange(before);
}

// Estimates the largest stable explicit step: the minimum of h/|q| and h²/(2D) over the region's
// elements, divided by 2p + 1. With h = 0.1, |q| = 2, D = 0.01 and order 1 the terms are 0.05 and
// 0.5, so the result is 0.05/3, about 0.017. Coefficients are sampled at element centres only.
// With no space, or nothing moving the scalar, the result is infinite.
double PassiveScalarModel::stabilityEstimate() const {
    if (!feSpace) return std::numeric_limits<double>::infinity();
    fem::Mesh& mesh = getMesh();
    auto velocity = makeVelocity();
    std::shared_ptr<fem::Coefficient const> diffusivity;
    if (!materials.empty()) diffusivity = std::make_shared<CffDiffusivity::CffEngine const>(*this);
    ostrel::Core::WeakForms::AttributeRegion const region(marker, mesh);
    double estimate = std::numeric_limits<double>::infinity();
    fem::Vector q;
    std::vector<double> const& hs = elementSizes(mesh);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        // Elements outside the region are held and must not tighten the limit, however small they
        // are.
        if (!region.contains(mesh.GetAttribute(e))) continue;
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(T->GetGeometryType());
        // Has to precede the evaluations, which take position and Jacobian from the
        // transformation's current point.
        T->SetIntPoint(&centre);
        double const h = hs[static_cast<std::size_t>(e)];
        if (velocity) {
            // Eval is not const in the finite element library while the model holds its
            // coefficients as const, hence the cast here and for the diffusivity.
            const_cast<fem::VectorCoefficient&>(*velocity).Eval(q, *T, centre);
            double const speed = q.Norml2();
            // Checked explicitly because NaN fails every comparison: the test below would pass
            // over the element as if the scalar stood still there.
            if (!std::isfinite(speed))
                throw std::runtime_error(
                    fmt::format("PassiveScalarModel: the advection velocity at the centre "
                                "of element {} (attribute {}) is not finite (|q| = {}).",
                                e, mesh.GetAttribute(e), speed));
            // An element at rest sets no limit, and skipping it avoids a division by zero; the
            // same goes for a diffusivity of 0.
            if (speed > 0.0) estimate = std::min(estimate, h / speed);
        }
        if (diffusivity) {
            double const D = const_cast<fem::Coefficient&>(*diffusivity).Eval(*T, centre);
            if (!std::isfinite(D))
                throw std::runtime_error(fmt::format("PassiveScalarModel: the diffusivity at the centre of "
                                                     "element {} (attribute {}) is not finite ({}).",
                                                     e, mesh.GetAttribute(e), D));
            if (D > 0.0) estimate = std::min(estimate, h * h / (2.0 * D));
        }
    }
    return estimate / (2.0 * order + 1.0);
}

// Returns one size per mesh element, those outside the region included, so that the element number
// is the index. The sizes are cached, since stabilityEstimate runs for each explicit solve. The
// cache holds while mesh address, sequence, topology stamp and element count all agree. The
// returned reference points to the cache, and a later recomputation overwrites its contents.
std::vector<double> const& PassiveScalarModel::elementSizes(fem::Mesh const& mesh) const {
    if (sizesMesh == &mesh && sizesSequence == mesh.GetSequence() &&
        sizesTopology == mesh.GetTopologyStamp() && sizes.size() == static_cast<std::size_t>(mesh.GetNE()))
        return sizes;
    CffLocalElementSize::CffEngine size(CellSizeMetric::SmallestSingularValue, 0.0);
    sizes.assign(static_cast<std::size_t>(mesh.GetNE()), 0.0);
    // A transformation of its own, filled by the mesh, leaves the mesh's shared one untouched for
    // callers that are still using it.
    fem::IsoparametricTransformation T;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mesh.GetElementTransformation(e, &T);
        fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(T.GetGeometryType());
        T.SetIntPoint(&centre);
        sizes[static_cast<std::size_t>(e)] = size.Eval(T, centre);
    }
    sizesMesh = &mesh;
    sizesSequence = mesh.GetSequence();
    sizesTopology = mesh.GetTopologyStamp();
    return sizes;
}

// Compares the mesh's time stamp with that of the previous solve. Stamps 7, 7, 8 warn at the third
// solve; a later 9 stays silent because the warning is given once per model. A solvedStamp of 0
// means there is nothing to compare with: no solve yet, or a signalled change since, as meshChange
// resets it.
void PassiveScalarModel::warnOnMovingMesh() {
    Simulation const* simulation = Simulation::currentOrNull();
    Mesh const* mesh = simulation ? simulation->getMesh() : nullptr;
    if (!mesh) return;
    std::uint64_t const stamp = mesh->getTimeStamp().value();
    // A new stamp without a mesh change: the nodes were moved in place (a motion or a morph).
    if (solvedStamp != 0 && stamp != solvedStamp && !movingMeshWarned) {
        movingMeshWarned = true;
        Logger::log(
            Verbosity::WARNING,
            "PassiveScalarModel: the mesh moves in place (its nodes were moved since the last solve); "
            "the model assumes a still mesh: the scalar's values ride on the moving nodes (there is no "
            "mesh-velocity term), so where elements change shape its total is not kept.");
    }
    solvedStamp = stamp;
}

bool PassiveScalarModel::hasValueCondition() const {
    for (auto const& condition : conditions)
        if (dynamic_cast<PassiveScalarValueCondition const*>(condition.get())) return true;
    return false;
}

// Tells whether the velocity leaves the region through at least one of its end faces. Each face is
// judged by its centre alone, and the largest outward normal speed is compared with the largest
// speed found on these faces.
bool PassiveScalarModel::hasOutflow() const {
    auto velocity = makeVelocity();
    if (!velocity) return false;
    fem::Mesh& mesh = getMesh();
    ostrel::Core::WeakForms::AttributeRegion const region(marker, mesh);
    fem::Vector q, normal(mesh.SpaceDimension());
    // The largest outward flux and the largest speed met at the faces where the region ends: a velocity
    // tangential to every wall gives outward fluxes at round-off level only.
    double outward = 0.0, fastest = 0.0;
    for (int f = 0; f < mesh.GetNumFaces(); ++f) {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        bool const in1 = e1 >= 0 && region.contains(mesh.GetAttribute(e1));
        bool const in2 = e2 >= 0 && region.contains(mesh.GetAttribute(e2));
        // Skips faces with the region on both sides or on neither. An outer face has no second
        // element, so in2 is false there; outer boundaries and interfaces to the rest of the mesh
        // are thus treated alike.
        if (in1 == in2) continue;
        // Where the region ends: the velocity of the element inside, against the normal leaving it.
        fem::FaceElementTransformations* T = mesh.GetFaceElementTransformations(f);
        if (!T) continue;
        fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(T->GetGeometryType());
        T->SetAllIntPoints(&centre);
        // The normal is not of unit length: its norm is the face's area scale. It points from the
        // first element to the second, which is why the sign is turned below when the second one
        // is inside.
        fem::CalcOrtho(T->Jacobian(), normal);
        fem::ElementTransformation& inside = in1 ? *T->Elem1 : *T->Elem2;
        const_cast<fem::VectorCoefficient&>(*velocity).Eval(
            q, inside, in1 ? T->GetElement1IntPoint() : T->GetElement2IntPoint());
        double un = 0.0;
        for (int d = 0; d < normal.Size() && d < q.Size(); ++d)
            un += q(d) * normal(d);
        double const area = normal.Norml2();
        // Written as a negation so that NaN is skipped along with zero: a degenerate face has no
        // usable direction.
        if (!(area > 0.0)) continue;
        // With normal (0, 2), velocity (1, -3) and the region on the second side, un is -6 and the
        // area 2, so the outward speed is 3.
        outward = std::max(outward, (in2 ? -un : un) / area);
        fastest = std::max(fastest, q.Norml2());
    }
    // The tolerance is relative to the flow: for a fastest speed of 10, outward speeds up to 1e-8
    // count as round-off and not as outflow.
    return outward > 1e-9 * fastest && outward > 0.0;
}

// Made at solve time rather than in validate because it needs the velocity evaluated on the faces
// of the initialised mesh.
void PassiveScalarModel::requireSteadySolution() const {
    // Without a boundary value and without advection leaving the region, nothing fixes the level of the
    // scalar: the steady system is singular (and a source makes it unsolvable).
    if (hasValueCondition() || !advects()) return; // the rest is refused at validation
    if (!hasOutflow())
        throw ostrel::SolveRefused(
            "PassiveScalarModel: the steady problem has no value condition and its advection velocity leaves "
            "the model's region nowhere (no outflow): the scalar is not determined. Add a "
            "PassiveScalarValueCondition or an outflow boundary.");
}

// Lists what the next solve depends on: besides the scalar, the start of the step and the flag
// that says whether that start is to be used or taken anew.
void PassiveScalarModel::describeState(ostrel::ModelState& state) {
    if (!passiveScalar) return;
    state.field("passive scalar", passiveScalar->getGridFunction());
    // The start of a step cut into sub-steps: sized as the scalar once the model is initialised.
    if (stepStart.Size() == passiveScalar->getGridFunction().Size()) state.field("step start", stepStart);
    state.flag("step start taken", haveStepStart);
}

// Brings the model over to a changed mesh. The scalar comes first, since the step start is copied
// from it, and the held dofs need the numbering of the new space. The forms come last because they
// are registered against the finished state.
void PassiveScalarModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context) {
    solvedStamp = 0; // a signalled change carries the scalar over: no motion in place
    solver->onMeshChange();
    GfPassiveScalar& c = requirePassiveScalar();
    ostrel::applyMeshChange(event, context, {&c});
    // The old step start has the size and numbering of the old space, so the carried-over scalar
    // takes its place; a step interrupted by the change goes on from there.
    stepStart = c.getGridFunction();
    rebuildHeldDofs();
    if (event == MeshChangeEvent::Replace || event == MeshChangeEvent::PartialReplace) {
        // The region's faces are read by attribute from the mesh the forms were made on.
        clearForms();
        registerAll();
    } else {
        // Other events leave the registered forms valid, so the field only has to follow the
        // changed space.
        getWeakFormManager().getField(0).update();
    }
}

// The check comes first, so an unusable condition does not reach the list. A null pointer is
// passed on, and its handling is left to the base class.
void PassiveScalarModel::addCondition(ConditionPtr condition) {
    if (condition) condition->checkUsable();
    AddConditionsTrait::addCondition(std::move(condition));
}

void PassiveScalarModel::addConditions(std::vector<ConditionPtr> const& added) {
    // The whole batch is checked before any of it is added: one unusable condition leaves the list
    // as it was.
    for (auto const& condition : added)
        if (condition) condition->checkUsable();
    AddConditionsTrait::addConditions(added);
}

GfPassiveScalar& PassiveScalarModel::requirePassiveScalar() const {
    if (!passiveScalar)
        throw std::logic_error(
            "PassiveScalarModel: the field \"PassiveScalar\" exists only after the model was initialised.");
    return *passiveScalar;
}

WeakFormManager& PassiveScalarModel::getWeakFormManager() const {
    if (!weakFormManager)
        throw std::logic_error(
            "PassiveScalarModel: the weak-form manager exists only after the model was initialised.");
    return *weakFormManager;
}

// Hands out the scalar together with its space behind an untyped pointer, so the holder can keep
// the solution alive without knowing its types. After another initialize the holder still has the
// old pair. Throws before the first initialisation.
std::shared_ptr<void const> PassiveScalarModel::shareSolution() const {
    requirePassiveScalar();
    return std::make_shared<SharedSolution const>(SharedSolution{feSpace, passiveScalar});
}

fem::Mesh& PassiveScalarModel::getMesh() const {
    if (!feSpace)
        throw std::logic_error("PassiveScalarModel: the mesh is known only after the model was initialised.");
    return *feSpace->GetMesh();
}

// The answer follows the current simulation and can change between calls. Outside a simulation, or
// with any other kind of runner, the problem counts as steady.
bool PassiveScalarModel::isUnsteady() {
    Simulation const* simulation = Simulation::currentOrNull();
    return simulation && dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()) != nullptr;
}

// Takes effect at the next initialize, where the manager is created with it; an existing manager
// keeps its type.
void PassiveScalarModel::setExplicitAssemblyType(AssemblyType type) {
    if (type != AssemblyType::Partial && type != AssemblyType::Full && type != AssemblyType::Legacy)
        throw std::invalid_argument("PassiveScalarModel: unknown assembly type.");
    explicitAssembly = type;
}

// Looks at whether a velocity is given, not at its values: one that is zero everywhere still
// counts as advection, and for a steady problem without a boundary value hasOutflow then finds no
// way out.
bool PassiveScalarModel::advects() const {
    for (auto const& condition : conditions)
        if (condition->getAdvectionVelocity()) return true;
    return false;
}

// Joins the conditions' velocities into one coefficient that picks its part by element attribute,
// each fitted to the mesh's space dimension. It is built anew on each call and so reflects the
// present conditions. Null means no advection, which callers must test for. The mesh is needed
// only past that test, so a model without advection can call this before initialisation.
std::shared_ptr<fem::VectorCoefficient const> PassiveScalarModel::makeVelocity() const {
    if (!advects()) return nullptr;
    std::vector<std::pair<fem::Array<int>, std::shared_ptr<fem::VectorCoefficient const>>> parts;
    int const dimension = getMesh().SpaceDimension();
    for (auto const& condition : conditions) {
        auto const velocity = condition->getAdvectionVelocity();
        if (!velocity) continue;
        // The attributes are copied into the pair, so the coefficient does not depend on the
        // condition's marker staying alive.
        parts.emplace_back(condition->getMarker().getAssociatedAttributes(),
                           fitVelocity(velocity->getEngine(), dimension));
    }
    return std::make_shared<ElementwiseVelocity const>(std::move(parts), dimension);
}

} // namespace ostrel::Models::PassiveScalar
