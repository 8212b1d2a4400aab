// Initialization bindings.
#include "Python/Registration.hpp"

void register_Base_Initialization(pybind11::module_&) {}
