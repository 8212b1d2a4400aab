// Time-domain magnetic bindings: the submodule `electromagnetics.timedomainmagnetic`. Materials and
// their property methods come first, then the conditions, the solver pieces, the model and last the
// reports; every Python base exists before the classes derived from it.
#include "Python/Models/TimeDomainMagnetic.hpp"
#include "Python/Models/SequenceItems.hpp"

#include "Base/Traits/Validators.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/NormalMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticForceReport.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticTorqueReport.hpp"
#include "Python/CoefficientConversion.hpp"
#include "Python/RigidTransformBuilder.hpp"

#include <fmt/format.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

namespace py = pybind11;
namespace kp = ostrel::py;

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {

/// A real number given as a scalar shorthand: Python's float and int and every type registered as
/// numbers.Real (numpy's integers and floats among them), but never bool: True is not a relative
/// permeability of 1, nor a conductivity of 1 S/m.
bool isRealNumber(pybind11::handle value) {
    // Must come before the next test: bool is a subclass of int in Python, so PyLong_Check accepts
    // True and False as well.
    if (PyBool_Check(value.ptr())) return false;
    // Settles plain numbers without touching the numbers module. Subclasses pass too, so
    // numpy.float64, which derives from Python's float, is accepted here, while numpy.float32 and
    // numpy's integers go on to the abstract-class test.
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) return true;
    // numpy.bool_ is not registered as numbers.Real, so it is refused as well.
    static PyObject* const real =
        pybind11::object(pybind11::module_::import("numbers").attr("Real")).release().ptr();
    // The Real class is looked up once, by the first value that gets this far, and its reference
    // is released into a raw pointer. No static destructor therefore drops it after the
    // interpreter has shut down. The call answers 1, 0 or, on failure, -1.
    int const isReal = PyObject_IsInstance(value.ptr(), real);
    // On -1 a Python error is already pending. Returning false instead would leave it set while
    // the caller went on to raise a different one.
    if (isReal < 0) throw pybind11::error_already_set();
    return isReal == 1;
}

// Reads the value through Python's own float conversion, so whatever offers __float__ or __index__
// works. Both callers run isRealNumber first, which is what keeps bools out; this function does
// not repeat that test. An int too large for a double, such as 10**400, raises Python's
// OverflowError instead of becoming infinity.
double realValue(pybind11::handle value) {
    double const number = PyFloat_AsDouble(value.ptr());
    // -1.0 is the error marker of PyFloat_AsDouble but also a legitimate number, so the pending
    // error has to be checked as well. For the input -1.0 the first half is true, no error is set,
    // and -1.0 is returned.
    if (number == -1.0 && PyErr_Occurred()) throw pybind11::error_already_set();
    return number;
}

/// The length of a sequence (a str counts: its characters then fail as numbers), or -1 when the value is
/// not one; errors Python raises while taking the length pass through unchanged.
Py_ssize_t sequenceLength(pybind11::handle value) {
    // Sets, dicts and plain numbers end here. The -1 equals neither of the lengths the callers
    // compare with, 2 and 3, so these values fall through to the callers' later branches without
    // an error being raised.
    if (!PySequence_Check(value.ptr())) return -1;
    Py_ssize_t const length = PySequence_Size(value.ptr());
    // An object with __getitem__ but no __len__ passes the sequence check and fails only here,
    // with Python's own TypeError. The conversion then stops at once and does not try its
    // remaining branches.
    if (length < 0) throw pybind11::error_already_set();
    return length;
}

// Fetches one item as an owned object. PySequence_GetItem returns a new reference, so it is
// stolen, not borrowed: borrowing would add a second count and leak the item. A null result means
// Python has an error pending, for instance an IndexError from a sequence that reports a wrong
// length, and that error is passed on.
pybind11::object sequenceItem(pybind11::handle sequence, Py_ssize_t index) {
    auto item = pybind11::reinterpret_steal<pybind11::object>(PySequence_GetItem(sequence.ptr(), index));
    if (!item) throw pybind11::error_already_set();
    return item;
}

} // namespace

// Turns a script value into a permeability method by trying the accepted kinds in turn: None, a
// ready method, an (H, B) pair, a number. A ready method is returned as the same shared object, so
// two materials given one method object share it, whereas the shorthands build a new method on
// each call.
std::shared_ptr<MagneticPermeabilityMethodTrait> to_magnetic_permeability_method(pybind11::handle value) {
    if (value.is_none()) return std::make_shared<MagneticPermeabilityMethodNonMagnetic>();
    if (pybind11::isinstance<MagneticPermeabilityMethodTrait>(value))
        return value.cast<std::shared_ptr<MagneticPermeabilityMethodTrait>>();
    // Any sequence of length two is taken as a B-H curve, whatever it holds. The pair ([0, 100],
    // [0, 0.5]) gives h = {0, 100} and b = {0, 0.5}. The pair (2.0, 3.0) also enters this branch
    // and fails in the vector cast below, so it never reaches the final type error.
    if (sequenceLength(value) == 2) {
        pybind11::object fieldStrength = sequenceItem(value, 0);
        pybind11::object fluxDensity = sequenceItem(value, 1);
        // The order is field strength first, flux density second; swapping the two would build a
        // different curve from the same numbers. Each cast copies the numbers into a vector of its
        // own, which is then moved into the method, so later changes to the script's lists do not
        // reach the curve.
        auto h = pybind11::cast<std::vector<double>>(fieldStrength);
        auto b = pybind11::cast<std::vector<double>>(fluxDensity);
        return std::make_shared<MagneticPermeabilityMethodBHCurve>(std::move(h), std::move(b));
    }
    // A single number is a relative permeability, so 1000 stands for a linear material with mu_r =
    // 1000.
    if (isRealNumber(value))
        return std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(realValue(value));
    // Reached by bools, by dicts and by sequences whose length is not two, for example a list of
    // three numbers. The type error turns into a Python TypeError, and the material factory relies
    // on that kind to tell a wrong argument from a refused curve.
    throw pybind11::type_error("Expected MagneticPermeabilityMethodTrait | float | int | None");
}

