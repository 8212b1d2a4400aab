"""Adaptive refinement of a copper rod at 5 kHz, where the eddy currents crowd into a skin 1 mm deep.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/timeharmonic_adaptive_rod.py [--tiny]

A copper rod of radius a = 10 mm (σ = 5.8e7 S/m) sits in the uniform axial field H0 = 1000 A/m (peak) at
5 kHz. The skin depth δ = √(2/(ωμ0σ)) = 0.934590 mm is small against a, and the loss per metre is

    P' = π a H0² Re(k I1(ka) / (σ I0(ka))),  k = (1 + j)/δ,  that is  0.5521667 W/m.

The script models a slice of the rod (examples/meshes/cylinder_slice.geo, curved second-order
tetrahedra): the applied field on the mantle, the field normal to the end faces, second-order elements.
Starting from the same coarse mesh it refines three times over, each sequence until its loss lies within
1 % of P':
  - adaptively: the refinement model bisects the cells whose error indicator exceeds 0.3 of the largest
    (three bisections each, eight children, and the neighbours the conforming closure needs);
  - by the same bisection on every cell (a marking fraction so small that every cell is marked);
  - uniformly: every cell split into eight by the refinement model's uniform refinement.
For every round it prints the unknowns, the loss and its error. A sequence rarely stops exactly at 1 %
(one round cuts the error some tenfold), so the unknowns each needs for 1 % are read on its curve of
error against unknowns: between its last mesh above 1 % and its first mesh within, on the straight line
through both on a log-log plot. The script checks that every sequence reaches 1 %, that the adaptive error
falls at every round, that the adaptive loop's first round adds fewer unknowns than a uniform one and that
it needs fewer unknowns for 1 % than the same bisection on every cell; it prints both ratios.

What bounds the gain here: the skin holds most of the loss and, on meshes whose cells are a few skin
depths across, most of the cells. A round from the 2.5 mm mesh marks 242 of its 527 cells and the conforming
closure splits most of the others, so it adds 74 % of the unknowns of a uniform round; the cells it leaves
whole barely matter (the same bisection on every cell gives a loss within 4e-5 of the adaptive one). Bisection's children also carry a larger error than the uniform
refinement's for the same unknowns (0.398 % against 0.286 % here), which takes back what marking saves.
And even the best graded mesh of second-order cells (size growing as e^(2d/7δ) with the depth d, from the
field's third derivative) needs only about 2.8 times fewer unknowns than a uniform one for the same
energy error on this rod. --tiny starts from a coarser mesh and stops at 3 %.
"""
import cmath
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, RefinementModel, Simulation, SteadyRunner, Verbosity, Vol, VolumeIntegralReport
from ostrel.electromagnetics import timeharmonicmagnetic as thm

HERE = os.path.dirname(os.path.abspath(__file__))
MU0 = 1.25663706212e-6
SIGMA = 5.8e7
RADIUS = 0.01
THICKNESS = 0.002
H0 = 1000.0
FREQUENCY = 5000.0
REFERENCE = 0.5521667  # W/m
FRACTION = 0.3
EVERY_CELL = 1e-6  # a marking fraction that marks every cell with a positive indicator


def bessel_i(n, z, terms=120):
    """The modified Bessel function I_n of a complex argument, by its power series."""
    term = (z / 2) ** n / math.factorial(n)
    total = term
    for m in range(1, terms):
        term *= (z / 2) ** 2 / (m * (m + n))
        total += term
    return total


def exact_loss_per_metre():
    delta = math.sqrt(2 / (2 * math.pi * FREQUENCY * MU0 * SIGMA))
    k = (1 + 1j) / delta
    return math.pi * RADIUS * H0**2 * (k * bessel_i(1, k * RADIUS) / (SIGMA * bessel_i(0, k * RADIUS))).real


def mesh(folder, size):
    path = os.path.join(folder, "rod.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "cylinder_slice.geo"), "-3", "-order", "2", "-setnumber",
                    "A", str(RADIUS), "-setnumber", "T", str(THICKNESS), "-setnumber", "H", str(size), "-format",
                    "msh41", "-v", "1", "-o", path], check=True)
    return path


class Rod:
    """The rod model with the refinement model beside it, solved on the present mesh by `solve`."""

    def __init__(self, path):
        self.sim = Simulation.New("adaptive rod", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
        self.model = thm.TimeHarmonicMagneticModel(FREQUENCY, order=2)
        self.model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", "copper" @ Vol, 1.0, SIGMA))
        self.model.add_conditions([
            thm.TangentialMagneticFieldBoundaryCondition("applied", "lateral" @ Bnd, [0, 0, H0], [0, 0, 0]),
            thm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)])
        self.model.get_solver().set_relative_tolerance(1e-10)
        self.refinement = RefinementModel()
        manager = self.sim.get_model_manager()
        manager.add_model(self.model)
        manager.add_model(self.refinement)
        self.sim.set_runner(SteadyRunner(1))

    def solve(self):
        """Solves on the present mesh: (unknowns, loss per metre)."""
        self.sim.run()
        loss = VolumeIntegralReport("loss", "copper" @ Vol, "Ohmic Heating").evaluate() / THICKNESS
        return self.model.number_of_dofs(), loss

    def close(self):
        del self.refinement, self.model, self.sim
        gc.collect()


