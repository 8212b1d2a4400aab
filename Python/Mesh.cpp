// Mesh bindings, after the interface conditions they take.
#include "Python/Registration.hpp"

void register_MatchingInterfaceCondition(pybind11::module_&) {}
void register_MergedInterfaceCondition(pybind11::module_&) {}

void register_Mesh(pybind11::module_& module) {
    register_MatchingInterfaceCondition(module);
    register_MergedInterfaceCondition(module);
}
