"""Two modes of a Teflon-filled cylindrical cavity with PEC walls in the time-domain Maxwell model.

The cylinder has radius a = 27.4 mm and height d = 2a, and is filled with εr = 2.08. Started from the
closed-form electric field of one mode (H = 0), the field oscillates as cos(ωt) at that mode's
frequency:

    TM010:  E_z = J₀(x₀₁ r/a),                           f = c x₀₁ / (2π a √εr)                 = 2.9036361 GHz
    TE111:  E_t from J₁(x′₁₁ r/a) sin(πz/d), E_z = 0,      f = c/(2π√εr) √((x′₁₁/a)² + (π/d)²)  = 2.9221972 GHz

with x₀₁ = 2.404825557695773 and x′₁₁ = 1.841183781340659. The TE111 field in Cartesian components,
with k = x′₁₁/a, u = k r, F(u) = J₁(u)/u and G(u) = J₂(u)/u² (both smooth at the axis):

    E_x = k³ x y G(u) sin(πz/d),   E_y = k (F(u) − k² x² G(u)) sin(πz/d),   E_z = 0.

The expression engine has no Bessel functions, so J₀, F and G enter as their power series in u²
(14 terms: truncation below 1e-16 for u ≤ 2.41).

The mesh is an O-grid of 64 second-order hexahedra written by Gmsh (examples/meshes/cylinder_cavity.geo:
a core of 4 × 4 cells, one ring of 16 cells, two layers along z), p = 3 (24576 unknowns), RK4. The
frequency error of this mesh comes from the second-order description of the curved wall: it falls like
h⁴ (TM010: 7.8e-5 with 12 cells around, 2.5e-5 with 16). For each mode the script fits the frequency to a probe over 20 periods (window ±0.25 %
about the closed form, which keeps the other mode, TM011 at 3.468 GHz and TE211 at 4.147 GHz out) and
checks it to 1e-4 relative; it also checks the field after the run against the closed-form mode at
the fitted phase (relative L2 distance).

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/td_cylinder_cavity.py

It exits with a non-zero status if anything is off.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

import ostrel
from ostrel import (Bnd, CffExpressionScalar, CffExpressionVector, Event, ProbeReport, ReportMonitor, Simulation,
                    Verbosity, Vol, VolumeIntegralReport)
from ostrel.electromagnetics import timedomainmaxwell as tdm

HERE = os.path.dirname(os.path.abspath(__file__))
EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)
EPS_R = 2.08
RADIUS = 0.0274
HEIGHT = 2 * RADIUS
X01 = 2.404825557695773
X11P = 1.841183781340659
SPEED = C0 / math.sqrt(EPS_R)
F_TM010 = SPEED * X01 / (2 * math.pi * RADIUS)
F_TE111 = SPEED / (2 * math.pi) * math.sqrt((X11P / RADIUS) ** 2 + (math.pi / HEIGHT) ** 2)
ORDER = 3
PERIODS = 20
SAMPLES_PER_PERIOD = 16
TOLERANCE = 1e-4
FIELD_TOLERANCE = 3e-3


def series(coefficients, u2):
    """Σ c_m u2^m in Horner form as an expression text."""
    text = repr(coefficients[-1])
    for c in reversed(coefficients[:-1]):
        text = f"({c!r} + {u2}*{text})"
    return text


def bessel_over_power(n, terms=14):
    """Coefficients in u² of J_n(u)/uⁿ = Σ (−1)^m u^(2m) / (2^(2m+n) m! (m+n)!)."""
    return [(-1) ** m / (2.0 ** (2 * m + n) * math.factorial(m) * math.factorial(m + n)) for m in range(terms)]


def j0(u):
    return sum((-1) ** m * (u / 2) ** (2 * m) / math.factorial(m) ** 2 for m in range(30))


def tm010_field():
    k = X01 / RADIUS
    u2 = f"({k * k!r}*({{Position}}.X^2 + {{Position}}.Y^2))"
    return f"[0, 0, {series(bessel_over_power(0), u2)}]"


def te111_field():
    k = X11P / RADIUS
    u2 = f"({k * k!r}*({{Position}}.X^2 + {{Position}}.Y^2))"
    f, g = series(bessel_over_power(1), u2), series(bessel_over_power(2), u2)
    sz = f"sin({math.pi / HEIGHT!r}*{{Position}}.Z)"
    ex = f"{k ** 3!r}*{{Position}}.X*{{Position}}.Y*{g}*{sz}"
    ey = f"{k!r}*({f} - {k * k!r}*{{Position}}.X^2*{g})*{sz}"
    return f"[{ex}, {ey}, 0]"


def mesh(folder):
    path = os.path.join(folder, "cylinder_cavity.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "cylinder_cavity.geo"), "-3", "-order", "2",
                    "-setnumber", "A", str(RADIUS), "-setnumber", "N", "4", "-setnumber", "M", "1",
                    "-setnumber", "L", "2", "-format", "msh41", "-v", "1", "-o", path], check=True)
    return path


def fit(history, f_exact, window=2.5e-3):
    """The frequency of A cos ωt + B sin ωt + C fitted by least squares, and (A, B) at that frequency."""
    t = np.array([h[0] for h in history])
    v = np.array([h[1] for h in history])

    def solve(f):
        w = 2 * math.pi * f
        basis = np.stack([np.cos(w * t), np.sin(w * t), np.ones_like(t)], axis=1)
        coefficients, *_ = np.linalg.lstsq(basis, v, rcond=None)
        return float(np.sum((basis @ coefficients - v) ** 2)), coefficients

    lo, hi = (1 - window) * f_exact, (1 + window) * f_exact
    golden = (math.sqrt(5) - 1) / 2
    for _ in range(90):
        m1, m2 = hi - golden * (hi - lo), lo + golden * (hi - lo)
        if solve(m1)[0] < solve(m2)[0]:
            hi = m2
        else:
            lo = m1
    f = 0.5 * (lo + hi)
    return f, solve(f)[1]


def run_mode(path, name, field, component, probe, f_exact):
    sim = Simulation.New(name, mesh_path=path, verbosity_level=Verbosity.DEFAULT)
    model = tdm.TimeDomainMaxwellModel(order=ORDER, time_stepping_scheme=ostrel.RK4)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("teflon", "cavity" @ Vol, EPS_R))
    model.add_condition(tdm.PerfectElectricConductorCondition("walls", "walls" @ Bnd))
    model.set_initial_field(CffExpressionVector(field))
    sim.get_model_manager().add_model(model)
    manager = sim.get_coefficient_manager()
    manager.register_user("probed", CffExpressionScalar(f"{{Electric Field}}.{component}"))
    sim.get_report_manager().add_report(ProbeReport.SinglePoint("probe", "probed", *probe))
    monitor = ReportMonitor("history", "probe", [Event.TimeStep])
    sim.get_monitor_manager().add_monitor(monitor)
    period = 1 / f_exact
    ostrel.UnsteadyRunner(total_time=PERIODS * period, time_step_size=period / SAMPLES_PER_PERIOD,
                          total_inner_iterations=1)
    sim.run()
    history = [(0.0, None)] + monitor.get_values()
    f, (a, b, _) = fit(history[1:], f_exact)
    # The field at the end against the closed-form mode at the fitted phase: E(t) = cos(ω t) E₀ with
    # the fitted ω; H is left out (it lags by a quarter period and is not part of the mode's E).
    end = history[-1][0]
    scale = math.cos(2 * math.pi * f * end)
    manager.register_user("mode", CffExpressionVector(field))
    manager.register_user("err2", CffExpressionScalar(
        f"({{Electric Field}}.X - {scale!r}*{{mode}}.X)^2 + ({{Electric Field}}.Y - {scale!r}*{{mode}}.Y)^2 + "
        f"({{Electric Field}}.Z - {scale!r}*{{mode}}.Z)^2"))
    manager.register_user("ref2", CffExpressionScalar("{mode}.X^2 + {mode}.Y^2 + {mode}.Z^2"))
    distance = math.sqrt(VolumeIntegralReport("err", Vol.Everywhere, "err2").evaluate() /
                         VolumeIntegralReport("ref", Vol.Everywhere, "ref2").evaluate())
    steps = len(history) - 1
    del sim, model, monitor
    gc.collect()
    return f, math.hypot(a, b), distance, steps


def main():
    failures = []
    folder = tempfile.mkdtemp()
    path = mesh(folder)
    k01 = X01 / RADIUS
    # Probe points off the symmetry planes; the TM010 probe's exact amplitude is J₀(k r).
    tm_probe = (0.3 * RADIUS, 0.2 * RADIUS, 0.6 * RADIUS)
    cases = [("TM010", tm010_field(), "Z", tm_probe, F_TM010,
              j0(k01 * math.hypot(tm_probe[0], tm_probe[1]))),
             ("TE111", te111_field(), "Y", (0.2 * RADIUS, 0.3 * RADIUS, 0.5 * HEIGHT), F_TE111, None)]
    for name, field, component, probe, f_exact, amplitude in cases:
        f, fitted_amplitude, distance, samples = run_mode(path, name, field, component, probe, f_exact)
        error = abs(f / f_exact - 1)
        print(f"{name}: closed form {f_exact / 1e9:.7f} GHz, fitted {f / 1e9:.7f} GHz over {PERIODS} periods "
              f"({samples} samples), relative error {error:.2e}; field after the run off by {distance:.2e}")
        if error > TOLERANCE:
            failures.append(f"{name}: the fitted frequency is off by {error:.2e} (tolerance {TOLERANCE:g})")
        if distance > FIELD_TOLERANCE:
            failures.append(f"{name}: the field after the run is off by {distance:.2e} (tolerance {FIELD_TOLERANCE:g})")
        if amplitude is not None:
            deviation = abs(fitted_amplitude / amplitude - 1)
            print(f"{name}: probe amplitude {fitted_amplitude:.6f} against J0(k r) = {amplitude:.6f}")
            if deviation > FIELD_TOLERANCE:
                failures.append(f"{name}: the probe amplitude is off by {deviation:.2e}")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
