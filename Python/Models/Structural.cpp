// Structural mechanics bindings: submodule `structural`.
#include "Python/Registration.hpp"

void register_Structural(pybind11::module_& module) {
    module.def_submodule("structural");
}
