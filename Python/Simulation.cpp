// Simulation bindings: where every script starts.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/FieldExport/FieldExporter.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/RunnerTrait.hpp"
#include "Core/Simulation.hpp"
#include "Core/Analysis/MonitorManager.hpp"
#include "Core/Analysis/ReportManager.hpp"
#include "Python/Registration.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

// The Verbosity and MeshOrdering defaults of New are turned into Python objects while this
// function runs, so both enums must be registered with pybind11 before it is called, or the module
// import fails. Types that are just returned, such as the managers, are looked up when a getter is
// called; registering them earlier gives the generated signatures their Python names. run keeps
// the interpreter lock: the interrupt check installed in Python/Solver.cpp does nothing on a
// thread without it, so releasing the lock here would leave Ctrl-C unnoticed between steps.
void register_Simulation(py::module_& module) {
    // The shared_ptr holder lets a script and C++ code own the same simulation together. The
    // members handed out by the getters stay alive while a script holds them, but a load can
    // replace a member; the old handle then refuses use and the getter has to be called again.
    // That refusal names the getter from a string given to refuse_once_released, "get_runner" for
    // the runners, so a getter renamed here must be renamed there too. get_name builds a
    // std::string, so Python receives its own copy of the text.
    kp::class_<Simulation, std::shared_ptr<Simulation>>(module, "Simulation", R"(
    Manages domain, runner, materials, reports, and coefficient functions for a ostrel simulation.

    Parameters
    ----------
    name : str
        The name of the simulation.
  )")
        .def(py::init<std::string const&>(), py::arg("name"))
        .def("get_model_manager", &Simulation::sharedModelManager, R"(
        Get the model manager.

        Returns
        -------
        ModelManager
            The model manager is responsible for the models within a simulation.
        )")
        .def("initialize", &Simulation::initialize, "Initialize the simulation.")
        .def("reset", &Simulation::reset, "Reset the simulation.")
        .def("run", &Simulation::run, "Execute the simulation.")
        .def("get_domain", &Simulation::sharedDomain, R"(
        Get the simulation domain.

        Returns
        -------
        Domain
            The computational domain of the simulation.
        )")
        .def("set_runner", &Simulation::setRunner, kp::arg_obj("runner"), R"(
        Set the simulation runner.

        Parameters
        ----------
        runner : RunnerTrait
            Runner used to drive the simulation.
        )")
        .def("get_runner", &Simulation::sharedRunner, R"(
        Get the simulation runner.

        Returns
        -------
        RunnerTrait
            The current simulation runner.
        )")
        .def("get_monitor_manager", &Simulation::sharedMonitorManager, R"(
        Get the monitor manager.

        Returns
        -------
        MonitorManager
            Manager for monitoring simulation metrics.
        )")
        .def("get_report_manager", &Simulation::sharedReportManager, R"(
        Get the report manager.

        Returns
        -------
        ReportManager
            Manager for generating simulation reports.
        )")
        .def("get_coefficient_manager", &Simulation::sharedCoefficientManager, R"(
        Get the coefficient function manager.

        Returns
        -------
        CoefficientFunctionManager
            Manager for coefficient functions used in the simulation.
        )")
        .def("_get_performance_tracker", &Simulation::sharedPerformanceTracker, R"(
        Get the internal performance tracker.

        Returns
        -------
        PerformanceTracker
            Object tracking simulation performance.
        )")
        .def("get_field_exporter", &Simulation::sharedFieldExporter, R"(
        Get the field exporter.

        Returns
        -------
        FieldExporter
            Object responsible for exporting simulation fields.
        )")
        .def("get_machine", &Simulation::sharedMachine, R"(
        Get the associated machine context.

        Returns
        -------
        Machine
            The machine instance used in the simulation.
        )")
        .def(
            "get_name", [](Simulation const& s) { return std::string(s.getName()); }, R"(
        Get the name of the simulation.

        Returns
        -------
        str
            The name of the simulation.
        )")
        .def("_save", &Simulation::saveProperties, py::arg("file_path"), R"(
        Save simulation properties to a file.

        Parameters
        ----------
        file_path : Path
            Path to save the simulation properties.
        )")
        .def("_load", &Simulation::loadFromFile, py::arg("file_path"), R"(
        Load simulation properties from a file.

        Parameters
        ----------
        file_path : Path
            Path from which to load the simulation properties.
        )")
        .def_static("New", &Simulation::New, py::arg("name"), py::arg("mesh_path") = py::none(),
                    kp::arg_bool("enable_server_mode") = false,
                    py::arg("verbosity_level") = Verbosity::DEFAULT,
                    py::arg("mesh_ordering") = MeshOrdering::HILBERT, R"(
        Create a new simulation instance.

        Parameters
        ----------
        name : str
            The name of the simulation.
        mesh_path : str, optional
            Optional path to mesh file.
        enable_server_mode : bool, optional
            Enable server-based mode for the simulation.
        verbosity_level : Verbosity, optional
            Logger verbosity threshold. Messages below this level are suppressed.
            Defaults to Verbosity.DEFAULT.
        mesh_ordering : MeshOrdering, optional
            Element reordering strategy applied when mesh_path is loaded.
            HILBERT by default; ignored when mesh_path is None.

        Returns
        -------
        Simulation
            A new Simulation instance.
        )");
}
