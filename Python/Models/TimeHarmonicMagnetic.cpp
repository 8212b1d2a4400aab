// Time-harmonic magnetic bindings: the submodule `electromagnetics.timeharmonicmagnetic`. Materials and
// their property methods come first, then the conditions, the solver and refinement settings and last
// the model; every Python base exists before the classes derived from it.
#include "Python/Models/TimeHarmonicMagnetic.hpp"
#include "Python/Models/SequenceItems.hpp"

#include "Base/Methods/TemperatureLaws.hpp"
#include "Base/Traits/Validators.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/MagneticPermeabilityMethodNonlinearIsotropic.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticGeneralMaterial.hpp"
#include "Python/CoefficientConversion.hpp"

#include <pybind11/stl.h>

#include <string>
#include <vector>

namespace pyb = pybind11;
namespace kp = ostrel::py;

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
/// A Python int or float (bool, a subclass of int, included), as the numbers of this area are taken.
bool isNumber(pyb::handle value) {
    // Both checks look at the Python type and accept subclasses, so True passes and later becomes
    // 1.0. They do not try `__float__` or `__index__`: a string such as "4" or a complex number
    // gives false, and the converters below then go on to their other cases.
    return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr());
}

// Turns a value that passed isNumber into a double. A float gives its own value and an int is
// converted, so 3 becomes 3.0. An int beyond the range of a double, such as 10**400, makes Python
// set an OverflowError, which leaves here as a C++ exception and reaches the caller in Python
// unchanged.
double numberValue(pyb::handle value) {
    double const number = PyFloat_AsDouble(value.ptr());
    // PyFloat_AsDouble returns -1.0 both for a failure and for a real -1, so the value alone
    // decides nothing. For the input -1 no Python error is pending and -1.0 is returned; for a
    // failed conversion the error is pending and is thrown. Without this line the failure would
    // pass on as the number -1.0 with a Python error still set.
    if (number == -1.0 && PyErr_Occurred()) throw pyb::error_already_set();
    return number;
}
} // namespace

// Maps what a user may write for a permeability to a method object, trying None, then a ready
// method, then a number. A number is taken as a relative value: 4000 gives the constant method
// with 4000.0. The value goes to the method's constructor as it stands, so a range rule would
// belong there or here, not in the material binding.
std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> to_magnetic_permeability_method(pyb::handle value) {
    // None stands for a relative permeability of 1. Making a real constant method for it means the
    // material is handed an object in this case too, not a null pointer.
    if (value.is_none()) return std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0);
    // The test is against the base class, so the constant, nonlinear and susceptibility methods
    // registered below all match without being named. The cast shares ownership with the Python
    // object instead of copying it: one method given to two materials is the same object in both.
    if (pyb::isinstance<ComplexMagneticPermeabilityPropertyTrait>(value))
        return value.cast<std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait>>();
    // A bare int or float is shorthand for the constant method. Each call makes a new object, so
    // two materials given the same number do not share a method.
    if (isNumber(value))
        return std::make_shared<MagneticPermeabilityPropertyMethodConstant>(numberValue(value));
    // Reached by strings, lists, complex numbers and objects of unrelated classes. pybind11 turns
    // the exception into a Python TypeError. The text names the accepted types by hand, so a new
    // branch above needs its type added here.
    throw pyb::type_error("Expected ComplexMagneticPermeabilityPropertyTrait | float | int | None");
}

// The conductivity counterpart of to_magnetic_permeability_method, with two further inputs: a
// linear temperature law and a temperature table, each wrapped in the method that evaluates it. As
// there, a ready method is shared, while the other accepted inputs produce a new method object on
// each call.
std::shared_ptr<ComplexElectricConductivityPropertyTrait> to_electric_conductivity_method(pyb::handle value) {
    using ostrel::Common::LinearTemperatureCoefficient;
    using ostrel::Common::TemperatureTable;
    // No conductivity means 0.0, an insulator. This does not touch the material's eddy current
    // flag, which is a separate argument with its own default of true.
    if (value.is_none()) return std::make_shared<ElectricConductivityPropertyMethodConstant>(0.0);
    if (pyb::isinstance<ComplexElectricConductivityPropertyTrait>(value))
        return value.cast<std::shared_ptr<ComplexElectricConductivityPropertyTrait>>();
    // A plain number is a conductivity that does not depend on temperature. To make it vary, the
    // caller passes one of the two temperature types handled next or a ready method object.
    if (isNumber(value))
        return std::make_shared<ElectricConductivityPropertyMethodConstant>(numberValue(value));
    // isinstance for a C++ class gives false when that class has not been registered with
    // pybind11, so LinearTemperatureCoefficient must be known to Python before a material is
    // built; otherwise the value would drop through to the type error. The cast yields a reference
    // to the object inside the Python value, which stays alive during this call.
    if (pyb::isinstance<LinearTemperatureCoefficient>(value))
        return std::make_shared<ElectricConductivityMethodLinearTemperatureCoefficient>(
            value.cast<LinearTemperatureCoefficient const&>());
    // Passing a table directly is a shortcut: it leads to the same method class that Python can
    // also build by name with ElectricConductivityMethodTemperatureTable.
    if (pyb::isinstance<TemperatureTable>(value))
        return std::make_shared<ElectricConductivityMethodTemperatureTable>(
            value.cast<TemperatureTable const&>());
    throw pyb::type_error(
        "Expected ComplexElectricConductivityPropertyTrait | float | int | (T,sigma) | None");
}

