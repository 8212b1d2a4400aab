// Laminated-core bindings: the `lamination` submodule of `electromagnetics.module` with the laminated-core
// materials of the transient and the time-harmonic magnetic models. The sheet data are coefficient
// objects (shared with the script, never converted from numbers); the flags take exactly True or False.
#include "Models/Electromagnetics/Modules/Lamination/TimeDomainMagneticLaminationMaterial.hpp"
#include "Models/Electromagnetics/Modules/Lamination/TimeHarmonicMagneticLaminationMaterial.hpp"
#include "Python/BindingKit.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

// The file's own names stay in a namespace of their own: the module's sources are compiled
// in batches (see DEVELOPERS.md), where the using-directives and helpers of one file would
// otherwise meet those of the next.
namespace lamination_bindings {

namespace {

// Binds two homogenised laminated-core materials, one per magnetic model, through a shared
// template that gives both the same constructor, get_name() and get_marker(). The template returns
// the class object, and the registering function chains on it the eddy-current methods that differ
// between the two. This parameter text is appended to each class's own description, so it has to
// stay true for both materials and agree with the argument names and defaults in the template. The
// submodule the classes go into must exist before registration starts.
constexpr char const* laminationParameters = R"doc(
Parameters
----------
name : str
    Name of the material.
marker : Marker
    Marker of the laminated volume.
sheet_permeability : CffScalarVariableInputTrait
    Permeability μ of one sheet, N/A² (> 0).
sheet_conductivity : CffScalarVariableInputTrait
    Conductivity σ of one sheet, S/m (>= 0).
stacking_direction : CffVectorVariableInputTrait
    Unit vector normal to the sheets (normalised where it is evaluated; a zero vector is refused).
stacking_factor : CffScalarVariableInputTrait
    Volume fraction F of the magnetic phase, in (0, 1].
lamination_thickness : CffScalarVariableInputTrait
    Thickness d of one sheet, m (>= 0).
has_eddy_currents : bool, optional
    If True (the default) the eddy-current term of the stack is added.
with_homogenization_correction : bool, optional
    If True (the default) the first-order in-sheet eddy-current correction is added; disabling it leaves
    the bare anisotropic law.

Constant inputs out of range and missing inputs raise ValueError naming the material.
)doc";

// Trait is a parameter because each material derives from the material trait of its own magnetic
// model. pybind11 needs that trait registered before this runs, or creating the class fails.
template <class Material, class Trait>
kp::class_<Material, Trait, std::shared_ptr<Material>>
bindLaminationMaterial(py::module_& lamination, char const* name, std::string const& doc) {
    // The caller's doc is a temporary string, which lives until the end of the caller's full
    // statement; pybind11 copies the text into the Python type, so nothing points at it later.
    kp::class_<Material, Trait, std::shared_ptr<Material>> material(lamination, name, doc.c_str());
    // The names must follow the order of the py::init types. Four of the five coefficients share
    // one scalar type, and the two flags are both bool, so swapping names among them would still
    // compile but hand a script's values to the wrong parameters. The first seven arguments are
    // required; the flags default to true, as the parameter text says.
    material
        .def(py::init<std::string const&, Marker const&, std::shared_ptr<CffScalarVariableInputTrait>,
                      std::shared_ptr<CffScalarVariableInputTrait>,
                      std::shared_ptr<CffVectorVariableInputTrait>,
                      std::shared_ptr<CffScalarVariableInputTrait>,
                      std::shared_ptr<CffScalarVariableInputTrait>, bool, bool>(),
             py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("sheet_permeability"),
             kp::arg_obj("sheet_conductivity"), kp::arg_obj("stacking_direction"),
             kp::arg_obj("stacking_factor"), kp::arg_obj("lamination_thickness"),
             kp::arg_bool("has_eddy_currents") = true, kp::arg_bool("with_homogenization_correction") = true)
        .def(
            "get_name", [](Material const& m) { return std::string(m.getName()); },
            "Return the name of the material.")
        .def(
            "get_marker", [](Material const& m) { return Marker(m.getMarker()); },
            "Return the marker of the material.");
    // A class object is a counted handle to the Python type, so returning it by value lets the
    // caller add methods to that same type.
    return material;
}

} // namespace

