"""Wall distance across a slab with one wall.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/wall_distance_slab.py

A slab [0, 1] x [0, 0.25] x [0, 0.25] has a wall at x = 0; its far face x = 1 is marked as no wall (an
outlet) and every other face is left without condition. The wall-distance potential then solves
phi'' = 1 with phi(0) = 0 and phi'(1) = 0: phi = x^2/2 - x. The script meshes the slab with Gmsh (structured hexahedra) at
three sizes, checks that the L2 error of the published field "WallDistance" falls at rate 2 with order-1
elements, that a second solve changes nothing (residual at most 1e-6), and that a saved simulation loads
back and solves to the same numbers. It exits with a non-zero status if anything is off.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import (Bnd, CffExpressionScalar, ProbeReport, Simulation, SteadyRunner, Verbosity, Vol,
                    VolumeIntegralReport)
from ostrel.walldistance import NoWallCondition, WallCondition, WallDistanceModel

SLAB = """// A structured hexahedral mesh of the slab: n layers along x, n / 4 across.
Point(1) = {{0, 0, 0}};
x[] = Extrude {{1, 0, 0}} {{ Point{{1}}; Layers{{{n}}}; }};
y[] = Extrude {{0, 0.25, 0}} {{ Curve{{x[1]}}; Layers{{{m}}}; Recombine; }};
z[] = Extrude {{0, 0, 0.25}} {{ Surface{{y[1]}}; Layers{{{m}}}; Recombine; }};
Physical Volume("slab", 1) = {{z[1]}};
Physical Surface("wall", 11) = Surface In BoundingBox{{-1e-3, -1e-3, -1e-3, 1e-3, 0.251, 0.251}};
Physical Surface("outlet", 12) = Surface In BoundingBox{{0.999, -1e-3, -1e-3, 1.001, 0.251, 0.251}};
"""


def mesh(folder, n):
    geo = os.path.join(folder, f"slab{n}.geo")
    with open(geo, "w") as handle:
        handle.write(SLAB.format(n=n, m=max(1, n // 4)))
    path = os.path.join(folder, f"slab{n}.msh")
    subprocess.run(["gmsh", geo, "-3", "-format", "msh41", "-v", "1", "-o", path], check=True)
    return path


def l2_error(sim):
    """sqrt of the integral of (phi - (x^2/2 - x))^2 over the slab."""
    sim.get_coefficient_manager().register_user(
        "error2", CffExpressionScalar("({WallDistance} - ({Position}.X^2/2 - {Position}.X))^2"))
    report = VolumeIntegralReport("error", "slab" @ Vol, "error2")
    return math.sqrt(report.evaluate())


def solve(path):
    sim = Simulation.New("wall distance", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = WallDistanceModel()
    model.add_conditions([WallCondition("wall", "wall" @ Bnd), NoWallCondition("outlet", "outlet" @ Bnd)])
    sim.get_model_manager().add_model(model)
    SteadyRunner(total_iterations=2)
    sim.run()
    return sim


def main():
    with tempfile.TemporaryDirectory() as folder:
        sizes, errors = [4, 8, 16], []
        for size in sizes:
            sim = solve(mesh(folder, size))
            residuals = sim.get_model_manager().get_model_residuals("walldistance.WallDistanceModel")
            assert abs(residuals[0] - 1.0) < 1e-12 and residuals[1] <= 1e-6, residuals
            errors.append(l2_error(sim))
            ostrel.print("n = ", size, ": L2 error ", errors[-1], ", second-solve residual ", residuals[1])
            if size != sizes[-1]:
                del sim
                gc.collect()
        rates = [math.log2(errors[k - 1] / errors[k]) for k in range(1, len(errors))]
        ostrel.print("Observed rates: ", rates)
        assert all(rate > 1.9 for rate in rates), rates

        far = ProbeReport.SinglePoint("far", "WallDistance", 1.0, 0.125, 0.125).evaluate()
        assert abs(far - (-0.5)) < 5e-3, far
        saved = os.path.join(folder, "wall_distance.json")
        sim._save(saved)
        del sim
        gc.collect()
        restored = Simulation("restored")
        restored._load(saved)
        SteadyRunner(total_iterations=1)
        restored.run()
        again = ProbeReport.SinglePoint("far", "WallDistance", 1.0, 0.125, 0.125).evaluate()
        assert abs(again - far) < 1e-12, (again, far)
        ostrel.print("Restored: phi(1) = ", again, " (exact -0.5)")
        del restored
        gc.collect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