def run(path, fraction, refine, target):
    """Solves, then refines by `refine` until the loss lies within `target`; the (unknowns, loss) of every round."""
    rod = Rod(path)
    rod.model.get_refinement().set_marking_fraction(fraction)
    rounds = [rod.solve()]
    while not error(rounds[-1][1]) < target and len(rounds) < 6:
        refine(rod)
        rounds.append(rod.solve())
    rod.close()
    return rounds


def error(loss):
    return abs(loss / REFERENCE - 1)


def unknowns_for(rounds, target):
    """The unknowns a sequence needs for a loss error of `target`, read on its curve of error against
    unknowns: on the straight line, in log-log, through its last mesh above the target and its first mesh
    within (both errors of one sign). None when no mesh lies within the target."""
    for k, (dofs, loss) in enumerate(rounds):
        if error(loss) < target:
            if k == 0:
                return float(dofs)
            before, before_loss = rounds[k - 1]
            if (loss - REFERENCE) * (before_loss - REFERENCE) <= 0:
                return float(dofs)
            slope = math.log(dofs / before) / math.log(error(loss) / error(before_loss))
            return before * (target / error(before_loss)) ** slope
    return None


def report(name, rounds):
    for k, (dofs, loss) in enumerate(rounds):
        ostrel.print(f"{name} round {k}: {dofs:7d} unknowns, loss {loss:.6f} W/m, error {error(loss):.3%}")


def main(tiny):
    failures = []
    exact = exact_loss_per_metre()
    if abs(exact / REFERENCE - 1) > 1e-6:
        failures.append(f"the Bessel loss {exact} is not the reference {REFERENCE}")
    target = 0.03 if tiny else 0.01
    with tempfile.TemporaryDirectory() as folder:
        path = mesh(folder, 0.004 if tiny else 0.0025)
        adaptive = run(path, FRACTION, lambda rod: rod.refinement.refine_mesh(), target)
        bisected = run(path, EVERY_CELL, lambda rod: rod.refinement.refine_mesh(), target)
        uniform = run(path, FRACTION, lambda rod: rod.refinement.uniform_refinement(), target)
    ostrel.print(f"exact loss per metre {exact:.7f} W/m (reference {REFERENCE} W/m)")
    report("adaptive", adaptive)
    report("every cell bisected", bisected)
    report("uniform", uniform)

    for name, rounds in (("adaptive", adaptive), ("every-cell bisection", bisected), ("uniform", uniform)):
        if not error(rounds[-1][1]) < target:
            failures.append(f"{name} refinement stopped at an error of {error(rounds[-1][1]):.3%}")
    for k in range(1, len(adaptive)):
        if not error(adaptive[k][1]) < error(adaptive[k - 1][1]):
            failures.append(f"adaptive round {k}: the error did not fall")
    # Marking every cell splits each into eight, as many cells as a uniform round.
    if len(bisected) > 1 and len(uniform) > 1 and bisected[1][0] != uniform[1][0]:
        failures.append(f"every cell marked gives {bisected[1][0]} unknowns, a uniform round {uniform[1][0]}")
    # The marks gather in the skin: the first adaptive round grows the unknowns less than a uniform one.
    if len(adaptive) > 1 and len(uniform) > 1 and not adaptive[1][0] < uniform[1][0]:
        failures.append(f"adaptive round 1 has {adaptive[1][0]} unknowns, uniform round 1 {uniform[1][0]}")
    needed = {name: unknowns_for(rounds, target)
              for name, rounds in (("adaptive", adaptive), ("bisected", bisected), ("uniform", uniform))}
    if None not in needed.values():
        ostrel.print(f"unknowns for {target:.0%} (log-log between the meshes around it): adaptive "
                     f"{needed['adaptive']:.0f}, every cell bisected {needed['bisected']:.0f} "
                     f"({needed['bisected'] / needed['adaptive']:.2f} times the adaptive loop's), uniform "
                     f"{needed['uniform']:.0f} ({needed['uniform'] / needed['adaptive']:.2f} times)")
        # The same bisection refines less where the indicator is small: fewer unknowns for the same error.
        if not needed["adaptive"] < needed["bisected"]:
            failures.append(f"the adaptive loop needs {needed['adaptive']:.0f} unknowns for {target:.0%}, "
                            f"bisecting every cell {needed['bisected']:.0f}")
    for failure in failures:
        ostrel.print(failure)
    assert not failures, failures
    return 0


if __name__ == "__main__":
    sys.exit(main("--tiny" in sys.argv[1:]))
