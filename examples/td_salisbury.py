"""A Salisbury screen in the TEM channel of the time-domain Maxwell model: a resistive sheet of
Z_s = η₀ a quarter wavelength (at f₀ = 1 GHz) in front of a PEC wall absorbs what reaches it at f₀.

    channel along x of square cross-section (one cell), PEC walls at z = 0, w and PMC walls at y = 0, w, so
    that the TEM wave E_z(x − ct), H_y is exact; a zero-waveform injection absorbs at x = 0; an injection on
    the plane x₀ launches w(t) = exp(−(t − t₀)²/τ²)·cos(2πf₀(t − t₀)) towards +x; a passive
    LumpedPortCondition of Z_s = η₀ on the plane x_s; the PEC wall at x_s + λ₀/4.

The probe upstream of the source sees only the reflection (the injection launches one way). Γ(f) is the
ratio of the Fourier transforms of the reflected probe signal and of the launched waveform; the line
theory gives |Γ(f)| = |(Z_in − η₀)/(Z_in + η₀)|, Z_in = Z_s ∥ iη₀ tan(βλ₀/4).

Checks, at p = 3 on cubes of λ₀/12:
1. |Γ(f₀)| ≤ 1e-2;
2. |Γ(0.8 f₀)| and |Γ(1.2 f₀)| equal the line theory's 0.160357 within 1e-2.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/td_salisbury.py

It exits with a non-zero status if anything is off.
"""
import cmath
import gc
import math
import os
import sys
import tempfile

import ostrel
from ostrel import Bnd, CffConstantScalar, CffExpressionScalar, CffGaussianPulse, ProbeReport, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timedomainmaxwell as tdm
from td_tem_channel import channel_mesh

EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)
ETA0 = math.sqrt(MU0 / EPS0)
F0, TAU, T0 = 1e9, 0.5e-9, 1.5e-9
DX = C0 / F0 / 12
SOURCE, SHEET, CELLS = 6, 18, 21  # planes and length in cells; the wall is 3 cells (λ₀/4) behind the sheet
PROBE_X = 3.5 * DX
# Boundary attributes: z walls 1 and 6, y walls 2 and 4, x = 0: 5, x = L: 3, source plane 7, sheet 8.
PEC, PMC, END, WALL, PLANE, SCREEN = [1, 6], [2, 4], 5, 3, 7, 8


def channel(path):
    return channel_mesh(path, CELLS, DX, DX, planes={SOURCE: PLANE, SHEET: SCREEN}, ends=(END, WALL))


def w(t):
    s = t - T0
    return math.exp(-s * s / (TAU * TAU)) * math.cos(2 * math.pi * F0 * s)


def reflected_signal(step, total):
    """E_z at the probe upstream of the source, after every step."""
    sim = Simulation.New("salisbury", mesh_path=channel(os.path.join(tempfile.mkdtemp(), "channel.mesh")),
                         verbosity_level=Verbosity.DEFAULT)
    model = tdm.TimeDomainMaxwellModel(order=3)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", Vol.Everywhere))
    model.add_conditions([
        tdm.PerfectElectricConductorCondition("z walls and back wall", (PEC + [WALL]) @ Bnd),
        tdm.PerfectMagneticConductorCondition("y walls", PMC @ Bnd),
        tdm.SurfaceFieldInjectionCondition("source", [PLANE] @ Bnd, (0, 0, 1), (1, 0, 0),
                                           CffGaussianPulse(1.0, F0, TAU, delay=T0)),
        tdm.SurfaceFieldInjectionCondition("open end", [END] @ Bnd, (0, 0, 1), (1, 0, 0), CffConstantScalar(0.0)),
        tdm.LumpedPortCondition("screen", [SCREEN] @ Bnd, ETA0),
    ])
    sim.get_model_manager().add_model(model)
    sim.get_coefficient_manager().register_user("Ez", CffExpressionScalar("{Electric Field}.Z"))
    runner = ostrel.UnsteadyRunner(total_time=total, time_step_size=step, total_inner_iterations=1)
    sim.initialize()
    probe = ProbeReport.SinglePoint("reflected", "Ez", PROBE_X, 0.5 * DX, 0.5 * DX)
    signal = []
    for _ in range(round(total / step)):
        runner.advance(1)
        signal.append(probe.evaluate())
    del sim, model, runner
    gc.collect()
    return signal


def spectrum(samples, step, f):
    return sum(v * cmath.exp(-2j * math.pi * f * step * (k + 1)) for k, v in enumerate(samples)) * step


def line_theory(f):
    z_short = 1j * ETA0 * math.tan(2 * math.pi * f / C0 * 3 * DX)
    z_in = ETA0 * z_short / (ETA0 + z_short)
    return abs((z_in - ETA0) / (z_in + ETA0))


def main():
    step = 2e-11
    total = T0 + (2 * SHEET - SOURCE) * DX / C0 + 2 * DX * CELLS / C0 + 8 * TAU
    reflected = reflected_signal(step, total)
    launched = [w(step * (k + 1)) for k in range(len(reflected))]
    failures = []
    for factor, expected, tolerance in ((1.0, 0.0, 1e-2), (0.8, line_theory(0.8 * F0), 1e-2),
                                        (1.2, line_theory(1.2 * F0), 1e-2)):
        f = factor * F0
        gamma = abs(spectrum(reflected, step, f) / spectrum(launched, step, f))
        print(f"|Gamma({factor:.1f} f0)| = {gamma:.6f}, line theory {expected:.6f}")
        if abs(gamma - expected) > tolerance:
            failures.append(f"|Gamma| at {factor:.1f} f0 is {gamma:.6f}, expected {expected:.6f} within {tolerance}")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
