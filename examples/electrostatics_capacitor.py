"""Capacitance of a spherical capacitor from the electrostatic energy, on curved second-order meshes.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/electrostatics_capacitor.py

Two concentric spheres of radii a = 0.5 and b = 1 in vacuum, the inner one at V = 1 V and the outer
one grounded, have the capacitance C = 4π ε0 a b / (b − a) = 4π ε0.  The script meshes the gap with
Gmsh at three sizes with second-order (curved) tetrahedra, solves with second-order elements,
integrates the "Electric Energy Density" W and takes C = 2 W / V².  The relative error must fall
with every refinement and end below 3e-4; the script exits with a non-zero status otherwise.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol, VolumeIntegralReport
from ostrel.electromagnetics import electrostatics as es

HERE = os.path.dirname(os.path.abspath(__file__))
EPS0 = 8.8541878128e-12
EXACT = 4 * math.pi * EPS0 * 0.5 * 1.0 / (1.0 - 0.5)
V = 1.0


def capacitance(folder, size):
    path = os.path.join(folder, f"capacitor{size}.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "spherical_capacitor.geo"), "-3", "-order", "2",
                    "-setnumber", "H", str(size), "-format", "msh41", "-v", "1", "-o", path], check=True)
    sim = Simulation.New("spherical capacitor", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = es.ElectrostaticsModel(order=2)
    model.add_material(es.ElectrostaticMaterial("vacuum", "gap" @ Vol))
    model.add_conditions([es.ElectricPotentialCondition("inner sphere", "inner" @ Bnd, V),
                          es.ElectricPotentialCondition("outer sphere", "outer" @ Bnd, 0.0)])
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=2)
    sim.run()
    energy = VolumeIntegralReport("energy", "gap" @ Vol, "Electric Energy Density").evaluate()
    dofs = model.number_of_dofs()
    del model, sim
    gc.collect()
    return 2 * energy / V**2, dofs


def main():
    errors = []
    with tempfile.TemporaryDirectory() as folder:
        for size in (0.35, 0.25, 0.125):
            C, dofs = capacitance(folder, size)
            errors.append(abs(C / EXACT - 1))
            ostrel.print(f"h = {size}: C = {C:.6e} F ({dofs} dofs), exact {EXACT:.6e} F, relative error {errors[-1]:.2e}")
    assert all(fine < coarse for coarse, fine in zip(errors, errors[1:])), errors
    assert errors[-1] < 3e-4, errors
    return 0


if __name__ == "__main__":
    sys.exit(main())
