// Shape-optimisation bindings: the submodule `ostrel.electromagnetics.module.optimization` with the
// B-spline design surface, the mesh morpher, the uniform-field objective and its adjoint solver, the
// driver with its options and result, and `assemble_design_gradient`. Vectors travel as Python lists;
// the design surface and the morpher are built on the simulation's current mesh.
#include "Base/Types/Value.hpp"
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Fem/linalg/vector.hpp"
#include "Models/Electromagnetics/Modules/Optimization/AdjointSolver.hpp"
#include "Models/Electromagnetics/Modules/Optimization/UniformFieldObjective.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
namespace kp = ostrel::py;

// The file's own names stay in a namespace of their own: the module's sources are compiled
// in batches (see DEVELOPERS.md), where the using-directives and helpers of one file would
// otherwise meet those of the next.
namespace optimization_bindings {

namespace {

using namespace ostrel::Numerics::Optimization;
using ostrel::Electromagnetics::Optimization::AdjointSolver;
using ostrel::Electromagnetics::Optimization::UniformFieldObjective;
using ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel;
using Direction = std::array<double, 3>;

/// The mesh of the current simulation, which the design surface and the morpher act on.
::Mesh const& simulationMesh(char const* who) {
    // The tests run from left to right and stop at the first failure, so getInstance is called
    // only when an instance exists and getParMesh only on a mesh that is not null. Reordering them
    // would dereference a null pointer. The exception reaches Python as RuntimeError, and `who`
    // completes its text: "DesignSurface" gives "Cannot create a DesignSurface: no simulation
    // ...".
    if (!Simulation::hasInstance() || !Simulation::getInstance()->getMesh() ||
        !Simulation::getInstance()->getMesh()->getParMesh())
        throw std::runtime_error(std::string("Cannot create a ") + who +
                                 ": no simulation with a loaded mesh exists. Create one first with "
                                 "Simulation.New(name, mesh_path).");
    // Returns a plain reference to the simulation's mesh, with no share in its ownership.
    return *Simulation::getInstance()->getMesh();
}

// The spline knows nothing of the mesh, so it can be built before a simulation exists, unlike the
// design surface and the morpher.
void register_BSplineSurface(py::module_& m) {
    // A tensor-product net has n_u·n_v control points: n_u = 5 and n_v = 4 give 20, which is then
    // also the number of values in a control vector such as the driver's x0. In sobolev_smooth a
    // length of 0 reduces the formula to the identity and returns g as it is; a larger length
    // damps variation between neighbouring control points more strongly.
    kp::class_<BSplineSurface, std::shared_ptr<BSplineSurface>>(m, "BSplineSurface", R"doc(
Tensor-product non-rational B-spline surface (clamped uniform knots).

Parameters
----------
n_u, n_v : int
    Number of control points along each parametric direction.
degree_u, degree_v : int
    Polynomial degree along each direction (default 3 = cubic).
)doc")
        .def(py::init<int, int, int, int>(), py::arg("n_u"), py::arg("n_v"), py::arg("degree_u") = 3,
             py::arg("degree_v") = 3)
        .def("num_control_points", &BSplineSurface::numControlPoints)
        .def("num_control_points_u", &BSplineSurface::numControlPointsU)
        .def("num_control_points_v", &BSplineSurface::numControlPointsV)
        .def("basis", &BSplineSurface::basis, py::arg("i"), py::arg("j"), py::arg("u"), py::arg("v"),
             "Evaluate the tensor-product basis N_i(u)·N_j(v) of degrees (degree_u, degree_v).")
        .def("evaluate", &BSplineSurface::evaluate, py::arg("u"), py::arg("v"), py::arg("control_points"))
        .def("sobolev_smooth", &BSplineSurface::sobolevSmooth, py::arg("g"), py::arg("length"),
             "H1 (Sobolev) smoothing of a control-net field: (I + length^2 L_ctrl)^{-1} g.");
}

void register_DesignSurface(py::module_& m) {
    // The class object is kept in a variable because the constructor is added by a free function,
    // kp::def_factory, and the methods are chained on it afterwards.
    auto cls = kp::class_<DesignSurface, std::shared_ptr<DesignSurface>>(m, "DesignSurface", R"doc(
A design surface parameterised by a B-spline.

It collects the mesh vertices on a boundary marker of the simulation's mesh, parametrises them on the
spline's unit square and applies control-point displacements along a fixed design direction.

Parameters
----------
marker : Marker
    Boundary marker of the design faces.
spline : BSplineSurface
    The spline whose control values move the surface (kept alive by the design surface).
design_direction : sequence of 3 floats
    Direction of the displacements (normalised; default (0, 0, 1)).
)doc");
    // The constructor is a lambda because the C++ class needs a mesh that Python does not pass.
    // The mesh is looked up on each construction, so a surface belongs to the simulation current
    // at that time. Direction is a std::array of three doubles, and pybind11 refuses a sequence of
    // any other length with TypeError.
    kp::def_factory(
        cls,
        [](Marker const& marker, std::shared_ptr<BSplineSurface> spline, Direction direction) {
            // If no mesh is loaded, simulationMesh throws before a surface is constructed, so
            // Python gets the error and no half-built object. The spline's shared_ptr is moved in,
            // handing this call's share of ownership to the surface.
            return std::make_shared<DesignSurface>(simulationMesh("DesignSurface"), marker, std::move(spline),
                                                   direction);
        },
        kp::arg_obj("marker"), kp::arg_obj("spline"), py::arg("design_direction") = Direction{0.0, 0.0, 1.0});
    // Per-vertex results are interleaved, so design vertex k takes entries 3k, 3k+1 and 3k+2: two
    // vertices give six values, the second at indices 3 to 5. The scalar displacement of a vertex
    // comes from J·C and is applied along the design direction, so 0.002 along (0, 0, 1) becomes
    // (0, 0, 0.002).
    cls.def("number_of_design_vertices", &DesignSurface::numberOfDesignVertices)
        .def("number_of_design_variables", &DesignSurface::numberOfDesignVariables)
        .def("apply_control_displacements", &DesignSurface::applyControlDisplacements,
             py::arg("control_displacements"),
             "Move design vertices according to spline control-point displacements; return the per-vertex 3D "
             "displacements (length 3 * n_vertices, xyz-interleaved). A move that turns an element at the "
             "design surface inside out is refused (RuntimeError) with the vertices left where they were; "
             "install larger moves with morpher.morph(surface.control_displacements(x)).")
        .def(
            "control_displacements",
            [](DesignSurface const& s, std::vector<double> const& controls) {
                // The controls are converted from a Python list for this call and the result goes
                // back as a new list, so changing either list later in Python does not touch the
                // surface.
                return s.controlDisplacements(controls);
            },
            py::arg("control_displacements"),
            "The per-vertex 3D displacements (length 3 * n_vertices, xyz-interleaved) of the design vertices "
            "for the given spline control-point displacements, without moving anything: what "
            "MeshMorpher.morph takes.")
        .def("reset_to_reference", &DesignSurface::resetToReference)
        .def("vertex_ids", [](DesignSurface const& s) { return s.vertexIds(); })
        .def(
            "jacobian", [](DesignSurface const& s) { return s.jacobian(); },
            "Design Jacobian J: rows over design vertices, cols over control DOFs (scalar disp = J·C).")
        .def(
            "read_mesh_vertex",
            [](DesignSurface const& s, int vid) {
                // `vid` is a vertex id of the mesh, as listed by vertex_ids, and not a position
                // within that list.
                auto const x = s.readMeshVertex(vid);
                // Copies the coordinates into a std::vector, which pybind11 converts to a Python
                // list like the other vectors of these bindings.
                return std::vector<double>(x.begin(), x.end());
            },
            py::arg("vid"), "Diagnostic: read mesh-vertex (x, y, z) for the given global vertex id.");
}

// Binds the step that carries a surface displacement into the volume mesh, together with its
// transpose, which brings sensitivities back to the surface. The driver needs both: morph before
// each forward solve, the adjoint when the gradient is formed.
void register_MeshMorpher(py::module_& m) {
    // Moving the design vertices alone would squash the elements next to them; the harmonic
    // extension spreads the motion over the interior, and the outer vertices hold the far side
    // still.
    auto cls = kp::class_<MeshMorpher, std::shared_ptr<MeshMorpher>>(m, "MeshMorpher", R"doc(
Propagate prescribed surface displacements into the mesh interior via
the discrete harmonic extension on the vertex graph (graph-Laplace solve).

Parameters
----------
design_vertex_ids : sequence of int
    The design vertices (use DesignSurface.vertex_ids()); they take the prescribed displacement.
outer_vertex_ids : sequence of int
    Vertices that stay where they are (default none).
)doc");
    // As with DesignSurface, the mesh is taken from the current simulation at construction. Build
    // the morpher and the surface under the same simulation, since the vertex ids passed here are
    // meaningful only for the mesh they were read from.
    kp::def_factory(
        cls,
        [](std::vector<int> const& design, std::vector<int> const& outer) {
            // Both id lists are converted copies that live for this call, so later edits to the
            // Python lists do not reach the morpher.
            return std::make_shared<MeshMorpher>(simulationMesh("MeshMorpher"), design, outer);
        },
        py::arg("design_vertex_ids"), py::arg("outer_vertex_ids") = std::vector<int>{});
    // morph takes three values per design vertex, whereas morph_adjoint takes one scalar per mesh
    // vertex. min_jacobian reports what the last morph or reset recorded, so read it after one of
    // them. With the default j_min_fraction of 0.1 and a reference Jacobian of 2e-9,
    // max_feasible_scale accepts a scale only while the smallest Jacobian stays at 2e-10 or more.
    // It leaves the reference mesh in place, so call morph with the scaled displacements
    // afterwards.
    cls.def("set_max_iterations", &MeshMorpher::setMaxIterations, py::arg("iter"))
        .def("set_tolerance", &MeshMorpher::setTolerance, py::arg("tol"))
        .def("morph", &MeshMorpher::morph, py::arg("design_displacements"))
        .def("morph_adjoint", &MeshMorpher::morphAdjoint, py::arg("w_hat"),
             "Transpose of the Laplacian morph: per-vertex scalar sensitivity → reaction at design vertices.")
        .def("reset", &MeshMorpher::reset)
        .def("min_jacobian", &MeshMorpher::minJacobian,
             "Minimum signed element Jacobian determinant recorded by the last morph()/reset(). > 0 ⇒ "
             "untangled.")
        .def("max_feasible_scale", &MeshMorpher::maxFeasibleScale, py::arg("design_displacements"),
             py::arg("j_min_fraction") = 0.1, py::arg("iters") = 24,
             "Largest fraction s in [0,1] of the displacement that keeps the mesh valid (min Jacobian >= "
             "j_min_fraction * J_ref). Step limiter; restores the reference mesh.")
        .def("write_mesh", &MeshMorpher::writeMesh, py::arg("path"),
             "Diagnostic: write the current mesh (MFEM format) for inspection.");
}

// ReportTrait must be registered before this function runs, because the objective names it as its
// base class.
void register_UniformFieldObjective(py::module_& m) {
    // Worked example: with target 1.0 T, a sampled component of 1.1 T over half the region and 1.0
    // T over the rest gives F = 0.5·0.1² = 0.005. The sampling direction is not normalised, so (0,
    // 0, 2) doubles the sampled component before the target is subtracted; pass a unit vector to
    // compare with a field in tesla.
    kp::class_<UniformFieldObjective, ReportTrait, std::shared_ptr<UniformFieldObjective>>(
        m, "UniformFieldObjective",
        R"doc(
Uniformity objective of the magnetic flux density over a target region.

    F = (1/V) ∫_Ω (d̂·B − B_t)² dΩ

the spatial average over the target marker Ω of the squared deviation of the sampled component, with d̂
the sampling direction, B the flux density of the transient magnetic model and B_t the target value.

Parameters
----------
name : str
target_marker : Marker
    Volume (or boundary) region Ω.
target_value : float
    B_t [T].
sampling_direction : sequence of 3 floats
    d̂ (used as given; default (0, 0, 1)).
)doc")
        .def(py::init<std::string, Marker const&, double, Direction>(), py::arg("name"),
             kp::arg_obj("target_marker"), py::arg("target_value"),
             py::arg("sampling_direction") = Direction{0.0, 0.0, 1.0})
        .def(
            "evaluate", [](UniformFieldObjective const& o) { return o.evaluate().Scalar(); },
            "Evaluate the uniformity objective F and return it as a scalar.")
        .def("get_name", [](UniformFieldObjective const& o) { return std::string(o.getName()); });
}

// ShapeSensitivity has to come first here, since AdjointSolver names it as its base and pybind11
// must find it at that point.
void register_AdjointSolver(py::module_& m) {
    // Bound without a constructor, so Python cannot create one directly. It exists as the common
    // type through which the driver's constructor accepts an AdjointSolver.
    kp::class_<ShapeSensitivity, std::shared_ptr<ShapeSensitivity>>(
        m, "ShapeSensitivity",
        "Physics-agnostic shape-sensitivity provider (discrete-adjoint shape-stress) for the "
        "ShapeOptimizationDriver.");
    // The steps depend on one another: solve works from the snapshot of the forward solution, and
    // the gradient uses the λ that solve found. After the mesh or the controls change, repeat the
    // whole sequence, or the gradient belongs to the earlier shape.
    kp::class_<AdjointSolver, ShapeSensitivity, std::shared_ptr<AdjointSolver>>(m, "AdjointSolver", R"doc(
Discrete-adjoint solver for the magnetostatic shape-optimization problem.

It solves K^T λ = ∂F/∂A on the current mesh with the model's converged forward solution (K the
curl-curl operator with the material reluctivity and its Newton term, plus the small regularisation
mass term; λ = 0 where the forward fixes A and tied as its matching interfaces tie A), and assembles the
shape gradient over the mesh vertices. The target may be a volume or a boundary region; flux walls,
tangential and normal magnetic field conditions and matching interfaces are followed.

Usage: construct with the model and the objective, solve the forward problem to convergence, call
snapshot_forward_solution(), then solve(), then assemble_shape_gradient(). The solver keeps the model
and the objective alive.

Parameters
----------
model : TimeDomainMagneticModel
    The transient magnetic model (A formulation, straight tetrahedra).
objective : UniformFieldObjective
)doc")
        .def(py::init([](std::shared_ptr<TimeDomainMagneticModel> const& model,
                         std::shared_ptr<UniformFieldObjective> const& objective) {
                 // The C++ solver is built from references, so these shared_ptr arguments do not
                 // by themselves keep anything alive after the call. keep_alive<1, 2> and
                 // keep_alive<1, 3> do: index 1 is the new solver, 2 the model and 3 the
                 // objective. Keep the indices in step with the argument order if the signature
                 // changes.
                 return std::make_shared<AdjointSolver>(*model, *objective);
             }),
             kp::arg_obj("model"), kp::arg_obj("objective"), py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
        .def("snapshot_forward_solution", &AdjointSolver::snapshotForwardSolution)
        .def("solve", &AdjointSolver::solve)
        .def("assemble_shape_gradient",
             [](AdjointSolver const& a) {
                 // The C++ method writes into an output argument; this local vector receives the
                 // result and lives just for the call.
                 fem::Vector w;
                 a.assembleShapeGradient(w);
                 // Copies the values out before `w` is destroyed. The list holds three values per
                 // mesh vertex, the layout assemble_design_gradient expects for its argument `w`.
                 return std::vector<double>(w.GetData(), w.GetData() + w.Size());
             })
        .def("node_fd_check", &AdjointSolver::nodeFDCheck, py::arg("vertex_id"), py::arg("eps") = 1e-6)
        .def("set_relative_tolerance", &AdjointSolver::setRelativeTolerance, py::arg("tol"))
        .def("set_absolute_tolerance", &AdjointSolver::setAbsoluteTolerance, py::arg("tol"))
        .def("set_max_iterations", &AdjointSolver::setMaxIterations, py::arg("n"))
        .def("set_verbose", &AdjointSolver::setVerbose, kp::arg_bool("verbose"));
}

// Registers the options, the result and the driver, then the free gradient function, which
// performs the driver's chain rule on its own for use from Python.
void register_Driver(py::module_& m) {
    using Options = ShapeOptimizationDriver::Options;
    using Result = ShapeOptimizationDriver::Result;
    // With the default bound of 0.006, a control value may range from -0.006 to +0.006, in the
    // mesh's length unit.
    auto options = kp::class_<Options, std::shared_ptr<Options>>(m, "ShapeOptimizationOptions", R"doc(
Settings of the shape-optimisation loop.

Attributes
----------
displacement_bound : float
    Every control displacement is boxed to [-bound, +bound] (default 0.006).
max_iterations : int
    Iteration limit of the minimiser (default 25).
sobolev_length : float
    Length of the Sobolev smoothing of the gradient (default 1.0).
feasible_margin : float
    Safety factor of a shortened step of the step limiter (default 0.98).
penalty_value : float
    Objective base of the tangle penalty before any objective value exists (default 1.0).
verbose : bool
    One log line per accepted iterate (default False).
)doc");
    // The nested minimiser settings in `lbfgsb` are not exposed as attributes; the driver's
    // constructor below sets three of them itself.
    options.def(py::init<>())
        .def_readwrite("displacement_bound", &Options::displacement_bound)
        .def_readwrite("max_iterations", &Options::max_iterations)
        .def_readwrite("sobolev_length", &Options::sobolev_length)
        .def_readwrite("feasible_margin", &Options::feasible_margin)
        .def_readwrite("penalty_value", &Options::penalty_value);
    // `verbose` goes through a getter and a setter instead of def_readwrite, using the helper the
    // bindings provide for bool properties.
    kp::def_property_bool(
        options, "verbose", [](Options const& o) { return o.verbose; },
        [](Options& o, bool v) { o.verbose = v; });

    // Has no constructor, so results come from optimize. The properties are read-only and their
    // lambdas return by value: a list read from a result is a copy, and editing it leaves the
    // result unchanged.
    kp::class_<Result, std::shared_ptr<Result>>(m, "ShapeOptimizationResult",
                                                "Outcome of ShapeOptimizationDriver.optimize.")
        .def_property_readonly("x", [](Result const& r) { return r.x; })
        .def_property_readonly("f", [](Result const& r) { return r.f; })
        .def_property_readonly("iterations", [](Result const& r) { return r.iterations; })
        .def_property_readonly("evaluations", [](Result const& r) { return r.evaluations; })
        .def_property_readonly("message", [](Result const& r) { return r.message; });

    // The four parts must belong together: the design surface should use the same spline, the
    // morpher the surface's vertex ids, and `design_direction` the direction the surface was built
    // with. Otherwise the chained gradient would not describe the shape change that the controls
    // produce.
    kp::class_<ShapeOptimizationDriver, std::shared_ptr<ShapeOptimizationDriver>>(
        m, "ShapeOptimizationDriver", R"doc(
Adjoint shape optimisation of a B-spline design surface with the bounded quasi-Newton L-BFGS-B.

Each evaluation morphs the mesh to the controls asked for, calls forward_solve (which solves the model
on the morphed mesh and returns the objective), solves the adjoint and chains the shape gradient to the
controls. Controls whose morph would tangle the mesh, or squeeze an element below a tenth of the
reference mesh's smallest Jacobian, are answered with a penalty, so that the minimiser's line search
shortens its step: the result's x is always a valid shape whose objective is f (install it with
morpher.morph(design_surface.control_displacements(result.x))). The driver keeps its morpher, design surface, spline and adjoint solver alive; from Python the
minimiser keeps 10 corrections and stops at a relative reduction of 1e-8 or a projected gradient of 1e-7.

Parameters
----------
morpher : MeshMorpher
design_surface : DesignSurface
spline : BSplineSurface
adjoint : AdjointSolver
design_direction : sequence of 3 floats
    The design surface's direction.
options : ShapeOptimizationOptions
)doc")
        .def(py::init([](MeshMorpher& morpher, DesignSurface& surface, BSplineSurface& spline,
                         ShapeSensitivity& adjoint, Direction direction, Options const& given) {
                 // Works on a copy, so the settings made below do not alter the caller's options
                 // object, which may be reused for another driver.
                 Options options = given;
                 // These three assignments replace whatever the copied options held, so every
                 // driver built from Python runs with the same values.
                 options.lbfgsb.m = 10;
                 // factr is a multiple of the machine epsilon, 2^-52 for doubles:
                 // 45035996.27370496 · 2^-52 = 1e-8. To get another tolerance, multiply it by
                 // 2^52.
                 options.lbfgsb.factr = 45035996.27370496; // 2^52 / 1e8: a relative reduction of 1e-8
                 // The projected gradient leaves out components that push a control against a
                 // bound it already sits on, so a run can also end with controls at
                 // ±displacement_bound.
                 options.lbfgsb.pgtol = 1e-7;
                 // The driver takes its parts by reference, and keep_alive<1, 2> to keep_alive<1,
                 // 5> below hold the morpher, surface, spline and adjoint for as long as the
                 // driver lives. The direction and options need no such tie, being local values of
                 // this lambda.
                 auto driver = std::make_shared<ShapeOptimizationDriver>(morpher, surface, spline, adjoint,
                                                                         direction, options);
                 // A driver that took a loaded optimisation saves it again until it runs on.
                 if (driver->progress().loaded) driver->registerHolder();
                 // pybind11 adopts this shared_ptr as the holder, so the driver registered above
                 // and the one Python uses are the same object.
                 return driver;
             }),
             kp::arg_obj("morpher"), kp::arg_obj("design_surface"), kp::arg_obj("spline"),
             kp::arg_obj("adjoint"), py::arg("design_direction"), kp::arg_obj("options"),
             py::keep_alive<1, 2>(), py::keep_alive<1, 3>(), py::keep_alive<1, 4>(), py::keep_alive<1, 5>())
        .def(
            "optimize",
            [](ShapeOptimizationDriver& driver, std::vector<double> const& x0,
               py::object const& forward_solve, py::object const& on_iterate) {
                // Taken as py::object so that None can be told apart from a callable; for None the
                // std::function stays empty and is passed on in that state.
                std::function<double()> forward;
                // The wrapped signature fixes the contract: no arguments, and a result convertible
                // to double, which is the objective on the mesh as currently morphed.
                if (!forward_solve.is_none()) forward = kp::wrap_callable<double()>(forward_solve);
                // Stays empty when on_iterate is None, which means that no one is told of accepted
                // iterates.
                std::function<void(std::vector<double> const&, double)> observer;
                if (!on_iterate.is_none())
                    observer = kp::wrap_callable<void(std::vector<double> const&, double)>(on_iterate);
                // If the run throws, for instance from a Python callback, no Result is created,
                // but the driver keeps its last accepted iterate, which is what allows the same
                // call to continue. On success the Result is owned by Python and does not depend
                // on the driver.
                return std::make_shared<Result>(driver.optimize(x0, forward, observer));
            },
            py::arg("x0"), py::arg("forward_solve").none(true), py::arg("on_iterate").none(true),
            R"doc(Run the optimisation from the control values x0.

forward_solve() re-solves the forward problem on the morphed mesh and returns the objective;
on_iterate(x, f) is told of every accepted iterate (None: nobody is told). x0 must hold one value per
control point of the spline (an empty one is refused). The mesh is left morphed to the last evaluated
valid controls.

A call with the x0 and settings of the driver's run continues that run after an exception left it
(from the last accepted iterate); any other call starts a new run from x0. A save of the simulation
keeps the run; a driver built after the load on a design surface and morpher of the same vertices takes
it, and the same call continues it, also a run an iteration or evaluation limit stopped when the new
driver's limits allow more (they count the whole run).)doc")
        .def("_minimiser_settings",
             [](ShapeOptimizationDriver const& d) {
                 // The first three entries show the values set by the constructor above. The
                 // evaluation limit and the print setting are not touched there, so they show the
                 // defaults of Options. Callers read the tuple by position, so keep the order.
                 auto const& o = d.options().lbfgsb;
                 return py::make_tuple(o.m, o.factr, o.pgtol, o.max_evaluations, o.iprint);
             })
        .def("_held_run", [](ShapeOptimizationDriver const& d) {
            // Takes the progress once, so that all five values describe the same moment. `loaded`
            // is the flag the constructor tests before it registers the driver.
            auto const p = d.progress();
            return py::make_tuple(p.held, p.loaded, p.iterations, p.evaluations, p.finished);
        });

    // Runs the forward chain backwards. Controls move design vertices through J and the morph
    // moves the mesh, so the gradient first projects `w` to one scalar per mesh vertex, then
    // applies the morph adjoint to reach the design vertices, then -Jᵀ to reach the controls. With
    // direction (0, 0, 1), a vertex stress of (1, 2, 3) projects to 3.
    m.def(
        "assemble_design_gradient", &assemble_design_gradient, py::arg("w"), py::arg("design_dir"),
        kp::arg_obj("morpher"), kp::arg_obj("design_surface"),
        "Gradient with respect to the control values from the per-vertex shape stress w (3 per mesh vertex): "
        "projection on the direction, morph adjoint, minus the transposed design Jacobian.");
}

} // namespace

// Creates its submodule itself, unlike the magnetic special modules, which expect theirs to exist.
void register_Electromagnetics_Module_Optimization(py::module_& modules) {
    py::module_ m = modules.def_submodule("optimization");
    // The spline, surface and morpher come before the driver that takes them, so the signatures
    // pybind11 writes into the docstrings show their Python names instead of C++ ones.
    register_BSplineSurface(m);
    register_DesignSurface(m);
    register_MeshMorpher(m);
    register_UniformFieldObjective(m);
    register_AdjointSolver(m);
    register_Driver(m);
}

} // namespace optimization_bindings

// Global entry point for the module's registration code; ReportTrait must be registered before it
// is called.
void register_Electromagnetics_Module_Optimization(py::module_& modules) {
    // The namespace qualifier selects the inner function; without it the call would recurse.
    optimization_bindings::register_Electromagnetics_Module_Optimization(modules);
}
