"""Adaptive refinement of a copper rod at 5 kHz, where the eddy currents crowd into a skin 1 mm deep.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/timeharmonic_adaptive_rod.py

A copper rod of radius a = 10 mm (σ = 5.8e7 S/m) sits in the uniform axial field H0 = 1000 A/m (peak) at
5 kHz. The skin depth δ = √(2/(ωμ0σ)) = 0.934590 mm is small against a, and the loss per metre is

    P' = π a H0² Re(k I1(ka) / (σ I0(ka))),  k = (1 + j)/δ,  that is  0.5521667 W/m.

The script models a slice of the rod (examples/meshes/cylinder_slice.geo, curved second-order
tetrahedra): the applied field on the mantle, the field normal to the end faces, second-order elements.
Starting from the same coarse mesh it refines twice over:
  - adaptively: the refinement model refines the cells whose error indicator reaches 0.3 of the largest,
    until the loss lies within 1 % of P';
  - uniformly: every cell, round after round, until the loss lies within 1 % as well.
For every round it prints the number of unknowns, the loss and its error, then the unknowns of the first
mesh of each sequence within 1 % (the same target for both) and their ratio. It checks that both reach
1 %, that the adaptive error falls at every round and that its first round, which refines only the cells
near the mantle, adds fewer unknowns than a uniform one.

The gain is bounded by the step of each round: a marked tetrahedron is bisected three times (eight
children) and its neighbours as far as the conforming closure needs, and the cells whose indicator reaches
0.3 of the largest are most of the skin's, so one round cuts the error some tenfold, past the target (2 %
to 0.2 % here); a uniform round multiplies the unknowns by about 7.5.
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
TARGET = 0.01  # relative loss error
FRACTION = 0.3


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


def mesh(folder):
    path = os.path.join(folder, "rod.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "cylinder_slice.geo"), "-3", "-order", "2", "-setnumber",
                    "A", str(RADIUS), "-setnumber", "T", str(THICKNESS), "-setnumber", "H", "0.004", "-format",
                    "msh41", "-v", "1", "-o", path], check=True)
    return path


class Rod:
    """The rod model with the refinement model beside it, solved on the present mesh by `solve`."""

    def __init__(self, path):
        self.sim = Simulation.New("adaptive rod", mesh_path=path, verbosity_level=Verbosity.WARNING)
        self.model = thm.TimeHarmonicMagneticModel(FREQUENCY, order=2)
        self.model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", "copper" @ Vol, 1.0, SIGMA))
        self.model.add_conditions([
            thm.TangentialMagneticFieldBoundaryCondition("applied", "lateral" @ Bnd, [0, 0, H0], [0, 0, 0]),
            thm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)])
        self.model.get_solver().set_relative_tolerance(1e-10)
        self.model.get_refinement().set_marking_fraction(FRACTION)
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


def run(path, refine, stop):
    """Solves, then refines by `refine` until `stop(rounds)` holds; the (unknowns, loss) of every round."""
    rod = Rod(path)
    rounds = [rod.solve()]
    while not stop(rounds):
        refine(rod)
        rounds.append(rod.solve())
    rod.close()
    return rounds


def error(loss):
    return abs(loss / REFERENCE - 1)


def report(name, rounds):
    for k, (dofs, loss) in enumerate(rounds):
        ostrel.print(f"{name} round {k}: {dofs:7d} unknowns, loss {loss:.6f} W/m, error {error(loss):.3%}")


def main():
    failures = []
    exact = exact_loss_per_metre()
    if abs(exact / REFERENCE - 1) > 1e-6:
        failures.append(f"the Bessel loss {exact} is not the reference {REFERENCE}")
    with tempfile.TemporaryDirectory() as folder:
        path = mesh(folder)
        adaptive = run(path, lambda rod: rod.refinement.refine_mesh(),
                       lambda rounds: error(rounds[-1][1]) < TARGET or len(rounds) > 12)
        ostrel.print(f"exact loss per metre {exact:.7f} W/m (reference {REFERENCE} W/m)")
        report("adaptive", adaptive)
        uniform = run(path, lambda rod: rod.refinement.uniform_refinement(),
                      lambda rounds: error(rounds[-1][1]) < TARGET or len(rounds) > 4)
        report("uniform", uniform)

    dofs, loss = adaptive[-1]
    if not error(loss) < TARGET:
        failures.append(f"the adaptive loop stopped at an error of {error(loss):.3%}")
    for k in range(1, len(adaptive)):
        if not error(adaptive[k][1]) < error(adaptive[k - 1][1]):
            failures.append(f"adaptive round {k}: the error did not fall")
    # The marks gather in the skin: the first adaptive round grows the unknowns less than a uniform one.
    if len(adaptive) > 1 and len(uniform) > 1 and not adaptive[1][0] < uniform[1][0]:
        failures.append(f"adaptive round 1 has {adaptive[1][0]} unknowns, uniform round 1 {uniform[1][0]}")
    # The same target for both: the unknowns of the first mesh of each sequence within 1 %.
    uniform_dofs, uniform_loss = uniform[-1]
    if not error(uniform_loss) < TARGET:
        failures.append(f"uniform refinement stopped at an error of {error(uniform_loss):.3%}")
    else:
        ostrel.print(f"first meshes within {TARGET:.0%}: adaptive {dofs} unknowns, uniform {uniform_dofs} unknowns, "
                     f"{uniform_dofs / dofs:.1f} times the adaptive loop's")
    for failure in failures:
        ostrel.print(failure)
    assert not failures, failures
    return 0


if __name__ == "__main__":
    sys.exit(main())
