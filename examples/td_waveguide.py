"""A TE10 pulse along a WR-90 guide of the time-domain Maxwell model, launched and absorbed by waveguide ports.

    WR-90 (a = 22.86 mm, b = 10.16 mm), 80 mm long, PEC walls; at z = 0 a driven WaveguidePortCondition of the
    TE10 mode at f₀ = 10 GHz with the narrow-band pulse w(t) = exp(−(t − t₀)²/τ²)·cos(2πf₀(t − t₀)), τ = 0.6 ns;
    at z = L a passive WaveguidePortCondition of the same mode and frequency; p = 3.

The ports share the amplitude convention of the lumped port: a mode of amplitude w carries the power
P = ½∫(E × H)·ẑ dA = w² W (for the carrier w = A cos ωt the Poynting flux averaged over a cycle is A²). So half
the energy that crosses the plane z = L/2, ½∫∫(E × H)·ẑ dA dt, equals ∫w(t)² dt. The far port terminates with the
mode's wave impedance Z_TE = ωμ₀/β (498.97 Ω, not η₀): the standing-wave split of E_y at f₀ on two planes,
E_y(z) = A e^{−iβz} + B e^{iβz} with β = √(k₀² − (π/a)²), gives the reflection |Γ| = |B/A|.

Checks:
1. half the energy through z = L/2 equals ∫w² dt within 2 %;
2. |Γ(f₀)| ≤ 1e-2.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/td_waveguide.py

It exits with a non-zero status if anything is off.
"""
import cmath
import gc
import math
import os
import sys
import tempfile

import ostrel
from ostrel import (Bnd, CffExpressionScalar, CffGaussianPulse, ProbeReport, Simulation, SurfaceIntegralReport, Verbosity,
                    Vol)
from ostrel.electromagnetics import timedomainmaxwell as tdm

EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)
A, B, LENGTH = 22.86e-3, 10.16e-3, 80e-3
F0, TAU, T0 = 10e9, 0.6e-9, 2e-9
BETA = math.sqrt((2 * math.pi * F0 / C0) ** 2 - (math.pi / A) ** 2)
NX, NY, NZ = 4, 2, 16
PROBES = (0.375 * LENGTH, 0.375 * LENGTH + 0.25 * 2 * math.pi / BETA)  # a quarter guide wavelength apart
STEP = 5e-12
# Boundary attributes: z = 0: 1, the walls 2, z = L: 6, the plane z = L/2: 7.
IN, WALLS, OUT, MIDDLE = 1, 2, 6, 7


def guide(path):
    """The guide of NX × NY × NZ hexahedra in the MFEM format, with the plane z = L/2 marked."""
    index = lambda i, j, k: i + (NX + 1) * (j + (NY + 1) * k)
    elements, boundary = [], []
    for k in range(NZ):
        for j in range(NY):
            for i in range(NX):
                v = [index(i, j, k), index(i + 1, j, k), index(i + 1, j + 1, k), index(i, j + 1, k),
                     index(i, j, k + 1), index(i + 1, j, k + 1), index(i + 1, j + 1, k + 1), index(i, j + 1, k + 1)]
                elements.append(f"1 5 {' '.join(map(str, v))}")
                faces = []
                if k == 0:
                    faces.append((IN, [v[0], v[3], v[2], v[1]]))
                if k == NZ - 1:
                    faces.append((OUT, [v[4], v[5], v[6], v[7]]))
                if k == NZ // 2:
                    faces.append((MIDDLE, [v[0], v[1], v[2], v[3]]))
                if j == 0:
                    faces.append((WALLS, [v[0], v[1], v[5], v[4]]))
                if j == NY - 1:
                    faces.append((WALLS, [v[3], v[7], v[6], v[2]]))
                if i == 0:
                    faces.append((WALLS, [v[0], v[4], v[7], v[3]]))
                if i == NX - 1:
                    faces.append((WALLS, [v[1], v[2], v[6], v[5]]))
                boundary += [f"{a} 3 {' '.join(map(str, f))}" for a, f in faces]
    vertices = [f"{A * i / NX!r} {B * j / NY!r} {LENGTH * k / NZ!r}"
                for k in range(NZ + 1) for j in range(NY + 1) for i in range(NX + 1)]
    with open(path, "w") as out:
        out.write("MFEM mesh v1.0\n\ndimension\n3\n\n")
        out.write(f"elements\n{len(elements)}\n" + "\n".join(elements) + "\n\n")
        out.write(f"boundary\n{len(boundary)}\n" + "\n".join(boundary) + "\n\n")
        out.write(f"vertices\n{len(vertices)}\n3\n" + "\n".join(vertices) + "\n")
    return path


