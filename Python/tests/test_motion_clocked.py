"""The clocked sliding-interface strategy of `ostrel.motion`: its class and docstring, defaults, the
refusals of its arguments, the settings it saves, that the model keeps it alive, and a short run on the
rotor of the C++ tests (rotor volume 1 inside a box, the sliding cylinder carried twice as boundaries 7
and 8, 24 rim vertices per rim) turned by one clock step per time step."""
import gc
import json
import math
import os
import subprocess
import weakref

import pytest

import ostrel
from ostrel import Bnd, Vol
from ostrel.motion import MeshMotionClockedSlidingInterface, MeshMotionStrategy, RotatingMotion

_ROTOR = os.path.join(os.path.dirname(__file__), "..", "..", "Models", "RigidBodyMotion", "tests", "data",
                      "clocked_rotor.geo")


def test_class_docstring_and_defaults(meshed_simulation):
    assert issubclass(MeshMotionClockedSlidingInterface, MeshMotionStrategy)
    assert MeshMotionClockedSlidingInterface.__doc__.strip().startswith(
        "One-shot mesh-motion strategy for a clocked rotational sliding interface.")
    strategy = MeshMotionClockedSlidingInterface("inlet" @ Bnd, "outlet" @ Bnd, 3)
    assert isinstance(strategy, MeshMotionStrategy)
    signature = MeshMotionClockedSlidingInterface.__init__.__doc__
    assert "n_circle: int, n_z: int = -1" in signature
    # Saved with the model: the omitted n_z is -1.
    meshed_simulation.get_model_manager().add_model(ostrel.RigidBodyMotionModel(strategy))
    by_keyword = MeshMotionClockedSlidingInterface(rotating_boundary=[11] @ Bnd, static_boundary=[12] @ Bnd,
                                                   n_circle=24, n_z=2)
    assert isinstance(by_keyword, MeshMotionStrategy)


def test_refusals(meshed_simulation):
    with pytest.raises(RuntimeError) as error:
        MeshMotionClockedSlidingInterface("inlet" @ Bnd, "outlet" @ Bnd, 2)
    assert str(error.value) == "MeshMotionClockedSlidingInterface: n_circle must be >= 3 (got 2)."
    for bad in ((None, "outlet" @ Bnd, 4), ("inlet" @ Bnd, None, 4), ("inlet" @ Bnd, "outlet" @ Bnd, 4.0),
                ("inlet" @ Bnd, "outlet" @ Bnd, None), ("inlet" @ Bnd, "outlet" @ Bnd, 4, math.nan)):
        with pytest.raises(TypeError):
            MeshMotionClockedSlidingInterface(*bad)
    with pytest.raises(TypeError):
        MeshMotionClockedSlidingInterface("inlet" @ Bnd, "outlet" @ Bnd)
    with pytest.raises(ValueError) as error:
        MeshMotionClockedSlidingInterface("Coil" @ Vol, "outlet" @ Bnd, 4)
    assert "the rotating boundary needs a boundary marker" in str(error.value)


def test_the_model_keeps_the_strategy_alive(meshed_simulation):
    strategy = MeshMotionClockedSlidingInterface("inlet" @ Bnd, "outlet" @ Bnd, 8)
    watch = weakref.ref(strategy)
    model = ostrel.RigidBodyMotionModel(strategy)
    del strategy
    gc.collect()
    assert watch() is not None
    del model
    gc.collect()
    assert watch() is None


