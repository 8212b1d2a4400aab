// Report and monitor bindings: the interfaces and managers (core step) and the points, probes,
// reports and monitors.  The managers are bound first, so that the simulation's accessors hand
// out usable views.  Results typed Value go through the value conversion (ValueConversion.hpp).
#include "Core/Analysis/IntegralReports.hpp"
#include "Core/Analysis/MinMaxReport.hpp"
#include "Core/Analysis/MonitorManager.hpp"
#include "Core/Analysis/MonitorTrait.hpp"
#include "Core/Analysis/Probe.hpp"
#include "Core/Analysis/ProbeMonitor.hpp"
#include "Core/Analysis/ProbeReport.hpp"
#include "Core/Analysis/ReportManager.hpp"
#include "Core/Analysis/ReportMonitor.hpp"
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Analysis/TimeMonitors.hpp"
#include "Core/Events/Event.hpp"
#include "Core/Mesh/Point.hpp"
#include "Python/Registration.hpp"
#include "Python/SimulationMembers.hpp"

#include <pybind11/stl.h>

#include <array>
#include <string>
#include <vector>

namespace py = pybind11;
namespace kp = ostrel::py;

namespace {

using Events = std::vector<std::shared_ptr<Event>>;

// Binds the common base of the monitors. The monitor classes bound in register_Analysis name it as
// their base and so inherit set_events, which is why it is not repeated on each of them.
void register_MonitorTrait(py::module_& module) {
    // No constructor is bound, so calling MonitorTrait() from Python raises a TypeError; scripts
    // create one of the derived monitors instead.
    kp::class_<MonitorTrait, std::shared_ptr<MonitorTrait>>(module, "MonitorTrait", R"(
    Base class for all monitor types.

    Monitors observe quantities during the simulation and may trigger callbacks
    or conditions during time stepping or iterations.
  )")
        .def("set_events", &MonitorTrait::setEvents, py::arg("events"), R"(
        Set the events that trigger this monitor's evaluate().

        Must be called before the monitor is registered via
        MonitorManager.add_monitor, since registration subscribes the events to
        the EventManager and locks the configuration. Without a call the monitor
        fires on Initialization and on every TimeStep.

        Parameters
        ----------
        events : list of Event
            The trigger events, for example ``[Event.TimeStep(10)]`` or
            ``[Event.AtTimes([0.1, 0.5, 1.0])]``.
        )");
}

// Binds the manager that stores reports and finds them again by name. Its methods deal in the
// ReportTrait base, so that class is registered first and a new kind of report needs no change
// here.
void register_ReportManager(py::module_& module) {
    // Without a bound constructor, a script cannot create its own manager and has to be handed an
    // existing one.
    kp::class_<ReportManager, std::shared_ptr<ReportManager>>(module, "ReportManager", R"(
    Class responsible for managing simulation reports.

    Reports gather simulation results and may be exported at the end of a run
    or at intervals.
  )")
        .def("add_report", &ReportManager::addReport, kp::arg_obj("report"), "Add a report to the manager.")
        .def("add_reports", &ReportManager::addReports, py::arg("reports"), R"(
        Add multiple reports to the manager.

        Parameters
        ----------
        reports : SharedList[ReportTrait]
            The reports to add, in order.
        )")
        .def("clear_reports", &ReportManager::clearReports, "Remove all registered reports.")
        .def("get_report", &ReportManager::getReport, py::arg("report_name"), R"(
        Retrieve a report by name. Raises ``RuntimeError`` if the report does not exist.

        Returns
        -------
        ReportTrait
            The requested report.
        )");
    // Looks the class up in the module by its Python name, which raises an error if the class is
    // not there yet. The call therefore has to come after the binding, and the string has to
    // change together with the name given to class_.
    refuse_once_released<ReportManager>(module.attr("ReportManager"), "get_report_manager");
}

// Counterpart of register_ReportManager for monitors. It relies on MonitorTrait being registered
// already, since add_monitor takes a monitor and get_monitor returns one.
void register_MonitorManager(py::module_& module) {
    // As with the report manager, no constructor is bound. Events have to be set on a monitor
    // before it is passed to add_monitor, as the text of set_events explains.
    kp::class_<MonitorManager, std::shared_ptr<MonitorManager>>(module, "MonitorManager", R"(
    Class responsible for managing simulation monitors.

    Monitors are updated at each iteration or time step and provide runtime
    evaluation of quantities or conditions.
  )")
        .def("add_monitor", &MonitorManager::addMonitor, kp::arg_obj("monitor"), "Add a monitor to the manager.")
        .def("get_monitor", &MonitorManager::getMonitor, py::arg("name"), R"(
        Retrieve a monitor by name.

        Returns
        -------
        MonitorTrait
            The requested monitor.
        )");
    // Runs after the class binding for the same reason as in register_ReportManager: the attribute
    // has to exist. The last argument is the Python name of the accessor, passed as plain text, so
    // the compiler will not notice if that accessor is renamed.
    refuse_once_released<MonitorManager>(module.attr("MonitorManager"), "get_monitor_manager");
}

// std::to_string writes a fixed six decimals, so 0.1 becomes 0.100000 and 2.5 becomes 2.500000.
// The text is meant for display; code that needs the full value reads the coordinate itself.
std::string coordinate_text(double v) {
    return std::to_string(v);
}

/// An integral or average report over a region: (name, marker = the whole region, cff_name), its name
/// and its evaluation. The method texts are optional, as some classes carry none.
template <class Report>
void bind_region_report(py::module_& module, char const* name, py::object const& whole_region, char const* doc,
                        char const* get_name_doc = nullptr, char const* evaluate_doc = nullptr) {
    // Report has to derive from ReportTrait, offer the three-argument constructor and have getName
    // and evaluate. Because marker has a default and stands before cff_name, a caller who leaves
    // it out must name the coefficient: Report("q", cff_name="T"). A positional second argument
    // would be taken as the marker. The name is copied into a std::string, so Python receives an
    // ordinary str. A null method text leaves that method without a description.
    kp::class_<Report, ReportTrait, std::shared_ptr<Report>>(module, name, doc)
        .def(py::init<std::string const&, Marker const&, std::string const&>(), py::arg("name"),
             kp::arg_obj("marker") = whole_region, py::arg("cff_name") = std::string())
        .def("get_name", [](Report const& r) { return std::string(r.getName()); }, get_name_doc)
        .def("evaluate", &Report::evaluate, evaluate_doc);
}

} // namespace

