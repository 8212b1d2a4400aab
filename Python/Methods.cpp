// Material-method parameter bindings: submodule `methods`, the parameter records of the
// temperature-dependent material laws.
#include "Base/Methods/TemperatureLaws.hpp"
#include "Python/Registration.hpp"

#include <pybind11/stl.h>

namespace py = pybind11;
namespace kp = ostrel::py;

// Creates the methods submodule and binds two parameter records in it, one for a linear law and
// one for sampled values. The bindings only store and return numbers; they evaluate no law
// themselves.
void register_Base_Methods(py::module_& module) {
    auto methods = module.def_submodule("methods");
    using Linear = ostrel::Common::LinearTemperatureCoefficient;
    // The braces fill the record by position, so the order of the lambda's arguments must follow
    // the order of the fields in the struct; all three are doubles, and a swap would still
    // compile. With y0 = 100, alpha = 0.5 and T_ref = 20, the law gives 100 + 0.5 * 40 = 120 at T
    // = 60.
    kp::class_<Linear, std::shared_ptr<Linear>>(methods, "LinearTemperatureCoefficient", R"(
    Parameters for a linear temperature law.

    Defines a scalar property as

        y(T) = y0 + alpha * (T - T_ref)

    Parameters
    ----------
    reference_value : float
        y0, value at reference temperature T_ref.
    temperature_coefficient : float
        alpha, linear temperature coefficient.
    reference_temperature : float
        T_ref, reference temperature.
  )")
        .def(py::init([](double y0, double alpha, double t_ref) { return Linear{y0, alpha, t_ref}; }),
             py::arg("reference_value"), py::arg("temperature_coefficient"), py::arg("reference_temperature"))
        .def_readwrite("reference_value", &Linear::reference_value, "y0: value at T_ref.")
        .def_readwrite("temperature_coefficient", &Linear::temperature_coefficient,
                       "alpha: linear temperature coefficient.")
        .def_readwrite("reference_temperature", &Linear::reference_temperature, "T_ref: reference temperature.");

    using Table = ostrel::Common::TemperatureTable;
    // Reading temperature or values yields a new Python list, so table.values.append(x) changes
    // only that copy. Assign a whole list to change the table.
    kp::class_<Table, std::shared_ptr<Table>>(methods, "TemperatureTable", R"(
    Tabulated scalar property as a function of temperature.

    Parameters
    ----------
    temperature : list[float]
        Temperature sample points.
    values : list[float]
        Property values at the corresponding temperatures.
  )")
        .def(py::init([](std::vector<double> temperature, std::vector<double> values) {
                 // Entries of the two lists belong together by index.
                 return Table{std::move(temperature), std::move(values)};
             }),
             py::arg("temperature"), py::arg("values"))
        .def_readwrite("temperature", &Table::temperature, "Temperature sample points.")
        .def_readwrite("values", &Table::values, "Property values at the sample points.");
}
