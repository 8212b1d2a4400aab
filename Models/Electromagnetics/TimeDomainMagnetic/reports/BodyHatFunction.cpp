/*
 * Marks the vertices of a body's cells with 1 in a first-order nodal field and spreads that value
 * over matching interfaces, all within the constructor. The cells must be marked before the
 * interfaces are visited, because pairs only pass on values that are already 1. Afterwards the
 * field is only read: getGrad() wraps it in a gradient engine that refers to the stored field.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/BodyHatFunction.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Mesh/MatchDofsHelper.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Core/Mesh/MeshIteratorMatchingInterface.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

namespace {
// Dofs of facing boundaries are paired by position; both sides are copies of one geometry.
constexpr double matchTolerance = 1e-12;

// Supplies the attribute numbers for the refusal message, for example "3, 7", or "none" for a
// marker without attributes.
std::string attributeList(Marker const& marker) {
    std::string text;
    fem::Array<int> const& attributes = marker.getAssociatedAttributes();
    for (int k = 0; k < attributes.Size(); ++k)
        text += (k ? ", " : "") + std::to_string(attributes[k]);
    return text.empty() ? "none" : text;
}
} // namespace

BodyHatFunction::GfPotential::~GfPotential() = default;

BodyHatFunction::BodyHatFunction(Marker const& body, Mesh const& mesh,
                                 std::vector<MatchingInterface> const& interfaces) {
    fem::Mesh* const fem_mesh = mesh.getParMesh();
    if (!fem_mesh) throw ApplicationException("BodyHatFunction: the domain holds no mesh.");
    // At order 1 the Gauss-Lobatto nodes are the vertices, so each scalar dof holds the value at
    // one vertex.
    space = std::make_shared<FeSpaceHOne>(fem_mesh, 1, fem_mesh->Dimension(), 1, fem::BasisType::GaussLobatto,
                                          fem::Ordering::byNODES);
    // The field refers to the space; the class declares space first, so the field is destroyed
    // before it.
    potential = std::make_unique<GfPotential>(*space);
    fem::GridFunction& phi = potential->getGridFunction();

    int cells = 0;
    fem::Array<int> dofs;
    for (int const element : MeshIteratorCell(*fem_mesh, body)) {
        space->GetElementVDofs(element, dofs);
        for (int const dof : dofs)
            phi(dof) = 1.0;
        ++cells;
    }
    if (cells == 0)
        throw ApplicationException(fmt::format(
            "BodyHatFunction: the body marker (attributes {}) selects no cell of the mesh; expected a "
            "volume marker of at least one cell.",
            attributeList(body)));

    // One pass per interface: a value set by an earlier pair is seen by the pairs that follow.
    fem::Array<int> dofs0;
    fem::Array<int> dofs1;
    // Order matters for chains: with the body at A, the list (A,B), (B,C) carries 1 to C, while
    // (B,C), (A,B) stops at B.
    for (MatchingInterface const& interface : interfaces) {
        MeshIteratorMatchingInterface const pairs(*fem_mesh, interface.first, interface.second,
                                                  interface.transform);
        for (auto const& [face0, face1] : pairs) {
            space->GetBdrElementVDofs(face0, dofs0);
            space->GetBdrElementVDofs(face1, dofs1);
            // The loop below pairs entries by index, so the two lists must be matched first.
            MatchDofsHelper::matchDofs(dofs0, dofs1, *space, face0, face1, interface.transform,
                                       matchTolerance);
            for (int j = 0; j < dofs0.Size() && j < dofs1.Size(); ++j) {
                int const a = dofs0[j];
                int const b = dofs1[j];
                if (a < 0 || b < 0) continue;
                // The exact comparison works because marked entries are assigned the literal 1.0.
                // Either side may pass the value on.
                if (phi(a) == 1.0 || phi(b) == 1.0) phi(a) = phi(b) = 1.0;
            }
        }
    }
}

BodyHatFunction::~BodyHatFunction() = default;

std::shared_ptr<BodyHatFunction::CffGrad::CffEngine const> BodyHatFunction::getGrad() const {
    return std::make_shared<CffGrad::CffEngine const>(potential->getGridFunction());
}

fem::FiniteElementSpace const& BodyHatFunction::getSpace() const {
    return *space;
}
