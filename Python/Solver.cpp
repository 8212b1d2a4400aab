// Runner and time-stepping bindings.  Creating a runner installs it as the current simulation's
// runner; the Python object and the simulation share it.
#include "Fem/linalg/solvers.hpp"
#include "Core/Machine/Platform.hpp"
#include "Core/Runners/RunInterrupt.hpp"
#include "Core/Runners/RunnerTrait.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Python/Registration.hpp"
#include "Python/SimulationMembers.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

namespace {

// Creating a runner installs it in the current simulation, so there must be one.
void require_simulation(const char* runner) {
    if (!Simulation::hasInstance())
        throw std::runtime_error(std::string("Cannot create a ") + runner +
                                 ": no simulation exists. Create one first with Simulation.New(name).");
}

template <class Runner>
std::shared_ptr<Runner> install(std::shared_ptr<Runner> runner) {
    Simulation::getInstance()->setRunner(runner);
    return runner;
}

// The Python error a signal handler raised while a run was going (KeyboardInterrupt for Ctrl-C): it
// travels through the core as a run interruption and reaches the script unchanged.
class PythonSignalInterrupt : public ostrel::runners::RunInterrupted {
public:
    PythonSignalInterrupt(std::string_view where, py::error_already_set error)
        : RunInterrupted(std::string(where)), error(std::move(error)) {}
    py::error_already_set error;
};

// The runners' interrupt check. Runs happen with the interpreter held (no binding releases it), so
// Python's signal handlers get their turn here, between steps; on a thread that does not hold the
// interpreter, or while it is not running, nothing is checked.
void check_python_signals(std::string_view where) {
    if (!Py_IsInitialized() || !PyGILState_Check()) return;
    if (PyErr_CheckSignals() != 0) throw PythonSignalInterrupt(where, py::error_already_set());
}

void translate_interrupt(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (PythonSignalInterrupt& interrupt) {
        interrupt.error.restore();
    } catch (ostrel::runners::RunInterrupted const& interrupt) {
        PyErr_SetString(PyExc_KeyboardInterrupt, interrupt.what());
    }
}

} // namespace

