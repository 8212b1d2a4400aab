// Coil report bindings: the reports of one excitation coil in the submodule `electromagnetics.coil`.
#include "Core/Analysis/ReportTrait.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilReports.hpp"
#include "Models/Electromagnetics/ExcitationCoil/HarmonicCoilReports.hpp"
#include "Python/BindingKit.hpp"
#include "Python/Models/ExcitationCoil.hpp"

#include "Base/Types/Value.hpp"

#include <string>

// Exposes seven coil reports to Python, each built from a name and, where it concerns a single
// coil, a coil index, then read through evaluate() and get_name(). The four whose constructor
// takes just those two values share one template; the two matrix reports and the voltage report
// are written out because their constructors differ. The function at global scope is the entry
// point and forwards to its namesake in the namespace, which adds the classes to the given module.
// ReportTrait is named as base but not bound here, and pybind11 needs a base registered before the
// classes that derive from it.
OSTREL_PY_NATIVE_ENUM(ostrel::Electromagnetics::ExcitationCoil::ExcitationCoilVoltageReport::Contribution,
                      "ExcitationCoilVoltageReport.Contribution")

namespace py = pybind11;
namespace kp = ostrel::py;

// The file's own names stay in a namespace of their own: the module's sources are compiled
// in batches (see DEVELOPERS.md), where the using-directives and helpers of one file would
// otherwise meet those of the next.
namespace excitation_coil_reports_bindings {

using namespace ostrel::Electromagnetics::ExcitationCoil;

namespace {

// Init is a template parameter of its own because the reports' constructors take the same two
// values in different forms, such as std::string const& with int, or std::string with int const&.
// The caller passes the matching py::init and the compiler deduces its type, so only Report is
// named explicitly. A report with more or fewer constructor arguments does not fit, since pybind11
// requires the named arguments to match the constructor's parameter count.
template <class Report, class Init>
void bind_coil_report(py::module_& coil, char const* pythonName, char const* doc, Init init,
                      char const* evaluateDoc, char const* nameDoc) {
    // The shared_ptr holder lets C++ code that keeps a report share ownership with the Python
    // object, so neither side has to outlive the other. The lambdas' deduced return type drops any
    // reference, so Python receives a result of its own and not a view into the report.
    kp::class_<Report, ReportTrait, std::shared_ptr<Report>>(coil, pythonName, doc)
        .def(init, py::arg("name"), py::arg("coil_index"))
        .def(
            "evaluate", [](Report const& r) { return r.evaluate(); }, evaluateDoc)
        .def(
            "get_name", [](Report const& r) { return std::string(r.getName()); }, nameDoc);
}

} // namespace

// The reports do not refer to one another's bindings, so their order here is free; only the steps
// within the voltage report depend on order.
void register_Electromagnetics_ExcitationCoil_Reports(py::module_& coil) {
    bind_coil_report<ResistanceReport>(coil, "ResistanceReport", R"doc(
    Coil resistance report.

    The DC resistance of one coil: the Joule power of one ampere of coil current, from the coil's
    current density, its fill ratio and the conductivity of the magnetic model's materials.

    Parameters
    ----------
    name : str
        Name of the report.
    coil_index : int
        Position of the coil among the coil model's coils, from 0.
)doc",
                                       py::init<std::string const&, int>(),
                                       "Evaluate the report and return the coil resistance.",
                                       "Return the name of the report.");
    // There is no coil index because the result covers all coils at once. The row is the coil that
    // carries the current and the column the coil that is linked: with two coils, entry (0, 1) is
    // the flux linked with coil 1 for one ampere in coil 0 alone.
    kp::class_<MagneticInductanceReport, ReportTrait, std::shared_ptr<MagneticInductanceReport>>(
        coil, "MagneticInductanceReport", R"doc(
    MagneticInductanceReport

    Compute the full magnetic inductance matrix for a system of coils.

    - Self-inductance for each coil (diagonal terms)
    - Mutual inductance between different coils (off-diagonal terms)

    Entry (i, j) is the flux linked with coil j per ampere in coil i alone, through the transient
    magnetic model's own operator (its materials, conditions and regularization).

    Parameters
    ----------
    name : str
        Name of the report.

    Examples
    --------
    >>> L = MagneticInductanceReport("L").evaluate().to_numpy()   # two coils
    >>> numpy.allclose(L, expected, rtol=1e-2)
)doc")
        .def(py::init<std::string>(), py::arg("name"))
        .def(
            "evaluate", [](MagneticInductanceReport const& r) { return r.evaluate(); },
            R"doc(Calculate and return the magnetic inductance matrix.

Returns
-------
Value
    A matrix containing self and mutual inductance values.
)doc")
        .def(
            "get_name", [](MagneticInductanceReport const& r) { return std::string(r.getName()); },
            R"doc(Return the name of the report.

Returns
-------
str
    The name assigned to the inductance report.
)doc");
    // The In-to-Out sign convention is shared with the voltage report, so that the product of the
    // two values has a consistent sign; keep both texts in step.
    bind_coil_report<ExcitationCoilCurrentReport>(coil, "ExcitationCoilCurrentReport", R"doc(
    Report returning the current of an excitation coil.

    The current the coil's excitation holds (prescribed, or found by the coil's circuit), or for a
    solid coil driven by a voltage the current through its terminals, positive from In to Out.