// The using-declarations stay inside the function, so the long model namespaces are not opened for
// the rest of the file.
void register_Electromagnetics_Module_Lamination(py::module_& modules) {
    using ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticLaminationMaterial;
    using ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticMaterialTrait;
    using ostrel::Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticLaminationMaterial;
    using ostrel::Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticMaterialTrait;
    // Fetches an existing submodule and does not create one: if the attribute is missing, the cast
    // raises the Python AttributeError and registration stops.
    py::module_ lamination = modules.attr("lamination").cast<py::module_>();

    // The description is wrapped in std::string because two character pointers cannot be joined
    // with +. This material gets a getter only, so a script chooses the eddy-current setting in
    // the constructor.
    bindLaminationMaterial<TimeDomainMagneticLaminationMaterial, TimeDomainMagneticMaterialTrait>(
        lamination, "TimeDomainMagneticLaminationMaterial",
        std::string(R"doc(Homogenised time-domain magnetic material for a stack of thin ferromagnetic sheets
sandwiched between non-magnetic, non-conducting interlayers.

The effective reluctivity tensor is the arithmetic mean of the permeabilities in the lamination plane and
the harmonic mean across the stack; the effective conductivity is F·σ in the plane and zero perpendicular
to the sheets. The first-order in-sheet eddy-current correction σd²/12·∂B/∂t is added automatically
unless `with_homogenization_correction` is False; it adds to the magnetic field and to the Ohmic heating.
Works in the A formulation only.
)doc") + laminationParameters)
        .def("has_eddy_currents", &TimeDomainMagneticLaminationMaterial::hasEddyCurrents,
             "Return True if the eddy-current channel σ·∂_tA is enabled.");

    // Unlike the time-domain class, this one also has a setter, so a script can switch the iω·σ
    // term after construction. The setter does not name the in-sheet correction, which has its own
    // constructor flag. The 1/24 in the heating is half the 1/12 of the field term, the factor
    // that a time average over a sinusoidal period gives for peak amplitudes.
    bindLaminationMaterial<TimeHarmonicMagneticLaminationMaterial, TimeHarmonicMagneticMaterialTrait>(
        lamination, "TimeHarmonicMagneticLaminationMaterial",
        std::string(R"doc(Homogenised time-harmonic magnetic material for a stack of thin ferromagnetic sheets
sandwiched between non-magnetic, non-conducting interlayers.

The homogenisation is that of TimeDomainMagneticLaminationMaterial; here the first-order in-sheet
correction is folded into the imaginary part of the complex reluctivity, ν_eff(ω) = ν̄ + iω·σd²/12·I, and
adds iω·σd²/12·B to the magnetic field and σω²d²|B|²/24 to the Ohmic heating; `has_eddy_currents` adds
the iω·σ eddy-current term of the stack.
)doc") + laminationParameters)
        .def("has_eddy_currents", &TimeHarmonicMagneticLaminationMaterial::hasEddyCurrents,
             "Return True if the eddy-current channel iω·σ is enabled.")
        .def("set_eddy_currents", &TimeHarmonicMagneticLaminationMaterial::setEddyCurrents,
             kp::arg_bool("has_eddy_currents"), "Enable or disable the iω·σ eddy-current channel.");
}

} // namespace lamination_bindings

// This global function is what other sources link against; the namespaced one does the work.
void register_Electromagnetics_Module_Lamination(py::module_& modules) {
    // Keep the namespace prefix: an unqualified call would find this function itself and never
    // return.
    lamination_bindings::register_Electromagnetics_Module_Lamination(modules);
}
