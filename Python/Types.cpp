// Types bindings.
#include "Python/Registration.hpp"

void register_Types(pybind11::module_&) {}
