// Runner and time-stepping bindings.  Creating a runner installs it as the current simulation's
// runner; the Python object and the simulation share it.
#include "Core/Runners/RunnerTrait.hpp"
#include "Python/Registration.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

void register_Base_Solver(py::module_& module) {
    kp::class_<RunnerTrait, std::shared_ptr<RunnerTrait>>(module, "RunnerTrait")
        .def("run", &RunnerTrait::run, R"(
        Run the simulation.

        Derived classes implement the actual run loop.
        )");
}
