"""Models coupled through a field: the order of an iteration, and what is said about the coupling.

The case is a heated plate: a copper plate (a thin slice of it, examples/meshes/slab.geo) carries a
50 Hz tangential field on both faces; the time-harmonic magnetic model's Ohmic heat is the thermal
model's heat source. The thermal model has the lower priority number, so without ordering by the
coupling it would run first in every iteration and read the magnetic field of the iteration before.
"""
import gc
import os
import subprocess

import pytest

import ostrel
from ostrel import Bnd, SurfaceIntegralReport, Vol, VolumeIntegralReport
from ostrel import thermal as th
from ostrel.electromagnetics import timeharmonicmagnetic as thm
from ostrel.methods import LinearTemperatureCoefficient

SLAB = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "slab.geo")
H0 = 1.0e5  # A/m, peak: about 0.066 W in the slice
SIGMA = 5.8e7
CONDUCTIVITY, HEAT_CAPACITY, DENSITY = 400.0, 385.0, 8900.0
FILM, AMBIENT = 50.0, 300.0
INITIAL = 273.15  # the thermal model's initial temperature


@pytest.fixture(scope="module", params=[0.002, 0.001], ids=["coarse", "fine"])
def slab_mesh(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("slab") / f"slab_{request.param}.msh"
    subprocess.run(["gmsh", SLAB, "-3", "-setnumber", "H", str(request.param), "-format", "msh41", "-v", "1",
                    "-o", str(path)], check=True, capture_output=True, timeout=120)
    return str(path)


def heated_plate(mesh, conductivity=SIGMA, convection=True, thermal_first=False, verbosity=ostrel.Verbosity.WARNING):
    sim = ostrel.Simulation.New("heated plate", mesh_path=mesh, verbosity_level=verbosity)
    magnetic = thm.TimeHarmonicMagneticModel(50.0, order=1)
    magnetic.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", "plate" @ Vol, 1.0, conductivity))
    magnetic.add_conditions([
        thm.TangentialMagneticFieldBoundaryCondition("applied", ["left", "right"] @ Bnd, [0, 0, H0], [0, 0, 0]),
        thm.TangentialMagneticFluxBoundaryCondition("walls", "walls" @ Bnd),
        thm.NormalMagneticFieldBoundaryCondition("ends", "ends" @ Bnd)])
    magnetic.get_solver().set_relative_tolerance(1e-10)
    thermal = th.SolidTemperatureModel(order=1)
    thermal.add_material(th.SolidTemperatureMaterial("copper", "plate" @ Vol, CONDUCTIVITY, HEAT_CAPACITY,
                                                     DENSITY))
    if convection:
        thermal.add_conditions([th.ConvectionBoundaryCondition("air", ["left", "right"] @ Bnd, FILM, AMBIENT)])
    # The script's order must not matter.
    for model in ([thermal, magnetic] if thermal_first else [magnetic, thermal]):
        sim.get_model_manager().add_model(model)
    functions = sim.get_coefficient_manager()
    functions.register_user("convected", ostrel.CffExpressionScalar(f"{FILM} * ({{Temperature}} - {AMBIENT})"))
    functions.register_user("stored", ostrel.CffExpressionScalar(
        f"{DENSITY * HEAT_CAPACITY} * ({{Temperature}} - {INITIAL})"))
    return sim, magnetic, thermal


def loss():
    return VolumeIntegralReport("loss", "plate" @ Vol, "Ohmic Heating").evaluate()


def release(*objects):
    del objects
    gc.collect()


@pytest.mark.parametrize("thermal_first", [False, True], ids=["magnetic added first", "thermal added first"])
def test_one_steady_iteration_convects_the_heat_of_the_same_iteration(slab_mesh, thermal_first, capfd):
    sim, magnetic, thermal = heated_plate(slab_mesh, thermal_first=thermal_first)
    sim.set_runner(ostrel.SteadyRunner(1))
    sim.run()
    given = loss()
    convected = SurfaceIntegralReport("out", ["left", "right"] @ Bnd, "convected").evaluate()
    assert 0.05 < given < 0.08, given
    # Steady energy balance: everything the field puts in leaves through the faces.
    assert convected == pytest.approx(given, rel=1e-6)
    assert "read each other" not in capfd.readouterr().out
    release(sim, magnetic, thermal)


def test_one_inner_iteration_stores_all_the_heat_given(slab_mesh):
    steps, dt = 4, 0.5
    sim, magnetic, thermal = heated_plate(slab_mesh, convection=False)
    sim.set_runner(ostrel.UnsteadyRunner(total_time=steps * dt, time_step_size=dt, total_inner_iterations=1))
    sim.run()
    # Insulated plate, constant loss: backward Euler stores exactly the heat given over the run.
    stored = VolumeIntegralReport("stored", "plate" @ Vol, "stored").evaluate()
    assert stored == pytest.approx(loss() * steps * dt, rel=1e-6)
    release(sim, magnetic, thermal)


def test_models_that_read_each_other_warn_once_that_more_iterations_are_needed(slab_mesh, capfd):
    # A temperature-dependent conductivity reads the thermal model, which reads the Ohmic heat.
    sim, magnetic, thermal = heated_plate(
        slab_mesh, conductivity=LinearTemperatureCoefficient(SIGMA, -1.0e5, 293.15))
    sim.set_runner(ostrel.SteadyRunner(3))
    sim.run()
    out = capfd.readouterr().out
    warnings = [line for line in out.splitlines() if "read each other" in line]
    assert len(warnings) == 1, out[-3000:]
    assert warnings[0].startswith("[WARNING]"), warnings
    for phrase in ("'Temperature'", "'Time-Harmonic Magnetic'", "more iterations", "heat source",
                   "reads the temperature"):
        assert phrase in warnings[0], warnings[0]
    release(sim, magnetic, thermal)


def test_the_automatic_heat_source_is_logged_and_a_second_one_warned_about(slab_mesh, capfd):
    sim, magnetic, thermal = heated_plate(slab_mesh, verbosity=ostrel.Verbosity.INFO)
    sim.get_coefficient_manager().register_user("loss", ostrel.CffExpressionScalar("2 * {Ohmic Heating}"))
    thermal.add_condition(th.VolumetricHeatSourceCondition("induction", "plate" @ Vol, "{loss}"))
    thermal.add_condition(th.VolumetricHeatSourceCondition("heater", "plate" @ Vol, 5.0))
    sim.set_runner(ostrel.SteadyRunner(1))
    sim.run()
    out = capfd.readouterr().out
    told = [line for line in out.splitlines() if line.startswith("[INFO]") and "heat source 'Ohmic Heating'" in line]
    assert len(told) == 1, out[-3000:]
    assert "from Time-Harmonic Magnetic (electromagnetic.TimeHarmonicMagneticModel) on regions" in told[0], told[0]
    warnings = [line for line in out.splitlines() if line.startswith("[WARNING]") and "counted twice" in line]
    assert len(warnings) == 1, out[-3000:]
    for phrase in ("VolumetricHeatSourceCondition 'induction'", "'Ohmic Heating'", "Time-Harmonic Magnetic",
                   "plate"):
        assert phrase in warnings[0], warnings[0]
    release(sim, magnetic, thermal)
