// Coefficient-function bindings: the core (value kinds, property records, the traits every
// function is passed through, the manager) and the ready-made functions of a script.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffCylindricalCoordinate.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CffTimeFunctions.hpp"
#include "Core/Coefficients/CffVectorComponent.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Python/Registration.hpp"
#include "Python/SimulationMembers.hpp"
#include "Python/RigidTransformBuilder.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace kp = ostrel::py;

namespace {

// The record has getters and no setters, so a script can read its fields but not change them. Each
// getter lambda returns by value, which means Python receives a copy instead of a reference into
// the record. Both text forms are built the same way: name "B" with dimension "T" prints as "B [T]
// ", trailing space included.
void register_CoefficientProperty(py::module_& module) {
    kp::class_<CoefficientProperty, std::shared_ptr<CoefficientProperty>>(module, "CoefficientProperty")
        .def(py::init([] { return CoefficientProperty{"", CffEngineValueType::Scalar, ""}; }))
        .def_property_readonly("name", [](CoefficientProperty const& p) { return p.name; })
        .def_property_readonly("type", [](CoefficientProperty const& p) { return p.type; })
        .def_property_readonly("dimension", [](CoefficientProperty const& p) { return p.dimension; })
        .def("__str__", [](CoefficientProperty const& p) { return p.name + " [" + p.dimension + "] "; })
        .def("__repr__", [](CoefficientProperty const& p) { return p.name + " [" + p.dimension + "] "; });
}

} // namespace

// Must run before register_Base_Coefficients: pybind11 looks up a base class at the moment a
// derived class is registered and throws, failing the import, if the base is still unknown. The
// same rule fixes the order inside this function, with plain traits before the input traits that
// derive from them.
void register_Core_Coefficients(py::module_& module) {
    // The Python enum is created and attached to the module only by finalize(), so the chain has
    // to end with it before anything reads the enum back from the module.
    kp::native_enum<CffEngineValueType>(module, "CffEngineValueType")
        .value("Scalar", CffEngineValueType::Scalar)
        .value("Vector", CffEngineValueType::Vector)
        .value("Matrix", CffEngineValueType::Matrix)
        .value("SymmetricTensor", CffEngineValueType::SymmetricTensor)
        .finalize();
    // Fetches the type by attribute name, which works only once finalize() above has put it on the
    // module.
    ostrel::set_enum_repr<CffEngineValueType>(module.attr("CffEngineValueType"));

    // Follows the enum because the "type" getter returns a CffEngineValueType. pybind11 writes
    // signature text while a method is being defined, and it shows the Python name only for types
    // it already knows.
    register_CoefficientProperty(module);

    // None of the trait classes gets an init, so a script cannot create one directly and meets
    // them only as bases of concrete functions. The shared_ptr holder lets Python and C++ own the
    // same object together. Scalar, vector and matrix have no common base here, which is what lets
    // overloads tell them apart.
    kp::class_<CffScalarVariableTrait, std::shared_ptr<CffScalarVariableTrait>>(module, "CffScalarVariableTrait");
    kp::class_<CffVectorVariableTrait, std::shared_ptr<CffVectorVariableTrait>>(module, "CffVectorVariableTrait");
    kp::class_<CffMatrixVariableTrait, std::shared_ptr<CffMatrixVariableTrait>>(module, "CffMatrixVariableTrait");
    // Naming the plain trait as base gives Python the same inheritance as C++. A CffConstantScalar
    // is a CffScalarVariableInputTrait and through it a CffScalarVariableTrait, so it fits
    // parameters of either type.
    kp::class_<CffScalarVariableInputTrait, CffScalarVariableTrait, std::shared_ptr<CffScalarVariableInputTrait>>(
        module, "CffScalarVariableInputTrait");
    kp::class_<CffVectorVariableInputTrait, CffVectorVariableTrait, std::shared_ptr<CffVectorVariableInputTrait>>(
        module, "CffVectorVariableInputTrait");
    kp::class_<CffMatrixVariableInputTrait, CffMatrixVariableTrait, std::shared_ptr<CffMatrixVariableInputTrait>>(
        module, "CffMatrixVariableInputTrait");

    using Manager = CoefficientFunctionManager;
    // There is no init, so scripts cannot construct a manager themselves. registerUserCff is
    // overloaded in C++, so each binding needs overload_cast to pick one address. At call time
    // pybind11 tries the three register_user entries in the order they are defined and takes the
    // first whose trait matches: a CffConstantVector fails the scalar entry and lands in the
    // vector one. The shared docstring sits on the first entry only.
    kp::class_<Manager, std::shared_ptr<Manager>>(module, "CoefficientFunctionManager", R"doc(
        CoefficientFunctionManager

        Manages scalar, vector, and matrix coefficient functions. Users can register
        their own coefficient functions and retrieve them by name.
        )doc")
        .def("register_user",
             py::overload_cast<std::string const&, std::shared_ptr<CffScalarVariableTrait> const&>(
                 &Manager::registerUserCff),
             py::arg("name"), kp::arg_obj("cff"), R"doc(
           Register a user-defined coefficient function.

           This method is overloaded to support scalar, vector, and matrix coefficient functions.

           Parameters
           ----------
           name : str
               Name of the coefficient function.
           cff : Union[CffScalarVariableTrait, CffVectorVariableTrait, CffMatrixVariableTrait]
               The coefficient function to register.
           )doc")
        .def("register_user",
             py::overload_cast<std::string const&, std::shared_ptr<CffVectorVariableTrait> const&>(
                 &Manager::registerUserCff),
             py::arg("name"), kp::arg_obj("cff"))
        .def("register_user",
             py::overload_cast<std::string const&, std::shared_ptr<CffMatrixVariableTrait> const&>(
                 &Manager::registerUserCff),
             py::arg("name"), kp::arg_obj("cff"))
        .def("list_functions", &Manager::listFunctions, R"doc(
           List all registered coefficient function names.

           Returns
           -------
           list of str
               Names of registered scalar, vector, and matrix coefficient functions.
           )doc");
    // Placed after the last def, so the class handed over already carries register_user and
    // list_functions.
    refuse_once_released<Manager>(module.attr("CoefficientFunctionManager"), "get_coefficient_manager");
}

