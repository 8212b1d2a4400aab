// Physical constants for scripts (material values, expressions).  CODATA 2018 values, given
// here as literals: the measured vacuum permeability, not 4π·10⁻⁷.
#include "Python/Registration.hpp"

namespace py = pybind11;

namespace {
// A namespace-like class: only its static properties are visible to Python.
struct Constants {};
} // namespace

void register_Constants(py::module_& module) {
    auto constants = ostrel::py::class_<Constants>(module, "Constants");
    constants.def_property_readonly_static("pi", [](py::object) { return 3.141592653589793; });
    constants.def_property_readonly_static("vacuum_permeability",
                                           [](py::object) { return 1.25663706212e-06; });
    constants.def_property_readonly_static("vacuum_reluctivity",
                                           [](py::object) { return 1.0 / 1.25663706212e-06; });
    constants.def_property_readonly_static("vacuum_permittivity",
                                           [](py::object) { return 8.8541878128e-12; });
    constants.def_property_readonly_static("stefan_boltzmann", [](py::object) { return 5.670374419e-08; });
}

void register_Core_Support(py::module_& module) {
    register_Constants(module);
}
