// Refinement model bindings (top module).
#include "Models/Refinement/RefinementModel.hpp"
#include "Python/Registration.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

// Exposes the mesh refinement model as a class directly on the module it is given, not in a
// submodule. Python creates the model without arguments and then chooses between refining
// everything, refining by the models' criteria in cell size or polynomial order, following a
// level-set interface, or evening out refinement levels. The bound methods are member pointers, so
// calls go straight to C++ and this layer adds no logic beyond argument names and defaults.
// `ModelTrait` must already be registered, since it is the base class.
void register_Refinement(py::module_& module) {
    using ostrel::Models::Refinement::RefinementModel;
    // Default arguments are not part of a member pointer's type, so any default Python should see
    // has to be spelled out here, and a change to a C++ default does not reach Python by itself.
    // The names are matched to the parameters by position. The contrast default of 1 appears in
    // two methods and should stay the same in both: it lets a level 2 cell touch levels 1 to 3,
    // while a level 3 cell beside a level 1 cell exceeds it. `None` for `max_relative_increase` is
    // distinct from a number, yet zero and negative values have the same effect.
    kp::class_<RefinementModel, ModelTrait, std::shared_ptr<RefinementModel>>(module, "RefinementModel", R"(
    RefinementModel()

    Refinement model that handles mesh refinement within the simulation.

    The model registers mesh-related coefficient functions (the refinement level
    of each cell, "Refinement Level") and coordinates refinement decisions by
    querying every model that implements the refinement interface.

    Notes
    -----
    Use `refine_mesh()` for refinement driven by the models' error estimates and
    `uniform_refinement()` for global refinement.
  )")
        .def(py::init<>())
        .def("uniform_refinement", &RefinementModel::uniformRefinement, R"(
        Perform uniform refinement of the mesh.

        Every cell is subdivided without consulting any refinement criterion;
        meant for mesh initialisation or testing.

        Returns
        -------
        None
        )")
        .def("refine_mesh", &RefinementModel::refineMesh, py::arg("max_relative_increase") = py::none(), R"(
        Perform refinement based on model-specific criteria.

        All models implementing the refinement interface mark cells, and only the
        marked cells are refined.

        Parameters
        ----------
        max_relative_increase : float or None, optional
            Caps the number of refined cells as a fraction of the current cell count
            per process (0.5 refines at most half of the cells). None, the default,
            means no cap; zero or a negative value also mean no cap. Marks are
            ordered best first, so the cap keeps the cells with the largest error.
            The closure of conforming (bisection) refinement on tetrahedral meshes
            refines further cells, so the realised increase exceeds the fraction;
            it is logged.

        Returns
        -------
        None
        )")
        .def("refine_order", &RefinementModel::refineOrder, R"(
        Perform p-refinement based on model-specific criteria.

        All models implementing the p-refinement interface select cells, and the
        polynomial order is raised on those cells only.

        Returns
        -------
        None
        )")
        .def("refine_along_interface", &RefinementModel::refineAlongInterface, kp::arg_obj("phi"),
             py::arg("sample_ir_order") = 2, py::arg("max_refinement_contrast") = 1, R"(
        Refine the mesh along an interface defined by a level set function.

        Parameters
        ----------
        phi : CffScalarVariableTrait
            The level-set function whose zero level is the interface; a cell in which
            it takes both signs is refined.
        sample_ir_order : int, optional
            Order of the integration rule whose points sample `phi` inside each cell
            to detect cut cells (default 2).
        max_refinement_contrast : int, optional
            Largest allowed difference of refinement levels between neighbouring
            cells (default 1).

        Returns
        -------
        None
        )")
        .def("equilibrate_refinement", &RefinementModel::equilibrateRefinement,
             py::arg("max_refinement_contrast") = 1, R"(
        Equilibrate the refinement levels of neighboring cells.

        Makes sure that neighbouring cells differ in refinement level by no more than
        the given contrast.

        Parameters
        ----------
        max_refinement_contrast : int, optional
            Largest allowed difference of refinement levels (default 1).

        Returns
        -------
        None
        )");
}
