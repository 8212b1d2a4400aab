"""Linear elasticity: a bar pulled at its end, and a steel cantilever under a tip load.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/structural_cantilever.py

The script meshes both bodies with Gmsh and checks the results against exact values:

- a bar of length 1 (E = 1000 Pa, nu = 0) clamped at x = 0 and pulled by p = 7 Pa at x = 1 stretches by
  u_x = p x / E, which order-1 elements reproduce exactly; its stress is diag(p, 0, 0), its von Mises
  stress |p|;
- a steel cantilever 1 m x 0.1 m x 0.1 m (E = 2e11 Pa, nu = 0.3) clamped at its root and loaded by 1000 N at
  its tip deflects by PL^3/3EI + PL/(kappa G A) = 2.0156e-4 m (kappa = 5/6); at mid-span its top fibre
  carries M c / I = 3.0e6 Pa. Order-2 elements meet both within a few percent.

The cantilever is then saved, loaded back into a new simulation and solved to the same numbers. The
script exits with a non-zero status if anything is off.
"""
import gc
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, ProbeReport, Simulation, SteadyRunner, Verbosity, Vol
from ostrel.structural import (FixedDisplacementBoundaryCondition, LinearElasticMaterial, StructuralModel,
                               TractionBoundaryCondition)

BOX = """SetFactory("OpenCASCADE");
Box(1) = {{0, 0, 0, {length}, {width}, {width}}};
Physical Volume("body", 1) = {{1}};
Physical Surface("root", 11) = Surface In BoundingBox{{-1e-3, -1e-3, -1e-3, 1e-3, {w}, {w}}};
Physical Surface("tip", 12) = Surface In BoundingBox{{{l0}, -1e-3, -1e-3, {l1}, {w}, {w}}};
Mesh.CharacteristicLengthMax = {size};
"""


def mesh(folder, name, length, width, size):
    """A box [0, length] x [0, width]^2 meshed by the gmsh command, with "body", "root" (x = 0) and "tip"."""
    geo = os.path.join(folder, name + ".geo")
    with open(geo, "w") as handle:
        handle.write(BOX.format(length=length, width=width, w=width + 1e-3, l0=length - 1e-3, l1=length + 1e-3,
                                size=size))
    path = os.path.join(folder, name + ".msh")
    subprocess.run(["gmsh", geo, "-3", "-format", "msh41", "-v", "1", "-o", path], check=True)
    return path


def clamped_and_loaded(order, youngs_modulus, poissons_ratio, traction):
    model = StructuralModel(order=order)
    model.add_material(LinearElasticMaterial("material", "body" @ Vol, youngs_modulus, poissons_ratio))
    model.add_conditions([FixedDisplacementBoundaryCondition("root", "root" @ Bnd),
                          TractionBoundaryCondition("tip", "tip" @ Bnd, traction)])
    return model


def probe(name, x, y, z):
    return ProbeReport.SinglePoint("probe", name, x, y, z).evaluate()


def bar(folder):
    sim = Simulation.New("bar", mesh_path=mesh(folder, "bar", 1.0, 0.2, 0.1), verbosity_level=Verbosity.DEFAULT)
    E, p = 1000.0, 7.0
    sim.get_model_manager().add_model(clamped_and_loaded(1, E, 0.0, [p, 0.0, 0.0]))
    SteadyRunner(total_iterations=1)
    sim.run()
    for x, y, z in ((0.25, 0.1, 0.1), (0.6, 0.03, 0.17), (1.0, 0.2, 0.0)):
        u = probe("Displacement", x, y, z)
        assert abs(u[0] - p * x / E) < 1e-10 and abs(u[1]) < 1e-10 and abs(u[2]) < 1e-10, (x, y, z, u)
        mises = probe("Von Mises Stress", x, y, z)
        assert abs(mises - p) < 1e-6 * p, mises
    ostrel.print("Bar: u_x(1) = ", probe("Displacement", 1.0, 0.1, 0.1)[0], " (exact ", p / E, ")")
    return sim


def cantilever(path):
    sim = Simulation.New("cantilever", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
    load, area = 1000.0, 0.01
    sim.get_model_manager().add_model(clamped_and_loaded(2, 2e11, 0.3, [0.0, 0.0, -load / area]))
    SteadyRunner(total_iterations=1)
    sim.run()
    return sim


def results():
    tip = -probe("Displacement", 1.0, 0.05, 0.05)[2]
    top = probe("Von Mises Stress", 0.5, 0.05, 0.1)
    return tip, top


def main():
    with tempfile.TemporaryDirectory() as folder:
        sim = bar(folder)
        del sim
        gc.collect()

        path = mesh(folder, "cantilever", 1.0, 0.1, 0.04)
        sim = cantilever(path)
        tip, top = results()
        ostrel.print("Cantilever: tip deflection ", tip, " m (reference 2.0156e-4), mid-span top-fibre stress ",
                     top, " Pa (reference 3.0e6)")
        assert abs(tip - 2.0156e-4) < 0.015 * 2.0156e-4, tip
        assert abs(top - 3.0e6) < 0.03 * 3.0e6, top

        saved = os.path.join(folder, "cantilever.json")
        sim._save(saved)
        del sim
        gc.collect()
        restored = Simulation("restored")
        restored._load(saved)
        SteadyRunner(total_iterations=1)
        restored.run()
        again = results()
        assert abs(again[0] - tip) <= 1e-12 * tip and abs(again[1] - top) <= 1e-9 * top, (again, tip, top)
        ostrel.print("Restored cantilever: tip deflection ", again[0], " m")
        del restored
        gc.collect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