namespace {

// Registers the permeability methods, the conductivity methods and then the material that combines
// one of each. Within each family the base must come first, because pybind11 throws while the
// module loads when a class names a base it does not know yet. A new method needs its binding
// placed after its trait, and no change in the converters if it derives from that trait.
void register_TimeHarmonicMagnetic_Material(pyb::module_& thm) {
    using ostrel::Common::TemperatureTable;
    // The trait gets no constructor here. Its registration gives the concrete methods a common
    // Python base, which is what lets to_magnetic_permeability_method recognise them with a single
    // isinstance test.
    kp::class_<ComplexMagneticPermeabilityPropertyTrait,
               std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait>>(
        thm, "ComplexMagneticPermeabilityPropertyTrait");
    // The shared_ptr holder must match the one of the base class. pybind11 refuses a derived class
    // whose holder kind differs from its base, and the converters rely on it to take shared
    // ownership of a method created in Python.
    kp::class_<MagneticPermeabilityPropertyMethodConstant, ComplexMagneticPermeabilityPropertyTrait,
               std::shared_ptr<MagneticPermeabilityPropertyMethodConstant>>(
        thm, "MagneticPermeabilityPropertyMethodConstant", R"doc(
Constant magnetic permeability method.

Parameters
----------
relative_permeability_value : float
    Relative permeability value.
)doc")
        .def(pyb::init<double>(), pyb::arg("relative_permeability_value"));
    using Nonlinear = MagneticPermeabilityMethodNonlinearIsotropic;
    // The enum has to be finalized before the nonlinear class is bound, since the default argument
    // SIMPLE_AVERAGE of that constructor is converted to a Python object as soon as def runs.
    // export_values also places the three members directly in the submodule, so their names must
    // not clash with other names there; the two later enums do not do this.
    pyb::object averaging = kp::native_enum<Nonlinear::AveragingMethod>(thm, "AveragingMethod")
                                .value("NONE", Nonlinear::AveragingMethod::NONE)
                                .value("SIMPLE_AVERAGE", Nonlinear::AveragingMethod::SIMPLE_AVERAGE)
                                .value("EFFECTIVE_HARMONIC", Nonlinear::AveragingMethod::EFFECTIVE_HARMONIC)
                                .export_values()
                                .finalize();
    // Works on the finished Python enum object, so it has to follow finalize().
    kp::set_enum_repr<Nonlinear::AveragingMethod>(averaging);
    // The two lists arrive as separate C++ vectors made by the conversions in pybind11/stl.h.
    // Changing the Python lists after construction therefore has no effect on the curve; a changed
    // curve needs a new method object. The class is kept in a variable so that the enum can be
    // attached to it below.
    pyb::object nonlinear =
        kp::class_<Nonlinear, ComplexMagneticPermeabilityPropertyTrait, std::shared_ptr<Nonlinear>>(
            thm, "MagneticPermeabilityMethodNonlinearIsotropic", R"doc(
Nonlinear isotropic magnetic permeability method: a saturable material on a measured B-H curve.

At one frequency the field is a phasor, while the curve relates instantaneous values. Each point gets
one effective reluctivity nu(b) of the amplitude b = |B| of the present solution, by the averaging
method, and the model iterates until B no longer changes (its nonlinear tolerance, default 1e-6):

- NONE: the curve's secant at the amplitude, nu = H(b)/b. The answer of a static field of the peak
  value; use it to compare with a transient or magnetostatic run, or where the field is nearly static.
- SIMPLE_AVERAGE (the default): energy equivalent, nu = 2 W(b)/b^2 with W(b) = integral of H dB from
  0 to b, the co-energy of the curve; the usual choice for losses and impedances of cores driven
  into saturation.
- EFFECTIVE_HARMONIC: the fundamental of H(b cos wt) over a period (64-interval Simpson rule), nu =
  H_1(b)/b: the reluctivity a sinusoidal flux sees at its fundamental; the best match of a
  transient run's first harmonic when the flux is sinusoidal (voltage-driven windings).

Both averages give more flux than NONE in saturation (they count the part of the period below the
peak); at low induction the three agree. The curve is interpolated and extrapolated as in
timedomainmagnetic.MagneticPermeabilityMethodBHCurve: a shape-preserving cubic (PCHIP) of H over B
between the points, and above the last point a reluctivity that joins it with matching value and
slope and tends to 1/mu0. No reluctivity exceeds 1/mu0.

The iteration steps with the tangent of nu(b)·b along the field (a Newton step for a field in phase)
and minimises the magnetic energy along each step, so it converges from any drive on a monotone
curve: a few iterations at low induction, some ten in deep saturation.

Parameters
----------
magnetic_field_strength : list of float
    Magnetic field strength values H (A/m), strictly increasing, usually from 0.
magnetic_flux_density : list of float
    Magnetic flux density values B (T) of the same points, strictly increasing, usually from 0.
averaging_method : AveragingMethod, optional
    NONE, SIMPLE_AVERAGE (default) or EFFECTIVE_HARMONIC (see above).

A curve with fewer than two points, a value that is not finite, values that do not increase, or a
last point weaker than vacuum is refused naming the offending entry.
)doc")
            .def(pyb::init<std::vector<double>, std::vector<double>, Nonlinear::AveragingMethod>(),
                 pyb::arg("magnetic_field_strength"), pyb::arg("magnetic_flux_density"),
                 kp::arg_obj("averaging_method") = Nonlinear::AveragingMethod::SIMPLE_AVERAGE);
    // Makes the enum reachable through the class as well as through the submodule. Both names
    // refer to the same Python object, so a member taken from either place compares equal and is
    // accepted by the constructor.
    nonlinear.attr("AveragingMethod") = averaging;
    using Susceptibility = MagneticPermeabilityMethodTemperatureTableSusceptibility;
    // A material gets this method only as a ready object, as to_magnetic_permeability_method has
    // no shortcut that builds it from lists. The constructor's four references are bound to
    // vectors converted for this one call, so the C++ class must copy whatever it keeps. The lists
    // are passed by position as well as by name, which makes their order part of the Python
    // interface.
    kp::class_<Susceptibility, ComplexMagneticPermeabilityPropertyTrait, std::shared_ptr<Susceptibility>>(
        thm, "MagneticPermeabilityMethodTemperatureTableSusceptibility", R"doc(
Magnetic permeability method built from a temperature-dependent susceptibility table.

Parameters
----------
magnetic_field_strength : list of float
    Magnetic field strength values.
magnetic_flux_density : list of float
    Magnetic flux density values.
temperature : list of float
    Temperature values.
susceptibility : list of float
    Susceptibility values.
)doc")
        .def(pyb::init<std::vector<double> const&, std::vector<double> const&, std::vector<double> const&,
                       std::vector<double> const&>(),
             pyb::arg("magnetic_field_strength"), pyb::arg("magnetic_flux_density"), pyb::arg("temperature"),
             pyb::arg("susceptibility"));
    // The common base for conductivity, needed before the two classes below and used by
    // to_electric_conductivity_method to accept ready methods. The linear temperature method gets
    // no Python class of its own in this function; a material obtains it when it is given a
    // LinearTemperatureCoefficient.
    kp::class_<ComplexElectricConductivityPropertyTrait,
               std::shared_ptr<ComplexElectricConductivityPropertyTrait>>(
        thm, "ComplexElectricConductivityPropertyTrait");
    // Gives the same result as passing a bare number to the material, but as an object that
    // several materials can share.
    kp::class_<ElectricConductivityPropertyMethodConstant, ComplexElectricConductivityPropertyTrait,
               std::shared_ptr<ElectricConductivityPropertyMethodConstant>>(
        thm, "ElectricConductivityPropertyMethodConstant", R"doc(
Constant electric conductivity method.

Parameters
----------
conductivity : float
    Electric conductivity value.
)doc")
        .def(pyb::init<double>(), pyb::arg("conductivity"));
    // The explicit form of the table shortcut. Building the method once and passing it to several
    // materials lets them share one object, while passing the table itself makes a new method for
    // each material.
    kp::class_<ElectricConductivityMethodTemperatureTable, ComplexElectricConductivityPropertyTrait,
               std::shared_ptr<ElectricConductivityMethodTemperatureTable>>(
        thm, "ElectricConductivityMethodTemperatureTable", R"doc(
Electric conductivity method from a temperature/conductivity table.

Parameters
----------
temperature_table : TemperatureTable
    Temperature and conductivity values.
)doc")
        .def(pyb::init<TemperatureTable const&>(), kp::arg_obj("temperature_table"));

    // The type that the model's add_material and add_materials work with. A further material class
    // becomes usable there by deriving from this trait, with the same shared_ptr holder.
    kp::class_<TimeHarmonicMagneticMaterialTrait, std::shared_ptr<TimeHarmonicMagneticMaterialTrait>>(
        thm, "TimeHarmonicMagneticMaterialTrait");
    // Bound in two steps: first the class with its documentation, then the constructor and
    // accessors through the variable, because def_factory is a free function that takes the class
    // object as an argument.
    auto material = kp::class_<TimeHarmonicMagneticGeneralMaterial, TimeHarmonicMagneticMaterialTrait,
                               std::shared_ptr<TimeHarmonicMagneticGeneralMaterial>>(
        thm, "TimeHarmonicMagneticGeneralMaterial", R"doc(
Time-harmonic magnetic general material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
magnetic_permeability : ComplexMagneticPermeabilityPropertyTrait or float, optional
    Magnetic permeability method (None -> default linear mu_r=1)
electric_conductivity : ComplexElectricConductivityPropertyTrait or float, optional
    Electric conductivity method (None -> insulating)
has_eddy_currents : bool, optional
    True if the material has eddy currents
)doc");
    // The two properties are declared as plain Python objects because each accepts several
    // unrelated types; a typed parameter would make pybind11 reject a float before the converters
    // saw it. With a name and a marker alone, the result is a relative permeability of 1.0, a
    // conductivity of 0.0 and the eddy current flag set to true.
    kp::def_factory(
        material,
        [](std::string const& name, Marker const& marker, pyb::object const& permeability,
           pyb::object const& conductivity, bool hasEddyCurrents) {
            // Both conversions finish before the material is constructed, so an unsuitable value
            // raises a TypeError and no half-built material exists. If both are unsuitable, the
            // permeability is the one reported.
            auto permeabilityMethod = to_magnetic_permeability_method(permeability);
            auto conductivityMethod = to_electric_conductivity_method(conductivity);
            // The moves hand the pointers over without touching the reference counts. When the
            // user passed a ready method, the material and the Python variable now refer to the
            // same object.
            return std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
                name, marker, std::move(permeabilityMethod), std::move(conductivityMethod), hasEddyCurrents);
        },
        pyb::arg("name"), kp::arg_obj("marker"), kp::arg_none("magnetic_permeability"),
        kp::arg_none("electric_conductivity"), kp::arg_bool("has_eddy_currents") = true);
    // The marker is returned as a reference into the material, and reference_internal keeps the
    // material alive for as long as Python holds that marker. Without this policy the marker could
    // outlive its owner. The name is copied into a Python string and has no such tie.
    material
        .def(
            "has_eddy_currents",
            [](TimeHarmonicMagneticGeneralMaterial const& m) { return m.hasEddyCurrents(); },
            "Return true if the material has eddy currents.")
        .def(
            "set_eddy_currents",
            [](TimeHarmonicMagneticGeneralMaterial& m, bool hasEddyCurrents) {
                m.setEddyCurrents(hasEddyCurrents);
            },
            kp::arg_bool("has_eddy_currents"), "Set whether the material has eddy currents.")
        .def(
            "get_marker",
            [](TimeHarmonicMagneticGeneralMaterial const& m) -> Marker const& { return m.getMarker(); },
            pyb::return_value_policy::reference_internal,
            "Return the marker of the TimeHarmonicMagneticGeneralMaterial.")
        .def(
            "get_name", [](TimeHarmonicMagneticGeneralMaterial const& m) { return std::string(m.getName()); },
            R"doc(Return the name of the material.

Returns
-------
str
    Name of the material.
)doc");
}

