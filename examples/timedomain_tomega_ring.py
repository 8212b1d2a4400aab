"""The current induced in a copper ring by a rising axial field, in the T-Omega formulation.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/timedomain_tomega_ring.py

A copper torus (mean radius a = 50 mm, wire radius r = 5 mm, sigma = 5.8e7 S/m) sits in an axial
field rising at dH/dt = 1e4 A/m/s from zero, given as the tangential magnetic field (0, 0, dH/dt t) on
the faces of the surrounding box (examples/meshes/torus_in_box.geo). The ring is multiply connected:
the T-Omega model finds one conductor loop and solves its current with the fields. Once the current is
steady it is the EMF over the ring's resistance,

    I = -mu0 pi a^2 dH/dt / R,  R = 2 a / (sigma r^2),  that is  -1.431093 A,

and the script checks the model's loop current against it within 5 %. Steps of 50 ms are long against
the ring's time constant, so a few of them reach the steady current.
"""
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, CffExpressionVector, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timedomainmagnetic as tdm

HERE = os.path.dirname(os.path.abspath(__file__))
MU0 = ostrel.Constants.vacuum_permeability
SIGMA = 5.8e7
A = 0.05
R_WIRE = 0.005
RATE = 1e4


def exact_current():
    resistance = 2 * A / (SIGMA * R_WIRE**2)
    return -MU0 * math.pi * A**2 * RATE / resistance


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "torus.msh")
        subprocess.run(["gmsh", os.path.join(HERE, "meshes", "torus_in_box.geo"), "-3", "-order", "2",
                        "-setnumber", "h", "0.0035", "-setnumber", "g", "1", "-setnumber", "H", "0.04",
                        "-format", "msh41", "-v", "1", "-o", path], check=True)
        sim = Simulation.New("T-Omega ring", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
        model = tdm.TimeDomainMagneticModel(formulation=tdm.Formulation.TOmega)
        model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("copper", 1 @ Vol, None, SIGMA),
                             tdm.TimeDomainMagneticGeneralMaterial("air", 2 @ Vol)])
        applied = CffExpressionVector(f"[0, 0, {RATE} * {{Time}}]")
        model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("applied field", 1 @ Bnd, applied))
        sim.get_model_manager().add_model(model)
        runner = ostrel.UnsteadyRunner(total_time=0.3, time_step_size=0.05, total_inner_iterations=1)
        sim.initialize()
        runner.advance(6)
        loops = model.get_number_of_loops()
        current = model.get_loop_current(0)
        exact = exact_current()
        print(f"conductor loops found: {loops}")
        print(f"loop current {current:.6f} A, steady EMF/R {exact:.6f} A, "
              f"relative difference {abs(current / exact - 1):.2%}")
        if loops != 1 or abs(current / exact - 1) > 0.05:
            print("FAILED: the loop current is not the EMF over the resistance within 5 %")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
