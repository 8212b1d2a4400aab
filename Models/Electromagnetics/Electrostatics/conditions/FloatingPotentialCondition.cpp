/*
 * Holds a volume region at one unknown potential through linear constraints alone, adding no forms
 * and fixing no dofs. The region's dofs are collected from the marker, the last one in sorted
 * order is kept as primary, and each other dof gets one row that ties it to the primary.
 */
#include "Models/Electromagnetics/Electrostatics/conditions/FloatingPotentialCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ConditionPersistence.hpp"

namespace ostrel::Electromagnetics::Electrostatics {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<FloatingPotentialCondition>(FloatingPotentialCondition::className);
}

FloatingPotentialCondition::FloatingPotentialCondition(std::string name, Marker const& marker)
    : SerializableObject(className), name(std::move(name)), marker(marker) {}

FloatingPotentialCondition::FloatingPotentialCondition(Properties const& properties)
    : SerializableObject(className) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
}

std::optional<MultiPointConstraints>
FloatingPotentialCondition::setMultiValueConstraints(GfVariable& potential) const {
    fem::FiniteElementSpace const& space = potential.getSpace();
    fem::Array<int> dofs;
    DofExtraction::getEssentialTrueDofsVolume(space, marker, dofs);
    // Unique drops only neighbouring duplicates, so the sort must come first; it also puts the
    // largest dof last.
    dofs.Sort();
    dofs.Unique();
    int const n = dofs.Size();
    // An empty region or a single dof has nothing to tie.
    if (n < 2) return std::nullopt;
    int const primary = dofs[n - 1];
    // For dofs 4, 7 and 9 the primary is 9 and the two rows read u(4) − u(9) = 0 and u(7) − u(9) =
    // 0.
    MultiPointConstraints constraints(n - 1, space.GetVSize());
    constraints.primary.Append(primary);
    for (int i = 0; i < n - 1; ++i) {
        constraints.secondary.Append(dofs[i]);
        constraints.Set(i, dofs[i], 1.0);
        constraints.Set(i, primary, -1.0);
    }
    return constraints;
}

void FloatingPotentialCondition::save(Properties& properties) const {
    saveCommon(properties, getClassName(), name, marker);
}

} // namespace ostrel::Electromagnetics::Electrostatics
