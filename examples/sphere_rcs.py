"""Radar cross-section of a perfectly conducting sphere in the time-harmonic Maxwell model, against the
Mie series.

A plane wave E_inc = x̂ exp(−i k z) at 1 GHz (λ = 0.2998 m) enters through a RadiationBoundaryCondition
on an outer sphere of radius 1.5λ, which also absorbs the scattered wave; the sphere of radius a is a
perfect electric conductor. The far-field sensor integrates the field over the outer sphere (Stratton-
Chu), with n × H on it from the radiation condition's own boundary relation. The monostatic radar
cross-section

    σ = 4π |F(−k̂)|² / |E₀|²   (F = r·E in the backward direction θ = 180°)

divided by πa² is checked against the Mie series, summed here to 60 terms with numpy:

    σ = (λ²/4π) |Σ_{n≥1} (−1)ⁿ (2n+1) (bₙ − aₙ)|²,  aₙ = jₙ(x)/hₙ⁽²⁾(x),  bₙ = [x jₙ(x)]′/[x hₙ⁽²⁾(x)]′,  x = ka,

for ka = 1.5 (a = 71.5702 mm: σ/πa² = 1.075609) and ka = 0.5 (a = 23.8567 mm: 0.529576), within 5 %.
The series itself is checked against the Rayleigh limit 9(ka)⁴ at ka = 0.1.

The incident wave alone has no far field: its Stratton-Chu integral over a closed surface vanishes.
Discretised, it leaves a residue that falls with the order (the empty outer sphere here: 7.6e-3 m·|E₀|
at Nédélec order 2 with elements of λ/3 at the outer sphere, 1.5e-3 at λ/4, 2.8e-4 at order 3 and λ/3),
against the 0.037 m·|E₀| the sphere scatters at ka = 1.5 and 0.009 m·|E₀| at ka = 0.5. The finer runs
need several GB, so this script keeps order 2 and λ/3 and runs each sphere's mesh also with the
conductor left out (the inner ball is then air); that far field is subtracted: both runs share the
discretisation of the incident wave, and the difference is the scattered field. The outer sphere lies
1.5λ out because the first-order radiation condition reflects part of the scattered wave back onto the
sphere; at λ that reflection alone moves the cross-section by several per cent. Turning half of the
outer surface's triangles inside out in the mesh file changes nothing (1e-12), since the sensor takes
each face's normal out of its own element.

The mesh (Gmsh, examples/meshes/sphere_shell.geo, second-order tetrahedra) holds the inner ball as a
volume of its own, so that the runs with and without the conductor use one mesh; the mesh size grows
from min(a/3, λ/8) on the sphere to λ/3 at the outer sphere.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/sphere_rcs.py [--tiny]

--tiny runs ka = 1.5 only (with its run without the conductor and the turned triangles). It exits with a non-zero status if anything is off.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

import ostrel
from ostrel import Bnd, FixedVector, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timeharmonicmaxwell as thm

HERE = os.path.dirname(os.path.abspath(__file__))
EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)
FREQUENCY = 1e9
WAVELENGTH = C0 / FREQUENCY
K0 = 2 * math.pi / WAVELENGTH
OUTER = 1.5 * WAVELENGTH
ORDER = 2
NEAR_DIVISIONS = 8
FAR_DIVISIONS = 3
TOLERANCE = 0.05


def spherical_bessel(nmax, x):
    """jₙ(x) and yₙ(x) for n = 0 … nmax: y by upward recurrence, j by downward recurrence normalised
    with j₀ = sin x / x (the upward one loses j for n > x)."""
    y = np.zeros(nmax + 1)
    y[0] = -math.cos(x) / x
    y[1] = -math.cos(x) / x**2 - math.sin(x) / x
    for n in range(1, nmax):
        y[n + 1] = (2 * n + 1) / x * y[n] - y[n - 1]
    start = nmax + 40 + int(x)
    j = np.zeros(start + 2)
    j[start] = 1e-300
    for n in range(start, 0, -1):
        j[n - 1] = (2 * n + 1) / x * j[n] - j[n + 1]
    j *= (math.sin(x) / x) / j[0]
    return j[:nmax + 1], y


def mie_monostatic(ka, terms=60):
    """σ/πa² of a PEC sphere in the backward direction."""
    j, y = spherical_bessel(terms, ka)
    h = j - 1j * y
    n = np.arange(1, terms + 1)
    a = j[1:] / h[1:]
    # [x zₙ(x)]′ = x zₙ₋₁(x) − n zₙ(x)
    b = (ka * j[:-1] - n * j[1:]) / (ka * h[:-1] - n * h[1:])
    total = np.sum((-1.0) ** n * (2 * n + 1) * (b - a))
    return abs(total) ** 2 / ka**2  # (λ²/4π)|Σ|² / (πa²)


def mesh(folder, name, radius, flip_half=False):
    path = os.path.join(folder, f"{name}.msh")
    near = min(radius / 3, WAVELENGTH / NEAR_DIVISIONS)
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "sphere_shell.geo"), "-3", "-order", "2",
                    "-setnumber", "A", repr(radius), "-setnumber", "R", repr(OUTER), "-setnumber", "HS", repr(near),
                    "-setnumber", "HL", repr(WAVELENGTH / FAR_DIVISIONS), "-format", "msh41", "-v", "1", "-o", path],
                   check=True)
    if flip_half:
        flip_outer_triangles(path)
    return path


def flip_outer_triangles(path):
    """Turns every second triangle of the outer sphere (physical set 2) inside out: second-order
    triangles list the corners 0 1 2 and the edge nodes 01 12 20; 0 2 1 with 20 12 01 is the same
    triangle with the opposite normal."""
    lines = open(path).read().split("\n")
    entities = lines.index("$Entities")
    points, curves, surfaces, _ = map(int, lines[entities + 1].split())
    outer = set()
    for line in lines[entities + 2 + points + curves:entities + 2 + points + curves + surfaces]:
        fields = line.split()
        count = int(fields[7])
        if "2" in fields[8:8 + count]:
            outer.add(int(fields[0]))
    start = lines.index("$Elements")
    blocks = int(lines[start + 1].split()[0])
    row, flipped = start + 2, 0
    for _ in range(blocks):
        dim, tag, kind, count = map(int, lines[row].split())
        for i in range(count):
            line = lines[row + 1 + i]
            if dim == 2 and kind == 9 and tag in outer and i % 2 == 0:
                e, v0, v1, v2, e01, e12, e20 = line.split()
                lines[row + 1 + i] = " ".join([e, v0, v2, v1, e20, e12, e01])
                flipped += 1
        row += count + 1
    if flipped == 0:
        raise RuntimeError("no outer triangle was flipped")
    open(path, "w").write("\n".join(lines))


def backward_far_field(path, with_sphere):
    """F(−k̂) = r·E in the direction θ = 180° [V], the incident field of unit amplitude. The inner ball
    is air; with the sphere, its surface is a perfect conductor (the field inside vanishes)."""
    sim = Simulation.New("sphere rcs", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
    model = thm.TimeHarmonicMaxwellModel(FREQUENCY, order=ORDER)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", ["air", "inside"] @ Vol))
    conditions = [thm.RadiationBoundaryCondition("incident", "outer" @ Bnd, FixedVector(0, 0, 1), FixedVector(1, 0, 0),
                                                 FixedVector(0, 0, 0))]
    if with_sphere:
        conditions.append(thm.PerfectElectricConductorCondition("sphere", "sphere" @ Bnd))
    model.add_conditions(conditions)
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    sensor = thm.FarFieldRadiationSensor("backward", 180, 180, 0, 0, 0, 0)
    field = sensor.get_electric_field().get_values()[0, 0]
    del sensor, model, sim
    gc.collect()
    return field


def main(tiny):
    failures = []
    rayleigh = mie_monostatic(0.1)
    print(f"Mie series at ka = 0.1: {rayleigh:.4e} against the Rayleigh limit 9(ka)^4 = {9e-4:.4e}")
    if abs(rayleigh / 9e-4 - 1) > 0.01:
        failures.append(f"the Mie series at ka = 0.1 gives {rayleigh:.4e}, not about 9e-4")
    folder = tempfile.mkdtemp()
    for ka, published in ((1.5, 1.075609),) + (() if tiny else ((0.5, 0.529576),)):
        radius = ka / K0
        exact = mie_monostatic(ka)
        if abs(exact - published) > 1e-6:
            failures.append(f"ka = {ka}: the Mie series gives {exact:.6f}, not {published}")
        path = mesh(folder, f"sphere_{ka}", radius)
        total = backward_far_field(path, True)
        # The same mesh without the conductor: only the incident wave, whose far field is zero up to the
        # discretisation error; subtracted, that error leaves the scattered field.
        empty = backward_far_field(path, False)
        scattered = total - empty
        rcs = {name: 4 * math.pi * float(np.sum(np.abs(field) ** 2)) / (math.pi * radius**2)
               for name, field in (("total", total), ("scattered", scattered))}
        deviation = rcs["scattered"] / exact - 1
        print(f"ka = {ka} (a = {radius * 1e3:.4f} mm): |F| = {np.linalg.norm(total):.5f} m·|E0| with the sphere, "
              f"{np.linalg.norm(empty):.2e} m·|E0| without; sigma/(pi a^2) = {rcs['scattered']:.6f} from the "
              f"difference ({rcs['total']:.6f} from the run with the sphere alone), Mie {exact:.6f}, "
              f"deviation {100 * deviation:+.2f} %")
        if abs(deviation) > TOLERANCE:
            failures.append(f"ka = {ka}: sigma/(pi a^2) = {rcs['scattered']:.6f} against Mie {exact:.6f}")
        if ka == 1.5:
            # Half of the outer triangles turned inside out in the mesh file: the same answer.
            flipped = backward_far_field(mesh(folder, "flipped", radius, flip_half=True), True)
            change = np.linalg.norm(flipped - total) / np.linalg.norm(total)
            print(f"half of the outer triangles inside out: relative change {change:.1e}")
            if not change <= 1e-12:
                failures.append(f"turning outer triangles inside out changes the far field by {change:.1e}")

    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main("--tiny" in sys.argv[1:]))
