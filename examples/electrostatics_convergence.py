"""Electrostatics against a manufactured solution: convergence at order p + 1.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/electrostatics_convergence.py

On the unit cube the potential φ = sin πx sin πy sin πz solves −ε0 Δφ = ρ with ρ = 3π²ε0 φ and φ = 0
on the boundary.  The script gives ρ as an expression, solves with continuous and discontinuous
elements of order p = 1, 2, 3 on two structured meshes (h and h/2), measures the L2 error as the
volume integral of ({Electric Potential} − φ)² and checks that it falls like h^(p+1).  It exits
with a non-zero status if a rate is off.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, CffExpressionScalar, Simulation, Verbosity, Vol, VolumeIntegralReport
from ostrel.electromagnetics import electrostatics as es

HERE = os.path.dirname(os.path.abspath(__file__))
EPS0 = 8.8541878128e-12
PHI = "sin(pi*{Position}.X)*sin(pi*{Position}.Y)*sin(pi*{Position}.Z)"
# Mesh pairs (cells per edge): first order needs finer meshes to reach its asymptotic rate.
MESHES = {1: (6, 12), 2: (2, 4), 3: (2, 4)}


def mesh(folder, cells):
    path = os.path.join(folder, f"cube{cells}.msh")
    if not os.path.exists(path):
        subprocess.run(["gmsh", os.path.join(HERE, "meshes", "unit_cube.geo"), "-3", "-setnumber", "N", str(cells),
                        "-format", "msh41", "-v", "1", "-o", path], check=True)
    return path


def l2_error(path, order, formulation):
    """Solves on the mesh at `path` and returns (L2 error, number of dofs)."""
    sim = Simulation.New("manufactured potential", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
    model = es.ElectrostaticsModel(order=order, formulation=formulation)
    model.add_material(es.ElectrostaticMaterial("vacuum", "cube" @ Vol))
    model.add_conditions([es.ElectricPotentialCondition("walls", "boundary" @ Bnd, 0.0),
                          es.ChargeDensityCondition("charge", "cube" @ Vol, f"3*pi^2*{EPS0!r}*{PHI}")])
    sim.get_model_manager().add_model(model)
    sim.get_coefficient_manager().register_user("squared error", CffExpressionScalar(f"({{Electric Potential}}-{PHI})^2"))
    # The second iteration takes the solve below the Krylov tolerance.
    ostrel.SteadyRunner(total_iterations=2)
    sim.run()
    error = math.sqrt(VolumeIntegralReport("error", "cube" @ Vol, "squared error").evaluate())
    dofs = model.number_of_dofs()
    del model, sim
    gc.collect()
    return error, dofs


def main():
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for formulation in (es.Formulation.Continuous, es.Formulation.Discontinuous):
            for order in (1, 2, 3):
                coarse, fine = (l2_error(mesh(folder, cells), order, formulation) for cells in MESHES[order])
                rate = math.log2(coarse[0] / fine[0])
                ostrel.print(f"{formulation!r} p = {order}: L2 error {coarse[0]:.3e} ({coarse[1]} dofs) -> "
                             f"{fine[0]:.3e} ({fine[1]} dofs), rate {rate:.2f} (expected {order + 1})")
                # Coarse meshes: the observed rate lies a little below p + 1, well above p.
                if not rate > order + 0.6:
                    failures.append((formulation, order, rate))
    assert not failures, failures
    return 0


if __name__ == "__main__":
    sys.exit(main())
