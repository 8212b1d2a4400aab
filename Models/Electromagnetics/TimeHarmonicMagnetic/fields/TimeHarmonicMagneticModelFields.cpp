// The time-harmonic magnetic model's output fields and its heat coupling.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

// The formulation picks one of two separate sets. Under T-Omega only the heating and current
// density written for it are registered, and the early return keeps the flux density and the rest
// of the second set out of the manager. The formulation must be settled before this call, since
// nothing here revisits the choice.
void TimeHarmonicMagneticModel::registerCoefficientFunctions(CoefficientFunctionManager& manager) {
    if (formulation == Formulation::TOmega) {
        manager.registerCff(std::make_shared<CffOhmicHeatingTOmega>(*this));
        manager.registerCff(std::make_shared<CffElectricCurrentDensityTOmega>(*this));
        return;
    }
    manager.registerCff(std::make_shared<CffMagneticVectorPotential>(*this));
    manager.registerCff(std::make_shared<CffMagneticFluxDensity>(*this));
    manager.registerCff(std::make_shared<CffMagneticFluxDensityRms>(*this));
    manager.registerCff(std::make_shared<CffMagneticFluxDensityAbs>(*this));
    manager.registerCff(std::make_shared<CffMagneticField>(*this));
    manager.registerCff(std::make_shared<CffElectricCurrentDensity>(*this));
    manager.registerCff(std::make_shared<CffRegularizationCoefficient>(*this));
    manager.registerCff(std::make_shared<CffRegularizationElectricCurrentDensity>(*this));
    manager.registerCff(std::make_shared<CffElectricCurrentDensityRms>(*this));
    manager.registerCff(std::make_shared<CffElectricCurrentDensityAbs>(*this));
    manager.registerCff(std::make_shared<CffOhmicHeatingComplex>(*this));
    manager.registerCff(std::make_shared<CffLorentzForceDensityComplex>(*this));
    manager.registerCff(std::make_shared<CffMagneticEnergyDensityComplex>(*this));
    manager.registerCff(std::make_shared<CffRelativeMagneticPermeabilityComplex>(*this));
}

// Hands the registry a factory instead of a finished coefficient, so the formulation is read when
// the heat is asked for, not when the coupling is registered.
void TimeHarmonicMagneticModel::provideCouplings(ostrel::Coupling::CouplingRegistry& registry) const {
    // The factory holds the model weakly: the registry may outlive it.
    std::weak_ptr<TimeHarmonicMagneticModel const> const self = weak_from_this();
    // The weak pointer is empty when no shared_ptr owns the model, for instance one on the stack.
    // Only then is the raw address kept, and such a model must outlive every use of the factory.
    TimeHarmonicMagneticModel const* plain = self.expired() ? this : nullptr;
    registry.provide<ostrel::Coupling::VolumetricHeatSource>(
        *this,
        [self, plain]() -> std::shared_ptr<fem::Coefficient const> {
            std::shared_ptr<TimeHarmonicMagneticModel const> model = self.lock();
            // Aliasing constructor with an empty owner: the pointer is non-null, so the next test
            // passes, but its use count is 0 and dropping it never deletes the model. A model that
            // was shared at registration leaves plain null and, once destroyed, reaches the throw.
            if (!model && plain)
                model = std::shared_ptr<TimeHarmonicMagneticModel const>(std::shared_ptr<void>(), plain);
            if (!model)
                throw std::runtime_error(
                    "TimeHarmonicMagneticModel: the Ohmic heat was asked of a model that no longer exists.");
            if (model->getFormulation() == Formulation::TOmega)
                return CffOhmicHeatingTOmega(*model).getEngine();
            return CffOhmicHeatingComplex(*model).getEngine();
        },
        "Ohmic Heating");
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
