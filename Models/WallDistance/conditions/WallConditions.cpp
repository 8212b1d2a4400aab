/*
 * Builds, restores, saves and applies the two boundary conditions of the wall-distance model. Both
 * ways of filling a condition, constructor arguments and load, pass through requireBoundaryMarker,
 * so a constructed condition holds a boundary marker. The two classes share saveCondition, which
 * writes three properties, of which load reads back the name and the marker. WallCondition alone
 * has its constraint step here.
 */
#include "Models/WallDistance/conditions/WallConditions.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fespace.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Models::WallDistance {

namespace {
// Registration is a side effect of the initialiser. The key is className, the same string that
// save writes as "ClassName".
bool const wallRegistered = Serialization::registerClass<WallCondition>(WallCondition::className);
bool const noWallRegistered = Serialization::registerClass<NoWallCondition>(NoWallCondition::className);

void saveCondition(Properties& properties, std::string_view className, Name const& name,
                   Marker const& marker) {
    properties.save("ClassName", std::string(className));
    properties.save("Name", name);
    properties.save("Marker", marker);
}
} // namespace

void requireBoundaryMarker(Marker const& marker, std::string_view condition, std::string_view name) {
    if (marker.getWhere() != Where::Boundary)
        throw std::invalid_argument(fmt::format("{} '{}': the marker {} selects {} attributes; expected a "
                                                "boundary marker (@ Bnd).",
                                                condition, name, to_string(marker),
                                                to_string(marker.getWhere())));
}

WallCondition::WallCondition(std::string name_, Marker const& marker_)
    : SerializableObject(className), name(std::move(name_)), marker(marker_) {
    // Checks and reports the members: name_ has been moved from by now and would give an
    // unspecified name in the message.
    requireBoundaryMarker(marker, "WallCondition", name.getName());
}

WallCondition::WallCondition(Properties const& properties) : SerializableObject(className, properties) {
    // The name and marker are still default-constructed here, and load fills them. If it throws,
    // no object comes into being.
    load(properties);
}

void WallCondition::load(Properties const& properties) {
    // Reading into locals and checking before the assignments leaves the former name and marker in
    // place when the new marker is refused.
    Name loadedName;
    Marker loadedMarker;
    properties.load(loadedName, "Name");
    properties.load(loadedMarker, "Marker");
    requireBoundaryMarker(loadedMarker, "WallCondition", loadedName.getName());
    name = std::move(loadedName);
    marker = std::move(loadedMarker);
}

void WallCondition::save(Properties& properties) const {
    saveCondition(properties, className, name, marker);
}

void WallCondition::setConstraint(Mesh const&, fem::FiniteElementSpace const& space, fem::Array<int>& dofs,
                                  GfVariable& variable) const {
    fem::Array<int> const& flags = marker.getMarker();
    // The -1 takes the dofs of every vector component, not of a single one.
    space.GetEssentialTrueDofs(flags, dofs, -1);
    fem::ConstantCoefficient zero(0.0);
    // Uses the same flags as the dof list, so the values written and the dofs constrained belong
    // to the same boundary.
    variable.getGridFunction().ProjectBdrCoefficient(zero, flags);
}

NoWallCondition::NoWallCondition(std::string name_, Marker const& marker_)
    : SerializableObject(className), name(std::move(name_)), marker(marker_) {
    requireBoundaryMarker(marker, "NoWallCondition", name.getName());
}

NoWallCondition::NoWallCondition(Properties const& properties) : SerializableObject(className, properties) {
    load(properties);
}

void NoWallCondition::load(Properties const& properties) {
    // Same order as in WallCondition::load: neither member changes until the marker has passed the
    // check.
    Name loadedName;
    Marker loadedMarker;
    properties.load(loadedName, "Name");
    properties.load(loadedMarker, "Marker");
    requireBoundaryMarker(loadedMarker, "NoWallCondition", loadedName.getName());
    name = std::move(loadedName);
    marker = std::move(loadedMarker);
}

void NoWallCondition::save(Properties& properties) const {
    saveCondition(properties, className, name, marker);
}

} // namespace ostrel::Models::WallDistance
