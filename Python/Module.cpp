// Start-up of the ostrel extension module: multi-phase initialisation whose execution step
// runs every registration step once per process, in a fixed order (bases before derived classes,
// enumerations before the defaults that use them).
#include "Python/Registration.hpp"

namespace py = pybind11;

namespace {

PyObject* first_module = nullptr; // the module the registration ran on; kept for the process

void register_all(py::module_& module) {
    module.attr("__doc__") = "ostrel python bindings";
    register_Core(module);
    register_Types(module);
    register_FieldExporter(module);
    register_Analysis(module);
    register_Base_Coefficients(module);
    register_Base_Initialization(module);
    register_Base_Methods(module);
    register_Base_Solver(module);
    register_Models(module);
}

// A second execution (the module removed from sys.modules and imported again, or reloaded)
// registers nothing: the new module object receives the first one's attributes.
void reuse_first_module(py::module_& module) {
    if (module.ptr() == first_module) return;
    py::dict attributes = py::reinterpret_borrow<py::module_>(first_module).attr("__dict__");
    for (auto item : attributes) {
        std::string name = py::cast<std::string>(py::str(item.first));
        if (name.size() > 4 && name.starts_with("__") && name.ends_with("__")) continue;
        module.attr(item.first) = item.second;
    }
    module.attr("__doc__") = "ostrel python bindings";
}

int ostrel_exec(PyObject* module) {
    if (first_module != nullptr) return ostrel::py::exec_module(module, &reuse_first_module);
    int status = ostrel::py::exec_module(module, &register_all);
    if (status == 0) {
        Py_INCREF(module);
        first_module = module;
    }
    return status;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, (void*)&ostrel_exec}, {0, nullptr}};
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "ostrel", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

} // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_ostrel() {
    return PyModuleDef_Init(&definition);
}

void register_Core(py::module_& module) {
    register_Core_Utilities(module);
    register_Machine(module);
    register_Mesh(module);
    register_Core_Analysis(module);
    register_Core_Coefficients(module);
    register_Core_Models(module);
    register_Simulation(module);
    register_Event(module);
    register_Domain(module);
    register_Marker(module);
    register_Where(module);
    register_Core_Support(module);
}

void register_Models(py::module_& module) {
    register_Partition(module);
    register_Refinement(module);
    register_RigidBodyMotion(module);
    register_SolidThermal(module);
    register_Electromagnetics(module);
    register_Structural(module);
    register_WallDistance(module);
    py::module_ models = module.def_submodule(
        "models",
        "Bindings for ostrel model modules such as passive scalar, thermal, and structural models.");
    register_PassiveScalar(models);
}
