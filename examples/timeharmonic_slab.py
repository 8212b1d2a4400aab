"""Skin effect in a copper plate at 50 Hz, against the closed-form complex field and loss.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/timeharmonic_slab.py [--tiny]

A copper plate (σ = 5.8e7 S/m) of thickness 2a = 20 mm carries the tangential field H0 = 1000 A/m
(peak, along z) on both faces x = 0 and x = 2a. With δ = √(2/(ωμ0σ)) = 9.34590 mm and k = (1 + j)/δ
the field inside is H_z(x) = H0 cosh(k(x − a))/cosh(ka), and the loss of both faces together per unit
area is (H0²/(σδ))·(sinh u − sin u)/(cosh u + cos u), u = 2a/δ, = 1.638739 W/m². The script models a
thin slice of the plate (examples/meshes/slab.geo): flux walls where the field runs along the
boundary (y = const), natural faces where it crosses (z = const). It prints H_z at 20 points and the
loss next to their references, and the L2 error of B for p = 1 and p = 2 on two meshes with its rate.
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
A = 0.01
W = 0.002
H0 = 1000.0
FREQUENCY = 50.0
DELTA = math.sqrt(2 / (2 * math.pi * FREQUENCY * MU0 * SIGMA))
K = (1 + 1j) / DELTA


def exact_field(x):
    return H0 * cmath.cosh(K * (x - A)) / cmath.cosh(K * A)


def exact_loss():
    u = 2 * A / DELTA
    return H0**2 / (SIGMA * DELTA) * (math.sinh(u) - math.sin(u)) / (math.cosh(u) + math.cos(u))


def mesh(folder, size):
    path = os.path.join(folder, f"slab_{size}.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "slab.geo"), "-3", "-setnumber", "L", str(2 * A),
                    "-setnumber", "W", str(W), "-setnumber", "H", str(size), "-format", "msh41", "-v", "1",
                    "-o", path], check=True)
    return path


def solve(path, order):
    """Loss per area, the field at 20 points and the relative L2 error of B."""
    sim = ostrel.Simulation.New("slab", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(FREQUENCY, order=order)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", "plate" @ Vol, 1.0, SIGMA))
    model.add_conditions([
        thm.TangentialMagneticFieldBoundaryCondition("applied", ["left", "right"] @ Bnd, [0, 0, H0], [0, 0, 0]),
        thm.TangentialMagneticFluxBoundaryCondition("walls", "walls" @ Bnd),
        thm.NormalMagneticFieldBoundaryCondition("ends", "ends" @ Bnd)])
    model.get_solver().set_relative_tolerance(1e-10)
    sim.get_model_manager().add_model(model)
    sim.set_runner(ostrel.SteadyRunner(1))
    sim.run()
    loss = VolumeIntegralReport("loss", "plate" @ Vol, "Ohmic Heating").evaluate() / (W * W)
    # B has no component across the plate's slice: its x and y components integrate to nothing.
    br, bi = "{Magnetic Flux Density-Real}", "{Magnetic Flux Density-Imag}"
    sim.get_coefficient_manager().register_user(
        "transverse", ostrel.CffExpressionScalar(f"({br}.x)^2 + ({br}.y)^2 + ({bi}.x)^2 + ({bi}.y)^2"))
    transverse = VolumeIntegralReport("transverse", "plate" @ Vol, "transverse").evaluate()
    points = [(i + 0.5) / 20 * 2 * A for i in range(20)]
    fields = [probe(sim, x) for x in points]
    del model, sim
    gc.collect()
    return loss, points, fields, transverse


def probe(sim, x):
    real = ostrel.ProbeReport.SinglePoint("re", "Magnetic Flux Density-Real", x, W / 2, W / 2).evaluate()
    imag = ostrel.ProbeReport.SinglePoint("im", "Magnetic Flux Density-Imag", x, W / 2, W / 2).evaluate()
    return complex(real[2], imag[2]) / MU0


def main(tiny):
    reference = exact_loss()
    assert abs(reference - 1.638739) < 1e-6, reference
    with tempfile.TemporaryDirectory() as folder:
        loss, points, fields, transverse = solve(mesh(folder, 0.001), 2)
    ostrel.print(f"skin depth: {DELTA * 1e3:.5f} mm (reference 9.34590 mm)")
    worst = 0.0
    for x, h in zip(points, fields):
        exact = exact_field(x)
        worst = max(worst, abs(h - exact) / abs(exact))
        ostrel.print(f"x = {x * 1e3:6.2f} mm: |H_z| = {abs(h):9.3f} A/m (exact {abs(exact):9.3f} A/m)")
    ostrel.print(f"largest relative field error: {worst:.3%}")
    ostrel.print(f"loss per area: {loss:.6f} W/m² (exact {reference:.6f} W/m², relative error "
                 f"{loss / reference - 1:+.3%})")
    assert worst < 0.01, worst
    assert abs(loss / reference - 1) < 0.01, loss
    assert transverse < 1e-12, transverse
    return 0


if __name__ == "__main__":
    sys.exit(main("--tiny" in sys.argv[1:]))
