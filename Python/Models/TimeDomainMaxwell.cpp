// Time-domain Maxwell bindings: the classes of the submodule `electromagnetics.timedomainmaxwell`.
// Conditions first, then the materials with their property methods, then the model, so that every
// Python base exists before the classes derived from it.
#include "Python/Models/AngularGrid.hpp"
#include "Python/Models/SequenceItems.hpp"

#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/TimeDomainMaxwellConditionTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/TimeDomainMaxwellPmlMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/WaveguidePortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/reports/FarFieldRadiationSensor.hpp"
#include "Python/CoefficientConversion.hpp"

#include <fmt/format.h>
#include <pybind11/stl.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace pb = pybind11;
namespace kp = ostrel::py;

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace {

using ostrel::bindings::itemsOf;

// Converts a three-element array into the vector type the conditions take. The length needs no
// check here because pybind11 fills a std::array<double, 3> just from a sequence of exactly three
// convertible items; a list of two or four is refused as an argument mismatch before the factory
// body runs.
FixedVector toFixed(std::array<double, 3> const& v) {
    return FixedVector(v[0], v[1], v[2]);
}

// Adds get_name and get_marker to an already created condition class. Condition must be spelled
// out at the call, since it appears in no parameter type, while Cls is deduced from the class
// object. Both lambdas return by value, so Python holds its own string and its own Marker object
// rather than a view into the condition.
template <class Condition, class Cls>
void def_condition_accessors(Cls& cls, char const* name) {
    // The help texts are built in temporary strings whose c_str() lives until the end of this
    // whole chained statement. That is long enough because pybind11 copies a function's docstring
    // while defining it; the pointers must not be kept for later use.
    cls.def(
           "get_name", [](Condition const& c) { return std::string(c.getName()); },
           (std::string("Return the name of the ") + name + ".").c_str())
        .def(
            "get_marker", [](Condition const& c) { return c.getMarker(); },
            (std::string("Return the marker of the ") + name + ".").c_str());
}

// Registers one perfect conductor class; the electric and magnetic versions differ in the template
// argument and in the words put into the help text. The sheet text is joined directly after
// "interior faces", so a non-empty value has to bring its own leading space, and an empty one
// closes the sentence at once.
template <class Condition>
void def_conductor(pb::module_& m, char const* name, char const* kind, char const* sheet) {
    // Kept in a named local so that the pointer from doc.c_str() is still valid while the class
    // below is being created.
    std::string const doc =
        std::string("Perfect ") + kind + " conductor condition.\n\nThe tangential " + kind +
        " field vanishes on the marked faces: outer faces of the domain or interior faces" + sheet +
        ".\n\nParameters\n----------\nname : str\n    Name of the condition\nmarker : Marker\n"
        "    Boundary marker of the faces\n";
    // The holder is a shared_ptr like that of the base trait. pybind11 refuses to register a
    // derived class whose holder kind does not fit its base's, and the shared holder lets a model
    // and a script own the same condition together.
    auto cls = kp::class_<Condition, TimeDomainMaxwellConditionTrait, std::shared_ptr<Condition>>(
        m, name, doc.c_str());
    // The two arguments need no conversion by hand, so the constructor is bound directly instead
    // of through a factory lambda as for the ports.
    cls.def(pb::init<std::string const&, Marker const&>(), pb::arg("name"), kp::arg_obj("marker"));
    // The Python class name also serves as the noun in the accessors' help, giving for example
    // "Return the name of the PerfectElectricConductorCondition."
    def_condition_accessors<Condition>(cls, name);
}

// Registers the condition classes, the abstract-looking base first. Each class object is created,
// then given its factory, then its accessors; the base has to come before the rest because
// pybind11 throws during registration when a named base type is unknown.
void register_TimeDomainMaxwell_Conditions(pb::module_& m) {
    // No constructor is bound, so a script cannot create this type directly. It exists as the
    // common base that lets add_condition and add_conditions accept every condition class
    // registered below.
    kp::class_<TimeDomainMaxwellConditionTrait, std::shared_ptr<TimeDomainMaxwellConditionTrait>>(
        m, "TimeDomainMaxwellConditionTrait");

    def_conductor<PerfectElectricConductorCondition>(
        m, "PerfectElectricConductorCondition", "electric",
        " (a thin conducting sheet, each side sees the conductor on its "
        "own)");
    // The empty last argument leaves out the remark on thin sheets, which is given for the
    // electric conductor alone.
    def_conductor<PerfectMagneticConductorCondition>(m, "PerfectMagneticConductorCondition", "magnetic", "");

    auto waveguide = kp::class_<WaveguidePortCondition, TimeDomainMaxwellConditionTrait,
                                std::shared_ptr<WaveguidePortCondition>>(m, "WaveguidePortCondition", R"doc(
Waveguide port: a matched termination of one guided mode and, with a waveform, its source.

With a frequency the port solves its cross-section for the mode and terminates with the mode's wave
impedance Z = omega mu / beta (TE); a driven port launches the mode's incident field times the
waveform. Without a frequency the port is matched (termination impedance is the medium wave impedance
sqrt(mu/eps) of the element behind it, exact for TEM guides); a driven port needs a frequency.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Boundary marker of the port faces (planar, on the outer boundary)
mode_index : int, optional
    Index of the mode, 0 being the fundamental (default 0); a higher mode needs a frequency
frequency : float, optional
    Frequency in Hz at which the port's cross-section is solved for its modes; without it the port is
    a plane-wave (TEM) termination and the mode index must be 0
waveform : CffScalarVariableTrait, optional
    Amplitude over time of the launched mode; a passive termination if omitted
polarization : FixedVector or sequence of 3 float, optional
    Direction that fixes the members of a set of degenerate modes (such as TE11 of a circular guide),
    as for the time-harmonic waveguide ports: the first member has its transverse field's mean along the
    direction's part in the port plane, the next ones none. Defaults to an axis of the port's own plane,
    the same for parallel ports of one guide. Needs a frequency; it must not be normal to the port.
)doc");
    // A factory lambda is used because two arguments need work before the constructor can take
    // them: a null waveform becomes an empty optional, and the polarization may arrive as a
    // FixedVector, a sequence or None. Taking the polarization as a plain object lets the error
    // text name the condition and show the refused value.
    kp::def_factory(
        waveguide,
        [](std::string const& name, Marker const& marker, int modeIndex, std::optional<double> frequency,
           std::shared_ptr<CffScalarVariableTrait> const& waveform, pb::object const& polarization) {
            // Python None reaches the lambda as a null shared_ptr. Wrapping it unconditionally
            // would give an optional that has a value but points to nothing, and a driven port
            // could no longer be told from a passive one by has_value(). With this test a filled
            // optional implies a real waveform.
            std::optional<std::shared_ptr<CffScalarVariableTrait>> w;
            if (waveform) w = waveform;
            std::optional<FixedVector> direction;
            // Three cases are told apart: a FixedVector is taken as it is, None leaves the
            // direction empty so that the port picks its own axis, and anything else has to turn
            // into three numbers.
            if (pb::isinstance<FixedVector>(polarization))
                direction = polarization.cast<FixedVector>();
            else if (!polarization.is_none()) {
                // A value that is no sequence, such as 5.0, is mapped to an empty vector on
                // purpose: it then fails the size test below and gets the same message as a
                // sequence of the wrong length. (1, 0, 0) converts to 1.0, 0.0, 0.0, integers
                // being accepted.
                auto const values = pb::isinstance<pb::sequence>(polarization)
                                        ? polarization.cast<std::vector<double>>()
                                        : std::vector<double>{};
                // For [1, 0] the size is 2, so the call ends in a Python TypeError that quotes the
                // condition's name and the repr of the argument. The indexing after the test
                // relies on this check.
                if (values.size() != 3)
                    throw pb::type_error(fmt::format("WaveguidePortCondition '{}': polarization must be a "
                                                     "FixedVector or three numbers, got "
                                                     "{}.",
                                                     name,
                                                     pb::str(pb::repr(polarization)).cast<std::string>()));
                // Components are passed on as given, without scaling to unit length here.
                direction = FixedVector(values[0], values[1], values[2]);
            }
            // The mode index and frequency go through unchanged. An omitted frequency arrives as
            // an empty optional, not as zero, which is how the constructor can tell a plane-wave
            // termination from a port that solves its cross-section.
            return std::make_shared<WaveguidePortCondition>(name, marker, modeIndex, frequency, w, direction);
        },
        pb::arg("name"), kp::arg_obj("marker"), pb::arg("mode_index") = 0, pb::arg("frequency") = pb::none(),
        pb::arg("waveform") = pb::none(), pb::arg("polarization") = pb::none());
    def_condition_accessors<WaveguidePortCondition>(waveguide, "WaveguidePortCondition");
    waveguide.def("get_mode_index", &WaveguidePortCondition::getModeIndex,
                  "Return the index of the port's mode.");
    // The return type is a generic Python object because the result is either a FixedVector or
    // None, and the lambda's two return statements must agree on one type.
    waveguide.def(
        "get_polarization",
        [](WaveguidePortCondition const& port) -> pb::object {
            // The optional has to be tested before it is dereferenced in the next statement. The
            // cast there hands Python its own FixedVector, so altering that object in a script
            // leaves the port's direction as it was.
            if (!port.getPolarization()) return pb::none();
            return pb::cast(*port.getPolarization());
        },
        "Return the port's polarization direction, or None when the port's own axis is used.");

    auto injection =
        kp::class_<SurfaceFieldInjectionCondition, TimeDomainMaxwellConditionTrait,
                   std::shared_ptr<SurfaceFieldInjectionCondition>>(m, "SurfaceFieldInjectionCondition",
                                                                    R"doc(
Surface field-injection boundary condition.

Launches the plane-wave pattern E = p, H = Y (d x p) through its equivalent surface currents on the
marked faces, modulated in time by the waveform; outer faces of the marker also absorb outgoing waves.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Boundary marker of the faces (outer faces, interior faces with a boundary attribute, or both)
polarization_vector : sequence of 3 float
    Direction of the electric field (normalised)
propagation_direction : sequence of 3 float
    Direction the wave travels (normalised; orthogonal to the polarization)
temporal_waveform : CffScalarVariableTrait
    Amplitude over time
)doc");
    // The factory exists for the two vectors: they are accepted as any sequence of three numbers
    // and turned into FixedVector by toFixed. All five arguments are required, so the waveform has
    // no optional wrapper here, in contrast to the two port classes.
    kp::def_factory(
        injection,
        [](std::string const& name, Marker const& marker, std::array<double, 3> const& polarization,
           std::array<double, 3> const& direction, std::shared_ptr<CffScalarVariableTrait> const& waveform) {
            // Both vectors are handed over with the length the caller gave them; no scaling or
            // orthogonality test takes place in the binding.
            return std::make_shared<SurfaceFieldInjectionCondition>(name, marker, toFixed(polarization),
                                                                    toFixed(direction), waveform);
        },
        pb::arg("name"), kp::arg_obj("marker"), kp::arg_obj("polarization_vector"),
        kp::arg_obj("propagation_direction"), kp::arg_obj("temporal_waveform"));
    def_condition_accessors<SurfaceFieldInjectionCondition>(injection, "SurfaceFieldInjectionCondition");

    auto lumped = kp::class_<LumpedPortCondition, TimeDomainMaxwellConditionTrait,
                             std::shared_ptr<LumpedPortCondition>>(m, "LumpedPortCondition", R"doc(
Dissipative resistive-sheet port - a passive surface conductance that absorbs the guided wave.

Adds a tangential-E damping J_s = E_tan / Z_s on an embedded interior sheet, energy-stable for any
passive Z_s and reflectionless when Z_s equals the guided-mode impedance; with a waveform it also
drives the line (normalised so that the launched power is w(t)^2 W), without one it is a passive
termination.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Boundary marker of the sheet (interior faces only)
surface_impedance : float
    Sheet surface impedance Z_s (ohms); matched = guided-mode impedance.
field_direction : sequence of 3 float, optional
    Incident E-field direction in the sheet plane, required for a driven port
propagation_direction : sequence of 3 float, optional
    Direction the launched wave travels, required for a driven port
field_waveform : CffScalarVariableTrait, optional
    Drives the line if given, passive termination if omitted
)doc");
    // All three drive arguments default to None and are converted independently of one another.
    // The combination, for example a waveform together with its two directions, is passed to the
    // constructor as the caller gave it.
    kp::def_factory(
        lumped,
        [](std::string const& name, Marker const& marker, double impedance,
           std::optional<std::array<double, 3>> const& field,
           std::optional<std::array<double, 3>> const& direction,
           std::shared_ptr<CffScalarVariableTrait> const& waveform) {
            // Both start empty and are filled just when the caller supplied a direction. An
            // omitted one therefore reaches the constructor as absent, which differs from a zero
            // vector.
            std::optional<FixedVector> f, d;
            if (field) f = toFixed(*field);
            if (direction) d = toFixed(*direction);
            std::optional<std::shared_ptr<CffScalarVariableTrait>> w;
            // As for the waveguide port, a null pointer is turned into an empty optional so that
            // absence means a passive termination. For a driven port the documented normalisation
            // means that a waveform value of 2 launches 4 W.
            if (waveform) w = waveform;
            return std::make_shared<LumpedPortCondition>(name, marker, impedance, f, d, w);
        },
        pb::arg("name"), kp::arg_obj("marker"), pb::arg("surface_impedance"),
        pb::arg("field_direction") = pb::none(), pb::arg("propagation_direction") = pb::none(),
        pb::arg("field_waveform") = pb::none());
    def_condition_accessors<LumpedPortCondition>(lumped, "LumpedPortCondition");
    lumped.def("get_surface_impedance", &LumpedPortCondition::getSurfaceImpedance,
               "Return the sheet surface impedance Z_s in ohms.");
}

// Turns a loose script value into a property method, for permittivity and conductivity alike.
// Trait is the base class to accept and Linear the class built from a plain number; Linear must
// derive from Trait and be constructible from a double. The result is non-null, because each other
// kind of value, None included, ends in a TypeError carrying the given message.
template <class Trait, class Linear>
std::shared_ptr<Trait> toMethod(pb::handle value, char const* message) {
    // An existing method object is shared, not copied: two materials given the same Python object
    // hold the same C++ method.
    if (pb::isinstance<Trait>(value)) return value.cast<std::shared_ptr<Trait>>();
    // Subclasses of float and int pass too, so numpy.float64 is accepted as a float and a bool
    // counts as an int, True giving 1.0. NumPy scalars that do not derive from either, such as
    // numpy.float32, go on to the TypeError.
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()))
        return std::make_shared<Linear>(value.cast<double>());
    throw pb::type_error(message);
}

