// Mesh bindings, after the interface conditions they take.
#include "Python/Registration.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

void register_MatchingInterfaceCondition(py::module_&) {}
void register_MergedInterfaceCondition(py::module_&) {}

void register_Mesh(py::module_& module) {
    register_MatchingInterfaceCondition(module);
    register_MergedInterfaceCondition(module);

    kp::native_enum<MeshOrdering>(module, "MeshOrdering")
        .value("NONE", MeshOrdering::NONE)
        .value("HILBERT", MeshOrdering::HILBERT)
        .value("GECKO", MeshOrdering::GECKO)
        .finalize();
    ostrel::set_enum_repr<MeshOrdering>(module.attr("MeshOrdering"));
    kp::native_enum<Partitioning>(module, "Partitioning")
        .value("Balanced", Partitioning::Balanced)
        .value("Contiguous", Partitioning::Contiguous)
        .finalize();
    ostrel::set_enum_repr<Partitioning>(module.attr("Partitioning"));
}
