// Partition model bindings (top module).
#include "Models/Partition/PartitionModel.hpp"
#include "Python/Registration.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

// ModelTrait must be registered before this runs, since it is the base named here. The class goes
// straight into the module passed in, not into a submodule.
void register_Partition(py::module_& module) {
    using ostrel::Models::Partition::PartitionModel;
    // The constructor takes no mesh or other argument, and building the object does not call
    // rebalance: Python has to call it explicitly.
    kp::class_<PartitionModel, ModelTrait, std::shared_ptr<PartitionModel>>(module, "PartitionModel", R"(
    PartitionModel()

    Model responsible for domain partitioning and rebalancing in parallel simulations.

    It redistributes the mesh among MPI processes to improve load balancing and
    registers the partition index as a coefficient function ("Partition Index")
    for visualization and diagnostics.

    Notes
    -----
    Only applicable in parallel (MPI) contexts. Rebalancing is useful after
    refinement or significant mesh changes.
  )")
        .def(py::init<>())
        .def("rebalance", &PartitionModel::rebalance, R"(
        Rebalance the mesh across processors to improve parallel performance.

        The mesh is redistributed to even out the workload after refinement or
        non-uniform operations.

        Returns
        -------
        None
        )");
}
