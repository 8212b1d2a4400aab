"""Functions a script registers under names of its own are saved with the simulation and restored by a
load, so the conditions and reports that name them work after the load and give the same numbers."""
import gc
import json

import pytest

import ostrel
from ostrel import Bnd, Vol, VolumeIntegralReport
from ostrel import thermal as th


def build(mesh):
    sim = ostrel.Simulation.New("user functions", mesh_path=mesh, verbosity_level=ostrel.Verbosity.WARNING)
    functions = sim.get_coefficient_manager()
    # A boundary temperature from a user expression, a heat source from a user function that itself
    # reads another user function, and a report on a user expression of the result.
    functions.register_user("wall temperature", ostrel.CffExpressionScalar("300 + 20*{Position}.y"))
    functions.register_user("strength", ostrel.CffConstantScalar(50.0))
    functions.register_user("source", ostrel.CffExpressionScalar("{strength} * (1 + {Position}.x)"))
    functions.register_user("excess", ostrel.CffExpressionScalar("{Temperature} - 300"))
    model = th.SolidTemperatureModel(order=1)
    model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), 2.0, 1.0, 1.0))
    model.add_conditions([th.TemperatureCondition("cold", "inlet" @ Bnd, "{wall temperature}"),
                          th.VolumetricHeatSourceCondition("heat", "Coil" @ Vol, "{source}")])
    sim.get_model_manager().add_model(model)
    sim.get_report_manager().add_report(VolumeIntegralReport("excess", Vol(".*"), "excess"))
    sim.set_runner(ostrel.SteadyRunner(1))
    return sim


def test_user_functions_come_back_with_a_saved_simulation(three_boxes_mesh, tmp_path):
    saved = str(tmp_path / "saved.json")
    sim = build(str(three_boxes_mesh))
    sim._save(saved)
    sim.run()
    before = sim.get_report_manager().get_report("excess").evaluate()
    assert before > 1.0  # the source heats above the walls' temperatures
    del sim
    gc.collect()

    with open(saved) as file:
        document = json.load(file)
    names = [f["Name"] for f in document["CoefficientFunctionManager"]["UserFunctions"]]
    assert names == ["excess", "source", "strength", "wall temperature"]

    restored = ostrel.Simulation.New("restored", verbosity_level=ostrel.Verbosity.WARNING)
    restored._load(saved)
    listed = {f.name for f in restored.get_coefficient_manager().list_functions()}
    assert {"excess", "source", "strength", "wall temperature"} <= listed
    restored.run()
    after = restored.get_report_manager().get_report("excess").evaluate()
    assert after == pytest.approx(before, rel=1e-12)
    # Saved again, the same functions are written.
    again = str(tmp_path / "again.json")
    restored._save(again)
    with open(again) as file:
        assert json.load(file)["CoefficientFunctionManager"] == document["CoefficientFunctionManager"]
    del restored
    gc.collect()
