// Rigid-body motion bindings: the model on the top module, motions, the body-frame vector and
// mesh-motion strategies in the submodule `motion`.
#include "Models/RigidBodyMotion/CffBodyFrameVector.hpp"
#include "Models/RigidBodyMotion/MeshMotionClockedSlidingInterface.hpp"
#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"
#include "Python/Registration.hpp"

#include <memory>
#include <string>

// Makes rigid-body motion available to Python: motions describe how a marked body moves,
// strategies describe how the surrounding mesh follows, and the model combines the two. Motions
// and strategies go into the submodule `motion`, while the model sits on the module passed in. A
// script creates one optional strategy, passes it to the model's constructor and then adds motions
// one by one. Registration follows the same dependencies, with base classes before subclasses and
// the nested profile enum before the constructor that uses it as a default.
OSTREL_PY_NATIVE_ENUM(ostrel::Models::RigidBodyMotion::OscillatingMotion::Profile,
                      "OscillatingMotion.Profile")

namespace py = pybind11;
namespace kp = ostrel::py;

// The file's own names stay in a namespace of their own: the module's sources are compiled
// in batches (see DEVELOPERS.md), where the using-directives and helpers of one file would
// otherwise meet those of the next.
namespace rigid_body_motion_bindings {

namespace {

using namespace ostrel::Models::RigidBodyMotion;

// Registers the motion base, the three concrete motions and the coefficient that rotates with a
// motion. The base has to precede the subclasses, and the coefficient comes last because its
// constructor takes a motion.
void register_Motions(py::module_& module) {
    py::module_ motion = module.def_submodule("motion");
    // Makes `motion.FixedVector` an alias of the same class, not a second one. The lookup raises
    // an error if `FixedVector` is not yet on the module, so that class must be registered before
    // this function runs.
    motion.attr("FixedVector") = module.attr("FixedVector");

    // Without a bound constructor, Python can use this class for type checks and inherited
    // accessors but cannot create it. The name is returned as a new string, while the marker is a
    // reference that keeps its motion alive.
    kp::class_<MotionTrait, std::shared_ptr<MotionTrait>>(motion, "Motion", R"(
    Base class for rigid-body motions applied to a marked part of the mesh.

    Only the subclasses can be instantiated.
    )")
        .def(
            "get_name", [](MotionTrait const& m) { return std::string(m.getName()); },
            "Return the name of the motion.")
        .def("get_marker", &MotionTrait::getMarker, py::return_value_policy::reference_internal,
             "Return the marker of the motion.");

    using Profile = OscillatingMotion::Profile;
    // The class object is kept in a variable because registration happens in two stages: the
    // nested enum needs the class as its scope, and the constructor needs the finished enum for
    // its default. As the direction's length counts, an amplitude of 0.001 m with direction (0, 0,
    // 2) peaks at 0.002 m.
    auto oscillating = kp::class_<OscillatingMotion, MotionTrait, std::shared_ptr<OscillatingMotion>>(
        motion, "OscillatingMotion", R"(
    Rigid-body oscillation along a fixed direction.

    Parameters
    ----------
    name : str
        Name of the motion.
    marker : Marker
        Part of the mesh to which the motion is applied.
    direction : FixedVector
        Direction of the oscillation (its length scales the displacement).
    amplitude : float
        Peak displacement in m.
    frequency : float
        Frequency in Hz.
    phase_angle : float, optional
        Phase in degrees, 360 being one full cycle. Default 0.
    damping_factor : float, optional
        Exponential decay rate of the amplitude in 1/s. Default 0 (undamped).
    profile : OscillatingMotion.Profile, optional
        The waveform: ``Sinusoidal`` (default) or ``Triangular``.
    )");
    // Scoping the enum to the class gives `OscillatingMotion.Profile.Triangular`, and
    // `export_values()` adds the shorter `OscillatingMotion.Triangular`.
    py::object profile = kp::native_enum<Profile>(oscillating, "Profile")
                             .value("Sinusoidal", Profile::Sinusoidal)
                             .value("Triangular", Profile::Triangular)
                             .export_values()
                             .finalize();
    kp::set_enum_repr<Profile>(profile);
    // The constructor is bound only now because converting the default `Profile::Sinusoidal`
    // requires the enum to exist. The four doubles in the middle share one type, so the compiler
    // cannot notice if their names get out of step with the C++ order: amplitude, frequency,
    // phase, damping. A `phase_angle` of 90 shifts the motion by a quarter cycle.
    oscillating
        .def(py::init<std::string const&, Marker const&, FixedVector const&, double, double, double, double,
                      Profile>(),
             py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("direction"), py::arg("amplitude"),
             py::arg("frequency"), py::arg("phase_angle") = 0.0, py::arg("damping_factor") = 0.0,
             py::arg("profile") = Profile::Sinusoidal)
        .def("displacement_scalar", &OscillatingMotion::displacement_scalar, py::arg("time"),
             "Return the scalar displacement along the oscillation direction at the given time.");

    // Example for the documented balance: with a mass of 2 kg, a projected force of 30 N and
    // standard gravity, the net force at rest is 30 - 19.62 = 10.38 N, an acceleration of 5.19
    // m/s^2. With a damping of 5 N s/m and a velocity of 1 m/s it falls to 5.38 / 2 = 2.69 m/s^2.
    // The report is passed by name rather than as an object, so the string must match the name of
    // the report that supplies the force.
    kp::class_<DynamicMotion, MotionTrait, std::shared_ptr<DynamicMotion>>(motion, "DynamicMotion", R"(
    1-DOF rigid motion driven by a computed force (Newton's second law).

    The body translates along one fixed direction (the "up" direction). Its position is integrated in
    time from ``m a = F . d - m g - c v``: the driving force F is a vector read every time step from the
    report named ``force_report_name`` (for example the volume-integrated Lorentz force on the body),
    projected on the unit direction d; gravity acts opposite to the direction. Because the field is
    solved at a frozen position in each step, no motional eddy-current damping is captured: give a
    nonzero ``damping`` so that the body settles at the force balance instead of oscillating about it.

    Parameters
    ----------
    name : str
        Name of the motion.
    marker : Marker
        Part of the mesh to which the motion is applied.
    direction : FixedVector
        Direction of motion, normalised internally.
    mass : float
        Mass in kg.
    force_report_name : str
        Name of the report that supplies the force vector in N.
    gravity : float, optional
        Gravitational acceleration in m/s^2. Default 9.81.
    initial_velocity : float, optional
        Initial velocity along the direction in m/s. Default 0.
    damping : float, optional
        Viscous damping coefficient in N s/m. Default 0.
    freeze_steps : int, optional
        Number of initial time steps during which the body is held fixed so that the field can build
        up a physical driving force first (avoiding a spurious fall under gravity in the first step).
        Default 1.
    )")
        .def(py::init<std::string const&, Marker const&, FixedVector const&, double, std::string, double,
                      double, double, int>(),
             py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("direction"), py::arg("mass"),
             py::arg("force_report_name"), py::arg("gravity") = 9.81, py::arg("initial_velocity") = 0.0,
             py::arg("damping") = 0.0, py::arg("freeze_steps") = 1)
        .def("get_velocity", &DynamicMotion::getVelocity,
             "Return the current velocity along the motion direction (in m/s).")
        .def("get_displacement", &DynamicMotion::getDisplacement,
             "Return the accumulated displacement along the motion direction (in m).");

    // The rate is in turns per second, not radians or rpm: 3000 rpm is entered as 50. `origin` and
    // `axis` have the same C++ type, so swapping their names here would still compile. The setter
    // lets a script change the speed between steps without creating a new motion.
    kp::class_<RotatingMotion, MotionTrait, std::shared_ptr<RotatingMotion>>(motion, "RotatingMotion", R"(
    Rigid-body rotation about a fixed axis.

    Parameters
    ----------
    name : str
        Name of the motion.
    marker : Marker
        Part of the mesh to which the motion is applied.
    origin : FixedVector
        The point about which the rotation occurs.
    axis : FixedVector
        The axis of rotation, normalised internally.
    rotation_rate : float
        Rotation rate in cycles per second (Hz); may be negative.
    )")
        .def(py::init<std::string const&, Marker const&, FixedVector const&, FixedVector const&, double>(),
             py::arg("name"), kp::arg_obj("marker"), kp::arg_obj("origin"), kp::arg_obj("axis"),
             py::arg("rotation_rate"))
        .def("set_rotation_rate", &RotatingMotion::set_rotation_rate, py::arg("rotation_rate"),
             "Set the rotation rate in cycles per second (Hz); can be negative.");

    // The body vector is given once, in the frame at t = 0, and the motion supplies the rotation.
    // For a 50 Hz rotation about z, half a turn takes 0.01 s, after which (1, 0, 0) has become
    // (-1, 0, 0). The base `CffVectorVariableInputTrait` must be registered beforehand.
    kp::class_<CffBodyFrameVector, CffVectorVariableInputTrait, std::shared_ptr<CffBodyFrameVector>>(
        motion, "CffBodyFrameVector", R"(
    Vector coefficient co-rotating with a rigid-body motion.

    Returns R(t) times ``body_vector`` at the current simulation time, R(t) being the rotation of the
    motion's pose, for vector material properties that follow a moving body, for example the remanent
    flux density of a rotating permanent magnet.

    Parameters
    ----------
    body_vector : FixedVector
        Components in the body's reference frame at t = 0.
    motion : Motion
        The rigid-body motion that the body undergoes.
    )")
        .def(py::init([](FixedVector const& body_vector, std::shared_ptr<MotionTrait> const& motion) {
                 // The motion is passed on as a shared pointer, so the coefficient receives the
                 // very object Python holds and not a copy of it. Returning a `shared_ptr` matches
                 // the holder declared for the class.
                 return std::make_shared<CffBodyFrameVector>(body_vector, motion);
             }),
             kp::arg_obj("body_vector"), kp::arg_obj("motion"));
}

// Registers the strategies after their common base. Their constructors take markers and plain
// values but no motion, so what links a strategy to the motions is the model, not these classes.
void register_MeshMotion(py::module_& module) {
    py::module_ motion = module.def_submodule("motion");
    // `apply` is bound once on the base, and the concrete strategies offer it through Python
    // inheritance. It takes no arguments, as it works on the current mesh.
    kp::class_<MeshMotionStrategy, std::shared_ptr<MeshMotionStrategy>>(motion, "MeshMotionStrategy", R"(
    Base class for strategies that adapt the mesh to a rigid-body motion.

    Only the subclasses can be instantiated.
    )")
        .def("apply", &MeshMotionStrategy::apply, "Apply the mesh-motion strategy to the current mesh.");
    // The two smoothing modes differ even where nothing moves. Take nodes at 0, 1 and 3 with the
    // ends fixed and equal weights: smoothing positions pulls the middle node to 1.5, whereas
    // smoothing displacements averages two zeros and leaves it at 1. Graded meshes that should
    // keep their spacing therefore need `smooth_displacements=True`.
    kp::class_<MeshMotionMorphing, MeshMotionStrategy, std::shared_ptr<MeshMotionMorphing>>(
        motion, "MeshMotionMorphing", R"(
    Mesh-motion strategy that morphs (Laplacian-smooths) a deformable region instead of re-meshing it.

    After the rigid bodies have moved, the interior nodes of the marked region (typically the air) are
    relocated by harmonic smoothing while every node shared with another body or lying on a boundary
    stays fixed. Topology and all boundary attributes are preserved, which avoids the attribute loss and
    self-intersecting surface extraction that re-meshing suffers when a moving body touches an external
    boundary. The strategy suits translational motion into a large region, cannot recover from
    inverted elements under very large displacements (the step is then refused), and runs on a single
    process only.

    Parameters
    ----------
    marker : Marker
        The deformable region to morph.
    iterations : int, optional
        Number of Gauss-Seidel smoothing sweeps per step. Default 50.
    smooth_displacements : bool, optional
        Smooth the displacement since the previous step instead of the positions (the harmonic
        extension of the bodies' motion), which leaves graded meshes as they are where nothing moves.
        Default False.
    )")
        .def(py::init<Marker const&, int, bool>(), kp::arg_obj("marker"), py::arg("iterations") = 50,
             kp::arg_bool("smooth_displacements") = false);
    // The grid ties the time step to the rotation rate. With `n_circle` = 40, one clock step is 9
    // degrees, so a rotor at 50 Hz needs a time step of 1 / (50 * 40) = 0.0005 s or a whole
    // multiple of it. The derived `n_z` for 40 columns is 40 // 4 = 10, for 8 columns it is 2, and
    // for 7 or fewer it is 1. The two boundary markers share a type, so their order matters when
    // passed by position.
    kp::class_<MeshMotionClockedSlidingInterface, MeshMotionStrategy,
               std::shared_ptr<MeshMotionClockedSlidingInterface>>(motion,
                                                                   "MeshMotionClockedSlidingInterface", R"(
    One-shot mesh-motion strategy for a clocked rotational sliding interface.

    Both sides of a cylindrical sliding interface (axis parallel to z) are re-triangulated into a clocked
    grid of evenly spaced angular columns, so that a rotation by whole clock steps keeps the two sides
    matched in position without re-meshing. The first application (when the motion model is
    initialised) re-meshes the two volumes next to the interface against that grid; every later step
    snaps the turned rotor boundary back onto the grid and tells the models that the mesh changed. The
    rotor must turn by whole clock steps of 2π/n_circle per time step: a step that leaves the rotor
    boundary off the grid is refused.

    Parameters
    ----------
    rotating_boundary : Marker
        The boundary on the rotating side of the sliding cylinder.
    static_boundary : Marker
        The boundary on the static side, coincident in position with the rotating side but
        topologically distinct.
    n_circle : int
        The number of angular columns (at least 3); each side's existing rim at the lowest and highest
        axial coordinate must already have n_circle vertices at the column angles.
    n_z : int, optional
        The number of axial strips; the default -1 (or 0) derives it: 1 up to n_circle = 7, else
        n_circle // 4.
    )")
        .def(py::init<Marker const&, Marker const&, int, int>(), kp::arg_obj("rotating_boundary"),
             kp::arg_obj("static_boundary"), py::arg("n_circle"), py::arg("n_z") = -1);
    // The default `Marker()` for `remesh_boundary` is created at registration, which requires the
    // `Marker` class to be bound by then. The settings have getters but no setters here, so
    // changing one from Python means constructing a new strategy. The two marker getters return
    // references that keep the strategy alive; grading and pass count are plain values.
    kp::class_<MeshMotionPartialRemeshing, MeshMotionStrategy, std::shared_ptr<MeshMotionPartialRemeshing>>(
        motion, "MeshMotionPartialRemeshing", R"(
    Mesh-motion strategy that re-meshes the marked region after each motion step.

    The closed surface of the region (typically the air around the moving bodies) is cut out of the
    mesh, filled with fresh tetrahedra by netgen and stitched back; the models' fields are carried over
    unchanged outside the region. Every boundary, the region's internal interfaces included, keeps its
    attribute and area. Nothing changes when a step fails.

    Parameters
    ----------
    marker : Marker
        The volume region to re-mesh; it must resolve to exactly one volume attribute.
    remesh_boundary : Marker, optional
        Boundary marker naming planar external surfaces of the region that are themselves
        re-triangulated every step, their rim kept fixed and their interior re-triangulated. Needed when
        a moving body slides along an external boundary of the region: it prevents the shear that would
        otherwise accumulate there and make the mesher fail. Default: an empty marker (none).
    grading : float, optional
        Netgen volume-mesh grading between 0 (uniform) and 1 (aggressive). Default 0.7; a smaller value
        such as 0.3 is advised when a force is integrated over a shell of re-meshed air around a moving
        body.
    volume_optimization_steps : int, optional
        Number of Netgen volume-optimisation passes. Default 1.
    )")
        .def(py::init<Marker const&, Marker const&, double, int>(), kp::arg_obj("marker"),
             kp::arg_obj("remesh_boundary") = Marker(), py::arg("grading") = 0.7,
             py::arg("volume_optimization_steps") = 1)
        .def("get_marker", &MeshMotionPartialRemeshing::getMarker,
             py::return_value_policy::reference_internal, "Return the re-meshed region.")
        .def("get_remesh_boundary", &MeshMotionPartialRemeshing::getRemeshBoundary,
             py::return_value_policy::reference_internal, "Return the re-triangulated planar boundaries.")
        .def("get_grading", &MeshMotionPartialRemeshing::getGrading, "Return the volume-mesh grading.")
        .def("get_volume_optimization_steps", &MeshMotionPartialRemeshing::getVolumeOptimizationSteps,
             "Return the number of volume-optimisation passes.");
}

} // namespace

void register_RigidBodyMotion(py::module_& module) {
    // Both groups ask for `motion`; the second request returns the module the first one made.
    register_Motions(module);
    // Strategies are registered before the model so that the model's constructor signature, which
    // pybind11 generates during the `def`, can show the Python class name instead of the C++ type.
    register_MeshMotion(module);
    // The model goes on the top module beside the other models, not into `motion`. Leaving out the
    // strategy corresponds to an empty `shared_ptr`, since pybind11 converts `None` to a null
    // holder. The constructor takes one strategy, while `add_motion` can be called repeatedly to
    // move several bodies.
    kp::class_<RigidBodyMotionModel, ModelTrait, std::shared_ptr<RigidBodyMotionModel>>(
        module, "RigidBodyMotionModel", R"(
    Rigid body motion model.

    At the start of every time step the marked nodes of each motion's body are moved by the motion's
    increment, before any other model starts its step; the strategy then adapts the rest of the mesh.

    Parameters
    ----------
    mesh_motion_strategy : MeshMotionStrategy, optional
        The strategy used to adapt the mesh to the motion; without one the mesh is moved without
        adaptation.
    )")
        .def(py::init<std::shared_ptr<MeshMotionStrategy> const&>(), kp::arg_none("mesh_motion_strategy"))
        .def("add_motion", &RigidBodyMotionModel::addMotion, kp::arg_obj("motion"))
        .def(
            "get_motions",
            [](RigidBodyMotionModel const& m) {
                // Builds a new Python list on every call, so appending to or removing from the
                // result does not alter the model; `add_motion` is the way to add one. A model
                // without motions gives an empty list.
                py::list motions;
                // Keeps the order in which `getMotions()` yields the motions, so list positions in
                // Python match the iteration order in C++.
                for (auto const& motion : m.getMotions())
                    motions.append(py::cast(motion));
                return motions;
            },
            "Return the list of motions added to the model.");
}

} // namespace rigid_body_motion_bindings

// Global entry point for the module's setup code. It needs the namespace qualifier because the
// inner function has the same name, and an unqualified call would resolve to this function and
// never return.
void register_RigidBodyMotion(py::module_& module) {
    rigid_body_motion_bindings::register_RigidBodyMotion(module);
}
