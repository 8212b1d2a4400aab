#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <bit>
#include <cstdint>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
// Whether every dof of the boundary elements with a marked attribute holds +0.0 (its bits all zero).
bool holdsPositiveZeroOnBoundary(fem::GridFunction const& field, fem::Array<int> const& attributes) {
    fem::FiniteElementSpace const& space = *field.FESpace();
    fem::Mesh const& mesh = *space.GetMesh();
    double const* values = field.GetData();
    fem::Array<int> vdofs;
    for (int b = 0; b < space.GetNBE(); ++b) {
        int const a = mesh.GetBdrAttribute(b);
        if (a < 1 || a > attributes.Size() || attributes[a - 1] == 0) continue;
        space.GetBdrElementVDofs(b, vdofs);
        for (int const vdof : vdofs)
            if (std::bit_cast<std::uint64_t>(values[fem::FiniteElementSpace::DecodeDof(vdof)]) != 0)
                return false;
    }
    return true;
}

bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<TangentialMagneticFluxBoundaryCondition>(
        TangentialMagneticFluxBoundaryCondition::className);
} // namespace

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
    // The projection of zero writes +0.0 on every dof of the marked boundary elements (it averages the
    // elements' values from +0.0, whose sum with a zero of either sign is +0.0): a field that holds +0.0
    // there already, as a fresh correction does, is left as it is instead of being projected element by
    // element.
    if (!holdsPositiveZeroOnBoundary(variable.getGridFunction(), attributes)) {
        CffConstantVector::CffEngine zero(0.0, 0.0, 0.0);
        variable.getGridFunction().ProjectBdrCoefficientTangent(zero, attributes);
    }
    return dofs;
}

void TangentialMagneticFluxBoundaryCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    ClientServerObject::save(properties);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
