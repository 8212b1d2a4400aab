// FieldExporter bindings.
#include "Python/Registration.hpp"

void register_FieldExporter(pybind11::module_&) {}
