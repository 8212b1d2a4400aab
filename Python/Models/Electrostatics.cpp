// Electrostatics bindings: the submodule `electromagnetics.electrostatics` with the model, its solver,
// six conditions and the material with its permittivity methods.
#include "Base/Traits/Validators.hpp"
#include "Models/Electromagnetics/Electrostatics/CffFicheraBoundary.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsMeshRefiner.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsSolver.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ChargeDensityCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricDisplacementFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/FloatingPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/PotentialJumpCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/SinglePointGroundedCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/materials/ElectrostaticMaterial.hpp"
#include "Python/CoefficientConversion.hpp"
#include "Python/Models/Electrostatics.hpp"

#include <pybind11/stl.h>

// Only this source names the electrostatic formulation.
OSTREL_PY_NATIVE_ENUM(ostrel::Electromagnetics::Electrostatics::Formulation, "Formulation")
OSTREL_PY_NATIVE_ENUM(ElectrostaticsMeshRefiner::RefinementStrategy, "RefinementStrategy")

namespace py = pybind11;
namespace kp = ostrel::py;

namespace ostrel::Electromagnetics::Electrostatics {

// Exposes the electrostatic model to Python, together with its materials, conditions, solver, mesh
// refiner and a benchmark field. Scripts build materials and conditions, add them to a model as
// shared pointers to two common interfaces, and tune the solver and refiner that the model owns
// through references it hands out. Loose Python input, such as a plain number for a permittivity
// or potential, is converted to a C++ object in factory functions before the constructor runs.
// Base classes and enums are registered ahead of the classes and default arguments that use them,
// which pybind11 requires.
std::shared_ptr<ElectricPermittivityMethodTrait> to_electric_permittivity_method(pybind11::handle value) {
    if (value.is_none()) return std::make_shared<ElectricPermittivityMethodRelativeConstant>(1.0);
    // An existing method object is passed on by its shared pointer, so several materials can refer
    // to one permittivity object.
    if (pybind11::isinstance<ElectricPermittivityMethodTrait>(value))
        return value.cast<std::shared_ptr<ElectricPermittivityMethodTrait>>();
    // The number is relative, so 4 becomes a relative constant of 4.0, that is 4 ·
    // 8.8541878128e-12 ≈ 3.54e-11 F/m. PyFloat_Check accepts subclasses of float, numpy's float64
    // among them; numpy's float32 and int64 derive from neither float nor int and go on to the
    // error below.
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()))
        return std::make_shared<ElectricPermittivityMethodRelativeConstant>(value.cast<double>());
    // Text ends here too: unlike the potential and the charge density, a permittivity cannot be
    // given as an expression string, only as a method object wrapping a coefficient.
    throw pybind11::type_error("Expected ElectricPermittivityMethodTrait | float | int | None");
}

} // namespace ostrel::Electromagnetics::Electrostatics

