// Simulation bindings.
#include "Python/Registration.hpp"

void register_Simulation(pybind11::module_&) {}