// Adds get_marker and get_name to one condition class. Condition must be written out at the call,
// as it appears only in the lambdas, while Cls is deduced from the argument. className goes into
// the help text alone, so a wrong one would mislead readers but not change behaviour. The texts
// may be temporaries because pybind11 copies them when def runs.
template <class Condition, class Cls>
void def_condition_accessors(Cls& cls, std::string const& className, bool markerCopy, bool numpyName) {
    // Decides what Python owns. With a copy, the returned Marker is independent: changing it
    // leaves the condition alone, and it needs no owner. With a reference, Python sees the
    // condition's own marker, and the condition is kept alive with it. Switching a class from one
    // to the other changes what its callers observe.
    if (markerCopy)
        cls.def(
            "get_marker", [](Condition const& c) { return Marker(c.getMarker()); },
            ("Return the marker of the " + className + ".").c_str());
    else
        cls.def(
            "get_marker", [](Condition const& c) -> Marker const& { return c.getMarker(); },
            pyb::return_value_policy::reference_internal,
            ("Return the marker of the " + className + ".").c_str());
    // numpyName selects between a one-line text and one with a Returns section; the method itself
    // is the same in both cases.
    std::string doc = "Return the name of the " + className + ".";
    if (numpyName) doc += "\n\nReturns\n-------\nstr\n    Name of the " + className + ".\n";
    cls.def(
        "get_name", [](Condition const& c) { return std::string(c.getName()); }, doc.c_str());
}

