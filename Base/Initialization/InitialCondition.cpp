#include "Base/Initialization/InitialCondition.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <stdexcept>

namespace ostrel::Base::Initialization {

namespace {

/// Sets a constant on every dof of a scalar space of nodal value elements, as projecting it element by
/// element would (each element's dofs take the value at their nodes, a dof listed with a minus sign its
/// negative, dofs of no element keep theirs), without a transformation per element. False, with nothing
/// changed, where that projection could give anything else.
bool setConstantOnDofs(fem::GridFunction& values, double value) {
    const fem::FiniteElementSpace& space = *values.FESpace();
    if (space.GetVDim() != 1 || space.IsVariableOrder()) return false;
    bool checked[fem::Geometry::NumGeom] = {};
    for (int e = 0; e < space.GetNE(); ++e) {
        const fem::Geometry::Type g = space.GetMesh()->GetElementGeometry(e);
        if (checked[g]) continue;
        checked[g] = true;
        const fem::FiniteElement* fe = space.GetFE(e);
        if (!dynamic_cast<const fem::NodalFiniteElement*>(fe) ||
            fe->GetMapType() != fem::FiniteElement::VALUE || space.FEColl()->DofTransformationForGeometry(g))
            return false;
    }
    fem::Array<int> dofs;
    for (int e = 0; e < space.GetNE(); ++e) {
        space.GetElementVDofs(e, dofs);
        for (int d : dofs) {
            if (d >= 0)
                values(d) = value;
            else
                values(-1 - d) = -value;
        }
    }
    return true;
}

} // namespace

InitialCondition::InitialCondition(double value) : cff_scalar(std::make_shared<CffConstantScalar>(value)) {}

InitialCondition::InitialCondition(const Properties& properties) {
    load(properties);
}

InitialCondition::~InitialCondition() = default;

void InitialCondition::load(const Properties& properties) {
    std::shared_ptr<CffScalarVariableInputTrait> restored;
    Serialization::restore(properties, restored, "CffScalar");
    cff_scalar = std::move(restored);
}

void InitialCondition::save(Properties& properties) const {
    properties.save("ClassName", std::string("InitialCondition"));
    properties.save("CffScalar", cff_scalar);
}

void InitialCondition::setInitialCondition(const std::shared_ptr<CffScalarVariableInputTrait>& value) {
    cff_scalar = value;
}

void InitialCondition::setConstant(double value) {
    cff_scalar = std::make_shared<CffConstantScalar>(value);
}

void InitialCondition::initialize(const GfVariable& variable) const {
    if (!cff_scalar)
        throw std::runtime_error(
            "InitialCondition::initialize: the initial condition has no function (it was "
            "restored from a null \"CffScalar\"); set one with setInitialCondition or "
            "setConstant.");
    const std::shared_ptr<const fem::Coefficient> engine = cff_scalar->getEngine();
    if (!engine)
        throw std::runtime_error("InitialCondition::initialize: the function '" +
                                 std::string(cff_scalar->getName()) + "' gave no coefficient to project.");
    // The projection only evaluates the coefficient; the variable's values are its own to overwrite.
    auto& values = const_cast<GfVariable&>(variable).getGridFunction();
    if (const auto* constant = dynamic_cast<const CffConstantScalar::CffEngine*>(engine.get())) {
        fem::IsoparametricTransformation anywhere;
        const fem::IntegrationPoint point{};
        if (setConstantOnDofs(values, constant->evaluate(anywhere, point))) return;
    }
    values.ProjectCoefficient(const_cast<fem::Coefficient&>(*engine));
}

} // namespace ostrel::Base::Initialization
