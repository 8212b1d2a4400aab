"""The rigid-body motion bindings: the submodule `motion` with its motions, body-frame vector and
morphing strategy, `RigidBodyMotionModel` on the top module, argument conversions, defaults, object
identity and lifetimes, library errors, and a run that turns the three-boxes mesh (three unit cubes along
x; Coil 1, Coil2 2, Air 3)."""
import gc
import math
import weakref

import pytest

import ostrel
from ostrel import Vol, VolumeAverageReport
from ostrel.motion import (CffBodyFrameVector, DynamicMotion, MeshMotionMorphing, MeshMotionStrategy, Motion,
                           OscillatingMotion, RotatingMotion)


def test_submodule_layout_and_docstrings():
    assert ostrel.motion.FixedVector is ostrel.FixedVector
    assert not hasattr(ostrel.motion, "RigidBodyMotionModel")
    assert isinstance(ostrel.RigidBodyMotionModel(), ostrel.ModelTrait)
    assert issubclass(CffBodyFrameVector, ostrel.CffVectorVariableInputTrait)
    for cls in (OscillatingMotion, DynamicMotion, RotatingMotion):
        assert issubclass(cls, Motion)
    assert issubclass(MeshMotionMorphing, MeshMotionStrategy)
    first = {
        Motion: "Base class for rigid-body motions applied to a marked part of the mesh.",
        OscillatingMotion: "Rigid-body oscillation along a fixed direction.",
        DynamicMotion: "1-DOF rigid motion driven by a computed force (Newton's second law).",
        RotatingMotion: "Rigid-body rotation about a fixed axis.",
        CffBodyFrameVector: "Vector coefficient co-rotating with a rigid-body motion.",
        MeshMotionStrategy: "Base class for strategies that adapt the mesh to a rigid-body motion.",
        MeshMotionMorphing: "Mesh-motion strategy that morphs (Laplacian-smooths) a deformable region instead of "
                            "re-meshing it.",
        ostrel.RigidBodyMotionModel: "Rigid body motion model.",
    }
    for cls, sentence in first.items():
        assert cls.__doc__.strip().startswith(sentence), cls
    assert RigidBodyMotionModelDoc() == "Return the list of motions added to the model."
    assert MeshMotionStrategy.apply.__doc__.strip().endswith("Apply the mesh-motion strategy to the current mesh.")


def RigidBodyMotionModelDoc():
    return ostrel.RigidBodyMotionModel.get_motions.__doc__.strip().splitlines()[-1]


def test_bases_cannot_be_instantiated():
    with pytest.raises(TypeError):
        Motion()
    with pytest.raises(TypeError):
        MeshMotionStrategy()


def test_defaults_and_enumeration(meshed_simulation):
    marker = "Coil" @ Vol
    osc = OscillatingMotion("o", marker, (0, 0, 1), 0.1, 2.0)
    assert osc.displacement_scalar(0.0) == 0.0
    assert osc.displacement_scalar(0.125) == pytest.approx(0.1, abs=1e-15)  # sinusoidal, phase 0, undamped
    assert OscillatingMotion.Triangular is OscillatingMotion.Profile.Triangular
    assert OscillatingMotion.Sinusoidal is OscillatingMotion.Profile.Sinusoidal
    assert repr(OscillatingMotion.Triangular) == "OscillatingMotion.Profile.Triangular"
    tri = OscillatingMotion("t", marker, (0, 0, 1), 0.1, 2.0, profile=OscillatingMotion.Triangular)
    assert tri.displacement_scalar(0.0625) == pytest.approx(0.05, abs=1e-16)
    tri2 = OscillatingMotion("t", marker, (0, 0, 1), 0.1, 2.0, 0.0, 0.0, OscillatingMotion.Profile.Triangular)
    assert tri2.displacement_scalar(0.3) == tri.displacement_scalar(0.3)
    for zero in (OscillatingMotion("z", marker, (1, 0, 0), 0.0, 2.0), OscillatingMotion("z", marker, (1, 0, 0), 0.1, 0.0),
                 OscillatingMotion("z", marker, (1, 0, 0), 0.1, -1.0)):
        assert zero.displacement_scalar(0.37) == 0.0
    dyn = DynamicMotion("d", marker, (0, 0, 1), 2.0, "F")
    assert dyn.get_displacement() == 0.0 and dyn.get_velocity() == 0.0
    assert DynamicMotion("d", marker, (0, 0, 1), 2.0, "F", initial_velocity=0.5).get_velocity() == 0.5
    with pytest.raises(TypeError):
        DynamicMotion("d", marker, (0, 0, 1), 2.0, "F", 9.81, 0.0, 0.0, 1.0)  # freeze_steps is an int
    rot = RotatingMotion("r", marker, (0, 0, 0), (0, 0, 1), 1.0)
    rot.set_rotation_rate(-2.5)
    assert rot.get_name() == "r"
    strategy = MeshMotionMorphing(marker)
    assert isinstance(strategy, MeshMotionStrategy)


