"""Objects a script keeps that read a simulation (its mesh, a model, the model manager): once their
simulation is destroyed, replaced by a new one, or a load replaced its tree, each call either keeps
working or raises RuntimeError naming the object; none reads freed memory.

Each scene runs in a child interpreter (a crash ends the child, not the test run): it builds its
simulation and objects, saves the simulation before the objects exist, then deletes the simulation
("delete"), deletes it and makes a new one on another mesh ("replace"), or loads the saved document
into it ("load"), and calls the objects. The child prints one line per call, "label: ok" or
"label: RuntimeError: message".
"""
import os
import subprocess

import pytest

from conftest import hex_box_mesh

_EXAMPLE_MESHES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes")
_BAR = os.path.join(os.path.dirname(__file__), "..", "..", "Models", "Electromagnetics", "ExcitationCoil", "tests",
                    "data", "bar_box.geo")

PRELUDE = """
import gc, sys
import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics import timedomainmaxwell as tdmx
from ostrel.electromagnetics import timeharmonicmaxwell as thm
from ostrel.electromagnetics.module import optimization as opt

MESH, OTHER, DOC, MODE = {mesh!r}, {other!r}, {doc!r}, {mode!r}
sim = Simulation.New("scene", mesh_path=MESH, verbosity_level=Verbosity.WARNING)
"""

EPILOGUE = """
if MODE == "delete":
    del sim
elif MODE == "replace":
    del sim
    gc.collect()
    sim = Simulation.New("replacement", mesh_path=OTHER, verbosity_level=Verbosity.WARNING)
else:
    sim._load(DOC)
gc.collect()
for label, use in uses:
    try:
        use()
        print(label + ": ok", flush=True)
    except RuntimeError as error:
        print(label + ": RuntimeError: " + str(error).replace("\\n", " "), flush=True)
print("END", flush=True)
"""

# A guide with a port and an absorbing end (time-harmonic Maxwell): the S-parameter report and the far-field
# sensor look the model up in the current simulation when they are evaluated.
GUIDE = """
model = thm.TimeHarmonicMaxwellModel(10e9, order=1)
model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ Vol))
port_in = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
model.add_conditions([thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd), port_in,
                      thm.AbsorbingBoundaryCondition("end", 6 @ Bnd)])
sim.get_model_manager().add_model(model)
ostrel.SteadyRunner(total_iterations=1)
sim._save(DOC)
s11 = thm.SParametersReport("S11", port_in, 1)
far = thm.FarFieldRadiationSensor("far", 0, 180, 90, 0, 0, 0)
sim.run()
before = (s11.evaluate(), far.get_radiation_pattern())
uses = [("SParametersReport.evaluate", lambda: s11.evaluate()),
        ("FarFieldRadiationSensor.get_radiation_pattern", lambda: far.get_radiation_pattern()),
        ("TimeHarmonicMaxwellModel.get_frequency", lambda: model.get_frequency()),
        ("WaveguideInputPortCondition.get_propagation_constant", lambda: port_in.get_propagation_constant())]
"""

# The closed cavity (time-domain Maxwell): the far-field sensor finds the model when it samples.
CAVITY = """
model = tdmx.TimeDomainMaxwellModel(order=1)
model.add_material(tdmx.TimeDomainMaxwellGeneralMaterial("air", Vol.Everywhere))
model.add_condition(tdmx.PerfectMagneticConductorCondition("walls", Bnd.Everywhere))
model.set_initial_field(ostrel.CffExpressionVector("[0, 0, {Position}.X]"))
sim.get_model_manager().add_model(model)
runner = ostrel.UnsteadyRunner(total_time=4e-10, time_step_size=1e-10, total_inner_iterations=1)
sim._save(DOC)
sensor = tdmx.FarFieldRadiationSensor("far", Bnd.Everywhere, 1e8, 2e8, 1e8, 0.0, 180.0, 90.0, 0.0, 90.0, 90.0)
sim.get_monitor_manager().add_monitor(sensor)
sim.initialize()
runner.advance(2)
del runner
uses = [("FarFieldRadiationSensor.evaluate", lambda: sensor.evaluate(3e-10)),
        ("FarFieldRadiationSensor.get_radiation_pattern", lambda: sensor.get_radiation_pattern(0)),
        ("TimeDomainMaxwellModel.get_conditions", lambda: model.get_conditions())]
"""

