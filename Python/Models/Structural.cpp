// Structural mechanics bindings: submodule `structural` with the linear-elastic model, its two
// boundary conditions and its material.
#include "Models/Structural/StructuralModel.hpp"
#include "Models/Structural/conditions/StructuralConditions.hpp"
#include "Models/Structural/materials/LinearElasticMaterial.hpp"
#include "Python/CoefficientConversion.hpp"
#include "Python/Registration.hpp"

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
namespace kp = ostrel::py;

// The file's own names stay in a namespace of their own: the module's sources are compiled
// in batches (see DEVELOPERS.md), where the using-directives and helpers of one file would
// otherwise meet those of the next.
namespace structural_bindings {

namespace {

using namespace ostrel::Models::Structural;

// Builds the Python submodule `structural` on top of the C++ structural model. The entry point at
// the end creates the submodule and passes it to three helpers, which register the conditions,
// then the material, then the model that takes both. Objects cross between Python and C++ in
// shared_ptr holders, so a script and a model can hold the same condition or material at once. The
// helpers keep no state of their own; what they share is pybind11's type registry, in which a base
// class has to be present before a class derived from it.
void register_Structural_Conditions(py::module_& module) {
    kp::class_<StructuralConditionTrait, std::shared_ptr<StructuralConditionTrait>>(
        module, "StructuralConditionTrait");

    // The constructor is bound directly because a name and a marker need no conversion beyond
    // pybind11's own. reference_internal on get_marker keeps the condition alive while Python
    // holds a marker that refers into it.
    kp::class_<FixedDisplacementBoundaryCondition, StructuralConditionTrait,
               std::shared_ptr<FixedDisplacementBoundaryCondition>>(module,
                                                                    "FixedDisplacementBoundaryCondition", R"(
    Fixed displacement (clamped) boundary condition.

    Every displacement component on the marked boundary is held at zero.

    Parameters
    ----------
    name : str
        Name of the condition.
    marker : Marker
        Marker of the boundary.
    )")
        .def(py::init<std::string, Marker const&>(), py::arg("name"), kp::arg_obj("marker"))
        .def("get_marker", &FixedDisplacementBoundaryCondition::getMarker,
             py::return_value_policy::reference_internal,
             R"(
        Return the marker of the FixedDisplacementBoundaryCondition.

        Returns
        -------
        Marker
            The marker of the boundary.
        )")
        .def(
            "get_name", [](FixedDisplacementBoundaryCondition const& c) { return std::string(c.getName()); },
            R"(
        Return the name of the FixedDisplacementBoundaryCondition.

        Returns
        -------
        str
            The name of the condition.
        )");

    // The class handle is kept in a variable because kp::def_factory takes it as an argument; the
    // accessors are chained on afterwards.
    auto traction =
        kp::class_<TractionBoundaryCondition, StructuralConditionTrait,
                   std::shared_ptr<TractionBoundaryCondition>>(module, "TractionBoundaryCondition", R"(
    Traction boundary condition (surface load).

    Adds the surface force per unit area t to the marked boundary: the integral of t·v over it enters
    the right-hand side.

    Parameters
    ----------
    name : str
        Name of the condition.
    marker : Marker
        Marker of the boundary.
    traction : CffVectorVariableInputTrait or sequence of float
        Traction vector coefficient, given as a vector coefficient or a FixedVector (any sequence of
        three numbers).
    )");
    // A factory replaces py::init because the traction arrives as an arbitrary Python object and
    // must become a vector coefficient before the C++ constructor can take it. The argument names
    // pair with the lambda's parameters by position, so the two orders have to change together.
    kp::def_factory(
        traction,
        [](std::string name, Marker const& marker, py::object value) {
            // Converted in a statement of its own, ahead of make_shared: if the conversion throws,
            // no condition has been built.
            auto coefficient = ostrel::to_cff_vector(value, false);
            // The name was taken by value and is moved on, as is the coefficient, so neither
            // should be read after this call.
            return std::make_shared<TractionBoundaryCondition>(std::move(name), marker,
                                                               std::move(coefficient));
        },
        py::arg("name"), kp::arg_obj("marker"), py::arg("traction"));
    traction
        .def("get_marker", &TractionBoundaryCondition::getMarker, py::return_value_policy::reference_internal,
             R"(
        Return the marker of the TractionBoundaryCondition.

        Returns
        -------
        Marker
            The marker of the boundary.
        )")
        .def(
            "get_name", [](TractionBoundaryCondition const& c) { return std::string(c.getName()); }, R"(
        Return the name of the TractionBoundaryCondition.

        Returns
        -------
        str
            The name of the condition.
        )");
}

// Registers the material trait and then the material derived from it. The trait has no bound
// constructor, so Python cannot create one directly; it serves as the base type that the model's
// add_material accepts.
void register_Structural_Materials(py::module_& module) {
    kp::class_<StructuralMaterialTrait, std::shared_ptr<StructuralMaterialTrait>>(module,
                                                                                  "StructuralMaterialTrait");

    // The last two constructor parameters are both double, so the compiler would not notice their
    // names being swapped: the py::arg names follow the order of the py::init types. In
    // LinearElasticMaterial("steel", marker, 210e9, 0.3) the third value is E and the fourth is
    // nu.
    kp::class_<LinearElasticMaterial, StructuralMaterialTrait, std::shared_ptr<LinearElasticMaterial>>(
        module, "LinearElasticMaterial", R"(
    Linear elastic material.

    An isotropic, homogeneous linear-elastic solid on the marked volumes.

    Parameters
    ----------
    name : str
        Name of the material.
    marker : Marker
        Marker of the volume.
    youngs_modulus : float
        Young's modulus E (Pa), a finite positive number.
    poissons_ratio : float
        Poisson's ratio nu, between -1 and 0.5 (both excluded).
    )")
        .def(py::init<std::string const&, Marker const&, double, double>(), py::arg("name"),
             kp::arg_obj("marker"), py::arg("youngs_modulus"), py::arg("poissons_ratio"))
        .def("get_attributes",
             [](LinearElasticMaterial const& m) {
                 // The attributes are copied into a std::vector, which pybind11 turns into a list.
                 // Python gets a list of its own, so appending to it does not change the material.
                 fem::Array<int> const& attributes = m.getAttributes();
                 return std::vector<int>(attributes.begin(), attributes.end());
             })
        .def(
            "get_name", [](LinearElasticMaterial const& m) { return std::string(m.getName()); }, R"(
        Return the name of the LinearElasticMaterial.

        Returns
        -------
        str
            The name of the material.
        )")
        .def("get_marker", &LinearElasticMaterial::getMarker, py::return_value_policy::reference_internal, R"(
        Return the marker of the LinearElasticMaterial.

        Returns
        -------
        Marker
            The marker of the volume.
        )");
}

// Registers the model and its methods. The two aliases name the base classes whose add and clear
// methods the lambdas below call by qualified name.
void register_Structural_Model(py::module_& module) {
    using Materials = AddMaterialsTrait<StructuralMaterialTrait>;
    using Conditions = AddConditionsTrait<StructuralConditionTrait>;
    // The default marker becomes a Python object here, at registration and not at the call, so the
    // Marker class must be registered by then, and so must ModelTrait as the base.
    kp::class_<StructuralModel, ModelTrait, std::shared_ptr<StructuralModel>>(module, "StructuralModel", R"(
    Structural model.

    Static linear elasticity: the displacement of elastic bodies under loads, on a three-component
    continuous space over a three-dimensional mesh. Publishes "Displacement" and "Von Mises Stress".

    Parameters
    ----------
    marker : Marker, optional
        Marker of the computational domain; the whole volume is used when it is omitted.
    order : int, optional
        Order of the polynomial functions that approximate the solution within each finite element
        (default 1).
    )")
        .def(py::init<Marker const&, int>(), kp::arg_obj("marker") = Marker(Where::Volume, true),
             py::arg("order") = 1)
        .def(
            "get_materials", [](StructuralModel const& m) { return m.getMaterials(); }, R"(
        Return the structural materials

        Returns
        -------
        list of StructuralMaterialTrait
            The materials in the order they were added.
        )")
        .def(
            "add_material",
            [](StructuralModel& m, std::shared_ptr<StructuralMaterialTrait> material) {
                // The qualified name starts the lookup in the AddMaterialsTrait base: a member of
                // the same name in StructuralModel would not be picked, and a virtual override
                // would not be called either.
                m.Materials::addMaterial(std::move(material));
            },
            kp::arg_obj("material"))
        .def(
            "add_materials",
            [](StructuralModel& m, std::vector<std::shared_ptr<StructuralMaterialTrait>> const& materials) {
                // pybind11 converts the entire Python list to the vector before the lambda runs.
                // An item of an unrelated class makes that conversion fail with a TypeError, so
                // the model is not reached and no earlier item of the list is added.
                m.Materials::addMaterials(materials);
            },
            py::arg("materials"), R"(
        Add multiple structural materials

        Parameters
        ----------
        materials : list of StructuralMaterialTrait
            The materials, added in order.
        )")
        .def(
            "add_condition",
            [](StructuralModel& m, std::shared_ptr<StructuralConditionTrait> condition) {
                // The lambda's own shared_ptr is moved into the call. The script's object keeps
                // its separate share, so dropping the Python variable does not destroy a condition
                // that the model still holds.
                m.Conditions::addCondition(std::move(condition));
            },
            kp::arg_obj("condition"))
        .def(
            "add_conditions",
            [](StructuralModel& m, std::vector<std::shared_ptr<StructuralConditionTrait>> const& conditions) {
                // The vector is complete before this call and keeps the order of the Python list;
                // an empty list arrives as an empty vector.
                m.Conditions::addConditions(conditions);
            },
            py::arg("conditions"), R"(
        Add multiple structural conditions

        Parameters
        ----------
        conditions : list of StructuralConditionTrait
            The conditions, added in order.
        )")
        .def(
            "clear_conditions", [](StructuralModel& m) { m.Conditions::clearConditions(); }, R"(
        Clear all conditions
        )")
        .def(
            "clear_materials", [](StructuralModel& m) { m.Materials::clearMaterials(); }, R"(
        Clear all materials
        )")
        .def(
            "get_conditions", [](StructuralModel const& m) { return m.getConditions(); }, R"(
        Return the structural conditions

        Returns
        -------
        list of StructuralConditionTrait
            The conditions in the order they were added.
        )")
        .def("get_marker", &StructuralModel::getMarker, py::return_value_policy::reference_internal, R"(
        Return the marker of the StructuralModel.

        Returns
        -------
        Marker
            The marker of the computational domain.
        )");
}

} // namespace

// The order of the helpers also shows in the generated help: pybind11 writes signatures while
// registering, and a type known by then appears under its Python name instead of its C++ one.
void register_Structural(py::module_& module) {
    // def_submodule also sets the new module as an attribute of its parent, so `structural` can be
    // reached from there without another step.
    py::module_ structural = module.def_submodule("structural");
    register_Structural_Conditions(structural);
    register_Structural_Materials(structural);
    register_Structural_Model(structural);
}

} // namespace structural_bindings

void register_Structural(py::module_& module) {
    // The qualification is required: an unqualified register_Structural would find the enclosing
    // global function and call itself without end.
    structural_bindings::register_Structural(module);
}
