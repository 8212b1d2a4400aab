// Time-harmonic Maxwell bindings: the submodule `electromagnetics.timeharmonicmaxwell`. Materials and
// their property methods come first, then the conditions, then the model, whose methods take and return
// their base classes.
#include "Python/Models/TimeHarmonicMaxwell.hpp"
#include "Python/Models/SequenceItems.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/AbsorbingBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/RadiationBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/SurfaceImpedanceCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/WaveguidePortConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/SParametersReport.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/FarFieldRadiationSensor.hpp"
#include "Python/Models/AngularGrid.hpp"
#include <pybind11/numpy.h>
#include <array>
#include <complex>
#include <vector>
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Base/Types/Value.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/ComplexPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellGeneralMaterial.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <pybind11/stl.h>

#include <string>

namespace kp = ostrel::py;

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

namespace {

/// A Python int or float, or an instance of a subclass of either (so bool and numpy.float64 too).
bool isNumber(pybind11::handle value) {
    // The test goes by type, not by convertibility: numpy.float32 and, on Python 3, numpy.int64
    // derive from neither float nor int, so toMethod refuses them. Both macros read the object's
    // type, so the handle must not be null; toMethod checks that before it calls.
    return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr());
}

// The caller must have passed the value through isNumber first. An int that does not fit a double
// still gets past that test: 10**400 counts as a number there and raises Python's OverflowError
// here, not the TypeError of toMethod.
double numberOf(pybind11::handle value) {
    double const number = PyFloat_AsDouble(value.ptr());
    // PyFloat_AsDouble reports failure by returning -1.0, which is also an ordinary value. Only a
    // pending Python error tells the two apart, so a script's -1.0 is returned as it is.
    // error_already_set takes over the pending error, and the script sees the original exception
    // rather than a new one.
    if (number == -1.0 && PyErr_Occurred()) throw pybind11::error_already_set();
    return number;
}

// The shared choice behind the three conversions below: a number builds an Isotropic, a
// FixedMatrix builds a Tensor, anything else raises TypeError with the caller's text. Each call
// makes a new object, so two materials built from the same number share no method. Isotropic and
// Tensor must derive from Result, since the returned pointers convert to it. Range checks are not
// made here; the value goes to the constructor as given.
template <class Result, class Isotropic, class Tensor>
std::shared_ptr<Result> toMethod(pybind11::handle value, char const* expected) {
    // The null test comes first because isNumber dereferences the object. A bool is an int in
    // Python, so True becomes 1.0 and False 0.0.
    if (value && isNumber(value)) return std::make_shared<Isotropic>(numberOf(value));
    // The isinstance test accepts a FixedMatrix or a Python subclass of it and makes no implicit
    // conversion, so a nested list or a numpy array of 3x3 numbers falls through to the TypeError.
    // The matrix is copied out of the script's object, so later edits to that object do not reach
    // the method.
    if (value && pybind11::isinstance<FixedMatrix>(value))
        return std::make_shared<Tensor>(value.cast<FixedMatrix>());
    // None ends here too, as does a ready-made property method object. A property left out by a
    // script gets its value from the argument defaults of Constant, not from this conversion.
    throw pybind11::type_error(expected);
}

} // namespace

// The value is relative, and the method built from it keeps the reluctivity 1/(mu_r*mu_0) instead.
// A script's 1.0 is thus stored as about 7.96e5 m/H, and 4.0 as about 1.99e5 m/H.
std::shared_ptr<Common::ComplexMagneticPermeabilityPropertyTrait>
to_permeability_method(pybind11::handle value) {
    return toMethod<Common::ComplexMagneticPermeabilityPropertyTrait,
                    ComplexMagneticPermeabilityMethodLinearIsotropic,
                    ComplexMagneticPermeabilityMethodConstantTensor>(
        value, "Expected relative magnetic permeability as float | FixedMatrix");
}

// The value is relative and is stored multiplied by eps_0: 4.0 becomes about 3.54e-11 F/m. Unlike
// the permeability it is not inverted, so a larger input gives a larger stored number.
std::shared_ptr<Common::ComplexElectricPermittivityPropertyTrait>
to_permittivity_method(pybind11::handle value) {
    return toMethod<Common::ComplexElectricPermittivityPropertyTrait,
                    ComplexElectricPermittivityMethodLinearIsotropic,
                    ComplexElectricPermittivityMethodConstantTensor>(
        value, "Expected relative electric permittivity as float | FixedMatrix");
}

// The conductivity is absolute, in S/m, whereas the two conversions above take relative values. A
// plain 0 gives a linear isotropic method holding 0, not a
// ComplexElectricConductivityMethodInsulating, so code that tells insulators apart by class must
// not count on Constant to make one.
std::shared_ptr<Common::ComplexElectricConductivityPropertyTrait>
to_conductivity_method(pybind11::handle value) {
    return toMethod<Common::ComplexElectricConductivityPropertyTrait,
                    ComplexElectricConductivityMethodLinearIsotropic,
                    ComplexElectricConductivityMethodConstantTensor>(
        value, "Expected electric conductivity as float | FixedMatrix");
}

