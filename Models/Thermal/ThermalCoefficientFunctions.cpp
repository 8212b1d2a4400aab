/*
 * Exposes the temperature model's fields and material properties as coefficients that can be
 * evaluated at integration points. Each getEngine call builds a new engine from the model: field
 * engines wrap the model's grid functions, while property engines are set up from a material
 * getter. The time derivative combines the current and old field engines with the step size of the
 * running simulation.
 */
#include "Models/Thermal/ThermalCoefficientFunctions.hpp"

#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"

#include <typeinfo>

namespace ostrel::Models::Thermal {

// A missing simulation or runner ends in the same std::bad_cast as a runner of another type, since
// dynamic_cast of a null pointer yields null.
double current_time_step_size() {
    Simulation const* simulation = Simulation::currentOrNull();
    RunnerTrait const* runner = simulation ? simulation->getRunner() : nullptr;
    auto const* unsteady = dynamic_cast<UnsteadyRunner const*>(runner);
    if (!unsteady) throw std::bad_cast();
    return unsteady->getTimeStepSize();
}

// The engine is given the address of the model's grid function, so the model must be initialized
// first; before that getTemperature throws.
CffTemperature::CffEngine::CffEngine(SolidTemperatureModel const& model)
    : FastGridFunctionCoefficient(&model.getTemperature().getGridFunction(), 1) {}

CffTemperatureOld::CffEngine::CffEngine(SolidTemperatureModel const& model)
    : FastGridFunctionCoefficient(&model.getTemperatureOld().getGridFunction(), 1) {}

CffTemperatureGradient::CffEngine::CffEngine(SolidTemperatureModel const& model)
    : FastGradientGridFunctionCoefficient(&model.getTemperature().getGridFunction()) {}

CffTemperatureTimeDerivative::CffEngine::CffEngine(SolidTemperatureModel const& model)
    : temperature(model), temperatureOld(model) {}

double CffTemperatureTimeDerivative::CffEngine::evaluate(fem::ElementTransformation& T,
                                                         fem::IntegrationPoint const& ip) const {
    // The casts are needed because evaluate is const while Eval is not.
    double const now = const_cast<CffTemperature::CffEngine&>(temperature).Eval(T, ip);
    double const before = const_cast<CffTemperatureOld::CffEngine&>(temperatureOld).Eval(T, ip);
    // Backward difference: 310 now and 300 before with a step of 0.5 give 20. The step size is
    // fetched at each evaluation, so a changed step takes effect without a new engine, and
    // evaluation outside an unsteady run throws.
    return (now - before) / current_time_step_size();
}

std::shared_ptr<fem::Coefficient const> CffTemperature::getEngine() const {
    return std::make_shared<CffEngine const>(model);
}
std::shared_ptr<fem::Coefficient const> CffTemperatureOld::getEngine() const {
    return std::make_shared<CffEngine const>(model);
}
std::shared_ptr<fem::VectorCoefficient const> CffTemperatureGradient::getEngine() const {
    return std::make_shared<CffEngine const>(model);
}
std::shared_ptr<fem::Coefficient const> CffTemperatureTimeDerivative::getEngine() const {
    return std::make_shared<CffEngine const>(model);
}

// The three property engines differ only in the material getter passed as a member pointer.
CffDensity::CffEngine::CffEngine(SolidTemperatureModel const& model) {
    initialize(model, &TemperatureMaterialTrait::getDensity, false);
}
CffThermalConductivity::CffEngine::CffEngine(SolidTemperatureModel const& model) {
    initialize(model, &TemperatureMaterialTrait::getThermalConductivity, false);
}
CffSpecificHeatCapacity::CffEngine::CffEngine(SolidTemperatureModel const& model) {
    initialize(model, &TemperatureMaterialTrait::getHeatCapacity, false);
}

std::shared_ptr<fem::Coefficient const> CffDensity::getEngine() const {
    return std::make_shared<CffEngine const>(model);
}
std::shared_ptr<fem::Coefficient const> CffThermalConductivity::getEngine() const {
    return std::make_shared<CffEngine const>(model);
}
std::shared_ptr<fem::Coefficient const> CffSpecificHeatCapacity::getEngine() const {
    return std::make_shared<CffEngine const>(model);
}

} // namespace ostrel::Models::Thermal
