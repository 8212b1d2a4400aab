// Passive-scalar bindings: submodule `models.passive_scalar` with the time integration types, the
// conditions, the material and its diffusivity method, and the model.
#include "Models/PassiveScalar/PassiveScalarModel.hpp"
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"
#include "Models/PassiveScalar/materials/PassiveScalarMaterial.hpp"
#include "Python/Models/SequenceItems.hpp"
#include "Python/Registration.hpp"

#include <pybind11/stl.h>

#include <fmt/format.h>

// Builds the Python side of the passive-scalar model inside a submodule that the entry function at
// the end creates and hands to four registration steps. The steps run in dependency order: the
// enum first, then conditions and materials, then the model, whose constructor defaults and method
// signatures use what came before. Python builds conditions and materials either from coefficient
// objects or through a `Constant` factory taking plain numbers, then hands them to the model. The
// classes are held by `std::shared_ptr`, so Python and C++ can share one object.
OSTREL_PY_NATIVE_ENUM(ostrel::Models::PassiveScalar::TimeIntegrationType, "TimeIntegrationType")

namespace py = pybind11;
namespace kp = ostrel::py;

// The file's own names stay in a namespace of their own: the module's sources are compiled
// in batches (see DEVELOPERS.md), where the using-directives and helpers of one file would
// otherwise meet those of the next.
namespace passive_scalar_bindings {

namespace {

using namespace ostrel::Models::PassiveScalar;
using ostrel::bindings::itemsOf;

// Adds the two read accessors to a condition class that is already bound. `Bound` is given
// explicitly by the caller because it cannot be deduced from `Cls`, and it has to be the C++ type
// behind `cls` for the lambdas to receive the right object.
template <class Bound, class Cls>
void def_accessors(Cls& cls, char const* className) {
    // The explicit `-> Marker const&` keeps the lambda from returning a copy, and
    // `reference_internal` keeps the owning condition alive as long as Python holds the marker.
    // The concatenated docstring is a temporary that lasts until the end of this call, which
    // suffices because pybind11 copies docstrings.
    cls.def(
        "get_marker", [](Bound const& b) -> Marker const& { return b.getMarker(); },
        py::return_value_policy::reference_internal,
        (std::string("Return the marker of the ") + className + ".").c_str());
    // Wrapping the result in `std::string` gives Python a `str` of its own, independent of the
    // storage or exact return type of `getName()`.
    cls.def(
        "get_name", [](Bound const& b) { return std::string(b.getName()); },
        (std::string("Return the name of the ") + className +
         ".\n\nReturns\n-------\nstr\n    The name of the object.\n")
            .c_str());
}

// Has to run before the model is registered: the model's constructor has
// `TimeIntegrationType::Implicit` as a default, and pybind11 converts defaults to Python objects
// while the `def` executes, not at the first call.
void register_PassiveScalar_TimeIntegrationType(py::module_& ps) {
    // `export_values()` also places the enumerators in the submodule, so both
    // `passive_scalar.Implicit` and `passive_scalar.TimeIntegrationType.Implicit` work.
    // `finalize()` comes last, as it creates the Python type from the values collected so far; the
    // resulting object is what the repr helper needs.
    py::object type = kp::native_enum<TimeIntegrationType>(ps, "TimeIntegrationType", nullptr, true)
                          .value("Explicit", TimeIntegrationType::Explicit)
                          .value("Implicit", TimeIntegrationType::Implicit)
                          .export_values()
                          .finalize();
    kp::set_enum_repr<TimeIntegrationType>(type);
}

/// A condition on one scalar coefficient: its class, constructor, accessors and Constant factory.
template <class Condition>
void bind_scalar_condition(py::module_& ps, char const* className, char const* kind, char const* region,
                           char const* argument, char const* label) {
    // The four text arguments fill the placeholders in order. For the value condition they give
    // "Passive scalar value condition.", "Marker of the boundary", and "boundary_value :
    // CffScalarVariableTrait" followed by "Boundary value coefficient". `argument` must match the
    // keyword bound below, or the help text would name a parameter that does not exist.
    std::string const doc = fmt::format(R"doc(
Passive scalar {} condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the {}
{} : CffScalarVariableTrait
    {} coefficient
)doc",
                                        kind, region, argument, label);
    // Naming `PassiveScalarConditionTrait` as base lets Python pass the object wherever the trait
    // is expected, such as `add_condition`. pybind11 requires the base to be registered already.
    auto cls = kp::class_<Condition, PassiveScalarConditionTrait, std::shared_ptr<Condition>>(ps, className,
                                                                                              doc.c_str());
    // The same keyword serves the constructor and the factory with different types:
    // `boundary_value=` takes a coefficient object here and a float in `Constant`.
    cls.def(py::init<std::string, Marker const&, std::shared_ptr<CffScalarVariableTrait>>(), py::arg("name"),
            kp::arg_obj("marker"), kp::arg_obj(argument));
    def_accessors<Condition>(cls, className);
    // Compared with the class docstring, this one has a fifth placeholder for the return type and
    // documents the argument as a float, so edits to the shared wording must be made in both.
    std::string const factoryDoc = fmt::format(R"doc(
Create a passive scalar {} condition with constant parameters

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the {}
{} : float
    {}

Returns
-------
{}
    The constructed condition.
)doc",
                                               kind, region, argument, label, className);
    // A static method, so it is called on the class:
    // `PassiveScalarValueCondition.Constant("inlet", marker, 1.0)` returns a finished condition
    // without the caller creating a coefficient.
    cls.def_static(
        "Constant",
        [](std::string name, Marker const& marker, double value) {
            // The C++ factory returns a condition that is placed in a `shared_ptr` to match the
            // holder declared for the class. `name` was taken by value, so it can be moved on.
            return std::make_shared<Condition>(Condition::Constant(std::move(name), marker, value));
        },
        py::arg("name"), kp::arg_obj("marker"), py::arg(argument), factoryDoc.c_str());
}

