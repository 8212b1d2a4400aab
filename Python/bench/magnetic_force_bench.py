"""What the Python layer costs for the magnetic body loads: the force and torque reports of a solved
magnetised sphere, evaluated from a script next to the same report objects evaluated from C++ in the
same process (one loop of evaluate() calls each, after a first call that builds what later calls reuse).

The sphere is the permanent magnet of examples/timedomain_magnetic_spheres.py (Br = (0, 0, 1) T,
μr = 1, one octant of a unit sphere in a cube of half-width 10 on second-order curved tetrahedra),
solved once with the time-domain magnetic model (A formulation). The printed loads are those of the
octant's own body, cut by the symmetry planes: figures to time, not physical totals.

    PYTHONPATH=build/python:build/python/kit /usr/bin/python3 Python/bench/magnetic_force_bench.py [--tiny]

--tiny: order 1 and a few evaluations (the ctest run).
"""
import gc
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GEO = os.path.join(HERE, "..", "..", "examples", "meshes", "sphere_octant.geo")


def main():
    tiny = "--tiny" in sys.argv
    import ostrel
    import _ostrel_core_test as core
    from ostrel import Bnd, Simulation, Verbosity, Vol
    from ostrel.electromagnetics import timedomainmagnetic as tdm

    order = 1 if tiny else 2
    n = 3 if tiny else 50
    with tempfile.TemporaryDirectory() as folder:
        mesh = os.path.join(folder, "sphere_octant.msh")
        subprocess.run(["gmsh", GEO, "-3", "-order", "2", "-format", "msh41", "-v", "1", "-o", mesh], check=True)
        sim = Simulation.New("magnetic report bench", mesh_path=mesh, verbosity_level=Verbosity.ERROR)
        model = tdm.TimeDomainMagneticModel(order=order)
        magnet = tdm.TimeDomainMagneticGeneralMaterial("magnet", "sphere" @ Vol, 1.0, None, (0.0, 0.0, 1.0))
        model.add_materials([magnet, tdm.TimeDomainMagneticGeneralMaterial("air", "air" @ Vol)])
        model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("tangential B", ["xplane", "yplane"] @ Bnd))
        sim.get_model_manager().add_model(model)
        ostrel.SteadyRunner(total_iterations=1)
        start = time.perf_counter()
        sim.run()
        solve = time.perf_counter() - start
        reports = [("force on the magnet", tdm.MagneticForceReport("F", "sphere" @ Vol)),
                   ("torque on the magnet", tdm.MagneticTorqueReport("T", "sphere" @ Vol))]
        print(f"solve (order {order}): {solve:.2f} s")
        print(f"{'report':24s} {'python ms/call':>15s} {'c++ ms/call':>12s} {'ratio':>7s}   value")
        for label, report in reports:
            value = report.evaluate()  # the first call builds what later calls reuse
            start = time.perf_counter()
            for _ in range(n):
                report.evaluate()
            python = (time.perf_counter() - start) / n
            native = core.evaluate_repeatedly(report, n) / n
            components = ", ".join(f"{value[i]:.4g}" for i in range(3))
            print(f"{label:24s} {python * 1e3:15.3f} {native * 1e3:12.3f} {python / native:7.3f}   ({components})")
        del reports, magnet, model, sim
        gc.collect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