// Turns a script value into a conductivity method. It follows the same scheme as the permeability
// conversion but has no sequence branch: tables and tensors have to arrive as their own bound
// types, and each of these is wrapped in the matching method class. A ready method is handed back
// as the same shared object.
std::shared_ptr<ElectricConductivityMethodTrait> to_electric_conductivity_method(pybind11::handle value) {
    using ostrel::Common::LinearTemperatureCoefficient;
    using ostrel::Common::TemperatureTable;
    if (value.is_none()) return std::make_shared<ElectricConductivityPropertyMethodInsulating>();
    if (pybind11::isinstance<ElectricConductivityMethodTrait>(value))
        return value.cast<std::shared_ptr<ElectricConductivityMethodTrait>>();
    // A plain number is a conductivity constant in space and temperature, so 5.8e7 gives the same
    // method as ElectricConductivityMethodLinearIsotropic(5.8e7).
    if (isRealNumber(value))
        return std::make_shared<ElectricConductivityPropertyMethodConstant>(realValue(value));
    if (pybind11::isinstance<LinearTemperatureCoefficient>(value))
        return std::make_shared<ElectricConductivityMethodLinearTemperatureCoefficient>(
            value.cast<LinearTemperatureCoefficient const&>());
    if (pybind11::isinstance<TemperatureTable>(value))
        return std::make_shared<ElectricConductivityMethodTemperatureTable>(
            value.cast<TemperatureTable const&>());
    // The isinstance test makes no implicit conversion, so a nested list of three rows is not
    // taken for a tensor here and ends in the type error below.
    if (pybind11::isinstance<FixedMatrix>(value))
        return std::make_shared<ElectricConductivityPropertyMethodConstantTensor>(
            value.cast<FixedMatrix const&>());
    throw pybind11::type_error("Expected ElectricConductivityMethodTrait | TemperatureTable | "
                               "LinearTemperatureCoefficient | FixedMatrix | float | int | None");
}

