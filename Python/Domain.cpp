// Domain bindings: the simulation's mesh holder, reached through Simulation.get_domain.
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Python/Registration.hpp"
#include "Python/SimulationMembers.hpp"

#include <pybind11/stl.h>

namespace py = pybind11;
namespace kp = ostrel::py;

// Binds the mesh loader without a constructor, so a script can use a Domain only once C++ code
// hands it one. load_mesh forwards its six arguments in one C++ call, and get_mesh returns the
// mesh that the domain shares.
void register_Domain(py::module_& module) {
    using Option = Mesh::NonConformingOption;
    // The enum defaults become Python objects as load_mesh is bound, so register_Mesh must have
    // run before.
    kp::class_<Domain, std::shared_ptr<Domain>>(module, "Domain")
        .def("load_mesh",
             py::overload_cast<std::string const&, MatchingConditions const&, MergedConditions const&, Option,
                               MeshOrdering, Partitioning>(&Domain::loadMesh),
             py::arg("mesh_path"), py::arg("matching") = MatchingConditions{}, py::arg("merging") = MergedConditions{},
             kp::arg_obj("nonconforming") = Option{}, py::arg("ordering") = MeshOrdering::HILBERT,
             py::arg("partitioning") = Partitioning::Balanced)
        .def("get_mesh", [](Domain const& domain) { return domain.sharedMesh(); });
    refuse_once_released<Domain>(module.attr("Domain"), "get_domain");
}
