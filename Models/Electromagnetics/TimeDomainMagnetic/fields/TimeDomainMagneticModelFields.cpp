// The transient magnetic model's output fields as named coefficient functions, and the couplings it
// offers to other models.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/TimeDomainMagneticFields.hpp"

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

// Fields such as CffOhmicHeating hold a ModelReference, whose constructor throws unless a shared
// pointer owns the model, so the model must be owned that way before its fields are registered.
void TimeDomainMagneticModel::registerCoefficientFunctions(CoefficientFunctionManager& manager) {
    // In this order: the manager files the public ones under their names and drops the internal ones.
    manager.registerCff<CffMagneticFluxDensity>(*this);
    manager.registerCff<CffMagneticField>(*this);
    manager.registerCff<CffElectricConductivity>(*this);
    manager.registerCff<CffMagneticEnergyDensity>(*this);
    manager.registerCff<CffRelativeMagneticPermeability>(*this);
    manager.registerCff<CffRemanenceFluxDensity>(*this);
    // The engine of this field needs the vector potential, which a T-Ω model does not hold.
    manager.registerCff<CffFieldPower>(*this);
    manager.registerCff<CffEddyElectricCurrentDensity>(*this);
    manager.registerCff<CffElectricCurrentDensity>(*this);
    manager.registerCff<CffLorentzForceDensity>(*this);
    manager.registerCff<CffOhmicHeating>(*this);
    if (getFormulation() == Formulation::TOmega) {
        manager.registerCff<CffLoopCochain>(*this);
        manager.registerCff<CffMagneticScalarPotential>(*this);
        manager.registerCff<CffCurrentVectorPotential>(*this);
        manager.registerCff<CffTimeStepEnergyLoss>(*this);
    } else {
        // Registered for the A formulation alone, as building its engine for a T-Ω model throws.
        manager.registerCff<CffMagneticVectorPotential>(*this);
        manager.registerCff<CffElectricCurrentDensityNormal>(*this);
        manager.registerCff<CffEddyCurrentSuppressionFlag>(*this);
        manager.registerCff<CffRegularizationCoefficient>(*this);
        manager.registerCff<CffRegularizationElectricCurrentDensity>(*this);
        manager.registerCff<CffTimeStepEnergyLoss>(*this);
    }
}

// Offers the Ohmic heat to other models as a volumetric heat source. A second call for the same
// model replaces the first offer, so the heat is not counted twice.
void TimeDomainMagneticModel::provideCouplings(ostrel::Coupling::CouplingRegistry& registry) const {
    // The factory holds the model weakly: the registry may outlive it.
    std::weak_ptr<TimeDomainMagneticModel const> const self = weak_from_this();
    registry.provide<ostrel::Coupling::VolumetricHeatSource>(
        *this,
        [self]() -> std::shared_ptr<fem::Coefficient const> {
            // The local shared pointer keeps the model alive while the engine is being built. Once
            // the factory has returned, the model again lives only as long as its owners keep it.
            std::shared_ptr<TimeDomainMagneticModel const> const model = self.lock();
            if (!model)
                throw std::runtime_error(
                    "TimeDomainMagneticModel: the ohmic heat was asked of a model that no "
                    "longer exists.");
            // A new engine is built on each call of the factory, not when the offer is made.
            return std::make_shared<CffOhmicHeating::CffEngine const>(*model);
        },
        "Ohmic Heating");
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
