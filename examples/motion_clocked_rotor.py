"""A permanent-magnet rotor turning a whole turn through a clocked sliding interface: the torque follows
the magnet's angle.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/motion_clocked_rotor.py

A magnet cylinder of radius a = 0.03 m with remanence Br = 1 T spans the full height L = 0.06 m of a box
of half-width 0.3 m (examples/meshes/magnet_rotor.geo); around it a sleeve of air out to the sliding
radius R = 0.04 m turns with it. μr = 1 everywhere, no conductors; A formulation of order 2. The box's
four sides carry the tangential field of a uniform applied flux density B0 = 0.1 T along x, its two ends
keep the flux tangential, so the field does not depend on z (an infinitely long magnet). The sliding
cylinder is in the mesh twice, as the sleeve's boundary and the outer air's, tied by a matching
interface.

The clocked sliding interface rebuilds both sides of the cylinder once, when the run starts, into one
grid of 24 columns; the rigid-body motion model then turns magnet and sleeve by one column (15°) per
time step, the strategy snaps the sleeve's side back onto the grid and the magnetic model pairs the two
sides anew. The remanence is given in the body's frame as (Br, 0, 0) and turns with it. The magnet's
moment m = πa²L·Br/μ0 = 135.000 A·m² at angle θ to the field feels the torque τ_z = −m·B0·sin θ: −3.4940,
−6.75, −9.5459, −11.6913, −13.0400 and −13.5 N·m after one to six steps. Over the whole turn the torque
report must match within 2 % of m·B0 = 13.5 N·m (the images of the square box cancel by symmetry).

A rotor turned by half a column per step would leave its side of the interface off the grid: the step
is refused and the mesh left as it was.
"""
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.motion import CffBodyFrameVector, MeshMotionClockedSlidingInterface, RotatingMotion

HERE = os.path.dirname(os.path.abspath(__file__))
MU0 = 1.25663706212e-6
A = 0.03
L = 0.06
BR = 1.0
B0 = 0.1
H0 = B0 / MU0
COLUMNS = 24


def mesh(folder):
    path = os.path.join(folder, "magnet_rotor.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "magnet_rotor.geo"), "-3", "-format", "msh41", "-v", "1",
                    "-o", path], check=True)
    return path


def set_up(sim, columns_per_step):
    """The motion and magnetic models of the simulation; returns its runner and torque report."""
    rate = columns_per_step / COLUMNS  # turns per second, with steps of 1 s
    rotor = RotatingMotion("rotor", ["magnet", "sleeve"] @ Vol, (0.0, 0.0, 0.0), (0.0, 0.0, 1.0), rate)
    strategy = MeshMotionClockedSlidingInterface("rotor_side" @ Bnd, "stator_side" @ Bnd, COLUMNS)
    motion = ostrel.RigidBodyMotionModel(strategy)
    motion.add_motion(rotor)
    model = tdm.TimeDomainMagneticModel(order=2)
    remanence = tdm.MagnetizationMethodVariable(CffBodyFrameVector((BR, 0.0, 0.0), rotor))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("magnet", "magnet" @ Vol, 1.0, None, remanence,
                                                             has_eddy_currents=False))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", ["sleeve", "air"] @ Vol, 1.0, None, None,
                                                             has_eddy_currents=False))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("applied", "sides" @ Bnd, (H0, 0.0, 0.0)))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("ends", "ends" @ Bnd))
    model.add_condition(tdm.MatchingInterfaceCondition("slide", "stator_side" @ Bnd, "rotor_side" @ Bnd))
    sim.get_model_manager().add_model(motion)
    sim.get_model_manager().add_model(model)
    torque = tdm.MagneticTorqueReport("torque", "magnet" @ Vol)
    sim.get_report_manager().add_report(torque)
    runner = ostrel.UnsteadyRunner(total_time=float(COLUMNS), time_step_size=1.0, total_inner_iterations=1)
    return runner, torque


def main():
    moment = math.pi * A**2 * L * BR / MU0
    assert abs(moment - 135.0) < 1e-3, moment
    bound = 0.02 * moment * B0
    with tempfile.TemporaryDirectory() as folder:
        path = mesh(folder)
        sim = Simulation.New("clocked rotor", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
        runner, torque = set_up(sim, 1)
        worst = 0.0
        for step in range(1, COLUMNS + 1):
            runner.advance(1)
            tau = torque.evaluate()
            angle = 2.0 * math.pi * step / COLUMNS
            exact = -moment * B0 * math.sin(angle)
            worst = max(worst, abs(tau[2] - exact))
            if step <= 6 or step % 6 == 0:
                ostrel.print(f"theta = {15 * step:3d} deg: torque z = {tau[2]:+.4f} N m (exact {exact:+.4f})")
            assert abs(tau[2] - exact) < bound, (step, tau[2], exact)
        ostrel.print(f"Over the whole turn the torque is within {worst:.4f} N m of -m B0 sin(theta) "
                     f"(bound {bound:.2f} N m).")
        del sim, runner, torque

        sim = Simulation.New("off the grid", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
        runner, _ = set_up(sim, 0.5)
        try:
            runner.advance(1)
        except RuntimeError as error:
            ostrel.print(f"half a column per step: {error}")
            assert "off the clocked grid" in str(error), error
        else:
            raise AssertionError("a turn by half a column was expected to be refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