    Parameters
    ----------
    name : str
        Name of the report.
    coil_index : int
        Position of the coil among the coil model's coils, from 0.
)doc",
                                                  py::init<std::string, int>(),
                                                  "Evaluate the report and return the coil current.",
                                                  "Return the name of the report.");
    using Contribution = ExcitationCoilVoltageReport::Contribution;
    // The class object is kept in a variable because it is used twice: as the scope in which the
    // enum is created, and afterwards to receive the constructor and methods.
    auto voltage =
        kp::class_<ExcitationCoilVoltageReport, ReportTrait, std::shared_ptr<ExcitationCoilVoltageReport>>(
            coil, "ExcitationCoilVoltageReport", R"doc(
    Report returning the voltage of an excitation coil.

    The terminal voltage of one coil (a positive voltage drives the current from In to Out), or one of its
    two parts: the induced voltage and the Ohmic drop over the coil's DC resistance.

    Parameters
    ----------
    name : str
        Name of the report.
    coil_index : int
        Position of the coil among the coil model's coils, from 0.
    contribution : ExcitationCoilVoltageReport.Contribution
        Which contribution of the terminal voltage to report (default: Total).
)doc");
    // With the class as scope, scripts reach the enum as ExcitationCoilVoltageReport.Contribution,
    // the dotted name also given to the macro at the top of the file; rename both together. A new
    // C++ enumerator needs its own value() entry to get a Python name. For a coil of 2 Ohm
    // carrying 3 A with 4 V induced, Ohmic is 6 V, Induced 4 V and Total 10 V.
    py::object contribution = kp::native_enum<Contribution>(voltage, "Contribution", R"doc(
    Which contribution of the coil terminal voltage to report.

    Total   -- Induced + Ohmic, the full physical terminal voltage.
    Induced -- the induced back-EMF only.
    Ohmic   -- the DC ohmic drop R_dc * I only.
)doc")
                                  .value("Total", Contribution::Total)
                                  .value("Induced", Contribution::Induced)
                                  .value("Ohmic", Contribution::Ohmic)
                                  .finalize();
    // Takes the enum object that finalize() returned, so it has to follow the complete list of
    // values.
    kp::set_enum_repr<Contribution>(contribution);
    // pybind11 converts a default argument to a Python object while def() runs, not when the
    // constructor is called. Contribution must therefore be registered by now; moving this block
    // above the enum would make the conversion of Total fail during import.
    voltage
        .def(py::init<std::string, int, Contribution>(), py::arg("name"), py::arg("coil_index"),
             py::arg("contribution") = Contribution::Total)
        .def(
            "evaluate", [](ExcitationCoilVoltageReport const& r) { return r.evaluate(); },
            "Evaluate the report and return the coil voltage.")
        .def(
            "get_name", [](ExcitationCoilVoltageReport const& r) { return std::string(r.getName()); },
            "Return the name of the report.");
    // The int const& in py::init mirrors a C++ parameter type; a script still passes an ordinary
    // int.
    bind_coil_report<MagneticFluxLinkageReport>(
        coil, "MagneticFluxLinkageReport", R"doc(
    Magnetic flux linkage report.

    The flux linked with one coil, the integral of A·J over the coil with J the coil's current
    density per ampere of coil current (a complex value beside a time-harmonic magnetic model alone).

    Parameters
    ----------
    name : str
        Name of the report.
    coil_index : int
        Position of the coil among the coil model's coils, from 0.
)doc",
        py::init<std::string, int const&>(),
        "Evaluate the report and return the magnetic flux linkage of the coil.",
        "Return the name of the MagneticFluxLinkageReport.");
    // This is the time derivative of the linkage that MagneticFluxLinkageReport gives: if the
    // linkage rises from 0.10 to 0.12 Wb over a last step of 0.01 s, the value is 2 V.
    bind_coil_report<BackElectromotiveForceReport>(
        coil, "BackElectromotiveForceReport", R"doc(
    Back-electromotive force report.

    The voltage the changing magnetic field induces in one coil, the integral of (dA/dt)·J over the coil
    with J the coil's current density per ampere of coil current: dΨ/dt over the last time step, 0 under
    a steady runner. Beside a time-harmonic magnetic model alone: jωΨ, a complex value.

    Parameters
    ----------
    name : str
        Name of the report.
    coil_index : int
        Position of the coil among the coil model's coils, from 0.
)doc",
        py::init<std::string const&, int>(),
        "Evaluate the report and return the back-electromotive force of the coil.",
        "Return the name of the BackElectromotiveForceReport.");
    // Rows and columns follow the inductance matrix: current in coil i, voltage in coil j.
    // Resistances enter on the diagonal only. For a lossless core with 0.1 H self-inductance at ω
    // = 100 rad/s, the field part is j10 Ohm, and a winding of 2 Ohm makes the diagonal entry 2 +
    // j10 Ohm.
    kp::class_<MagneticImpedanceReport, ReportTrait, std::shared_ptr<MagneticImpedanceReport>>(
        coil, "MagneticImpedanceReport", R"doc(
    MagneticImpedanceReport

    The impedance matrix of all coils at the frequency of the time-harmonic magnetic model.

    Entry (i, j) is the complex voltage induced in coil j per ampere in coil i alone, through the model's
    own operator (its materials with their eddy currents, its conditions and regularization; no other
    source): Z_ij = jω ∫ A_i·J_j over coil j. The real diagonal also carries the series resistance of
    each coil's voltage excitation and a winding's own resistance. The operator is factorised once and
    solved for every coil; the model's solution is left as it was. In the T-Ω formulation, which has no
    vector potential, Z_ij = jω ∫ B_i·H_j with H_j the source field of one ampere in coil j (its curl is
    coil j's current density): within the discretisation the same impedance, A's reactance from below
    and T-Ω's from above.

    Parameters
    ----------
    name : str
        Name of the report.

    Examples
    --------
    >>> Z = MagneticImpedanceReport("Z").evaluate().to_numpy()   # complex, n x n
)doc")
        .def(py::init<std::string>(), py::arg("name"))
        .def(
            "evaluate", [](MagneticImpedanceReport const& r) { return r.evaluate(); },
            R"doc(Calculate and return the impedance matrix.

Returns
-------
Value
    A complex n x n matrix [Ohm], n the number of coils (0 x 0 without coils).
)doc")
        .def(
            "get_name", [](MagneticImpedanceReport const& r) { return std::string(r.getName()); },
            "Return the name of the report.");
}

} // namespace excitation_coil_reports_bindings

// Defined at global scope to match the declaration in ExcitationCoil.hpp; the function inside the
// namespace is a different one to the linker.
void register_Electromagnetics_ExcitationCoil_Reports(py::module_& coil) {
    // The qualification is essential: without it the name would resolve to this very function and
    // the call would recurse without end.
    excitation_coil_reports_bindings::register_Electromagnetics_ExcitationCoil_Reports(coil);
}
