"""The partial-remeshing strategy in `ostrel.motion`: defaults, refusals of bad arguments, the strategy
base, lifetime through the model, and runs that re-mesh the Air cube of the three-boxes mesh (three unit
cubes of tetrahedra along x; Coil 1, Coil2 2, Air 3; outlet at x = 3)."""
import gc
import math
import os
import subprocess
import weakref

import pytest

import ostrel
from ostrel import Bnd, Vol
from ostrel.motion import MeshMotionPartialRemeshing, MeshMotionStrategy, OscillatingMotion

_JACKET = os.path.join(os.path.dirname(__file__), "..", "..", "Models", "RigidBodyMotion", "tests", "data",
                       "jacketed_body.geo")


def test_defaults_and_base(meshed_simulation):
    strategy = MeshMotionPartialRemeshing("Air" @ Vol)
    assert isinstance(strategy, MeshMotionStrategy)
    assert MeshMotionPartialRemeshing.__doc__.strip().startswith(
        "Mesh-motion strategy that re-meshes the marked region after each motion step.")
    assert strategy.get_grading() == 0.7
    assert strategy.get_volume_optimization_steps() == 1
    assert repr(strategy.get_remesh_boundary()) == "[] @Undefined"
    assert repr(strategy.get_marker()) == repr("Air" @ Vol)
    given = MeshMotionPartialRemeshing("Air" @ Vol, "outlet" @ Bnd, 0.3, 4)
    assert given.get_grading() == 0.3 and given.get_volume_optimization_steps() == 4
    by_name = MeshMotionPartialRemeshing(marker="Air" @ Vol, grading=1.0, volume_optimization_steps=0)
    assert by_name.get_grading() == 1.0 and by_name.get_volume_optimization_steps() == 0


def test_bad_arguments_are_refused(meshed_simulation):
    with pytest.raises(TypeError):
        MeshMotionPartialRemeshing(None)
    with pytest.raises(TypeError):
        MeshMotionPartialRemeshing("Air" @ Vol, None)
    with pytest.raises(TypeError):
        MeshMotionPartialRemeshing("Air" @ Vol, volume_optimization_steps=1.5)
    for grading, shown in ((-0.1, "-0.1"), (1.5, "1.5"), (math.nan, "nan"), (math.inf, "inf")):
        with pytest.raises(ValueError) as error:
            MeshMotionPartialRemeshing("Air" @ Vol, grading=grading)
        assert str(error.value) == f"MeshMotionPartialRemeshing: the grading must be in [0, 1], got {shown}."
    with pytest.raises(ValueError) as error:
        MeshMotionPartialRemeshing("Air" @ Vol, volume_optimization_steps=-1)
    assert str(error.value) == ("MeshMotionPartialRemeshing: the number of volume optimisation passes must be "
                                "at least 0, got -1.")
    with pytest.raises(ValueError):
        MeshMotionPartialRemeshing("outlet" @ Bnd)
    with pytest.raises(ValueError):
        MeshMotionPartialRemeshing("Air" @ Vol, "Coil" @ Vol)


def test_the_model_keeps_the_strategy_alive(meshed_simulation):
    strategy = MeshMotionPartialRemeshing("Air" @ Vol)
    watch = weakref.ref(strategy)
    model = ostrel.RigidBodyMotionModel(strategy)
    del strategy
    gc.collect()
    assert watch() is not None
    del model
    gc.collect()
    assert watch() is None


def test_each_step_remeshes_the_air_exactly(meshed_simulation):
    manager = meshed_simulation.get_coefficient_manager()
    manager.register_user("one", ostrel.CffConstantScalar(1.0))
    model = ostrel.RigidBodyMotionModel(MeshMotionPartialRemeshing("Air" @ Vol, "outlet" @ Bnd, 0.3, 2))
    meshed_simulation.get_model_manager().add_model(model)
    volume = ostrel.VolumeIntegralReport("v", "Air" @ Vol, "one")
    outlet = ostrel.SurfaceIntegralReport("s", "outlet" @ Bnd, "one")
    centroid = ostrel.VolumeAverageReport("centroid", "Air" @ Vol, "Position")
    runner = ostrel.UnsteadyRunner(total_time=1.0, time_step_size=0.25, total_inner_iterations=1)
    for _ in range(2):
        runner.advance(1)
        assert volume.evaluate() == pytest.approx(1.0, rel=1e-12)
        assert outlet.evaluate() == pytest.approx(1.0, rel=1e-12)
        c = centroid.evaluate()
        assert (c[0], c[1], c[2]) == pytest.approx((2.5, 0.5, 0.5), abs=1e-12)


def test_a_region_of_two_attributes_is_refused(meshed_simulation):
    model = ostrel.RigidBodyMotionModel(MeshMotionPartialRemeshing(["Air", "Coil2"] @ Vol))
    meshed_simulation.get_model_manager().add_model(model)
    runner = ostrel.UnsteadyRunner(total_time=1.0, time_step_size=0.25, total_inner_iterations=1)
    with pytest.raises(RuntimeError) as error:
        runner.advance(1)
    assert ("MeshMotionPartialRemeshing: the remeshed region must be exactly one volume attribute, got 2."
            in str(error.value))


@pytest.fixture(scope="module")
def jacket_mesh(tmp_path_factory):
    """A cube body (body) in a solid jacket (jacket) inside an air box of volume 2 (air)."""
    path = tmp_path_factory.mktemp("jacket") / "jacket.msh"
    subprocess.run(["gmsh", _JACKET, "-3", "-setnumber", "h", "0.35", "-format", "msh41", "-v", "1", "-o",
                    str(path)], check=True, capture_output=True, timeout=120)
    return str(path)


@pytest.mark.parametrize("amplitude", [0.4, 0.05])
def test_a_push_through_the_jacket_is_refused_and_every_remeshed_step_keeps_the_volume(jacket_mesh, amplitude):
    # The air outside the jacket is remeshed; a body pushed 0.4 m through its jacket would fold the jacket's
    # elements, which no remesh of the air repairs: the step is refused before the mesh is replaced.
    sim = ostrel.Simulation.New("jacket", mesh_path=jacket_mesh, verbosity_level=ostrel.Verbosity.WARNING)
    sim.get_coefficient_manager().register_user("one", ostrel.CffConstantScalar(1.0))
    model = ostrel.RigidBodyMotionModel(MeshMotionPartialRemeshing("air" @ Vol))
    model.add_motion(OscillatingMotion("push", "body" @ Vol, (1, 0, 0), amplitude, 0.25))
    sim.get_model_manager().add_model(model)
    total = ostrel.VolumeIntegralReport("v", ["body", "jacket", "air"] @ Vol, "one")
    runner = ostrel.UnsteadyRunner(total_time=3.0, time_step_size=1.0, total_inner_iterations=1)
    sim.initialize()
    cells = sim.get_domain().get_mesh().get_total_number_cells()
    if amplitude == 0.4:
        with pytest.raises(RuntimeError, match=r"^RigidBodyMotionModel: the step from t = 0 to 1 leaves \d+ inverted "
                                               r"elements \(first: element \d+, attribute 2\)\.$"):
            runner.advance(1)
        assert sim.get_domain().get_mesh().get_total_number_cells() == cells
        assert total.evaluate() == pytest.approx(2.0, rel=1e-13)
    else:
        for _ in range(3):
            runner.advance(1)
            assert total.evaluate() == pytest.approx(2.0, rel=1e-13)
    del sim, model, runner
    gc.collect()
