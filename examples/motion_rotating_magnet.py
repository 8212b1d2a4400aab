"""A permanent-magnet sphere turning in a uniform field: the torque follows the magnet's rotation.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/motion_rotating_magnet.py

A sphere of radius R = 0.05 m with remanence Br = 1 T (μr = 1 everywhere, no conductors) sits at the
centre of a cube of half-width 0.5 m (examples/meshes/magnet_sphere_box.geo, second-order curved
tetrahedra) whose six faces carry the tangential field of a uniform applied flux density B0 = 0.2 T
along x. The rigid-body motion model turns the sphere, together with a shell of air around it, about z;
the remanence is given in the body's frame as (Br, 0, 0) by a CffBodyFrameVector that follows the
rotation, and the air outside the shell is morphed (smoothing of the displacements). The first step is
taken at rate 0 (θ = 0); then the rate is set to 1/24 Hz with steps of 1 s, 15° per step. The magnet's
moment m = (4/3)πR³·Br/μ0 = 416.6667 A·m² at angle θ to the field feels the torque τ_z = −m·B0·sin θ:
0, −21.5683 and −41.6667 N·m at 0°, 15° and 30°. The torque report on the sphere must match within 2 %
of m·B0 = 83.3333 N·m, and its x and y components must stay below that bound: the re-evaluated
remanence load turns with the body.

The next step would turn the shell to 45°. Smoothing fixes the mesh's connectivity, so the air takes
the whole turn as shear, about three times the angle next to the shell (the harmonic extension of a
rotation decays as 1/r³): at 45° elements there fold, and the model refuses the step, naming the first
folded element and leaving the mesh as it was. Larger turns need a strategy that remeshes the air.

The simulation is saved before its run; loaded again, it runs to the same torques within 1e-12 N·m.
"""
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.motion import CffBodyFrameVector, MeshMotionMorphing, RotatingMotion

HERE = os.path.dirname(os.path.abspath(__file__))
MU0 = 1.25663706212e-6
R = 0.05
BR = 1.0
B0 = 0.2
H0 = B0 / MU0
RATE = 1.0 / 24.0
STEPS = 3
MOTION_MODEL = "ostrel.Models.RigidBodyMotionModel"


def mesh(folder):
    path = os.path.join(folder, "magnet_sphere_box.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "magnet_sphere_box.geo"), "-3", "-order", "2", "-format",
                    "msh41", "-v", "1", "-o", path], check=True)
    return path


def set_up(sim):
    """The motion model and the magnetic model of the simulation; returns its runner and torque report."""
    # The magnet turns together with a shell of air around it; the air outside is morphed.
    rotor = RotatingMotion("rotor", ["magnet", "shell"] @ Vol, (0.0, 0.0, 0.0), (0.0, 0.0, 1.0), 0.0)
    motion = ostrel.RigidBodyMotionModel(MeshMotionMorphing("air" @ Vol, 100, smooth_displacements=True))
    motion.add_motion(rotor)
    model = tdm.TimeDomainMagneticModel(order=2)
    remanence = tdm.MagnetizationMethodVariable(CffBodyFrameVector((BR, 0.0, 0.0), rotor))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("magnet", "magnet" @ Vol, 1.0, None, remanence,
                                                             has_eddy_currents=False))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", ["air", "shell"] @ Vol, 1.0, None, None,
                                                             has_eddy_currents=False))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("applied", "outer" @ Bnd, (H0, 0.0, 0.0)))
    sim.get_model_manager().add_model(motion)
    sim.get_model_manager().add_model(model)
    torque = tdm.MagneticTorqueReport("torque", "magnet" @ Vol)
    sim.get_report_manager().add_report(torque)
    runner = ostrel.UnsteadyRunner(total_time=10.0, time_step_size=1.0, total_inner_iterations=1)
    return runner, torque


def turn(sim, steps, check):
    """Runs `steps` steps of the simulation's runner (the first at rate 0), returning the torques."""
    runner = sim.get_runner()
    rotor = sim.get_model_manager().get_model(MOTION_MODEL).get_motions()[0]
    torque = sim.get_report_manager().get_report("torque")
    moment = 4.0 / 3.0 * math.pi * R**3 * BR / MU0
    bound = 0.02 * moment * B0
    torques = []
    for step in range(steps):
        runner.advance(1)
        if step == 0:
            rotor.set_rotation_rate(RATE)
        tau = torque.evaluate()
        torques.append(tuple(tau))
        if check:
            angle = math.radians(15.0 * step)
            exact = -moment * B0 * math.sin(angle)
            ostrel.print(f"theta = {15 * step:2d} deg: torque z = {tau[2]:+.4f} N m (exact {exact:+.4f}), "
                         f"x = {tau[0]:+.4f}, y = {tau[1]:+.4f}")
            assert abs(tau[2] - exact) < bound, (step, tau[2], exact)
            assert abs(tau[0]) < bound and abs(tau[1]) < bound, (step, tau[0], tau[1])
    return torques


def main():
    with tempfile.TemporaryDirectory() as folder:
        sim = Simulation.New("rotating magnet", mesh_path=mesh(folder), verbosity_level=Verbosity.DEFAULT)
        handles = set_up(sim)
        saved = os.path.join(folder, "before.json")
        sim._save(saved)
        torques = turn(sim, STEPS, True)
        try:
            sim.get_runner().advance(1)
        except RuntimeError as error:
            ostrel.print(f"theta = 45 deg: {error}")
            assert "inverted elements" in str(error), error
        else:
            raise AssertionError("the turn to 45 degrees was expected to fold the morphed air")
        sim._load(saved)
        again = turn(sim, STEPS, False)
        for step, (first, second) in enumerate(zip(torques, again)):
            assert max(abs(a - b) for a, b in zip(first, second)) <= 1e-12, (step, first, second)
        ostrel.print("The simulation saved before its run and loaded again gives the same torques.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