// Binds the condition trait and four conditions in a fixed pattern: class, constructor, then the
// shared accessors. Conditions without values use a plain init, while those with coefficients use
// a factory that converts its arguments first. A new condition should follow the pattern and
// derive from the trait, which is the type the model accepts.
void register_TimeHarmonicMagnetic_Conditions(pyb::module_& thm) {
    // Has no constructor and serves as the argument type of the model's add_condition. It must
    // precede the four classes below, which name it as their base.
    kp::class_<TimeHarmonicMagneticConditionTrait, std::shared_ptr<TimeHarmonicMagneticConditionTrait>>(
        thm, "TimeHarmonicMagneticConditionTrait");

    auto flux = kp::class_<TangentialMagneticFluxBoundaryCondition, TimeHarmonicMagneticConditionTrait,
                           std::shared_ptr<TangentialMagneticFluxBoundaryCondition>>(
        thm, "TangentialMagneticFluxBoundaryCondition", R"doc(
Complex tangential magnetic flux boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
)doc");
    // This condition carries no field values, just a name and a place, so there is nothing to
    // convert and the C++ constructor can be bound directly.
    flux.def(pyb::init<std::string, Marker const&>(), pyb::arg("name"), kp::arg_obj("marker"));
    // The one condition here whose get_marker returns a copy, so editing the returned marker does
    // not alter the condition. The three others return a reference.
    def_condition_accessors<TangentialMagneticFluxBoundaryCondition>(
        flux, "TangentialMagneticFluxBoundaryCondition", true, false);

    auto normal = kp::class_<NormalMagneticFieldBoundaryCondition, TimeHarmonicMagneticConditionTrait,
                             std::shared_ptr<NormalMagneticFieldBoundaryCondition>>(
        thm, "NormalMagneticFieldBoundaryCondition", R"doc(
Complex normal magnetic field boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
)doc");
    normal.def(pyb::init<std::string, Marker const&>(), pyb::arg("name"), kp::arg_obj("marker"));
    def_condition_accessors<NormalMagneticFieldBoundaryCondition>(
        normal, "NormalMagneticFieldBoundaryCondition", false, false);

    auto field = kp::class_<TangentialMagneticFieldBoundaryCondition, TimeHarmonicMagneticConditionTrait,
                            std::shared_ptr<TangentialMagneticFieldBoundaryCondition>>(
        thm, "TangentialMagneticFieldBoundaryCondition", R"doc(
Complex tangential magnetic field boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
tangential_magnetic_field_real : CffVectorVariableTrait or FixedVector
    Tangential magnetic field coefficient (real part)
tangential_magnetic_field_imag : CffVectorVariableTrait or FixedVector
    Tangential magnetic field coefficient (imaginary part)
)doc");
    // Real and imaginary parts are separate arguments, and neither has a default: a purely real
    // field still needs its imaginary part given, for example as a zero vector. They come in as
    // plain objects so that to_cff_vector can accept both a coefficient object and a fixed vector.
    kp::def_factory(
        field,
        [](std::string const& name, Marker const& marker, pyb::object const& real, pyb::object const& imag) {
            // The real part is converted first, then the imaginary part, and the condition is made
            // last. An exception from either conversion therefore leaves no condition behind.
            auto re = ostrel::to_cff_vector(real, false);
            auto im = ostrel::to_cff_vector(imag, false);
            return std::make_shared<TangentialMagneticFieldBoundaryCondition>(name, marker, std::move(re),
                                                                              std::move(im));
        },
        pyb::arg("name"), kp::arg_obj("marker"), kp::arg_obj("tangential_magnetic_field_real"),
        kp::arg_obj("tangential_magnetic_field_imag"));
    def_condition_accessors<TangentialMagneticFieldBoundaryCondition>(
        field, "TangentialMagneticFieldBoundaryCondition", false, true);

    auto impedance = kp::class_<SurfaceImpedanceBoundaryCondition, TimeHarmonicMagneticConditionTrait,
                                std::shared_ptr<SurfaceImpedanceBoundaryCondition>>(
        thm, "SurfaceImpedanceBoundaryCondition", R"doc(
Complex surface impedance boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
magnetic_permeability : CffScalarVariableTrait or float
    Magnetic permeability coefficient (real part)
electric_conductivity : CffScalarVariableTrait or float
    Electric conductivity coefficient (real part)
)doc");
    // Both coefficients are required here, unlike in the material, where leaving them out selects
    // a default. They also go through to_cff_scalar and not through the two method converters at
    // the top, so the None, temperature law and temperature table cases of those converters do not
    // apply to this condition.
    kp::def_factory(
        impedance,
        [](std::string const& name, Marker const& marker, pyb::object const& permeability,
           pyb::object const& conductivity) {
            auto mu = ostrel::to_cff_scalar(permeability, false);
            auto sigma = ostrel::to_cff_scalar(conductivity, false);
            return std::make_shared<SurfaceImpedanceBoundaryCondition>(name, marker, std::move(mu),
                                                                       std::move(sigma));
        },
        pyb::arg("name"), kp::arg_obj("marker"), kp::arg_obj("magnetic_permeability"),
        kp::arg_obj("electric_conductivity"));
    def_condition_accessors<SurfaceImpedanceBoundaryCondition>(impedance, "SurfaceImpedanceBoundaryCondition",
                                                               false, true);
}

