/*
 * Builds one constraint row for each pair of coincident dofs on the two marked boundaries.
 * Boundary elements are paired first, then the dofs within each pair, and the pairs are gathered
 * in a map before the rows are written. The right-hand side is computed from the potential at the
 * time of the call, so the rows fit that state and must be rebuilt once the potential changes.
 */
#include "Models/Electromagnetics/Electrostatics/conditions/PotentialJumpCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Mesh/MatchDofsHelper.hpp"
#include "Core/Mesh/MeshIteratorMatchingInterface.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <stdexcept>

namespace ostrel::Electromagnetics::Electrostatics {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<PotentialJumpCondition>(PotentialJumpCondition::className);

// Refuses NaN and both infinities, which would otherwise enter the right-hand side of every row.
void requireFinite(double jump, std::string_view name) {
    if (!std::isfinite(jump))
        throw std::invalid_argument(
            fmt::format("PotentialJumpCondition '{}': the jump {} is not a finite number.", name, jump));
}
} // namespace

PotentialJumpCondition::PotentialJumpCondition(std::string name, Marker const& marker0, Marker const& marker1,
                                               double jump)
    : SerializableObject(className), name(std::move(name)), marker0(marker0), marker1(marker1), jump(jump) {
    requireFinite(jump, getName());
}

PotentialJumpCondition::PotentialJumpCondition(Properties const& properties) : SerializableObject(className) {
    properties.load(name, "Name");
    properties.load(marker0, "Marker0");
    properties.load(marker1, "Marker1");
    properties.load(jump, "JumpValue");
    requireFinite(jump, getName());
}

std::optional<MultiPointConstraints>
PotentialJumpCondition::setMultiValueConstraints(GfVariable& potential) const {
    fem::FiniteElementSpace const& space = potential.getSpace();
    fem::GridFunction const& phi = potential.getGridFunction();
    ostrel::Types::RigidTransform const identity;
    // The identity transform means the two boundaries are matched where they lie, with no shift or
    // rotation between them.
    MeshIteratorMatchingInterface const pairs(*space.GetMesh(), marker0, marker1, identity);
    // Ordered by the Marker0 dof, so the rows come out the same on every run.
    std::map<int, int> partner;
    for (auto const& [b0, b1] : pairs) {
        fem::Array<int> dofs0;
        fem::Array<int> dofs1;
        space.GetBdrElementVDofs(b0, dofs0);
        space.GetBdrElementVDofs(b1, dofs1);
        // The loop below pairs dofs by position, so both lists must first be brought into the same
        // order; 1e-12 is the matching tolerance.
        MatchDofsHelper::matchDofs(dofs0, dofs1, space, b0, b1, identity, 1e-12);
        int const n = std::min(dofs0.Size(), dofs1.Size());
        // Entries of -1 have no partner and are skipped. A dof shared by neighbouring faces comes
        // up more than once, and the map keeps one row for it.
        for (int k = 0; k < n; ++k)
            if (dofs0[k] != -1 && dofs1[k] != -1) partner[dofs0[k]] = dofs1[k];
    }
    // The row count is known only after shared dofs have been merged. Without pairs the result is
    // a set of zero rows, not nullopt.
    MultiPointConstraints constraints(static_cast<int>(partner.size()), space.GetVSize());
    int row = 0;
    for (auto const& [E, F] : partner) {
        constraints.primary.Append(E);
        constraints.secondary.Append(F);
        constraints.Set(row, E, 1.0);
        constraints.Set(row, F, -1.0);
        // With jump 5, φ(E) = 1 and φ(F) = 2 this gives (2 − 1) − 5 = −4: F must rise by 4 more
        // than E, which makes the difference 5. Once the jump is met the entry is 0.
        constraints.rhs(row) = (phi(F) - phi(E)) - jump;
        ++row;
    }
    return constraints;
}

void PotentialJumpCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker0", marker0);
    properties.save("Marker1", marker1);
    properties.save("JumpValue", jump);
}

} // namespace ostrel::Electromagnetics::Electrostatics
