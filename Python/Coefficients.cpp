// Coefficient-function bindings: the core (traits, manager, value kinds) and the basic functions.
// The manager is bound first as a class, so that Simulation.get_coefficient_manager hands out a
// usable view.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Python/Registration.hpp"

void register_Core_Coefficients(pybind11::module_& module) {
    ostrel::py::class_<CoefficientFunctionManager, std::shared_ptr<CoefficientFunctionManager>>(
        module, "CoefficientFunctionManager");
}

void register_Base_Coefficients(pybind11::module_&) {}