# The pole of the shape-optimisation example: the design surface and the morpher move the mesh they were
# built on, the adjoint solver reads its model's solution.
POLE = """
model = tdm.TimeDomainMagneticModel(order=1)
model.add_materials([
    tdm.TimeDomainMagneticGeneralMaterial("air", ["air", "target"] @ Vol),
    tdm.TimeDomainMagneticGeneralMaterial("magnet", "magnet" @ Vol, 1.0, None, (0.0, 0.0, 1.0)),
    tdm.TimeDomainMagneticGeneralMaterial("iron", ["pole", "yoke"] @ Vol, 1000.0)])
model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", "outer" @ Bnd))
sim.get_model_manager().add_model(model)
runner = ostrel.SteadyRunner(total_iterations=1)
sim._save(DOC)
sim.initialize()
runner.advance(1)
del runner
objective = opt.UniformFieldObjective("uniformity", "target" @ Vol, 0.02, (0.0, 0.0, 100.0))
spline = opt.BSplineSurface(2, 2, 1, 1)
surface = opt.DesignSurface("pole_face" @ Bnd, spline)
morpher = opt.MeshMorpher(surface.vertex_ids())
adjoint = opt.AdjointSolver(model, objective)
adjoint.snapshot_forward_solution()
adjoint.solve()
driver = opt.ShapeOptimizationDriver(morpher, surface, spline, adjoint, (0.0, 0.0, 1.0),
                                     opt.ShapeOptimizationOptions())
shift = [0.0, 0.0, 1e-3] * surface.number_of_design_vertices()
del model, objective, spline
uses = [("DesignSurface.apply_control_displacements", lambda: surface.apply_control_displacements([1e-3] * 4)),
        ("DesignSurface.read_mesh_vertex", lambda: surface.read_mesh_vertex(surface.vertex_ids()[0])),
        ("DesignSurface.reset_to_reference", lambda: surface.reset_to_reference()),
        ("DesignSurface.jacobian", lambda: surface.jacobian()),
        ("MeshMorpher.morph", lambda: morpher.morph(shift)),
        ("MeshMorpher.max_feasible_scale", lambda: morpher.max_feasible_scale(shift)),
        ("MeshMorpher.reset", lambda: morpher.reset()),
        ("MeshMorpher.write_mesh", lambda: morpher.write_mesh(DOC + ".mesh")),
        ("AdjointSolver.solve", lambda: adjoint.solve()),
        ("AdjointSolver.assemble_shape_gradient", lambda: adjoint.assemble_shape_gradient()),
        ("ShapeOptimizationDriver.optimize", lambda: driver.optimize([0.0] * 4, None, None))]
"""

# A copper bar driven as an open solid coil (time-domain magnetics): the coil, force and torque reports
# find their models in the current simulation.
BAR = """
model = tdm.TimeDomainMagneticModel()
model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("bar", "bar" @ Vol, electric_conductivity=5.8e7),
                     tdm.TimeDomainMagneticGeneralMaterial("air", "air" @ Vol)])
model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", ["in", "out", "outer"] @ Bnd))
coils = coil.ExcitationCoilModel()
sim.get_model_manager().add_model(model)
sim.get_model_manager().add_model(coils)
coils.add_coil_specification(coil.CoilSpecification("bar", "bar" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
                                                     coil.CoilTypeSolid(), coil.CoilExcitationVoltage(1e-3, 0.0)))
ostrel.SteadyRunner(1)
sim._save(DOC)
reports = [coil.ResistanceReport("R", 0), coil.ExcitationCoilCurrentReport("I", 0),
           coil.MagneticFluxLinkageReport("psi", 0), coil.ExcitationCoilVoltageReport("V", 0),
           coil.MagneticInductanceReport("L"), coil.BackElectromotiveForceReport("emf", 0),
           tdm.MagneticForceReport("force", "bar" @ Vol), tdm.MagneticTorqueReport("torque", "bar" @ Vol),
           ostrel.VolumeIntegralReport("flux", "bar" @ Vol, "Magnetic Flux Density")]
sim.get_report_manager().add_reports(reports)
monitor = ostrel.ReportMonitor("watch", "R")
sim.get_monitor_manager().add_monitor(monitor)
sim.run()
uses = [(type(r).__name__ + ".evaluate", r.evaluate) for r in reports]
uses += [("ReportMonitor.get_values", lambda: monitor.get_values()),
         ("ExcitationCoilModel.get_coil_specifications", lambda: coils.get_coil_specifications())]
"""

