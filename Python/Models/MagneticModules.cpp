// Bindings of the transient magnetic model's special modules: the `special` submodule of
// `electromagnetics.module` with the virtual air-gap condition, the `superconductor` submodule with the
// superconductor material and its power-law conductivity, and the `implicit_geometry` submodule with the
// cut-cell iron material. All derive from the classes the transient magnetic registration made (the
// condition and material traits), which runs before.
#include "Core/Coefficients/CffTraits.hpp"
#include "Models/Electromagnetics/Modules/ImplicitGeometry/TimeDomainMagneticImplicitGeometryMaterial.hpp"
#include "Models/Electromagnetics/Modules/AirGap/VirtualAirGapCondition.hpp"
#include "Models/Electromagnetics/Modules/Superconductor/ElectricConductivityMethodSuperConductorPowerLaw.hpp"
#include "Models/Electromagnetics/Modules/Superconductor/SuperconductorMagneticMaterial.hpp"
#include "Python/BindingKit.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

// The file's own names stay in a namespace of their own: the module's sources are compiled
// in batches (see DEVELOPERS.md), where the using-directives and helpers of one file would
// otherwise meet those of the next.
namespace magnetic_modules_bindings {

using ostrel::Electromagnetics::TimeDomainMagnetic::ElectricConductivityMethodSuperConductorPowerLaw;
using ostrel::Electromagnetics::TimeDomainMagnetic::ElectricConductivityMethodTrait;
using ostrel::Electromagnetics::TimeDomainMagnetic::SuperconductorMagneticMaterial;
using ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticConditionTrait;
using ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticMaterialTrait;
using ostrel::Electromagnetics::TimeDomainMagnetic::VirtualAirGapCondition;

// TimeDomainMagneticConditionTrait must be known to pybind11 before this runs: a base is looked up
// when the derived type is created, and an unknown one stops the import with an error. The
// registered base is also what lets Python pass a VirtualAirGapCondition wherever a binding takes
// the trait.
void register_Electromagnetics_Module_Special(py::module_& modules) {
    // Fetches a submodule that must already exist instead of creating one. The attribute is read
    // at the cast, so a missing `special` raises AttributeError here, and an attribute that is not
    // a module fails the cast.
    py::module_ special = modules.attr("special").cast<py::module_>();
    // The shared_ptr holder lets Python and C++ own one condition jointly. get_name and get_marker
    // build new std::string and Marker objects from the condition, while get_gap_length hands out
    // the coefficient the condition holds.
    kp::class_<VirtualAirGapCondition, TimeDomainMagneticConditionTrait,
               std::shared_ptr<VirtualAirGapCondition>>(special, "VirtualAirGapCondition", R"doc(
Virtual air-gap condition.

A thin air gap of the given length along the marked boundary faces of a TimeDomainMagneticModel
(Formulation.A), added as a face term instead of meshed cells. A negative constant gap is reported when
the model is validated; a varying gap is checked where it is evaluated.

Parameters
----------
name : str
    The name of the condition.
marker : Marker
    The marker associated with the condition.
gap_length : CffScalarVariableInputTrait
    The gap length parameter.
)doc")
        .def(py::init<std::string, Marker const&, std::shared_ptr<CffScalarVariableInputTrait>>(),
             py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("gap_length"))
        .def_static(
            "Constant",
            [](std::string const& name, Marker const& marker, double gapLength) {
                // The condition made by the C++ factory initialises a new object owned by a
                // shared_ptr, the holder type declared for the class. The lambda passes the gap
                // length on unchecked, so a negative value is not refused at this point.
                return std::make_shared<VirtualAirGapCondition>(
                    VirtualAirGapCondition::Constant(name, marker, gapLength));
            },
            py::arg("name"), kp::arg_obj("marker"), py::arg("gap_length"),
            R"doc(Create a constant VirtualAirGapCondition.

Parameters
----------
name : str
    The name of the condition.
marker : Marker
    The marker associated with the condition.
gap_length : float
    The constant gap length value.

Returns
-------
VirtualAirGapCondition
    The created condition.
)doc")
        .def(
            "get_name", [](VirtualAirGapCondition const& c) { return std::string(c.getName()); },
            "Return the name of the VirtualAirGapCondition.")
        .def(
            "get_marker", [](VirtualAirGapCondition const& c) { return Marker(c.getMarker()); },
            "Return the marker of the VirtualAirGapCondition.")
        .def(
            "get_gap_length", [](VirtualAirGapCondition const& c) { return c.getGapLength(); },
            "Return the gap length coefficient of the VirtualAirGapCondition (the object it was given).");
}

// Registers the material and then its conductivity method. That order works although
// get_conductivity_method returns the second class, because pybind11 looks up the type of a
// returned object when the call is made, not when the method is bound. Both base traits, however,
// must be registered before this function runs.
void register_Electromagnetics_Module_Superconductor(py::module_& modules) {
    // As for `special`, the submodule has to exist already; this line looks it up and does not
    // create it.
    py::module_ sub = modules.attr("superconductor").cast<py::module_>();
    // By the docstring's formula, |E| = 0 gives s = ε = 1e-3·Ec, so the conductivity is evaluated
    // at a small positive field and not at zero. At |E| = Ec it gives s = Ec·sqrt(1 + 1e-6) ≈
    // 1.0000005·Ec, which is why the transition hardly moves. get_marker returns a reference into
    // the material, and reference_internal keeps the material alive as long as Python holds that
    // marker.
    kp::class_<SuperconductorMagneticMaterial, TimeDomainMagneticMaterialTrait,
               std::shared_ptr<SuperconductorMagneticMaterial>>(sub, "SuperconductorMagneticMaterial", R"doc(
Superconductor magnetic material (power-law E-J characteristic).

The conductivity σ(|E|) of E = Ec·(J/Jc)^n is evaluated on the smoothed magnitude s = sqrt(|E|² + ε²)
with ε = 1e-3·Ec, which bounds the rank-1 term of the Newton tangent as |E| goes to 0 while leaving the
power-law transition at |E| ≈ Ec essentially unchanged. Formulation.A only. Ec, Jc and n must be finite
and positive (ValueError naming the parameter).

Parameters
----------
name : str
    Name of the material.
marker : Marker
    Marker of the material.
Ec : float
    Critical electric field.
Jc : float
    Critical current density.
n : float
    Power-law exponent.
)doc")
        .def(py::init<std::string const&, Marker const&, double, double, double>(), py::arg("name"),
             kp::arg_obj("marker"), py::arg("Ec"), py::arg("Jc"), py::arg("n"))
        .def("has_eddy_currents", &SuperconductorMagneticMaterial::hasEddyCurrents,
             R"doc(Return true if the material has eddy currents.

Returns
-------
bool
    True if the material has eddy currents.
)doc")
        .def(
            "get_marker",
            [](SuperconductorMagneticMaterial const& m) -> Marker const& { return m.getMarker(); },
            py::return_value_policy::reference_internal,
            "Return the marker of the SuperconductorMagneticMaterial.")
        .def(
            "get_name", [](SuperconductorMagneticMaterial const& m) { return std::string(m.getName()); },
            R"doc(Return the name of the material.

Returns
-------
str
    Name of the material.
)doc")
        .def(
            "get_conductivity_method",
            [](SuperconductorMagneticMaterial const& m) {
                // The cast goes from the pointer the material returns to the concrete power-law
                // class and shares ownership with it, so the method stays valid in Python even
                // after the material is gone. If the material held another kind of method, the
                // cast would give a null pointer, which pybind11 turns into None.
                return std::dynamic_pointer_cast<ElectricConductivityMethodSuperConductorPowerLaw>(
                    m.getConductivityMethod());
            },
            "Return the material's power-law conductivity method (shared with the material).");
    // Solving the law for the conductivity J/E gives (Jc/Ec)·(E/Ec)^(1/n - 1). At E = Ec this is
    // Jc/Ec whatever the exponent: Ec = 1e-4 V/m and Jc = 1e8 A/m² give 1e12 S/m.
    kp::class_<ElectricConductivityMethodSuperConductorPowerLaw, ElectricConductivityMethodTrait,
               std::shared_ptr<ElectricConductivityMethodSuperConductorPowerLaw>>(
        sub, "ElectricConductivityMethodSuperConductorPowerLaw", R"doc(
The E-J power law E = Ec·(J/Jc)^n of a superconductor as a conductivity method.

Parameters
----------
Ec : float
    Critical electric field, V/m (> 0).
Jc : float
    Critical current density, A/m² (> 0).
n : float
    Power-law exponent (> 0).
)doc")
        .def(py::init<double, double, double>(), py::arg("Ec"), py::arg("Jc"), py::arg("n"))
        .def("get_Ec", &ElectricConductivityMethodSuperConductorPowerLaw::getEc, "Return Ec (V/m).")
        .def("get_Jc", &ElectricConductivityMethodSuperConductorPowerLaw::getJc, "Return Jc (A/m²).")
        .def("get_n", &ElectricConductivityMethodSuperConductorPowerLaw::getN, "Return the exponent n.");
}

// Binds the cut-cell material as another TimeDomainMagneticMaterialTrait, so that Python can pass
// it where a material of the transient model is expected. That trait must be registered first, as
// for the superconductor material.
void register_Electromagnetics_Module_ImplicitGeometry(py::module_& modules) {
    using ostrel::Electromagnetics::Modules::ImplicitGeometry::TimeDomainMagneticImplicitGeometryMaterial;
    // Looks up the existing `implicit_geometry` submodule; a missing one ends the import with
    // AttributeError.
    py::module_ sub = modules.attr("implicit_geometry").cast<py::module_>();
    // The sign of phi decides which side is iron: phi = z - 0.5 puts iron above z = 0.5 and air
    // below. phi arrives as a shared_ptr, so C++ can keep the same coefficient object that Python
    // holds. With the default permeability of 1 both sides have the permeability of air, so the
    // cut has no magnetic effect until a larger value is given.
    kp::class_<TimeDomainMagneticImplicitGeometryMaterial, TimeDomainMagneticMaterialTrait,
               std::shared_ptr<TimeDomainMagneticImplicitGeometryMaterial>>(
        sub, "TimeDomainMagneticImplicitGeometryMaterial",
        R"doc(
Iron bounded by a level set on a mesh that does not follow it (cut-cell quadrature).

The level set phi divides the material's region into air (phi < 0) and iron (phi > 0); the iron's
curl-curl term is integrated over the iron part of each element only. Formulation.A only; the region is
non-conducting. The mesh must be made of hexahedra.

Parameters
----------
name : str
    Name of the material.
marker : Marker
    Marker of the material's region (iron and air).
phi : CffScalarVariableTrait
    The level set (kept as given; the material is saved only when it is a saved coefficient function).
relative_permeability_iron : float, optional
    Relative permeability of the iron, finite and > 0 (default 1: all air).
)doc")
        .def(py::init<std::string const&, Marker const&, std::shared_ptr<CffScalarVariableTrait>, double>(),
             py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("phi"),
             py::arg("relative_permeability_iron") = 1.0)
        .def(
            "get_name",
            [](TimeDomainMagneticImplicitGeometryMaterial const& m) { return std::string(m.getName()); },
            "Return the name of the material.")
        .def(
            "get_marker",
            [](TimeDomainMagneticImplicitGeometryMaterial const& m) -> Marker const& {
                // The lambda spells out its reference return type because a deduced one would be a
                // plain Marker, and Python would then get a copy. With the reference, Python sees
                // the material's own marker, and reference_internal keeps the material alive
                // behind it.
                return m.getMarker();
            },
            py::return_value_policy::reference_internal, "Return the marker of the material.")
        .def("get_relative_permeability_iron",
             &TimeDomainMagneticImplicitGeometryMaterial::getRelativePermeabilityIron,
             "Return the relative permeability of the iron.")
        .def("supports_fast_assembly", &TimeDomainMagneticImplicitGeometryMaterial::supportsFastAssembly,
             "False: the cut-cell term has no matrix-free form.");
}

} // namespace magnetic_modules_bindings

// Global entry point with the same name as the function in the namespace, so that callers
// elsewhere in the module need not know the namespace.
void register_Electromagnetics_Module_Special(py::module_& modules) {
    // The qualification is essential: an unqualified call would find this very function and
    // recurse without end.
    magnetic_modules_bindings::register_Electromagnetics_Module_Special(modules);
}

// Must run after the transient magnetic registration, which supplies the base traits of both
// classes.
void register_Electromagnetics_Module_Superconductor(py::module_& modules) {
    // Forwards to the function of the same name inside the namespace; the qualifier is what tells
    // the two apart.
    magnetic_modules_bindings::register_Electromagnetics_Module_Superconductor(modules);
}

// Must likewise run once the material trait and the `implicit_geometry` submodule exist.
void register_Electromagnetics_Module_ImplicitGeometry(py::module_& modules) {
    // Forwards by qualified name, for the same reason as the two wrappers above.
    magnetic_modules_bindings::register_Electromagnetics_Module_ImplicitGeometry(modules);
}
