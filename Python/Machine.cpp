// Machine bindings: the log threshold, the machine description and the module's print.
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Python/Registration.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

namespace {

// Concatenates str() of every argument, without separators, and prints it on the main process
// only: straight to the process's standard output, not through sys.stdout or the logger.
void print_wrapper(py::args args) {
    // Stays empty when there are no arguments, so print() passes on an empty string. The call
    // print("a", 1, 2.5) passes "a12.5".
    std::string text;
    // str() runs on each process that makes the call, also on those that show nothing. If an
    // argument's __str__ raises, the exception leaves here before any output.
    for (py::handle argument : args)
        text += py::cast<std::string>(py::str(argument));
    print(text);
}

} // namespace

void register_Machine(py::module_& module) {
    // export_values() also puts the members on the module itself, so DEBUG can be reached with or
    // without the Verbosity prefix.
    kp::native_enum<Verbosity>(module, "Verbosity")
        .value("DEBUG", Verbosity::DEBUG)
        .value("INFO", Verbosity::INFO)
        .value("DEFAULT", Verbosity::DEFAULT)
        .value("WARNING", Verbosity::WARNING)
        .value("ERROR", Verbosity::ERROR)
        .export_values()
        .finalize();
    ostrel::set_enum_repr<Verbosity>(module.attr("Verbosity"));

    // No constructor is bound. The def_static entries are called on the class, as in
    // Machine.is_main_process(), while the def entries are methods of an instance obtained from
    // C++.
    kp::class_<Machine, std::shared_ptr<Machine>>(module, "Machine", R"(
    Machine

    Provides execution context for the simulation on the specific machine
    and providing information about MPI processes and ranks, as well as
    GPU capabilities.

  )")
        .def_static("is_main_process", &Machine::isMainProcess, R"(
        Check if the current process is the main process (rank 0).

        Returns
        -------
        bool
            True if the current process is the main process.
        )")
        .def_static("is_mpi_build", &Machine::isMpiBuild, R"(
        Whether ostrel was built with MPI support.

        Returns
        -------
        bool
            True if built with MPI, False otherwise.
        )")
        .def("number_of_processes", &Machine::numberOfProcesses, R"(
        Number of MPI processes (ranks) the simulation is running on.

        Returns
        -------
        int
            The MPI world size (1 for a serial run).
        )")
        .def("get_info", &Machine::getInfo, R"(
        Human-readable summary of the hardware relevant to numerical computation.

        Reports the CPU model, physical and logical cores, maximum clock, SIMD
        instruction sets, cache sizes, total memory, NUMA topology, the number of
        processes and the active compute device.

        Returns
        -------
        str
            A multi-line description of the machine.
        )");

    // print_wrapper takes py::args and no keyword arguments, so the sep and end options of
    // Python's own print raise TypeError here.
    module.def("print", &print_wrapper, "Print a message if it's the main process.");
}