// Binds the relaxation enum and then the solver settings, whose setter and getter use it. The
// members are not exported, so Python writes RelaxationType.Aitken and the submodule gains no bare
// name Constant.
void register_Solver(pyb::module_& thm) {
    pyb::object relaxation = kp::native_enum<RelaxationType>(thm, "RelaxationType")
                                 .value("Constant", RelaxationType::Constant)
                                 .value("Aitken", RelaxationType::Aitken)
                                 .finalize();
    kp::set_enum_repr<RelaxationType>(relaxation);
    using Solver = TimeHarmonicMagneticSolver;
    // Although Python can create a solver on its own, the model binding below has no method that
    // takes one. To configure a model, change the object its get_solver returns, which is the
    // model's own solver by reference. The setters pass their values straight on, so any range
    // rule lies in the C++ class.
    kp::class_<Solver, std::shared_ptr<Solver>>(thm, "TimeHarmonicMagneticSolver")
        .def(pyb::init<>())
        .def(
            "set_iteration_number", [](Solver& s, int n) { s.setIterationNumber(n); },
            pyb::arg("iteration_number"), "Set the maximum number of iterations of the linear solver.")
        .def(
            "set_relative_tolerance", [](Solver& s, double t) { s.setRelativeTolerance(t); },
            pyb::arg("relative_tolerance"), "Set the relative tolerance of the linear solver. Default 1e-6.")
        .def(
            "set_absolute_tolerance", [](Solver& s, double t) { s.setAbsoluteTolerance(t); },
            pyb::arg("absolute_tolerance"), "Set the absolute tolerance of the linear solver. Default 0.")
        .def(
            "set_verbose", [](Solver& s, bool verbose) { s.setVerbose(verbose); }, kp::arg_bool("verbose"),
            "Set the verbosity level")
        .def(
            "set_direct_solver", [](Solver& s, bool on) { s.setDirectSolver(on); },
            kp::arg_bool("use_direct_solver"), "Use a direct solver instead of the iterative solver")
        .def(
            "is_direct_solver", [](Solver const& s) { return s.isDirectSolver(); },
            "Whether the direct solver is used instead of the iterative solver.")
        .def(
            "set_under_relaxation_factor", [](Solver& s, double f) { s.setUnderrelaxationFactor(f); },
            pyb::arg("under_relaxation_factor"),
            "Set the under relaxation factor. Default 1.0 (no under-relaxation).")
        .def(
            "set_frozen", [](Solver& s, bool frozen) { s.setFrozen(frozen); }, kp::arg_bool("is_frozen"),
            "Set the solver to frozen state")
        .def(
            "set_relaxation_type", [](Solver& s, RelaxationType type) { s.setRelaxationType(type); },
            kp::arg_obj("relaxation_type"),
            "Set the coupling under-relaxation: Constant (default, fixed factor) or Aitken (adaptive).")
        .def("get_relaxation_type", [](Solver const& s) { return s.getRelaxationType(); })
        .def("get_residual_history", [](Solver const& s) {
            // Builds a new vector from the history, which pybind11 then turns into a Python list.
            // The list is a snapshot: it does not grow during a later solve, and changing it does
            // not affect the solver. An empty history gives an empty list.
            auto const& history = s.getResidualHistory();
            return std::vector<double>(history.begin(), history.end());
        });
}

