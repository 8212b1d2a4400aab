// Initial-condition bindings: the initial value of a model's field, a constant or any scalar
// coefficient function.
#include "Base/Initialization/InitialCondition.hpp"
#include "Python/Registration.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

// Binds a value holder that a script can fill in three ways: with a number at construction, 0.0 if
// omitted, or later through set or set_constant. Both setters work on the object already built,
// which Python and C++ can own jointly through its shared_ptr.
void register_Base_Initialization(py::module_& module) {
    using ostrel::Base::Initialization::InitialCondition;
    kp::class_<InitialCondition, std::shared_ptr<InitialCondition>>(module, "InitialCondition", R"(
    Initial condition.

    Parameters
    ----------
    uniform_value : float, optional
        Uniform initial value.
  )")
        .def(py::init<double>(), py::arg("uniform_value") = 0.0)
        .def("set", &InitialCondition::setInitialCondition, kp::arg_obj("cff_initial"),
             "Set the initial condition using a scalar variable trait.")
        .def("set_constant", &InitialCondition::setConstant, py::arg("value"),
             "Set a constant value for the initial condition.");
}