// Registers the common base first, then the concrete conditions that name it as their base;
// reversing this would make pybind11 throw while the module is imported.
void register_PassiveScalar_Conditions(py::module_& ps) {
    // No constructor is bound, so Python cannot create a bare trait. The class is there as a base
    // and as the parameter type the model's methods accept.
    kp::class_<PassiveScalarConditionTrait, std::shared_ptr<PassiveScalarConditionTrait>>(
        ps, "PassiveScalarConditionTrait");

    // The value condition applies to a boundary and the source condition to a volume; apart from
    // the class and these texts their bindings are identical.
    bind_scalar_condition<PassiveScalarValueCondition>(ps, "PassiveScalarValueCondition", "value", "boundary",
                                                       "boundary_value", "Boundary value");
    bind_scalar_condition<PassiveScalarSourceCondition>(ps, "PassiveScalarSourceCondition", "source",
                                                        "volume", "source_value", "Source value");

    // Bound by hand because it does not fit the scalar template: the constructor takes a vector
    // coefficient, and `Constant` takes three numbers instead of one.
    auto advection = kp::class_<PassiveScalarAdvectionCondition, PassiveScalarConditionTrait,
                                std::shared_ptr<PassiveScalarAdvectionCondition>>(
        ps, "PassiveScalarAdvectionCondition", R"doc(
Passive scalar advection condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the volume
advection_vector : CffVectorVariableTrait
    Advection vector coefficient
)doc");
    advection.def(py::init<std::string, Marker const&, std::shared_ptr<CffVectorVariableTrait>>(),
                  py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("advection_vector"));
    def_accessors<PassiveScalarAdvectionCondition>(advection, "PassiveScalarAdvectionCondition");
    // The components are separate floats rather than a vector object, so a flow of 2 along x is
    // written `Constant("flow", marker, 2.0, 0.0, 0.0)`. None of them has a default, so a planar
    // problem still has to pass z.
    advection.def_static(
        "Constant",
        [](std::string name, Marker const& marker, double x, double y, double z) {
            return std::make_shared<PassiveScalarAdvectionCondition>(
                PassiveScalarAdvectionCondition::Constant(std::move(name), marker, x, y, z));
        },
        py::arg("name"), kp::arg_obj("marker"), py::arg("advection_vector_x"), py::arg("advection_vector_y"),
        py::arg("advection_vector_z"), R"doc(
Create a passive scalar advection condition with constant parameters

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the volume
advection_vector_x : float
    X-component of the advection vector
advection_vector_y : float
    Y-component of the advection vector
advection_vector_z : float
    Z-component of the advection vector

Returns
-------
PassiveScalarAdvectionCondition
    The constructed condition.
)doc");
}

