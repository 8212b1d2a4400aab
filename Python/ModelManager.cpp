// ModelManager bindings.
#include "Python/Registration.hpp"

void register_Core_Models(pybind11::module_&) {}