// Registers the two material classes together with the property methods of the general one. The
// material trait comes first since both materials derive from it, and each method trait precedes
// its linear isotropic version for the same reason.
void register_TimeDomainMaxwell_Material(pb::module_& m) {
    kp::class_<TimeDomainMaxwellMaterialTrait, std::shared_ptr<TimeDomainMaxwellMaterialTrait>>(
        m, "TimeDomainMaxwellMaterialTrait");
    auto material = kp::class_<TimeDomainMaxwellGeneralMaterial, TimeDomainMaxwellMaterialTrait,
                               std::shared_ptr<TimeDomainMaxwellGeneralMaterial>>(
        m, "TimeDomainMaxwellGeneralMaterial", R"doc(
Time-domain Maxwell general material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
electric_permittivity : ElectricPermittivityMethodTrait or float, optional
    Electric permittivity property (a number is the relative permittivity; default 1.0)
electric_conductivity : ElectricConductivityMethodTrait or float, optional
    Electric conductivity property (a number is in S/m; default 0.0)
)doc");
    // The permittivity is converted before the conductivity is looked at.
    kp::def_factory(
        material,
        [](std::string const& name, Marker const& marker, pb::object const& permittivity,
           pb::object const& conductivity) {
            // The conversions are separate statements because C++ leaves the order in which call
            // arguments are evaluated open. When both values are wrong, the error is thus reliably
            // the one about the permittivity. A number such as 2.2 becomes a linear isotropic
            // method holding 2.2.
            auto eps = toMethod<ElectricPermittivityMethodTrait, ElectricPermittivityMethodLinearIsotropic>(
                permittivity, "Expected ElectricPermittivityMethodTrait | float | int |");
            // An omitted conductivity arrives as the default 0.0 and still yields a method object,
            // so the material is always built with two real methods and never with a null one.
            auto sigma = toMethod<ElectricConductivityMethodTrait, ElectricConductivityMethodLinearIsotropic>(
                conductivity, "Expected ElectricConductivityMethodTrait | float | int |");
            return std::make_shared<TimeDomainMaxwellGeneralMaterial>(name, marker, std::move(eps),
                                                                      std::move(sigma));
        },
        pb::arg("name"), kp::arg_obj("marker"), pb::arg("electric_permittivity") = 1.0,
        pb::arg("electric_conductivity") = 0.0);
    // This get_marker returns a reference to the material's own marker. The explicit return type
    // is needed for that, since a lambda without it would return a copy, and reference_internal
    // keeps the material alive for as long as Python holds the marker.
    material
        .def(
            "get_marker",
            [](TimeDomainMaxwellGeneralMaterial const& x) -> Marker const& { return x.getMarker(); },
            pb::return_value_policy::reference_internal,
            "Return the marker of the TimeDomainMaxwellGeneralMaterial.")
        .def(
            "get_name", [](TimeDomainMaxwellGeneralMaterial const& x) { return std::string(x.getName()); },
            "Return the name of the TimeDomainMaxwellGeneralMaterial.");

    // The method classes may follow the material that uses them: its factory takes plain objects
    // and its defaults are numbers, so nothing above needs these types at registration time. The
    // checks in toMethod look them up when a material is made. A method object used as a default
    // argument would require registering its class first.
    kp::class_<ElectricPermittivityMethodTrait, std::shared_ptr<ElectricPermittivityMethodTrait>>(
        m, "ElectricPermittivityMethodTrait");
    // Passing this object to the material has the same effect as passing its number, since
    // toMethod builds this very class from a float.
    kp::class_<ElectricPermittivityMethodLinearIsotropic, ElectricPermittivityMethodTrait,
               std::shared_ptr<ElectricPermittivityMethodLinearIsotropic>>(
        m, "ElectricPermittivityMethodLinearIsotropic",
        "Electric Permittivity Method for Linear Isotropic Materials.\n\nParameters\n----------\n"
        "electric_permittivity_value : float\n    Electric permittivity value.")
        .def(pb::init<double>(), pb::arg("electric_permittivity_value"));
    kp::class_<ElectricConductivityMethodTrait, std::shared_ptr<ElectricConductivityMethodTrait>>(
        m, "ElectricConductivityMethodTrait");
    kp::class_<ElectricConductivityMethodLinearIsotropic, ElectricConductivityMethodTrait,
               std::shared_ptr<ElectricConductivityMethodLinearIsotropic>>(
        m, "ElectricConductivityMethodLinearIsotropic",
        "Electric Conductivity Method for Linear Isotropic Materials.\n\nParameters\n----------\n"
        "electric_conductivity_value : float\n    Electric conductivity value (S/m).")
        .def(pb::init<double>(), pb::arg("electric_conductivity_value"));

    // Derives from the material trait directly and not from the general material, so it has no
    // permittivity or conductivity argument; add_material accepts it through the common base.
    auto layer =
        kp::class_<TimeDomainMaxwellPmlMaterial, TimeDomainMaxwellMaterialTrait,
                   std::shared_ptr<TimeDomainMaxwellPmlMaterial>>(m, "TimeDomainMaxwellPmlMaterial", R"doc(
Perfectly matched layer (PML).

An absorbing layer that damps outgoing waves without reflection, for open-domain and radiation
problems. The layer is vacuum; its stretch directions come from its geometry: an enclosure of planar
slabs, or a fully closed conformal shell. It must reach the domain boundary, and every outer face of
it must carry a PEC or PMC condition.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the layer's volume
)doc");
    kp::def_factory(
        layer,
        [](std::string const& name, Marker const& marker) {
            return std::make_shared<TimeDomainMaxwellPmlMaterial>(name, marker);
        },
        pb::arg("name"), kp::arg_obj("marker"));
    // These accessors return by value, so the Marker a script gets here is a separate object,
    // unlike the reference handed out by the general material.
    layer
        .def(
            "get_marker", [](TimeDomainMaxwellPmlMaterial const& x) { return x.getMarker(); },
            "Return the marker of the TimeDomainMaxwellPmlMaterial.")
        .def(
            "get_name", [](TimeDomainMaxwellPmlMaterial const& x) { return std::string(x.getName()); },
            "Return the name of the TimeDomainMaxwellPmlMaterial.");
}

