// Refinement model bindings (top module).
#include "Python/Registration.hpp"

void register_Refinement(pybind11::module_&) {}
