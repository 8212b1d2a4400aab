// Machine bindings.
#include "Python/Registration.hpp"

void register_Machine(pybind11::module_&) {}