// Binds the criterion enum and the refinement object, which reports error estimates and holds the
// marking settings. The enum comes first so that the methods using it show its Python name in
// their generated signatures.
void register_Refinement(pyb::module_& thm) {
    pyb::object criterion = kp::native_enum<RefinementCriterion>(thm, "RefinementCriterion")
                                .value("ErrorEstimate", RefinementCriterion::ErrorEstimate)
                                .value("MaterialContrast", RefinementCriterion::MaterialContrast)
                                .finalize();
    kp::set_enum_repr<RefinementCriterion>(criterion);
    using Refinement = TimeHarmonicMagneticRefinement;
    // No constructor is bound, so Python reaches this object through the model's get_refinement.
    // As documented, marking compares each indicator with fraction times the maximum: with 0.3 and
    // a maximum of 2.0 the threshold is 0.6. Restricting the region changes that maximum, hence
    // also the threshold. Removing the restriction has its own method because the setter takes a
    // Marker reference, which cannot be None.
    kp::class_<Refinement, std::shared_ptr<Refinement>>(thm, "TimeHarmonicMagneticRefinement")
        .def(
            "compute_error_estimate", [](Refinement const& r) { return r.computeErrorEstimate(); },
            "Return the relative Zienkiewicz-Zhu (recovery) a-posteriori energy-error estimate of the "
            "complex "
            "magnetic flux density (real and imaginary part) - asymptotically exact (dimensionless; multiply "
            "by "
            "100 for percent).")
        .def(
            "compute_residual_error_indicator",
            [](Refinement const& r) { return r.computeResidualErrorIndicator(); },
            "Return the residual-based a-posteriori error indicator (energy norm): the magnetic face jumps "
            "plus "
            "the eddy-current terms in conductors. Drives adaptive refinement.")
        .def(
            "compute_complete_residual_error_indicator",
            [](Refinement const& r) { return r.computeCompleteResidualErrorIndicator(); },
            "Return the complete residual estimator: the residual indicator with the impressed coil source "
            "in the "
            "interior residual (excluded from marking, exposed for completeness).")
        .def(
            "set_marking_fraction", [](Refinement& r, double fraction) { r.setMarkingFraction(fraction); },
            pyb::arg("fraction"),
            "Set the Dörfler fixed-fraction-of-maximum marking threshold (default 0.3): an element is "
            "refined when "
            "its indicator exceeds fraction * max indicator.")
        .def("get_marking_fraction", [](Refinement const& r) { return r.getMarkingFraction(); })
        .def(
            "set_refinement_criterion",
            [](Refinement& r, RefinementCriterion c) { r.setRefinementCriterion(c); },
            kp::arg_obj("criterion"),
            "Select how RefinementModel.refine_mesh() marks cells: RefinementCriterion.ErrorEstimate "
            "(default, "
            "error-driven) or RefinementCriterion.MaterialContrast (permeability-contrast interfaces).")
        .def("get_refinement_criterion", [](Refinement const& r) { return r.getRefinementCriterion(); })
        .def(
            "set_refinement_marker",
            [](Refinement& r, Marker const& marker) { r.setRefinementMarker(marker); }, kp::arg_obj("marker"),
            "Restrict error-driven marking to the cells of a marker (e.g. the conductor whose loss matters); "
            "the "
            "Dörfler maximum is taken over that region only.")
        .def(
            "clear_refinement_marker", [](Refinement& r) { r.clearRefinementMarker(); },
            "Mark over the whole model domain again (the default).");
}