namespace {

// Adds the one-argument form to a class object the caller has already created, which is why it
// takes the class by reference and not the module.
void register_CffConstantVector(kp::class_<CffConstantVector, CffVectorVariableInputTrait,
                                           std::shared_ptr<CffConstantVector>>& cls) {
    // py::sequence matches whatever supports Python's sequence protocol, such as a tuple, list or
    // numpy array. A set or a generator does not match, so the call ends in pybind11's usual
    // TypeError for having no fitting overload.
    cls.def(py::init([](py::sequence const& vec) {
                // Checked before any item is read, so a short input never reaches vec[2] and a
                // four-item input is refused instead of losing its last value. The error here is
                // ValueError, whereas to_cff_vector reports a wrong length as TypeError.
                if (py::len(vec) != 3) throw py::value_error("CffConstantVector: sequence must have length 3");
                // The cast accepts ints as well as floats, so (1, 0, -1) becomes 1.0, 0.0, -1.0.
                // An item that is not a number throws here, before a vector exists.
                double const x = py::cast<double>(vec[0]);
                double const y = py::cast<double>(vec[1]);
                double const z = py::cast<double>(vec[2]);
                return CffConstantVector(x, y, z);
            }),
            py::arg("vec"));
}

// Bound through a factory lambda instead of a plain py::init because the default delay depends on
// another argument, which a fixed default value cannot express.
void register_CffGaussianPulse(py::module_& module) {
    auto cls = kp::class_<CffGaussianPulse, CffScalarVariableInputTrait, std::shared_ptr<CffGaussianPulse>>(
        module, "CffGaussianPulse", R"doc(
CffGaussianPulse(amplitude, frequency, pulse_width, delay=4*pulse_width, phase=0.0)

Create a Gaussian-windowed cosine pulse scalar coefficient.

The expression used is:

$$f(t) = A \exp\!\left(-\frac{(t - t_d)^2}{\tau^2}\right) \cos\!\left(2\pi f (t - t_d) + \phi\right)$$

Parameters
----------
amplitude : float
    Peak amplitude $A$.
frequency : float
    Carrier frequency $f$ in Hz.
pulse_width : float
    Gaussian half-width $\tau$ in seconds.
delay : float, optional
    Time delay $t_d$ of the pulse peak in seconds. Default is
    $4 \tau$ so the pulse is essentially zero at $t = 0$.
phase : float, optional
    Phase shift $\phi$ in degrees. Default is 0.0.

Examples
--------
>>> CffGaussianPulse(1.0, 1.5e9, 1.0e-9)
>>> CffGaussianPulse(1.0, 1.5e9, 1.0e-9, delay=5.0e-9, phase=90.0)
)doc");
    // The delay arrives as std::optional, with None as its Python default. That conversion comes
    // from pybind11/stl.h, so the include is needed even though nothing names it.
    kp::def_factory(
        cls,
        [](double amplitude, double frequency, double pulse_width, std::optional<double> delay, double phase) {
            // value_or tests whether a delay was given, not whether it is zero, so an explicit
            // delay=0.0 is kept. With pulse_width 1.0e-9 and no delay the peak sits at 4.0e-9. By
            // the documented formula the envelope at t = 0 is then exp(-16), about 1.1e-7 of the
            // amplitude.
            return std::make_shared<CffGaussianPulse>(amplitude, frequency, pulse_width,
                                                      delay.value_or(4.0 * pulse_width), phase);
        },
        py::arg("amplitude"), py::arg("frequency"), py::arg("pulse_width"), py::arg("delay") = py::none(),
        py::arg("phase") = 0.0);
}

void register_CffCylindricalCoordinate(py::module_& module) {
    auto cls = kp::class_<CffCylindricalCoordinate, CffVectorVariableInputTrait,
                          std::shared_ptr<CffCylindricalCoordinate>>(module, "CffCylindricalCoordinate", R"doc(
CffCylindricalCoordinate(vec, translation=None, rotation=None)

Convert a vector expressed in a local cylindrical basis into a Cartesian world vector.

The child vector's components are read as (v_r, v_phi, v_z) in the cylindrical
basis at the query point, and the result is

    v_world = R · ( v_r · ê_r(φ) + v_phi · ê_φ(φ) + v_z · ê_z )

where φ is computed from the query point in the frame placed by (R, t).

Parameters
----------
vec : CffVectorVariableInputTrait
    Vector coefficient interpreted as (v_r, v_phi, v_z) in the local cylindrical basis.
translation : sequence of 3 floats, optional
    Origin of the cylindrical frame in world space. Defaults to zero.
rotation : 3x3 nested sequence of floats, optional
    Rotation aligning the local cylindrical axes with the world axes. Defaults
    to the identity (local z-axis = world z-axis).

Examples
--------
>>> # Axial Halbach magnetisation around world z: M(φ) = M_r [ sin(p φ) ê_r + cos(p φ) ê_z ]
>>> m_cyl = CffExpressionVector(
...     "var phi := atan2({Position}.Y, {Position}.X); [sin(2*phi), 0, cos(2*phi)]")
>>> M = CffCylindricalCoordinate(vec=m_cyl)
)doc");
    // translation and rotation are taken as untyped Python objects, so None and nested sequences
    // both reach the builder unconverted and a script may give either one without the other.
    kp::def_factory(
        cls,
        [](std::shared_ptr<CffVectorVariableInputTrait> const& vec, py::object const& translation,
           py::object const& rotation) {
            // Built before the coefficient, so if the placement arguments make this throw, no
            // coefficient is created.
            auto const transform = ostrel::Types::build_rigid_transform(translation, rotation);
            // The argument order differs from the Python signature: the C++ constructor takes the
            // transform first, while scripts pass vec first because it is the only required
            // argument. The child goes in as a shared pointer and is not cloned here.
            return std::make_shared<CffCylindricalCoordinate>(transform, vec);
        },
        kp::arg_obj("vec"), py::arg("translation") = py::none(), py::arg("rotation") = py::none());
}

} // namespace

