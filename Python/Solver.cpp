// Solver bindings.
#include "Python/Registration.hpp"

void register_Base_Solver(pybind11::module_&) {}
