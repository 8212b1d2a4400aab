#include "Base/Initialization/InitialCondition.hpp"
#include "Core/Models/ModelTrait.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Base::Initialization {

void require_finite_field(const fem::Vector& values, std::string_view subject, std::string_view what) {
    int bad = 0, first = -1;
    for (int k = 0; k < values.Size(); ++k)
        if (!std::isfinite(values(k)) && bad++ == 0) first = k;
    if (bad == 0) return;
    throw std::runtime_error(
        fmt::format("{} gives {} at {} of {} degrees of freedom (the first at dof {}); {} "
                    "must be a finite number everywhere.",
                    subject, values(first), bad, values.Size(), first, what));
}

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

/// A constant initial value that is not a finite number is refused where it is given.
void requireFiniteConstant(const CffScalarVariableInputTrait* function) {
    const auto* constant = dynamic_cast<const CffConstantScalar*>(function);
    if (constant && !std::isfinite(constant->getValue()))
        throw std::invalid_argument(fmt::format(
            "InitialCondition: the initial value must be a finite number, got {}.", constant->getValue()));
}

} // namespace

InitialCondition::InitialCondition(double value) : cff_scalar(std::make_shared<CffConstantScalar>(value)) {
    requireFiniteConstant(cff_scalar.get());
}

InitialCondition::InitialCondition(const Properties& properties) {
    load(properties);
}

InitialCondition::~InitialCondition() = default;

void InitialCondition::load(const Properties& properties) {
    std::shared_ptr<CffScalarVariableInputTrait> restored;
    Serialization::restore(properties, restored, "CffScalar");
    requireFiniteConstant(restored.get());
    cff_scalar = std::move(restored);
}

void InitialCondition::save(Properties& properties) const {
    properties.save("ClassName", std::string("InitialCondition"));
    properties.save("CffScalar", cff_scalar);
}

void InitialCondition::setInitialCondition(const std::shared_ptr<CffScalarVariableInputTrait>& value) {
    requireFiniteConstant(value.get());
    cff_scalar = value;
    // A model starts from it when it is initialised: the models are rebuilt at the next run.
    mark_simulation_models_changed();
}

void InitialCondition::setConstant(double value) {
    auto constant = std::make_shared<CffConstantScalar>(value);
    requireFiniteConstant(constant.get());
    cff_scalar = std::move(constant);
    mark_simulation_models_changed();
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
    const fem::Vector before(values);
    bool projected = false;
    if (const auto* constant = dynamic_cast<const CffConstantScalar::CffEngine*>(engine.get())) {
        fem::IsoparametricTransformation anywhere;
        const fem::IntegrationPoint point{};
        projected = setConstantOnDofs(values, constant->evaluate(anywhere, point));
    }
    if (!projected) values.ProjectCoefficient(const_cast<fem::Coefficient&>(*engine));
    // A start that is not a number would be carried through every solve into the results.
    for (int k = 0; k < values.Size(); ++k)
        if (!std::isfinite(values(k))) {
            const double bad = values(k);
            static_cast<fem::Vector&>(values) = before;
            throw std::runtime_error(
                fmt::format("InitialCondition::initialize: the function '{}' gives the "
                            "initial value {} (dof {}); an initial value must be a finite "
                            "number.",
                            cff_scalar->getName(), bad, k));
        }
}

} // namespace ostrel::Base::Initialization
