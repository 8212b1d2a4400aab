// Material-method parameter bindings: submodule `methods`.
#include "Python/Registration.hpp"

void register_Base_Methods(pybind11::module_& module) {
    module.def_submodule("methods");
}