@pytest.fixture(scope="module")
def rotor_mesh(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rotor")
    path = folder / "clocked_rotor.msh"
    subprocess.run(["gmsh", _ROTOR, "-3", "-format", "msh41", "-v", "1", "-o", str(path)], check=True,
                   capture_output=True, timeout=120)
    return str(path)


def _rotor_run(path, rate):
    sim = ostrel.Simulation.New("clocked rotor", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    rotor = RotatingMotion("rotor", [1] @ Vol, (0, 0, 0), (0, 0, 1), rate)
    model = ostrel.RigidBodyMotionModel(MeshMotionClockedSlidingInterface([7] @ Bnd, [8] @ Bnd, 24))
    model.add_motion(rotor)
    sim.get_model_manager().add_model(model)
    runner = ostrel.UnsteadyRunner(total_time=10.0, time_step_size=1.0, total_inner_iterations=1)
    return sim, runner


def test_a_rotor_turns_by_clock_steps_and_off_grid_steps_are_refused(rotor_mesh, tmp_path):
    sim, runner = _rotor_run(rotor_mesh, 1.0 / 24.0)
    saved = tmp_path / "clocked.json"
    sim._save(str(saved))
    document = json.loads(saved.read_text())
    text = json.dumps(document)
    assert '"ClassName": "RigidBodyMotion.MeshMotionClockedSlidingInterface"' in text
    assert '"NCircle": 24' in text and '"NZ": -1' in text
    centroid = ostrel.VolumeAverageReport("centroid", [1] @ Vol, "Position")
    for _ in range(3):
        runner.advance(1)
        c = centroid.evaluate()
        assert abs(c[0]) < 1e-12 and abs(c[1]) < 1e-12
    del sim, runner
    gc.collect()

    # Half a clock step per time step: refused before anything moves.
    sim, runner = _rotor_run(rotor_mesh, 0.5 / 24.0)
    with pytest.raises(RuntimeError) as error:
        runner.advance(1)
    assert ("MeshMotionClockedSlidingInterface: the rotor boundary is 5.232e-02 m off the clocked grid; turn by "
            "whole clock steps of 2π/24 = 0.2617993877991494 rad per time step.") in str(error.value)
    del sim, runner
    gc.collect()


def _mesh_summary(sim):
    cells = sim.get_domain().get_mesh().get_total_number_cells()
    rotor = ostrel.VolumeAverageReport("rotor", [1] @ Vol, "Position").evaluate()
    return cells, [rotor[0], rotor[1], rotor[2]]


def test_a_run_saved_mid_run_continues_on_the_mesh_it_was_saved_with(rotor_mesh, tmp_path):
    # Four clock steps straight, against two, a save, a load and two more: the same mesh.
    sim, runner = _rotor_run(rotor_mesh, 1.0 / 24.0)
    runner.advance(4)
    straight = _mesh_summary(sim)
    del sim, runner
    gc.collect()
    sim, runner = _rotor_run(rotor_mesh, 1.0 / 24.0)
    runner.advance(2)
    halfway = _mesh_summary(sim)
    saved = str(tmp_path / "halfway.json")
    sim._save(saved)
    del sim, runner
    gc.collect()
    sim = ostrel.Simulation("restored")
    sim._load(saved)
    sim.initialize()
    assert _mesh_summary(sim)[0] == halfway[0]
    sim.get_runner().advance(2)
    cells, centre = _mesh_summary(sim)
    assert cells == straight[0]
    assert centre == pytest.approx(straight[1], abs=1e-12)
    del sim
    gc.collect()


def test_an_n_circle_that_does_not_match_the_rims_is_named(rotor_mesh):
    sim = ostrel.Simulation.New("clocked rotor", mesh_path=rotor_mesh, verbosity_level=ostrel.Verbosity.WARNING)
    model = ostrel.RigidBodyMotionModel(MeshMotionClockedSlidingInterface([7] @ Bnd, [8] @ Bnd, 20))
    model.add_motion(RotatingMotion("rotor", [1] @ Vol, (0, 0, 0), (0, 0, 1), 1.0 / 20.0))
    sim.get_model_manager().add_model(model)
    ostrel.UnsteadyRunner(total_time=1.0, time_step_size=1.0, total_inner_iterations=1)
    with pytest.raises(RuntimeError) as error:
        sim.initialize()
    assert ("MeshMotionClockedSlidingInterface: n_circle = 20 does not match the 24 vertices of the rotating "
            "boundary's rim at z = 0 (attribute 7)") in str(error.value)
    del sim, model
    gc.collect()
