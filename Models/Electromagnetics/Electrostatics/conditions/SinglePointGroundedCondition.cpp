/*
 * Fixes the potential's reference level by grounding one mesh vertex, through a fixed dof and
 * without forms or constraint rows. setConstraint scans the vertices for the first one at the
 * origin, writes 0 into its dof and returns that dof. It searches afresh on each call, so repeated
 * calls on the same mesh and space give the same answer.
 */
#include "Models/Electromagnetics/Electrostatics/conditions/SinglePointGroundedCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ostrel::Electromagnetics::Electrostatics {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<SinglePointGroundedCondition>(SinglePointGroundedCondition::className);
// An absolute distance per coordinate in mesh units, not scaled by the size of the mesh.
constexpr double tolerance = 1e-10;
} // namespace

SinglePointGroundedCondition::SinglePointGroundedCondition(std::string name)
    : SerializableObject(className), name(std::move(name)) {}

SinglePointGroundedCondition::SinglePointGroundedCondition(Properties const& properties)
    : SerializableObject(className) {
    properties.load(name, "Name");
}

Marker const& SinglePointGroundedCondition::getMarker() const {
    // Code that walks over all conditions must not ask this one for its marker; validate therefore
    // returns an empty result without calling validateMarker.
    throw ApplicationException("SinglePointGroundedCondition does not have a marker.");
}

OptionalSinglePointConstraints SinglePointGroundedCondition::setConstraint(GfVariable& potential,
                                                                           ElectrostaticsModel const&) const {
    fem::FiniteElementSpace const& space = potential.getSpace();
    fem::Mesh const& mesh = *space.GetMesh();
    int const sdim = mesh.SpaceDimension();
    fem::Array<int> dofs;
    for (int v = 0; v < mesh.GetNV(); ++v) {
        double const* x = mesh.GetVertex(v);
        bool atOrigin = true;
        // Only the coordinates the mesh has are compared, and the bound is strict: in 2D (5e-11,
        // 0) counts as the origin, (1e-10, 0) does not.
        for (int i = 0; i < sdim; ++i)
            atOrigin = atOrigin && std::abs(x[i]) < tolerance;
        if (!atOrigin) continue;
        fem::Array<int> vertexDofs;
        space.GetVertexDofs(v, vertexDofs);
        // The condition needs a space with exactly one dof at the vertex; a space without vertex
        // dofs, or with several per vertex, ends here.
        if (vertexDofs.Size() != 1)
            throw ApplicationException(std::string(
                "SinglePointGroundedCondition::setConstraint: No dofs found for vertex at (0, 0, 0)."));
        // A negative index is not usable as a position in the grid function; it leaves the list
        // empty, and the call then ends in the exception for an empty list.
        if (vertexDofs[0] >= 0) {
            dofs.Append(vertexDofs[0]);
            potential.getGridFunction()(vertexDofs[0]) = 0.0;
        }
        // The search stops at the first match, so of several vertices lying at the origin only the
        // one with the lowest index is grounded.
        break;
    }
    if (dofs.Size() > 1)
        throw ApplicationException(
            fmt::format("SinglePointGroundedCondition::setConstraint: Expected exactly one "
                        "vertex constraint, but found {}.",
                        dofs.Size()));
    if (dofs.Size() == 0)
        throw ApplicationException(
            fmt::format("SinglePointGroundedCondition '{}': no mesh vertex lies at the origin "
                        "(0, 0, 0) within {}; the potential cannot be grounded there.",
                        getName(), tolerance));
    return dofs;
}

void SinglePointGroundedCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
}

} // namespace ostrel::Electromagnetics::Electrostatics
