// Report and monitor bindings: the interfaces and managers (core step) and the points, probes,
// reports and monitors.  The report manager is bound first as a class, so that
// Simulation.get_report_manager hands out a usable view.
#include "Models/Output/ReportManager.hpp"
#include "Python/Registration.hpp"

void register_Core_Analysis(pybind11::module_& module) {
    ostrel::py::class_<ReportManager, std::shared_ptr<ReportManager>>(module, "ReportManager");
}

void register_Analysis(pybind11::module_&) {}
