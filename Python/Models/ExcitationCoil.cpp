// Excitation coil bindings: topologies, excitations, coil types and wire specifications, the coil
// specification and the coil model, registered bases first.
#include "Python/Models/ExcitationCoil.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Python/BindingKit.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

namespace py = pybind11;
namespace kp = ostrel::py;

// The file's own names stay in a namespace of their own: the module's sources are compiled
// in batches (see DEVELOPERS.md), where the using-directives and helpers of one file would
// otherwise meet those of the next.
namespace excitation_coil_bindings {

using namespace ostrel::Electromagnetics::ExcitationCoil;

namespace {

using Input = std::shared_ptr<CffScalarVariableInputTrait>;

/// Python's float and int, bool included as the subclass of int it is (True is 1.0), and every
/// numbers.Real (numpy's scalars among them).
bool isRealNumber(py::handle value) {
    // The two C checks settle the common cases without touching the abstract class below. They
    // accept subclasses, so numpy's float64, which derives from float, is recognised here.
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) return true;
    // The lookup happens on the first call that gets this far and is then reused. release() gives
    // up ownership, so the reference is held until the process ends; a static py::object would
    // instead drop it during static destruction, when the interpreter may already be gone.
    static PyObject* const real = py::object(py::module_::import("numbers").attr("Real")).release().ptr();
    // The result has three states: 1 for yes, 0 for no, −1 when the check itself raised.
    // numpy.int64(3) and Fraction(1, 2) give 1, the text "3" gives 0. Reading −1 as a plain "no"
    // would leave a Python exception pending and confuse a later call.
    int const isReal = PyObject_IsInstance(value.ptr(), real);
    if (isReal < 0) throw py::error_already_set();
    return isReal == 1;
}

// Converts any value that isRealNumber accepted, using the object's own float conversion.
double realValue(py::handle value) {
    double const number = PyFloat_AsDouble(value.ptr());
    // PyFloat_AsDouble returns −1.0 on failure, which is also a legitimate value, so only the
    // pending exception tells the two apart. An input of −1 passes through, while an int beyond
    // the range of a double, such as 10**400, ends here with OverflowError.
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

/// An excitation value as (real part, imaginary part or none): a coefficient, a complex, a real number
/// or a (magnitude, phase in degrees) pair.
std::pair<Input, Input> to_excitation_cff_pair(py::handle value, char const* name) {
    // A null second element means "real value only", and the factories below choose the
    // constructor by it. A coefficient always takes this path and is passed on as the same object,
    // not wrapped again.
    if (py::isinstance<CffScalarVariableInputTrait>(value)) return {value.cast<Input>(), nullptr};
    if (PyComplex_Check(value.ptr())) {
        // The C call reports failure through the pending exception, hence the check before z is
        // used. The imaginary part is created even when it is zero, so 5+0j counts as a complex
        // excitation while 5 counts as a real one.
        Py_complex const z = PyComplex_AsCComplex(value.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        return {std::make_shared<CffConstantScalar>(z.real), std::make_shared<CffConstantScalar>(z.imag)};
    }
    // Real numbers are tried before the sequence test, and their imaginary part stays null.
    if (isRealNumber(value)) return {std::make_shared<CffConstantScalar>(realValue(value)), nullptr};
    // Text is a sequence in Python as well, so it is excluded by name: without that, "12" would be
    // taken for a pair and rejected with a misleading message about its first item. Lists and
    // other sequences of length 2 are accepted just like tuples.
    if (PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr())) {
        Py_ssize_t const length = PySequence_Size(value.ptr());
        // A negative length means that the object's own length method raised; its exception is
        // passed on unchanged.
        if (length < 0) throw py::error_already_set();
        // A sequence of another length is not reported separately but drops out of both blocks to
        // the general type error at the end.
        if (length == 2) {
            double parts[2];
            for (Py_ssize_t i = 0; i < 2; ++i) {
                // PySequence_GetItem returns a new reference, so the object steals it and releases
                // it at the end of the pass; borrowing it would leak one reference per item. A
                // null result means that the lookup raised.
                py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i));
                if (!item) throw py::error_already_set();
                // Checking each item here lets the message say which argument and which position
                // is wrong. For a current of (10, "90") it names current, item 1 and the text
                // '90'.
                if (!isRealNumber(item))
                    throw py::type_error(std::string(name) + ": item " + std::to_string(i) +
                                         " of the (magnitude, phase) "
                                         "tuple (" +
                                         py::repr(item).cast<std::string>() + ") is not a number");
                parts[i] = realValue(item);
            }
            // Converts the phase from degrees to radians for the polar form. For (2, 60) theta is
            // about 1.0472, which gives a real part of 1 and an imaginary part of about 1.732. A
            // phase of 0 gives a constant 0 as imaginary part, not a null one, so a pair counts as
            // complex in every case.
            double const theta = parts[1] * 3.141592653589793 / 180.0;
            return {std::make_shared<CffConstantScalar>(parts[0] * std::cos(theta)),
                    std::make_shared<CffConstantScalar>(parts[0] * std::sin(theta))};
        }
    }
    // Reached by text, by sequences that do not have exactly two items and by objects of any other
    // kind. The argument's name is put in front because current and voltage share this function.
    throw py::type_error(
        std::string(name) +
        " must be CffScalarVariableInputTrait | float | int | complex | (magnitude, phase) tuple");
}

