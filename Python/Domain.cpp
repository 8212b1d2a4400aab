// Domain bindings.
#include "Python/Registration.hpp"

void register_Domain(pybind11::module_&) {}
