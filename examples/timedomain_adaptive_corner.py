"""Adaptive refinement at an L-shaped iron corner, driven by the magnetic model's error indicator.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/timedomain_adaptive_corner.py

An L of iron (μr = 1000) lies in a box of air (examples/meshes/iron_corner.geo): the square [1, 3]²
without its quarter [2, 3]², extruded along z, so that its re-entrant edge runs along z through (2, 2).
The tangential field H0 x̂ is applied on the four side faces and the faces z = const keep the flux
density tangential, so B lies in the plane. At the re-entrant edge B is singular and uniform refinement
converges slowly; the refinement model refines the cells that the time-domain magnetic model's
interface indicator marks (the jumps of the normal flux density and of the tangential field across the
faces), which gather at the corner.

The script solves, then refines twice by the indicator, and prints for every mesh the number of cells and
of dofs, the recovery (Zienkiewicz–Zhu) estimate of the relative energy error of B, the interface
indicator and the complete residual estimate. It checks that the mesh grows at every step, that the
three figures are positive and finite, that the complete estimate is not below the indicator and that
the recovery estimate falls at every step. It exits with a non-zero status if a check fails.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, RefinementModel, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timedomainmagnetic as tdm

HERE = os.path.dirname(os.path.abspath(__file__))
H0 = 1000.0
STEPS = 2
FRACTION = 0.5  # cells whose indicator exceeds half the largest are refined


def mesh(folder):
    path = os.path.join(folder, "iron_corner.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "iron_corner.geo"), "-3", "-setnumber", "h", "0.8",
                    "-format", "msh41", "-v", "1", "-o", path], check=True)
    return path


def figures(model):
    refinement = model.get_refinement()
    return (refinement.compute_error_estimate(), refinement.compute_residual_error_indicator(),
            refinement.compute_complete_residual_error_indicator())


def main():
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        sim = Simulation.New("iron corner", mesh_path=mesh(folder), verbosity_level=Verbosity.WARNING)
        model = tdm.TimeDomainMagneticModel(order=1)
        model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("air", "air" @ Vol),
                             tdm.TimeDomainMagneticGeneralMaterial("iron", "iron" @ Vol, 1000.0)])
        model.add_conditions([
            tdm.TangentialMagneticFieldBoundaryCondition("applied", "sides" @ Bnd, (H0, 0.0, 0.0)),
            tdm.TangentialMagneticFluxBoundaryCondition("walls", "walls" @ Bnd),
        ])
        model.get_refinement().set_marking_fraction(FRACTION)
        refinement = RefinementModel()
        manager = sim.get_model_manager()
        manager.add_model(model)
        manager.add_model(refinement)
        mesh_of = sim.get_domain().get_mesh()

        estimates = []
        for step in range(STEPS + 1):
            if step > 0:
                before = mesh_of.get_total_number_cells()
                refinement.refine_mesh()
                if mesh_of.get_total_number_cells() <= before:
                    failures.append(f"step {step}: the mesh did not grow ({before} cells)")
            # A steady runner runs its iteration once; a fresh one solves on the current mesh.
            runner = ostrel.SteadyRunner(total_iterations=1)
            sim.run()
            recovery, indicator, complete = figures(model)
            ostrel.print(f"step {step}: {mesh_of.get_total_number_cells()} cells, {model.number_of_dofs()} dofs, "
                         f"recovery estimate {recovery:.4f}, interface indicator {indicator:.4f}, "
                         f"complete estimate {complete:.4f}")
            for name, value in (("recovery estimate", recovery), ("interface indicator", indicator),
                                ("complete estimate", complete)):
                if not (math.isfinite(value) and value > 0.0):
                    failures.append(f"step {step}: the {name} is {value}")
            if not complete >= indicator:
                failures.append(f"step {step}: the complete estimate {complete} is below the indicator {indicator}")
            estimates.append(recovery)
            del runner
        for step in range(1, len(estimates)):
            if not estimates[step] < estimates[step - 1]:
                failures.append(f"step {step}: the recovery estimate went from {estimates[step - 1]:.4f} "
                                f"to {estimates[step]:.4f}")
        del refinement, model, mesh_of, sim
        gc.collect()
    for failure in failures:
        ostrel.print(failure)
    assert not failures, failures
    return 0


if __name__ == "__main__":
    sys.exit(main())
