"""Perfectly matched layers of the time-domain Maxwell model: a pulse leaves a ball through a spherical shell.

    a ball of radius A = 0.5 m (p = 2) inside a conformal TimeDomainMaxwellPmlMaterial shell out to B = 1 m,
    backed by PEC; the mesh is a cube of 8³ hexahedra whose vertices are moved radially from their cube
    shell max|x_i| onto the sphere of that radius, so the inner face and the wall are spheres. The initial
    field E = (−y, x, 0)·exp(−|x|²/W²), H = 0 (divergence-free) radiates a pulse outwards.

Check: reflection: E at a probe inside the ball differs from that of a reference run in a larger ball (the
same mesh inside, PEC at its wall, no layer: nothing returns to the probe within the window) by ≤ 3e-2 of
the peak.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/td_pml_sphere.py

It exits with a non-zero status if anything is off.
"""
import gc
import math
import os
import sys
import tempfile

import ostrel
from ostrel import Bnd, CffExpressionVector, ProbeReport, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timedomainmaxwell as tdm

EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)
H = 0.25  # the radial spacing of the vertex shells
A, B = 0.5, 1.0  # the ball and the shell's wall
W2 = 0.05  # the initial pulse's squared width: a width σ = √(W2/2) ≈ 0.16 m
PROBE = (0.3, 0.05, 0.1)
STEP = 2e-11
SIGMA = math.sqrt(W2 / 2)
RADIUS = math.sqrt(sum(c * c for c in PROBE))
# The pulse reaches the inner face and its echo comes back to the probe and passes it (six widths).
WINDOW = (2 * A - RADIUS + 6 * SIGMA) / C0
# The reference ball: its wall's echo of the pulse's leading edge (four widths ahead) reaches the probe
# after the window.
REFERENCE = H * math.ceil((C0 * WINDOW + RADIUS + 4 * SIGMA) / 2 / H)


def rounded_ball(path, cells, layer):
    """The cube of cells³ hexahedra of side cells·H about the origin with its vertices moved radially onto
    the sphere of their cube shell's radius, in the MFEM format: attribute 2 for the elements whose centre
    lies beyond `layer` (none when it is None), 1 for the others; boundary attribute 1."""
    half = cells * H / 2
    n = cells + 1
    index = lambda i, j, k: i + n * (j + n * k)
    vertices = []
    for k in range(n):
        for j in range(n):
            for i in range(n):
                x = [-half + H * i, -half + H * j, -half + H * k]
                cube, sphere = max(abs(c) for c in x), math.sqrt(sum(c * c for c in x))
                if sphere > 0:
                    x = [c * cube / sphere for c in x]
                vertices.append(x)
    elements, boundary = [], []
    for k in range(cells):
        for j in range(cells):
            for i in range(cells):
                v = [index(i, j, k), index(i + 1, j, k), index(i + 1, j + 1, k), index(i, j + 1, k),
                     index(i, j, k + 1), index(i + 1, j, k + 1), index(i + 1, j + 1, k + 1), index(i, j + 1, k + 1)]
                centre = [sum(vertices[q][c] for q in v) / 8 for c in range(3)]
                outside = layer is not None and math.sqrt(sum(c * c for c in centre)) > layer
                elements.append(f"{2 if outside else 1} 5 {' '.join(map(str, v))}")
                faces = []
                if i == 0:
                    faces.append([v[0], v[4], v[7], v[3]])
                if i == cells - 1:
                    faces.append([v[1], v[2], v[6], v[5]])
                if j == 0:
                    faces.append([v[0], v[1], v[5], v[4]])
                if j == cells - 1:
                    faces.append([v[3], v[7], v[6], v[2]])
                if k == 0:
                    faces.append([v[0], v[3], v[2], v[1]])
                if k == cells - 1:
                    faces.append([v[4], v[5], v[6], v[7]])
                boundary += [f"1 3 {' '.join(map(str, f))}" for f in faces]
    with open(path, "w") as out:
        out.write("MFEM mesh v1.0\n\ndimension\n3\n\n")
        out.write(f"elements\n{len(elements)}\n" + "\n".join(elements) + "\n\n")
        out.write(f"boundary\n{len(boundary)}\n" + "\n".join(boundary) + "\n\n")
        out.write(f"vertices\n{len(vertices)}\n3\n" + "\n".join(" ".join(repr(c) for c in x) for x in vertices) + "\n")
    return path


def run(radius, layered):
    """E at the probe after every step of the window."""
    path = rounded_ball(os.path.join(tempfile.mkdtemp(), "ball.mesh"), round(2 * radius / H),
                        A if layered else None)
    sim = Simulation.New("pml sphere", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
    model = tdm.TimeDomainMaxwellModel(order=2)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", [1] @ Vol))
    if layered:
        model.add_material(tdm.TimeDomainMaxwellPmlMaterial("pml", [2] @ Vol))
    model.add_condition(tdm.PerfectElectricConductorCondition("wall", Bnd.Everywhere))
    pulse = f"exp(-({{Position}}.X^2+{{Position}}.Y^2+{{Position}}.Z^2)/{W2!r})"
    model.set_initial_field(CffExpressionVector(f"[-{{Position}}.Y*{pulse}, {{Position}}.X*{pulse}, 0]"))
    sim.get_model_manager().add_model(model)
    runner = ostrel.UnsteadyRunner(total_time=WINDOW, time_step_size=STEP, total_inner_iterations=1)
    sim.initialize()
    probe = ProbeReport.SinglePoint("p", "Electric Field", *PROBE)
    signal = []
    for _ in range(round(WINDOW / STEP)):
        runner.advance(1)
        signal.append(probe.evaluate())
    del sim, model, runner, probe
    gc.collect()
    return signal


def main():
    failures = []
    reference = run(REFERENCE, False)
    signal = run(B, True)
    peak = max(max(abs(c) for c in e) for e in reference)
    error = max(max(abs(a - b) for a, b in zip(e, r)) for e, r in zip(signal, reference))
    print(f"reflection: {error / peak:.2e} of the peak")
    if error > 3e-2 * peak:
        failures.append(f"the shell reflects {error / peak:.2e} of the peak")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
