// Thermal model bindings: the submodule `thermal` with the conditions, the material and its property
// methods, the solver settings and the model.
#include "Python/Models/Thermal.hpp"
#include "Python/Models/SequenceItems.hpp"

#include "Base/Traits/Validators.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"
#include "Python/CoefficientConversion.hpp"
#include "Python/Registration.hpp"

#include <pybind11/stl.h>

// Builds the Python submodule `thermal` and the conversions that let a script give plain values
// where C++ wants objects. Three functions turn a number, a table or a coefficient into a property
// method, and the material's factory runs them; the condition factories do the like for scalar
// coefficients through to_cff_scalar. The entry point at the end registers conditions, materials,
// solver and model in that order, since the model's methods take or return types from the earlier
// steps. Conversion comes before the C++ object is built, so a refused value leaves nothing half
// made.
OSTREL_PY_NATIVE_ENUM(ostrel::Models::Thermal::LinearizationType, "LinearizationType")
OSTREL_PY_NATIVE_ENUM(ostrel::Models::Thermal::RelaxationType, "RelaxationType")

namespace py = pybind11;
namespace kp = ostrel::py;

namespace ostrel::Models::Thermal {

namespace {
// Tests the Python type, not whether the value could be converted, so the string "400" is refused.
// Subclasses pass too: True counts as an int and later becomes 1.0, and numpy.float64 passes
// because it derives from float, whereas numpy.float32 does not.
bool isNumber(pybind11::handle value) {
    return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr());
}
} // namespace

// Turns what a script gave for the conductivity into a method object by trying the accepted types
// in turn; the first match returns. With 400 the trait test fails, the number test succeeds, and a
// ThermalConductivityMethodConstant is built from 400.0. None matches no branch and ends in the
// TypeError.
std::shared_ptr<ThermalConductivityMethodTrait> to_thermal_conductivity_method(pybind11::handle value) {
    using namespace ostrel::Common;
    // A ready-made method is passed through, not copied: the result shares ownership with the
    // Python object, so one method given to two materials hands both the same object.
    if (pybind11::isinstance<ThermalConductivityMethodTrait>(value))
        return value.cast<std::shared_ptr<ThermalConductivityMethodTrait>>();
    // The cast takes an int as well as a float; an int too large for a double makes it throw.
    if (isNumber(value)) return std::make_shared<ThermalConductivityMethodConstant>(value.cast<double>());
    if (pybind11::isinstance<LinearTemperatureCoefficient>(value))
        return std::make_shared<ThermalConductivityMethodLinearTemperatureCoefficient>(
            value.cast<LinearTemperatureCoefficient const&>());
    // The type is tested before the cast because a failed cast raises pybind11's cast_error, a
    // RuntimeError in Python, in place of the message below that lists the accepted types.
    if (pybind11::isinstance<TemperatureTable>(value))
        return std::make_shared<ThermalConductivityMethodTemperatureTable>(
            value.cast<TemperatureTable const&>());
    throw pybind11::type_error("Expected ThermalConductivityMethodTrait | TemperatureTable | "
                               "LinearTemperatureCoefficient | float | int");
}

// Same scheme as to_thermal_conductivity_method, with the number tested last: 385 falls through
// three tests and becomes a constant built from 385.0.
std::shared_ptr<SpecificHeatCapacityMethodTrait> to_specific_heat_capacity_method(pybind11::handle value) {
    using namespace ostrel::Common;
    if (pybind11::isinstance<SpecificHeatCapacityMethodTrait>(value))
        return value.cast<std::shared_ptr<SpecificHeatCapacityMethodTrait>>();
    // The materials step registers no Python class for the method made here, so a script obtains
    // it by passing the coefficient itself.
    if (pybind11::isinstance<LinearTemperatureCoefficient>(value))
        return std::make_shared<SpecificHeatCapacityMethodLinearTemperatureCoefficient>(
            value.cast<LinearTemperatureCoefficient const&>());
    if (pybind11::isinstance<TemperatureTable>(value))
        return std::make_shared<SpecificHeatCapacityPropertyMethodTemperatureTable>(
            value.cast<TemperatureTable const&>());
    if (isNumber(value))
        return std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(value.cast<double>());
    throw pybind11::type_error("Expected SpecificHeatCapacityMethodTrait | TemperatureTable | float | int");
}

