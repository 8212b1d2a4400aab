// Thermal model bindings: submodule `thermal`.
#include "Python/Registration.hpp"

void register_SolidThermal(pybind11::module_& module) {
    module.def_submodule("thermal");
}