// Every class here names a trait from register_Core_Coefficients as its base, so that function has
// to have run first.
void register_Base_Coefficients(py::module_& module) {
    // set_value changes the object in place. Because the holder is a shared_ptr, and to_cff_scalar
    // passes a bound object on without copying, C++ code holding that pointer sees the new value.
    // A bare number given to to_cff_scalar becomes a fresh constant that the script has no handle
    // on, so use this class when the value must change later.
    kp::class_<CffConstantScalar, CffScalarVariableInputTrait, std::shared_ptr<CffConstantScalar>>(
        module, "CffConstantScalar", R"doc(
CffConstantScalar(value)

Create a scalar coefficient that always returns a constant value.

Parameters
----------
value : float
    The constant scalar value to return.

Examples
--------
>>> CffConstantScalar(3.14)
)doc")
        .def(py::init<double>(), py::arg("value"))
        .def("get_value", &CffConstantScalar::getValue, R"doc(
Get the constant scalar value.

Returns
-------
float
    The constant value.
)doc")
        .def("set_value", &CffConstantScalar::setValue, py::arg("value"), R"doc(
Set a new constant scalar value.

Parameters
----------
value : float
    The new constant value to use.
)doc");

    // Kept in a local because the class is completed in several steps below: the component form,
    // the sequence form and the static constructors.
    auto vector = kp::class_<CffConstantVector, CffVectorVariableInputTrait, std::shared_ptr<CffConstantVector>>(
        module, "CffConstantVector", R"doc(
Create a three-dimensional vector coefficient with constant components.

Two construction forms are supported: pass the three components individually
``CffConstantVector(x, y, z)``, or pass a length-3 sequence
``CffConstantVector(vec)`` (tuple, list, numpy array, ...).

Parameters
----------
vec : collections.abc.Sequence of float
    Length-3 sequence of components (used by the sequence overload).

Examples
--------
>>> CffConstantVector(1.0, 0.0, -1.0)
>>> CffConstantVector((1.0, 0.0, -1.0))
)doc");
    // The two forms differ in argument count, so they do not compete: three numbers match this
    // one, and a single tuple falls through to the sequence form added next.
    vector.def(py::init<double, double, double>(), py::arg("x"), py::arg("y"), py::arg("z"));
    register_CffConstantVector(vector);
    // Assembles the docstring for the four static constructors, so they share one layout and
    // differ only in summary, value and example.
    auto const axis_doc = [](char const* summary, char const* value, char const* example) {
        return std::string("\n") + summary + "\n\nReturns\n-------\nCffConstantVector\n    A constant vector " + value +
               ".\n\nExamples\n--------\n>>> " + example + "\n";
    };
    // The strings are static so that the pointers taken with c_str() below stay valid after this
    // function returns. A local string would free its buffer at the end of the call.
    static std::string const zero_doc =
        axis_doc("Return a CffConstantVector with all components set to 0.", "[0.0, 0.0, 0.0]", "CffConstantVector.Zero()");
    static std::string const x_doc =
        axis_doc("Return a unit vector along the X axis.", "[1.0, 0.0, 0.0]", "CffConstantVector.X()");
    static std::string const y_doc =
        axis_doc("Return a unit vector along the Y axis.", "[0.0, 1.0, 0.0]", "CffConstantVector.Y()");
    static std::string const z_doc =
        axis_doc("Return a unit vector along the Z axis.", "[0.0, 0.0, 1.0]", "CffConstantVector.Z()");
    vector.def_static("Zero", &CffConstantVector::Zero, zero_doc.c_str())
        .def_static("X", &CffConstantVector::X, x_doc.c_str())
        .def_static("Y", &CffConstantVector::Y, y_doc.c_str())
        .def_static("Z", &CffConstantVector::Z, z_doc.c_str());

    // The diagonal comes first, then xy, xz, yz. As documented, (1.0, 2.0, 3.0, 0.1, 0.2, 0.3)
    // means the rows [1.0, 0.1, 0.2], [0.1, 2.0, 0.3] and [0.2, 0.3, 3.0]. Unlike the scalar and
    // vector constants, this class is registered directly under CffMatrixVariableTrait and not
    // under the input trait, so it fits the matrix form of register_user but not a parameter typed
    // CffMatrixVariableInputTrait.
    kp::class_<CffConstantMatrix, CffMatrixVariableTrait, std::shared_ptr<CffConstantMatrix>>(module,
                                                                                              "CffConstantMatrix", R"doc(
  CffConstantMatrix(xx, yy, zz, xy, xz, yz)

  Create a 3x3 symmetric matrix coefficient with constant entries.

  Parameters
  ----------
  xx : float
      Diagonal entry (0,0)
  yy : float
      Diagonal entry (1,1)
  zz : float
      Diagonal entry (2,2)
  xy : float
      Symmetric entry (0,1) and (1,0)
  xz : float
      Symmetric entry (0,2) and (2,0)
  yz : float
      Symmetric entry (1,2) and (2,1)

  Examples
  --------
  >>> CffConstantMatrix(1.0, 2.0, 3.0, 0.1, 0.2, 0.3)
  )doc")
        .def(py::init<double, double, double, double, double, double>(), py::arg("xx"), py::arg("yy"), py::arg("zz"),
             py::arg("xy"), py::arg("xz"), py::arg("yz"))
        .def_static("Isotropic", &CffConstantMatrix::Isotropic, py::arg("value"), R"doc(
  Create an isotropic matrix with the same value on the diagonal and zeros elsewhere.

  Parameters
  ----------
  value : float
      The value for all diagonal components.

  Returns
  -------
  CffConstantMatrix
      An isotropic matrix.
  )doc")
        .def_static("Diagonal", &CffConstantMatrix::Diagonal, py::arg("xx"), py::arg("yy"), py::arg("zz"), R"doc(
  Create a diagonal matrix with specified diagonal entries.

  Parameters
  ----------
  xx : float
      Diagonal entry (0,0)
  yy : float
      Diagonal entry (1,1)
  zz : float
      Diagonal entry (2,2)

  Returns
  -------
  CffConstantMatrix
      A diagonal matrix.
  )doc");

    // The constructor takes coefficient objects directly and does not go through to_cff_scalar,
    // which is why the example wraps its numbers in CffConstantScalar. Different kinds can be
    // mixed, for instance a CffSinusoidal for X and constants for Y and Z.
    kp::class_<CffVectorComponent, CffVectorVariableInputTrait, std::shared_ptr<CffVectorComponent>>(
        module, "CffVectorComponent", R"doc(
CffVectorComponent(cff_x, cff_y, cff_z)

Create a vector coefficient from scalar component coefficients.

Parameters
----------
cff_x : CffScalarVariableInputTrait
    Scalar coefficient for the X component.
cff_y : CffScalarVariableInputTrait
    Scalar coefficient for the Y component.
cff_z : CffScalarVariableInputTrait
    Scalar coefficient for the Z component.

Examples
--------
>>> x = CffConstantScalar(1.0)
>>> y = CffConstantScalar(0.0)
>>> z = CffConstantScalar(-1.0)
>>> CffVectorComponent(x, y, z)
)doc")
        .def(py::init<std::shared_ptr<CffScalarVariableInputTrait> const&,
                      std::shared_ptr<CffScalarVariableInputTrait> const&,
                      std::shared_ptr<CffScalarVariableInputTrait> const&>(),
             kp::arg_obj("cff_x"), kp::arg_obj("cff_y"), kp::arg_obj("cff_z"));

    // Both defaults are fixed numbers, so a plain py::init is enough here, unlike the Gaussian
    // pulse. By the documented formula, amplitude 1.0 with phase 90.0 starts at its peak, f(0) =
    // 1.0.
    kp::class_<CffSinusoidal, CffScalarVariableInputTrait, std::shared_ptr<CffSinusoidal>>(module, "CffSinusoidal", R"doc(
CffSinusoidal(amplitude, frequency=50.0, phase=0.0)

Create a sinusoidal scalar coefficient.

The expression used is:

$$f(t) = A \sin(2\pi f t + \phi)$$

Parameters
----------
amplitude : float
    Peak value.
frequency : float, optional
    Frequency in Hz. Default is 50.0.
phase : float, optional
    Phase shift in degrees. Default is 0.0.

Examples
--------
>>> CffSinusoidal(10.0)
>>> CffSinusoidal(1.0, frequency=60.0, phase=90.0)
)doc")
        .def(py::init<double, double, double>(), py::arg("amplitude"), py::arg("frequency") = 50.0,
             py::arg("phase") = 0.0);

    register_CffGaussianPulse(module);

    // pybind11/stl.h turns the Python lists into new std::vector objects, so editing a list
    // afterwards does not alter the table. Entries pair up by position: with times [0.0, 1.0] and
    // values [1.0, 2.0], linear interpolation gives 1.5 at t = 0.5.
    kp::class_<CffTimeTable, CffScalarVariableInputTrait, std::shared_ptr<CffTimeTable>>(module, "CffTimeTable", R"doc(
CffTimeTable(time, value)

Create a scalar coefficient from time-value pairs using linear interpolation.

Parameters
----------
time : list of float
    Time points.
value : list of float
    Corresponding values at each time point.

Examples
--------
>>> CffTimeTable([0.0, 1.0], [1.0, 2.0])
)doc")
        .def(py::init<std::vector<double> const&, std::vector<double> const&>(), py::arg("time"), py::arg("value"));

    // This is the class to_cff_scalar creates when it is given a plain string, so an argument
    // converted that way accepts "sqrt(2)" or CffExpressionScalar("sqrt(2)") alike.
    kp::class_<CffExpressionScalar, CffScalarVariableInputTrait, std::shared_ptr<CffExpressionScalar>>(
        module, "CffExpressionScalar", R"doc(
CffExpressionScalar(expression)

Create a scalar coefficient from a mathematical expression string.

Coefficient references use brace syntax ``{Name}``; spaces inside braces are
allowed (and required for multi-word coefficient names). Any registered scalar
user CFF is reachable; vector user CFFs may also be referenced, in which case a
component is extracted with the ``.X`` / ``.Y`` / ``.Z`` accessor (sugar for
``[0]`` / ``[1]`` / ``[2]``). Pure constants such as ``pi`` are bare identifiers,
without braces. Only referenced names are bound, so a long coefficient registry
costs nothing.

Parameters
----------
expression : str
    A valid mathematical expression.

Examples
--------
>>> CffExpressionScalar("sqrt(2)")
>>> CffExpressionScalar("sin(2 * pi * {Time})")
>>> CffExpressionScalar("{Position}.X^2 + {Position}.Y^2 + {Position}.Z^2")
)doc")
        .def(py::init<std::string const&>(), py::arg("expression"));

    // to_cff_vector refuses strings, so a vector expression has to be wrapped in this class
    // explicitly before it is passed to an argument converted that way. The scalar side has no
    // such need.
    kp::class_<CffExpressionVector, CffVectorVariableInputTrait, std::shared_ptr<CffExpressionVector>>(
        module, "CffExpressionVector", R"doc(
CffExpressionVector(expression)

Create a 3-component vector coefficient from a single mathematical expression
string. Supports inline vector literals `[a, b, c]`, vector arithmetic
(`+`, `-`, scalar multiplication), and the cross product `cross(A, B)`.

Coefficient references use brace syntax ``{Name}``; spaces inside braces are
allowed (and required for multi-word coefficient names). Any registered scalar
or vector user CFF is reachable; a component of a vector is extracted with the
``.X`` / ``.Y`` / ``.Z`` accessor. Pure constants such as ``pi`` are bare
identifiers, without braces. Only referenced names are bound, so a long
coefficient registry costs nothing.

Parameters
----------
expression : str
    A vector-valued expression.

Examples
--------
>>> CffExpressionVector("{Position} + [1, 1, 1]")
>>> CffExpressionVector("cross({Electric Current Density}, {Magnetic Flux Density})")
)doc")
        .def(py::init<std::string const&>(), py::arg("expression"));

    // Its vec argument takes any object registered under CffVectorVariableInputTrait, such as a
    // CffConstantVector, a CffVectorComponent, a CffExpressionVector or another
    // CffCylindricalCoordinate.
    register_CffCylindricalCoordinate(module);
}
