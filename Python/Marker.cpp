// Marker and Where bindings.
#include "Python/Registration.hpp"

void register_Marker(pybind11::module_&) {}
void register_Where(pybind11::module_&) {}
