// Electromagnetics bindings: submodule `electromagnetics` and one submodule per model, created
// in the order below (later steps copy shared classes from earlier ones).
#include "Python/Models/Electrostatics.hpp"
#include "Python/Registration.hpp"

namespace py = pybind11;

namespace {
void register_Electromagnetics_TimeDomainMagnetic(py::module_& em) {
    em.def_submodule("timedomainmagnetic");
}
void register_Electromagnetics_ExcitationCoil(py::module_& em) {
    em.def_submodule("coil");
}
void register_Electromagnetics_CoreLossModel(py::module_& em) {
    em.def_submodule("core_loss");
}
// The full-wave submodules offer the top module's FixedVector as their own (the same class object).
void register_Electromagnetics_TimeDomainMaxwell(py::module_& em, py::module_& module) {
    py::module_ sub = em.def_submodule("timedomainmaxwell");
    sub.attr("FixedVector") = module.attr("FixedVector");
}
void register_Electromagnetics_TimeHarmonicMagnetic(py::module_& em) {
    em.def_submodule("timeharmonicmagnetic");
}
void register_Electromagnetics_TimeHarmonicMaxwell(py::module_& em, py::module_& module) {
    py::module_ sub = em.def_submodule("timeharmonicmaxwell");
    sub.attr("FixedVector") = module.attr("FixedVector");
}
void register_Electromagnetics_Electrostatics(py::module_& em) {
    py::module_ electrostatics = em.def_submodule("electrostatics");
    register_Electromagnetics_Electrostatics_Classes(electrostatics);
}
void register_Electromagnetics_Modules(py::module_& em) {
    py::module_ modules = em.def_submodule("module");
    for (const char* name : {"special", "superconductor", "lamination", "implicit_geometry", "optimization"})
        modules.def_submodule(name);
}
} // namespace

void register_Electromagnetics(py::module_& module) {
    py::module_ em = module.def_submodule("electromagnetics");
    register_Electromagnetics_TimeDomainMagnetic(em);
    register_Electromagnetics_ExcitationCoil(em);
    register_Electromagnetics_CoreLossModel(em);
    register_Electromagnetics_TimeDomainMaxwell(em, module);
    register_Electromagnetics_TimeHarmonicMagnetic(em);
    register_Electromagnetics_TimeHarmonicMaxwell(em, module);
    register_Electromagnetics_Electrostatics(em);
    register_Electromagnetics_Modules(em);
}