NO_SIMULATION = "no simulation: "
MESH_GONE = "the mesh it was built on no longer belongs to "
MODEL_GONE = "no longer belongs to the current simulation"

# Per scene: the expected outcome of each call in each mode: "ok", a fragment of the RuntimeError, or None
# (either).
EXPECTED = {
    "guide": {
        "SParametersReport.evaluate": {"delete": NO_SIMULATION + "SParametersReport 'S11'",
                                       "replace": "TimeHarmonicMaxwellModel", "load": "not initialised"},
        # After a load the sensor may still hand out the pattern it computed at this frequency.
        "FarFieldRadiationSensor.get_radiation_pattern": {"delete": NO_SIMULATION + "FarFieldRadiationSensor",
                                                          "replace": "TimeHarmonicMaxwellModel", "load": None},
        "TimeHarmonicMaxwellModel.get_frequency": "ok",
        "WaveguideInputPortCondition.get_propagation_constant": "ok",
    },
    "cavity": {
        "FarFieldRadiationSensor.evaluate": {"delete": NO_SIMULATION + 'FarFieldRadiationSensor "far"',
                                             "replace": "TimeDomainMaxwellModel", "load": "not initialised"},
        "FarFieldRadiationSensor.get_radiation_pattern": "ok",
        "TimeDomainMaxwellModel.get_conditions": "ok",
    },
    "pole": {
        "DesignSurface.apply_control_displacements": MESH_GONE,
        "DesignSurface.read_mesh_vertex": MESH_GONE,
        "DesignSurface.reset_to_reference": MESH_GONE,
        "DesignSurface.jacobian": "ok",
        "MeshMorpher.morph": MESH_GONE,
        "MeshMorpher.max_feasible_scale": MESH_GONE,
        "MeshMorpher.reset": MESH_GONE,
        "MeshMorpher.write_mesh": MESH_GONE,
        "AdjointSolver.solve": MODEL_GONE,
        "AdjointSolver.assemble_shape_gradient": MODEL_GONE,
        "ShapeOptimizationDriver.optimize": MESH_GONE,
    },
    "bar": {
        "ResistanceReport.evaluate": {"delete": "Coil reports need a simulation", "replace": "ExcitationCoilModel",
                                      "load": "not initialized"},
    },
}


def scene_meshes(tmp_path, scene):
    other = hex_box_mesh(tmp_path / "other.mesh", 1, 1, 1)
    if scene == "guide":
        return hex_box_mesh(tmp_path / "guide.mesh", 4, 2, 3, 22.86e-3, 10.16e-3, 10e-3), other
    if scene == "cavity":
        return hex_box_mesh(tmp_path / "cavity.mesh", 2, 2, 2), other
    geo, settings = {"pole": (os.path.join(_EXAMPLE_MESHES, "pole_face.geo"),
                              ["-setnumber", "H", "0.5", "-setnumber", "HP", "0.25"]),
                     "bar": (_BAR, [])}[scene]
    path = tmp_path / (scene + ".msh")
    subprocess.run(["gmsh", geo, "-3", *settings, "-format", "msh41", "-v", "1", "-o", str(path)], check=True,
                   capture_output=True, timeout=120)
    return str(path), other


SCENES = {"guide": GUIDE, "cavity": CAVITY, "pole": POLE, "bar": BAR}


