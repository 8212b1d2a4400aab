// Event bindings.
#include "Python/Registration.hpp"

void register_Event(pybind11::module_&) {}