void register_Base_Solver(py::module_& module) {
    // Tried before the kit's translator, which would make a run interruption a RuntimeError.
    py::register_local_exception_translator(&translate_interrupt);
    ostrel::runners::setInterruptCheck(&check_python_signals);
    // Long linear solves listen too: a Krylov solve checks once an iteration and, when stopped, leaves its
    // solution as it was before the solve.
    fem::SetIterationCheck([] { ostrel::runners::checkForInterrupt("during a linear solve"); });
    // Ctrl-C stays Python's KeyboardInterrupt: machines created from here on leave SIGINT alone.
    ostrel::Core::Platform::leaveInterruptsToHost();

    kp::native_enum<TimeSteppingScheme>(
        module, "TimeSteppingScheme",
        "Explicit Runge-Kutta scheme of the time-domain Maxwell model. RK4 (default) keeps the energy of "
        "undamped modes. RK2 amplifies every undamped mode of frequency w by sqrt(1 + (w h)^4 / 4) per step "
        "h: a model without losses gains energy over a long run (a WARNING says so); use it for damped "
        "problems.")
        .value("RK2", TimeSteppingScheme::RK2)
        .value("RK4", TimeSteppingScheme::RK4)
        .export_values()
        .finalize();
    ostrel::set_enum_repr<TimeSteppingScheme>(module.attr("TimeSteppingScheme"));

    kp::class_<RunnerTrait, std::shared_ptr<RunnerTrait>>(module, "RunnerTrait")
        .def("run", &RunnerTrait::run, R"(
        Run the simulation.

        Derived classes implement the actual run loop.
        )");
    // Without any simulation, run and advance say that there is none.
    refuse_once_released<RunnerTrait>(module.attr("RunnerTrait"), "get_runner", true);

    auto unsteady =
        kp::class_<UnsteadyRunner, RunnerTrait, std::shared_ptr<UnsteadyRunner>>(module, "UnsteadyRunner", R"(
    Unsteady runner implementing a time-stepping simulation.

    Parameters
    ----------
    total_time : float
        Total simulation time.
    time_step_size : float
        Time step size.
    total_inner_iterations : int
        Number of inner iterations at each time step.
  )");
    kp::def_factory(
        unsteady,
        [](double total_time, double time_step_size, std::uint32_t total_inner_iterations) {
            require_simulation("UnsteadyRunner");
            return install(
                std::make_shared<UnsteadyRunner>(total_time, time_step_size, total_inner_iterations));
        },
        py::arg("total_time"), py::arg("time_step_size"), py::arg("total_inner_iterations"));
    unsteady
        .def("run", &UnsteadyRunner::run, R"(
        Run the time-stepping simulation with the configured total time and time step size.
        )")
        .def("set_time_step_size", &UnsteadyRunner::setTimeStepSize, py::arg("time_step_size"), R"(
        Set the time step size.

        Parameters
        ----------
        time_step_size : float
            The new time step size.
        )")
        .def("get_time_step_size", &UnsteadyRunner::getTimeStepSize, R"(
        Get the current time step size.

        Returns
        -------
        float
            The time step size.
        )")
        .def("get_time", &UnsteadyRunner::getTime, R"(
        Get the current simulation time.

        Returns
        -------
        float
            The current simulation time.
        )")
        .def("set_total_time", &UnsteadyRunner::setTotalTime, py::arg("total_time"), R"(
        Set the total simulation time.

        Parameters
        ----------
        total_time : float
            The new total simulation time.
        )")
        .def("get_total_time", &UnsteadyRunner::getTotalTime, R"(
        Get the total simulation time.

        Returns
        -------
        float
            The total simulation time.
        )")
        .def("advance", &UnsteadyRunner::advance, py::arg("time_steps") = std::uint32_t{1}, R"(
        Advance the simulation by a given number of time steps.

        Parameters
        ----------
        time_steps : int, optional
            Number of time steps to advance. Defaults to 1.
        )");

    auto steady =
        kp::class_<SteadyRunner, RunnerTrait, std::shared_ptr<SteadyRunner>>(module, "SteadyRunner", R"(
    Steady runner implementing the steady-state simulation.

    The total is a cap: a run ends as soon as every model that reports a residual has converged. The
    magnetic models tell it (a nonlinear one once its change is within its own nonlinear tolerance, a
    linear one after its first solve); a model that does not keeps the run to the cap. A run that
    reaches the cap with a model unconverged logs one WARNING naming the model, the cap, the last
    change and the tolerance; the model's is_converged() then says False.

    Parameters
    ----------
    total_iterations : int
        Most iterations of the simulation.
  )");
    kp::def_factory(
        steady,
        [](std::uint32_t total_iterations) {
            require_simulation("SteadyRunner");
            return install(std::make_shared<SteadyRunner>(total_iterations));
        },
        py::arg("total_iterations"));
    steady
        .def("run", &SteadyRunner::run, R"(
        Run the steady-state simulation: the iterations not done yet.

        A finished runner iterates again from 0 when a model was changed or added (set_frequency,
        materials, conditions, a coil) or the mesh changed since its last run, as a fresh simulation
        would; otherwise it does nothing and logs one WARNING (reset() or advance(n) go on).
        )")
        .def("get_total_iterations", &SteadyRunner::getTotalIterations, R"(
        Get the total number of iterations configured for the runner.

        Returns
        -------
        int
            The total number of iterations.
        )")
        .def("advance", &SteadyRunner::advance, py::arg("iterations") = std::uint32_t{1}, R"(
        Advance the simulation by at most a given number of iterations: at least one, and no more
        once the models have converged.

        Parameters
        ----------
        iterations : int, optional
            Most iterations to advance. Defaults to 1.
        )");
}
