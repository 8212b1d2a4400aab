/*
 * Sorts weak forms into the assembly path that will compute them and keeps the library forms, one
 * set per field, in step with the space. Registration picks the path: a boundary form goes into
 * the library form at once, while a volume form may instead wait in a matrix-free or threaded
 * list. An update on a variable-order space moves the waiting matrix-free forms to the library.
 * The multi-field manager owns the fields as diagonal blocks and adds mixed forms for the
 * off-diagonal ones; assembling the block system updates and assembles the fields first, then the
 * couplings.
 */
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/WeakFormInfo.hpp"

#include "Core/Common/Logger.hpp"

#include <sstream>
#include <stdexcept>

namespace {

constexpr const char* kNoMassSystem =
    "WeakFormManager: the mass form system is not enabled; construct with with_mass_system = true.";

// The matrix-free assembly of volume forms is available (on solids, see takesCeedRoute).
constexpr bool kMatrixFreeRouteBuilt = true;

// Types other than Partial and Full fall back to the legacy level, which assembles a sparse
// matrix.
fem::AssemblyLevel libraryLevel(AssemblyType type) {
    switch (type) {
    case AssemblyType::Partial:
        return fem::AssemblyLevel::PARTIAL;
    case AssemblyType::Full:
        return fem::AssemblyLevel::FULL;
    default:
        return fem::AssemblyLevel::LEGACY;
    }
}

} // namespace

std::string_view to_string(MatrixType type) {
    switch (type) {
    case MatrixType::SymmetricPositiveDefinite:
        return "Symmetric Positive Definite";
    case MatrixType::SymmetricIndefinite:
        return "Symmetric Indefinite";
    case MatrixType::General:
        return "General";
    default:
        return "Undefined";
    }
}

// Mass forms arrive as a count, so their names are not printed. Each name line brings its own
// leading newline, and the text ends without one: two bilinear forms and one linear form give six
// fixed lines plus three.
std::string weakFormInfoText(MatrixType type, std::size_t massForms, bool skipZeros,
                             std::vector<std::string_view> const& bilinearNames,
                             std::vector<std::string_view> const& linearNames) {
    std::ostringstream out;
    out << "WeakFormManager Info:\n";
    out << "  Matrix Type: " << to_string(type) << "\n";
    out << "  Number of Bilinear Forms: " << bilinearNames.size() << "\n";
    out << "  Number of Mass Bilinear Forms: " << massForms << "\n";
    out << "  Number of Linear Forms: " << linearNames.size() << "\n";
    out << "  Skip Zeros: " << (skipZeros ? "True" : "False");
    for (const auto name : bilinearNames)
        out << "\n    Bilinear Form: " << name;
    for (const auto name : linearNames)
        out << "\n    Linear Form: " << name;
    return out.str();
}

