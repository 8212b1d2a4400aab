"""A voltage step across a stranded ring coil behind a resistance: the RL transient of its circuit.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/coil_voltage_step.py

The thick ring of examples/coil_thick_ring.py (N = 100 turns, one octant, open coil across the symmetry
planes, no conductors around it) is connected to a source of U = 1 V behind R = 1 Ω at t = 0. Its circuit
row in the magnetic model's block system is the backward-Euler balance U = R I + (Ψ − Ψ_old)/Δt, Ψ the
flux linkage of the coil, so with the coil's inductance L the current follows

    I_n = I_{n−1} + Δt/(L + R Δt) (U − R I_{n−1}),

which approaches (U/R)(1 − e^{−t/τ}), τ = L/R, as the step shrinks. L comes from a magnetostatic run of
the same coil and mesh at 1 A: L = 2W/I², W the magnetic energy. With Δt = τ/100 backward Euler gives
0.630289 A at t = τ and 0.949466 A at t = 3τ, against 0.632121 A and 0.950213 A: the run must follow the
recursion to 1e-6 relative and lie within 1 % of the exponential at τ and 3τ.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol, VolumeIntegralReport
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import timedomainmagnetic as tdm

HERE = os.path.dirname(os.path.abspath(__file__))
TURNS, U, R = 100, 1.0, 1.0


def mesh(folder):
    path = os.path.join(folder, "coil_ring_octant.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "coil_ring_octant.geo"), "-3", "-setnumber", "hc", "0.02",
                    "-setnumber", "hf", "0.35", "-format", "msh41", "-v", "1", "-o", path], check=True)
    return path


def ring(path, excitation):
    sim = Simulation.New("voltage step", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel(order=1)
    model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("coil", "coil" @ Vol),
                         tdm.TimeDomainMagneticGeneralMaterial("air", "air" @ Vol)])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition(
        "tangential B", ["in", "out", "xplane", "yplane", "outer"] @ Bnd))
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification("ring", "coil" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
                                                        coil.CoilTypeStranded(TURNS), excitation))
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    return sim, model, coils


def inductance(path):
    sim, model, coils = ring(path, coil.CoilExcitationCurrent(1.0))
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    energy = VolumeIntegralReport("W", ["coil", "air"] @ Vol, "Magnetic Energy Density").evaluate()
    del coils, model, sim
    gc.collect()
    return 2 * energy


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = mesh(folder)
        L = inductance(path)
        tau = L / R
        dt = tau / 100
        excitation = coil.CoilExcitationVoltage(U, R)
        sim, model, coils = ring(path, excitation)
        runner = ostrel.UnsteadyRunner(total_time=3 * tau, time_step_size=dt, total_inner_iterations=1)
        sim.initialize()
        expected = 0.0
        worst = 0.0
        for n in range(1, 301):
            runner.advance(1)
            expected += dt / (L + R * dt) * (U - R * expected)
            current = excitation.get_current()
            worst = max(worst, abs(current / expected - 1))
            if n in (100, 300):
                exact = U / R * (1 - math.exp(-n / 100))
                ostrel.print(f"t = {n // 100} tau: I = {current:.6f} A (backward Euler {expected:.6f} A, "
                             f"exponential {exact:.6f} A, relative error {current / exact - 1:+.3%})")
                assert abs(current / exact - 1) < 0.01, (n, current, exact)
        ostrel.print(f"L = {L:.6e} H, tau = {tau:.6e} s; largest relative distance to the recursion: {worst:.2e}")
        assert worst < 1e-6, worst
        del runner, coils, model, sim
        gc.collect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