// Maps a script value to a stepping scheme. It accepts the enumeration member itself or the
// integers 2 and 4, which stand for the order of the scheme, and raises TypeError for everything
// else, including 3, 4.0 and "RK4".
TimeSteppingScheme toScheme(pb::handle value) {
    // The enumeration class is fetched from the top-level package at call time, so `ostrel` must
    // expose TimeSteppingScheme by the time a model is created. The import is cheap after the
    // first one because Python keeps loaded modules.
    if (pb::isinstance(value, pb::module_::import("ostrel").attr("TimeSteppingScheme")))
        return value.cast<TimeSteppingScheme>();
    // bool is a subclass of int in Python, so it is excluded explicitly; True and False go
    // straight to the error below.
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        long const v = value.cast<long>();
        // The choice matters for long undamped runs. By the factor in the model's help, w h = 0.1
        // gives RK2 a growth of sqrt(1 + 0.0001 / 4), about 1.0000125 per sub-step, which adds up
        // to roughly 3.5 times the amplitude after 100000 sub-steps.
        if (v == 2) return TimeSteppingScheme::RK2;
        if (v == 4) return TimeSteppingScheme::RK4;
    }
    // Reached by wrong types and by integers other than 2 and 4 alike, hence a single message that
    // lists the accepted forms and shows the repr of what was given.
    throw pb::type_error(
        "time_stepping_scheme: expected TimeSteppingScheme.RK2 or TimeSteppingScheme.RK4 (or the "
        "integer 2 or 4), got " +
        pb::repr(value).cast<std::string>());
}