// The file's own names stay in a namespace of their own: the module's sources are compiled
// in batches (see DEVELOPERS.md), where the using-directives and helpers of one file would
// otherwise meet those of the next.
namespace electrostatics_bindings {

namespace {

using namespace ostrel::Electromagnetics::Electrostatics;

// Callers name Condition explicitly and Cls is deduced from the binding object, so the helper
// serves any class with a getName, the material included. The name is copied into a std::string,
// so the Python text does not depend on the object's lifetime.
template <class Condition, class Cls>
void def_name(Cls& cls, char const* doc) {
    cls.def(
        "get_name", [](Condition const& condition) { return std::string(condition.getName()); }, doc);
}

// The explicit `Marker const&` return type matters: a lambda with a deduced type would return a
// copy. With reference_internal Python gets a view into the owning object, and that object is kept
// alive for as long as the view exists.
template <class Condition, class Cls>
void def_marker(Cls& cls, char const* doc) {
    cls.def(
        "get_marker", [](Condition const& condition) -> Marker const& { return condition.getMarker(); },
        py::return_value_policy::reference_internal, doc);
}

// The two interfaces come first because the concrete classes below name them as bases. The
// material class comes last, since its factory accepts the method classes.
void register_Electrostatics_Material(py::module_& es) {
    // No constructor is bound, so scripts cannot create the bare interface. It is registered so
    // that pybind11 can pass any derived material where a method asks for the interface.
    kp::class_<ElectrostaticMaterialTrait, std::shared_ptr<ElectrostaticMaterialTrait>>(
        es, "ElectrostaticMaterialTrait");
    kp::class_<ElectricPermittivityMethodTrait, std::shared_ptr<ElectricPermittivityMethodTrait>>(
        es, "ElectricPermittivityMethodTrait");
    // Passing a plain number to ElectrostaticMaterial builds this same class, so 2.5 and
    // ElectricPermittivityMethodRelativeConstant(2.5) describe the same material.
    kp::class_<ElectricPermittivityMethodRelativeConstant, ElectricPermittivityMethodTrait,
               std::shared_ptr<ElectricPermittivityMethodRelativeConstant>>(
        es, "ElectricPermittivityMethodRelativeConstant",
        R"doc(
Relative electric permittivity method with a constant value.

The material's permittivity is ε_r · ε0, ε0 = 8.8541878128e-12 F/m.

Parameters
----------
relative_electric_permittivity : float
    Relative permittivity ε_r (dimensionless).
)doc")
        .def(py::init<double>(), py::arg("relative_electric_permittivity"));
    // Mixing up the two conventions shifts the result by a factor of about 1e11: for a relative
    // permittivity of 4 the function has to return about 3.54e-11, whereas the constant method
    // above takes 4.
    kp::class_<ElectricPermittivityMethodFunction, ElectricPermittivityMethodTrait,
               std::shared_ptr<ElectricPermittivityMethodFunction>>(es, "ElectricPermittivityMethodFunction",
                                                                    R"doc(
Relative electric permittivity method backed by a scalar coefficient function.

The function's values are taken as the permittivity itself, with no factor ε0.

Parameters
----------
cff_scalar_variable : CffScalarVariableTrait
    Coefficient-function variable providing the absolute permittivity in F/m.
)doc")
        .def(py::init<std::shared_ptr<CffScalarVariableTrait> const&>(), kp::arg_obj("cff_scalar_variable"));

    // The binding object is kept in a variable because the factory and the two getter helpers
    // below each add to it.
    auto material =
        kp::class_<ElectrostaticMaterial, ElectrostaticMaterialTrait, std::shared_ptr<ElectrostaticMaterial>>(
            es, "ElectrostaticMaterial", R"doc(
Electrostatic material.

Parameters
----------
name : str
    Name of the material.
marker : Marker
    Volume regions the material covers.
electric_permittivity : ElectricPermittivityMethodTrait | float | int | None
    Electric permittivity method (None -> vacuum); a number is a relative permittivity.
)doc");
    // A factory stands in for a plain py::init because the permittivity arrives as an arbitrary
    // Python object and must become a method object before the C++ constructor can be called.
    kp::def_factory(
        material,
        [](std::string const& name, Marker const& marker, py::object const& electric_permittivity) {
            // The conversion is passed as a callable together with the class and material name, so
            // it runs inside namingMaterial rather than before it. It also runs ahead of
            // make_shared, so a value that is refused creates no material.
            auto permittivity = ostrel::Validators::namingMaterial("ElectrostaticMaterial", name, [&] {
                return to_electric_permittivity_method(electric_permittivity);
            });
            return std::make_shared<ElectrostaticMaterial>(name, marker, std::move(permittivity));
        },
        py::arg("name"), kp::arg_obj("marker"), kp::arg_none("electric_permittivity"));
    def_marker<ElectrostaticMaterial>(material, "Return the marker of the ElectrostaticMaterial.");
    def_name<ElectrostaticMaterial>(material, R"doc(Return the name of the material.

Returns
-------
str
)doc");
}

// Each concrete condition derives from the one interface registered first, which is what lets the
// model's add_condition and add_conditions take them all. Conditions whose value may be a number,
// text or a coefficient use def_factory; those whose arguments already have their C++ types use
// py::init.
void register_Electrostatics_Conditions(py::module_& es) {
    kp::class_<ElectrostaticConditionTrait, std::shared_ptr<ElectrostaticConditionTrait>>(
        es, "ElectrostaticConditionTrait");

    auto potential =
        kp::class_<ElectricPotentialCondition, ElectrostaticConditionTrait,
                   std::shared_ptr<ElectricPotentialCondition>>(es, "ElectricPotentialCondition", R"doc(
Electric potential condition.

Parameters
----------
name : str
    Name of the condition.
marker : Marker
    Boundary faces or volume regions where the potential is prescribed.
electric_potential : CffScalarVariableTrait or float
    Prescribed potential in V (a number, an expression text or a scalar coefficient).
)doc");
    // The potential is taken as a plain Python object so that one constructor covers all the
    // accepted forms; to_cff_scalar turns it into the scalar coefficient that the condition
    // stores. It is evaluated while the arguments are built, so if it throws, no condition is
    // created.
    kp::def_factory(
        potential,
        [](std::string const& name, Marker const& marker, py::object const& electric_potential) {
            return std::make_shared<ElectricPotentialCondition>(
                name, marker, ostrel::to_cff_scalar(electric_potential, false));
        },
        py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("electric_potential"));
    def_marker<ElectricPotentialCondition>(potential, "Return the marker of the ElectricPotentialCondition.");
    def_name<ElectricPotentialCondition>(
        potential, "Return the name of the ElectricPotentialCondition.\n\nReturns\n-------\nstr\n");

    // This condition has no marker argument and no get_marker, as its place is fixed at the
    // origin. A script that walks over a model's conditions cannot count on every one having that
    // method.
    auto grounded =
        kp::class_<SinglePointGroundedCondition, ElectrostaticConditionTrait,
                   std::shared_ptr<SinglePointGroundedCondition>>(es, "SinglePointGroundedCondition", R"doc(
Dirichlet condition that sets the electric potential to zero at the point with coordinates (0, 0, 0).

The mesh must have a vertex at the origin; solving a mesh without one is an error.

Parameters
----------
name : str
    Name of the condition.
)doc");
    grounded.def(py::init<std::string>(), py::arg("name"));
    def_name<SinglePointGroundedCondition>(
        grounded, "Return the name of the SinglePointGroundedCondition.\n\nReturns\n-------\nstr\n");

    // One class covers both kinds of charge, and the marker decides which: the same number 1e-6
    // means 1e-6 C/m³ on a volume marker but 1e-6 C/m² on a boundary marker.
    auto charge = kp::class_<ChargeDensityCondition, ElectrostaticConditionTrait,
                             std::shared_ptr<ChargeDensityCondition>>(es, "ChargeDensityCondition", R"doc(
Charge density condition.

Parameters
----------
name : str
    Name of the condition.
marker : Marker
    Volume regions (volume charge density, C/m³) or boundary faces (surface charge density, C/m²).
charge_density : CffScalarVariableTrait or float
    The charge density (a number, an expression text or a scalar coefficient).
)doc");
    // Same scheme as for the potential: the conversion to a scalar coefficient comes first, then
    // the constructor.
    kp::def_factory(
        charge,
        [](std::string const& name, Marker const& marker, py::object const& charge_density) {
            return std::make_shared<ChargeDensityCondition>(name, marker,
                                                            ostrel::to_cff_scalar(charge_density, false));
        },
        py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("charge_density"));
    def_marker<ChargeDensityCondition>(charge, "Return the marker of the ChargeDensityCondition.");
    def_name<ChargeDensityCondition>(
        charge, "Return the name of the ChargeDensityCondition.\n\nReturns\n-------\nstr\n");

    // The sign follows the outward normal. With D = (0, 0, 2e-6) a top face with normal +z gets a
    // flux of 2e-6 C/m², a bottom face with normal −z gets −2e-6, and side faces get 0.
    auto displacement = kp::class_<ElectricDisplacementFieldBoundaryCondition, ElectrostaticConditionTrait,
                                   std::shared_ptr<ElectricDisplacementFieldBoundaryCondition>>(
        es, "ElectricDisplacementFieldBoundaryCondition",
        R"doc(
Electric displacement field boundary condition.

The outward normal flux D·n of the solution equals that of the given field on the marked faces.

Parameters
----------
name : str
    Name of the condition.
marker : Marker
    Boundary faces where D is prescribed.
displacement_field : CffVectorVariableTrait
    Electric displacement field D in C/m².
)doc");
    // There is no conversion step here as there is for the scalar conditions: the field must
    // already be a vector coefficient object, even when it is constant.
    displacement.def(py::init<std::string, Marker const&, std::shared_ptr<CffVectorVariableTrait>>(),
                     py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("displacement_field"));
    def_marker<ElectricDisplacementFieldBoundaryCondition>(
        displacement, "Return the marker of the ElectricDisplacementFieldBoundaryCondition.");
    def_name<ElectricDisplacementFieldBoundaryCondition>(
        displacement,
        "Return the name of the ElectricDisplacementFieldBoundaryCondition.\n\nReturns\n-------\nstr\n");

    // The potential is an outcome of the solve, so the constructor takes no value; prescribe a
    // known one with ElectricPotentialCondition instead.
    auto floating =
        kp::class_<FloatingPotentialCondition, ElectrostaticConditionTrait,
                   std::shared_ptr<FloatingPotentialCondition>>(es, "FloatingPotentialCondition", R"doc(
Floating potential condition.

Every degree of freedom of the conductor's volume takes one common, unknown potential.

Parameters
----------
name : str
    Name of the condition.
marker : Marker
    Volume regions of the conductor.
)doc");
    floating.def(py::init<std::string, Marker const&>(), py::arg("name"), kp::arg_obj("marker"));
    def_marker<FloatingPotentialCondition>(floating, "Return the marker of the FloatingPotentialCondition.");
    def_name<FloatingPotentialCondition>(
        floating, "Return the name of the FloatingPotentialCondition.\n\nReturns\n-------\nstr\n");

    // The order of the markers sets the sign. With jump = 5, a point at 2 V on marker0's side has
    // its partner on marker1's side at 7 V; swapping the two markers has the same effect as
    // passing −5.
    auto jump = kp::class_<PotentialJumpCondition, ElectrostaticConditionTrait,
                           std::shared_ptr<PotentialJumpCondition>>(es, "PotentialJumpCondition", R"doc(
Potential jump condition.

The potential on marker1's side stands `jump` above the potential on marker0's side, at every pair
of coincident degrees of freedom of the two boundaries.

Parameters
----------
name : str
    Name of the condition.
marker0 : Marker
    Boundary faces of one side of the interface.
marker1 : Marker
    Boundary faces of the other side, coincident with marker0's.
jump : float
    Value of the potential jump
)doc");
    // Both markers have the same type, so swapping them by position raises no type error; keyword
    // arguments avoid that. With two markers there is no single one to return, hence only get_name
    // is added below.
    jump.def(py::init<std::string, Marker const&, Marker const&, double>(), py::arg("name"),
             kp::arg_obj("marker0"), kp::arg_obj("marker1"), py::arg("jump"));
    def_name<PotentialJumpCondition>(
        jump, "Return the name of the PotentialJumpCondition.\n\nReturns\n-------\nstr\n");
}

// The vector coefficient interface is a base that this function does not register, so it must be
// known to pybind11 beforehand. Through that base the object fits wherever a vector coefficient is
// asked for, such as displacement_field. Worked value: for λ = 0.5 at (0, 0, 4), r is 4 and the z
// component is 0.5 · 4^(−1.5) · 4 = 0.25, which equals the slope 0.5 · 4^(−0.5) of r^0.5. The
// argument is spelled `lambda_` because `lambda` is a Python keyword.
void register_Electrostatics_Fichera(py::module_& es) {
    kp::class_<CffFicheraBoundary, CffVectorVariableTrait, std::shared_ptr<CffFicheraBoundary>>(
        es, "CffFicheraBoundary", R"doc(
CffFicheraBoundary(lambda_)

Gradient of r^λ, the exact solution of the Fichera corner benchmark: λ r^(λ−2) x at every point x,
r being the distance from the origin (the zero vector at the origin itself).

Parameters
----------
lambda_ : float
    The exponent λ.
)doc")
        .def(py::init<double>(), py::arg("lambda_"))
        .def(
            "get_name", [](CffFicheraBoundary const& c) { return std::string(c.getName()); },
            "Return the name of the CffFicheraBoundary.\n\nReturns\n-------\nstr\n");
}

// Solver and refiner are bound without constructors: scripts get them from a model's get_solver
// and get_mesh_refiner. Those return references into the model, so a setting changed on them acts
// on that model directly, and holding one keeps the model alive.
void register_Electrostatics_Model(py::module_& es) {
    kp::class_<ElectrostaticsSolver, std::shared_ptr<ElectrostaticsSolver>>(es, "ElectrostaticsSolver")
        .def("set_verbose", &ElectrostaticsSolver::setVerbose, kp::arg_bool("verbose"),
             "Set the verbosity level")
        .def("set_frozen", &ElectrostaticsSolver::setFrozen, kp::arg_bool("is_frozen"),
             "Set the solver to frozen state");

    using Strategy = ElectrostaticsMeshRefiner::RefinementStrategy;
    // Registered before the refiner, whose getter and setter use the type, so that their generated
    // signatures show the Python name. export_values also puts the values on the submodule itself,
    // so Kelly can be written with or without the enum's name in front.
    py::object strategy = kp::native_enum<Strategy>(es, "RefinementStrategy")
                              .value("NoRefinement", Strategy::NoRefinement)
                              .value("L2ZienkiewiczZhu", Strategy::L2ZienkiewiczZhu)
                              .value("LSZienkiewiczZhu", Strategy::LSZienkiewiczZhu)
                              .value("Kelly", Strategy::Kelly)
                              .export_values()
                              .finalize();
    kp::set_enum_repr<Strategy>(strategy);
    // The fraction and the smoothing switch are independent settings next to the strategy; setting
    // one through these methods calls only its own setter.
    kp::class_<ElectrostaticsMeshRefiner, std::shared_ptr<ElectrostaticsMeshRefiner>>(
        es, "ElectrostaticsMeshRefiner")
        .def("get_refinement_strategy", &ElectrostaticsMeshRefiner::getRefinementStrategy,
             "Get the refinement strategy")
        .def(
            "get_refinement_fraction", &ElectrostaticsMeshRefiner::getRefinementFraction,
            "Get the refinement fraction which defines the fraction of cells from the cells with the highest "
            "error to be refined")
        .def("get_smooth_rt", &ElectrostaticsMeshRefiner::getSmoothRT,
             "Get the switch which defines the space (Hdiv - true,  H1 - false) for the smooth flux in "
             "Zienkiewicz-Zhu estimator")
        .def("set_refinement_strategy", &ElectrostaticsMeshRefiner::setRefinementStrategy,
             py::arg("refinement_strategy"), "Set the refinement strategy")
        .def(
            "set_refinement_fraction", &ElectrostaticsMeshRefiner::setRefinementFraction,
            py::arg("refinement_fraction"),
            "Set the refinement fraction which defines the fraction of cells from the cells with the highest "
            "error to be refined")
        .def("set_smooth_rt", &ElectrostaticsMeshRefiner::setSmoothRT, kp::arg_bool("smooth_rt"),
             "Set the switch which defines the space (Hdiv - true,  H1 - false) for the smooth flux in "
             "Zienkiewicz-Zhu estimator");

    // This is a different C++ type from the magnetic Formulation on the parent submodule, though
    // both carry the same Python name. Values of one are not accepted where the other is expected.
    // It must be registered before the model below, whose constructor has a default of this type.
    py::object formulation = kp::native_enum<Formulation>(es, "Formulation")
                                 .value("Continuous", Formulation::Continuous)
                                 .value("Discontinuous", Formulation::Discontinuous)
                                 .export_values()
                                 .finalize();
    kp::set_enum_repr<Formulation>(formulation);

    // ModelTrait is registered elsewhere and has to be known before this line runs, or creating
    // the class fails.
    auto model = kp::class_<ElectrostaticsModel, ModelTrait, std::shared_ptr<ElectrostaticsModel>>(
        es, "ElectrostaticsModel",
        R"doc(
Electrostatics model.

Computes the electric potential φ of −∇·(ε∇φ) = ρ with continuous (H1) or discontinuous Galerkin
elements. Its output fields are "Electric Potential", "Electric Field", "Electric Displacement
Field", "Electric Energy Density", "Electric Permittivity" and "Electrostatics Model Order".

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Polynomial order of the potential (default 1).
formulation : Formulation, optional
    Continuous (H1) or Discontinuous (DG) Galerkin formulation.
)doc");
    // pybind11 converts default arguments to Python objects when the def call runs, not when a
    // script calls the constructor. Marker and Formulation must therefore be registered by now, or
    // importing the module fails. With every default in place, ElectrostaticsModel() covers the
    // whole volume with first-order continuous elements.
    model
        .def(py::init<Marker const&, int, Formulation>(), kp::arg_obj("marker") = Marker(Where::Volume, true),
             py::arg("order") = 1, py::arg("formulation") = Formulation::Continuous)
        .def(
            "add_condition",
            [](ElectrostaticsModel& m, std::shared_ptr<ElectrostaticConditionTrait> const& condition) {
                // The model receives the shared pointer that the Python object also holds, so a
                // script may drop its own reference after adding the condition.
                m.addCondition(condition);
            },
            kp::arg_obj("condition"))
        .def(
            "add_material",
            [](ElectrostaticsModel& m, std::shared_ptr<ElectrostaticMaterialTrait> const& material) {
                m.addMaterial(material);
            },
            kp::arg_obj("material"))
        .def(
            "add_materials",
            [](ElectrostaticsModel& m,
               std::vector<std::shared_ptr<ElectrostaticMaterialTrait>> const& materials) {
                // pybind11 turns the Python list into a complete vector before this body runs, so
                // one item of a wrong type raises TypeError with nothing added. A single material
                // must be wrapped in a list or passed to add_material.
                m.addMaterials(materials);
            },
            py::arg("materials"), "Add multiple electrostatic materials")
        .def(
            "add_conditions",
            [](ElectrostaticsModel& m,
               std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions) {
                // Works like add_materials: the list is converted as a whole first, and its items
                // may mix the different condition classes because each derives from the interface.
                m.addConditions(conditions);
            },
            py::arg("conditions"), "Add multiple electrostatic conditions")
        .def(
            "clear_conditions", [](ElectrostaticsModel& m) { m.clearConditions(); }, "Clear all conditions")
        .def(
            "clear_materials", [](ElectrostaticsModel& m) { m.clearMaterials(); }, "Clear all materials")
        .def(
            "get_materials", [](ElectrostaticsModel const& m) { return m.getMaterials(); },
            "Return the electrostatic materials")
        .def(
            "get_conditions", [](ElectrostaticsModel const& m) { return m.getConditions(); },
            "Return the electrostatic conditions")
        .def(
            "get_marker", [](ElectrostaticsModel const& m) -> Marker const& { return m.getMarker(); },
            py::return_value_policy::reference_internal, "Return the marker of the ElectrostaticsModel.")
        .def("number_of_dofs", &ElectrostaticsModel::numberOfDofs, "Return the number of degrees of freedom")
        .def(
            "get_solver", [](ElectrostaticsModel const& m) -> ElectrostaticsSolver& { return m.getSolver(); },
            py::return_value_policy::reference_internal, "Get the solver")
        .def(
            "get_mesh_refiner",
            [](ElectrostaticsModel const& m) -> ElectrostaticsMeshRefiner& { return m.getMeshRefiner(); },
            py::return_value_policy::reference_internal, "Get the mesh refiner");
}

} // namespace

// Materials and conditions go in before the model whose methods accept them. pybind11 writes a
// method's signature text when the method is defined, and a type not registered by then would
// appear there under its C++ name.
void register_Electromagnetics_Electrostatics_Classes(py::module_& es) {
    register_Electrostatics_Material(es);
    register_Electrostatics_Conditions(es);
    register_Electrostatics_Fichera(es);
    register_Electrostatics_Model(es);
}

} // namespace electrostatics_bindings

// This is the global function that the header declares and the parent module calls. The qualified
// name is essential: without the namespace prefix the call would resolve to this function itself
// and recurse without end.
void register_Electromagnetics_Electrostatics_Classes(py::module_& es) {
    electrostatics_bindings::register_Electromagnetics_Electrostatics_Classes(es);
}