def test_vector_arguments_take_three_lists_only(meshed_simulation):
    marker = "Coil" @ Vol
    rot = RotatingMotion("r", marker, [0, 0, 0], ostrel.FixedVector(0, 0, 1), 1.0)
    CffBodyFrameVector([1, 0, 0], rot)
    for bad in ([1, 0], None):
        with pytest.raises(TypeError):
            OscillatingMotion("o", marker, bad, 0.1, 1.0)
        with pytest.raises(TypeError):
            RotatingMotion("r", marker, bad, (0, 0, 1), 1.0)
        with pytest.raises(TypeError):
            RotatingMotion("r", marker, (0, 0, 0), bad, 1.0)
        with pytest.raises(TypeError):
            DynamicMotion("d", marker, bad, 1.0, "F")
        with pytest.raises(TypeError):
            CffBodyFrameVector(bad, rot)
    with pytest.raises(TypeError):
        CffBodyFrameVector((1, 0, 0), None)
    with pytest.raises(TypeError):
        RotatingMotion("r", None, (0, 0, 0), (0, 0, 1), 1.0)
    with pytest.raises(TypeError):
        ostrel.RigidBodyMotionModel().add_motion(None)


def test_library_errors_arrive_as_runtime_errors(meshed_simulation):
    marker = "Coil" @ Vol
    cases = [
        (lambda: DynamicMotion("d", marker, (0, 0, 1), 0.0, "F"), "DynamicMotion: mass must be positive."),
        (lambda: DynamicMotion("d", marker, (0, 0, 0), 0.0, "F"), "DynamicMotion: mass must be positive."),
        (lambda: DynamicMotion("d", marker, (0, 0, 0), 1.0, "F"), "DynamicMotion: direction must be a non-zero vector."),
        (lambda: RotatingMotion("r", marker, (0, 0, 0), (0, 0, 0), 1.0),
         "RotatingMotion: rotation axis vector has zero length."),
        (lambda: RotatingMotion("r", marker, (0, 0, 0), (0, 0, 1), math.nan),
         "RotatingMotion 'r': rotation_rate must be a finite number, got nan."),
    ]
    for make, message in cases:
        with pytest.raises(RuntimeError) as error:
            make()
        assert str(error.value) == message


def test_model_lists_motions_and_keeps_objects_alive(meshed_simulation):
    model = ostrel.RigidBodyMotionModel(None)
    assert model.get_motions() == []
    a = RotatingMotion("a", "Coil" @ Vol, (0, 0, 0), (0, 0, 1), 1.0)
    b = OscillatingMotion("b", "Coil2" @ Vol, (1, 0, 0), 0.1, 1.0)
    model.add_motion(a)
    model.add_motion(b)
    with pytest.raises(ValueError, match="the motion 'a' is already in the model"):
        model.add_motion(a)
    listed = model.get_motions()
    assert len(listed) == 2 and listed[0] is a and listed[1] is b

    # Handed over and dropped by the script: still alive, and still the same object.
    watch = weakref.ref(b)
    strategy = MeshMotionMorphing("Air" @ Vol, 3)
    strategy_watch = weakref.ref(strategy)
    held = ostrel.RigidBodyMotionModel(mesh_motion_strategy=strategy)
    del a, b, listed, strategy
    gc.collect()
    assert watch() is not None and strategy_watch() is not None
    assert model.get_motions()[1] is watch()

    rot = RotatingMotion("r", "Coil" @ Vol, (0, 0, 0), (0, 0, 1), 1.0)
    vector = CffBodyFrameVector((1, 0, 0), rot)
    rot_watch = weakref.ref(rot)
    del rot
    gc.collect()
    assert rot_watch() is not None
    del vector, held
    gc.collect()

    # get_marker keeps its motion alive.
    lone = RotatingMotion("lone", "Coil2" @ Vol, (0, 0, 0), (0, 0, 1), 1.0)
    lone_watch = weakref.ref(lone)
    marker = lone.get_marker()
    del lone
    gc.collect()
    assert lone_watch() is not None
    del marker
    gc.collect()
    assert lone_watch() is None


# The whole mesh turns a quarter about the z axis per step (1 Hz, Δt = 0.25 s): the centroid of Coil,
# (0.5, 0.5, 0.5) at the start, follows it; after four steps it is back.
def test_a_run_turns_the_mesh(meshed_simulation):
    model = ostrel.RigidBodyMotionModel()
    model.add_motion(RotatingMotion("all", ["Coil", "Coil2", "Air"] @ Vol, (0, 0, 0), (0, 0, 5), 1.0))
    meshed_simulation.get_model_manager().add_model(model)
    centroid = VolumeAverageReport("centroid", "Coil" @ Vol, "Position")
    runner = ostrel.UnsteadyRunner(total_time=1.0, time_step_size=0.25, total_inner_iterations=1)
    expected = [(-0.5, 0.5), (-0.5, -0.5), (0.5, -0.5), (0.5, 0.5)]
    for x, y in expected:
        runner.advance(1)
        c = centroid.evaluate()
        assert c[0] == pytest.approx(x, abs=1e-12) and c[1] == pytest.approx(y, abs=1e-12)
        assert c[2] == pytest.approx(0.5, abs=1e-12)


def test_a_steady_runner_is_refused(meshed_simulation):
    model = ostrel.RigidBodyMotionModel()
    meshed_simulation.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    with pytest.raises(RuntimeError, match="Rigid Body Motion Model: Requires an unsteady simulation runner."):
        meshed_simulation.run()
