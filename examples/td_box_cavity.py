"""The lowest mode of a PEC box cavity 1 × 1 × 0.5 m in the time-domain Maxwell model:

    E_z = cos(ωt) sin(πx) sin(πy),  H = −sin(ωt)·π/(μ₀ω)·(sin πx cos πy, −cos πx sin πy, 0),
    ω = cπ√2  (f = 211.98528 MHz),

started from E_z at t = 0 with H = 0 and run for one period against the analytic field:

1. the L2 error of (E, Z₀H) falls like h^(p+1) for p = 1, 2, 3 with RK4 and the consistent mass;
2. and with the GLL-lumped mass;
3. RK2 at p = 1 (time step refined with the mesh through the stable-step estimate) at rate 2;
4. at p = 4 on cubes of 0.25 m the frequency fitted to a probe over 10 periods is exact to 1e-6.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/td_box_cavity.py

It exits with a non-zero status if anything is off.
"""
import gc
import math
import os
import sys
import tempfile

import ostrel
from ostrel import (Bnd, CffExpressionScalar, CffExpressionVector, Event, ProbeReport, ReportMonitor, Simulation,
                    Verbosity, Vol, VolumeIntegralReport)
from ostrel.electromagnetics import timedomainmaxwell as tdm

EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)
OMEGA = C0 * math.pi * math.sqrt(2.0)
PERIOD = 2 * math.pi / OMEGA
FOLDER = tempfile.mkdtemp()


def box(name, nx, ny, nz, sx=1.0, sy=1.0, sz=0.5):
    """A box of nx × ny × nz hexahedra in the MFEM mesh format, every outer face with attribute 1."""
    path = os.path.join(FOLDER, f"{name}.mesh")
    index = lambda i, j, k: i + (nx + 1) * (j + (ny + 1) * k)
    elements, boundary = [], []
    for k in range(nz):
        for j in range(ny):
            for i in range(nx):
                v = [index(i, j, k), index(i + 1, j, k), index(i + 1, j + 1, k), index(i, j + 1, k),
                     index(i, j, k + 1), index(i + 1, j, k + 1), index(i + 1, j + 1, k + 1), index(i, j + 1, k + 1)]
                elements.append(f"1 5 {' '.join(map(str, v))}")
                faces = [(k == 0, [v[0], v[3], v[2], v[1]]), (k == nz - 1, [v[4], v[5], v[6], v[7]]),
                         (j == 0, [v[0], v[1], v[5], v[4]]), (j == ny - 1, [v[3], v[7], v[6], v[2]]),
                         (i == 0, [v[0], v[4], v[7], v[3]]), (i == nx - 1, [v[1], v[2], v[6], v[5]])]
                boundary += [f"1 3 {' '.join(map(str, f))}" for outer, f in faces if outer]
    vertices = [f"{sx * i / nx!r} {sy * j / ny!r} {sz * k / nz!r}"
                for k in range(nz + 1) for j in range(ny + 1) for i in range(nx + 1)]
    with open(path, "w") as out:
        out.write("MFEM mesh v1.0\n\ndimension\n3\n\n")
        out.write(f"elements\n{len(elements)}\n" + "\n".join(elements) + "\n\n")
        out.write(f"boundary\n{len(boundary)}\n" + "\n".join(boundary) + "\n\n")
        out.write(f"vertices\n{len(vertices)}\n3\n" + "\n".join(vertices) + "\n")
    return path


