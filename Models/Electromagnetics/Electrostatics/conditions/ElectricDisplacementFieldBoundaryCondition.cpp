/*
 * Imposes a given displacement field D on a boundary through its normal component, as a load in
 * the weak form. The condition keeps D as the user gave it; only at registration is its engine
 * wrapped in a negating coefficient, which then goes either to the recorded matrix-free loads or
 * to a boundary normal integrator. Saving writes the unwrapped field, so the sign is applied
 * afresh after each reload.
 */
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricDisplacementFieldBoundaryCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ConditionPersistence.hpp"

namespace ostrel::Electromagnetics::Electrostatics {

namespace {
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<ElectricDisplacementFieldBoundaryCondition>(
        ElectricDisplacementFieldBoundaryCondition::className);

/// −D, so that the library's +∫(V·n)v gives the −∫(D·n)v of the natural condition.
class NegatedVector : public ostrel::VectorEngine<NegatedVector> {
public:
    // The base class is initialised before the member, so GetVDim still reads the parameter before
    // it is moved from. The body needs this->inner because the parameter is null by then.
    explicit NegatedVector(std::shared_ptr<fem::VectorCoefficient const> inner)
        : ostrel::VectorEngine<NegatedVector>(inner->GetVDim()), inner(std::move(inner)) {
        ostrel::require_reentrant(*this->inner, "ElectricDisplacementFieldBoundaryCondition");
    }
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // Eval is not a const method, while the engine is held as const, hence the cast.
        const_cast<fem::VectorCoefficient&>(*inner).Eval(V, T, ip);
        // Negates in place the value just written to V: where D·n = 2, the integrator sees V·n =
        // −2 and adds −2∫v.
        V.Neg();
    }

private:
    std::shared_ptr<fem::VectorCoefficient const> inner;
};
} // namespace

ElectricDisplacementFieldBoundaryCondition::ElectricDisplacementFieldBoundaryCondition(
    std::string name, Marker const& marker, std::shared_ptr<CffVectorVariableTrait> displacement)
    : SerializableObject(className), name(std::move(name)), marker(marker),
      displacement(std::move(displacement)) {
    requireCoefficient(this->displacement != nullptr, "ElectricDisplacementFieldBoundaryCondition", getName(),
                       "displacement field");
}

ElectricDisplacementFieldBoundaryCondition::ElectricDisplacementFieldBoundaryCondition(
    Properties const& properties)
    : SerializableObject(className) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    // Restored after the name, which the check below needs for its message.
    Serialization::restore(properties, displacement, "CffVector");
    requireCoefficient(displacement != nullptr, "ElectricDisplacementFieldBoundaryCondition", getName(),
                       "displacement field (\"CffVector\")");
}

void ElectricDisplacementFieldBoundaryCondition::registerWeakForms(WeakFormManager& manager,
                                                                   ElectrostaticsModel const& model) const {
    // Wrapped before the route is chosen, so both routes receive −D and agree in sign.
    std::shared_ptr<fem::VectorCoefficient const> flux =
        std::make_shared<NegatedVector>(displacement->getEngine());
    if (ElectrostaticsModel::recordsMatrixFreeRequests(manager) &&
        model.getFormulation() == Formulation::Continuous) {
        // The scalar slot stays null here and the vector slot carries the flux; a surface charge
        // density fills them the other way round.
        manager.addCeedBoundaryLoad(nullptr, std::move(flux), marker.getMarker());
        return;
    }
    using Normal = ostrel::Core::WeakForms::GeneralLinearForm<fem::BoundaryNormalLFIntegrator, 0, false>;
    manager.addForm<Normal>("ElectricDisplacementFieldBoundaryCondition::NormalD", marker, std::move(flux));
}

void ElectricDisplacementFieldBoundaryCondition::save(Properties& properties) const {
    saveCommon(properties, getClassName(), name, marker);
    saveCoefficient(properties, "CffVector", displacement.get(), getName());
}

} // namespace ostrel::Electromagnetics::Electrostatics