/// Both fields converted before either is set: a refused argument leaves the model as it was.
template <class Set>
void setFieldPair(pb::handle electric, pb::handle magnetic, Set set) {
    // The results stay in locals until both conversions have succeeded, and are then moved into
    // the callback in one go. The callback is called once, before this function returns, so
    // callers may capture by reference.
    auto e = ostrel::to_cff_vector(electric, true);
    auto h = ostrel::to_cff_vector(magnetic, true);
    set(std::move(e), std::move(h));
}

// Registers the model class. It relies on types registered elsewhere: ModelTrait as the base, and
// Marker and TimeSteppingScheme for the default arguments, must already be known to pybind11 when
// this runs.
void register_TimeDomainMaxwell_Model(pb::module_& m) {
    using Model = TimeDomainMaxwellModel;
    auto model = kp::class_<Model, ModelTrait, std::shared_ptr<Model>>(m, "TimeDomainMaxwellModel", R"doc(
Time-domain Maxwell model.

Full-wave electromagnetics in the time domain: E and H on discontinuous Galerkin spaces of
hexahedra, explicit Runge-Kutta stepping with sub-steps below the stable step.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element
time_stepping_scheme : TimeSteppingScheme, optional
    Time stepping scheme (default: RK4, which keeps the energy of undamped modes). RK2 amplifies every
    undamped mode of frequency w by sqrt(1 + (w h)^4 / 4) per sub-step h: a model without losses (no
    conductivity, absorbing boundary, port or layer) gains energy over a long run, and a WARNING says so.

A region must be a volume marker. Adding or clearing materials or conditions, or switching the lumped
mass, makes the next run build the model again (as a fresh simulation would); the field carries over, so
a run after Simulation.reset() starts from the initial fields.
)doc");
    // Default arguments are converted to Python objects while the function is being defined, not
    // when it is called, so an unregistered type would make the import itself fail. The default
    // RK4 takes the same way as a caller's value: it becomes a Python enumeration member and comes
    // back through toScheme.
    kp::def_factory(
        model,
        [](Marker const& marker, int order, pb::object const& scheme) {
            return std::make_shared<Model>(marker, order, toScheme(scheme));
        },
        kp::arg_obj("marker") = Marker(Where::Volume, true), pb::arg("order") = 1,
        pb::arg("time_stepping_scheme") = TimeSteppingScheme::RK4);
    // Conditions and materials are added as shared pointers, so the model and the script refer to
    // the same objects afterwards. get_materials and get_conditions return by value and give a
    // copy of the container, whereas get_marker refers to the model's own marker and keeps the
    // model alive while it is held.
    model
        .def(
            "add_condition",
            [](Model& x, std::shared_ptr<TimeDomainMaxwellConditionTrait> const& c) { x.addCondition(c); },
            kp::arg_obj("condition"))
        .def(
            "add_conditions",
            [](Model& x, pb::object const& conditions) {
                // The whole argument is converted by itemsOf before addConditions is entered. If
                // an item makes the conversion throw, none of the conditions from that call has
                // been added.
                x.addConditions(
                    itemsOf<TimeDomainMaxwellConditionTrait>(conditions, "TimeDomainMaxwellConditionTrait"));
            },
            kp::arg_obj("conditions"), "Add multiple Maxwell conditions")
        .def(
            "clear_conditions", [](Model& x) { x.clearConditions(); }, "Clear all conditions")
        .def(
            "add_material",
            [](Model& x, std::shared_ptr<TimeDomainMaxwellMaterialTrait> const& c) { x.addMaterial(c); },
            kp::arg_obj("material"))
        .def(
            "add_materials",
            [](Model& x, pb::object const& materials) {
                // Same order as for conditions: the complete list of materials is converted first,
                // and just then is the model touched.
                x.addMaterials(
                    itemsOf<TimeDomainMaxwellMaterialTrait>(materials, "TimeDomainMaxwellMaterialTrait"));
            },
            kp::arg_obj("materials"), "Add multiple Maxwell materials")
        .def(
            "clear_materials", [](Model& x) { x.clearMaterials(); }, "Clear all materials")
        .def(
            "get_materials", [](Model const& x) { return x.getMaterials(); }, "Return the Maxwell materials")
        .def(
            "get_conditions", [](Model const& x) { return x.getConditions(); },
            "Return the Maxwell conditions")
        .def(
            "get_marker", [](Model const& x) -> Marker const& { return x.getMarker(); },
            pb::return_value_policy::reference_internal, "Return the marker of the TimeDomainMaxwellModel.")
        .def(
            "set_lumped_mass", [](Model& x, bool on) { x.setLumpedMass(on); }, kp::arg_bool("value"),
            "Use the GLL-lumped diagonal inverse mass instead of the default exact consistent mass (CG).\n\n"
            "Much faster per step and a larger stable step (fewer substeps); it shifts the discrete "
            "dispersion slightly and needs a tensor-product (quadrilateral or hexahedral) Gauss-Lobatto "
            "mesh. "
            "Off by default.")
        .def(
            "get_lumped_mass", [](Model const& x) { return x.getLumpedMass(); },
            "Whether the GLL-lumped diagonal inverse is used instead of the consistent-mass CG.")
        .def(
            "set_source_field",
            [](Model& x, pb::object const& electric, pb::object const& magnetic) {
                // The callback is the one thing that differs between source and initial fields.
                // Both values are passed in every call: when a script names the electric field
                // alone, the magnetic one is what to_cff_vector makes of None, not a value kept
                // from an earlier call.
                setFieldPair(electric, magnetic,
                             [&](auto e, auto h) { x.setSourceFields(std::move(e), std::move(h)); });
            },
            pb::arg("cff_electric_field") = pb::none(), pb::arg("cff_magnetic_field") = pb::none(),
            "Set sources for the electromagnetic field.\n\nParameters\n----------\ncff_electric_field : "
            "CffVectorVariableTrait or sequence of float, optional\n    Sequences must have length 3.\n"
            "cff_magnetic_field : CffVectorVariableTrait or sequence of float, optional\n    Sequences must "
            "have "
            "length 3.")
        .def(
            "set_initial_field",
            [](Model& x, pb::object const& electric, pb::object const& magnetic) {
                // Goes through the same pair conversion as the source fields but ends in
                // setInitialFields, so both functions accept the same kinds of values and refuse
                // the same ones.
                setFieldPair(electric, magnetic,
                             [&](auto e, auto h) { x.setInitialFields(std::move(e), std::move(h)); });
            },
            pb::arg("cff_electric_field") = pb::none(), pb::arg("cff_magnetic_field") = pb::none(),
            "Set initial conditions for the electromagnetic "
            "field.\n\nParameters\n----------\ncff_electric_field : "
            "CffVectorVariableTrait or sequence of float, optional\n    Sequences must have length 3.\n"
            "cff_magnetic_field : CffVectorVariableTrait or sequence of float, optional\n    Sequences must "
            "have "
            "length 3.")
        .def(
            "get_stable_time_step", [](Model const& x) { return x.getStableTimeStep(); },
            "The stable step [s] estimated before the run (0 before).");
}

