// Coefficient-function bindings: the core (traits, manager, value kinds) and the basic functions.
#include "Python/Registration.hpp"

void register_Core_Coefficients(pybind11::module_&) {}
void register_Base_Coefficients(pybind11::module_&) {}