// Works from the bottom up: the diffusivity trait and its constant method come first, then the
// material trait and the material, whose constructor takes a diffusivity method.
void register_PassiveScalar_Materials(py::module_& ps) {
    kp::class_<DiffusivityPropertyMethodTrait, std::shared_ptr<DiffusivityPropertyMethodTrait>>(
        ps, "DiffusivityPropertyMethodTrait");
    kp::class_<DiffusivityPropertyMethodConstant, DiffusivityPropertyMethodTrait,
               std::shared_ptr<DiffusivityPropertyMethodConstant>>(ps, "DiffusivityPropertyMethodConstant",
                                                                   R"doc(
Constant diffusivity property method.

Parameters
----------
diffusivity : float
    Diffusivity value
)doc")
        .def(py::init<double>(), py::arg("diffusivity"));

    kp::class_<PassiveScalarMaterialTrait, std::shared_ptr<PassiveScalarMaterialTrait>>(
        ps, "PassiveScalarMaterialTrait");
    auto material =
        kp::class_<PassiveScalarMaterial, PassiveScalarMaterialTrait, std::shared_ptr<PassiveScalarMaterial>>(
            ps, "PassiveScalarMaterial", R"doc(
Passive scalar material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
diffusivity : DiffusivityPropertyMethodTrait
    Diffusivity method
)doc");
    // Takes a method object, for instance `DiffusivityPropertyMethodConstant(0.1)`. Passing the
    // trait by `shared_ptr` allows one method object to be given to several materials.
    material.def(
        py::init<std::string const&, Marker const&, std::shared_ptr<DiffusivityPropertyMethodTrait>>(),
        py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("diffusivity"));
    // Shortcut for uniform diffusivity: here `diffusivity` is a float, whereas the constructor's
    // argument of the same name is a method object.
    material.def_static(
        "Constant",
        [](std::string const& name, Marker const& marker, double diffusivity) {
            return std::make_shared<PassiveScalarMaterial>(
                PassiveScalarMaterial::Constant(name, marker, diffusivity));
        },
        py::arg("name"), kp::arg_obj("marker"), py::arg("diffusivity"), R"doc(
Create a passive scalar material with constant properties

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
diffusivity : float
    Diffusivity

Returns
-------
PassiveScalarMaterial
    The constructed material.
)doc");
    material.def(
        "get_name", [](PassiveScalarMaterial const& m) { return std::string(m.getName()); },
        "Return the name of the PassiveScalarMaterial.");
    // As with the conditions, the marker is handed out by reference and keeps its material alive.
    material.def(
        "get_marker", [](PassiveScalarMaterial const& m) -> Marker const& { return m.getMarker(); },
        py::return_value_policy::reference_internal, "Return the marker of the PassiveScalarMaterial.");
}

