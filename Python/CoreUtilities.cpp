// CoreUtilities bindings.
#include "Python/Registration.hpp"

void register_Core_Utilities(pybind11::module_&) {}
