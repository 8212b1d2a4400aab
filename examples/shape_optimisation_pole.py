"""Adjoint shape optimisation of a pole face: make the flux density in an air-gap target more uniform.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/shape_optimisation_pole.py

A permanent magnet (Br = 1 T along z) carries an iron pole piece (μr = 1000) in an air box closed by an
iron yoke plate; the box walls hold the flux (n × A = 0), and a target block sits in the air gap between
the pole face and the yoke (examples/meshes/pole_face.geo). Fringing makes B_z in the target fall off towards its sides. The top
face of the pole is a cubic 4 × 4 B-spline design surface that moves along z; the objective is the
mean squared deviation of B_z over the target from its starting mean, relative to its starting value,

    F = (1/V) ∫_target (B_z − B̄_z,0)² dV / σ0²,   σ0² the same integral on the starting shape,

and the L-BFGS-B driver reshapes the face within ±0.12 with the discrete adjoint gradient. The outer
walls and the target's faces stay where they are; the mesh between them follows the face by the
graph-Laplace morph.

Checked: F falls at every accepted iterate and ends at or below half of F(x0) within 8 iterations (10 allowed); the
final mesh is valid (every element Jacobian positive); and a fresh simulation of a new model on the
final morphed mesh, written to a file and loaded again, reproduces the last F to 1e-10.
"""
import gc
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol, VolumeAverageReport
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics.module import optimization as opt

HERE = os.path.dirname(os.path.abspath(__file__))
BOUND = 0.12
ORDER = 1


def mesh(folder):
    path = os.path.join(folder, "pole_face.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "pole_face.geo"), "-3", "-setnumber", "H", "0.4",
                    "-setnumber", "HP", "0.15", "-format", "msh41", "-v", "1", "-o", path], check=True)
    return path


def magnetic_model(sim):
    """The magnet, the pole and the air with flux walls, solved once; returns the model and its runner."""
    model = tdm.TimeDomainMagneticModel(order=ORDER)
    model.get_solver().set_relative_tolerance(1e-12)
    model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("air", ["air", "target"] @ Vol),
                         tdm.TimeDomainMagneticGeneralMaterial("magnet", "magnet" @ Vol, 1.0, None, (0.0, 0.0, 1.0)),
                         tdm.TimeDomainMagneticGeneralMaterial("iron", ["pole", "yoke"] @ Vol, 1000.0)])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", "outer" @ Bnd))
    sim.get_model_manager().add_model(model)
    runner = ostrel.SteadyRunner(total_iterations=1)
    sim.initialize()
    runner.advance(1)
    return model, runner


def vertex_ids(marker):
    """The vertices of a boundary marker (collected by a design surface that is never moved)."""
    return opt.DesignSurface(marker, opt.BSplineSurface(2, 2, 1, 1)).vertex_ids()


def main():
    with tempfile.TemporaryDirectory() as folder:
        sim = Simulation.New("pole face", mesh_path=mesh(folder), verbosity_level=Verbosity.WARNING)
        model, runner = magnetic_model(sim)
        mean = VolumeAverageReport("B", "target" @ Vol, "Magnetic Flux Density").evaluate()[2]
        # The sampling direction is used as given: scaled by the starting spread σ0 of B_z, F(x0) = 1, the
        # scale the minimiser's relative-reduction test expects.
        sigma = opt.UniformFieldObjective("spread", "target" @ Vol, mean).evaluate() ** 0.5
        direction = (0.0, 0.0, 1.0 / sigma)
        objective = opt.UniformFieldObjective("uniformity", "target" @ Vol, mean / sigma, direction)

        spline = opt.BSplineSurface(4, 4, 3, 3)
        surface = opt.DesignSurface("pole_face" @ Bnd, spline, (0.0, 0.0, 1.0))
        fixed = sorted(set(vertex_ids("outer" @ Bnd)) | set(vertex_ids("target_faces" @ Bnd)))
        morpher = opt.MeshMorpher(surface.vertex_ids(), fixed)
        adjoint = opt.AdjointSolver(model, objective)
        options = opt.ShapeOptimizationOptions()
        options.displacement_bound = BOUND
        options.max_iterations = 8
        driver = opt.ShapeOptimizationDriver(morpher, surface, spline, adjoint, (0.0, 0.0, 1.0), options)

        def forward_solve():
            runner.advance(1)
            return objective.evaluate()

        history = []
        x0 = [0.0] * spline.num_control_points()
        result = driver.optimize(x0, forward_solve, lambda x, f: history.append(f))
        f0 = objective_at(morpher, surface, forward_solve, x0)
        ostrel.print(f"F(x0) = {f0:.6e}, mean B_z in the target {mean:.6f} T, spread {sigma:.3e} T")
        for k, f in enumerate(history, 1):
            ostrel.print(f"iterate {k:2}: F = {f:.6e} ({f / f0:.3f} of F(x0))")
        ostrel.print(f"controls {[round(v, 4) for v in result.x]}")
        ostrel.print(f"{result.message} after {result.iterations} iterations and {result.evaluations} evaluations")
        assert history and all(b < a for a, b in zip([f0] + history, history)), history
        assert result.iterations <= 10 and history[-1] <= 0.5 * f0, (history, f0)

        # The optimum on the mesh: valid, and the last F again.
        f_last = objective_at(morpher, surface, forward_solve, result.x)
        assert morpher.min_jacobian() > 0.0
        assert abs(f_last - result.f) <= 1e-10 * result.f, (f_last, result.f)
        final = os.path.join(folder, "optimised.mesh")
        morpher.write_mesh(final)
        del driver, adjoint, morpher, surface, objective, runner, model, sim
        gc.collect()

        # A fresh simulation on the written mesh.
        sim = Simulation.New("pole face, optimised", mesh_path=final, verbosity_level=Verbosity.WARNING)
        model, runner = magnetic_model(sim)
        runner.advance(1)
        fresh = opt.UniformFieldObjective("uniformity", "target" @ Vol, mean / sigma, direction).evaluate()
        ostrel.print(f"F on the final mesh {f_last:.12e}, fresh model {fresh:.12e}")
        assert abs(fresh - f_last) <= 1e-10 * f_last, (fresh, f_last)
    return 0


def objective_at(morpher, surface, forward_solve, x):
    """F with the controls x installed (the mesh keeps that shape)."""
    morpher.reset()
    morpher.morph(surface.control_displacements(x))
    return forward_solve()


if __name__ == "__main__":
    sys.exit(main())