// Turns a script value into a remanence method: None means zero, a ready method is shared as it
// is, and three numbers give a constant vector. There is no scalar branch, because one number
// carries no direction, so a bare 1.2 ends in the type error.
std::shared_ptr<MagnetizationPropertyTrait> to_magnetization_method(pybind11::handle value) {
    if (value.is_none()) return std::make_shared<MagnetizationPropertyMethodZero>();
    if (pybind11::isinstance<MagnetizationPropertyTrait>(value))
        return value.cast<std::shared_ptr<MagnetizationPropertyTrait>>();
    // FixedVector has no branch of its own: it has to answer as a sequence of length three, just
    // as a tuple or a list does. A sequence of two or four items is refused by the type error at
    // the end.
    if (sequenceLength(value) == 3) {
        double components[3];
        for (Py_ssize_t i = 0; i < 3; ++i) {
            // The item must stay alive while it is converted and, on failure, while its repr is
            // taken, so it is held in an owning object for the whole pass of the loop.
            pybind11::object item = sequenceItem(value, i);
            pybind11::detail::make_caster<double> caster;
            // The caster is driven by hand so that a failure can name the item. The flag true
            // allows conversion, so ints and objects with __float__ are accepted besides floats.
            // For (0, "a", 1.2) the first item loads, the second does not, and the message reads:
            // Unable to convert item 1 of the remanent flux density ('a') to a number. The index
            // counts from zero.
            if (!caster.load(item, true))
                throw pybind11::cast_error("Unable to convert item " + std::to_string(i) +
                                           " of the remanent flux density (" +
                                           pybind11::repr(item).cast<std::string>() + ") to a number");
            // The caster holds a usable value only after a successful load, so this read has to
            // follow the check above.
            components[i] = pybind11::detail::cast_op<double>(caster);
        }
        return std::make_shared<MagnetizationPropertyMethodConstant>(components[0], components[1],
                                                                     components[2]);
    }
    throw pybind11::type_error("Expected MagnetizationPropertyTrait | FixedVector | (x,y,z) sequence | None");
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic

// The file's own names stay in a namespace of their own: the module's sources are compiled
// in batches (see DEVELOPERS.md), where the using-directives and helpers of one file would
// otherwise meet those of the next.
namespace time_domain_magnetic_bindings {

namespace {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Nonlinear::LineSearch;
using TdmMatchingInterface = ostrel::Electromagnetics::TimeDomainMagnetic::MatchingInterfaceCondition;

using ostrel::bindings::itemsOf;

// Binds the permeability methods, base class first, since a derived class can only be registered
// once its base is known. The base has no constructor in Python, so a script can name it in an
// isinstance test but not create one. The shared_ptr holder is used throughout the hierarchy; the
// conversion function depends on it when it casts any of these objects to a shared_ptr of the
// base.
void register_Permeability_Methods(py::module_& tdm) {
    kp::class_<MagneticPermeabilityMethodTrait, std::shared_ptr<MagneticPermeabilityMethodTrait>>(
        tdm, "MagneticPermeabilityMethodTrait");
    // The explicit form of passing None as magnetic_permeability: both give a default-constructed
    // method of this type.
    kp::class_<MagneticPermeabilityMethodNonMagnetic, MagneticPermeabilityMethodTrait,
               std::shared_ptr<MagneticPermeabilityMethodNonMagnetic>>(
        tdm, "MagneticPermeabilityMethodNonMagnetic")
        .def(py::init<>());
    // A script can build the curve here or give a material the bare pair, and the same C++
    // constructor runs in both cases. The difference lies in the errors: a curve refused here is
    // reported without a material name, since no material is involved yet, while the pair is
    // converted inside the material factory, which adds the name.
    kp::class_<MagneticPermeabilityMethodBHCurve, MagneticPermeabilityMethodTrait,
               std::shared_ptr<MagneticPermeabilityMethodBHCurve>>(tdm, "MagneticPermeabilityMethodBHCurve",
                                                                   R"doc(
Magnetic Permeability Method for Nonlinear Isotropic Materials.

The B-H curve of the material: field strengths H and the flux densities B of the same points, both
strictly increasing (usually from H = 0, B = 0). A material also takes the curve as the pair
(H, B) for its magnetic_permeability.

Between the points, H(B) is the shape-preserving piecewise cubic Hermite interpolation (PCHIP) of
the table: it is monotone and passes through every point, with no overshoot between them. Above
the last point (Hmax, Bmax), H = B·nu(B) with nu(B) = 1/mu0 + b·exp(-c·B), which joins the table
with matching H and dH/dB and tends to the vacuum reluctivity 1/mu0; no reluctivity exceeds 1/mu0,
and below 1e-6 T the value at 1e-6 T holds. Give the curve into the saturation the run reaches:
above the table the law is this extrapolation, not the material.

The model solves a B-H law by Newton's method on the magnetic vector potential, each step
minimising the magnetic energy along the Newton correction, until the relative change of B is
below its nonlinear tolerance (TimeDomainMagneticModel.set_nonlinear_tolerance, default 1e-8).

Parameters
----------
magnetic_field_strength : list of float
    Magnetic field strength
magnetic_flux_density : list of float
    Magnetic flux density
)doc")
        .def(py::init<std::vector<double>, std::vector<double>>(), py::arg("magnetic_field_strength"),
             py::arg("magnetic_flux_density"));
    kp::class_<MagneticPermeabilityMethodLinearIsotropic, MagneticPermeabilityMethodTrait,
               std::shared_ptr<MagneticPermeabilityMethodLinearIsotropic>>(
        tdm, "MagneticPermeabilityMethodLinearIsotropic", R"doc(
Magnetic Permeability Method for Linear Isotropic Materials.

Parameters
----------
relative_permeability_value : float
    Relative permeability value
)doc")
        .def(py::init<double>(), py::arg("relative_permeability_value"));
    // The Python name differs from the C++ one: scripts see LinearAnisotropic where the code says
    // ConstantTensor. Unlike the conductivity conversion, to_magnetic_permeability_method has no
    // branch for a FixedMatrix, so a tensor has to be wrapped in this class before it is given to
    // a material.
    kp::class_<MagneticPermeabilityPropertyMethodConstantTensor, MagneticPermeabilityMethodTrait,
               std::shared_ptr<MagneticPermeabilityPropertyMethodConstantTensor>>(
        tdm, "MagneticPermeabilityMethodLinearAnisotropic", R"doc(
Linear anisotropic magnetic permeability method.

The tensor is the region's reluctivity tensor, entry for entry (in m/H).

Parameters
----------
permeability_tensor : FixedMatrix
    Permeability tensor.
)doc")
        .def(py::init<FixedMatrix const&>(), kp::arg_obj("permeability_tensor"));
}

// Binds the conductivity methods, again base first and with shared_ptr holders for the cast in
// to_electric_conductivity_method. LinearTemperatureCoefficient, TemperatureTable and FixedMatrix
// are only used here, not registered, so their own bindings have to exist before a script can call
// the constructors that take them.
void register_Conductivity_Methods(py::module_& tdm) {
    using ostrel::Common::LinearTemperatureCoefficient;
    using ostrel::Common::TemperatureTable;
    kp::class_<ElectricConductivityMethodTrait, std::shared_ptr<ElectricConductivityMethodTrait>>(
        tdm, "ElectricConductivityMethodTrait");
    // The explicit form of None for electric_conductivity.
    kp::class_<ElectricConductivityPropertyMethodInsulating, ElectricConductivityMethodTrait,
               std::shared_ptr<ElectricConductivityPropertyMethodInsulating>>(
        tdm, "ElectricConductivityMethodInsulating")
        .def(py::init<>());
    // Another pair of names to keep in mind when searching: LinearIsotropic in Python is Constant
    // in C++, and LinearAnisotropic further down is ConstantTensor.
    kp::class_<ElectricConductivityPropertyMethodConstant, ElectricConductivityMethodTrait,
               std::shared_ptr<ElectricConductivityPropertyMethodConstant>>(
        tdm, "ElectricConductivityMethodLinearIsotropic", R"doc(
Linear isotropic electric conductivity method.

Parameters
----------
conductivity_value : float
    Electric conductivity value.
)doc")
        .def(py::init<double>(), py::arg("conductivity_value"));
    // By the formula in the text below, the coefficient is an absolute slope in S/m per kelvin,
    // not a fraction of the reference value. With 5.8e7 S/m at 293.15 K and a slope of -2e5, a
    // temperature of 303.15 K gives 5.8e7 - 2e5 * 10 = 5.6e7 S/m.
    kp::class_<ElectricConductivityMethodLinearTemperatureCoefficient, ElectricConductivityMethodTrait,
               std::shared_ptr<ElectricConductivityMethodLinearTemperatureCoefficient>>(
        tdm, "ElectricConductivityMethodLinearTemperatureCoefficient", R"doc(
Electric conductivity method using a linear temperature coefficient.

sigma(T) = reference value + temperature coefficient * (T - reference temperature), T being the
temperature coupled into the model.

Parameters
----------
linear_temperature_coefficient : LinearTemperatureCoefficient
    Linear temperature coefficient.
)doc")
        .def(py::init<LinearTemperatureCoefficient const&>(), kp::arg_obj("linear_temperature_coefficient"));
    // With the table points 6e7 S/m at 300 K and 4e7 S/m at 400 K, linear interpolation at 350 K
    // gives 5e7 S/m. A TemperatureTable given directly as electric_conductivity is wrapped in this
    // same class.
    kp::class_<ElectricConductivityMethodTemperatureTable, ElectricConductivityMethodTrait,
               std::shared_ptr<ElectricConductivityMethodTemperatureTable>>(
        tdm, "ElectricConductivityMethodTemperatureTable", R"doc(
Electric conductivity method from a temperature/conductivity table.

The conductivity is interpolated piecewise linearly at the temperature coupled into the model.

Parameters
----------
temperature_table : TemperatureTable
    Temperature and electric conductivity values.
)doc")
        .def(py::init<TemperatureTable const&>(), kp::arg_obj("temperature_table"));
    // A FixedMatrix given directly as electric_conductivity builds this same method, so the class
    // is needed only where a script wants to hold or reuse the method object.
    kp::class_<ElectricConductivityPropertyMethodConstantTensor, ElectricConductivityMethodTrait,
               std::shared_ptr<ElectricConductivityPropertyMethodConstantTensor>>(
        tdm, "ElectricConductivityMethodLinearAnisotropic", R"doc(
Linear anisotropic electric conductivity method.

Parameters
----------
conductivity_tensor : FixedMatrix
    Electric conductivity tensor.
)doc")
        .def(py::init<FixedMatrix const&>(), kp::arg_obj("conductivity_tensor"));
}

// Binds the remanence methods, base first. The classes differ in how the field is given: not at
// all, as one vector for the whole material, or as a coefficient evaluated at each query point.
void register_Magnetization_Methods(py::module_& tdm) {
    kp::class_<MagnetizationPropertyTrait, std::shared_ptr<MagnetizationPropertyTrait>>(
        tdm, "MagnetizationPropertyTrait");
    kp::class_<MagnetizationPropertyMethodZero, MagnetizationPropertyTrait,
               std::shared_ptr<MagnetizationPropertyMethodZero>>(tdm, "MagnetizationMethodNoMagnetization")
        .def(py::init<>());
    // The three components carry both direction and strength, and nothing is normalised in the
    // binding: (0, 0, 1.2) is 1.2 T along z, and (0, 0, 2.4) is twice as strong, not the same
    // direction again. The tuple shorthand of the material leads to this constructor.
    kp::class_<MagnetizationPropertyMethodConstant, MagnetizationPropertyTrait,
               std::shared_ptr<MagnetizationPropertyMethodConstant>>(tdm, "MagnetizationMethodDirection",
                                                                     R"doc(
Magnetization method for constant magnetization and direction.

The remanent flux density (x, y, z) in T, the same at every point of the material.

Parameters
----------
x : float
    X component of the magnetization
y : float
    Y component of the magnetization
z : float
    Z component of the magnetization
)doc")
        .def(py::init<double, double, double>(), py::arg("x"), py::arg("y"), py::arg("z"));
    // A vector coefficient has no shorthand: to_magnetization_method knows no such branch, so a
    // coefficient has to be wrapped in this class before it can serve as remanent_flux_density. It
    // is passed on as a shared pointer, which lets the method and the script refer to one
    // coefficient object.
    kp::class_<MagnetizationPropertyMethodVariable, MagnetizationPropertyTrait,
               std::shared_ptr<MagnetizationPropertyMethodVariable>>(tdm, "MagnetizationMethodVariable",
                                                                     R"doc(
Magnetization method driven by a user-provided vector coefficient.

Any vector coefficient is accepted (CffExpressionVector, CffCylindricalCoordinate,
CffVectorComponent, ...), so that the remanent flux density can vary in space: poloidal, cylindrical
or other magnetisation patterns built from the existing coefficient building blocks.

Parameters
----------
magnetization : CffVectorVariableInputTrait
    Vector coefficient whose value at each query point is the remanent flux density.
)doc")
        .def(py::init<std::shared_ptr<CffVectorVariableInputTrait>>(), kp::arg_obj("magnetization"));
}

// Binds the material base, then the three method families, then the concrete material whose
// factory calls the conversion functions at the top of the file. The factory takes the methods as
// plain Python objects, because the shorthands (None, numbers, pairs, triples) are not instances
// of the method classes and a typed argument would refuse them before any conversion ran.
void register_TimeDomainMagnetic_Material(py::module_& tdm) {
    kp::class_<TimeDomainMagneticMaterialTrait, std::shared_ptr<TimeDomainMagneticMaterialTrait>>(
        tdm, "TimeDomainMagneticMaterialTrait");
    register_Permeability_Methods(tdm);
    register_Conductivity_Methods(tdm);
    register_Magnetization_Methods(tdm);

    auto material = kp::class_<TimeDomainMagneticGeneralMaterial, TimeDomainMagneticMaterialTrait,
                               std::shared_ptr<TimeDomainMagneticGeneralMaterial>>(
        tdm, "TimeDomainMagneticGeneralMaterial", R"doc(
Time-domain magnetic general material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
magnetic_permeability : MagneticPermeabilityMethodTrait, optional
    Magnetic permeability method (None -> non-magnetic)
electric_conductivity : ElectricConductivityMethodTrait, optional
    Electric conductivity method (None -> insulating)
remanent_flux_density : MagnetizationPropertyTrait, optional
    Remanent flux density property (None -> zero)
has_eddy_currents : bool, optional
    True if the material has eddy currents
)doc");
    // The three methods are converted in the order of the arguments; the first refusal ends the call.
    kp::def_factory(
        material,
        [](std::string const& name, Marker const& marker, py::object const& permeability,
           py::object const& conductivity, py::object const& remanence, bool hasEddyCurrents) {
            // Runs one conversion inside namingMaterial, handing over the class name and the
            // material's name. The name is captured by reference, which is valid because each of
            // these calls finishes before the factory returns.
            auto const named = [&name](auto make) {
                return ostrel::Validators::namingMaterial("TimeDomainMagneticGeneralMaterial", name, make);
            };
            // A B-H curve given here is refused naming the material it was meant for.
            auto permeabilityMethod = named([&] {
                // The order of the two handlers matters. In pybind11 builtin_exception derives
                // from std::runtime_error, so with the general handler first a type error would be
                // caught there and reach the script as a RuntimeError instead of a TypeError.
                // Exceptions outside both families leave this block unchanged.
                try {
                    return to_magnetic_permeability_method(permeability);
                } catch (py::builtin_exception const&) {
                    throw; // a wrong kind of argument stays the TypeError it is
                } catch (std::runtime_error const& refusal) {
                    // For a material called core the script reads
                    // TimeDomainMagneticGeneralMaterial 'core': followed by the original text.
                    // Only the message of the refusal is kept; its exact C++ type becomes a plain
                    // runtime_error.
                    throw std::runtime_error(
                        fmt::format("TimeDomainMagneticGeneralMaterial '{}': {}", name, refusal.what()));
                }
            });
            // Each conversion is a statement of its own because C++ leaves the evaluation order of
            // function arguments open. Written inside the make_shared call, two bad arguments
            // could be reported in either order.
            auto conductivityMethod = named([&] { return to_electric_conductivity_method(conductivity); });
            auto magnetizationMethod = named([&] { return to_magnetization_method(remanence); });
            // Reached only when all three conversions have succeeded, so a refused argument never
            // leaves a half-built material behind.
            return std::make_shared<TimeDomainMagneticGeneralMaterial>(
                name, marker, std::move(permeabilityMethod), std::move(conductivityMethod),
                std::move(magnetizationMethod), hasEddyCurrents);
        },
        py::arg("name"), kp::arg_obj("marker"), kp::arg_none("magnetic_permeability"),
        kp::arg_none("electric_conductivity"), kp::arg_none("remanent_flux_density"),
        kp::arg_bool("has_eddy_currents") = true);
    // The accessors follow two ownership patterns. get_marker returns a reference into the
    // material, and reference_internal keeps the material alive for as long as Python holds that
    // marker. get_name builds a new string, which has no tie to the material.
    material
        .def(
            "set_eddy_currents",
            [](TimeDomainMagneticGeneralMaterial& m, bool hasEddyCurrents) {
                // Changes the existing material in place, so other holders of the same object see
                // the new setting too. It overrides the has_eddy_currents value given at
                // construction, which is true by default.
                m.setEddyCurrents(hasEddyCurrents);
            },
            kp::arg_bool("has_eddy_currents"), R"doc(Set whether the material has eddy currents.

Parameters
----------
has_eddy_currents : bool
    True if the material has eddy currents.
)doc")
        .def(
            "get_marker",
            [](TimeDomainMagneticGeneralMaterial const& m) -> Marker const& { return m.getMarker(); },
            py::return_value_policy::reference_internal,
            "Return the marker of the TimeDomainMagneticGeneralMaterial.")
        .def(
            "get_name", [](TimeDomainMagneticGeneralMaterial const& m) { return std::string(m.getName()); },
            R"doc(Return the name of the material.

Returns
-------
str
    Name of the material.
)doc");
}

// Adds get_marker and get_name to a condition class and builds their doc texts from the class
// name. Condition must be given explicitly, while Cls is deduced from the binding object. A new
// condition type can use it if it offers getMarker and getName and its name converts to
// std::string.
template <class Condition, class Cls>
void def_condition_accessors(Cls& cls, std::string const& className, std::string const& nameDocTail = "") {
    // The marker is copied, unlike the material's: Python receives an independent object that
    // outlives the condition, and changing it leaves the condition untouched. The joined doc
    // string is a temporary that dies at the end of this statement, so its text has to be taken
    // over within the def call.
    cls.def(
        "get_marker", [](Condition const& c) { return Marker(c.getMarker()); },
        ("Return the marker of the " + className + ".").c_str());
    // The tail follows directly after the full stop, so a caller adding a Returns section has to
    // start it with its own blank line, as the calls below do. Without a tail the text is the
    // single sentence.
    cls.def(
        "get_name", [](Condition const& c) { return std::string(c.getName()); },
        ("Return the name of the " + className + "." + nameDocTail).c_str());
}

// Binds the condition base and the boundary and interface conditions derived from it. Conditions
// whose arguments need converting go through a factory lambda; the others bind their C++
// constructor directly. Each one then receives the shared accessors.
void register_TimeDomainMagnetic_Conditions(py::module_& tdm) {
    kp::class_<TimeDomainMagneticConditionTrait, std::shared_ptr<TimeDomainMagneticConditionTrait>>(
        tdm, "TimeDomainMagneticConditionTrait");

    auto field = kp::class_<TangentialMagneticFieldBoundaryCondition, TimeDomainMagneticConditionTrait,
                            std::shared_ptr<TangentialMagneticFieldBoundaryCondition>>(
        tdm, "TangentialMagneticFieldBoundaryCondition", R"doc(
Tangential magnetic field boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
tangential_magnetic_field : CffVectorVariableTrait or FixedVector
    Tangential magnetic field coefficient. It may vary in time, for example the
    CffExpressionVector "[0, H0*exp(-{Time}/tau), 0]"; in the T-Omega formulation it must be
    spatially uniform.
)doc");
    // The field arrives as an untyped object because both a coefficient and a fixed vector are
    // allowed. to_cff_vector brings it to one form before the condition is built, so a value it
    // refuses creates no condition.
    kp::def_factory(
        field,
        [](std::string const& name, Marker const& marker, py::object const& tangentialField) {
            return std::make_shared<TangentialMagneticFieldBoundaryCondition>(
                name, marker, ostrel::to_cff_vector(tangentialField, false));
        },
        py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("tangential_magnetic_field"));
    def_condition_accessors<TangentialMagneticFieldBoundaryCondition>(
        field, "TangentialMagneticFieldBoundaryCondition",
        "\n\nReturns\n-------\nstr\n    The name of the boundary condition.\n");

    auto flux = kp::class_<TangentialMagneticFluxBoundaryCondition, TimeDomainMagneticConditionTrait,
                           std::shared_ptr<TangentialMagneticFluxBoundaryCondition>>(
        tdm, "TangentialMagneticFluxBoundaryCondition", R"doc(
Class representing a tangential magnetic flux boundary condition.

This condition is used in electromagnetic simulations where the tangential component of the magnetic
flux is of interest: the magnetic flux density stays tangential to the marked boundary.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
)doc");
    // Nothing has to be converted here: the condition is fully described by its name and the
    // boundary it applies to, so the constructor is bound as it is.
    flux.def(py::init<std::string, Marker const&>(), py::arg("name"), kp::arg_obj("marker"));
    def_condition_accessors<TangentialMagneticFluxBoundaryCondition>(
        flux, "TangentialMagneticFluxBoundaryCondition",
        "\n\nReturns\n-------\nstr\n    The name of the boundary condition.\n\nExamples\n--------\n"
        ">>> condition = TangentialMagneticFluxBoundaryCondition(\"symmetry\", \"plane\" @ Bnd)\n"
        ">>> condition.get_name()\n'symmetry'\n");

    auto normal = kp::class_<NormalMagneticFieldBoundaryCondition, TimeDomainMagneticConditionTrait,
                             std::shared_ptr<NormalMagneticFieldBoundaryCondition>>(
        tdm, "NormalMagneticFieldBoundaryCondition", R"doc(
Normal magnetic field boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
)doc");
    normal.def(py::init<std::string const&, Marker const&>(), py::arg("name"), kp::arg_obj("marker"));
    // No tail is passed, so get_name is documented by its first sentence alone.
    def_condition_accessors<NormalMagneticFieldBoundaryCondition>(normal,
                                                                  "NormalMagneticFieldBoundaryCondition");

    // The enum has to be registered before the matching condition below, whose symmetry argument
    // defaults to PERIODIC: that default becomes a Python object while the module is loading,
    // which needs a known type. export_values also places both members directly in the submodule,
    // so a script can write PERIODIC without the enum's name.
    py::object symmetry = kp::native_enum<InterfaceSymmetry>(
                              tdm, "InterfaceSymmetry",
                              "Whether matched DOFs are stitched continuously (PERIODIC) or with a "
                              "sign flip (ANTI_PERIODIC) across the interface.")
                              .value("PERIODIC", InterfaceSymmetry::PERIODIC)
                              .value("ANTI_PERIODIC", InterfaceSymmetry::ANTI_PERIODIC)
                              .export_values()
                              .finalize();
    kp::set_enum_repr<InterfaceSymmetry>(symmetry);
    // The explanations are attached to the finished members one by one. Leaving aside the sign
    // from edge orientation, a degree of freedom of 0.3 on one side is matched with 0.3 on the
    // other when periodic and with -0.3 when anti-periodic.
    symmetry.attr("PERIODIC").attr("__doc__") =
        "Field is identical on both sides. Use for full-period sectors (one pole-pair of a motor, a full "
        "lattice cell).";
    symmetry.attr("ANTI_PERIODIC").attr("__doc__") =
        "Field reverses sign across the interface. Use for half-period sectors with alternating polarity "
        "(one pole pitch of a motor, a slab magnet with alternating magnetization).";

    // The direction of the mapping decides the sign of the translation: it takes side 1 to side 0.
    // Exchanging the two markers therefore needs the inverse transform, which for a pure shift
    // means the opposite sign.
    auto matching =
        kp::class_<TdmMatchingInterface, TimeDomainMagneticConditionTrait,
                   std::shared_ptr<TdmMatchingInterface>>(tdm, "MatchingInterfaceCondition", R"doc(
Matching interface condition for the time-domain magnetic field.

The geometric matching maps side 1 (marker1) onto side 0 (marker0) by the rigid transform
T(x) = R*x + t. The orientation-aware H(curl) degree-of-freedom sign relation works for any
orthogonal R, reflections included, so 2-pole and 4-pole sectors and other rotational periodicities
can be expressed directly.

Parameters
----------
name : str
    Name of the condition
marker0 : Marker
    First interface marker (side-0)
marker1 : Marker
    Second interface marker (side-1)
symmetry : InterfaceSymmetry, optional
    PERIODIC (default) for continuous matching, ANTI_PERIODIC for sign-flipped matching.
translation : tuple of float or None, optional
    (tx, ty, tz) added to the side-1 face and DOF positions after the rotation; None for no
    translation (touching interfaces). Set it to the periodicity vector pointing from marker1 to
    marker0 when the two faces are apart: for a half-period periodic condition at x = 0 against
    x = L/2 it is (-L/2, 0, 0).
rotation : list of list of float or None, optional
    3x3 row-major nested sequence; None for the identity. For example the rows (-1, 0, 0),
    (0, -1, 0), (0, 0, 1) rotate by 180 degrees about z (a 2-pole half-cylinder model). The matrix
    must be orthogonal, because the H(curl) edge-sign handling relies on (R u).(R v) = u.v.
)doc");
    kp::def_factory(
        matching,
        [](std::string const& name, Marker const& marker0, Marker const& marker1,
           InterfaceSymmetry symmetryKind, py::object const& translation, py::object const& rotation) {
            // Both optional parts are combined into one transform before the condition is built.
            // Rotation acts first, then translation. With L = 0.2 and translation (-0.1, 0, 0),
            // the side-1 point (0.1, y, z) lands on (0, y, z). With the half turn about z and no
            // translation, (0.05, 0, z) goes to (-0.05, 0, z).
            auto const transform = ostrel::Types::build_rigid_transform(translation, rotation);
            return std::make_shared<TdmMatchingInterface>(name, marker0, marker1, symmetryKind, transform);
        },
        py::arg("name"), kp::arg_obj("marker0"), kp::arg_obj("marker1"),
        kp::arg_obj("symmetry") = InterfaceSymmetry::PERIODIC, kp::arg_none("translation"),
        kp::arg_none("rotation"));
    // Only the marker returned by getMarker and the name can be read back from Python; the
    // symmetry and the transform are set at construction and have no accessor here.
    def_condition_accessors<TdmMatchingInterface>(matching, "MatchingInterfaceCondition");
}

// Binds the strategy enum before the class whose setter and getter use it, so that pybind11 can
// already show the Python name in their signatures. A straight line through g(1/2) = 3 and g(1) =
// 1 vanishes at alpha = 1.25. Through 3 and 2.5 it would vanish only at 3.5, which lies above the
// default clamp of 2.0.
void register_LineSearch(py::module_& tdm) {
    using Strategy = LineSearch::Strategy;
    py::object strategy = kp::native_enum<Strategy>(tdm, "LineSearchStrategy")
                              .value("TwoPointLinear", Strategy::TwoPointLinear)
                              .value("ThreePointQuadratic", Strategy::ThreePointQuadratic)
                              .value("ResidualMinimization", Strategy::ResidualMinimization)
                              .export_values()
                              .finalize();
    kp::set_enum_repr<Strategy>(strategy);

    // No constructor is bound, so a script gets this object from the solver's get_line_search and
    // configures it in place. The settings act together: the search must be active, the outer
    // iteration must lie in the window and the residual must not be below the skip threshold. A
    // window of (2, 5) covers iterations 2, 3, 4 and 5 and leaves the first one out.
    kp::class_<LineSearch, std::shared_ptr<LineSearch>>(tdm, "LineSearch", R"doc(
Newton line-search controller.

Probes the directional residual g(alpha) along the Newton correction at alpha = 1/2 and 1 and
extrapolates the step where it vanishes, after Crisfield's line search for Newton iterations
(M. A. Crisfield, Non-linear Finite Element Analysis of Solids and Structures, vol. 1, 1991). It is
inactive by default: the solver then applies only the configured under-relaxation factor at each
outer iteration.
)doc")
        .def("set_active", &LineSearch::setActive, kp::arg_bool("active"), "Turn the line search on or off.")
        .def("is_active", &LineSearch::isActive)
        .def("set_strategy", &LineSearch::setStrategy, kp::arg_obj("strategy"),
             "Pick the extrapolation fit: TwoPointLinear (default), ThreePointQuadratic, or "
             "ResidualMinimization. "
             "ThreePointQuadratic adds the free g(0) anchor taken from the just-solved Newton system, to "
             "capture "
             "the leading anharmonic correction along the Newton ray.")
        .def("get_strategy", &LineSearch::getStrategy)
        .def("set_iteration_window", &LineSearch::setIterationWindow, py::arg("min_iter"),
             py::arg("max_iter"),
             "Restrict the line search to outer iterations in [min_iter, max_iter] (1-indexed, inclusive).")
        .def("set_residual_skip_threshold", &LineSearch::setResidualSkipThreshold, py::arg("threshold"),
             "Skip the line search when ||b|| is below this threshold. Default 0 = never skip.")
        .def("set_max_alpha", &LineSearch::setMaxAlpha, py::arg("max_alpha"),
             "Upper clamp on the extrapolated α. Default 2.0; 1.0 forbids over-relaxation, useful for stiff "
             "power-law constitutive laws (HTS) where stepping past the Newton prediction destabilises the "
             "iteration.")
        .def("get_max_alpha", &LineSearch::getMaxAlpha);
}

// Binds the linear solver's settings. It runs after register_LineSearch because get_line_search
// returns that type. The caching enum is not exported into the submodule, unlike the other enums
// here, so its general names Off and Geometry are reached only through PreconditionerCaching.
void register_Solver(py::module_& tdm) {
    py::object caching = kp::native_enum<PreconditionerCaching>(tdm, "PreconditionerCaching")
                             .value("Off", PreconditionerCaching::Off)
                             .value("Geometry", PreconditionerCaching::Geometry)
                             .finalize();
    kp::set_enum_repr<PreconditionerCaching>(caching);

    using Solver = TimeDomainMagneticSolver;
    // A script cannot create a solver; it takes the model's own through get_solver. The iteration
    // number and the tolerances here govern each linear solve, not the Newton loop, whose stopping
    // rule is the model's nonlinear tolerance. The setters forward their values without a range
    // check in the binding. get_line_search names its reference return type so that the script
    // configures the solver's own line search and not a copy.
    kp::class_<Solver, std::shared_ptr<Solver>>(tdm, "TimeDomainMagneticSolver")
        .def(
            "set_verbose", [](Solver& s, bool verbose) { s.setVerbose(verbose); }, kp::arg_bool("verbose"),
            "Set the verbosity level")
        .def(
            "set_preconditioner_caching",
            [](Solver& s, PreconditionerCaching c) { s.setPreconditionerCaching(c); }, kp::arg_obj("caching"),
            "Select what the AMS preconditioner caches across solves (default: Geometry — reuse the "
            "mesh-only "
            "discrete gradient / interpolation auxiliary).")
        .def("get_preconditioner_caching", [](Solver const& s) { return s.getPreconditionerCaching(); })
        .def(
            "set_iteration_number", [](Solver& s, int n) { s.setIterationNumber(n); },
            py::arg("iteration_number"),
            "Set the maximum number of iterations of the linear solver. Default 250.")
        .def(
            "set_relative_tolerance", [](Solver& s, double t) { s.setRelativeTolerance(t); },
            py::arg("relative_tolerance"), "Set the relative tolerance of the linear solver. Default 1e-6.")
        .def(
            "set_absolute_tolerance", [](Solver& s, double t) { s.setAbsoluteTolerance(t); },
            py::arg("absolute_tolerance"), "Set the absolute tolerance of the linear solver. Default 0.")
        .def(
            "set_under_relaxation_factor", [](Solver& s, double f) { s.setUnderrelaxationFactor(f); },
            py::arg("under_relaxation_factor"),
            "Set the under relaxation factor. Default 1.0 (no under-relaxation).")
        .def(
            "set_frozen", [](Solver& s, bool frozen) { s.setFrozen(frozen); }, kp::arg_bool("is_frozen"),
            "Set the solver to frozen state")
        .def(
            "set_use_high_order_acceleration", [](Solver& s, bool on) { s.setUseHighOrderAcceleration(on); },
            kp::arg_bool("use_high_order_acceleration"),
            "Enable high-order acceleration of the linear solve: a p-multigrid preconditioner that lowers "
            "the "
            "iteration count at high polynomial order (requires model order >= 2). Volume source terms (coil "
            "currents, magnet remanence) and field-dependent conductivity (frozen per material region) are "
            "supported; matching-interface conditions and nonlinear (B-H curve) or anisotropic permeability "
            "are "
            "not, and raise an error.")
        .def(
            "get_line_search", [](Solver& s) -> LineSearch& { return s.getLineSearch(); },
            py::return_value_policy::reference_internal,
            "Return the Newton line search attached to this solver. Default-constructed disabled.")
        .def(
            "get_cg_iteration_counts",
            [](Solver const& s) {
                // Copies the counts into a vector, which reaches Python as a list. The list is a
                // snapshot: later solves and clear_cg_iteration_counts do not change it. To
                // measure a single run, clear the counts before it and read them afterwards.
                auto const& counts = s.getCgIterationCounts();
                return std::vector<int>(counts.begin(), counts.end());
            },
            "Inner-CG iteration count of every outer linear solve, in order — a p-multigrid "
            "preconditioner-quality "
            "metric for regression tests.")
        .def(
            "clear_cg_iteration_counts", [](Solver& s) { s.clearCgIterationCounts(); },
            "Reset the recorded inner-CG iteration counts.");
}

// Binds the error estimates and the marking threshold. As with the solver, there is no
// constructor: the object comes from the model's get_refinement.
void register_Refinement(py::module_& tdm) {
    using Refinement = TimeDomainMagneticRefinement;
    // Marking compares with the largest indicator, not with a sum. At the default fraction 0.3 and
    // a maximum of 2.0 the threshold is 0.6, so an element with 0.61 is refined and one with
    // exactly 0.6 is not. Raising the fraction marks fewer elements. The error estimate is a
    // ratio: 0.05 means 5 percent.
    kp::class_<Refinement, std::shared_ptr<Refinement>>(tdm, "TimeDomainMagneticRefinement")
        .def(
            "set_marking_fraction", [](Refinement& r, double fraction) { r.setMarkingFraction(fraction); },
            py::arg("fraction"),
            "Set the Dörfler fixed-fraction-of-maximum marking threshold (default 0.3): an element is "
            "refined "
            "when its indicator exceeds fraction * max indicator.")
        .def("get_marking_fraction", [](Refinement const& r) { return r.getMarkingFraction(); })
        .def(
            "compute_error_estimate", [](Refinement const& r) { return r.computeErrorEstimate(); },
            "Return the relative Zienkiewicz-Zhu (recovery) a-posteriori energy-error estimate of the "
            "magnetic "
            "flux density - asymptotically exact (dimensionless; multiply by 100 for percent).")
        .def(
            "compute_residual_error_indicator",
            [](Refinement const& r) { return r.computeResidualErrorIndicator(); },
            "Return the residual-based, coefficient-robust a-posteriori error indicator (energy norm) of the "
            "magnetic flux density - interface-sharp, for driving adaptive refinement.")
        .def(
            "compute_complete_residual_error_indicator",
            [](Refinement const& r) { return r.computeCompleteResidualErrorIndicator(); },
            "Return the complete residual estimator: the interface indicator plus the interior "
            "source-residual "
            "term h_K*||J_s|| (nonzero in the coil; excluded from the interface indicator and from marking, "
            "exposed here for completeness).");
}

// Binds the model, which ties the classes above together: materials and conditions go in, while
// solver and refinement are reached through it. Two tolerances must be kept apart. The nonlinear
// one ends the Newton loop, so at its default 1e-8 a relative change of 3e-9 counts as converged
// and 2e-8 does not; the solver's relative tolerance, 1e-6 by default, applies to each linear
// correction.
void register_Model(py::module_& tdm) {
    using Model = TimeDomainMagneticModel;
    using ostrel::Electromagnetics::Common::Formulation;
    // ModelTrait is not registered in this file, so its binding has to run before this function
    // does. The same holds for Marker and Formulation, whose values serve as default arguments
    // below and are turned into Python objects during registration.
    auto model = kp::class_<Model, ModelTrait, std::shared_ptr<Model>>(tdm, "TimeDomainMagneticModel", R"doc(
Time-domain magnetic model.

Coupling: its loss density "Ohmic Heating" [W/m³] is the heat source of a SolidTemperatureModel in
the same simulation, taken by the thermal model itself (do not add it again as a
VolumetricHeatSourceCondition); in each iteration the thermal model runs after this model.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.
magnetostatic_initialization : bool, optional
    Whether to perform the magnetostatic initialization.
add_regularization : bool, optional
    [dev only] When true (the default, and the only choice from a script), the materials add a small
    kappa*A penalty term that removes the curl-curl null space.
formulation : Formulation, optional
    Electric (A, default) or Magnetic (T-Ω, magnetostatics only).
)doc");
    // The regularisation is always on from a script: the constructor takes four arguments, not five.
    kp::def_factory(
        model,
        [](Marker const& marker, int order, bool magnetostaticInitialization, Formulation formulation) {
            // The fixed true is the regularisation flag. It sits between the magnetostatic flag
            // and the formulation in the C++ constructor, so the positions of the Python arguments
            // do not match the C++ ones from the fourth onwards.
            return std::make_shared<Model>(marker, order, magnetostaticInitialization, true, formulation);
        },
        kp::arg_obj("marker") = Marker(Where::Volume, true), py::arg("order") = 1,
        kp::arg_bool("magnetostatic_initialization") = false, kp::arg_obj("formulation") = Formulation::A);
    // The explicit reference return types of get_solver, get_refinement and get_marker matter: a
    // lambda without one returns by value, and settings made on a copied solver would never reach
    // the model. reference_internal keeps the model alive while a script holds one of these parts.
    // get_materials and get_conditions do return by value, so appending to the returned list does
    // not add anything to the model; that takes the add methods.
    model
        .def(
            "add_condition",
            [](Model& m, std::shared_ptr<TimeDomainMagneticConditionTrait> const& condition) {
                // The condition is passed as a shared pointer to the script's own object, which is
                // why the condition classes need the shared_ptr holder of their registered base.
                m.addCondition(condition);
            },
            kp::arg_obj("condition"))
        .def(
            "add_material",
            [](Model& m, std::shared_ptr<TimeDomainMagneticMaterialTrait> const& material) {
                m.addMaterial(material);
            },
            kp::arg_obj("material"))
        .def(
            "add_materials",
            [](Model& m, py::object const& materials) {
                // itemsOf gathers the items as shared pointers to the base type before
                // addMaterials is entered, so a refused item leaves the model as it was instead of
                // half filled. The type name goes along as text, since the C++ type alone gives no
                // readable Python name.
                m.addMaterials(
                    itemsOf<TimeDomainMagneticMaterialTrait>(materials, "TimeDomainMagneticMaterialTrait"));
            },
            kp::arg_obj("materials"), "Add multiple magnetic materials")
        .def(
            "add_conditions",
            [](Model& m, py::object const& conditions) {
                // Works as add_materials does, with the condition base as the item type. The
                // template argument and the text name the same class and have to be changed
                // together.
                m.addConditions(itemsOf<TimeDomainMagneticConditionTrait>(
                    conditions, "TimeDomainMagneticConditionTrait"));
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
            py::return_value_policy::reference_internal, "Return the marker of the TimeDomainMagneticModel.")
        .def(
            "get_solver", [](Model const& m) -> TimeDomainMagneticSolver& { return m.getSolver(); },
            py::return_value_policy::reference_internal)
        .def(
            "get_refinement",
            [](Model const& m) -> TimeDomainMagneticRefinement& { return m.getRefinement(); },
            py::return_value_policy::reference_internal,
            "Return the adaptive refinement (query the recovery/residual error estimates and configure "
            "marking "
            "through it).")
        .def(
            "number_of_dofs", [](Model const& m) { return m.numberOfDofs(); },
            "[dev only] Return the number of degrees of freedom in the H(curl) FE space.")
        .def(
            "is_converged", [](Model const& m) { return m.isConverged(); },
            "Whether the last solve converged: True after a solve of a linear model, and for a nonlinear one "
            "(a B-H curve) when its last relative change is within the model's nonlinear tolerance "
            "(set_nonlinear_tolerance); False before any solve. In the A formulation the change is that of "
            "the flux density, ||curl dA|| / ||curl A|| over the mesh, which does not depend on the gauge of "
            "A; in T-Omega that of the magnetic field, ||dT - grad dOmega|| / ||H||, which no constant of "
            "Omega touches.")
        .def(
            "set_nonlinear_tolerance", [](Model& m, double tolerance) { m.setNonlinearTolerance(tolerance); },
            py::arg("tolerance"),
            "Set the relative change below which the Newton iteration of a nonlinear model (a B-H curve) has "
            "converged. Default 1e-8. The runners' iterations are a cap: a time step (and a steady run) ends "
            "once every model has converged. This is the criterion of the nonlinear iteration, apart from "
            "the "
            "linear solver's relative tolerance, which each Newton correction is solved to.")
        .def(
            "get_nonlinear_tolerance", [](Model const& m) { return m.getNonlinearTolerance(); },
            "Return the nonlinear tolerance (see set_nonlinear_tolerance).")
        .def(
            "reset", [](Model& m) { m.reset(); },
            "Zero the magnetic vector potential and its previous-step history.")
        .def(
            "get_loop_current", [](Model const& m, int index) { return m.getLoopCurrent(index); },
            py::arg("index"),
            "Return the current in amperes of conductor loop `index` (T-Omega formulation with eddy "
            "currents; "
            "0 before the loops are found at the first eddy-current solve; an index beyond the loops found "
            "raises).")
        .def(
            "get_number_of_loops", [](Model const& m) { return m.getLoopDofs().size(); },
            "Return the number of conductor loops found (0 before the first eddy-current solve of the "
            "T-Omega "
            "formulation and always in the A formulation).");
}

// Adds the constructor and the three methods that both reports share; only the doc texts differ.
// Report must be given explicitly and needs a constructor from a name and a marker, along with
// evaluate, getMarker and getName. The lambdas take the report as const, so evaluating through
// Python requires a const evaluate.
template <class Report, class Cls>
void def_report_members(Cls& cls, char const* evaluateDoc, char const* markerDoc, char const* nameDoc) {
    // Each call of evaluate asks the report anew, with nothing stored in the binding. The marker
    // is a reference that keeps the report alive, whereas the conditions hand out a copy.
    cls.def(py::init<std::string, Marker const&>(), py::arg("name"), kp::arg_obj("marker"))
        .def(
            "evaluate", [](Report const& r) { return r.evaluate(); }, evaluateDoc)
        .def(
            "get_marker", [](Report const& r) -> Marker const& { return r.getMarker(); },
            py::return_value_policy::reference_internal, markerDoc)
        .def(
            "get_name", [](Report const& r) { return std::string(r.getName()); }, nameDoc);
}

// Binds the force and torque reports on top of ReportTrait, which has to be registered before this
// function runs. Both classes pass through the same helper, so a change there alters the two
// Python interfaces alike.
void register_TimeDomainMagnetic_Reports(py::module_& tdm) {
    auto force = kp::class_<MagneticForceReport, ReportTrait, std::shared_ptr<MagneticForceReport>>(
        tdm, "MagneticForceReport", R"doc(
MagneticForceReport returns the force acting on a body.

Parameters
----------
name : str
    Name of the report.
marker : Marker
    Marker of the body.
)doc");
    def_report_members<MagneticForceReport>(
        force, R"doc(Evaluate the report and return the magnetic force acting on the body.

Returns
-------
Value
    The calculated force vector.
)doc",
        "Return the marker of the MagneticForceReport.",
        R"doc(Return the name of the MagneticForceReport.

Returns
-------
str
    Name of the MagneticForceReport.
)doc");

    // The torque refers to the origin of the coordinates, not to the body's centre. About another
    // point p it is the reported torque minus p x F, with F from a force report on the same
    // marker. For F = (0, 10, 0) N acting at (0.2, 0, 0) the torque about the origin is (0, 0, 2)
    // N·m, and about p = (0.1, 0, 0) it is (0, 0, 1) N·m.
    auto torque = kp::class_<MagneticTorqueReport, ReportTrait, std::shared_ptr<MagneticTorqueReport>>(
        tdm, "MagneticTorqueReport", R"doc(
Magnetic force report that computes the magnetic torque on a marker.

Parameters
----------
name : str
    The name of the report.
marker : Marker
    The marker of the body for which the report is generated.
)doc");
    def_report_members<MagneticTorqueReport>(
        torque, R"doc(Evaluate the report and return the magnetic torque on the body.

Returns
-------
Value
    The calculated torque vector about the origin.
)doc",
        "Return the marker of the MagneticTorqueReport.",
        R"doc(Return the name of the MagneticTorqueReport.

Returns
-------
str
    The name of the report as a string.
)doc");
}

} // namespace

// Creates the submodule and fills it in dependency order. Types used by a later group are
// registered by an earlier one: the line search before the solver that returns it, and solver,
// refinement, materials and conditions before the model. If the order is changed, pybind11 writes
// raw C++ type names into the signatures of functions bound too early.
void register_Electromagnetics_TimeDomainMagnetic(py::module_& em) {
    py::module_ tdm = em.def_submodule("timedomainmagnetic");
    // Makes the parent's enum reachable under this submodule as well. It is the same Python
    // object, not a second registration, so values from either place are interchangeable. The
    // parent must already have the attribute, otherwise this line raises and the import fails.
    tdm.attr("Formulation") = em.attr("Formulation");
    register_TimeDomainMagnetic_Material(tdm);
    register_TimeDomainMagnetic_Conditions(tdm);
    register_LineSearch(tdm);
    register_Solver(tdm);
    register_Refinement(tdm);
    register_Model(tdm);
    register_TimeDomainMagnetic_Reports(tdm);
}

} // namespace time_domain_magnetic_bindings

// The entry point in the global namespace, which only forwards. The qualified name in the call is
// essential: both functions have the same name and signature, so an unqualified call would find
// this one and recurse without end.
void register_Electromagnetics_TimeDomainMagnetic(py::module_& em) {
    time_domain_magnetic_bindings::register_Electromagnetics_TimeDomainMagnetic(em);
}
