"""The structural and wall-distance bindings: classes, argument conversions and a run of both models on
the three-boxes mesh (three unit cubes along x; Coil 1, Coil2 2, Air 3; inlet 11 at x = 0, outlet 12
at x = 3, walls 13 at z = 0)."""
import gc
import json
import math

import numpy
import pytest

import ostrel
from ostrel import Bnd, ProbeReport, SteadyRunner, Vol
from ostrel.structural import (FixedDisplacementBoundaryCondition, LinearElasticMaterial, StructuralConditionTrait,
                               StructuralMaterialTrait, StructuralModel, TractionBoundaryCondition)
from ostrel.walldistance import NoWallCondition, WallCondition, WallConditionTrait, WallDistanceModel

SEQUENCE_ERROR = "Expected CffVectorVariableInputTrait | sequence(len=3)"
LENGTH_ERROR = "Expected vector sequence of length 3"


def test_interfaces_cannot_be_instantiated():
    for trait in (StructuralConditionTrait, StructuralMaterialTrait, WallConditionTrait):
        with pytest.raises(TypeError):
            trait()


def test_structural_lists_keep_order_identity_and_duplicates(meshed_simulation):
    model = StructuralModel()
    assert model.get_materials() == [] and model.get_conditions() == []
    assert isinstance(model, ostrel.ModelTrait)
    materials = [LinearElasticMaterial(f"m{k}", "Coil" @ Vol, 2e11, 0.3) for k in range(3)]
    model.add_materials([])
    assert model.get_materials() == []
    model.add_materials(materials)
    model.add_material(materials[0])
    listed = model.get_materials()
    assert len(listed) == 4 and all(a is b for a, b in zip(listed, materials + [materials[0]]))
    clamp = FixedDisplacementBoundaryCondition("clamp", "inlet" @ Bnd)
    load = TractionBoundaryCondition("load", "outlet" @ Bnd, (0.0, 0.0, -1.0))
    model.add_conditions((clamp, load))
    model.add_condition(clamp)
    assert [c.get_name() for c in model.get_conditions()] == ["clamp", "load", "clamp"]
    assert model.get_conditions()[1] is load
    model.clear_conditions()
    assert model.get_conditions() == [] and len(model.get_materials()) == 4
    model.add_condition(clamp)
    model.clear_materials()
    assert model.get_materials() == [] and model.get_conditions() == [clamp]
    with pytest.raises(TypeError):
        model.add_material(None)
    with pytest.raises(TypeError):
        model.add_conditions([clamp, materials[0]])
    assert model.get_conditions() == [clamp]


@pytest.mark.parametrize("traction", [[1, 2, 3], (1.0, 2.0, 3.0), numpy.array([1.0, 2.0, 3.0]),
                                      ostrel.FixedVector(1.0, 2.0, 3.0)])
def test_traction_accepts_sequences_of_three_numbers(meshed_simulation, traction):
    condition = TractionBoundaryCondition("load", "outlet" @ Bnd, traction)
    assert condition.get_name() == "load"


def test_traction_shares_a_vector_coefficient(meshed_simulation):
    pull = ostrel.CffConstantVector(0.0, 0.0, 2.0)
    condition = TractionBoundaryCondition("load", "outlet" @ Bnd, pull)
    del pull
    gc.collect()
    assert condition.get_name() == "load"


@pytest.mark.parametrize("traction, message", [(None, SEQUENCE_ERROR), ("1, 2, 3", SEQUENCE_ERROR),
                                               ({"x": 1}, SEQUENCE_ERROR), ([1, 2], LENGTH_ERROR),
                                               ([1, 2, 3, 4], LENGTH_ERROR)])
def test_traction_refuses_other_values(meshed_simulation, traction, message):
    with pytest.raises(TypeError) as error:
        TractionBoundaryCondition("load", "outlet" @ Bnd, traction)
    assert str(error.value) == message


def test_markers_values_and_attributes(meshed_simulation):
    material = LinearElasticMaterial("steel", "Coil2" @ Vol, 2e11, 0.3)
    assert material.get_attributes() == [2] and material.get_name() == "steel"
    marker = FixedDisplacementBoundaryCondition("clamp", "inlet" @ Bnd).get_marker()
    gc.collect()
    assert "inlet" in str(marker)
    with pytest.raises(TypeError):
        FixedDisplacementBoundaryCondition("clamp", None)
    with pytest.raises(TypeError):
        StructuralModel(order=1.5)
    for E, nu in ((0.0, 0.3), (2e11, 0.5), (2e11, -1.0), (math.nan, 0.3)):
        with pytest.raises(ValueError):
            LinearElasticMaterial("bad", "Coil" @ Vol, E, nu)
    with pytest.raises(ValueError, match="expected a volume marker"):
        LinearElasticMaterial("bad", "inlet" @ Bnd, 2e11, 0.3)
    with pytest.raises(ValueError, match="expected a boundary marker"):
        FixedDisplacementBoundaryCondition("bad", "Coil" @ Vol)
    with pytest.raises(ValueError, match="expected a boundary marker"):
        WallCondition("bad", "Coil" @ Vol)


