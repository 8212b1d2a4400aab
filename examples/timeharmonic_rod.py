"""Eddy-current loss of a long copper rod in an axial AC field, at 50 Hz and at 1 Hz.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/timeharmonic_rod.py [--full]

A copper rod of radius a = 10 mm (σ = 5.8e7 S/m) sits in the uniform axial field H0 = 1000 A/m (peak).
The current density is J_φ = H0 κ J1(κr)/J0(κa), κ = (1 − j)/δ, and the loss per metre
P' = ∫ ½|J|²/σ dA = 0.01544421 W/m at 50 Hz (the transient model's eddy-cylinder example reaches
0.015442 W/m: the two models agree); at 1 Hz it meets the low-frequency limit πσω²μ0²H0²a⁴/16 =
7.09966e-6 W/m. The script models a slice of the rod (examples/meshes/cylinder_slice.geo): the
applied field on the mantle, the field normal to the end faces. By default it runs a coarse mesh;
--full halves the mesh size.
"""
import cmath
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, Vol, VolumeIntegralReport
from ostrel.electromagnetics import timeharmonicmagnetic as thm

HERE = os.path.dirname(os.path.abspath(__file__))
MU0 = 1.25663706212e-6
SIGMA = 5.8e7
RADIUS = 0.01
THICKNESS = 0.002
H0 = 1000.0


def bessel_j(n, z, terms=60):
    """The Bessel function J_n of a complex argument, by its power series."""
    return sum((-1) ** m * (z / 2) ** (2 * m + n) / (math.factorial(m) * math.factorial(m + n)) for m in range(terms))


def exact_loss_per_metre(frequency, samples=2000):
    omega = 2 * math.pi * frequency
    delta = math.sqrt(2 / (omega * MU0 * SIGMA))
    kappa = (1 - 1j) / delta
    h = RADIUS / samples
    total = 0.0
    for k in range(samples):
        r = (k + 0.5) * h
        j = H0 * kappa * bessel_j(1, kappa * r) / bessel_j(0, kappa * RADIUS)
        total += 0.5 * abs(j) ** 2 / SIGMA * 2 * math.pi * r * h
    return total


def mesh(folder, size):
    path = os.path.join(folder, f"rod_{size}.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "cylinder_slice.geo"), "-3", "-order", "2", "-setnumber",
                    "A", str(RADIUS), "-setnumber", "T", str(THICKNESS), "-setnumber", "H", str(size), "-format",
                    "msh41", "-v", "1", "-o", path], check=True)
    return path


def loss_per_metre(path, frequency, order):
    sim = ostrel.Simulation.New("rod", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(frequency, order=order)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", "copper" @ Vol, 1.0, SIGMA))
    model.add_conditions([
        thm.TangentialMagneticFieldBoundaryCondition("applied", "lateral" @ Bnd, [0, 0, H0], [0, 0, 0]),
        thm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)])
    model.get_solver().set_relative_tolerance(1e-10)
    sim.get_model_manager().add_model(model)
    sim.set_runner(ostrel.SteadyRunner(1))
    sim.run()
    loss = VolumeIntegralReport("loss", "copper" @ Vol, "Ohmic Heating").evaluate() / THICKNESS
    del model, sim
    gc.collect()
    return loss


def main(full):
    size = 0.001 if full else 0.002
    with tempfile.TemporaryDirectory() as folder:
        path = mesh(folder, size)
        for frequency, reference in ((50.0, 0.01544421), (1.0, 7.09966e-6)):
            exact = exact_loss_per_metre(frequency)
            if frequency == 1.0:
                # The low-frequency limit, which the exact loss meets within 1e-4 at 1 Hz.
                omega = 2 * math.pi
                limit = math.pi * SIGMA * omega**2 * MU0**2 * H0**2 * RADIUS**4 / 16
                assert abs(limit / reference - 1) < 1e-5, limit
                assert abs(exact / limit - 1) < 1e-4, (exact, limit)
            else:
                assert abs(exact / reference - 1) < 2e-5, (exact, reference)
            loss = loss_per_metre(path, frequency, 2)
            ostrel.print(f"{frequency:g} Hz: loss per metre {loss:.6e} W/m (reference {reference:.6e} W/m, "
                         f"relative error {loss / reference - 1:+.3%})")
            assert abs(loss / reference - 1) < 0.01, (frequency, loss, reference)
    ostrel.print("the transient model's eddy-cylinder example reaches 0.015442 W/m at 50 Hz")
    return 0


if __name__ == "__main__":
    sys.exit(main("--full" in sys.argv[1:]))
