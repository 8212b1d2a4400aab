// Domain bindings.  The class is bound here so that Simulation.get_domain hands out a usable
// view; its mesh operations are added with the mesh bindings.
#include "Core/Mesh/Domain.hpp"
#include "Python/Registration.hpp"

void register_Domain(pybind11::module_& module) {
    ostrel::py::class_<Domain, std::shared_ptr<Domain>>(module, "Domain");
}