def test_wall_distance_lists(meshed_simulation):
    model = WallDistanceModel()
    assert model.get_conditions() == []
    model.clear_conditions()
    wall, outlet = WallCondition("wall", "inlet" @ Bnd), NoWallCondition("outlet", "outlet" @ Bnd)
    model.add_conditions([wall, outlet])
    assert all(a is b for a, b in zip(model.get_conditions(), [wall, outlet]))
    model.add_condition(wall)
    assert len(model.get_conditions()) == 3 and model.get_conditions()[2] is wall
    with pytest.raises(TypeError):
        model.add_condition(None)
    assert wall.get_name() == "wall" and "outlet" in str(outlet.get_marker())


def build_models(sim):
    structural = StructuralModel(ostrel.Everywhere @ Vol, order=1)
    structural.add_material(LinearElasticMaterial("steel", ostrel.Everywhere @ Vol, 1e3, 0.0))
    structural.add_conditions([FixedDisplacementBoundaryCondition("clamp", "inlet" @ Bnd),
                               TractionBoundaryCondition("pull", "outlet" @ Bnd, [6.0, 0.0, 0.0])])
    wall = WallDistanceModel()
    wall.add_conditions([WallCondition("wall", "inlet" @ Bnd), NoWallCondition("outlet", "outlet" @ Bnd)])
    manager = sim.get_model_manager()
    manager.add_model(structural)
    manager.add_model(wall)
    return structural, wall


def probe(name, x, y, z):
    return ProbeReport.SinglePoint("probe", name, x, y, z).evaluate()


def test_both_models_run_save_and_load(meshed_simulation, tmp_path):
    sim = meshed_simulation
    build_models(sim)
    SteadyRunner(total_iterations=2)
    sim.run()
    residuals = sim.get_model_manager().get_residuals()
    assert residuals["Structural"][0] == pytest.approx(1.0, abs=1e-12) and residuals["Structural"][1] <= 1e-6
    assert residuals["walldistance.WallDistanceModel"][0] == pytest.approx(1.0, abs=1e-12)
    assert residuals["walldistance.WallDistanceModel"][1] <= 1e-6
    # A bar of length 3 pulled by 6 Pa with E = 1000 and nu = 0: u_x = 6 x / 1000, exactly at P1.
    u = probe("Displacement", 2.5, 0.5, 0.5)
    assert u[0] == pytest.approx(0.015, abs=1e-10) and abs(u[1]) < 1e-10 and abs(u[2]) < 1e-10
    assert probe("Von Mises Stress", 1.5, 0.3, 0.6) == pytest.approx(6.0, rel=1e-6)
    phi = probe("WallDistance", 1.5, 0.5, 0.5)
    assert phi == pytest.approx(1.5 ** 2 / 2 - 3 * 1.5, rel=0.05)

    # What a saved simulation holds of both models is what their restore reads (the examples load
    # such a file back in a fresh process and solve to the same numbers).
    path = tmp_path / "both.json"
    sim._save(str(path))
    saved = {m["ClassName"]: m for m in json.loads(path.read_text())["ModelManager"]["Models"]}
    structural = saved["Structural.StructuralModel"]
    assert structural["Order"] == 1
    assert [m["ClassName"] for m in structural["Materials"]] == ["structural.LinearElasticMaterial"]
    assert structural["Materials"][0]["YoungsModulus"] == 1e3
    assert [c["ClassName"] for c in structural["Conditions"]] == ["Structural.FixedDisplacementBoundaryCondition",
                                                                  "Structural.TractionBoundaryCondition"]
    assert structural["Conditions"][1]["Traction"]["ClassName"] == "CffConstantVector"
    wall = saved["walldistance.WallDistanceModel"]
    assert [c["Name"]["Name"] for c in wall["Conditions"]] == ["wall", "outlet"]


def test_a_model_without_wall_or_clamp_is_refused(meshed_simulation):
    sim = meshed_simulation
    structural = StructuralModel()
    structural.add_material(LinearElasticMaterial("steel", "Coil" @ Vol, 1e3, 0.3))
    wall = WallDistanceModel()
    wall.add_condition(NoWallCondition("outlet", "outlet" @ Bnd))
    sim.get_model_manager().add_model(structural)
    sim.get_model_manager().add_model(wall)
    SteadyRunner(total_iterations=1)
    with pytest.raises(RuntimeError) as error:
        sim.initialize()
    assert "no FixedDisplacementBoundaryCondition selects a boundary" in str(error.value)
    assert "no WallCondition selects a boundary" in str(error.value)