void register_Model(pyb::module_& thm) {
    using Model = TimeHarmonicMagneticModel;
    // ModelTrait is not registered in this function, so it must already be known to pybind11 with
    // a shared_ptr holder when this runs; otherwise loading the module fails here.
    auto model =
        kp::class_<Model, ModelTrait, std::shared_ptr<Model>>(thm, "TimeHarmonicMagneticModel", R"doc(
Time-harmonic magnetic model.

Coupling: its time-averaged loss density "Ohmic Heating" [W/m³] is the heat source of a
SolidTemperatureModel in the same simulation, taken by the thermal model itself (do not add it again
as a VolumetricHeatSourceCondition). A conductivity or permeability given against the temperature
reads the thermal model's "Temperature". In each iteration the thermal model runs after this model,
so one iteration heats with the field of the same iteration.

Parameters
----------
frequency : float
    Frequency of the magnetic field [Hz].
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.
)doc");
    // The defaults are converted to Python objects when this statement runs, not at the first
    // call, so Marker and Formulation must be registered by then. Only the frequency is required:
    // a call with just 50.0 gives the whole volume, order 1 and formulation A. The formulation is
    // the last argument, so existing positional calls with marker and order keep their meaning.
    kp::def_factory(
        model,
        [](double frequency, Marker const& marker, int order, Formulation formulation) {
            return std::make_shared<Model>(frequency, marker, order, formulation);
        },
        pyb::arg("frequency"), kp::arg_obj("marker") = Marker(Where::Volume, true), pyb::arg("order") = 1,
        kp::arg_obj("formulation") = Formulation::A);
    // The solver, refinement and marker getters return references into the model. Their policy
    // keeps the model alive while Python holds any of them, and for the solver and refinement it
    // means that settings changed through the returned object act on this model. A default policy
    // would copy or move instead, and such changes would be lost.
    model
        .def(
            "get_formulation", [](Model const& m) { return m.getFormulation(); },
            "Return the formulation (A or TOmega) the model solves for.")
        .def(
            "get_solver", [](Model const& m) -> TimeHarmonicMagneticSolver& { return m.getSolver(); },
            pyb::return_value_policy::reference_internal)
        .def(
            "add_condition",
            [](Model& m, std::shared_ptr<TimeHarmonicMagneticConditionTrait> const& condition) {
                // The parameter is a pointer to the trait, so every registered condition derived
                // from it is accepted, and an object of another class is rejected by pybind11
                // before this body runs.
                m.addCondition(condition);
            },
            kp::arg_obj("condition"))
        .def(
            "add_material",
            [](Model& m, std::shared_ptr<TimeHarmonicMagneticMaterialTrait> const& material) {
                m.addMaterial(material);
            },
            kp::arg_obj("material"))
        .def(
            "add_materials",
            [](Model& m, pyb::object const& materials) {
                // The whole Python collection is converted to typed items before addMaterials is
                // entered. If an item makes the conversion throw, the model has received none of
                // them, whereas a Python loop over add_material would leave the earlier ones
                // added.
                m.addMaterials(ostrel::bindings::itemsOf<TimeHarmonicMagneticMaterialTrait>(
                    materials, "TimeHarmonicMagneticMaterialTrait"));
            },
            kp::arg_obj("materials"), "Add multiple magnetic materials")
        .def(
            "add_conditions",
            [](Model& m, pyb::object const& conditions) {
                // Follows the same order as add_materials: convert everything first, then hand the
                // complete set to the model in one call.
                m.addConditions(ostrel::bindings::itemsOf<TimeHarmonicMagneticConditionTrait>(
                    conditions, "TimeHarmonicMagneticConditionTrait"));
            },
            kp::arg_obj("conditions"), "Add multiple magnetic conditions")
        .def(
            "clear_conditions", [](Model& m) { m.clearConditions(); }, "Clear all conditions")
        .def(
            "clear_materials", [](Model& m) { m.clearMaterials(); }, "Clear all materials")
        .def(
            "get_materials", [](Model const& m) { return m.getMaterials(); }, "Return the magnetic materials")
        .def(
            "get_conditions", [](Model const& m) { return m.getConditions(); },
            "Return the magnetic conditions")
        .def(
            "get_marker", [](Model const& m) -> Marker const& { return m.getMarker(); },
            pyb::return_value_policy::reference_internal,
            "Return the marker of the TimeHarmonicMagneticModel.")
        .def(
            "get_refinement",
            [](Model const& m) -> TimeHarmonicMagneticRefinement& { return m.getRefinement(); },
            pyb::return_value_policy::reference_internal,
            "Return the adaptive refinement: query the recovery/residual error estimates and configure the "
            "marking "
            "(criterion, region, marking fraction) through it.")
        .def(
            "number_of_dofs", [](Model const& m) { return m.numberOfDofs(); },
            "[dev only] Return the number of degrees of freedom of the H(curl) FE space.")
        .def(
            "is_converged", [](Model const& m) { return m.isConverged(); },
            "Whether the last solve converged: True after a solve of a linear model, and for a nonlinear one "
            "(a B-H curve) when the last relative change of the flux density, ||curl dA|| / ||curl A|| over "
            "the mesh, is within the model's nonlinear tolerance (set_nonlinear_tolerance); False before "
            "any solve.")
        .def(
            "set_nonlinear_tolerance", [](Model& m, double tolerance) { m.setNonlinearTolerance(tolerance); },
            pyb::arg("tolerance"),
            "Set the relative change of the flux density below which the iteration of the effective "
            "reluctivity (a B-H curve) has converged. Default 1e-6. A steady run ends once every model has "
            "converged; this criterion is apart from the linear solver's relative tolerance, which each "
            "correction is solved to.")
        .def(
            "get_nonlinear_tolerance", [](Model const& m) { return m.getNonlinearTolerance(); },
            "Return the nonlinear tolerance (see set_nonlinear_tolerance).")
        .def(
            "set_frequency", [](Model& m, double frequency) { m.setFrequency(frequency); },
            pyb::arg("frequency"),
            R"doc(Set the frequency of the time harmonic magnetic model.

After a run the field belongs to the old frequency: until the next run solves again, the reports that read
it raise "... has no solution for the current settings; run the simulation". The next run() rebuilds the
models at the new frequency (a finished steady runner iterates again from 0), as a fresh simulation would.

Parameters
----------
frequency : float
    The frequency of the time harmonic magnetic model.
)doc")
        .def(
            "get_frequency", [](Model const& m) { return m.getFrequency(); },
            R"doc(Get the frequency of the time harmonic magnetic model.

Returns
-------
float
    The frequency of the time harmonic magnetic model.
)doc");
}

} // namespace

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic

