"""A dye carried and diffused through a box, checked against exact answers:

1. the steady boundary layer at Péclet number 10: q = (1, 0, 0), D = 0.1, c = 1 at the inlet x = 0 and
   0 at x = 1, the other walls natural; c = (e¹⁰ − e^{10x})/(e¹⁰ − 1), whose L2 error falls like
   h^(p+1) and whose mean over the cube is e¹⁰/(e¹⁰ − 1) − 0.1;
2. a cosine hill ½(1 + cos 4πr) of radius 1/4 around (0.5, 0) turned once around the z axis by
   q = 2π(−y, x, 0) on [−1, 1]² × [0, 1/4] with explicit SSP Runge-Kutta steps (Δt ∝ h); after one
   revolution the hill is back where it started, up to an error that falls with h.  The hill's
   second derivative jumps at r = 1/4, which caps any method near h^2.5 in L2: on these meshes order 2
   reaches about 2.4 and order 1 is still short of its asymptotic rate.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/passive_scalar_advection_diffusion.py

The meshes are boxes of hexahedra written by the script.  It exits with a non-zero status if
anything is off.
"""
import gc
import math
import os
import sys
import tempfile

import ostrel
from ostrel import (Bnd, CffExpressionScalar, CffExpressionVector, ProbeReport, Simulation, Verbosity, Vol,
                    VolumeIntegralReport)
from ostrel.models import passive_scalar as ps

FOLDER = tempfile.mkdtemp()
# Boundary attributes of the boxes: z = z0: 1, y = y0: 2, x = x1: 3, y = y1: 4, x = x0: 5, z = z1: 6.
INLET, OUTLET = 5, 3


def box(name, nx, ny, nz, x0=0.0, x1=1.0, y0=0.0, y1=1.0, z0=0.0, z1=1.0):
    """A box of nx × ny × nz hexahedra in the MFEM mesh format; returns its path."""
    path = os.path.join(FOLDER, f"{name}.mesh")
    index = lambda i, j, k: i + (nx + 1) * (j + (ny + 1) * k)
    elements, boundary = [], []
    for k in range(nz):
        for j in range(ny):
            for i in range(nx):
                v = [index(i, j, k), index(i + 1, j, k), index(i + 1, j + 1, k), index(i, j + 1, k),
                     index(i, j, k + 1), index(i + 1, j, k + 1), index(i + 1, j + 1, k + 1), index(i, j + 1, k + 1)]
                elements.append(f"1 5 {' '.join(map(str, v))}")
                faces = []
                if k == 0:
                    faces.append((1, [v[0], v[3], v[2], v[1]]))
                if k == nz - 1:
                    faces.append((6, [v[4], v[5], v[6], v[7]]))
                if j == 0:
                    faces.append((2, [v[0], v[1], v[5], v[4]]))
                if j == ny - 1:
                    faces.append((4, [v[3], v[7], v[6], v[2]]))
                if i == 0:
                    faces.append((5, [v[0], v[4], v[7], v[3]]))
                if i == nx - 1:
                    faces.append((3, [v[1], v[2], v[6], v[5]]))
                boundary += [f"{a} 3 {' '.join(map(str, f))}" for a, f in faces]
    vertices = [f"{x0 + (x1 - x0) * i / nx!r} {y0 + (y1 - y0) * j / ny!r} {z0 + (z1 - z0) * k / nz!r}"
                for k in range(nz + 1) for j in range(ny + 1) for i in range(nx + 1)]
    with open(path, "w") as out:
        out.write("MFEM mesh v1.0\n\ndimension\n3\n\n")
        out.write(f"elements\n{len(elements)}\n" + "\n".join(elements) + "\n\n")
        out.write(f"boundary\n{len(boundary)}\n" + "\n".join(boundary) + "\n\n")
        out.write(f"vertices\n{len(vertices)}\n3\n" + "\n".join(vertices) + "\n")
    return path


def squared_error_report(sim, exact, name):
    sim.get_coefficient_manager().register_user(name, CffExpressionScalar(f"({{PassiveScalar}}-({exact}))^2"))
    return math.sqrt(VolumeIntegralReport(name, Vol.Everywhere, name).evaluate())


LAYER = "(exp(10)-exp(10*{Position}.X))/(exp(10)-1)"


