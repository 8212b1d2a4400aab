// Electromagnetics bindings: submodule `electromagnetics` and one submodule per model, created
// in the order below (later steps copy shared classes from earlier ones).
#include "Python/Models/AngularGrid.hpp"
#include "Python/Models/Electrostatics.hpp"
#include "Python/Models/ExcitationCoil.hpp"
#include "Python/Models/TimeDomainMagnetic.hpp"
#include "Python/Models/TimeHarmonicMaxwell.hpp"
#include "Python/Models/TimeHarmonicMagnetic.hpp"
#include "Python/Registration.hpp"

#include <pybind11/stl.h>

namespace py = pybind11;
namespace kp = ostrel::py;

namespace ostrel::Electromagnetics::TimeDomainMaxwell {
// Builds the tree of electromagnetics submodules. The entry function creates the parent submodule,
// puts the shared Formulation enum and AngularGrid class on it, then runs one small wrapper per
// model; each wrapper creates its child submodule and hands it to registration functions declared
// here or in the included headers. The steps share state only through Python module attributes, so
// a step that reads an attribute must run after the one that sets it, and FixedVector must already
// be on the top module. The binding of the far-field pattern class is defined at the end.
void register_TimeDomainMaxwell_Classes(pybind11::module_& m);
}
// These five receive the common parent submodule `module`, not a child of their own. They are
// declared at global scope and found by the linker, so name, namespace and parameter type must
// match the definitions exactly.
void register_Electromagnetics_Module_Optimization(pybind11::module_& modules);
void register_Electromagnetics_Module_Lamination(pybind11::module_& modules);
void register_Electromagnetics_Module_Special(pybind11::module_& modules);
void register_Electromagnetics_Module_Superconductor(pybind11::module_& modules);
void register_Electromagnetics_Module_ImplicitGeometry(pybind11::module_& modules);
namespace ostrel::Electromagnetics::CoreLoss {
void register_CoreLoss_Classes(pybind11::module_& sub);
}

namespace {
void register_Electromagnetics_ExcitationCoil(py::module_& em) {
    py::module_ coil = em.def_submodule("coil");
    register_Electromagnetics_ExcitationCoil_Classes(coil);
    register_Electromagnetics_ExcitationCoil_Reports(coil);
}
// The registration function creates no submodule itself: it adds its classes to whatever module it
// is given.
void register_Electromagnetics_CoreLossModel(py::module_& em) {
    py::module_ sub = em.def_submodule("core_loss");
    ostrel::Electromagnetics::CoreLoss::register_CoreLoss_Classes(sub);
}
// The full-wave submodules offer the top module's FixedVector and the submodule's AngularGrid as their
// own (the same class objects).
void register_Electromagnetics_TimeDomainMaxwell(py::module_& em, py::module_& module) {
    py::module_ sub = em.def_submodule("timedomainmaxwell");
    // Reading the attribute raises AttributeError if the top module has no FixedVector yet. The
    // assignment binds a second name to one class object, so isinstance checks agree whichever
    // submodule a script imports it from.
    sub.attr("FixedVector") = module.attr("FixedVector");
    sub.attr("AngularGrid") = em.attr("AngularGrid");
    ostrel::Electromagnetics::TimeDomainMaxwell::register_TimeDomainMaxwell_Classes(sub);
}
void register_Electromagnetics_TimeHarmonicMaxwell(py::module_& em, py::module_& module) {
    py::module_ sub = em.def_submodule("timeharmonicmaxwell");
    sub.attr("FixedVector") = module.attr("FixedVector");
    sub.attr("AngularGrid") = em.attr("AngularGrid");
    // This registration gets the parent as well as its own submodule, unlike the time-domain one
    // above.
    register_Electromagnetics_TimeHarmonicMaxwell_Classes(em, sub);
}
void register_Electromagnetics_Electrostatics(py::module_& em) {
    py::module_ electrostatics = em.def_submodule("electrostatics");
    register_Electromagnetics_Electrostatics_Classes(electrostatics);
}
void register_Electromagnetics_Modules(py::module_& em) {
    py::module_ modules = em.def_submodule("module");
    // The five children exist before any of the registrations below runs. pybind11's def_submodule
    // returns the existing module when the name is already taken, so a registration that asks for
    // its child again gets the same one.
    for (const char* name : {"special", "superconductor", "lamination", "implicit_geometry", "optimization"})
        modules.def_submodule(name);
    register_Electromagnetics_Module_Special(modules);
    register_Electromagnetics_Module_Superconductor(modules);
    register_Electromagnetics_Module_Lamination(modules);
    register_Electromagnetics_Module_ImplicitGeometry(modules);
    register_Electromagnetics_Module_Optimization(modules);
}
} // namespace