// Has to run before register_Analysis: pybind11 raises an error when a class is bound whose base
// is not registered yet, and each report and monitor class there names ReportTrait or MonitorTrait
// as its base.
void register_Core_Analysis(py::module_& module) {
    // The holder is a shared_ptr, and the derived reports use the same kind, because pybind11
    // rejects a class whose holder kind differs from that of its base. Shared holding also lets
    // C++ keep a report alive after the script has dropped its own reference.
    kp::class_<ReportTrait, std::shared_ptr<ReportTrait>>(module, "ReportTrait", R"(
    Base class for all report types.

    Reports collect and export data from simulations and must implement the
    interface expected by the simulation framework.
  )");
    // Both traits are in place before the managers, so the signatures pybind11 generates for the
    // manager methods can show Python class names instead of C++ ones.
    register_MonitorTrait(module);
    register_ReportManager(module);
    register_MonitorManager(module);
}

// Binds the concrete classes in order of dependence: the point, the default markers, then the
// reports, and the monitors that use them. Marker has to be registered before this function runs,
// because two markers are converted to Python objects while it executes.
void register_Analysis(py::module_& module) {
    // Registered ahead of ProbeReport and ProbeMonitor, whose results contain points. The three
    // coordinates can be read and written from Python, and the constructor has no defaults, so all
    // three must be given.
    kp::class_<Point, std::shared_ptr<Point>>(module, "Point", "A three-dimensional point.")
        .def(py::init<double, double, double>(), py::arg("x"), py::arg("y"), py::arg("z"))
        .def_readwrite("x", &Point::x)
        .def_readwrite("y", &Point::y)
        .def_readwrite("z", &Point::z)
        .def("__repr__", [](Point const& p) {
            // Point(1, 2.5, 0) prints as Point(x=1.000000, y=2.500000, z=0.000000).
            return "Point(x=" + coordinate_text(p.x) + ", y=" + coordinate_text(p.y) + ", z=" + coordinate_text(p.z) +
                   ")";
        });

    // Converted once, when the module is set up, and then used as the default marker of
    // MinMaxReport and of the two volume reports. Calls that omit the marker therefore share this
    // one Python object.
    py::object const whole_volume = py::cast(Marker(Where::Volume, true));
    // The same for the surface reports, whose default has to select boundary instead of volume.
    py::object const whole_boundary = py::cast(Marker(Where::Boundary, true));

    // Kept in a variable because the class is bound in two stages: the nested Mode enum needs the
    // class as its scope, while the constructor needs the enum.
    auto minmax = kp::class_<MinMaxReport, ReportTrait, std::shared_ptr<MinMaxReport>>(module, "MinMaxReport", R"(
    Largest or smallest value of a coefficient over a marker.

    For a vector coefficient the vector with the largest (smallest) L2 norm is
    returned. The report evaluates to None if the marker selects no element or
    the coefficient is not registered.

    Parameters
    ----------
    name : str
        Name of the report.
    marker : Marker, optional
        Region to search; the whole volume when omitted.
    cff_name : str
        Name of the coefficient function.
    mode : MinMaxReport.Mode, optional
        Maximum (default) or Minimum.
  )");
    // Has to be finished before the constructor below is bound. The default mode is converted to a
    // Python object at that moment, not at the first call, and the conversion fails for an
    // unregistered type.
    kp::native_enum<MinMaxReport::Mode>(minmax, "Mode", "Whether the report returns the maximum or the minimum.")
        .value("Maximum", MinMaxReport::Mode::Maximum)
        .value("Minimum", MinMaxReport::Mode::Minimum)
        .finalize();
    // With the defaults, MinMaxReport("hot", cff_name="T") looks for the maximum over the whole
    // volume. To get the minimum, pass mode=MinMaxReport.Mode.Minimum; by position it would be the
    // fourth argument, after the marker and the coefficient name.
    minmax
        .def(py::init<std::string, Marker, std::string, MinMaxReport::Mode>(), py::arg("name"),
             kp::arg_obj("marker") = whole_volume, py::arg("cff_name") = std::string(),
             py::arg("mode") = MinMaxReport::Mode::Maximum)
        .def("get_name", [](MinMaxReport const& r) { return std::string(r.getName()); })
        .def("evaluate", &MinMaxReport::evaluate);

    // Registered before ProbeReport so that its constructor can accept a Probe and show the type
    // in its signature. No constructor or method is bound on it here.
    kp::class_<Probe, std::shared_ptr<Probe>>(module, "Probe");

    // There are three ways to create one: from a Probe, or through the static SinglePoint and
    // Line, which take coordinates and need no Probe from the script. The argument order differs
    // between them: the constructor has the coefficient name last, while the static functions have
    // it right after the report name. Use evaluate for one point and evaluate_all for several.
    kp::class_<ProbeReport, ReportTrait, std::shared_ptr<ProbeReport>>(module, "ProbeReport", R"(
    Probe report that returns the value at a specific location in the domain.

    Parameters
    ----------
    name : str
        Name of the report.
    probe : Probe
        Probe object holding the sample points.
    cff_name : str
        Name of the CFF.
  )")
        .def(py::init<std::string const&, Probe const&, std::string const&>(), py::arg("name"), kp::arg_obj("probe"),
             py::arg("cff_name"))
        .def_static("SinglePoint", &ProbeReport::SinglePoint, py::arg("name"), py::arg("cff_name"), py::arg("x"),
                    py::arg("y"), py::arg("z"), R"(
        Create a ProbeReport for a single point.

        Parameters
        ----------
        name : str
            Name of the report.
        cff_name : str
            Name of the coefficient function to sample.
        x, y, z : float
            Coordinates of the point.

        Returns
        -------
        ProbeReport
            The constructed probe report.
        )")
        .def_static("Line", &ProbeReport::Line, py::arg("name"), py::arg("cff_name"), py::arg("start"), py::arg("end"),
                    py::arg("number_points"), R"(
        Create a ProbeReport sampling along a line of evenly spaced points.

        Parameters
        ----------
        name : str
            Name of the report.
        cff_name : str
            Name of the coefficient function to sample.
        start : sequence of float
            First point (x, y, z).
        end : sequence of float
            Last point (x, y, z).
        number_points : int
            Number of evenly spaced sample points (>= 2).

        Returns
        -------
        ProbeReport
            The constructed probe report.
        )")
        .def("get_name", [](ProbeReport const& r) { return std::string(r.getName()); }, R"(
        Get the name of the report.

        Returns
        -------
        str
            The report name.
        )")
        .def("evaluate", &ProbeReport::evaluate, R"(
        Return the value of the report at a single probed point.

        Returns
        -------
        Value
            The value at the point, or None outside the mesh.
        )")
        .def("evaluate_all", &ProbeReport::evaluateAll, R"(
        Return the probed points and the report value at each of them.

        Returns
        -------
        list of tuple
            (Point, value) pairs in the order of the probe's points.
        )");

    // Takes the report object itself, held by shared_ptr, so the report stays alive as long as the
    // monitor keeps that pointer, even if the script drops its own. The default event list is
    // turned into a Python list once, and each call converts it into a new vector, so one
    // monitor's events cannot leak into another's. An empty list selects the trait's default
    // events and does not switch the monitor off.
    kp::class_<ProbeMonitor, MonitorTrait, std::shared_ptr<ProbeMonitor>>(module, "ProbeMonitor", R"(
    Monitor that captures the full (point, value) samples of a ProbeReport at each event firing.

    Unlike ReportMonitor it also works for multi-point probes (e.g. ProbeReport.Line).

    Parameters
    ----------
    name : str
        Monitor name, used for retrieval via MonitorManager.get_monitor.
    report : ProbeReport
        Probe report whose evaluate_all() is invoked at each fire.
    events : list of Event, optional
        Trigger events; empty (the default) means the MonitorTrait defaults
        Initialization and TimeStep.
  )")
        .def(py::init<std::string const&, std::shared_ptr<ProbeReport>, Events const&>(), py::arg("name"),
             kp::arg_obj("report"), py::arg("events") = Events{})
        .def("get_name", [](ProbeMonitor const& m) { return std::string(m.getName()); }, "Get the monitor name.")
        .def("get_samples", &ProbeMonitor::getSamples, R"(
        Retrieve the per-event samples recorded by this monitor.

        Returns
        -------
        list of tuple
            For each firing, in firing order, an (event_value, [(point, value), ...]) pair.
        )");

    // Unlike ProbeMonitor, this one is given the name of a report and not the object, so the
    // string has to match the name the report was created with. Since evaluate is bound as well, a
    // script can feed it an event value by hand. Recorded pairs are read back through get_values.
    kp::class_<ReportMonitor, MonitorTrait, std::shared_ptr<ReportMonitor>>(module, "ReportMonitor", R"(
    Class representing a monitor for a report.

    Parameters
    ----------
    name : str
        Name of the monitor.
    report_name : str
        Name of the report.
    events : list of Event, optional
        Trigger events; empty (the default) means the MonitorTrait defaults
        Initialization and TimeStep.
  )")
        .def(py::init<std::string const&, std::string const&, Events const&>(), py::arg("name"),
             py::arg("report_name"), py::arg("events") = Events{})
        .def("evaluate", &ReportMonitor::evaluate, py::arg("event_value"), R"(
        Evaluate the monitor with the given event value.

        Parameters
        ----------
        event_value : float
            The value associated with the event.
        )")
        .def("get_name", [](ReportMonitor const& m) { return std::string(m.getName()); },
             "Retrieve the name of the ReportMonitor.")
        .def("get_values", &ReportMonitor::getValues, R"(
        Retrieve the values of the ReportMonitor.

        Returns
        -------
        list of tuple
            The values recorded by the monitor, each represented as a time-value pair.
        )");

    // The four region reports differ only in the C++ class, the default region and the texts.
    // Their constructor and methods come from bind_region_report, so a change there reaches all
    // four.
    bind_region_report<VolumeIntegralReport>(module, "VolumeIntegralReport", whole_volume, R"(
    Volume integral report.

    Parameters
    ----------
    name : str
        Name of the report.
    marker : Marker, optional
        Volume region; the whole volume when omitted.
    cff_name : str
        Coefficient name.
  )");
    // Takes the same arguments as the integral report, so a script can switch between integral and
    // average by changing the class name alone.
    bind_region_report<VolumeAverageReport>(module, "VolumeAverageReport", whole_volume, R"(
    Volume average report.

    Parameters
    ----------
    name : str
        Name of the report.
    marker : Marker, optional
        Volume region; the whole volume when omitted.
    cff_name : str
        Coefficient name.
  )");
    // Surface reports default to the whole boundary; the volume marker would select the wrong kind
    // of region. The two extra texts become the descriptions of get_name and evaluate, which the
    // volume reports leave out.
    bind_region_report<SurfaceAverageReport>(module, "SurfaceAverageReport", whole_boundary, R"(
    Surface average report.

    Parameters
    ----------
    name : str
        Name of the report.
    marker : Marker, optional
        Boundary region; the whole boundary when omitted.
    cff_name : str
        Coefficient function name.
  )",
                                             "Get name of the report", "Evaluate the report");
    // Also uses the boundary default. The texts are matched by position, get_name first and
    // evaluate second, so swapping them would compile and mislabel both methods.
    bind_region_report<SurfaceIntegralReport>(module, "SurfaceIntegralReport", whole_boundary, R"(
    Surface integral report.

    Parameters
    ----------
    name : str
        Name of the report.
    marker : Marker, optional
        Boundary region; the whole boundary when omitted.
    cff_name : str
        Coefficient function name.
  )",
                                              "Get the name of the report", "Evaluate the report");

    // The constructor takes a window but no event list, so other trigger events are chosen through
    // the inherited set_events, before the monitor is added to the manager. Both ends of the
    // window are required and are cycle values: iteration numbers in a steady run, times in an
    // unsteady one. get_value can be read during the run, and a script has to expect None until a
    // valid sample has arrived.
    kp::class_<AverageMonitor, MonitorTrait, std::shared_ptr<AverageMonitor>>(module, "AverageMonitor", R"(
    Monitor that records the arithmetic mean of a report over a cycle window.

    The cycle is the time for an unsteady runner and the iteration for a steady
    one. Samples without a valid value (e.g. a probe point outside the mesh) are
    skipped with a warning.

    Parameters
    ----------
    name : str
        Name of the monitor.
    report_name : str
        Name of the report.
    start_time : float
        The cycle value to start averaging at.
    stop_time : float
        The cycle value to stop averaging at.
  )")
        .def(py::init<std::string const&, std::string const&, double, double>(), py::arg("name"),
             py::arg("report_name"), py::arg("start_time"), py::arg("stop_time"))
        .def("evaluate", &AverageMonitor::evaluate, py::arg("event_value"),
             "Evaluate the monitor with a new event value.")
        .def("get_name", [](AverageMonitor const& m) { return std::string(m.getName()); }, "Get the name of the monitor.")
        .def("get_value", &AverageMonitor::getValue, R"(
        Get the mean of the valid samples so far.

        Returns
        -------
        Value
            The mean (float, vector, ...), or None before the first valid sample.
        )");

    // Shares its constructor arguments with AverageMonitor but binds no evaluate, so from Python
    // it offers only its name, its result and the inherited set_events. An example of the rule in
    // the text: samples of 2 at time 0 and 4 at time 1 with a window from 0.5 to 1 give an
    // interpolated 3 at the window start, and the integral is 0.5 * (3 + 4) / 2 = 1.75.
    kp::class_<TimeIntegrationMonitor, MonitorTrait, std::shared_ptr<TimeIntegrationMonitor>>(
        module, "TimeIntegrationMonitor", R"(
    Monitor that integrates a report over the cycle value (the time for an unsteady runner).

    Consecutive valid samples are integrated with the trapezoidal rule over the
    window, with the values interpolated linearly to the window ends. Samples
    without a valid value are skipped with a warning.

    Parameters
    ----------
    name : str
        Name of the monitor.
    report_name : str
        Name of the report.
    start_time : float
        The cycle value to start integrating at.
    stop_time : float
        The cycle value to stop integrating at.
  )")
        .def(py::init<std::string const&, std::string const&, double, double>(), py::arg("name"),
             py::arg("report_name"), py::arg("start_time"), py::arg("stop_time"))
        .def("get_name", [](TimeIntegrationMonitor const& m) { return std::string(m.getName()); },
             "Get the name of the monitor.")
        .def("get_value", &TimeIntegrationMonitor::getValue, R"(
        Get the integral up to the last valid sample.

        Returns
        -------
        Value
            The integral (float, vector, ...), or None before the first valid sample.
        )");
}