// Runs last because its signatures mention the enum and both traits. `ModelTrait` is not
// registered by these steps, so it has to be known to pybind11 before this one is reached.
void register_PassiveScalar_Model(py::module_& ps) {
    // The default `Marker(Where::Volume, true)` is built and converted once, during registration,
    // so the `Marker` class must be bound by then. `get_materials` and `get_conditions` return by
    // value from their lambdas, so Python gets a copy of the container; use the add and clear
    // methods to change the model.
    kp::class_<PassiveScalarModel, ModelTrait, std::shared_ptr<PassiveScalarModel>>(ps, "PassiveScalarModel",
                                                                                    R"doc(
Passive scalar model.

A scalar carried by the velocity of its advection conditions, diffused with the diffusivity of its
materials, fed by sources and held at prescribed boundary values, on discontinuous elements. It publishes
"PassiveScalar".

The model assumes a still mesh: on a mesh whose nodes move (a RigidBodyMotionModel, with or without
morphing) the scalar's values ride on the moving nodes, with no mesh-velocity term, so where elements
change shape its total is not kept; the model logs one WARNING when it sees the mesh move. An explicit
step above the model's stability estimate is refused before it is taken, and a steady problem without a
solution (no diffusivity and no velocity, insulated diffusion, advection that leaves nowhere) is refused
before a solve.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    The order of the polynomial functions used to approximate the solution within each finite element.
time_integration_type : TimeIntegrationType, optional
    The time integration type: Explicit (SSP Runge-Kutta) or Implicit (backward Euler, the default).
)doc")
        .def(py::init<Marker const&, int, TimeIntegrationType>(),
             kp::arg_obj("marker") = Marker(Where::Volume, true), py::arg("order") = 1,
             py::arg("time_integration_type") = TimeIntegrationType::Implicit)
        .def(
            "add_condition",
            [](PassiveScalarModel& m, std::shared_ptr<PassiveScalarConditionTrait> const& condition) {
                m.addCondition(condition);
            },
            kp::arg_obj("condition"))
        .def(
            "add_material",
            [](PassiveScalarModel& m, std::shared_ptr<PassiveScalarMaterialTrait> const& material) {
                m.addMaterial(material);
            },
            kp::arg_obj("material"))
        .def(
            "add_materials",
            [](PassiveScalarModel& m, py::object const& materials) {
                // The Python object is converted completely before `addMaterials` is entered, so
                // an exception from the conversion leaves the model's materials as they were.
                m.addMaterials(itemsOf<PassiveScalarMaterialTrait>(materials, "PassiveScalarMaterialTrait"));
            },
            kp::arg_obj("materials"), "Add multiple passive scalar materials")
        .def(
            "add_conditions",
            [](PassiveScalarModel& m, py::object const& conditions) {
                m.addConditions(
                    itemsOf<PassiveScalarConditionTrait>(conditions, "PassiveScalarConditionTrait"));
            },
            kp::arg_obj("conditions"), "Add multiple passive scalar conditions")
        .def(
            "clear_conditions", [](PassiveScalarModel& m) { m.clearConditions(); }, "Clear all conditions")
        .def(
            "clear_materials", [](PassiveScalarModel& m) { m.clearMaterials(); }, "Clear all materials")
        .def(
            "get_materials", [](PassiveScalarModel const& m) { return m.getMaterials(); },
            "Return the passive scalar materials")
        .def(
            "get_conditions", [](PassiveScalarModel const& m) { return m.getConditions(); },
            "Return the passive scalar conditions")
        .def(
            "get_marker", [](PassiveScalarModel const& m) -> Marker const& { return m.getMarker(); },
            py::return_value_policy::reference_internal, "Return the marker of the PassiveScalarModel.")
        .def(
            "get_initial_condition",
            [](PassiveScalarModel const& m) -> ostrel::Base::Initialization::InitialCondition& {
                // Returns a mutable reference although the model is taken as const. Changes made
                // from Python therefore act on the model's own initial condition, and the returned
                // object keeps the model alive.
                return m.getInitialCondition();
            },
            py::return_value_policy::reference_internal,
            "Return the initial condition of the passive scalar model");
}

} // namespace

// Creates the submodule and fixes the order of registration; a new step belongs after the ones
// whose types it uses as bases or defaults.
void register_PassiveScalar(pybind11::module_& models) {
    auto ps = models.def_submodule("passive_scalar");
    register_PassiveScalar_TimeIntegrationType(ps);
    register_PassiveScalar_Conditions(ps);
    register_PassiveScalar_Materials(ps);
    register_PassiveScalar_Model(ps);
}

} // namespace passive_scalar_bindings

// Entry point at global scope for the module's setup code. The qualified call is essential: an
// unqualified `register_PassiveScalar(models)` would find this function itself and recurse without
// end.
void register_PassiveScalar(pybind11::module_& models) {
    passive_scalar_bindings::register_PassiveScalar(models);
}
