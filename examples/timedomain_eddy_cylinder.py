"""Eddy-current loss of a long copper cylinder in an alternating axial field, against Bessel functions.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/timedomain_eddy_cylinder.py [--full]

A copper cylinder of radius a = 10 mm (σ = 5.8e7 S/m) sits in the uniform axial field
H0 sin(2π·50 t), H0 = 1000 A/m. With the skin depth δ = √(2/(ω μ0 σ)) = 9.3459 mm and k = (1 + j)/δ
the time-averaged loss per metre of cylinder is

    P' = π a H0² Re(k I1(ka) / (σ I0(ka))) = 0.015444 W/m.

The script models a thin slice of the cylinder (examples/meshes/cylinder_slice.geo): the applied field
is the tangential magnetic field on the lateral surface, and the field stays normal to the top and
bottom faces, as in an infinitely long cylinder. Starting from rest, it steps backward Euler
through two periods, integrates "Ohmic Heating" over the slice after every step and averages it over
the second period, when the start-up transient (time constant ≈ 1.3 ms) has died out. Backward Euler
is first order in the step: runs with N and 2N steps per period must show it (halving the step halves
the error), and are extrapolated to the step 0 (Richardson, P(0) ≈ 2 P(Δt/2) − P(Δt)). The
extrapolated loss must lie within 3 % of P'.

By default the script runs a quick, coarse version; --full refines the mesh and the steps.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, CffExpressionVector, Simulation, Verbosity, Vol, VolumeIntegralReport
from ostrel.electromagnetics import timedomainmagnetic as tdm

HERE = os.path.dirname(os.path.abspath(__file__))
MU0 = ostrel.Constants.vacuum_permeability
SIGMA = 5.8e7
RADIUS = 0.01
THICKNESS = 0.002
H0 = 1000.0
FREQUENCY = 50.0
PERIOD = 1.0 / FREQUENCY


def bessel_i(n, z, terms=60):
    """The modified Bessel function I_n of a complex argument, by its power series."""
    return sum((z / 2) ** (2 * m + n) / (math.factorial(m) * math.factorial(m + n)) for m in range(terms))


def exact_loss_per_metre():
    omega = 2 * math.pi * FREQUENCY
    delta = math.sqrt(2 / (omega * MU0 * SIGMA))
    k = (1 + 1j) / delta
    return math.pi * RADIUS * H0**2 * (k * bessel_i(1, k * RADIUS) / (SIGMA * bessel_i(0, k * RADIUS))).real


def mesh(folder, size):
    path = os.path.join(folder, f"cylinder_slice_{size}.msh")
    if not os.path.exists(path):
        subprocess.run(["gmsh", os.path.join(HERE, "meshes", "cylinder_slice.geo"), "-3", "-order", "2",
                        "-setnumber", "A", str(RADIUS), "-setnumber", "T", str(THICKNESS), "-setnumber", "H",
                        str(size), "-format", "msh41", "-v", "1", "-o", path], check=True)
    return path


def average_loss_per_metre(path, steps_per_period, order):
    """The loss per metre averaged over the second period of a run with the given step."""
    sim = Simulation.New("eddy cylinder", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel(order=order)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", "copper" @ Vol, None, SIGMA))
    applied = CffExpressionVector(f"[0, 0, {H0} * sin(2 * pi * {FREQUENCY} * {{Time}})]")
    model.add_conditions([tdm.TangentialMagneticFieldBoundaryCondition("applied field", "lateral" @ Bnd, applied),
                          tdm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)])
    sim.get_model_manager().add_model(model)
    step = PERIOD / steps_per_period
    runner = ostrel.UnsteadyRunner(total_time=2 * PERIOD, time_step_size=step, total_inner_iterations=1)
    loss = VolumeIntegralReport("loss", "copper" @ Vol, "Ohmic Heating")
    sim.initialize()
    runner.advance(steps_per_period)
    total = 0.0
    for _ in range(steps_per_period):
        runner.advance(1)
        total += loss.evaluate()
    del loss, runner, model, sim
    gc.collect()
    return total / steps_per_period / THICKNESS


def main(full):
    exact = exact_loss_per_metre()
    assert abs(exact - 0.015444) < 5e-7, exact
    size, steps, order = (0.001, 80, 2) if full else (0.002, 16, 1)
    with tempfile.TemporaryDirectory() as folder:
        path = mesh(folder, size)
        coarse = average_loss_per_metre(path, steps, order)
        fine = average_loss_per_metre(path, 2 * steps, order)
    extrapolated = 2 * fine - coarse
    for label, value in ((f"{steps} steps per period", coarse), (f"{2 * steps} steps per period", fine),
                         ("extrapolated to step 0", extrapolated)):
        ostrel.print(f"loss per metre, {label}: {value:.6f} W/m (exact {exact:.6f} W/m, "
                     f"relative error {value / exact - 1:+.2%})")
    # First order in the step: halving it halves the error.
    ratio = (exact - coarse) / (exact - fine)
    ostrel.print(f"error ratio between the two steps: {ratio:.3f} (first order: 2)")
    assert 1.7 < ratio < 2.3, ratio
    assert abs(extrapolated / exact - 1) < 0.03, (extrapolated, exact)
    return 0


if __name__ == "__main__":
    sys.exit(main("--full" in sys.argv[1:]))