void register_Electromagnetics(py::module_& module) {
    py::module_ em = module.def_submodule("electromagnetics");
    using ostrel::Electromagnetics::Common::Formulation;
    // There is no export_values call, so the values are reached as Formulation.A and
    // Formulation.TOmega and no bare `A` lands in the submodule. finalize() ends the list of
    // values and yields the Python object that set_enum_repr needs.
    py::object formulation = kp::native_enum<Formulation>(
                                 em, "Formulation",
                                 "Which primary unknown a magnetic model solves for. A = magnetic vector "
                                 "potential A on H(curl); TOmega = T-Ω method (H = T_s + T - grad Omega).")
                                 .value("A", Formulation::A)
                                 .value("TOmega", Formulation::TOmega)
                                 .finalize();
    kp::set_enum_repr<Formulation>(formulation);
    // Both full-wave wrappers below read AngularGrid back from this submodule; run before this
    // call, they would raise AttributeError.
    ostrel::Electromagnetics::Common::register_AngularGrid(em);
    // Later steps copy Formulation and AngularGrid from this submodule: the order is load-bearing.
    register_Electromagnetics_TimeDomainMagnetic(em);
    register_Electromagnetics_ExcitationCoil(em);
    register_Electromagnetics_CoreLossModel(em);
    register_Electromagnetics_TimeDomainMaxwell(em, module);
    register_Electromagnetics_TimeHarmonicMagnetic(em);
    register_Electromagnetics_TimeHarmonicMaxwell(em, module);
    register_Electromagnetics_Electrostatics(em);
    register_Electromagnetics_Modules(em);
}

namespace ostrel::Electromagnetics::Common {

// The two angle getters build a new Python list at each call, so editing a list leaves the grid
// alone. get_values and __array__ return the stored array object itself, so writing into it
// changes the grid. The length is the number of polar angles, which equals the array's first
// dimension: 3 polar by 5 azimuthal angles give len 3.
void register_AngularGrid(pybind11::module_& module) {
    kp::class_<PyAngularGrid>(module, "AngularGrid", R"doc(
A far-field pattern over a polar and an azimuthal sweep.

get_values() is a numpy array whose dtype tells what it holds: complex128 of shape
(polar, azimuthal, 3) for the electric field, float64 of shape (polar, azimuthal) for a
scalar pattern such as the magnitude or intensity. numpy.array(grid) is the same array.
)doc")
        .def(
            "get_polar_angles", [](PyAngularGrid const& g) { return g.polarAngles; },
            "The polar sweep [rad].")
        .def(
            "get_azimuthal_angles", [](PyAngularGrid const& g) { return g.azimuthalAngles; },
            "The azimuthal sweep [rad].")
        .def(
            "get_values", [](PyAngularGrid const& g) { return g.values; },
            "The values as a numpy array, indexed [polar][azimuthal](, [component] for the field).")
        .def_property_readonly(
            "dtype", [](PyAngularGrid const& g) { return g.values.attr("dtype"); },
            "The numpy dtype of the values.")
        .def(
            "__array__", [](PyAngularGrid const& g, pybind11::args, pybind11::kwargs) { return g.values; },
            "The values, so numpy.array(grid) / numpy.asarray(grid) returns the pattern.")
        .def("__len__", [](PyAngularGrid const& g) { return g.polarAngles.size(); });
}

} // namespace ostrel::Electromagnetics::Common