namespace WeakFormManager_detail {

std::string fullFormName(const Marker& marker, const std::string& name) {
    return fmt::format("{}::{}", to_string(marker), name);
}

using Base = WeakFormManagerBase<NumberType::Real>;

// The space is held by pointer and the library forms are built on it, so it must outlive this
// object.
Base::WeakFormManagerBase(fem::FiniteElementSpace& space, AssemblyType assemblyType, MatrixType matrixType,
                          bool with_mass_system)
    : space(&space), matrixType(matrixType), assemblyType(assemblyType),
      bilinearForm(std::make_shared<fem::BilinearForm>(&space)),
      linearForm(std::make_shared<fem::LinearForm>(&space)) {
    // A null mass form is what marks the mass system as disabled; the later checks test this
    // pointer. It has to exist before the assembly levels are set, or it would miss its level.
    if (with_mass_system) massForm = std::make_shared<fem::BilinearForm>(&space);
    setAssemblyLevels();
}

Base::~WeakFormManagerBase() = default;

void Base::setAssemblyLevels() {
    bilinearForm->SetAssemblyLevel(libraryLevel(assemblyType));
    if (massForm) massForm->SetAssemblyLevel(libraryLevel(assemblyType));
}

bool Base::takesCeedRoute() const {
    // The matrix-free operators are built for one order per space: a variable-order space (after order
    // refinement) assembles through the library.
    return ceedAssembly && kMatrixFreeRouteBuilt && space->GetMesh()->Dimension() == 3 &&
           !space->IsVariableOrder();
}

// Wider than takesCeedRoute: on a 2D mesh that test fails, yet one boundary-mass request is enough
// to return true here. Load and Dirichlet requests are not counted. With ceedAssembly off the
// answer is false whatever has been requested.
bool Base::runsCeedStiffness() const {
    return ceedAssembly &&
           (takesCeedRoute() || !ceedDGDiffusionSpecs.empty() || !ceedBoundaryMassSpecs.empty());
}

fem::BilinearForm& Base::getBilinearFormMass() const {
    if (!massForm) throw std::runtime_error(kNoMassSystem);
    return *massForm;
}

// The marker argument decides between boundary and volume, while the attributes come from the
// form's own marker. The form is also stored in a list, which keeps it alive and feeds the
// summary, whichever path computes it.
void Base::addBilinearForm(const Marker& marker, std::shared_ptr<BilinearFormTrait> form, FormType type) {
    if (!form) throw std::invalid_argument("WeakFormManager::addBilinearForm: the form is null.");
    const bool mass = type == FormType::Mass;
    fem::BilinearForm* target = nullptr;
    if (mass) {
        if (!massForm) throw std::runtime_error(kNoMassSystem);
        target = massForm.get();
        massForms.push_back(form);
    } else {
        target = bilinearForm.get();
        bilinearForms.push_back(form);
    }

    switch (marker.getWhere()) {
    case Where::Boundary: {
        auto* integrator = form->getIntegrator();
        if (integrator == nullptr)
            throw std::runtime_error(fmt::format("WeakFormManager: the form '{}' has no integrator left to "
                                                 "install (was it registered twice?).",
                                                 form->getName()));
        // Taken from the stored form rather than from the argument, so the array lives as long as
        // the form does. The cast is there because the library's signature wants a non-const
        // reference.
        auto& attributes = const_cast<fem::Array<int>&>(form->getMarker().getMarker());
        if (form->isFaceForm())
            target->AddBdrFaceIntegrator(integrator, attributes);
        else
            target->AddBoundaryIntegrator(integrator, attributes);
        break;
    }
    case Where::Volume:
        // The integrator is deliberately not taken from the form here:
        // moveMatrixFreeFormsToLibrary may need to install it later. Mass forms skip this route
        // and go to the library.
        if (!mass && takesCeedRoute() && form->getCeedFormSpec()) {
            ceedBilinearForms.push_back(form);
            return;
        }
        WeakFormTraits<NumberType::Real>::addRegionIntegrator(*target, *form);
        break;
    default:
        throw std::runtime_error("Unknown marker type");
    }
}

// Volume loads are tried in a fixed order: matrix-free, then threaded, then the library's own
// loop. The first match returns, so a load is not added to two paths and counted twice.
void Base::addLinearForm(const Marker& marker, std::shared_ptr<LinearFormTrait> form) {
    if (!form) throw std::invalid_argument("WeakFormManager::addLinearForm: the form is null.");
    linearForms.push_back(form);
    switch (marker.getWhere()) {
    case Where::Boundary: {
        auto* integrator = form->getIntegrator();
        if (integrator == nullptr)
            throw std::runtime_error(fmt::format("WeakFormManager: the form '{}' has no integrator left to "
                                                 "install (was it registered twice?).",
                                                 form->getName()));
        auto& attributes = const_cast<fem::Array<int>&>(form->getMarker().getMarker());
        if (form->isFaceForm())
            linearForm->AddBdrFaceIntegrator(integrator, attributes);
        else
            linearForm->AddBoundaryIntegrator(integrator, attributes);
        break;
    }
    case Where::Volume:
        if (takesCeedRoute() && form->getCeedLinearFormSpec()) {
            ceedLinearForms.push_back(form);
            return;
        }
        // These loads are absent from the library's linear form; assembleThreadedLinearForms
        // computes them from per-thread integrator copies and adds their sum to it.
        if (form->supportsThreadedAssembly()) {
            threadedLinearForms.push_back(form);
            return;
        }
        WeakFormTraits<NumberType::Real>::addRegionIntegrator(*linearForm, *form);
        break;
    default:
        throw std::runtime_error("Unknown marker type");
    }
}

// Empties the lists of registered forms and replaces the library forms, so forms must be
// registered again afterwards.
void Base::resetForms() {
    resetFormsRhs();
    bilinearForms.clear();
    ceedBilinearForms.clear();
    massForms.clear();
    bilinearForm = std::make_shared<fem::BilinearForm>(space);
    // Recreated only if it was there before, so a reset neither enables nor disables the mass
    // system.
    if (massForm) massForm = std::make_shared<fem::BilinearForm>(space);
    linearForm = std::make_shared<fem::LinearForm>(space);
    // The new library forms start at the default level and need the chosen one set again.
    setAssemblyLevels();
}

// Clears the load side alone; bilinear and mass forms stay registered, so a new right-hand side
// can be built against the same operator.
void Base::resetFormsRhs() {
    // Let go before the lists, so that the integrators it holds are released ahead of the forms
    // they came from.
    linearForm.reset();
    linearForms.clear();
    threadedLinearForms.clear();
    ceedLinearForms.clear();
    linearForm = std::make_shared<fem::LinearForm>(space);
}

// To be called after the space has changed, for example by refinement, and before the next
// assembly.
void Base::update() {
    matrixAssembled = false;
    // Has to precede the Update calls, so that the moved integrators already belong to the library
    // forms being updated.
    if (space->IsVariableOrder()) moveMatrixFreeFormsToLibrary();
    bilinearForm->Update();
    linearForm->Update();
    if (massForm) massForm->Update();
}

void Base::moveMatrixFreeFormsToLibrary() {
    // These requests are stored as specifications without a library integrator to fall back on, so
    // the move stops before anything has been changed.
    if (!ceedDGDiffusionSpecs.empty() || !ceedBoundaryMassSpecs.empty() || !ceedBoundaryLoadSpecs.empty() ||
        !ceedDGDirichletSpecs.empty())
        throw std::runtime_error("WeakFormManager: the space became variable-order, but matrix-free face and "
                                 "boundary requests need one order for the whole space.");
    // Forms that took the matrix-free route kept their integrators: they go where they would have gone
    // had the route been closed at registration.
    for (const auto& form : ceedBilinearForms)
        WeakFormTraits<NumberType::Real>::addRegionIntegrator(*bilinearForm, *form);
    for (const auto& form : ceedLinearForms)
        WeakFormTraits<NumberType::Real>::addRegionIntegrator(*linearForm, *form);
    // Emptying the lists keeps a form from being computed on both routes and makes a second call
    // do nothing.
    ceedBilinearForms.clear();
    ceedLinearForms.clear();
}

std::string Base::infoText() const {
    std::vector<std::string_view> bilinear, linear;
    for (const auto& form : bilinearForms)
        bilinear.push_back(form->getName());
    for (const auto& form : linearForms)
        linear.push_back(form->getName());
    // The names are views into the registered forms, which the two lists keep alive while the text
    // is built.
    return weakFormInfoText(matrixType, massForms.size(), skipZeros, bilinear, linear);
}

void Base::printInfo() const {
    Logger::log(Verbosity::INFO, infoText());
}

} // namespace WeakFormManager_detail