// Narrower than the excitation conversion: a resistance is a real quantity, so complex numbers and
// (magnitude, phase) pairs are refused with TypeError.
Input to_resistance(py::handle value) {
    if (py::isinstance<CffScalarVariableInputTrait>(value)) return value.cast<Input>();
    if (isRealNumber(value)) return std::make_shared<CffConstantScalar>(realValue(value));
    throw py::type_error("resistance must be CffScalarVariableInputTrait | float | int");
}

} // namespace

// Registers the parts of a coil before the coil itself: topologies, excitations, wire
// specifications and coil types, then the specification that combines them and the model that
// collects specifications. Within each group the base class comes first, because pybind11 has to
// know a base when a derived class is created. The bases have no constructor, so scripts always
// pass one of the concrete classes.
void register_Electromagnetics_ExcitationCoil_Classes(py::module_& coil) {
    // ---- topologies ---------------------------------------------------------------------------------------
    kp::class_<CoilTopology, std::shared_ptr<CoilTopology>>(coil, "CoilTopology");
    // The two getters have a deduced return type and so return copies of the markers; a script
    // that changes a returned marker does not alter the topology.
    kp::class_<CoilTopologyOpen, CoilTopology, std::shared_ptr<CoilTopologyOpen>>(coil, "CoilTopologyOpen",
                                                                                  R"doc(
    Class representing an open coil topology with an in port and an out port.

    The current enters the conductor through the In faces and leaves it through the Out faces; both
    must lie on the outer boundary of the magnetic domain, under a TangentialMagneticFluxBoundaryCondition.

    Parameters
    ----------
    in_marker : Marker
        Marker of the inlet port.
    out_marker : Marker
        Marker of the outlet port.
)doc")
        .def(py::init<Marker, Marker>(), kp::arg_obj("in_marker"), kp::arg_obj("out_marker"))
        .def(
            "get_in_marker", [](CoilTopologyOpen const& t) { return t.getInMarker(); },
            "Return the inlet marker.")
        .def(
            "get_out_marker", [](CoilTopologyOpen const& t) { return t.getOutMarker(); },
            "Return the outlet marker.");
    // All six arguments are plain floats told apart only by position or keyword, point first and
    // direction second. CoilTopologyClosed(1, 0, 0, 0, 1, 0) is a coil passing through (1, 0, 0)
    // with its current flowing along +y there.
    kp::class_<CoilTopologyClosed, CoilTopology, std::shared_ptr<CoilTopologyClosed>>(
        coil, "CoilTopologyClosed", R"doc(
    Closed coil topology with center and direction coordinates.

    The point (x, y, z) lies inside the coil conductor; (dx, dy, dz) is the current-flow direction
    there (finite, not zero). The magnetic field follows the right-hand rule with respect to it.

    Parameters
    ----------
    x, y, z : float
        A point inside the conductor [m].
    dx, dy, dz : float
        The current-flow direction at that point.
)doc")
        .def(py::init<double, double, double, double, double, double>(), py::arg("x"), py::arg("y"),
             py::arg("z"), py::arg("dx"), py::arg("dy"), py::arg("dz"))
        .def(
            "get_center",
            [](CoilTopologyClosed const& t) {
                // The tuple is built anew at each call from the three components, so it is a
                // snapshot that scripts cannot write back through.
                return py::make_tuple(t.getCenter().x, t.getCenter().y, t.getCenter().z);
            },
            "Return the centre (x, y, z).")
        .def(
            "get_direction",
            [](CoilTopologyClosed const& t) {
                return py::make_tuple(t.getDirection().x, t.getDirection().y, t.getDirection().z);
            },
            "Return the direction (dx, dy, dz).");

    // ---- excitations --------------------------------------------------------------------------------------
    kp::class_<CoilExcitation, std::shared_ptr<CoilExcitation>>(coil, "CoilExcitation");
    // Held in a variable because the factory and the getters are added in separate steps.
    auto current = kp::class_<CoilExcitationCurrent, CoilExcitation, std::shared_ptr<CoilExcitationCurrent>>(
        coil, "CoilExcitationCurrent", R"doc(
    Class representing the current used to excite a coil.

    Parameters
    ----------
    current : float, int, complex, tuple of (float, float), or CffScalarVariableInputTrait
        A real number for a DC current [A]; a complex number for (Re, Im); a (magnitude, phase) tuple
        for a harmonic current, the phase in degrees; or a coefficient for a real, possibly
        time-dependent current.
)doc");
    // The argument is taken as a plain Python object, as pybind11 could not choose among these
    // input forms by C++ type alone. The conversion throws before anything is constructed.
    kp::def_factory(
        current,
        [](py::object const& value) {
            auto [real, imaginary] = to_excitation_cff_pair(value, "current");
            // The null test selects between the constructor for a real current and the one for a
            // complex current. So 5 takes the one-argument form, while 5+0j and (5, 0) take the
            // two-argument form with a zero imaginary part.
            if (imaginary)
                return std::make_shared<CoilExcitationCurrent>(std::move(real), std::move(imaginary));
            return std::make_shared<CoilExcitationCurrent>(std::move(real));
        },
        py::arg("current"));
    current.def("get_current", &CoilExcitationCurrent::getCurrent, "Retrieve the electric current.")
        .def("get_voltage", &CoilExcitationCurrent::getVoltage, "Retrieve the voltage.");
    // Reversing the polarity needs no change to the topology: a negative voltage, or a phase of
    // 180 degrees, drives the current from Out to In.
    auto voltage = kp::class_<CoilExcitationVoltage, CoilExcitation, std::shared_ptr<CoilExcitationVoltage>>(
        coil, "CoilExcitationVoltage", R"doc(
    Class representing the voltage source used to excite a coil.

    A positive voltage puts the In terminal above the Out terminal and drives current from In to Out.

    Parameters
    ----------
    voltage : float, int, complex, tuple of (float, float), or CffScalarVariableInputTrait
        The source voltage [V], given like the current of CoilExcitationCurrent.
    resistance : float, int, or CffScalarVariableInputTrait
        The series resistance [Ohm] (above 0 for a stranded coil).
)doc");
    // Unlike the current, a voltage source has two required arguments; neither is given a default
    // here.
    kp::def_factory(
        voltage,
        [](py::object const& value, py::object const& resistance) {
            // The voltage is converted before the resistance, so when both are wrong the error
            // concerns the voltage.
            auto [real, imaginary] = to_excitation_cff_pair(value, "voltage");
            Input r = to_resistance(resistance);
            // Voltage parts and resistance share one pointer type, so the compiler cannot catch a
            // wrong order. With three arguments the second is the imaginary part, with two it is
            // the resistance.
            if (imaginary)
                return std::make_shared<CoilExcitationVoltage>(std::move(real), std::move(imaginary),
                                                               std::move(r));
            return std::make_shared<CoilExcitationVoltage>(std::move(real), std::move(r));
        },
        py::arg("voltage"), py::arg("resistance"));
    voltage.def("get_current", &CoilExcitationVoltage::getCurrent, "Return the electric current.")
        .def("get_voltage", &CoilExcitationVoltage::getVoltage, "Return the voltage.")
        .def("get_resistance", &CoilExcitationVoltage::getResistance, "Return the resistance.");

    // ---- coil types ---------------------------------------------------------------------------------------
    kp::class_<CoilType, std::shared_ptr<CoilType>>(coil, "CoilType");
    // Bound without a constructor, it serves as the parameter type through which CoilTypeStranded
    // accepts any of the three specifications below.
    kp::class_<StrandedWireSpecification, std::shared_ptr<StrandedWireSpecification>>(
        coil, "StrandedWireSpecification",
        R"doc(
    Abstract base for stranded coil wire specifications.

    The bundle-versus-conductor correction of a stranded coil is given by a constant copper fill ratio
    (StrandedWireSpecificationFillRatio), a physical wire cross-section area
    (StrandedWireSpecificationWireCrossSection) or a physical wire diameter
    (StrandedWireSpecificationWireDiameter).
)doc");
    // getFillRatio has more than one overload, so the empty overload_cast with const_ picks the
    // const one without arguments; a plain member pointer would be ambiguous.
    kp::class_<StrandedWireSpecificationFillRatio, StrandedWireSpecification,
               std::shared_ptr<StrandedWireSpecificationFillRatio>>(
        coil, "StrandedWireSpecificationFillRatio", R"doc(
    Stranded wire specification by a constant copper fill ratio.

    Parameters
    ----------
    fill_ratio : float, optional
        Copper fill ratio of the bundle cross-section (0 < f <= 1). Defaults to 1.0 (no homogenisation correction).
)doc")
        .def(py::init<double>(), py::arg("fill_ratio") = 1.0)
        .def("get_fill_ratio",
             py::overload_cast<>(&StrandedWireSpecificationFillRatio::getFillRatio, py::const_),
             "Retrieve the copper fill ratio.");
    // Worked value: 100 turns of 1e-6 m² each in a bundle of 2e-4 m² give f = 100 · 1e-6 / 2e-4 =
    // 0.5. Where the bundle narrows to 1.25e-4 m², f rises to 0.8.
    kp::class_<StrandedWireSpecificationWireCrossSection, StrandedWireSpecification,
               std::shared_ptr<StrandedWireSpecificationWireCrossSection>>(
        coil, "StrandedWireSpecificationWireCrossSection",
        R"doc(
    Stranded wire specification by the physical wire cross-section area.

    The effective fill ratio becomes position-dependent, ``f(x) = N * area_wire / area_bundle(x)``.

    Parameters
    ----------
    wire_cross_section : float
        The conductor section of one wire [m^2] (above 0).
)doc")
        .def(py::init<double>(), py::arg("wire_cross_section"))
        .def("get_wire_cross_section", &StrandedWireSpecificationWireCrossSection::getWireCrossSection,
             "Retrieve the physical wire cross-section area, in square metres.");
    // Takes the diameter, not the radius. For d = 1e-3 m the wire section is π · (5e-4)² ≈ 7.85e-7
    // m², so 100 turns in a bundle of 1.57e-4 m² give a ratio of about 0.5.
    kp::class_<StrandedWireSpecificationWireDiameter, StrandedWireSpecification,
               std::shared_ptr<StrandedWireSpecificationWireDiameter>>(
        coil, "StrandedWireSpecificationWireDiameter", R"doc(
    Stranded wire specification by the physical wire diameter.

    Effective fill ratio ``f(x) = N * pi * (d/2)**2 / area_bundle(x)``.

    Parameters
    ----------
    wire_diameter : float
        The conductor diameter of one wire [m] (above 0).
)doc")
        .def(py::init<double>(), py::arg("wire_diameter"))
        .def("get_wire_diameter", &StrandedWireSpecificationWireDiameter::getWireDiameter,
             "Retrieve the physical wire diameter, in metres.");
    // The turn count is an unsigned 32-bit integer, so pybind11 refuses a negative number, a float
    // such as 2.5 or a value above 4294967295 with TypeError before the constructor runs. Zero
    // does pass that conversion, as it fits the type. None for the wire specification reaches the
    // constructor as a null pointer.
    kp::class_<CoilTypeStranded, CoilType, std::shared_ptr<CoilTypeStranded>>(coil, "CoilTypeStranded", R"doc(
    Class representing a stranded coil type.

    The conductivity given to the coil region is the raw conductor conductivity; the wire
    specification's correction enters the resistance and Joule-heating integrals.

    Parameters
    ----------
    number_of_turns : int
        The number of turns (an integer >= 1).
    wire_specification : StrandedWireSpecification, optional
        Defaults to a unit fill ratio (no correction).
)doc")
        .def(py::init<std::uint32_t, std::shared_ptr<StrandedWireSpecification>>(),
             py::arg("number_of_turns"), kp::arg_none("wire_specification"))
        .def("get_number_of_turns", &CoilTypeStranded::getNumberOfTurns,
             "Retrieve the number of turns in the coil.")
        .def("get_wire_specification", &CoilTypeStranded::getWireSpecificationPtr,
             "Retrieve the wire specification.");
    using DriveMethod = CoilTypeSolid::DriveMethod;
    // The variable is needed because the enum below is nested in this class: the class object has
    // to exist before the enum can be attached, and the constructor and property are added after
    // that.
    auto solid =
        kp::class_<CoilTypeSolid, CoilType, std::shared_ptr<CoilTypeSolid>>(coil, "CoilTypeSolid", R"doc(
    Class representing a solid coil type.

    A massive conductor in which eddy currents flow. Its drive method is Circuit (a current-driven coil
    gets a circuit row that finds its terminal voltage) unless set to Source (an impressed current density,
    with an eddy-current suppression layer at the inflow terminal of an open coil).
)doc");
    // With the class as its scope, the enum is reached as CoilTypeSolid.DriveMethod, and
    // export_values also offers CoilTypeSolid.Circuit and CoilTypeSolid.Source. It is registered
    // ahead of the property that uses it.
    py::object method = kp::native_enum<DriveMethod>(solid, "DriveMethod", "Drive method for a solid coil.")
                            .value("Circuit", DriveMethod::Circuit)
                            .value("Source", DriveMethod::Source)
                            .export_values()
                            .finalize();
    kp::set_enum_repr<DriveMethod>(method);
    // The constructor takes no arguments and starts with Circuit. To use Source, a script creates
    // the object and then assigns its drive_method.
    solid.def(py::init([] { return std::make_shared<CoilTypeSolid>(DriveMethod::Circuit); }))
        .def_property("drive_method", &CoilTypeSolid::getDriveMethod, &CoilTypeSolid::setDriveMethod,
                      "Get or set the drive method.");

    // ---- coil and model
    // ----------------------------------------------------------------------------
    static Marker const noReversal;
    // Topology, type and excitation are taken as pointers to their base classes, so any concrete
    // class registered above fits. The default for reverse_direction is converted when this def
    // runs, which requires Marker to be registered already. get_marker returns a reference into
    // the specification and keeps it alive, unlike the topology getters, which return copies.
    kp::class_<CoilSpecification, std::shared_ptr<CoilSpecification>>(coil, "CoilSpecification", R"doc(
    Class representing a coil: its region, winding type, terminals and excitation.

    Parameters
    ----------
    name : str
        The coil's name (not empty, unique in its model).
    marker : Marker
        The volume region of the coil's conductor.
    topology : CoilTopology
        CoilTopologyOpen or CoilTopologyClosed.
    type : CoilType
        CoilTypeSolid or CoilTypeStranded.
    excitation : CoilExcitation
        CoilExcitationCurrent or CoilExcitationVoltage.
    reverse_direction : Marker, optional
        A volume marker selecting cells whose local conductor direction is reversed (multiplied by -1),
        for a specification that spans both go and return conductors of a series winding. Defaults to an
        empty marker (no reversal). The reversal must be uniform inside every connected coil piece.
)doc")
        .def(py::init<std::string, Marker, std::shared_ptr<CoilTopology>, std::shared_ptr<CoilType>,
                      std::shared_ptr<CoilExcitation>, Marker>(),
             py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("topology"), kp::arg_obj("type"),
             kp::arg_obj("excitation"), kp::arg_obj("reverse_direction") = noReversal)
        .def(
            "get_marker", [](CoilSpecification const& c) -> Marker const& { return c.getMarker(); },
            py::return_value_policy::reference_internal, "Return the marker of the CoilSpecification.")
        .def(
            "get_name", [](CoilSpecification const& c) { return std::string(c.getName()); },
            "Return the name of the CoilSpecification.")
        .def("get_excitation", &CoilSpecification::getExcitation,
             "Return the excitation of the CoilSpecification.");
    // ModelTrait is not registered in this function and must be known to pybind11 before it runs.
    kp::class_<ExcitationCoilModel, ModelTrait, std::shared_ptr<ExcitationCoilModel>>(
        coil, "ExcitationCoilModel", R"doc(
    Class representing an Excitation Coil Model. Constructed with default properties.
)doc")
        .def(py::init<>())
        .def(
            "add_coil_specification",
            [](ExcitationCoilModel& m, std::shared_ptr<CoilSpecification> const& c) {
                // The model is given the same shared pointer that the Python object holds, not a
                // newly built specification.
                m.addCoilSpecification(c);
            },
            kp::arg_obj("coil"), "Add a coil specification to the ExcitationCoilModel.")
        .def(
            "get_coil_specifications", [](ExcitationCoilModel const& m) { return m.getCoilSpecifications(); },
            "Return the coil specifications in order.");
}

} // namespace excitation_coil_bindings

// Global entry point that the header declares; the namespace prefix selects the function above,
// since an unqualified call would find this one and never return.
void register_Electromagnetics_ExcitationCoil_Classes(py::module_& coil) {
    excitation_coil_bindings::register_Electromagnetics_ExcitationCoil_Classes(coil);
}
