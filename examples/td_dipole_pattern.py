"""The radiation pattern of a small source in the time-domain Maxwell model, against the dipole's closed form.

    a z-directed source current, a Gaussian blob of radius ≪ λ at the origin, driven by the pulse
    w(t) = exp(−(t − t₀)²/τ²)·sin(2πf₀(t − t₀)) (f₀ = c/λ, λ = 2 m); vacuum in the cube [−0.25, 0.25]³ m of
    cells λ/8 (p = 3), wrapped in perfectly matched layers of two cells backed by PEC; the faces of that cube
    form the Huygens surface of a FarFieldRadiationSensor at f₀.

    A z-directed source of spherical shape radiates |F(θ)| ∝ |sin θ| whatever its size, so the pattern
    normalised by its largest value is |sin θ|.

    The same source over a PEC ground plane at z = 0 (the upper half of the domain, the Huygens surface open on
    the plane and closed by its image) is the upper half of the same problem: its pattern equals the full-space
    one, and the directions below the plane mirror those above.

Checks:
1. |F(θ)|/max|F| = |sin θ| within 1e-2 at f₀, for φ = 0 and 45°;
2. over the ground plane, |F(θ)| equals the full-space |F(θ)| within 1e-2 of the peak for θ ≤ 90°, and
   |F(180° − θ)| = |F(θ)|.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/td_dipole_pattern.py

It exits with a non-zero status if anything is off.
"""
import gc
import math
import os
import sys
import tempfile

import ostrel
from ostrel import Bnd, CffExpressionVector, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timedomainmaxwell as tdm

EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)
WAVELENGTH = 2.0
F0 = C0 / WAVELENGTH
PERIOD = 1.0 / F0
TAU, T0 = 1.0 * PERIOD, 3.5 * PERIOD
CELL = WAVELENGTH / 8
PHYSICAL, LAYER = 1, 2  # cells from the origin to the layer, cells across the layer
HUYGENS = 1  # the surface's half-width in cells
BLOB = 0.06  # the source's radius [m]
# Boundary attributes: the outer walls 1, the ground plane 3, the Huygens surface 7.
WALLS, GROUND, SURFACE = 1, 3, 7


def mesh(path, half_space):
    """The cube of cells CELL, PHYSICAL + LAYER cells from the origin in each direction (z ≥ 0 only for the half
    space), in the MFEM format: attribute 1 inside the physical region, 2 in the layers."""
    n = PHYSICAL + LAYER
    ks = range(0, n) if half_space else range(-n, n)
    nz = n + 1 if half_space else 2 * n + 1
    z0 = 0 if half_space else -n
    index = lambda i, j, k: (i + n) + (2 * n + 1) * ((j + n) + (2 * n + 1) * (k - z0))
    elements, boundary = [], []
    inside = lambda c: all(-PHYSICAL <= x < PHYSICAL for x in c)
    on_surface = lambda lo, hi: -HUYGENS <= lo and hi <= HUYGENS
    for k in ks:
        for j in range(-n, n):
            for i in range(-n, n):
                v = [index(i, j, k), index(i + 1, j, k), index(i + 1, j + 1, k), index(i, j + 1, k),
                     index(i, j, k + 1), index(i + 1, j, k + 1), index(i + 1, j + 1, k + 1), index(i, j + 1, k + 1)]
                elements.append(f"{1 if inside((i, j, k)) else 2} 5 {' '.join(map(str, v))}")
                faces = {(2, -1): [v[0], v[3], v[2], v[1]], (2, 1): [v[4], v[5], v[6], v[7]],
                         (1, -1): [v[0], v[1], v[5], v[4]], (1, 1): [v[3], v[7], v[6], v[2]],
                         (0, -1): [v[0], v[4], v[7], v[3]], (0, 1): [v[1], v[2], v[6], v[5]]}
                cell = (i, j, k)
                for (axis, side), face in faces.items():
                    plane = cell[axis] + (1 if side > 0 else 0)  # the face's coordinate in cells
                    others = [cell[a] for a in range(3) if a != axis]
                    if axis == 2 and half_space and plane == 0:
                        boundary.append(f"{GROUND} 3 {' '.join(map(str, face))}")
                    elif plane in (-n, n):
                        boundary.append(f"{WALLS} 3 {' '.join(map(str, face))}")
                    elif side > 0 and abs(plane) == HUYGENS and all(on_surface(o, o + 1) for o in others):
                        if not (half_space and axis == 2 and plane < 0):
                            boundary.append(f"{SURFACE} 3 {' '.join(map(str, face))}")
    vertices = [f"{CELL * i!r} {CELL * j!r} {CELL * k!r}"
                for k in range(z0, z0 + nz) for j in range(-n, n + 1) for i in range(-n, n + 1)]
    with open(path, "w") as out:
        out.write("MFEM mesh v1.0\n\ndimension\n3\n\n")
        out.write(f"elements\n{len(elements)}\n" + "\n".join(elements) + "\n\n")
        out.write(f"boundary\n{len(boundary)}\n" + "\n".join(boundary) + "\n\n")
        out.write(f"vertices\n{len(vertices)}\n3\n" + "\n".join(vertices) + "\n")
    return path