// Entry point that fills the parent module `em` with this area. It must run once per interpreter,
// as pybind11 throws when a type is registered a second time. Before the call, ModelTrait, Marker
// and the Formulation enum have to be registered, and Formulation must already be an attribute of
// `em`.
void register_Electromagnetics_TimeHarmonicMagnetic(pyb::module_& em) {
    // Qualified: the module's own register_Refinement is declared beside this one.
    namespace thm_bindings = ostrel::Electromagnetics::TimeHarmonicMagnetic;
    pyb::module_ thm = em.def_submodule("timeharmonicmagnetic");
    // Reuses the parent's enum object instead of registering another, so members from either
    // module are identical. If `em` has no such attribute yet, this line raises an AttributeError
    // and the import stops.
    thm.attr("Formulation") = em.attr("Formulation");
    thm_bindings::register_TimeHarmonicMagnetic_Material(thm);
    thm_bindings::register_TimeHarmonicMagnetic_Conditions(thm);
    thm_bindings::register_Solver(thm);
    thm_bindings::register_Refinement(thm);
    // Comes last because the model's methods mention the material, condition, solver and
    // refinement types. pybind11 writes each signature when def runs, and a type not registered by
    // then would appear in the help text under its C++ name.
    thm_bindings::register_Model(thm);
}
