// Timing-tree bindings: scripts open their own named scopes and print the tree.
#include "Core/Machine/PerformanceTracker.hpp"
#include "Python/Registration.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

void register_Core_Utilities(py::module_& module) {
    kp::class_<PerformanceTracker::PerformanceData, std::shared_ptr<PerformanceTracker::PerformanceData>>(
        module, "PerformanceData")
        .def("print", &PerformanceTracker::PerformanceData::print, py::arg("prefix"), kp::arg_bool("last"),
             py::arg("name"), py::pos_only());

    // A Python tracker is one open scope for the life of the object.
    kp::class_<PerformanceTracker, std::shared_ptr<PerformanceTracker>>(module, "PerformanceTracker")
        .def(py::init<std::string const&>())
        .def_static("print", &PerformanceTracker::print);
}
