#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<TangentialMagneticFluxBoundaryCondition>(
        TangentialMagneticFluxBoundaryCondition::className);
}

TangentialMagneticFluxBoundaryCondition::TangentialMagneticFluxBoundaryCondition(std::string name,
                                                                                 Marker const& marker)
    : SerializableObject(className), name(std::move(name)), marker(marker) {}

TangentialMagneticFluxBoundaryCondition::TangentialMagneticFluxBoundaryCondition(Properties const& properties)
    : SerializableObject(className) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
}

std::optional<fem::Array<int>>
TangentialMagneticFluxBoundaryCondition::setConstraint(GfVariable& variable,
                                                       TimeDomainMagneticModel const& model) const {
    if (model.getFormulation() == Common::Formulation::TOmega) return std::nullopt;
    fem::Array<int> const& attributes = marker.getMarker();
    fem::Array<int> dofs;
    variable.getSpace().GetEssentialTrueDofs(attributes, dofs, -1);
    CffConstantVector::CffEngine zero(0.0, 0.0, 0.0);
    variable.getGridFunction().ProjectBdrCoefficientTangent(zero, attributes);
    return dofs;
}

void TangentialMagneticFluxBoundaryCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    ClientServerObject::save(properties);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
