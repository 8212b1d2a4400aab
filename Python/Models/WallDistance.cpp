// Wall-distance bindings: submodule `walldistance`.
#include "Python/Registration.hpp"

void register_WallDistance(pybind11::module_& module) {
    module.def_submodule("walldistance");
}
