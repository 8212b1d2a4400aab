"""Adaptive refinement on the Fichera corner, against uniform refinement.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/electrostatics_adaptive_fichera.py

The domain is the cube [-1, 1]³ without the octant [0, 1]³; its re-entrant corner sits at the origin.
The potential φ = r^λ with λ = 1/2 solves −ε0 Δφ = ρ with ρ = −ε0 λ(λ + 1) r^(λ−2), and is prescribed
on the whole boundary.  Its gradient, λ r^(λ−2) x, is CffFicheraBoundary(λ); the error of a solution
is measured in the energy norm, ‖∇φ − ∇φ_h‖ = ‖E + CffFicheraBoundary‖ (E = −∇φ_h), by a volume
integral.  The gradient is singular at the corner, so uniform refinement converges slowly, while
refinement that follows an error estimator concentrates the cells at the corner.

The script refines three times with each of the three estimators (L2 and least-squares
Zienkiewicz–Zhu recovery, Kelly's face jumps) and once uniformly, and checks that every adaptive
run reaches a smaller error than the uniform one and a smaller error per degree of freedom
(error · N^(1/3), N^(−1/3) being the best rate of first-order elements in 3-D), that the refinement
model reports the marks and the growth of the mesh, that "Refinement Level" is −1 on this
conforming mesh and "Partition Index" 0, and that a rebalance leaves the solution as it was.  It
exits with a non-zero status if a check fails.
"""
import gc
import math
import os
import re
import subprocess
import sys
import tempfile

import ostrel
from ostrel import (Bnd, CffExpressionScalar, PartitionModel, RefinementModel, Simulation, Verbosity, Vol,
                    VolumeIntegralReport)
from ostrel.electromagnetics import electrostatics as es

HERE = os.path.dirname(os.path.abspath(__file__))
EPS0 = 8.8541878128e-12
LAMBDA = 0.5
R = "sqrt({Position}.X^2+{Position}.Y^2+{Position}.Z^2)"
VOLUME = 7.0  # the cube of volume 8 without one octant
FRACTION = 0.5  # cells whose estimated error exceeds half the largest are refined


def mesh(folder):
    path = os.path.join(folder, "fichera.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "fichera.geo"), "-3", "-setnumber", "h", "0.5",
                    "-format", "msh41", "-v", "1", "-o", path], check=True)
    return path


