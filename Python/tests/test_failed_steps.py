"""A step that fails leaves the runner where the last finished step left it: the time, the step count
and the published values, so that the script reads the time of the fields it holds and can save or run
on from there."""
import gc

import pytest

import ostrel
from ostrel import Bnd, Vol
from ostrel import thermal as th


def test_a_failed_step_leaves_the_time_of_the_last_finished_step(three_boxes_mesh, tmp_path):
    sim = ostrel.Simulation.New("failing", mesh_path=str(three_boxes_mesh), verbosity_level=ostrel.Verbosity.WARNING)
    model = th.SolidTemperatureModel(order=1)
    model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), 2.0, 1.0, 1.0))
    # The source is infinite at t = 0.5: the solve of the second step breaks down.
    model.add_conditions([th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                          th.VolumetricHeatSourceCondition("heat", "Coil" @ Vol, "1/(0.5 - {Time})")])
    sim.get_model_manager().add_model(model)
    runner = ostrel.UnsteadyRunner(total_time=1.0, time_step_size=0.25, total_inner_iterations=1)
    with pytest.raises(RuntimeError, match="SolidTemperatureModel"):
        sim.run()
    assert runner.get_time() == 0.25
    assert sim.get_coefficient_manager().list_functions()  # the simulation is still usable
    saved = str(tmp_path / "failed.json")
    sim._save(saved)
    import json
    with open(saved) as file:
        document = json.load(file)
    assert document["Runner"]["CurrentTime"] == 0.25
    assert document["Runner"]["CurrentTimeStep"] == 1
    # The same step fails again, and the time still stays.
    with pytest.raises(RuntimeError):
        runner.advance(1)
    assert runner.get_time() == 0.25
    del model, runner, sim
    gc.collect()
