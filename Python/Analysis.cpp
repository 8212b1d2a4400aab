// Report and monitor bindings: the interfaces and managers (core step) and the points, probes,
// reports and monitors.  The managers are bound first as classes, so that the simulation's
// accessors hand out usable views.
#include "Core/Analysis/MonitorManager.hpp"
#include "Core/Analysis/ReportManager.hpp"
#include "Python/Registration.hpp"

void register_Core_Analysis(pybind11::module_& module) {
    ostrel::py::class_<ReportManager, std::shared_ptr<ReportManager>>(module, "ReportManager");
    ostrel::py::class_<MonitorManager, std::shared_ptr<MonitorManager>>(module, "MonitorManager");
}

void register_Analysis(pybind11::module_&) {}