@pytest.mark.parametrize("mode", ["delete", "replace", "load"])
@pytest.mark.parametrize("scene", list(SCENES))
def test_kept_objects_refuse_or_keep_working_once_their_simulation_is_gone(run_python, tmp_path, scene, mode):
    mesh, other = scene_meshes(tmp_path, scene)
    code = PRELUDE.format(mesh=str(mesh), other=str(other), doc=str(tmp_path / "scene.json"), mode=mode)
    result = run_python(code + SCENES[scene] + EPILOGUE)
    assert result.returncode == 0, (result.returncode, result.stdout[-3000:], result.stderr[-3000:])
    # A refusal is the exception alone: nothing reports a missing simulation on the side first.
    assert "Assertion failed" not in result.stderr, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    assert lines and lines[-1] == "END", result.stdout[-3000:]
    outcomes = dict(line.split(": ", 1) for line in lines if ": " in line)
    for label, expected in EXPECTED[scene].items():
        expected = expected[mode] if isinstance(expected, dict) else expected
        outcome = outcomes.get(label)
        assert outcome is not None, (label, result.stdout[-3000:])
        if expected is None:
            assert outcome == "ok" or outcome.startswith("RuntimeError: "), (label, mode, outcome)
        elif expected == "ok":
            assert outcome == "ok", (label, mode, outcome)
        else:
            assert outcome.startswith("RuntimeError: ") and expected in outcome, (label, mode, expected, outcome)
    # Every call ends normally or with RuntimeError; anything else fails the child with a traceback.
    assert set(outcomes) >= set(EXPECTED[scene]), result.stdout[-3000:]


FAR_FIELD_FIRST = """
import ostrel
from ostrel.electromagnetics import timeharmonicmaxwell as thm
try:
    thm.FarFieldRadiationSensor("far", 0, 180, 90, 0, 0, 0)
except RuntimeError as error:
    print("RuntimeError:", error)
"""


def test_a_far_field_sensor_made_before_any_simulation_is_refused(run_python):
    result = run_python(FAR_FIELD_FIRST)
    assert result.returncode == 0, (result.returncode, result.stdout[-3000:], result.stderr[-3000:])
    assert result.stdout.startswith("RuntimeError: no simulation: FarFieldRadiationSensor needs the simulation"), \
        result.stdout


# A monitor the script made for the tree a load replaces keeps the report it found; the load neither fails
# on its report name nor makes it sample the loaded simulation.
MONITOR_ACROSS_A_LOAD = """
import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol
from ostrel import thermal as th

sim = Simulation.New("monitor", mesh_path={mesh!r}, verbosity_level=Verbosity.WARNING)
model = th.SolidTemperatureModel(order=1)
model.add_material(th.SolidTemperatureMaterial("solid", Vol.Everywhere, 2.0, 1.0, 1.0))
model.add_condition(th.TemperatureCondition("cold", 1 @ Bnd, 300.0))
sim.get_model_manager().add_model(model)
ostrel.SteadyRunner(total_iterations=1)
sim._save({doc!r})
sim.get_report_manager().add_report(ostrel.VolumeIntegralReport("kept", Vol.Everywhere, "Temperature"))
monitor = ostrel.ReportMonitor("watch", "kept")
sim.get_monitor_manager().add_monitor(monitor)
sim.run()
assert len(monitor.get_values()) == 1
sim._load({doc!r})
sim.run()
assert len(monitor.get_values()) == 1, monitor.get_values()
monitor.evaluate(2.0)
assert len(monitor.get_values()) == 2
print("OK")
"""


def test_a_monitor_made_before_a_load_neither_fails_the_load_nor_samples_the_loaded_simulation(run_python, tmp_path):
    mesh = hex_box_mesh(tmp_path / "box.mesh", 2, 2, 2)
    result = run_python(MONITOR_ACROSS_A_LOAD.format(mesh=str(mesh), doc=str(tmp_path / "monitor.json")))
    assert result.returncode == 0 and result.stdout.rstrip().endswith("OK"), \
        (result.returncode, result.stdout[-3000:], result.stderr[-3000:])
