"""Induction heating of a copper billet in a long coil: time-harmonic magnetics into transient heat.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/induction_heating.py

A copper billet of radius a = 10 mm (σ = 5.8e7 S/m, k = 400 W/(m K), c_p = 385 J/(kg K),
ρ = 8900 kg/m³) sits in a long coil of 1000 turns per metre carrying 100 A (peak) at 50 Hz, whose field
inside is the axial H0 = 1e5 A/m. The script models a slice of the billet (examples/meshes/
cylinder_slice.geo): the coil's field on the mantle, the field normal to the end faces.

The coupling needs no condition: the thermal model takes the magnetic model's "Ohmic Heating" as its
heat source by itself (adding it again as a VolumetricHeatSourceCondition would heat the billet twice as
fast, and the run warns about it), and in every step the magnetic model runs before the thermal model,
so one inner iteration per step heats with the field of that step. The billet is insulated, so its
stored heat ∫ρ c_p (T − T0) dV must equal the loss times the time, which backward Euler keeps exactly;
the loss per metre is checked against the closed form P' = ∫ ½|J|²/σ dA with
J_φ = H0 κ J1(κr)/J0(κa), κ = (1 − j)/δ.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, Vol, VolumeIntegralReport
from ostrel import thermal as th
from ostrel.electromagnetics import timeharmonicmagnetic as thm

HERE = os.path.dirname(os.path.abspath(__file__))
MU0 = 1.25663706212e-6
SIGMA = 5.8e7
CONDUCTIVITY, HEAT_CAPACITY, DENSITY = 400.0, 385.0, 8900.0
RADIUS = 0.01
THICKNESS = 0.002
TURNS_PER_METRE, CURRENT = 1000.0, 100.0
H0 = TURNS_PER_METRE * CURRENT
FREQUENCY = 50.0
INITIAL = 273.15  # the thermal model's initial temperature [K]
STEPS, STEP = 4, 0.5


def bessel_j(n, z, terms=60):
    """The Bessel function J_n of a complex argument, by its power series."""
    return sum((-1) ** m * (z / 2) ** (2 * m + n) / (math.factorial(m) * math.factorial(m + n)) for m in range(terms))


def exact_loss_per_metre(samples=2000):
    omega = 2 * math.pi * FREQUENCY
    delta = math.sqrt(2 / (omega * MU0 * SIGMA))
    kappa = (1 - 1j) / delta
    h = RADIUS / samples
    total = 0.0
    for k in range(samples):
        r = (k + 0.5) * h
        j = H0 * kappa * bessel_j(1, kappa * r) / bessel_j(0, kappa * RADIUS)
        total += 0.5 * abs(j) ** 2 / SIGMA * 2 * math.pi * r * h
    return total


def mesh(folder):
    path = os.path.join(folder, "billet.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "cylinder_slice.geo"), "-3", "-order", "2", "-setnumber",
                    "A", str(RADIUS), "-setnumber", "T", str(THICKNESS), "-setnumber", "H", "0.002", "-format",
                    "msh41", "-v", "1", "-o", path], check=True)
    return path


def heat(path):
    sim = ostrel.Simulation.New("induction heating", mesh_path=path, verbosity_level=ostrel.Verbosity.DEFAULT)
    field = thm.TimeHarmonicMagneticModel(FREQUENCY, order=2)
    field.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", "copper" @ Vol, 1.0, SIGMA))
    field.add_conditions([
        thm.TangentialMagneticFieldBoundaryCondition("coil", "lateral" @ Bnd, [0, 0, H0], [0, 0, 0]),
        thm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)])
    field.get_solver().set_relative_tolerance(1e-10)
    billet = th.SolidTemperatureModel(order=1)
    billet.add_material(th.SolidTemperatureMaterial("copper", "copper" @ Vol, CONDUCTIVITY, HEAT_CAPACITY,
                                                    DENSITY))
    # No heat-source condition: the Ohmic heat arrives by itself. Insulated faces need no condition.
    for model in (billet, field):
        sim.get_model_manager().add_model(model)
    sim.get_coefficient_manager().register_user(
        "stored heat", ostrel.CffExpressionScalar(f"{DENSITY * HEAT_CAPACITY} * ({{Temperature}} - {INITIAL})"))
    sim.set_runner(ostrel.UnsteadyRunner(total_time=STEPS * STEP, time_step_size=STEP, total_inner_iterations=1))
    sim.run()
    loss = VolumeIntegralReport("loss", "copper" @ Vol, "Ohmic Heating").evaluate()
    stored = VolumeIntegralReport("stored", "copper" @ Vol, "stored heat").evaluate()
    del field, billet, sim
    gc.collect()
    return loss, stored


def main():
    with tempfile.TemporaryDirectory() as folder:
        loss, stored = heat(mesh(folder))
    given = loss * STEPS * STEP
    reference = exact_loss_per_metre() * THICKNESS
    volume = math.pi * RADIUS**2 * THICKNESS
    ostrel.print(f"loss in the slice: {loss:.6e} W (closed form {reference:.6e} W, relative error "
                 f"{loss / reference - 1:+.3%})")
    ostrel.print(f"heat given over {STEPS * STEP:g} s: {given:.6e} J, heat stored: {stored:.6e} J "
                 f"(relative difference {stored / given - 1:+.2e})")
    ostrel.print(f"mean temperature rise: {stored / (DENSITY * HEAT_CAPACITY * volume):.4f} K")
    assert abs(loss / reference - 1) < 0.01, (loss, reference)
    assert abs(stored / given - 1) < 1e-6, (stored, given)
    return 0


if __name__ == "__main__":
    sys.exit(main())