// Density has two accepted forms, a method object or a number. A TemperatureTable, which the other
// two properties take, ends in the TypeError here.
std::shared_ptr<DensityMethodTrait> to_density_method(pybind11::handle value) {
    if (pybind11::isinstance<DensityMethodTrait>(value))
        return value.cast<std::shared_ptr<DensityMethodTrait>>();
    if (isNumber(value)) return std::make_shared<DensityMethodConstant>(value.cast<double>());
    throw pybind11::type_error("Expected DensityMethodTrait | float | int");
}

} // namespace ostrel::Models::Thermal

// The file's own names stay in a namespace of their own: the module's sources are compiled
// in batches (see DEVELOPERS.md), where the using-directives and helpers of one file would
// otherwise meet those of the next.
namespace thermal_bindings {

namespace {

using namespace ostrel::Models::Thermal;
using ThermalMatchingInterface = ostrel::Models::Thermal::MatchingInterfaceCondition;

using ostrel::bindings::itemsOf;

// Adds get_name to a class handle. Condition has to be named by the caller since no argument has
// that type, while Cls is deduced from the handle. pybind11 copies the docstring during def, so a
// temporary doc may be destroyed once this returns.
template <class Condition, class Cls>
void def_name(Cls& cls, std::string const& doc) {
    cls.def(
        "get_name", [](Condition const& c) { return std::string(c.getName()); }, doc.c_str());
}

// Adds get_marker. The lambda's explicit return type matters: without it the type would be deduced
// as Marker by value and Python would get a copy. With it and reference_internal, Python sees the
// condition's own marker, and the condition stays alive as long as that marker object does.
template <class Condition, class Cls>
void def_marker(Cls& cls, std::string const& doc) {
    cls.def(
        "get_marker", [](Condition const& c) -> Marker const& { return c.getMarker(); },
        py::return_value_policy::reference_internal, doc.c_str());
}

// Adds both accessors with docstrings built from className: "MushyZoneCondition" gives "Return the
// name of the MushyZoneCondition." The numpyName flag appends a Returns section to the text of
// get_name and leaves that of get_marker alone. Condition must have a getMarker, so the matching
// interface, with its two markers, calls def_name alone.
template <class Condition, class Cls>
void def_accessors(Cls& cls, char const* className, bool numpyName = false) {
    def_marker<Condition>(cls, std::string("Return the marker of the ") + className + ".");
    def_name<Condition>(cls,
                        std::string("Return the name of the ") + className + "." +
                            (numpyName ? "\n\nReturns\n-------\nstr\n    The name of the condition.\n" : ""));
}

// Registers the base trait first, then its conditions, since pybind11 rejects a class whose base
// it does not know. Conditions with scalar coefficients get a factory that converts Python values;
// those with just markers or plain numbers bind their C++ constructor directly.
void register_SolidThermal_Conditions(py::module_& thermal) {
    kp::class_<TemperatureConditionTrait, std::shared_ptr<TemperatureConditionTrait>>(
        thermal, "TemperatureConditionTrait");

    // The handle stays in a variable, here and for the later conditions, because the constructor
    // and the accessors are added by separate calls that need it.
    auto temperature =
        kp::class_<TemperatureCondition, TemperatureConditionTrait, std::shared_ptr<TemperatureCondition>>(
            thermal, "TemperatureCondition", R"doc(
Temperature condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary or volume
temperature : CffScalarVariableTrait or float
    Temperature coefficient
)doc");
    // The value comes in as a generic py::object so that one constructor serves floats and
    // coefficient objects. TemperatureCondition("wall", marker, 293.15) and the same call with a
    // coefficient object both go through this lambda.
    kp::def_factory(
        temperature,
        [](std::string const& name, Marker const& marker, py::object const& value) {
            return std::make_shared<TemperatureCondition>(name, marker, ostrel::to_cff_scalar(value, false));
        },
        py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("temperature"));
    def_accessors<TemperatureCondition>(temperature, "TemperatureCondition", true);

    auto adiabatic =
        kp::class_<AdiabaticBoundaryCondition, TemperatureConditionTrait,
                   std::shared_ptr<AdiabaticBoundaryCondition>>(thermal, "AdiabaticBoundaryCondition", R"doc(
Adiabatic boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
)doc");
    // No coefficient is involved, so the constructor needs no factory.
    adiabatic.def(py::init<std::string, Marker const&>(), py::arg("name"), kp::arg_obj("marker"));
    def_accessors<AdiabaticBoundaryCondition>(adiabatic, "AdiabaticBoundaryCondition");

    auto convection =
        kp::class_<ConvectionBoundaryCondition, TemperatureConditionTrait,
                   std::shared_ptr<ConvectionBoundaryCondition>>(thermal, "ConvectionBoundaryCondition",
                                                                 R"doc(
Convection boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
convection_efficiency : CffScalarVariableTrait or float
    Convection efficiency (h)
temperature_medium : CffScalarVariableTrait or float
    Temperature of contacting medium (T_amb)
)doc");
    // Both coefficients arrive as py::object, which the compiler cannot tell apart. The lambda's
    // parameters, the argument names and the arguments of make_shared must keep one order, or h
    // and the medium's temperature trade places without an error.
    kp::def_factory(
        convection,
        [](std::string const& name, Marker const& marker, py::object const& h, py::object const& medium) {
            // Two statements fix the order of conversion. With both calls inside make_shared, C++
            // would leave the order open, and for two bad arguments it would be uncertain which
            // error the script sees.
            auto efficiency = ostrel::to_cff_scalar(h, false);
            auto temperatureMedium = ostrel::to_cff_scalar(medium, false);
            return std::make_shared<ConvectionBoundaryCondition>(name, marker, efficiency, temperatureMedium);
        },
        py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("convection_efficiency"),
        kp::arg_obj("temperature_medium"));
    def_accessors<ConvectionBoundaryCondition>(convection, "ConvectionBoundaryCondition");

    auto flux =
        kp::class_<HeatFluxBoundaryCondition, TemperatureConditionTrait,
                   std::shared_ptr<HeatFluxBoundaryCondition>>(thermal, "HeatFluxBoundaryCondition", R"doc(
Heat flux boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
normal_heat_flux : CffScalarVariableTrait or float
    Normal heat flux coefficient q_n
normal_heat_flux_linearization : CffScalarVariableTrait or float, optional
    Optional Jacobian coefficient dq_n/dT for Newton linearization
)doc");
    // The linearization alone is declared with kp::arg_none, in line with its optional place in
    // the docstring.
    kp::def_factory(
        flux,
        [](std::string const& name, Marker const& marker, py::object const& q, py::object const& dq) {
            auto normal = ostrel::to_cff_scalar(q, false);
            // The second argument is true here, while it is false for the flux above and for the
            // coefficients of the other conditions. It goes with kp::arg_none below, so the two
            // have to be changed together.
            auto linearization = ostrel::to_cff_scalar(dq, true);
            return std::make_shared<HeatFluxBoundaryCondition>(name, marker, normal, linearization);
        },
        py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("normal_heat_flux"),
        kp::arg_none("normal_heat_flux_linearization"));
    def_accessors<HeatFluxBoundaryCondition>(flux, "HeatFluxBoundaryCondition");

    auto radiation =
        kp::class_<RadiationBoundaryCondition, TemperatureConditionTrait,
                   std::shared_ptr<RadiationBoundaryCondition>>(thermal, "RadiationBoundaryCondition", R"doc(
Radiation boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
emissivity : CffScalarVariableTrait or float
    Emissivity
ambient_temperature : CffScalarVariableTrait or float
    Ambient temperature
)doc");
    // As for convection, two untyped objects have to keep the same order in the lambda, the
    // argument names and the constructor call.
    kp::def_factory(
        radiation,
        [](std::string const& name, Marker const& marker, py::object const& e, py::object const& ambient) {
            // Emissivity is converted first, so if both values are bad, its error is the one
            // raised.
            auto emissivity = ostrel::to_cff_scalar(e, false);
            auto ambientTemperature = ostrel::to_cff_scalar(ambient, false);
            return std::make_shared<RadiationBoundaryCondition>(name, marker, emissivity, ambientTemperature);
        },
        py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("emissivity"),
        kp::arg_obj("ambient_temperature"));
    def_accessors<RadiationBoundaryCondition>(radiation, "RadiationBoundaryCondition");

    auto source =
        kp::class_<VolumetricHeatSourceCondition, TemperatureConditionTrait,
                   std::shared_ptr<VolumetricHeatSourceCondition>>(thermal, "VolumetricHeatSourceCondition",
                                                                   R"doc(
Volumetric heat source condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the volume
heat_power_density : CffScalarVariableTrait or float
    Heat power density coefficient
)doc");
    kp::def_factory(
        source,
        [](std::string const& name, Marker const& marker, py::object const& f) {
            // With a single conversion there is no order to fix, so it is done inside the call.
            // Arguments are evaluated before make_shared runs, so a conversion that throws still
            // leaves no condition behind.
            return std::make_shared<VolumetricHeatSourceCondition>(name, marker,
                                                                   ostrel::to_cff_scalar(f, false));
        },
        py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("heat_power_density"));
    // The true asks for the longer get_name text with its Returns section, as for
    // TemperatureCondition.
    def_accessors<VolumetricHeatSourceCondition>(source, "VolumetricHeatSourceCondition", true);

    auto mushy =
        kp::class_<MushyZoneCondition, TemperatureConditionTrait, std::shared_ptr<MushyZoneCondition>>(
            thermal, "MushyZoneCondition", R"doc(
Mushy zone latent heat storage condition (enthalpy form).

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the volume
latent_heat : float
    Latent heat L
temperature_solidus : float
    Solidus temperature
temperature_liquidus : float
    Liquidus temperature
)doc");
    // Three doubles in a row: the names pair with the py::init types by position, so a swap here
    // would compile and mislabel the values. Given by position, 2.6e5, 830.0, 890.0 means a latent
    // heat of 2.6e5, a solidus of 830 and a liquidus of 890.
    mushy.def(py::init<std::string, Marker const&, double, double, double>(), py::arg("name"),
              kp::arg_obj("marker"), py::arg("latent_heat"), py::arg("temperature_solidus"),
              py::arg("temperature_liquidus"));
    def_accessors<MushyZoneCondition>(mushy, "MushyZoneCondition");

    // The alias spells out the thermal namespace, so this cannot be mixed up with a class of the
    // same name elsewhere; Python sees it as MatchingInterfaceCondition.
    auto matching =
        kp::class_<ThermalMatchingInterface, TemperatureConditionTrait,
                   std::shared_ptr<ThermalMatchingInterface>>(thermal, "MatchingInterfaceCondition", R"doc(
Thermal matching interface condition.

Stitches the temperature DOFs of two geometrically coincident boundaries, so that the temperature is
continuous across the interface. Both markers must be boundary markers, not interior interfaces, and
each must be a boundary of its own body so that the meshes carry independent degrees of freedom that
can be matched.

Parameters
----------
name : str
    Name of the condition
marker0 : Marker
    Boundary marker on the first body's side of the interface
marker1 : Marker
    Boundary marker on the second body's side of the interface, geometrically coincident with marker0
)doc");
    // Both markers have the same type, so their order is kept by position alone: the first goes
    // with marker0, the second with marker1.
    matching.def(py::init<std::string, Marker const&, Marker const&>(), py::arg("name"),
                 kp::arg_obj("marker0"), kp::arg_obj("marker1"));
    // There is no single marker to return, so get_marker is left out and def_accessors is not
    // used.
    def_name<ThermalMatchingInterface>(matching, "Return the name of the MatchingInterfaceCondition.");
}

// Registers three families of property methods, each trait ahead of its classes, and then the
// material that takes one method from each family.
void register_SolidThermal_Materials(py::module_& thermal) {
    using ostrel::Common::LinearTemperatureCoefficient;
    using ostrel::Common::TemperatureTable;
    kp::class_<ThermalConductivityMethodTrait, std::shared_ptr<ThermalConductivityMethodTrait>>(
        thermal, "ThermalConductivityMethodTrait");
    // An explicit ThermalConductivityMethodConstant(400.0) and the bare number 400.0 lead to the
    // same kind of method in the material: the converter passes the first through and builds the
    // second.
    kp::class_<ThermalConductivityMethodConstant, ThermalConductivityMethodTrait,
               std::shared_ptr<ThermalConductivityMethodConstant>>(thermal,
                                                                   "ThermalConductivityMethodConstant", R"doc(
Constant thermal conductivity method.

Parameters
----------
conductivity_value : float
    Thermal conductivity value.
)doc")
        .def(py::init<double>(), py::arg("conductivity_value"));
    // LinearTemperatureCoefficient is not registered in this function. pybind11 looks the type up
    // when a call converts the argument, so it must be known by then.
    kp::class_<ThermalConductivityMethodLinearTemperatureCoefficient, ThermalConductivityMethodTrait,
               std::shared_ptr<ThermalConductivityMethodLinearTemperatureCoefficient>>(
        thermal, "ThermalConductivityMethodLinearTemperatureCoefficient", R"doc(
Thermal conductivity method using a linear temperature coefficient.

Parameters
----------
linear_temperature_coefficient : LinearTemperatureCoefficient
    Linear temperature coefficient.
)doc")
        .def(py::init<LinearTemperatureCoefficient const&>(), kp::arg_obj("linear_temperature_coefficient"));
    kp::class_<ThermalConductivityMethodTemperatureTable, ThermalConductivityMethodTrait,
               std::shared_ptr<ThermalConductivityMethodTemperatureTable>>(
        thermal, "ThermalConductivityMethodTemperatureTable", R"doc(
Thermal conductivity method from a temperature/conductivity table.

Parameters
----------
temperature_table : TemperatureTable
    Temperature and thermal conductivity values.
)doc")
        .def(py::init<TemperatureTable const&>(), kp::arg_obj("temperature_table"));

    // Like the other traits it has no bound constructor. It gives the converter a common type by
    // which isinstance recognises a ready-made method of this family.
    kp::class_<SpecificHeatCapacityMethodTrait, std::shared_ptr<SpecificHeatCapacityMethodTrait>>(
        thermal, "SpecificHeatCapacityMethodTrait");
    kp::class_<SpecificHeatCapacityPropertyMethodConstant, SpecificHeatCapacityMethodTrait,
               std::shared_ptr<SpecificHeatCapacityPropertyMethodConstant>>(
        thermal, "SpecificHeatCapacityPropertyMethodConstant", R"doc(
Constant specific heat capacity method.

Parameters
----------
heat_capacity : float
    Heat capacity value.
)doc")
        .def(py::init<double>(), py::arg("heat_capacity"));
    // Takes the same TemperatureTable type as the conductivity method, so the table itself does
    // not say which property its values stand for; the method class, or the material argument it
    // is given to, decides that.
    kp::class_<SpecificHeatCapacityPropertyMethodTemperatureTable, SpecificHeatCapacityMethodTrait,
               std::shared_ptr<SpecificHeatCapacityPropertyMethodTemperatureTable>>(
        thermal, "SpecificHeatCapacityPropertyMethodTemperatureTable", R"doc(
Specific heat capacity method from a temperature/capacity table.

Parameters
----------
temperature_table : TemperatureTable
    Temperature and heat capacity values.
)doc")
        .def(py::init<TemperatureTable const&>(), kp::arg_obj("temperature_table"));

    // The density family has one class under its trait, the same one that to_density_method builds
    // from a number.
    kp::class_<DensityMethodTrait, std::shared_ptr<DensityMethodTrait>>(thermal, "DensityMethodTrait");
    kp::class_<DensityMethodConstant, DensityMethodTrait, std::shared_ptr<DensityMethodConstant>>(
        thermal, "DensityMethodConstant", R"doc(
Constant density method.

Parameters
----------
density : float
    Density value.
)doc")
        .def(py::init<double>(), py::arg("density"));

    // The type that the model's add_material and add_materials accept, registered ahead of
    // SolidTemperatureMaterial, which derives from it.
    kp::class_<TemperatureMaterialTrait, std::shared_ptr<TemperatureMaterialTrait>>(
        thermal, "TemperatureMaterialTrait");
    auto material =
        kp::class_<SolidTemperatureMaterial, TemperatureMaterialTrait,
                   std::shared_ptr<SolidTemperatureMaterial>>(thermal, "SolidTemperatureMaterial", R"doc(
Solid temperature material.

Parameters
----------
name : str
    Name of the material.
marker : Marker
    Marker of the volume.
thermal_conductivity : ThermalConductivityMethodTrait or float
    Thermal conductivity method or constant value.
specific_heat_capacity : SpecificHeatCapacityMethodTrait or float
    Specific heat capacity method or constant value.
density : DensityMethodTrait or float
    Density method or constant value.
)doc");
    // The three properties come in as py::object and go on as method objects. With k = 400, cp =
    // 385.0 and a DensityMethodConstant, two new constants are built from 400.0 and 385.0, and the
    // density object is used as it is.
    kp::def_factory(
        material,
        [](std::string const& name, Marker const& marker, py::object const& k, py::object const& cp,
           py::object const& rho) {
            // Hands a conversion to namingMaterial together with the class name and the material's
            // name. Passing a callable instead of a finished value lets the conversion run inside
            // that function, where the name is at hand if it fails. The parameter is auto because
            // the three lambdas below have different types.
            auto const named = [&name](auto make) {
                return ostrel::Validators::namingMaterial("SolidTemperatureMaterial", name, make);
            };
            // Separate statements keep the order conductivity, capacity, density, so with several
            // bad values the first of these is reported. Nothing is built until the three have
            // succeeded.
            auto conductivity = named([&] { return to_thermal_conductivity_method(k); });
            auto capacity = named([&] { return to_specific_heat_capacity_method(cp); });
            auto density = named([&] { return to_density_method(rho); });
            return std::make_shared<SolidTemperatureMaterial>(name, marker, conductivity, capacity, density);
        },
        py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("thermal_conductivity"),
        kp::arg_obj("specific_heat_capacity"), kp::arg_obj("density"));
    material.def(
        "get_name", [](SolidTemperatureMaterial const& m) { return std::string(m.getName()); },
        "Return the name of the SolidTemperatureMaterial.");
    // Returns a copy, unlike the conditions' get_marker, so the Python Marker does not depend on
    // the material's lifetime and needs no return policy.
    material.def(
        "get_marker", [](SolidTemperatureMaterial const& m) { return Marker(m.getMarker()); },
        "Return the marker of the SolidTemperatureMaterial.");
}

// Registers the two enums ahead of the solver class, so that they are known when the setters and
// getters using them are bound.
void register_SolidThermal_Solver(py::module_& thermal) {
    // finalize ends the chain and returns the finished Python enum. An enumerator added in C++
    // needs a value line here too, or Python has no name for it.
    py::object linearization = kp::native_enum<LinearizationType>(thermal, "LinearizationType")
                                   .value("Symmetric", LinearizationType::Symmetric)
                                   .value("Unsymmetric", LinearizationType::Unsymmetric)
                                   .finalize();
    // Takes the finished enum object, so it has to follow finalize.
    kp::set_enum_repr<LinearizationType>(linearization);
    py::object relaxation = kp::native_enum<RelaxationType>(thermal, "RelaxationType")
                                .value("Constant", RelaxationType::Constant)
                                .value("Aitken", RelaxationType::Aitken)
                                .finalize();
    kp::set_enum_repr<RelaxationType>(relaxation);

    using ostrel::ImplicitSolverTrait;
    // With the default constructor bound, a script can make a solver on its own, but that object
    // belongs to no model; a model hands out its own through get_solver.
    kp::class_<SolidTemperatureSolver, std::shared_ptr<SolidTemperatureSolver>>(thermal,
                                                                                "SolidTemperatureSolver")
        .def(py::init<>())
        .def(
            "set_iteration_number",
            [](SolidTemperatureSolver& s, int n) {
                // The cast makes the lookup start in ImplicitSolverTrait, so a member of the same
                // name in SolidTemperatureSolver would not hide it; a virtual override would still
                // be called. The parameter is an int, so pybind11 refuses a float such as 500.0
                // with a TypeError.
                static_cast<ImplicitSolverTrait&>(s).setIterationNumber(n);
            },
            py::arg("iteration_number"),
            "Set the maximum number of iterations of the linear solver. Default 500.")
        .def(
            "set_relative_tolerance",
            [](SolidTemperatureSolver& s, double t) {
                // A double parameter takes a Python int as well, so 0 arrives as 0.0; the value is
                // passed on unchanged.
                static_cast<ImplicitSolverTrait&>(s).setRelativeTolerance(t);
            },
            py::arg("relative_tolerance"), "Set the relative tolerance of the linear solver. Default 1e-10.")
        .def(
            "set_absolute_tolerance",
            [](SolidTemperatureSolver& s, double t) {
                static_cast<ImplicitSolverTrait&>(s).setAbsoluteTolerance(t);
            },
            py::arg("absolute_tolerance"), "Set the absolute tolerance of the linear solver. Default 1e-12.")
        .def(
            "set_verbose",
            [](SolidTemperatureSolver& s, bool v) { static_cast<ImplicitSolverTrait&>(s).setVerbose(v); },
            kp::arg_bool("verbose"), "Set the verbosity level")
        .def(
            "set_under_relaxation_factor",
            [](SolidTemperatureSolver& s, double f) {
                // The factor goes to the base trait, whereas set_relaxation_type below goes to
                // SolidTemperatureSolver itself, so the factor and the relaxation type are set by
                // separate calls.
                static_cast<ImplicitSolverTrait&>(s).setUnderrelaxationFactor(f);
            },
            py::arg("under_relaxation_factor"),
            "Set the under relaxation factor. Default 1.0 (no under-relaxation).")
        .def(
            "set_frozen",
            [](SolidTemperatureSolver& s, bool f) { static_cast<ImplicitSolverTrait&>(s).setFrozen(f); },
            kp::arg_bool("is_frozen"), "Set the solver to frozen state")
        .def("set_linearization_type", &SolidTemperatureSolver::setLinearizationType,
             py::arg("linearization_type"),
             "Set the conductivity linearization: Symmetric (default, SPD/PCG) or Unsymmetric (consistent "
             "tangent).")
        .def("get_linearization_type", &SolidTemperatureSolver::getLinearizationType)
        .def("set_relaxation_type", &SolidTemperatureSolver::setRelaxationType, py::arg("relaxation_type"),
             "Set the coupling under-relaxation: Constant (default, fixed factor) or Aitken (adaptive).")
        .def("get_relaxation_type", &SolidTemperatureSolver::getRelaxationType);
}

// Registers the model. Its solver, marker and initial condition are returned as references tied to
// the model: model.get_solver().set_verbose(True) acts on the model's own solver, and the model
// stays alive while Python holds one of them.
void register_SolidThermal_Model(py::module_& thermal) {
    // The default marker is made once, when the constructor is registered, and pybind11 keeps it
    // as a Python object for calls that omit the argument. Marker and ModelTrait must therefore be
    // registered before this runs.
    kp::class_<SolidTemperatureModel, ModelTrait, std::shared_ptr<SolidTemperatureModel>>(
        thermal, "SolidTemperatureModel", R"doc(
Solid temperature model.

Heat conduction ρ c_p ∂T/∂t = ∇·(k ∇T) + sources, steady or transient (backward Euler), one Newton
step per iteration. It publishes "Temperature", "Density", "Thermal Conductivity" and "Specific Heat
Capacity".

Coupling: the model takes the "Ohmic Heating" of every magnetic model of the simulation
(TimeHarmonicMagneticModel, TimeDomainMagneticModel) as a heat source over its region by itself; the
run logs each such source at INFO when the model starts. Do not add that heat again with a
VolumetricHeatSourceCondition (the run warns when one reads "Ohmic Heating"). Its "Temperature" is
the temperature that temperature-dependent materials of the other models read. In each iteration a
model runs after the models whose output it reads; models that read each other (a temperature-
dependent conductivity heated by its own losses) need more iterations, which the run says in a
WARNING.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    The order of the polynomial functions used to approximate the solution within each finite element.
)doc")
        .def(py::init<Marker const&, int>(), kp::arg_obj("marker") = Marker(Where::Volume, true),
             py::arg("order") = 1)
        .def(
            "get_solver",
            [](SolidTemperatureModel const& m) -> SolidTemperatureSolver& { return m.getSolver(); },
            py::return_value_policy::reference_internal, "Get the solver")
        .def(
            "add_material",
            [](SolidTemperatureModel& m, std::shared_ptr<TemperatureMaterialTrait> const& material) {
                // Handed over as a shared_ptr, so the material outlives the script's variable for
                // as long as the model holds it.
                m.addMaterial(material);
            },
            kp::arg_obj("material"))
        .def(
            "add_materials",
            [](SolidTemperatureModel& m, py::object const& materials) {
                // itemsOf finishes before addMaterials is entered: for [copper, None] the
                // TypeError comes while copper is still in the temporary vector, and the model is
                // unchanged. Lists and tuples work; a generator is not a sequence and is refused.
                m.addMaterials(itemsOf<TemperatureMaterialTrait>(materials, "TemperatureMaterialTrait"));
            },
            kp::arg_obj("materials"), "Add multiple temperature materials")
        .def(
            "add_condition",
            [](SolidTemperatureModel& m, std::shared_ptr<TemperatureConditionTrait> const& condition) {
                // A condition of another submodule, such as structural's
                // TractionBoundaryCondition, does not derive from TemperatureConditionTrait, so
                // pybind11 refuses it before the lambda runs.
                m.addCondition(condition);
            },
            kp::arg_obj("condition"))
        .def(
            "add_conditions",
            [](SolidTemperatureModel& m, py::object const& conditions) {
                // The template argument decides which class the items must have, while the string
                // is just text for the error message, so the two have to be kept in step.
                m.addConditions(itemsOf<TemperatureConditionTrait>(conditions, "TemperatureConditionTrait"));
            },
            kp::arg_obj("conditions"), "Add multiple temperature conditions")
        .def(
            "clear_conditions", [](SolidTemperatureModel& m) { m.clearConditions(); }, "Clear all conditions")
        .def(
            "clear_materials", [](SolidTemperatureModel& m) { m.clearMaterials(); }, "Clear all materials")
        .def(
            "get_materials", [](SolidTemperatureModel const& m) { return m.getMaterials(); },
            "Return the temperature materials")
        .def(
            "get_conditions", [](SolidTemperatureModel const& m) { return m.getConditions(); },
            "Return the temperature conditions")
        .def(
            "get_marker", [](SolidTemperatureModel const& m) -> Marker const& { return m.getMarker(); },
            py::return_value_policy::reference_internal, "Return the marker of the SolidTemperatureModel.")
        .def(
            "get_initial_condition",
            [](SolidTemperatureModel const& m) -> ostrel::Base::Initialization::InitialCondition& {
                // The spelled-out return type keeps this a reference. Without it a copy would be
                // returned, and what a script sets on the result would not reach the model.
                return m.getInitialCondition();
            },
            py::return_value_policy::reference_internal,
            "Return the initial condition of the temperature model");
}

} // namespace

void register_SolidThermal(pybind11::module_& module) {
    auto thermal = module.def_submodule("thermal");
    // Conditions and materials do not use each other's types, but both go before the model, whose
    // generated signatures would otherwise show C++ type names in place of the Python ones.
    register_SolidThermal_Conditions(thermal);
    register_SolidThermal_Materials(thermal);
    // Registers the class that the model's get_solver returns; without it that call could not
    // convert its result.
    register_SolidThermal_Solver(thermal);
    register_SolidThermal_Model(thermal);
}

} // namespace thermal_bindings

void register_SolidThermal(pybind11::module_& module) {
    // Without the namespace this call would resolve to the enclosing global function and recurse
    // without end.
    thermal_bindings::register_SolidThermal(module);
}
