// Partition model bindings (top module).
#include "Python/Registration.hpp"

void register_Partition(pybind11::module_&) {}