def w(t):
    s = t - T0
    return math.exp(-s * s / (TAU * TAU)) * math.cos(2 * math.pi * F0 * s)


def main():
    failures = []
    sim = Simulation.New("wr90", mesh_path=guide(os.path.join(tempfile.mkdtemp(), "guide.mesh")),
                         verbosity_level=Verbosity.DEFAULT)
    model = tdm.TimeDomainMaxwellModel(order=3)
    model.set_lumped_mass(True)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", Vol.Everywhere))
    model.add_conditions([
        tdm.PerfectElectricConductorCondition("walls", [WALLS] @ Bnd),
        tdm.WaveguidePortCondition("in", [IN] @ Bnd, 0, F0, CffGaussianPulse(1.0, F0, TAU, delay=T0)),
        tdm.WaveguidePortCondition("out", [OUT] @ Bnd, 0, F0),
    ])
    sim.get_model_manager().add_model(model)
    manager = sim.get_coefficient_manager()
    manager.register_user("Sz", CffExpressionScalar(
        "{Electric Field}.X*{Magnetic Field}.Y-{Electric Field}.Y*{Magnetic Field}.X"))
    manager.register_user("Ey", CffExpressionScalar("{Electric Field}.Y"))
    total = T0 + 4 * TAU + 2 * LENGTH / C0
    runner = ostrel.UnsteadyRunner(total_time=total, time_step_size=STEP, total_inner_iterations=1)
    sim.initialize()
    flux = SurfaceIntegralReport("flux", [MIDDLE] @ Bnd, "Sz")
    probes = [ProbeReport.SinglePoint(f"p{i}", "Ey", A / 2, B / 2, z) for i, z in enumerate(PROBES)]
    energy, launched = 0.0, 0.0
    phasors = [0j, 0j]
    omega = 2 * math.pi * F0
    for n in range(1, round(total / STEP) + 1):
        runner.advance(1)
        t = n * STEP
        energy += flux.evaluate() * STEP
        launched += w(t) ** 2 * STEP
        for i, probe in enumerate(probes):
            phasors[i] += probe.evaluate() * cmath.exp(-1j * omega * t) * STEP
    ratio = 0.5 * energy / launched
    print(f"energy through z = L/2: {energy:.6e} J; half of it against the integral of w^2, {launched:.6e} J: "
          f"ratio {ratio:.5f}")
    if abs(ratio - 1.0) > 2e-2:
        failures.append(f"the guide carries {ratio:.5f} of the launched power")
    # E_y(z) = A e^{−iβz} + B e^{iβz} on the two planes.
    z1, z2 = PROBES
    e1, e2 = phasors
    det = cmath.exp(-1j * BETA * z1) * cmath.exp(1j * BETA * z2) - cmath.exp(1j * BETA * z1) * cmath.exp(-1j * BETA * z2)
    forward = (e1 * cmath.exp(1j * BETA * z2) - e2 * cmath.exp(1j * BETA * z1)) / det
    backward = (cmath.exp(-1j * BETA * z1) * e2 - cmath.exp(-1j * BETA * z2) * e1) / det
    gamma = abs(backward / forward)
    print(f"far port: |Gamma(f0)| = {gamma:.3e}")
    if gamma > 1e-2:
        failures.append(f"the far port reflects |Gamma| = {gamma:.3e}")
    del flux, probes, sim, model, runner
    gc.collect()
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
