// Passive-scalar bindings: submodule `models.passive_scalar`.
#include "Python/Registration.hpp"

void register_PassiveScalar(pybind11::module_& models) {
    models.def_submodule("passive_scalar");
}
