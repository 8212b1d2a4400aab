// Report and monitor bindings: the interfaces and managers (core step) and the points, probes,
// reports and monitors.
#include "Python/Registration.hpp"

void register_Core_Analysis(pybind11::module_&) {}
void register_Analysis(pybind11::module_&) {}
