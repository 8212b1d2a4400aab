// Rigid-body motion bindings: the model on the top module, motions and mesh-motion strategies in
// the submodule `motion`.
#include "Python/Registration.hpp"

namespace {
void register_Motions(pybind11::module_& module) {
    module.def_submodule("motion");
}
void register_MeshMotion(pybind11::module_& module) {
    module.def_submodule("motion");
}
} // namespace

void register_RigidBodyMotion(pybind11::module_& module) {
    // Both groups ask for `motion`; the second request returns the module the first one made.
    register_Motions(module);
    register_MeshMotion(module);
}