def pattern(half_space):
    """|F(θ)| at f₀ over θ = 0, 15, …, 180° for φ = 0 and 45°."""
    path = mesh(os.path.join(tempfile.mkdtemp(), "dipole.mesh"), half_space)
    sim = Simulation.New("dipole", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
    model = tdm.TimeDomainMaxwellModel(order=3)
    model.set_lumped_mass(True)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", [1] @ Vol))
    model.add_material(tdm.TimeDomainMaxwellPmlMaterial("pml", [2] @ Vol))
    model.add_condition(tdm.PerfectElectricConductorCondition("walls", [WALLS, GROUND] @ Bnd))
    r2 = "({Position}.X^2+{Position}.Y^2+{Position}.Z^2)"
    s = f"({{Time}}-{T0!r})"
    model.set_source_field(CffExpressionVector(
        f"[0, 0, exp(-{r2}/{BLOB * BLOB!r})*exp(-{s}^2/{TAU * TAU!r})*sin({2 * math.pi * F0!r}*{s})]"))
    sim.get_model_manager().add_model(model)
    sensor = tdm.FarFieldRadiationSensor("far", [SURFACE] @ Bnd, F0, F0, 0.0, 0.0, 180.0, 15.0, 0.0, 45.0, 45.0,
                                         image_plane=[GROUND] @ Bnd if half_space else None)
    sim.get_monitor_manager().add_monitor(sensor)
    # The pulse, its way out through the layers and the decay of what the layers leave.
    total = T0 + 3 * TAU + 6 * PERIOD
    step = PERIOD / 16
    runner = ostrel.UnsteadyRunner(total_time=total, time_step_size=step, total_inner_iterations=1)
    sim.initialize()
    runner.advance(round(total / step))
    values = sensor.get_radiation_pattern(0).get_values()
    thetas = sensor.get_polar_angles()
    del sensor, sim, model, runner
    gc.collect()
    return thetas, values


def main():
    failures = []
    thetas, full = pattern(False)
    peak = full.max()
    print(" theta   |F|/max (phi = 0, 45)    |sin theta|")
    for p, theta in enumerate(thetas):
        print(f"{math.degrees(theta):6.1f}   {full[p][0] / peak:.5f}  {full[p][1] / peak:.5f}    "
              f"{abs(math.sin(theta)):.5f}")
        for a in range(2):
            if abs(full[p][a] / peak - abs(math.sin(theta))) > 1e-2:
                failures.append(f"|F|/max at theta = {math.degrees(theta):.0f}°, phi = {45 * a}° is "
                                f"{full[p][a] / peak:.5f}, against {abs(math.sin(theta)):.5f}")
    _, half = pattern(True)
    worst_half = max(abs(half[p][a] - full[p][a]) for p in range(len(thetas)) for a in range(2)
                     if thetas[p] <= math.pi / 2 + 1e-12) / peak
    worst_mirror = max(abs(half[p][a] - half[len(thetas) - 1 - p][a]) for p in range(len(thetas))
                       for a in range(2)) / peak
    print(f"ground plane: the upper half-space pattern differs by {worst_half:.2e} of the peak from the full-space "
          f"one; the mirrored directions by {worst_mirror:.2e}")
    if worst_half > 1e-2:
        failures.append(f"over the ground plane the pattern differs by {worst_half:.2e} of the peak")
    if worst_mirror > 1e-2:
        failures.append(f"below the ground plane the pattern is not the mirror ({worst_mirror:.2e})")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
