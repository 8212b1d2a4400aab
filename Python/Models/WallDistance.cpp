// Wall-distance bindings: submodule `walldistance` with the wall-distance model and its two boundary
// conditions.
#include "Models/WallDistance/WallDistanceModel.hpp"
#include "Python/Registration.hpp"

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
namespace kp = ostrel::py;

// The file's own names stay in a namespace of their own: the module's sources are compiled
// in batches (see DEVELOPERS.md), where the using-directives and helpers of one file would
// otherwise meet those of the next.
namespace wall_distance_bindings {

namespace {

using namespace ostrel::Models::WallDistance;

// Both conditions expose the same Python surface, so one template writes it once. Condition has to
// derive from WallConditionTrait and be constructible from a name and a Marker. It appears in no
// parameter, so callers must spell it out as a template argument.
template <class Condition>
void register_condition(py::module_& module, const char* name, const char* doc, const char* markerDoc,
                        const char* nameDoc) {
    // Naming WallConditionTrait as base, with the same shared_ptr holder, lets Python pass either
    // condition where the model takes the trait. With reference_internal the returned Marker keeps
    // its condition alive, while get_name builds a separate string.
    kp::class_<Condition, WallConditionTrait, std::shared_ptr<Condition>>(module, name, doc)
        .def(py::init<std::string, Marker const&>(), py::arg("name"), kp::arg_obj("marker"))
        .def("get_marker", &Condition::getMarker, py::return_value_policy::reference_internal, markerDoc)
        .def(
            "get_name", [](Condition const& c) { return std::string(c.getName()); }, nameDoc);
}

} // namespace

// The order matters: the trait goes before the conditions that name it as base, and ModelTrait,
// Marker and Where must already be bound when the model is registered. register_all sees to the
// markers by running register_Core before register_Models.
void register_WallDistance(py::module_& module) {
    // The submodule becomes an attribute of the parent, so reuse_first_module carries it over to a
    // later module object without registering these classes again.
    py::module_ walldistance = module.def_submodule("walldistance");
    // No constructor is bound, so Python cannot instantiate the trait itself; it serves as common
    // base and argument type.
    kp::class_<WallConditionTrait, std::shared_ptr<WallConditionTrait>>(walldistance, "WallConditionTrait");
    register_condition<NoWallCondition>(walldistance, "NoWallCondition", R"(
    Marks a boundary that is not a wall (e.g. an inlet, outlet, or symmetry plane).

    Parameters
    ----------
    name : str
        Name of the condition.
    marker : Marker
        Marker of the boundary.
    )",
                                        R"(
        Return the marker of the NoWallCondition.

        Returns
        -------
        Marker
            The marker of the boundary.
        )",
                                        R"(
        Return the name of the NoWallCondition.

        Returns
        -------
        str
            The name of the condition.
        )");
    register_condition<WallCondition>(walldistance, "WallCondition", R"(
    Marks a boundary as a wall (zero wall distance).

    Parameters
    ----------
    name : str
        Name of the condition.
    marker : Marker
        Marker of the boundary.
    )",
                                      R"(
        Return the marker of the WallCondition.

        Returns
        -------
        Marker
            The marker of the boundary.
        )",
                                      R"(
        Return the name of the WallCondition.

        Returns
        -------
        str
            The name of the condition.
        )");

    using Conditions = AddConditionsTrait<WallConditionTrait>;
    // The default Marker is built once, during registration, and not on each call.
    kp::class_<WallDistanceModel, ModelTrait, std::shared_ptr<WallDistanceModel>>(walldistance,
                                                                                  "WallDistanceModel",
                                                                                  R"(
    Wall distance model.

    Solves a Poisson problem for a potential that is zero on the walls and grows in magnitude with the
    distance from them; publishes it as "WallDistance".

    Parameters
    ----------
    marker : Marker, optional
        Marker of the computational domain; the whole volume is used when it is omitted.
    )")
        .def(py::init<Marker const&>(), kp::arg_obj("marker") = Marker(Where::Volume, true))
        .def(
            "add_condition",
            [](WallDistanceModel& m, std::shared_ptr<WallConditionTrait> condition) {
                // The qualified name picks the member from AddConditionsTrait<WallConditionTrait>.
                // The pointer arrives by value and is moved on, while the Python object keeps its
                // own share of the condition.
                m.Conditions::addCondition(std::move(condition));
            },
            kp::arg_obj("condition"))
        .def(
            "add_conditions",
            [](WallDistanceModel& m, std::vector<std::shared_ptr<WallConditionTrait>> const& conditions) {
                // The whole list is converted before this body runs, so for [wall, 3] the call
                // fails on the 3 and wall is not added either.
                m.Conditions::addConditions(conditions);
            },
            py::arg("conditions"), R"(
        Add multiple wall-distance conditions

        Parameters
        ----------
        conditions : list of WallConditionTrait
            The conditions, added in order.
        )")
        .def(
            "clear_conditions", [](WallDistanceModel& m) { m.Conditions::clearConditions(); }, R"(
        Clear all conditions
        )")
        .def(
            "get_conditions", [](WallDistanceModel const& m) { return m.getConditions(); }, R"(
        Return the wall-distance conditions

        Returns
        -------
        list of WallConditionTrait
            The conditions in the order they were added.
        )");
}

} // namespace wall_distance_bindings

// The qualification is essential: unqualified, the name would find this function again and recurse
// without end.
void register_WallDistance(py::module_& module) {
    wall_distance_bindings::register_WallDistance(module);
}
