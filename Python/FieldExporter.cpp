// Field exporter bindings: the simulation's one exporter, reached through
// Simulation.get_field_exporter.
#include "Core/Events/Event.hpp"
#include "Core/FieldExport/FieldExporter.hpp"
#include "Python/Registration.hpp"
#include "Python/SimulationMembers.hpp"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace py = pybind11;
namespace kp = ostrel::py;

// Binds the exporter as thin calls to its C++ member functions and offers no constructor, so
// scripts configure an instance that C++ code hands them. The setters act on that instance, and a
// later save() without arguments relies on the order set before.
void register_FieldExporter(py::module_& module) {
    // Both save overloads share one Python name and differ in argument count: save(2) takes the
    // std::int32_t version, save() the other. A number that does not fit 32 bits matches neither
    // and raises TypeError. The shared_ptr holder means that a Python variable is an owner too.
    kp::class_<FieldExporter, std::shared_ptr<FieldExporter>>(module, "FieldExporter")
        .def("add_field_output", &FieldExporter::addFieldOutput, py::arg("field"))
        .def("add_field_outputs", &FieldExporter::addFieldOutputs, py::arg("fields"))
        .def("get_field_outputs", &FieldExporter::getFieldOutputs, "Registered field names, sorted.")
        .def("remove_field_output", &FieldExporter::removeFieldOutput, py::arg("field"))
        .def("clear_field_outputs", &FieldExporter::clearFieldOutputs)
        .def("set_order", &FieldExporter::setOrder, py::arg("order"))
        .def("set_output_directory", &FieldExporter::setOutputDirectory, py::arg("path"))
        .def("set_active", &FieldExporter::setActive, kp::arg_bool("active"))
        .def("set_compression_level", &FieldExporter::setCompressionLevel, py::arg("level"),
             "zlib level of the field files' data arrays: 0 writes them raw, 1 (the default) to 9.")
        .def("set_events", &FieldExporter::setEvents, py::arg("events"),
             "Subscribe the exporter to simulation events. Pass bare Event values for every-firing behavior, or "
             "Event.TimeStep(N) to fire on every Nth occurrence, e.g. [Event.Initialization, Event.TimeStep(10)].")
        .def("save", py::overload_cast<std::int32_t>(&FieldExporter::save), py::arg("order"),
             "Save the current state of the FieldExport with a specified field order (or tesselation in case of "
             "first order).")
        .def("save", py::overload_cast<>(&FieldExporter::save), "Save using the preconfigured order (see set_order).");
    // Looks the class up by its Python name, so it must follow the class_ statement and use the
    // same spelling.
    refuse_once_released<FieldExporter>(module.attr("FieldExporter"), "get_field_exporter");
}