// ---- WeakFormField ------------------------------------------------------------------------------------

WeakFormField::WeakFormField(fem::FiniteElementSpace& space, AssemblyType assemblyType,
                             bool static_condensation, MatrixType matrixType, bool with_mass_system)
    : WeakFormManagerBase(space, assemblyType, matrixType, with_mass_system),
      staticCondensation(static_condensation && assemblyType == AssemblyType::Legacy) {
    // The stored flag is already limited to legacy assembly, so a request made with partial or
    // full assembly is dropped silently.
    applyStaticCondensation();
}

WeakFormField::~WeakFormField() = default;

void WeakFormField::applyStaticCondensation() {
    // The library accepts condensation only before the form's first assembly.
    if (staticCondensation && !space->IsVariableOrder() && !bilinearForm->HasSpMat())
        bilinearForm->EnableStaticCondensation();
}

// Condensation is a setting of the library form, which the base class has just replaced, so it is
// applied again after the base reset and before any assembly.
void WeakFormField::resetForms() {
    WeakFormManagerBase::resetForms();
    applyStaticCondensation();
}

// ---- WeakFormManager ----------------------------------------------------------------------------------

WeakFormManager::WeakFormManager(fem::FiniteElementSpace& space, AssemblyType assemblyType,
                                 bool static_condensation, MatrixType matrixType, bool with_mass_system) {
    // A single-field manager is the general one with just field 0, the field the addCeed functions
    // below forward to.
    fields.push_back(std::make_shared<WeakFormField>(space, assemblyType, static_condensation, matrixType,
                                                     with_mass_system));
}

WeakFormManager::WeakFormManager(const std::vector<FieldDefinition>& definitions, AssemblyType assemblyType) {
    if (definitions.empty()) throw std::runtime_error("WeakFormManager: at least one field is required.");
    // The whole list is checked before any field is built, since the next loop dereferences the
    // space pointers.
    for (std::size_t i = 0; i < definitions.size(); ++i)
        if (definitions[i].space == nullptr)
            throw std::invalid_argument(fmt::format("WeakFormManager: field {} has no space.", i));
    for (const auto& d : definitions)
        fields.push_back(std::make_shared<WeakFormField>(*d.space, assemblyType, d.static_condensation,
                                                         d.matrix_type, d.with_mass_system));
}