namespace {

/// A port's polarisation direction: None, a FixedVector or three numbers.
std::optional<FixedVector> polarizationArgument(pybind11::object const& value) {
    // An empty optional hands the choice of direction to the port condition. It is not the same as
    // a zero vector, which would be passed on as a direction.
    if (value.is_none()) return std::nullopt;
    // A FixedVector has to be recognised before the array conversion below, which expects a Python
    // sequence.
    if (pybind11::isinstance<FixedVector>(value)) return value.cast<FixedVector>();
    // The array conversion of pybind11 takes a sequence of exactly three items convertible to
    // double, so (0, 0, 1) and [0.0, 0.0, 1.0] both give the z direction. Two or four items, or
    // text in place of a number, raise pybind11's cast error, which Python sees as a RuntimeError.
    auto const v = value.cast<std::array<double, 3>>();
    return FixedVector(v[0], v[1], v[2]);
}

/// The class object of T: registered once, in `home`, by whichever submodule comes first, and offered
/// under the same name by `sub`.
template <class T>
void sharedTraitClass(pybind11::module_& home, pybind11::module_& sub, char const* name) {
    // pybind11 refuses to register one C++ type twice, so the class is made only when no earlier
    // submodule has done so. When it exists already, `home` is left untouched and the name given
    // here is used for `sub` alone. The lookup returns null for an unknown type instead of
    // throwing.
    if (!pybind11::detail::get_type_info(typeid(T))) kp::class_<T, std::shared_ptr<T>>(home, name);
    // This stores the existing class object under a second name and creates no new type. Both
    // submodules therefore show the identical Python class, and isinstance gives the same answer
    // through either name. The handle is borrowed; setting the attribute takes its own reference.
    sub.attr(name) =
        pybind11::handle(reinterpret_cast<PyObject*>(pybind11::detail::get_type_info(typeid(T))->type));
}

// C is named by the caller and Cls is deduced, so the helper works with a class_ of whatever bases
// and holder. C must offer getName and getMarker as const members.
template <class C, class Cls>
void def_name_and_marker(Cls& cls, std::string const& className) {
    // The two texts are local strings, yet passing their characters on is sound: pybind11 copies a
    // function's docstring while `def` runs, before these go out of scope.
    std::string const nameDoc = "Return the name of the " + className + ".";
    std::string const markerDoc = "Return the marker of the " + className + ".";
    // The name is copied into a Python string, but the marker is handed out by reference. The
    // explicit `-> Marker const&` is needed for that, since a plain lambda would return a copy.
    // reference_internal keeps the owner alive while a script holds the marker; without it the
    // marker could outlive the object it lies in.
    cls.def(
           "get_name", [](C const& c) { return std::string(c.getName()); }, nameDoc.c_str())
        .def(
            "get_marker", [](C const& c) -> Marker const& { return c.getMarker(); },
            pybind11::return_value_policy::reference_internal, markerDoc.c_str());
}

// Registration order matters throughout: pybind11 looks up a base class when the derived one is
// registered and throws if it is unknown. The traits therefore come first, then the property
// methods, then the material. Base and derived classes must also use the same kind of holder,
// hence the shared_ptr on each of them.
void register_TimeHarmonicMaxwell_Material(pybind11::module_& em, pybind11::module_& thm) {
    // The submodule `timeharmonicmagnetic` must already exist in `em`; otherwise the attribute
    // lookup raises AttributeError and the registration stops here.
    pybind11::module_ magnetic = em.attr("timeharmonicmagnetic");
    // The permeability and conductivity traits are also used by the magnetic area, which is why
    // they go through sharedTraitClass with that submodule as home. Registering them directly here
    // would throw if the magnetic bindings had already done it.
    sharedTraitClass<Common::ComplexMagneticPermeabilityPropertyTrait>(
        magnetic, thm, "ComplexMagneticPermeabilityPropertyTrait");
    sharedTraitClass<Common::ComplexElectricConductivityPropertyTrait>(
        magnetic, thm, "ComplexElectricConductivityPropertyTrait");
    // The material base has no constructor in Python, so scripts cannot create one directly. It is
    // registered so that the model's methods can name it as their argument type and accept classes
    // derived from it.
    kp::class_<TimeHarmonicMaxwellMaterialTrait, std::shared_ptr<TimeHarmonicMaxwellMaterialTrait>>(
        thm, "TimeHarmonicMaxwellMaterialTrait");
    // The permittivity trait is registered directly, without the check for an existing class, so
    // another area that wants it must reuse this class and not register its own.
    kp::class_<Common::ComplexElectricPermittivityPropertyTrait,
               std::shared_ptr<Common::ComplexElectricPermittivityPropertyTrait>>(
        thm, "ComplexElectricPermittivityPropertyTrait");

    // The property methods a script may also build itself.
    using Mu = Common::ComplexMagneticPermeabilityPropertyTrait;
    using Eps = Common::ComplexElectricPermittivityPropertyTrait;
    using Sigma = Common::ComplexElectricConductivityPropertyTrait;
    // Naming Mu as the base is what lets this object pass as the `magnetic_permeability` of the
    // material. get_value does not return the constructor's argument: a relative permeability of 2
    // comes back as 1/(2*mu_0), about 3.98e5 m/H.
    kp::class_<ComplexMagneticPermeabilityMethodLinearIsotropic, Mu,
               std::shared_ptr<ComplexMagneticPermeabilityMethodLinearIsotropic>>(
        thm, "ComplexMagneticPermeabilityMethodLinearIsotropic",
        "Isotropic magnetic permeability from the relative permeability (stores 1/(mu_r*mu_0)).")
        .def(pybind11::init<double>(), pybind11::arg("relative_magnetic_permeability"))
        .def("get_value", &ComplexMagneticPermeabilityMethodLinearIsotropic::getValue,
             "The stored reluctivity [m/H].");
    // Here too the getter shows the reluctivity and not the tensor passed in: a relative
    // permeability of diag(2, 2, 4) corresponds to diag(1/2, 1/2, 1/4) divided by mu_0. The lambda
    // returns the matrix by value, so editing the result in a script leaves the method unchanged.
    kp::class_<ComplexMagneticPermeabilityMethodConstantTensor, Mu,
               std::shared_ptr<ComplexMagneticPermeabilityMethodConstantTensor>>(
        thm, "ComplexMagneticPermeabilityMethodConstantTensor",
        "Anisotropic magnetic permeability from the relative permeability tensor (stores its reluctivity).")
        .def(pybind11::init<FixedMatrix const&>(), kp::arg_obj("relative_magnetic_permeability"))
        .def(
            "get_value",
            [](ComplexMagneticPermeabilityMethodConstantTensor const& m) { return m.getTensor(); },
            "The stored reluctivity tensor [m/H].");
    // get_value gives the absolute permittivity: a relative value of 2 reads back as about
    // 1.77e-11 F/m. Feeding that number into the constructor again would apply eps_0 twice.
    kp::class_<ComplexElectricPermittivityMethodLinearIsotropic, Eps,
               std::shared_ptr<ComplexElectricPermittivityMethodLinearIsotropic>>(
        thm, "ComplexElectricPermittivityMethodLinearIsotropic",
        "Isotropic electric permittivity from the relative permittivity (stores eps_r*eps_0).")
        .def(pybind11::init<double>(), pybind11::arg("relative_electric_permittivity"))
        .def("get_value", &ComplexElectricPermittivityMethodLinearIsotropic::getValue,
             "The stored permittivity [F/m].");
    // The constructor takes relative entries while the getter reports F/m, as in the isotropic
    // class. The tensor is returned as a copy.
    kp::class_<ComplexElectricPermittivityMethodConstantTensor, Eps,
               std::shared_ptr<ComplexElectricPermittivityMethodConstantTensor>>(
        thm, "ComplexElectricPermittivityMethodConstantTensor",
        "Anisotropic electric permittivity from the relative permittivity tensor.")
        .def(pybind11::init<FixedMatrix const&>(), kp::arg_obj("relative_electric_permittivity"))
        .def(
            "get_value",
            [](ComplexElectricPermittivityMethodConstantTensor const& m) { return m.getTensor(); },
            "The stored permittivity tensor [F/m].");
    // This class and the tensor one below take S/m and report S/m, so no factor stands between the
    // argument and the documented stored value.
    kp::class_<ComplexElectricConductivityMethodLinearIsotropic, Sigma,
               std::shared_ptr<ComplexElectricConductivityMethodLinearIsotropic>>(
        thm, "ComplexElectricConductivityMethodLinearIsotropic", "Isotropic electric conductivity [S/m].")
        .def(pybind11::init<double>(), pybind11::arg("electric_conductivity"))
        .def("get_value", &ComplexElectricConductivityMethodLinearIsotropic::getValue,
             "The stored conductivity [S/m].");
    kp::class_<ComplexElectricConductivityMethodConstantTensor, Sigma,
               std::shared_ptr<ComplexElectricConductivityMethodConstantTensor>>(
        thm, "ComplexElectricConductivityMethodConstantTensor", "Anisotropic electric conductivity [S/m].")
        .def(pybind11::init<FixedMatrix const&>(), kp::arg_obj("electric_conductivity"))
        .def(
            "get_value",
            [](ComplexElectricConductivityMethodConstantTensor const& m) { return m.getTensor(); },
            "The stored conductivity tensor [S/m].");
    // This class takes no argument and has no get_value, unlike the other two conductivity
    // methods. A script that reads the conductivity of a material must allow for that before it
    // calls get_value.
    kp::class_<ComplexElectricConductivityMethodInsulating, Sigma,
               std::shared_ptr<ComplexElectricConductivityMethodInsulating>>(
        thm, "ComplexElectricConductivityMethodInsulating", "No electric conductivity.")
        .def(pybind11::init<>());

    using Material = TimeHarmonicMaxwellGeneralMaterial;
    // The class object is kept in a variable because the constructor, the factory and the getters
    // are attached in separate steps below.
    auto material = kp::class_<Material, TimeHarmonicMaxwellMaterialTrait, std::shared_ptr<Material>>(
        thm, "TimeHarmonicMaxwellGeneralMaterial", R"doc(
Time-harmonic Maxwell general material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
magnetic_permeability : ComplexMagneticPermeabilityPropertyTrait
    Magnetic permeability property
electric_permittivity : ComplexElectricPermittivityPropertyTrait
    Electric permittivity property
electric_conductivity : ComplexElectricConductivityPropertyTrait
    Electric conductivity property
)doc");
    // This constructor takes ready property methods, with no defaults and no conversion from
    // numbers; Constant below is the way in for plain values. The methods are passed as shared
    // pointers, so one method object can serve several materials, and a script may drop its own
    // reference once the material holds it.
    material.def(pybind11::init<std::string const&, Marker const&, Material::PermeabilityPtr,
                                Material::PermittivityPtr, Material::ConductivityPtr>(),
                 pybind11::arg("name"), kp::arg_obj("marker"), kp::arg_obj("magnetic_permeability"),
                 kp::arg_obj("electric_permittivity"), kp::arg_obj("electric_conductivity"));
    // The three properties arrive as plain Python objects so that each can be a number or a matrix
    // independently: a scalar permeability may go with a FixedMatrix permittivity. The defaults
    // describe vacuum: relative permeability 1, relative permittivity 1 and conductivity 0.
    material.def_static(
        "Constant",
        [](std::string const& name, Marker const& marker, pybind11::object const& mu,
           pybind11::object const& epsilon, pybind11::object const& sigma) {
            // The conversions run one after the other before the material is made. With several
            // wrong arguments the script hears of the first in this order, and no half-built
            // material is left behind.
            auto permeability = to_permeability_method(mu);
            auto permittivity = to_permittivity_method(epsilon);
            auto conductivity = to_conductivity_method(sigma);
            // The pointers are moved, so the material becomes the owner of the three new methods
            // without extra reference counting. The shared_ptr returned matches the holder the
            // class was registered with.
            return std::make_shared<Material>(name, marker, std::move(permeability), std::move(permittivity),
                                              std::move(conductivity));
        },
        pybind11::arg("name"), kp::arg_obj("marker"),
        pybind11::arg("relative_magnetic_permeability") = pybind11::float_(1.0),
        pybind11::arg("relative_electric_permittivity") = pybind11::float_(1.0),
        pybind11::arg("electric_conductivity") = pybind11::float_(0.0), R"doc(
Create time-harmonic Maxwell general material with constant properties

Each property accepts either a scalar (isotropic) or a 3x3 FixedMatrix (anisotropic) value.
The medium may be lossy on purpose (a conductivity) but not active: the relative permeability and
permittivity must be above 0 (a tensor symmetric positive definite) and the conductivity not below 0 (a
tensor symmetric positive semi-definite); another value is refused, naming it.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
relative_magnetic_permeability : float | FixedMatrix, optional
    Relative magnetic permeability (scalar or 3x3 tensor)
relative_electric_permittivity : float | FixedMatrix, optional
    Relative electric permittivity (scalar or 3x3 tensor)
electric_conductivity : float | FixedMatrix, optional
    Electric conductivity [S/m] (scalar or 3x3 tensor)

Returns
-------
TimeHarmonicMaxwellGeneralMaterial
    The constructed material.
)doc");
    // The name and marker getters behave like those of def_name_and_marker: the name is a copy,
    // while the marker is the material's own and keeps the material alive as long as a script
    // holds it.
    material
        .def(
            "get_marker", [](Material const& m) -> Marker const& { return m.getMarker(); },
            pybind11::return_value_policy::reference_internal,
            "Return the marker of the TimeHarmonicMaxwellGeneralMaterial.")
        .def(
            "get_name", [](Material const& m) { return std::string(m.getName()); },
            "Return the name of the TimeHarmonicMaxwellGeneralMaterial.")
        .def("get_magnetic_permeability", &Material::getPermeabilityMethod, "The permeability method.")
        .def("get_electric_permittivity", &Material::getPermittivityMethod, "The permittivity method.")
        .def("get_electric_conductivity", &Material::getConductivityMethod, "The conductivity method.");
}

// Common start of the condition bindings: it registers C under the condition base, adds get_name
// and get_marker, and hands the class back so the caller can chain its constructor.
// TimeHarmonicMaxwellConditionTrait must be registered before the first call.
template <class C>
kp::class_<C, TimeHarmonicMaxwellConditionTrait, std::shared_ptr<C>>
namedCondition(pybind11::module_& thm, char const* name, char const* doc) {
    kp::class_<C, TimeHarmonicMaxwellConditionTrait, std::shared_ptr<C>> cls(thm, name, doc);
    def_name_and_marker<C>(cls, name);
    // Returning by value copies only a reference to the Python type, so definitions chained by the
    // caller land on the same class.
    return cls;
}

// The text opens with two line breaks so that it can be appended to a one-sentence summary,
// leaving the blank line that separates summary and section in a docstring. It fits only
// conditions built from a name and a marker.
constexpr char const* plainDoc = R"doc(

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
)doc";