// Registers the far-field sensor. Its base MonitorTrait is not registered here and has to be known
// to pybind11 beforehand.
void register_TimeDomainMaxwell_Reports(pb::module_& m) {
    using Sensor = FarFieldRadiationSensor;
    // The constructor takes nine consecutive doubles, three triples of start, stop and step for
    // frequency, polar and azimuthal angle. The compiler cannot notice a swap among them, so the
    // order of the named arguments must follow the C++ constructor exactly. The two pattern
    // getters take an unsigned index, so pybind11 refuses a negative one with a TypeError instead
    // of counting from the end, and both pass the sensor's result through Common::to_array to
    // build the AngularGrid.
    kp::class_<Sensor, MonitorTrait, std::shared_ptr<Sensor>>(m, "FarFieldRadiationSensor", R"doc(
Far-field radiation sensor.

Integrates the Stratton-Chu representation over a closed Huygens surface to obtain the radiated
electric field in the far zone, in the engineering time convention exp(+i w t) with an outgoing
exp(-i k r) propagator. Registered with the monitor manager, it accumulates a running Fourier transform
of the tangential traces n x E and n x H at every requested frequency as the run proceeds; the pattern
getters return the far field of those phasors once the run is over, so one transient run yields the
whole band. The accumulation is a rectangle rule over the events the monitor is registered on, so the
events must sample the highest frequency often enough. A sample earlier than the previous one (a reset
or a new run) starts the accumulation again. The pattern getters reduce across processes and must be
called on every process together, never inside a branch taken by the main process alone. A saved
simulation holding the sensor cannot be restored.

Parameters
----------
name : str
    Name of the sensor
marker : Marker
    Boundary marker of the Huygens surface; it must be closed (unless image_plane closes it) and
    star-shaped about its own centroid (any convex surface qualifies). Both are tested when the
    surface is first walked, at the first sample.
frequency_start, frequency_stop, frequency_step : float
    First and last frequency and their spacing [Hz]. Pass 0.0 with start == stop for a single one.
polar_start, polar_stop, polar_step : float
    Sweep of the polar angle theta [deg]
azimuthal_start, azimuthal_stop, azimuthal_step : float
    Sweep of the azimuthal angle phi [deg]
image_plane : Marker or None, optional
    A perfect electric conductor that bounds the modelled half-space: the surface of `marker` is left
    open on it and closed by image theory. The conductor must not be part of `marker`. Below the plane
    the reported pattern is the mirror of the one above, so sweep only the modelled half-space.
)doc")
        .def(pb::init<std::string const&, Marker const&, double, double, double, double, double, double,
                      double, double, double, std::optional<Marker> const&>(),
             pb::arg("name"), kp::arg_obj("marker"), pb::arg("frequency_start"), pb::arg("frequency_stop"),
             pb::arg("frequency_step"), pb::arg("polar_start"), pb::arg("polar_stop"), pb::arg("polar_step"),
             pb::arg("azimuthal_start"), pb::arg("azimuthal_stop"), pb::arg("azimuthal_step"),
             pb::arg("image_plane") = pb::none())
        .def("get_frequencies", &Sensor::getFrequencies, "Get the frequencies the sensor transforms at [Hz]")
        .def(
            "get_name", [](Sensor const& s) { return std::string(s.getName()); },
            "Return the name of the sensor.")
        .def("evaluate", &Sensor::evaluate, pb::arg("event_value"),
             "Accumulate one sample of the running Fourier transform at the given time [s]. Collective - "
             "call on "
             "every rank.")
        .def("get_polar_angles", &Sensor::getPolarAngles, "Get polar angles theta")
        .def("get_azimuthal_angles", &Sensor::getAzimuthalAngles, "Get azimuthal angles phi")
        .def(
            "get_electric_field",
            [](Sensor const& s, std::size_t index) { return Common::to_array(s.getEfar(index)); },
            pb::arg("frequency_index"),
            "The far electric field of the frequency of that index: an AngularGrid over the polar and "
            "azimuthal "
            "sweeps in radians whose values are complex128 of shape (polar, azimuthal, 3), the factor "
            "exp(-i k r)/r left out [V]. Collective - call on every rank.")
        .def(
            "get_radiation_pattern",
            [](Sensor const& s, std::size_t index) { return Common::to_array(s.getRadiationPattern(index)); },
            pb::arg("frequency_index"),
            "The magnitude of the far electric field of the frequency of that index: an AngularGrid over the "
            "polar and azimuthal sweeps in radians whose values are float64 of shape (polar, azimuthal) [V]. "
            "Collective - call on every rank.");
}

} // namespace

// Entry point of these bindings and the one function here outside the unnamed namespace.
// Conditions and materials go before the model also because pybind11 writes argument types into
// the generated signatures during definition: a class registered later would appear there under
// its C++ name.
void register_TimeDomainMaxwell_Classes(pb::module_& m) {
    register_TimeDomainMaxwell_Conditions(m);
    register_TimeDomainMaxwell_Material(m);
    register_TimeDomainMaxwell_Model(m);
    // Independent of the three steps above, as the sensor derives from MonitorTrait and takes a
    // marker and numbers, none of the classes registered by them.
    register_TimeDomainMaxwell_Reports(m);
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