def captured(action):
    """Runs action() and returns what the library wrote to standard output meanwhile (echoed as well)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+") as out:
        os.dup2(out.fileno(), 1)
        try:
            action()
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        text = out.read()
    sys.stdout.write(text)
    return text


class Problem:
    """The Fichera problem in one simulation, with a refinement and a partition model."""

    def __init__(self, path, strategy=None):
        self.sim = Simulation.New("fichera corner", mesh_path=path, verbosity_level=Verbosity.INFO)
        self.model = es.ElectrostaticsModel(order=1)
        if strategy is not None:
            refiner = self.model.get_mesh_refiner()
            refiner.set_refinement_strategy(strategy)
            refiner.set_refinement_fraction(FRACTION)
        self.model.add_material(es.ElectrostaticMaterial("vacuum", "domain" @ Vol))
        self.model.add_conditions([
            es.ElectricPotentialCondition("corner potential", "boundary" @ Bnd, f"{R}^{LAMBDA}"),
            es.ChargeDensityCondition("charge", "domain" @ Vol,
                                      f"-{EPS0!r}*{LAMBDA * (LAMBDA + 1)}*{R}^({LAMBDA - 2})"),
        ])
        self.refinement = RefinementModel()
        self.partition = PartitionModel()
        manager = self.sim.get_model_manager()
        for model in (self.model, self.refinement, self.partition):
            manager.add_model(model)
        cffs = self.sim.get_coefficient_manager()
        cffs.register_user("exact gradient", es.CffFicheraBoundary(LAMBDA))
        cffs.register_user("energy error density", CffExpressionScalar(
            "({Electric Field}.X+{exact gradient}.X)^2+({Electric Field}.Y+{exact gradient}.Y)^2"
            "+({Electric Field}.Z+{exact gradient}.Z)^2"))
        self.runner = None

    def solve(self):
        # A steady runner runs its iterations once; a fresh one solves on the current mesh.
        self.runner = ostrel.SteadyRunner(total_iterations=2)
        self.sim.run()
        error = math.sqrt(VolumeIntegralReport("error", "domain" @ Vol, "energy error density").evaluate())
        return error, self.model.number_of_dofs()

    def integral(self, name):
        return VolumeIntegralReport(name, "domain" @ Vol, name).evaluate()

    def cells(self):
        return self.sim.get_domain().get_mesh().get_total_number_cells()

    def close(self):
        del self.runner, self.refinement, self.partition, self.model, self.sim
        gc.collect()


def adaptive(path, strategy, steps=3):
    """Refines `steps` times by the strategy's marks; returns (error, dofs) of the last solution."""
    problem = Problem(path, strategy)
    failures = []
    try:
        problem.solve()
        for _ in range(steps):
            before = problem.cells()
            log = captured(lambda: problem.refinement.refine_mesh())
            after = problem.cells()
            marks = re.search(r"RefinementModel: (\d+) unique cells from (\d+) marks\.", log)
            grown = re.search(r"RefinementModel: refined (\d+) -> (\d+) cells \(\+(\d+)%\)\.", log)
            if not marks or not grown:
                failures.append(f"{strategy!r}: the refinement was not reported")
                continue
            unique = int(marks.group(1))
            if not 0 < unique < before:
                failures.append(f"{strategy!r}: {unique} of {before} cells marked")
            if (int(grown.group(1)), int(grown.group(2))) != (before, after):
                failures.append(f"{strategy!r}: reported {grown.group(0)}, the mesh went {before} -> {after}")
            if int(grown.group(3)) != round((after - before) * 100.0 / before):
                failures.append(f"{strategy!r}: growth {grown.group(3)}% reported")
            problem.solve()
        error, dofs = problem.solve()
        level = problem.integral("Refinement Level")
        if abs(level + VOLUME) > 1e-9:
            failures.append(f"{strategy!r}: Refinement Level integrates to {level}, expected -{VOLUME}")
        partition = problem.integral("Partition Index")
        if partition != 0.0:
            failures.append(f"{strategy!r}: Partition Index integrates to {partition}, expected 0")
        problem.partition.rebalance()
        again, _ = problem.solve()
        if abs(again - error) > 1e-9 * error:
            failures.append(f"{strategy!r}: the error moved from {error} to {again} after a rebalance")
    finally:
        problem.close()
    return error, dofs, failures


def uniform(path):
    problem = Problem(path)
    try:
        coarse = problem.solve()
        problem.refinement.uniform_refinement()
        fine = problem.solve()
    finally:
        problem.close()
    return coarse, fine


def main():
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        path = mesh(folder)
        (coarse_error, coarse_dofs), (uniform_error, uniform_dofs) = uniform(path)
        ostrel.print(f"uniform: energy error {coarse_error:.4f} ({coarse_dofs} dofs) -> "
                     f"{uniform_error:.4f} ({uniform_dofs} dofs)")
        for strategy in (es.L2ZienkiewiczZhu, es.LSZienkiewiczZhu, es.Kelly):
            error, dofs, found = adaptive(path, strategy)
            failures += found
            ostrel.print(f"{strategy!r}: energy error {error:.4f} ({dofs} dofs)")
            # Error per degree of freedom, weighted by the best rate P1 elements reach in 3-D (N^(-1/3)).
            if not (error < uniform_error and error * dofs ** (1 / 3) < uniform_error * uniform_dofs ** (1 / 3)):
                failures.append(f"{strategy!r}: {error:.4f} with {dofs} dofs does not beat uniform refinement "
                                f"({uniform_error:.4f} with {uniform_dofs} dofs)")
    for failure in failures:
        ostrel.print(failure)
    assert not failures, failures
    return 0


if __name__ == "__main__":
    sys.exit(main())