// The base comes first because namedCondition refers to it. The conditions fall into two groups:
// those whose constructor arguments pybind11 can convert by itself use init with a type list,
// while the waveguide ports use a factory lambda because their polarization may take several
// forms.
void register_TimeHarmonicMaxwell_Conditions(pybind11::module_& thm) {
    kp::class_<TimeHarmonicMaxwellConditionTrait, std::shared_ptr<TimeHarmonicMaxwellConditionTrait>>(
        thm, "TimeHarmonicMaxwellConditionTrait");
    // One operand has to be a std::string, since two character pointers cannot be added. Being
    // static, the joined text stays in memory after this function returns, and so does the pointer
    // passed on.
    static std::string const absorbingDoc = std::string("Absorbing boundary condition.") + plainDoc;
    namedCondition<AbsorbingBoundaryCondition>(thm, "AbsorbingBoundaryCondition", absorbingDoc.c_str())
        .def(pybind11::init<std::string const&, Marker const&>(), pybind11::arg("name"),
             kp::arg_obj("marker"));
    // mode_index has no default here, so a script must say which mode it launches; 0 asks for the
    // fundamental. get_propagation_constant is bound for this port but not for the output port.
    namedCondition<WaveguideInputPortCondition>(thm, "WaveguideInputPortCondition", R"doc(
Waveguide input port condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the port boundary (the guide's cross-section)
mode_index : int
    Index of the injected mode, 0 being the fundamental (the mode of largest beta)
polarization : FixedVector, optional
    Direction that fixes the two members of a degenerate pair of modes (such as TE11 of a circular
    guide): the first has its transverse field's mean along the direction's part in the port plane, the
    second none. Defaults to an axis of the port's own plane, the same for parallel ports of one guide;
    give every port of one guide the same direction.

The port solves its cross-section's modes at the model's frequency and materials, launches the chosen
mode with unit power and absorbs it; it is exact for the modes it carries. Higher modes that reach the
port from a nearby discontinuity are neither absorbed nor reported: keep the port far enough from
discontinuities for them to decay (a WARNING says so when the field on the port is not carried by the
port's modes). A mode that is evanescent, or at its cut-off, is refused. A material tensor behind the
port that couples its normal with its plane (a tilted crystal axis, such as mu_xz or eps_yz on a port
normal to z) is taken, lossless or lossy; only a degenerate mode of such a port is refused, naming the
material and the mode. A mode with a longitudinal field (a hybrid mode of a tilted or partially filled
guide) is absorbed by the port as a whole, through the field's projection on the mode (the direct
solve takes it beside the sparse matrix, at the cost of one more solve with its factorisation).
)doc")
        .def(pybind11::init([](std::string const& name, Marker const& marker, int modeIndex,
                               pybind11::object const& polarization) {
                 // polarizationArgument runs before the condition is constructed, so an unusable
                 // direction raises while no port exists yet.
                 return std::make_shared<WaveguideInputPortCondition>(name, marker, modeIndex,
                                                                      polarizationArgument(polarization));
             }),
             pybind11::arg("name"), kp::arg_obj("marker"), pybind11::arg("mode_index"),
             pybind11::arg("polarization") = pybind11::none())
        .def("get_propagation_constant", &WaveguideInputPortCondition::getPropagationConstant,
             "Get the modal propagation constant beta");
    // The arguments match the input port's in name and order, except that mode_index defaults to
    // 0. A script that launches mode 1 must therefore pass mode_index=1 here as well, or the port
    // terminates the fundamental instead.
    namedCondition<WaveguideOutputPortCondition>(thm, "WaveguideOutputPortCondition", R"doc(
Waveguide output port condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the port boundary (the guide's cross-section)
mode_index : int, optional
    Index of the mode to terminate (default 0, the fundamental), which should match the launched mode;
    the termination is exact for that mode (and for a degenerate partner of the same beta)
polarization : FixedVector, optional
    Direction that fixes the members of a degenerate pair of modes, as for WaveguideInputPortCondition;
    give it the input port's direction

An evanescent mode, or one at its cut-off, is refused: the port absorbs propagating modes only.
)doc")
        .def(pybind11::init([](std::string const& name, Marker const& marker, int modeIndex,
                               pybind11::object const& polarization) {
                 // The same conversion as for the input port, so a direction written as a tuple
                 // for one and as a FixedVector for the other yields equal components.
                 return std::make_shared<WaveguideOutputPortCondition>(name, marker, modeIndex,
                                                                       polarizationArgument(polarization));
             }),
             pybind11::arg("name"), kp::arg_obj("marker"), pybind11::arg("mode_index") = 0,
             pybind11::arg("polarization") = pybind11::none());
    static std::string const pecDoc = std::string("Perfect electric conductor condition.") + plainDoc;
    // As with the absorbing condition, only a name and a marker are needed. The class has no
    // material data of its own to pass.
    namedCondition<PerfectElectricConductorCondition>(thm, "PerfectElectricConductorCondition",
                                                      pecDoc.c_str())
        .def(pybind11::init<std::string const&, Marker const&>(), pybind11::arg("name"),
             kp::arg_obj("marker"));
    static std::string const pmcDoc = std::string("Perfect magnetic conductor condition.") + plainDoc;
    namedCondition<PerfectMagneticConductorCondition>(thm, "PerfectMagneticConductorCondition",
                                                      pmcDoc.c_str())
        .def(pybind11::init<std::string const&, Marker const&>(), pybind11::arg("name"),
             kp::arg_obj("marker"));
    // The last three arguments have the same type, so swapping them raises no type error; keyword
    // arguments are the clearer choice. A wave travelling along +z with its field along x has kuv
    // = (0, 0, 1) and euv = (1, 0, 0), and zero_phase_point is a position, not a direction.
    namedCondition<RadiationBoundaryCondition>(thm, "RadiationBoundaryCondition", R"doc(
Radiation boundary condition for an incident plane wave.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
kuv : FixedVector
    Unit vector in the direction of the wave vector (defines the propagation direction of the incident plane wave)
euv : FixedVector
    The polarization vector of the incident plane wave
zero_phase_point : FixedVector
    The point where the phase of the incident plane wave is zero
)doc")
        .def(pybind11::init<std::string const&, Marker const&, FixedVector const&, FixedVector const&,
                            FixedVector const&>(),
             pybind11::arg("name"), kp::arg_obj("marker"), kp::arg_obj("kuv"), kp::arg_obj("euv"),
             kp::arg_obj("zero_phase_point"));
    using Impedance = SurfaceImpedanceCondition;
    // There are two ways in, with different units. The constructor takes functions of absolute
    // permeability and permittivity, while Constant takes relative numbers. Free space is thus
    // about 1.257e-6 H/m and 8.854e-12 F/m for the constructor, but 1 and 1 for Constant. The
    // conductivity is not relative in either.
    namedCondition<Impedance>(thm, "SurfaceImpedanceCondition", R"doc(
Surface impedance boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
magnetic_permeability : CffScalarVariableTrait
    Magnetic permeability coefficient (absolute, H/m)
electric_permittivity : CffScalarVariableTrait
    Electric permittivity coefficient (absolute, F/m)
electric_conductivity : CffScalarVariableTrait
    Electric conductivity coefficient

The outside medium is lossy on purpose (its conductivity) but never active: where the functions are
evaluated, the permeability must be finite and above 0 and the permittivity and conductivity finite, not
below 0 and not both 0; another value stops the run with an error naming the condition, the point and
the values.
)doc")
        .def(pybind11::init<std::string const&, Marker const&, Impedance::Function, Impedance::Function,
                            Impedance::Function>(),
             pybind11::arg("name"), kp::arg_obj("marker"), kp::arg_obj("magnetic_permeability"),
             kp::arg_obj("electric_permittivity"), kp::arg_obj("electric_conductivity"))
        .def_static(
            "Constant",
            [](std::string const& name, Marker const& marker, double mu, double epsilon, double sigma) {
                // Impedance::Constant gives a condition that is placed in a new shared_ptr to
                // match the class's holder. The three values are plain doubles without defaults,
                // so a FixedMatrix is refused here although the material's Constant accepts one.
                return std::make_shared<Impedance>(Impedance::Constant(name, marker, mu, epsilon, sigma));
            },
            pybind11::arg("name"), kp::arg_obj("marker"), pybind11::arg("relative_magnetic_permeability"),
            pybind11::arg("relative_electric_permittivity"), pybind11::arg("electric_conductivity"), R"doc(
Create a surface impedance boundary condition with constant parameters

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
relative_magnetic_permeability : float
    Relative magnetic permeability
relative_electric_permittivity : float
    Relative electric permittivity
electric_conductivity : float
    Electric conductivity [S/m]

Returns
-------
SurfaceImpedanceCondition
    The constructed condition.
)doc")
        .def("get_magnetic_permeability", &Impedance::getMagneticPermeability, "The permeability function.")
        .def("get_electric_permittivity", &Impedance::getElectricPermittivity, "The permittivity function.")
        .def("get_electric_conductivity", &Impedance::getElectricConductivity, "The conductivity function.");
    // The impedance is a real double, so a Python complex is refused before the constructor runs.
    // The field vector sets the direction of the incident field, and both values are required.
    namedCondition<LumpedPortCondition>(thm, "LumpedPortCondition", R"doc(
Lumped port condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the port boundary
surface_impedance : float
    Surface impedance Zs in ohms
incident_electric_field_vector : FixedVector
    Incident electric field vector Ein in V/m (scaled to one watt through the port)
)doc")
        .def(pybind11::init<std::string const&, Marker const&, double, FixedVector const&>(),
             pybind11::arg("name"), kp::arg_obj("marker"), pybind11::arg("surface_impedance"),
             kp::arg_obj("incident_electric_field_vector"));
}

// SParametersReport names ReportTrait as its base, which must have been registered earlier by
// another area. Running after the conditions also lets the generated signatures show the Python
// names of the port classes instead of their C++ names.
void register_TimeHarmonicMaxwell_Reports(pybind11::module_& thm) {
    using Sensor = FarFieldRadiationSensor;
    // The sensor is registered without a base class, so Python does not see it as a ReportTrait.
    // The sweeps are given in degrees but the angle getters answer in radians: 90 reads back as
    // about 1.571. For the documented intensity formula, |r·E| = 10 V gives 100/(2*376.73), about
    // 0.133 W/sr.
    kp::class_<Sensor, std::shared_ptr<Sensor>>(thm, "FarFieldRadiationSensor", R"doc(
Far-field radiation sensor of the time-harmonic Maxwell model: the Stratton-Chu integral over the faces of
the model's absorbing and radiation conditions, over a sweep of polar and azimuthal angles.

Parameters
----------
name : str
    Name of the sensor
polar_start, polar_stop, polar_step : float
    Polar sweep [deg]
azimuthal_start, azimuthal_stop, azimuthal_step : float
    Azimuthal sweep [deg]
)doc")
        .def(pybind11::init<std::string, double, double, double, double, double, double>(),
             pybind11::arg("name"), pybind11::arg("polar_start"), pybind11::arg("polar_stop"),
             pybind11::arg("polar_step"), pybind11::arg("azimuthal_start"), pybind11::arg("azimuthal_stop"),
             pybind11::arg("azimuthal_step"))
        .def(
            "get_name", [](Sensor const& s) { return std::string(s.getName()); }, "The name of the sensor.")
        .def("get_polar_angles", &Sensor::getPolarAngles, "The polar angles [rad].")
        .def("get_azimuthal_angles", &Sensor::getAzimuthalAngles, "The azimuthal angles [rad].")
        .def(
            "get_electric_field", [](Sensor const& s) { return Common::to_array(s.getEfar()); },
            "r·E of the far field [V], complex128 of shape (polar, azimuthal, 3).")
        .def(
            "get_radiation_pattern",
            [](Sensor const& s) { return Common::to_array(s.getRadiationPattern()); },
            "|r·E| of the far field [V], float64 of shape (polar, azimuthal).")
        .def(
            "get_radiation_intensity",
            [](Sensor const& s) { return Common::to_array(s.getRadiationIntensity()); },
            "|r·E|²/(2η0) [W/sr], float64 of shape (polar, azimuthal).")
        .def("evaluate", &Sensor::evaluate, "Recompute the far field of the current solution.")
        .def(pybind11::pickle(
            [](Sensor const& s) {
                // The pickled state is a single JSON text made from what the sensor saves into
                // Properties. pybind11 requires the type returned here to match the argument of
                // the restoring function below, so a change from string to another type must be
                // made in both.
                Properties saved;
                s.save(saved);
                return saved.getJson().dump();
            },
            [](std::string const& state) {
                // Declared outside the try block because the parsed document is still needed after
                // it.
                nlohmann::json document;
                try {
                    // Only the parsing is guarded. Text that is valid JSON but lacks entries the
                    // sensor needs passes this point, and it is then up to the Sensor constructor
                    // to deal with it.
                    document = nlohmann::json::parse(state);
                } catch (nlohmann::json::exception const& e) {
                    // The parser's exception is turned into the application's own type, with the
                    // parser's message kept as the detail, so the script learns which class failed
                    // to load and why.
                    throw ApplicationException("FarFieldRadiationSensor: the saved state is not JSON ({}).",
                                               e.what());
                }
                // The document is moved into Properties and must not be used afterwards. Restoring
                // goes through the constructor that reads Properties, the counterpart of save, so
                // an entry added to one has to be added to the other.
                return std::make_shared<Sensor>(Properties(std::move(document)));
            }));

    // The two constructors differ only in the port type, and pybind11 picks the one that fits;
    // another kind of condition matches neither and raises TypeError. An input port launching mode
    // 1 needs nmodes of at least 2. As an example of the shift, with beta_m = beta_in = 100 per
    // mesh unit and shift_distance = 0.01, the entry is multiplied by exp(-2j), a turn of about
    // -115 degrees.
    kp::class_<SParametersReport, ReportTrait, std::shared_ptr<SParametersReport>>(thm, "SParametersReport",
                                                                                   R"doc(
Scattering-parameters report for a waveguide port.

Each evaluation solves the port's modes at the model's current frequency and materials and projects the
solved electric field on the port onto each of them: entry m is the amplitude of the wave leaving the
port in mode m for the unit-power wave launched by the model's input port (for the input port's own
mode the incident wave is taken off, so it is the reflection). Values are complex, with the time factor
exp(+j omega t).

Parameters
----------
name : str
    Name of the report
condition : WaveguideInputPortCondition or WaveguideOutputPortCondition
    The port whose S-parameters are reported; the model must hold it. The report takes its faces, its
    launched mode and its polarization direction (which fixes a degenerate pair of modes) when made.
nmodes : int
    How many of the port's modes to report, fundamental first; for an input port more than its mode
    index. A degenerate pair (TE11 of a circular guide) takes two entries, one per polarization.
shift_distance : float, optional
    Moves the reference plane by this length in mesh units (default 0): positive outward, beyond the
    port, negative into the model (taking a lead off). Entry m is multiplied by
    exp(-j (beta_m + beta_in) shift_distance), beta_in that of the model's input port (2 beta_m
    without one; a shift needs at most one input port). A shift that would
    grow an entry more than 1e6-fold (a lossy or evanescent mode moved against its decay) is refused.

A port is exact for the modes it carries: the mode it launches or terminates and the other members of
that mode's degenerate set. Any other mode reaching it is reflected by the port, so an entry for such a
mode, reported or not, is no wave leaving the port. When more than 3 % of the field on the port lies
outside the modes the port carries (higher modes from a discontinuity too close to the port, or a
propagating mode other than the port's own), the evaluation warns, naming the modes reflected: lengthen
the lead between the discontinuity and the port, or launch and terminate the mode that propagates.
)doc")
        .def(pybind11::init<std::string const&, WaveguideInputPortCondition const&, int, double>(),
             pybind11::arg("name"), kp::arg_obj("condition"), pybind11::arg("nmodes"),
             pybind11::arg("shift_distance") = 0.0)
        .def(pybind11::init<std::string const&, WaveguideOutputPortCondition const&, int, double>(),
             pybind11::arg("name"), kp::arg_obj("condition"), pybind11::arg("nmodes"),
             pybind11::arg("shift_distance") = 0.0)
        .def(
            "get_name", [](SParametersReport const& r) { return std::string(r.getName()); },
            "Return the name of the report.")
        .def(
            "evaluate", [](SParametersReport const& r) { return r.evaluate(); },
            "The S-parameters of the port's modes: a 1 x nmodes complex matrix, entry m for mode m.");
}

// ModelTrait and Marker must be registered before this runs: the first is the base class, and the
// second is needed because pybind11 converts a default argument to a Python object at
// registration, not at the call.
void register_TimeHarmonicMaxwell_Model(pybind11::module_& thm) {
    using Model = TimeHarmonicMaxwellModel;
    using ostrel::bindings::itemsOf;
    // The default marker is built once and serves each call that omits it. get_materials and
    // get_conditions return copies of the containers, so editing the result does not add or remove
    // anything in the model; the add and clear methods do that. number_of_dofs tests the finite
    // element space for null first and answers 0 in that case.
    kp::class_<Model, ModelTrait, std::shared_ptr<Model>>(thm, "TimeHarmonicMaxwellModel", R"doc(
Time-harmonic Maxwell model.

Parameters
----------
frequency : float
    Frequency of the electric field [Hz].
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.

A region that is part of the mesh is solved alone: the field is 0 beyond it and its faces toward the rest
of the mesh carry the natural condition (n x H = 0) unless a condition says otherwise; a condition other
than a perfect electric conductor must then act on faces of the region only. Adding or clearing materials
or conditions makes the next run build the model again, as a fresh simulation would. A set_frequency the
model refuses (a port below its cut-off, ...) changes nothing.
)doc")
        .def(pybind11::init<double, Marker const&, int>(), pybind11::arg("frequency"),
             kp::arg_obj("marker") = Marker(Where::Volume, true), pybind11::arg("order") = 1)
        .def(
            "add_condition",
            [](Model& m, std::shared_ptr<TimeHarmonicMaxwellConditionTrait> const& condition) {
                // The argument is a shared pointer to the base class, so one method covers each
                // registered condition. The lambda returns nothing, and in Python the call
                // therefore gives None and cannot be chained.
                m.addCondition(condition);
            },
            kp::arg_obj("condition"))
        .def(
            "add_conditions",
            [](Model& m, pybind11::object const& conditions) {
                // The argument stays a plain Python object so that itemsOf does the conversion;
                // the type name passed along is the one to show for a wrong item. The conversion
                // finishes before addConditions is entered, so if it raises, the model is left as
                // it was.
                m.addConditions(itemsOf<TimeHarmonicMaxwellConditionTrait>(
                    conditions, "TimeHarmonicMaxwellConditionTrait"));
            },
            kp::arg_obj("conditions"), "Add multiple Maxwell conditions")
        .def(
            "clear_conditions", [](Model& m) { m.clearConditions(); }, "Clear all conditions")
        .def(
            "add_material",
            [](Model& m, std::shared_ptr<TimeHarmonicMaxwellMaterialTrait> const& material) {
                // The script keeps its own reference to the material, and the object passed to the
                // model is that same one, not a duplicate.
                m.addMaterial(material);
            },
            kp::arg_obj("material"))
        .def(
            "add_materials",
            [](Model& m, pybind11::object const& materials) {
                // As for the conditions, an error in converting the items comes before the model
                // is touched.
                m.addMaterials(
                    itemsOf<TimeHarmonicMaxwellMaterialTrait>(materials, "TimeHarmonicMaxwellMaterialTrait"));
            },
            kp::arg_obj("materials"), "Add multiple Maxwell materials")
        .def(
            "clear_materials", [](Model& m) { m.clearMaterials(); }, "Clear all materials")
        .def(
            "get_materials", [](Model const& m) { return m.getMaterials(); }, "Return the Maxwell materials")
        .def(
            "get_conditions", [](Model const& m) { return m.getConditions(); },
            "Return the Maxwell conditions")
        .def(
            "get_marker", [](Model const& m) -> Marker const& { return m.getMarker(); },
            pybind11::return_value_policy::reference_internal,
            "Return the marker of the TimeHarmonicMaxwellModel.")
        .def("set_frequency", &Model::setFrequency, pybind11::arg("frequency"), R"doc(
Set the frequency of the time harmonic Maxwell model.

A frequency the ports cannot take (a mode below its cut-off) is refused and changes nothing. Otherwise,
after a run, the reports of the field (S-parameters, far field, integrals and probes) raise "... has no
solution for the current settings; run the simulation" until the next run() solves at the new frequency (a
finished steady runner iterates again from 0), as a fresh simulation would.

Parameters
----------
frequency : float
    The new frequency [Hz].
)doc")
        .def("get_frequency", &Model::getFrequency, R"doc(
Get the frequency of the time harmonic Maxwell model.

Returns
-------
float
    The frequency [Hz].
)doc")
        .def("get_order", &Model::getOrder, "The order of the Nédélec elements.")
        .def(
            "number_of_dofs",
            [](Model const& m) { return m.getFeSpace() ? m.getFeSpace()->GetTrueVSize() : 0; },
            "[dev only] The number of complex degrees of freedom (0 before initialisation).");
}

} // namespace

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell

// The caller supplies both modules: `thm` receives the classes, while `em` is needed only by the
// material step, to find `timeharmonicmagnetic`.
void register_Electromagnetics_TimeHarmonicMaxwell_Classes(pybind11::module_& em, pybind11::module_& thm) {
    using namespace ostrel::Electromagnetics::TimeHarmonicMaxwell;
    // The materials come first because this step also registers the material base and the property
    // traits that later signatures refer to.
    register_TimeHarmonicMaxwell_Material(em, thm);
    // The conditions go before the model and the reports, whose methods take the condition base
    // and the two waveguide ports as arguments.
    register_TimeHarmonicMaxwell_Conditions(thm);
    register_TimeHarmonicMaxwell_Model(thm);
    register_TimeHarmonicMaxwell_Reports(thm);
}