// Fields are copied into new objects, but the coupling blocks copy their pointers: both managers
// then refer to the same mixed forms, and assembling one affects the other.
WeakFormManager::WeakFormManager(const WeakFormManager& other) : couplingBlocks(other.couplingBlocks) {
    fields.reserve(other.fields.size());
    for (const auto& field : other.fields)
        fields.push_back(std::make_shared<WeakFormField>(*field));
}

// Couplings go first because their mixed forms were built on the spaces of the fields.
WeakFormManager::~WeakFormManager() {
    couplingBlocks.clear();
    fields.clear();
}

// Diagonal cells are refused because they belong to the fields' own bilinear forms. A repeated
// request for the same cell returns the existing block, so integrators from several callers gather
// in one form.
WeakFormManager::CouplingBlock& WeakFormManager::getOrCreateCoupling(int row, int col) {
    if (row == col || row < 0 || col < 0 || row >= numberOfFields() || col >= numberOfFields())
        throw std::runtime_error("WeakFormManager::getOrCreateCoupling: invalid off-diagonal cell.");
    for (auto& block : couplingBlocks)
        if (block.row == row && block.col == col) return block;
    // The library takes the trial space first, then the test space. For row 0 and column 1 the
    // block maps field 1's unknowns to field 0's equations, so its height is the size of field 0's
    // space.
    auto form = std::make_shared<fem::MixedBilinearForm>(&fields[static_cast<std::size_t>(col)]->getSpace(),
                                                         &fields[static_cast<std::size_t>(row)]->getSpace());
    couplingBlocks.push_back({row, col, std::move(form), {}});
    return couplingBlocks.back();
}

void WeakFormManager::assembleBlockSystem() {
    for (const auto& field : fields) {
        // Clears the assembled flag, so the matrix is not taken as current when assemble runs
        // next.
        field->update();
        field->assemble();
    }
    for (auto& block : couplingBlocks) {
        block.form->Update();
        // The argument is the library's skip-zeros switch: zero entries of the element matrices
        // are left out of the sparse pattern.
        block.form->Assemble(1);
    }
}

// With two fields, indices 0 and 1 are valid; -1 and 2 throw. The fields sit behind shared
// pointers, so even a const manager hands out one that can be modified.
WeakFormField& WeakFormManager::getField(int index) const {
    if (index < 0 || index >= numberOfFields())
        throw std::out_of_range(
            fmt::format("WeakFormManager::getField: field {} does not exist (the manager has {}).", index,
                        numberOfFields()));
    return *fields[static_cast<std::size_t>(index)];
}

void WeakFormManager::addCeedDGDiffusion(std::shared_ptr<const fem::Coefficient> coefficient,
                                         bool interiorFaces, fem::Array<int> attributes, double sigma,
                                         double kappa) const {
    // The argument order differs from the field's function, which takes sigma and kappa before the
    // face flag and the attributes.
    fields.front()->addCeedDGDiffusion(std::move(coefficient), sigma, kappa, interiorFaces,
                                       std::move(attributes));
}

void WeakFormManager::addCeedBoundaryMass(std::shared_ptr<const fem::Coefficient> coefficient,
                                          fem::Array<int> attributes) const {
    fields.front()->addCeedBoundaryMass(std::move(coefficient), std::move(attributes));
}

void WeakFormManager::addCeedBoundaryLoad(std::shared_ptr<const fem::Coefficient> coefficient,
                                          std::shared_ptr<const fem::VectorCoefficient> vectorCoefficient,
                                          fem::Array<int> attributes) const {
    fields.front()->addCeedBoundaryLoad(std::move(coefficient), std::move(vectorCoefficient),
                                        std::move(attributes));
}

void WeakFormManager::addCeedDGDirichlet(std::shared_ptr<const fem::Coefficient> value,
                                         std::shared_ptr<const fem::Coefficient> coefficient, double sigma,
                                         double kappa, fem::Array<int> attributes) const {
    // Value and coefficient have the same type, so the compiler would not notice if they were
    // swapped; keep the boundary value first.
    fields.front()->addCeedDGDirichlet(std::move(value), std::move(coefficient), sigma, kappa,
                                       std::move(attributes));
}