def boundary_layer(cells, order):
    """The steady Pe = 10 layer on `cells` hexahedra along x; returns the L2 error, the mean and probes."""
    sim = Simulation.New("boundary layer", mesh_path=box(f"layer{cells}", cells, 2, 2),
                         verbosity_level=Verbosity.DEFAULT)
    model = ps.PassiveScalarModel(Vol.Everywhere, order, ps.Implicit)
    model.add_material(ps.PassiveScalarMaterial.Constant("water", Vol.Everywhere, 0.1))
    model.add_conditions([ps.PassiveScalarAdvectionCondition.Constant("flow", Vol.Everywhere, 1.0, 0.0, 0.0),
                          ps.PassiveScalarValueCondition.Constant("inlet", INLET @ Bnd, 1.0),
                          ps.PassiveScalarValueCondition.Constant("outlet", OUTLET @ Bnd, 0.0)])
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    error = squared_error_report(sim, LAYER, "layer error")
    mean = VolumeIntegralReport("mean", Vol.Everywhere, "PassiveScalar").evaluate()
    probes = [ProbeReport.SinglePoint(f"c({x})", "PassiveScalar", x, 0.5, 0.5).evaluate() for x in (0.5, 0.9, 0.95)]
    del model, sim
    gc.collect()
    return error, mean, probes


HILL = "(var r := sqrt(({Position}.X-0.5)^2+{Position}.Y^2); r < 0.25 ? 0.5*(1+cos(4*pi*r)) : 0)"


def rotating_hill(cells, order):
    """One revolution of the hill on cells × cells × 1 hexahedra; returns the L2 error."""
    sim = Simulation.New("rotating hill", mesh_path=box(f"hill{cells}", cells, cells, 1, -1.0, 1.0, -1.0, 1.0, 0.0, 0.25),
                         verbosity_level=Verbosity.DEFAULT)
    model = ps.PassiveScalarModel(Vol.Everywhere, order, ps.Explicit)
    model.add_condition(ps.PassiveScalarAdvectionCondition(
        "rotation", Vol.Everywhere, CffExpressionVector("[-2*pi*{Position}.Y, 2*pi*{Position}.X, 0]")))
    model.get_initial_condition().set(CffExpressionScalar(HILL))
    sim.get_model_manager().add_model(model)
    h = 2.0 / cells
    steps = math.ceil(1.0 / (0.9 * h / (2.0 * math.pi * math.sqrt(2.0) * (2 * order + 1))))
    ostrel.UnsteadyRunner(total_time=1.0, time_step_size=1.0 / steps, total_inner_iterations=1)
    sim.run()
    error = squared_error_report(sim, HILL, "hill error")
    del model, sim
    gc.collect()
    return error


def main():
    failures = []
    exact_mean = math.exp(10) / (math.exp(10) - 1) - 0.1
    for order in (1, 2):
        errors = []
        for cells in (8, 16, 32):
            error, mean, probes = boundary_layer(cells, order)
            errors.append(error)
            ostrel.print(f"Pe = 10, p = {order}, {cells} cells: L2 error {error:.3e}, mean {mean:.7f}, "
                         f"c(0.5, 0.9, 0.95) = {', '.join(f'{c:.7f}' for c in probes)}")
            if order == 2 and cells == 32:
                for value, exact in zip(probes, (0.9933071, 0.6321493, 0.3934872)):
                    if abs(value - exact) > 1e-3:
                        failures.append(f"probe {value} against {exact}")
            if order == 2 and cells == 16 and abs(mean - exact_mean) > 1e-4:
                failures.append(f"mean {mean} against {exact_mean}")
        for k in range(1, len(errors)):
            rate = math.log2(errors[k - 1] / errors[k])
            ostrel.print(f"  rate {rate:.2f} (expected {order + 1})")
            if rate < order + 1 - 0.3:
                failures.append(f"Pe = 10, p = {order}: rate {rate:.2f}")
    for order, meshes, least in ((1, (16, 32), 1.2), (2, (8, 16), 2.3)):
        errors = [rotating_hill(cells, order) for cells in meshes]
        rate = math.log2(errors[0] / errors[1])
        ostrel.print(f"rotating hill, p = {order}: L2 errors {errors[0]:.3e}, {errors[1]:.3e}, rate {rate:.2f}")
        if rate < least:
            failures.append(f"rotating hill, p = {order}: rate {rate:.2f}")
    for failure in failures:
        ostrel.print(f"FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