def cavity(name, n, order, scheme, lumped, nz=None):
    sim = Simulation.New(name, mesh_path=box(name, n, n, nz or max(1, n // 2)), verbosity_level=Verbosity.DEFAULT)
    model = tdm.TimeDomainMaxwellModel(order=order, time_stepping_scheme=scheme)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("vacuum", Vol.Everywhere))
    model.add_condition(tdm.PerfectElectricConductorCondition("walls", Bnd.Everywhere))
    model.set_lumped_mass(lumped)
    model.set_initial_field(CffExpressionVector("[0, 0, sin(pi*{Position}.X)*sin(pi*{Position}.Y)]"))
    sim.get_model_manager().add_model(model)
    return sim, model


def error_after_one_period(n, order, scheme=ostrel.RK4, lumped=False):
    sim, model = cavity(f"cavity_{n}_{order}_{scheme.name}_{lumped}", n, order, scheme, lumped)
    ostrel.UnsteadyRunner(total_time=PERIOD, time_step_size=PERIOD / 8, total_inner_iterations=1)
    manager = sim.get_coefficient_manager()
    z0 = math.sqrt(MU0 / EPS0)
    # At t = T: E_z = sin πx sin πy and H = 0.
    manager.register_user("err2", CffExpressionScalar(
        f"({{Electric Field}}.Z - sin(pi*{{Position}}.X)*sin(pi*{{Position}}.Y))^2 + {{Electric Field}}.X^2 + "
        f"{{Electric Field}}.Y^2 + {z0!r}^2*({{Magnetic Field}}.X^2 + {{Magnetic Field}}.Y^2 + {{Magnetic Field}}.Z^2)"))
    sim.run()
    error = math.sqrt(VolumeIntegralReport("err", Vol.Everywhere, "err2").evaluate())
    del sim, model
    gc.collect()
    return error


def fitted_frequency(order=4, periods=10, samples=60):
    """ω of A cos ωt + B sin ωt fitted by least squares to the probe E_z(0.3, 0.4, 0.25) over the run."""
    sim, model = cavity("frequency", 4, order, ostrel.RK4, False, nz=2)
    sim.get_coefficient_manager().register_user("Ez", CffExpressionScalar("{Electric Field}.Z"))
    sim.get_report_manager().add_report(ProbeReport.SinglePoint("probe", "Ez", 0.3, 0.4, 0.25))
    monitor = ReportMonitor("history", "probe", [Event.TimeStep])
    sim.get_monitor_manager().add_monitor(monitor)
    ostrel.UnsteadyRunner(total_time=periods * PERIOD, time_step_size=PERIOD / samples, total_inner_iterations=1)
    sim.run()
    history = monitor.get_values()
    del sim, model, monitor
    gc.collect()

    def residual(w):
        # Linear least squares for A, B at this ω.
        scc = sss = scs = sc = ss = 0.0
        for t, v in history:
            c, s = math.cos(w * t), math.sin(w * t)
            scc, sss, scs, sc, ss = scc + c * c, sss + s * s, scs + c * s, sc + c * v, ss + s * v
        det = scc * sss - scs * scs
        a, b = (sc * sss - ss * scs) / det, (ss * scc - sc * scs) / det
        return sum((v - a * math.cos(w * t) - b * math.sin(w * t)) ** 2 for t, v in history)

    lo, hi = 0.995 * OMEGA, 1.005 * OMEGA
    golden = (math.sqrt(5) - 1) / 2
    for _ in range(80):
        m1, m2 = hi - golden * (hi - lo), lo + golden * (hi - lo)
        if residual(m1) < residual(m2):
            hi = m2
        else:
            lo = m1
    return 0.5 * (lo + hi)


def main():
    failures = []
    print(f"f = {OMEGA / (2 * math.pi) / 1e6:.5f} MHz")
    cases = [(1, 4, ostrel.RK4, False), (2, 2, ostrel.RK4, False), (3, 2, ostrel.RK4, False),
             (1, 8, ostrel.RK4, True), (2, 8, ostrel.RK4, True), (3, 2, ostrel.RK4, True), (1, 4, ostrel.RK2, False)]
    for order, n, scheme, lumped in cases:
        coarse, fine = error_after_one_period(n, order, scheme, lumped), error_after_one_period(2 * n, order, scheme, lumped)
        rate = math.log2(coarse / fine)
        label = f"p = {order}, {scheme.name}{', lumped' if lumped else ''}"
        print(f"{label}: errors {coarse:.3e} -> {fine:.3e}, rate {rate:.2f}")
        if abs(rate - (order + 1)) > 0.3:
            failures.append(f"{label}: rate {rate:.2f}, expected {order + 1} ± 0.3")
    omega = fitted_frequency()
    print(f"p = 4: fitted f = {omega / (2 * math.pi) / 1e6:.7f} MHz, relative error {abs(omega / OMEGA - 1):.2e}")
    if abs(omega / OMEGA - 1) > 1e-6:
        failures.append(f"p = 4: the fitted frequency is off by {abs(omega / OMEGA - 1):.2e}")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
