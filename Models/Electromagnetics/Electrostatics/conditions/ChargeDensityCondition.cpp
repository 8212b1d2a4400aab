/*
 * Turns a scalar density ρ into a source term of the electrostatic weak form. A condition is built
 * from arguments or restored from saved properties, and both constructors end in the same null
 * check, so registration uses the density without testing it again. Registration first looks at
 * the marker, then at the manager and the formulation, and hands the density's engine to exactly
 * one target: a volume integrator, a recorded boundary load or a surface integrator.
 */
#include "Models/Electromagnetics/Electrostatics/conditions/ChargeDensityCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ConditionPersistence.hpp"

namespace ostrel::Electromagnetics::Electrostatics {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<ChargeDensityCondition>(ChargeDensityCondition::className);
}

ChargeDensityCondition::ChargeDensityCondition(std::string name, Marker const& marker,
                                               std::shared_ptr<CffScalarVariableTrait> density)
    : SerializableObject(className), name(std::move(name)), marker(marker), density(std::move(density)) {
    // The parameter of the same name has been moved from and is null by now; without this-> the
    // check would refuse every density.
    requireCoefficient(this->density != nullptr, "ChargeDensityCondition", getName(), "charge density");
}

ChargeDensityCondition::ChargeDensityCondition(Properties const& properties) : SerializableObject(className) {
    // The name comes first so that the refusal below can say which condition lacks its density.
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    Serialization::restore(properties, density, "CffScalar");
    requireCoefficient(density != nullptr, "ChargeDensityCondition", getName(),
                       "charge density (\"CffScalar\")");
}

void ChargeDensityCondition::registerWeakForms(WeakFormManager& manager,
                                               ElectrostaticsModel const& model) const {
    std::shared_ptr<fem::Coefficient const> rho = density->getEngine();
    if (marker.getWhere() == Where::Volume) {
        using Volume = ostrel::Core::WeakForms::GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;
        manager.addForm<Volume>("ChargeDensityCondition::VolumeCharge", marker, std::move(rho));
        return;
    }
    // Only markers other than volume ones get here, so a volume density is added as an ordinary
    // form even when the manager records matrix-free requests.
    if (ElectrostaticsModel::recordsMatrixFreeRequests(manager) &&
        model.getFormulation() == Formulation::Continuous) {
        manager.addCeedBoundaryLoad(std::move(rho), nullptr, marker.getMarker());
        return;
    }
    using Surface = ostrel::Core::WeakForms::GeneralLinearForm<fem::BoundaryLFIntegrator, 0, false>;
    manager.addForm<Surface>("ChargeDensityCondition::SurfaceCharge", marker, std::move(rho));
}

void ChargeDensityCondition::save(Properties& properties) const {
    saveCommon(properties, getClassName(), name, marker);
    saveCoefficient(properties, "CffScalar", density.get(), getName());
}

} // namespace ostrel::Electromagnetics::Electrostatics
