"""A plane wave launched by a surface field injection in a TEM channel of the time-domain Maxwell model:

    channel x ∈ [0, 1.2] m, y, z ∈ [0, 0.05] m; PEC walls at z = 0, 0.05 and PMC walls at y = 0, 0.05
    (the TEM mode E_z(x − ct), H_y is exact there); an injection on the interior plane x₀ = 0.3 m with
    polarisation ẑ, direction x̂ and the waveform w(t) = exp(−(t − t₀)²/τ²)·cos(2πf(t − t₀)),
    f = 1 GHz, τ = 0.5 ns, t₀ = 1.5 ns; zero-waveform injections at both channel ends absorb.

Checks, at p = 3 on cubes of 0.05 m:
1. downstream E_z(x, t) = w(t − (x − x₀)/c) to 1e-3 of the peak, upstream |E_z| ≤ 1e-3 of the peak;
2. once the pulse has left through x = 1.2 m, what is left in the channel is ≤ 1e-3 of the peak.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/td_tem_channel.py

It exits with a non-zero status if anything is off.
"""
import gc
import math
import os
import sys
import tempfile

import ostrel
from ostrel import Bnd, CffConstantScalar, CffExpressionScalar, CffGaussianPulse, ProbeReport, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timedomainmaxwell as tdm

EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)
LENGTH, WIDTH, X0 = 1.2, 0.05, 0.3
F, TAU, T0 = 1e9, 0.5e-9, 1.5e-9
# Boundary attributes: z walls 1 and 6, y walls 2 and 4, x = L: 3, x = 0: 5, the plane x = x0: 7.
PEC, PMC, OUT, IN, PLANE = [1, 6], [2, 4], 3, 5, 7


def channel_mesh(path, cells, dx, width, attribute=lambda i: 1, planes=None, ends=(IN, OUT)):
    """A channel of `cells` cells of length dx along x and one cell of width × width across, in the MFEM
    format: element i gets attribute(i); boundary z walls 1 and 6, y walls 2 and 4, x = 0 ends[0], the far
    end ends[1], and the interior plane at the left face of cell i the attribute planes[i]."""
    planes = planes or {}
    index = lambda i, j, k: i + (cells + 1) * (j + 2 * k)
    elements, boundary = [], []
    for i in range(cells):
        v = [index(i, 0, 0), index(i + 1, 0, 0), index(i + 1, 1, 0), index(i, 1, 0),
             index(i, 0, 1), index(i + 1, 0, 1), index(i + 1, 1, 1), index(i, 1, 1)]
        elements.append(f"{attribute(i)} 5 {' '.join(map(str, v))}")
        faces = [(1, [v[0], v[3], v[2], v[1]]), (6, [v[4], v[5], v[6], v[7]]), (2, [v[0], v[1], v[5], v[4]]),
                 (4, [v[3], v[7], v[6], v[2]])]
        if i == 0:
            faces.append((ends[0], [v[0], v[4], v[7], v[3]]))
        if i == cells - 1:
            faces.append((ends[1], [v[1], v[2], v[6], v[5]]))
        if i in planes:
            faces.append((planes[i], [v[0], v[4], v[7], v[3]]))
        boundary += [f"{a} 3 {' '.join(map(str, f))}" for a, f in faces]
    vertices = [f"{dx * i!r} {width * j!r} {width * k!r}" for k in range(2) for j in range(2) for i in range(cells + 1)]
    with open(path, "w") as out:
        out.write("MFEM mesh v1.0\n\ndimension\n3\n\n")
        out.write(f"elements\n{len(elements)}\n" + "\n".join(elements) + "\n\n")
        out.write(f"boundary\n{len(boundary)}\n" + "\n".join(boundary) + "\n\n")
        out.write(f"vertices\n{len(vertices)}\n3\n" + "\n".join(vertices) + "\n")
    return path


def channel(path, nx):
    return channel_mesh(path, nx, LENGTH / nx, WIDTH, planes={round(X0 / LENGTH * nx): PLANE})


def w(t):
    s = t - T0
    return math.exp(-s * s / (TAU * TAU)) * math.cos(2 * math.pi * F * s)


def run(total, points=97):
    """E_z along the channel's axis at time `total`, at `points` evenly spaced x."""
    path = channel(os.path.join(tempfile.mkdtemp(), "channel.mesh"), round(LENGTH / WIDTH))
    sim = Simulation.New("tem channel", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
    model = tdm.TimeDomainMaxwellModel(order=3)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", Vol.Everywhere))
    model.add_conditions([
        tdm.PerfectElectricConductorCondition("z walls", PEC @ Bnd),
        tdm.PerfectMagneticConductorCondition("y walls", PMC @ Bnd),
        tdm.SurfaceFieldInjectionCondition("source", [PLANE] @ Bnd, (0, 0, 1), (1, 0, 0),
                                           CffGaussianPulse(1.0, F, TAU, delay=T0)),
        tdm.SurfaceFieldInjectionCondition("ends", [IN, OUT] @ Bnd, (0, 0, 1), (1, 0, 0), CffConstantScalar(0.0)),
    ])
    sim.get_model_manager().add_model(model)
    sim.get_coefficient_manager().register_user("Ez", CffExpressionScalar("{Electric Field}.Z"))
    ostrel.UnsteadyRunner(total_time=total, time_step_size=2e-11, total_inner_iterations=1)
    sim.run()
    xs = [LENGTH * (i + 0.5) / points for i in range(points)]
    values = [ProbeReport.SinglePoint(f"p{i}", "Ez", x, 0.5 * WIDTH, 0.5 * WIDTH).evaluate() for i, x in enumerate(xs)]
    del sim, model
    gc.collect()
    return xs, values


def main():
    failures = []
    total = T0 + 0.55 / C0  # the pulse's peak at x₀ + 0.55 m
    xs, values = run(total)
    downstream = max(abs(v - w(total - (x - X0) / C0)) for x, v in zip(xs, values) if x > X0 + 0.02)
    upstream = max(abs(v) for x, v in zip(xs, values) if x < X0 - 0.02)
    print(f"downstream error {downstream:.2e}, upstream field {upstream:.2e} (peak 1)")
    if downstream > 1e-3:
        failures.append(f"the launched pulse is off by {downstream:.2e} of its peak")
    if upstream > 1e-3:
        failures.append(f"{upstream:.2e} of the peak leaks upstream")
    later = T0 + (LENGTH - X0) / C0 + 6 * TAU  # the pulse has left through x = L
    xs, values = run(later)
    left = max(abs(v) for v in values)
    print(f"after the pulse left: {left:.2e} of the peak remains")
    if left > 1e-3:
        failures.append(f"the end reflects {left:.2e} of the peak")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
