"""What the Python layer costs: report.evaluate() from a script next to the same calls made from
C++ in the same process, and `import ostrel` next to `import numpy`, each in a fresh interpreter.

    PYTHONPATH=build/python:build/python/kit /usr/bin/python3 Python/bench/report_bench.py [--tiny]
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GEO = os.path.join(HERE, "..", "..", "examples", "meshes", "three_boxes.geo")


def import_time(module, runs):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", f"import {module}"], check=True)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    tiny = "--tiny" in sys.argv
    import ostrel
    import _ostrel_core_test as core

    with tempfile.TemporaryDirectory() as folder:
        mesh = os.path.join(folder, "three_boxes.msh")
        subprocess.run(["gmsh", GEO, "-3", "-format", "msh41", "-v", "1", "-o", mesh], check=True)
        sim = ostrel.Simulation.New("report bench", mesh_path=mesh, verbosity_level=ostrel.Verbosity.ERROR)
        sim.get_coefficient_manager().register_user("one", ostrel.CffConstantScalar(1.0))
        reports = [("constant over the volume", ostrel.VolumeIntegralReport("v", cff_name="one")),
                   ("probe at one point", ostrel.ProbeReport.SinglePoint("p", "Position", 1.5, 0.5, 0.5))]
        n = 20 if tiny else 2000
        print(f"{'report':28s} {'python us/call':>15s} {'c++ us/call':>12s} {'ratio':>7s}")
        for label, report in reports:
            report.evaluate()  # first call builds what later calls reuse
            start = time.perf_counter()
            for _ in range(n):
                report.evaluate()
            python = (time.perf_counter() - start) / n
            native = core.evaluate_repeatedly(report, n) / n
            print(f"{label:28s} {python * 1e6:15.2f} {native * 1e6:12.2f} {python / native:7.2f}")
        del sim

    runs = 1 if tiny else 5
    print(f"import ostrel: {import_time('ostrel', runs) * 1e3:.1f} ms (best of {runs}, fresh interpreter)")
    print(f"import numpy:  {import_time('numpy', runs) * 1e3:.1f} ms (best of {runs}, fresh interpreter)")


if __name__ == "__main__":
    main()
