"""An electrostatics solve with a floating conductor next to the same solve without it, measured in the same
run: three slabs of air [0, 1] x [0, 1]^2 along x (examples/meshes/layers.geo, mesh size H), 0 V at x = 0 and
1 V at x = 1; with the floating conductor the middle slab takes one common, unknown potential (1/2 by
symmetry, which both runs must meet to 1e-6). Each run is a fresh process on T threads timing
`Simulation.run()` after `initialize()`: assembly, the constraints' elimination and AMG-CG to the model's
1e-8.

    PYTHONPATH=build/python /usr/bin/python3 Python/bench/floating_potential_bench.py [--tiny] [--h H]
        [--order P] [--runs R] [--threads T]

--tiny: H = 0.25, one run (what a quick check runs). Output: one JSON line per run and side, then the medians,
their ratio (with / without) and the load average.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_support import load_average, run_json  # noqa: E402

BENCH = "floating_potential_bench"
HERE = os.path.dirname(os.path.abspath(__file__))
GEO = os.path.join(HERE, "..", "..", "examples", "meshes", "layers.geo")


def child(args):
    import time

    import ostrel
    from ostrel import Bnd, ProbeReport, Simulation, Verbosity, Vol
    from ostrel.electromagnetics import electrostatics as es

    sim = Simulation.New("floating bench", mesh_path=args.mesh, verbosity_level=Verbosity.ERROR)
    model = es.ElectrostaticsModel(order=args.order)
    model.add_materials([es.ElectrostaticMaterial("air", Vol(".*"))])
    conditions = [es.ElectricPotentialCondition("ground", "left" @ Bnd, 0.0),
                  es.ElectricPotentialCondition("electrode", "right" @ Bnd, 1.0)]
    if args.floating:
        conditions.append(es.FloatingPotentialCondition("slab", "layer2" @ Vol))
    model.add_conditions(conditions)
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.initialize()
    start = time.perf_counter()
    sim.run()
    seconds = time.perf_counter() - start
    middle = ProbeReport.SinglePoint("p", "Electric Potential", 0.5, 0.5, 0.5).evaluate()
    print(json.dumps({"bench": BENCH, "side": "floating" if args.floating else "plain", "unknowns":
                      model.number_of_dofs(), "order": args.order, "threads": args.threads, "run_s": round(seconds, 4),
                      "middle_potential": middle}))
    return 0 if abs(middle - 0.5) <= 1e-6 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tiny", action="store_true")
    parser.add_argument("--h", type=float, default=0.04)
    parser.add_argument("--order", type=int, default=2)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--floating", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--mesh", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)
    if args.tiny:
        args.h, args.runs = 0.25, 1
    with tempfile.TemporaryDirectory() as folder:
        mesh = os.path.join(folder, "layers.msh")
        subprocess.run(["gmsh", GEO, "-3", "-setnumber", "L", "3", "-setnumber", "H", str(args.h), "-format", "msh41",
                        "-v", "1", "-o", mesh], check=True)
        env = {"OMP_NUM_THREADS": str(args.threads)}
        times = {"plain": [], "floating": []}
        for _ in range(args.runs):
            for side in ("plain", "floating"):
                command = [sys.executable, os.path.abspath(__file__), "--child", "--mesh", mesh, "--order",
                           str(args.order), "--threads", str(args.threads)] + (["--floating"] if side == "floating"
                                                                                else [])
                times[side].append(run_json(BENCH, command, env)["run_s"])
    plain, floating = statistics.median(times["plain"]), statistics.median(times["floating"])
    print(json.dumps({"bench": BENCH, "summary": True, "h": args.h, "order": args.order, "threads": args.threads,
                      "plain_s": plain, "floating_s": floating, "ratio": round(floating / plain, 3),
                      "load": load_average()}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
