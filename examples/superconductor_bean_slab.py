"""Flux penetration into a superconducting slab against Bean's critical state.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/superconductor_bean_slab.py [--tiny]

A slab of half-thickness L = 10 mm (modelled as the half 0 ≤ x ≤ L with its mid-plane x = 0 as a
symmetry plane) obeys the power law E = Ec·(J/Jc)^n with Ec = 1e-4 V/m, Jc = 1e7 A/m² and n = 25. The
tangential field on its face x = L rises linearly to B_a = 0.05 T in 1 s. For large n the law is close to
Bean's critical state: a layer of depth x_p = B_a/(μ0·Jc) = 3.9789 mm carries |J| ≈ Jc, the inside
carries nothing, and the current per unit height of the half-slab is ∫J dx = B_a/μ0 = 39788.7 A/m.

The script prints the flux front and the current integral next to Bean's values and checks them
(front within 10 %, current within 2 %), with the Newton corrections of the last step.

--tiny (the test run) uses a coarser mesh and fewer steps, with looser tolerances.
"""
import math
import os
import sys
import tempfile

import ostrel
from ostrel import Bnd, CffExpressionVector, ProbeReport, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics.module import superconductor

MU0 = 1.25663706212e-6
EC, JC, N = 1e-4, 1e7, 25.0
L, HEIGHT = 0.01, 0.0005
BA = 0.05


def slab_mesh(path, cells):
    """Hexahedra over [0, L] x [0, h] x [0, h], one cell across y and z; boundary y = 0: 2, x = L: 3,
    y = h: 4, x = 0: 5, z = 0: 1, z = h: 6."""
    vertex = lambda i, j, k: i + (cells + 1) * (j + 2 * k)
    elements, boundary = [], []
    for i in range(cells):
        v = [vertex(i, 0, 0), vertex(i + 1, 0, 0), vertex(i + 1, 1, 0), vertex(i, 1, 0),
             vertex(i, 0, 1), vertex(i + 1, 0, 1), vertex(i + 1, 1, 1), vertex(i, 1, 1)]
        elements.append(f"1 5 {' '.join(map(str, v))}")
        faces = [(1, [v[0], v[3], v[2], v[1]]), (6, [v[4], v[5], v[6], v[7]]),
                 (2, [v[0], v[1], v[5], v[4]]), (4, [v[3], v[7], v[6], v[2]])]
        if i == 0:
            faces.append((5, [v[0], v[4], v[7], v[3]]))
        if i == cells - 1:
            faces.append((3, [v[1], v[2], v[6], v[5]]))
        boundary += [f"{a} 3 {' '.join(map(str, f))}" for a, f in faces]
    vertices = [f"{L * i / cells!r} {HEIGHT * j!r} {HEIGHT * k!r}"
                for k in range(2) for j in range(2) for i in range(cells + 1)]
    with open(path, "w") as out:
        out.write("MFEM mesh v1.0\n\ndimension\n3\n\n")
        out.write(f"elements\n{len(elements)}\n" + "\n".join(elements) + "\n\n")
        out.write(f"boundary\n{len(boundary)}\n" + "\n".join(boundary) + "\n\n")
        out.write(f"vertices\n{len(vertices)}\n3\n" + "\n".join(vertices) + "\n")


def main(tiny):
    cells, steps, newton = (50, 10, 14) if tiny else (100, 20, 14)
    loose = 2.0 if tiny else 1.0
    failures = []

    def compare(label, value, expected, unit, tolerance):
        error = abs(value - expected) / abs(expected)
        ostrel.print(f"{label}: {value:.6g} {unit} (Bean: {expected:.6g} {unit}, {100 * error:.2f} %)")
        if error > tolerance:
            failures.append(f"{label}: {value} differs from {expected} by more than {100 * tolerance:.1f} %")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "slab.mesh")
        slab_mesh(path, cells)
        sim = Simulation.New("bean slab", mesh_path=path, verbosity_level=Verbosity.WARNING)
        model = tdm.TimeDomainMagneticModel(order=1)
        model.add_material(superconductor.SuperconductorMagneticMaterial("slab", Vol.Everywhere, EC, JC, N))
        applied = CffExpressionVector(f"[0, 0, {BA / MU0!r} * {{Time}}]")
        model.add_conditions([tdm.TangentialMagneticFieldBoundaryCondition("applied", [3] @ Bnd, applied),
                              tdm.TangentialMagneticFluxBoundaryCondition("walls", [2, 4, 5] @ Bnd)])
        model.get_solver().set_relative_tolerance(1e-12)
        sim.get_model_manager().add_model(model)
        runner = ostrel.UnsteadyRunner(total_time=1.0, time_step_size=1.0 / steps, total_inner_iterations=newton)
        sim.set_runner(runner)
        sim.run()

        # |J| at the element centres, from the mid-plane to the face.
        h = L / cells
        line = ProbeReport.Line("J", "Electric Current Density", (0.5 * h, 0.5 * HEIGHT, 0.5 * HEIGHT),
                                (L - 0.5 * h, 0.5 * HEIGHT, 0.5 * HEIGHT), cells)
        profile = [(p.x, math.sqrt(sum(c * c for c in value.to_tuple()))) for p, value in line.evaluate_all()]
        front = next(L - x + 0.5 * h for x, j in profile if j > 0.5 * JC)
        integral = sum(j for _, j in profile) * h
        compare("flux front", front * 1e3, BA / (MU0 * JC) * 1e3, "mm", 0.1 * loose)
        compare("current per unit height", integral, BA / MU0, "A/m", 0.02 * loose)
        corrections = sim.get_model_manager().get_model_residuals(model.get_name())[-newton:]
        ostrel.print("Newton corrections of the last step: " +
                     ", ".join(f"{r:.2e}" for r in corrections if r is not None))
        if not corrections[-1] < 1e-10:
            failures.append(f"the last step did not converge (last correction {corrections[-1]})")
        del line, runner, model, sim

    for failure in failures:
        ostrel.print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main("--tiny" in sys.argv[1:]))
