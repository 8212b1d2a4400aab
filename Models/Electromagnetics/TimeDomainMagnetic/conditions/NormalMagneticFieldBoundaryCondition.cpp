/*
 * Imposes a zero potential on the marked boundary in the T-Ω formulation and leaves the variable
 * alone otherwise. setConstraint does all the work: it collects the essential dofs and writes the
 * matching values, both from the same marker, so that the returned list and the stored zeros
 * belong together.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/NormalMagneticFieldBoundaryCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<NormalMagneticFieldBoundaryCondition>(
        NormalMagneticFieldBoundaryCondition::className);
}

NormalMagneticFieldBoundaryCondition::NormalMagneticFieldBoundaryCondition(std::string name,
                                                                           Marker const& marker)
    : SerializableObject(className), name(std::move(name)), marker(marker) {}

NormalMagneticFieldBoundaryCondition::NormalMagneticFieldBoundaryCondition(Properties const& properties)
    : SerializableObject(className) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
}

std::optional<fem::Array<int>>
NormalMagneticFieldBoundaryCondition::setConstraint(GfVariable& variable,
                                                    TimeDomainMagneticModel const& model) const {
    // This early return comes before any write, so in another formulation the variable keeps its
    // values.
    if (model.getFormulation() != Common::Formulation::TOmega) return std::nullopt;
    fem::Array<int> const& attributes = marker.getMarker();
    fem::Array<int> dofs;
    variable.getSpace().GetEssentialTrueDofs(attributes, dofs, -1);
    // The coefficient lives on the stack and is needed only for the projection below; the dof list
    // returned does not refer to it.
    fem::ConstantCoefficient zero(0.0);
    fem::Coefficient* coefficients[1] = {&zero};
    variable.getGridFunction().ProjectBdrCoefficient(coefficients, attributes);
    // Once T-Ω is in use a list is returned even if it is empty, unlike the missing value above.
    return dofs;
}

void NormalMagneticFieldBoundaryCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
