/*
 * Turns each boundary condition into what the solver setup asks for: a list of constrained true
 * dofs for a fixed boundary, a linear form for a loaded one. Direct construction and restoring
 * from Properties go through the same checks, so an object that exists has a boundary marker and,
 * for a traction, a coefficient. The later methods rely on this and dereference without testing
 * again. Static registration at the top ties each class name to its type, and save writes that
 * same name.
 */
#include "Models/Structural/conditions/StructuralConditions.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/lininteg.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Models::Structural {

namespace {
// The initialiser is what matters here: it registers the class during static initialisation under
// the name that save writes as "ClassName".
bool const fixedRegistered = Serialization::registerClass<FixedDisplacementBoundaryCondition>(
    FixedDisplacementBoundaryCondition::className);
bool const tractionRegistered =
    Serialization::registerClass<TractionBoundaryCondition>(TractionBoundaryCondition::className);

using TractionForm = ostrel::Core::WeakForms::GeneralLinearForm<fem::VectorBoundaryLFIntegrator, 0, false>;

// Takes the name only for the message, so callers must have the name ready before they check the
// traction.
void requireTraction(std::shared_ptr<CffVectorVariableTrait> const& traction, std::string_view name) {
    if (!traction)
        throw std::invalid_argument(
            fmt::format("TractionBoundaryCondition '{}': the traction is missing; expected "
                        "a vector coefficient function.",
                        name));
}
} // namespace

// Shared by constructors and load; the condition argument is the class name shown in the message,
// since both conditions use this check.
void requireBoundaryMarker(Marker const& marker, std::string_view condition, std::string_view name) {
    if (marker.getWhere() != Where::Boundary)
        throw std::invalid_argument(fmt::format("{} '{}': the marker {} selects {} attributes; expected a "
                                                "boundary marker (@ Bnd).",
                                                condition, name, to_string(marker),
                                                to_string(marker.getWhere())));
}

FixedDisplacementBoundaryCondition::FixedDisplacementBoundaryCondition(std::string name_,
                                                                       Marker const& marker_)
    : SerializableObject(className), name(std::move(name_)), marker(marker_) {
    // Reads the name from the member because name_ has already been moved from.
    requireBoundaryMarker(marker, "FixedDisplacementBoundaryCondition", name.getName());
}

FixedDisplacementBoundaryCondition::FixedDisplacementBoundaryCondition(Properties const& properties)
    : SerializableObject(className, properties) {
    // Within a constructor the call resolves to this class's own load, and the members it assigns
    // are already default-constructed.
    load(properties);
}

void FixedDisplacementBoundaryCondition::load(Properties const& properties) {
    // Everything is read into locals and checked before the members change, so a failed read or a
    // refused marker leaves an existing condition as it was.
    Name loadedName;
    Marker loadedMarker;
    properties.load(loadedName, "Name");
    properties.load(loadedMarker, "Marker");
    requireBoundaryMarker(loadedMarker, "FixedDisplacementBoundaryCondition", loadedName.getName());
    name = loadedName;
    marker = std::move(loadedMarker);
}

void FixedDisplacementBoundaryCondition::save(Properties& properties) const {
    properties.save("ClassName", std::string(className));
    properties.save("Name", name);
    properties.save("Marker", marker);
}

std::optional<fem::Array<int>> FixedDisplacementBoundaryCondition::setConstraint(GfVariable& variable) const {
    fem::Array<int> dofs;
    // Component -1 selects all vector components; an index such as 0 would constrain that one
    // component and leave the others free.
    variable.getSpace().GetEssentialTrueDofs(marker.getMarker(), dofs, -1);
    // The optional is engaged even if the list is empty, unlike the nullopt with which a traction
    // says that it has no constraint.
    return dofs;
}

TractionBoundaryCondition::TractionBoundaryCondition(std::string name_, Marker const& marker_,
                                                     std::shared_ptr<CffVectorVariableTrait> traction_)
    : SerializableObject(className), name(std::move(name_)), marker(marker_), traction(std::move(traction_)) {
    // The marker is checked first, so when both arguments are wrong the error is about the marker.
    requireBoundaryMarker(marker, "TractionBoundaryCondition", name.getName());
    requireTraction(traction, name.getName());
}

TractionBoundaryCondition::TractionBoundaryCondition(Properties const& properties)
    : SerializableObject(className, properties) {
    load(properties);
}

void TractionBoundaryCondition::load(Properties const& properties) {
    Name loadedName;
    Marker loadedMarker;
    std::shared_ptr<CffVectorVariableTrait> loadedTraction;
    properties.load(loadedName, "Name");
    properties.load(loadedMarker, "Marker");
    Serialization::restore(properties, loadedTraction, "Traction");
    requireBoundaryMarker(loadedMarker, "TractionBoundaryCondition", loadedName.getName());
    // Must come before the assignments below: save and registerWeakForms dereference the traction
    // without a null test.
    requireTraction(loadedTraction, loadedName.getName());
    name = loadedName;
    marker = std::move(loadedMarker);
    traction = std::move(loadedTraction);
}

void TractionBoundaryCondition::save(Properties& properties) const {
    // Cross-cast from the coefficient interface to the serialization interface. It is done before
    // the first write, so a refused save leaves the properties untouched.
    auto const* persistent = dynamic_cast<SerializationTrait const*>(traction.get());
    if (!persistent)
        throw std::runtime_error(fmt::format("TractionBoundaryCondition '{}': the traction '{}' is not a "
                                             "coefficient input and cannot be saved.",
                                             name.getName(), traction->getName()));
    properties.save("ClassName", std::string(className));
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("Traction", *persistent);
}

void TractionBoundaryCondition::registerWeakForms(WeakFormManager& manager, StructuralModel const&) const {
    // The engine is requested at registration rather than at construction, so a traction whose
    // engine depends on later set-up can still be given to the condition early.
    std::shared_ptr<fem::VectorCoefficient const> engine = traction->getEngine();
    if (!engine)
        throw std::runtime_error(
            fmt::format("TractionBoundaryCondition '{}': the traction '{}' gave no engine.", name.getName(),
                        traction->getName()));
    // The form receives a share of the engine, not the traction object itself.
    manager.addForm<TractionForm>("TractionBoundaryCondition::Traction", marker, std::move(engine));
}

} // namespace ostrel::Models::Structural
