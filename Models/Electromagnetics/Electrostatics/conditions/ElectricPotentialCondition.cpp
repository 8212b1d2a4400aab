/*
 * Imposes the prescribed potential by one of two paths, picked by the model's formulation. With
 * fixed dofs, setConstraint writes the values into the potential and returns the dof list; with
 * weak terms, registerWeakForms adds a load and a face form and setConstraint returns nothing.
 * Both paths read the same coefficient, which both constructors check for null, so later calls
 * dereference it without a check of their own.
 */
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricPotentialCondition.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ConditionPersistence.hpp"
#include "Models/Electromagnetics/Electrostatics/reports/ElectrostaticOutputFields.hpp"

namespace ostrel::Electromagnetics::Electrostatics {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<ElectricPotentialCondition>(ElectricPotentialCondition::className);
}

ElectricPotentialCondition::ElectricPotentialCondition(std::string name, Marker const& marker,
                                                       std::shared_ptr<CffScalarVariableTrait> potential)
    : SerializableObject(className), name(std::move(name)), marker(marker), value(std::move(potential)) {
    // The test reads the member, because the parameter has already been moved from and would be
    // null here even for good input.
    requireCoefficient(value != nullptr, "ElectricPotentialCondition", getName(), "electric potential");
}

ElectricPotentialCondition::ElectricPotentialCondition(Properties const& properties)
    : SerializableObject(className) {
    // The name is read first so that the null check below can report which condition lacks its
    // potential.
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    Serialization::restore(properties, value, "CffScalar");
    requireCoefficient(value != nullptr, "ElectricPotentialCondition", getName(),
                       "electric potential (\"CffScalar\")");
}

void ElectricPotentialCondition::registerWeakForms(WeakFormManager& manager,
                                                   ElectrostaticsModel const& model) const {
    // In the continuous formulation setConstraint does the work, so adding the boundary terms as
    // well would impose the potential twice.
    if (model.getFormulation() == Formulation::Continuous) return;
    double const sigma = ElectrostaticsModel::symmetry;
    double const kappa = model.getPenalty();
    std::shared_ptr<fem::Coefficient const> uD = value->getEngine();
    std::shared_ptr<fem::Coefficient const> epsilon =
        std::make_shared<CffElectricPermittivity::CffEngine>(model);
    std::shared_ptr<fem::Coefficient const> epsilonFaces =
        std::make_shared<CffElectricPermittivity::CffEngine>(model);
    // The matrix-free branch records the load and the face term as requests and returns; falling
    // through would add the same two terms again as assembled forms.
    if (ElectrostaticsModel::recordsMatrixFreeRequests(manager)) {
        manager.addCeedDGDirichlet(std::move(uD), std::move(epsilon), sigma, kappa, marker.getMarker());
        manager.addCeedDGDiffusion(std::move(epsilonFaces), false, marker.getMarker(), sigma, kappa);
        return;
    }
    using Load = ostrel::Core::WeakForms::GeneralLinearForm<fem::DGDirichletLFIntegrator, 0, true>;
    using Faces = ostrel::Core::WeakForms::GeneralBilinearForm<fem::DGDiffusionIntegrator, 0, true>;
    // The load carries uD and the face form acts on the unknown. Both need the same sigma and
    // kappa: only then do the symmetry and penalty terms cancel when the solution equals uD on the
    // boundary.
    manager.addForm<Load>("Boundary", marker, std::move(uD), std::move(epsilon), sigma, kappa);
    manager.addForm<Faces>("Boundary", marker, WeakFormManager::Flags::NewtonResidual,
                           std::move(epsilonFaces), sigma, kappa);
}

OptionalSinglePointConstraints
ElectricPotentialCondition::setConstraint(GfVariable& potential, ElectrostaticsModel const& model) const {
    // The discontinuous formulation leaves every dof free here, as the forms above impose the
    // value weakly.
    if (model.getFormulation() == Formulation::Discontinuous) return std::nullopt;
    fem::FiniteElementSpace& space = potential.getSpace();
    std::shared_ptr<fem::Coefficient const> uD = value->getEngine();
    // The projection calls take a non-const coefficient, hence the cast on the shared engine.
    auto& coefficient = const_cast<fem::Coefficient&>(*uD);
    fem::Array<int> dofs;
    // A volume marker fixes the dofs of whole elements, interior ones included; other markers
    // select boundary attributes. Each branch both collects the dofs and writes their values,
    // since the returned list holds indices only.
    if (marker.getWhere() == Where::Volume) {
        DofExtraction::getEssentialTrueDofsVolume(space, marker, dofs);
        DofExtraction::projectCoefficientVolume(space, marker, coefficient, potential.getGridFunction());
    } else {
        auto& attributes = const_cast<fem::Array<int>&>(marker.getMarker());
        // The component argument -1 selects all components of the space.
        space.GetEssentialTrueDofs(attributes, dofs, -1);
        fem::Coefficient* coefficients[1] = {&coefficient};
        potential.getGridFunction().ProjectBdrCoefficient(coefficients, attributes);
    }
    return dofs;
}

void ElectricPotentialCondition::save(Properties& properties) const {
    saveCommon(properties, getClassName(), name, marker);
    saveCoefficient(properties, "CffScalar", value.get(), getName());
}

bool ElectricPotentialCondition::isGround() const {
    auto const* constant = dynamic_cast<CffConstantScalar const*>(value.get());
    // The comparison is exact and looks only at constants: an expression that happens to evaluate
    // to 0 everywhere is not reported as a ground.
    return constant && constant->getValue() == 0.0;
}

} // namespace ostrel::Electromagnetics::Electrostatics
