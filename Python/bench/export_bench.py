"""What a script pays for its first field export: `Simulation.get_field_exporter()` and the first
`save()` of the solved electrostatic potential, next to DOLFINx (Debian's python3-dolfinx) writing the
same field of the same order on the same mesh (XDMF at order 1; VTK at order 2, which XDMF does not take
on a first-order mesh), measured in the same run.

Mesh: the unit cube of n³ cubes cut into six tetrahedra each, three bodies (volume attributes 1, 2, 3 for
the thirds along x, so the exporter has three bodies to cut; --bodies 1: one volume attribute, which a
first-order save writes from the mesh itself and a second-order one cuts as one body on all the threads),
plates x = 0 (11) and x = 1 (12); written
once as binary Gmsh 2.2 for ours and as arrays for the peer. Ours: each run a fresh process on all
threads that loads the mesh, solves the potential of the plate capacitor (untimed) and times the
exporter's creation plus its first save, then a second save. The peer: each run `mpirun -n R` with one
thread per rank (OMP_NUM_THREADS=1, SCOTCH_PTHREAD_NUMBER=1), on 1 rank and on R ranks, timing
write_mesh + write_function (XDMF) or write_function (VTK) between barriers.

    PYTHONPATH=build/python /usr/bin/python3 Python/bench/export_bench.py [--tiny] [--order 1,2]
        [--n N] [--bodies B] [--runs R] [--threads T] [--ranks 1,R] [--level L] [--no-peer]

Default: orders 1 and 2 at about 1e6 unknowns (n = 99 at order 1, 49 at order 2), five runs, ours on
all the cores this process may use, the peer on 1 and as many ranks. --tiny: n = 4, one run, no peer
(what CI runs). Output: one JSON line per run and side, then per order the medians (ours: the exporter's
creation plus its first save, which the ratio takes, and apart the creation alone and the second save) and
their ratio (ours / peer on as many ranks as our threads), with the load average beside each figure.
--level L: ours at zlib level L instead of the exporter's (1); the peer's files are not compressed, so
--level 0 compares like with like (ours still writes every element's own points).
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_support import (box_mesh, load_average, peer_ranks, read_peer_mesh, run_ours, run_peer,  # noqa: E402
                          skip_reason, write_mesh_for_both)

BENCH = "export_bench"


def ours(args):
    """One run of our side in this process."""
    import ostrel
    from ostrel import Bnd, Simulation, Verbosity, Vol
    from ostrel.electromagnetics import electrostatics as es

    sim = Simulation.New("export bench", mesh_path=args.mesh, verbosity_level=Verbosity.ERROR)
    model = es.ElectrostaticsModel(order=args.order)
    model.add_materials([es.ElectrostaticMaterial("air", list(range(1, args.bodies + 1)) @ Vol)])
    model.add_conditions([es.ElectricPotentialCondition("ground", 11 @ Bnd, 0.0),
                          es.ElectricPotentialCondition("plate", 12 @ Bnd, 1.0)])
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    load = load_average()
    start = time.perf_counter()
    exporter = sim.get_field_exporter()
    made = time.perf_counter() - start
    exporter.set_output_directory(args.out)
    exporter.add_field_output("Electric Potential")
    if args.level is not None:
        exporter.set_compression_level(args.level)
    exporter.save(args.order)
    first = time.perf_counter() - start
    start = time.perf_counter()
    exporter.save(args.order)
    second = time.perf_counter() - start
    print(json.dumps({"bench": BENCH, "who": "ostrel", "order": args.order, "bodies": args.bodies,
                      "threads": args.threads, "level": 1 if args.level is None else args.level,
                      "get_field_exporter_s": round(made, 4), "exporter_and_first_save_s": round(first, 4),
                      "second_save_s": round(second, 4), "load": load}), flush=True)


def peer(args):
    """One run of DOLFINx's write under mpirun."""
    import dolfinx
    import dolfinx.fem
    import dolfinx.io
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    mesh = read_peer_mesh(args.arrays)
    V = dolfinx.fem.FunctionSpace(mesh, ("Lagrange", args.order))
    phi = dolfinx.fem.Function(V)
    phi.name = "phi"
    phi.interpolate(lambda p: p[0])
    load = load_average()
    comm.Barrier()
    start = time.perf_counter()
    if args.order == 1:
        with dolfinx.io.XDMFFile(comm, os.path.join(args.out, "phi.xdmf"), "w") as f:
            f.write_mesh(mesh)
            f.write_function(phi)
    else:
        with dolfinx.io.VTKFile(comm, os.path.join(args.out, "phi.pvd"), "w") as f:
            f.write_function(phi)
    comm.Barrier()
    seconds = time.perf_counter() - start
    if comm.rank == 0:
        print(json.dumps({"bench": BENCH, "who": "dolfinx", "order": args.order, "ranks": comm.size,
                          "write_s": round(seconds, 4), "load": load}), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", choices=["ours", "dolfinx"])
    parser.add_argument("--mesh")
    parser.add_argument("--arrays")
    parser.add_argument("--out")
    parser.add_argument("--tiny", action="store_true")
    parser.add_argument("--order", default="1,2")
    parser.add_argument("--n", type=int)
    parser.add_argument("--bodies", type=int, default=3)
    parser.add_argument("--runs", type=int)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--ranks")
    parser.add_argument("--level", type=int)
    parser.add_argument("--no-peer", action="store_true")
    args = parser.parse_args()
    if args.side == "ours":
        args.order = int(args.order)
        return ours(args)
    if args.side == "dolfinx":
        args.order = int(args.order)
        return peer(args)

    runs = args.runs or (1 if args.tiny else 5)
    ranks = peer_ranks(args)
    why = skip_reason(args)
    if why:
        print(json.dumps({"bench": BENCH, "peer": "skipped", "reason": why}), flush=True)
    folder = tempfile.mkdtemp(prefix="ostrel-export-bench-")
    try:
        for order in [int(o) for o in args.order.split(",")]:
            n = args.n or (4 if args.tiny else (99 if order == 1 else 49))
            path = write_mesh_for_both(folder, f"cube{n}", box_mesh((n, n, n), (1.0, 1.0, 1.0), args.bodies))
            unknowns = (order * n + 1) ** 3
            figures, later = {}, {}
            for run in range(runs):  # the sides interleaved, run by run
                out = os.path.join(folder, "out")
                shutil.rmtree(out, ignore_errors=True)
                level = [] if args.level is None else ["--level", str(args.level)]
                record = run_ours(BENCH, __file__, ["--mesh", path, "--order", str(order), "--out", out,
                                                    "--threads", str(args.threads), "--bodies", str(args.bodies),
                                                    *level],
                                  args.threads)
                figures.setdefault("ours", []).append(record["exporter_and_first_save_s"])
                later.setdefault("get_field_exporter", []).append(record["get_field_exporter_s"])
                later.setdefault("second_save", []).append(record["second_save_s"])
                if why:
                    continue
                for r in ranks:
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    record = run_peer(BENCH, __file__, ["--arrays", folder, "--order", str(order), "--out", out], r)
                    figures.setdefault(f"dolfinx_{r}", []).append(record["write_s"])
            medians = {side: statistics.median(values) for side, values in figures.items()}
            summary = {"bench": BENCH, "order": order, "n": n, "bodies": args.bodies, "unknowns": unknowns,
                       "level": 1 if args.level is None else args.level,
                       "runs": runs, "threads": args.threads, "median_s": medians,
                       "ours_median_s": {what: statistics.median(values) for what, values in later.items()},
                       "load": load_average()}
            peer_key = f"dolfinx_{args.threads}"
            if peer_key in medians:
                summary["ratio_ours_to_dolfinx_same_cores"] = round(medians["ours"] / medians[peer_key], 3)
            print(json.dumps(summary), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
