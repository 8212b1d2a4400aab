"""One backward-Euler step of the transient magnetic model (A formulation, first-order Nedelec elements) next
to DOLFINx doing the same step on the same mesh, measured in the same run, stage by stage.

The case: the unit cube of n x n x n cubes cut into six tetrahedra each; a straight conductor along x
(0.4 < y < 0.6, 0.5 < z < 0.7) carrying 1e6 A/m^2 impressed through a stranded coil (100 turns of 400 A,
terminals on x = 0 and x = 1), an aluminium plate under it (0.1 < y < 0.9, 0.2 < z < 0.3, sigma =
3.5e7 S/m, eddy currents), air elsewhere; n x A = 0 on the whole boundary; the model's regularising mass
1e-5 nu A everywhere; one step of 1 ms from A = 0.

Stages (wall seconds, as a script pays them):
  ours (fresh process on T threads)                   peer (DOLFINx under mpirun -n T, one thread per rank)
  mesh       Simulation.New with the Gmsh file         the arrays read on rank 0 and distributed
  setup      model, materials, coil, initialize()      Nedelec space, the material and source functions, forms
             without the coil's preparation
  coil       the coil's preparation (inside initialize)  (none: the source is given)
  assembly   the model's assembly and system formation  matrix, load, the boundary's dofs
             inside run() (its timing tree)
  solve      the rest of run(): AMS set-up and AMS-PCG   AMS set-up (discrete gradient, constant vectors) and
             to the model's 1e-8                         PETSc CG to 1e-8
  losses     "Ohmic Heating" over the plate              the same integral, assemble_scalar
Both sides report the losses of the plate, which must agree to 1e-6 relative (the two solves stop at
1e-8 in different norms), and the CG iterations.

The model's assembly is also set beside fem's bare threaded assembly of the same forms (curl-curl + mass,
first-order Nedelec elements) on the same mesh (build/Fem/fem_bench_assembly --n N --refine 0: the same
n x n x n cubes of six tetrahedra, the same edges), measured in the same run on the same thread counts. The
two end with a matrix a solver can take, but they do not do all the same work: the model's figure also
holds its load vector, its coefficients (per element and point), its first assembly's caches and pattern,
the boundary's elimination and the HYPRE system; the bare one holds a finalised fem matrix with constant
coefficients, its pattern built afresh. Its two figures: "threaded" (element-matrix buffers kept from an
earlier call, its median) and "threaded_first" (fresh buffers, as the first assembly of a process).

    PYTHONPATH=build/python:build/python/kit /usr/bin/python3 Python/bench/magnetics_bench.py [--tiny]
        [--n N] [--runs R] [--threads T] [--ranks 1,T] [--no-peer] [--bare-bench PATH]

Default n = 50 (about 9e5 edges), 5 runs, ours on 1 and T threads (T: the cores this process may use), the
peer on as many ranks. --tiny: n = 10, one run on T threads, no peer (what CI runs). Output: one JSON line
per run and side with its stage table, then per configuration the median of every stage and of the step,
and per core count the ratio ours / peer, with the load average.
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_support import (assemble_peer_system, box_mesh, load_average, peer_ranks, read_peer_mesh, run_ours, run_peer,  # noqa: E402
                          skip_reason, write_gmsh22_binary)

BENCH = "magnetics_bench"
MU0 = 4e-7 * np.pi
SIGMA = 3.5e7
DT = 1e-3
TURNS, CURRENT = 100, 400.0  # 1e6 A/m^2 over the conductor's 0.2 x 0.2 section
STAGES = ["mesh", "setup", "assembly", "coil", "solve", "losses"]


def attribute_of(centres):
    """1 the conductor, 2 the plate, 3 the air, by the cells' centres (both sides use this rule)."""
    y, z = centres[:, 1], centres[:, 2]
    attributes = np.full(len(centres), 3, dtype=np.int64)
    attributes[(y > 0.1) & (y < 0.9) & (z > 0.2) & (z < 0.3)] = 2
    attributes[(y > 0.4) & (y < 0.6) & (z > 0.5) & (z < 0.7)] = 1
    return attributes


def case_mesh(n):
    """The mesh of the case: vertices, tetrahedra, their attributes, the boundary triangles (11 and 12 the
    conductor's ends, 10 the rest) and their attributes."""
    vertices, cells, _, _, _ = box_mesh((n, n, n), (1.0, 1.0, 1.0), 1)
    attributes = attribute_of(vertices[cells].mean(axis=1))
    faces, face_attributes = [], []
    for omit in range(4):
        face = np.delete(cells, omit, axis=1)
        p = vertices[face]
        for axis in range(3):
            for plane in (0.0, 1.0):
                on = np.all(p[:, :, axis] == plane, axis=1)
                if not on.any():
                    continue
                mark = np.full(int(on.sum()), 10, dtype=np.int64)
                if axis == 0:
                    inside = attributes[on] == 1
                    mark[inside] = 11 if plane == 0.0 else 12
                faces.append(face[on])
                face_attributes.append(mark)
    return vertices, cells, attributes, np.concatenate(faces), np.concatenate(face_attributes)


def edge_count(cells):
    pairs = np.concatenate([np.sort(cells[:, [a, b]], axis=1) for a in range(4) for b in range(a + 1, 4)])
    return int(len(np.unique(pairs[:, 0].astype(np.int64) * (cells.max() + 1) + pairs[:, 1])))


# The timing tree's lines: "├─ 3 calls, 1.234 s : Name" (any prefix of box-drawing characters; this bench
# asks for milliseconds, OSTREL_TIMING_DIGITS=3).
TREE_LINE = re.compile(r"(\d+) calls, ([0-9.]+) s : (.*)$")


def tree_totals(text):
    """Name -> total seconds of every node of a printed timing tree (nodes of one name summed)."""
    totals = {}
    for line in text.splitlines():
        found = TREE_LINE.search(line)
        if found:
            name = found.group(3).strip()
            totals[name] = totals.get(name, 0.0) + float(found.group(2))
    return totals


def captured_tree():
    """The process's timing tree as text (printed by the library to the standard output)."""
    import ostrel
    sys.stdout.flush()
    with tempfile.TemporaryFile(mode="w+") as sink:
        saved = os.dup(1)
        os.dup2(sink.fileno(), 1)
        try:
            ostrel.PerformanceTracker.print()
            ctypes.CDLL(None).fflush(None)  # the library's stream is the C one, buffered into the file
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        sink.seek(0)
        return sink.read()


def ours(args):
    os.environ["OSTREL_TIMING_DIGITS"] = "3"
    import ostrel
    from ostrel import Bnd, Simulation, Verbosity, Vol, VolumeIntegralReport
    from ostrel.electromagnetics import coil
    from ostrel.electromagnetics import timedomainmagnetic as tdm

    def simulation(path):
        sim = Simulation.New("magnetics bench", mesh_path=path, verbosity_level=Verbosity.ERROR)
        return sim

    def set_up(sim):
        model = tdm.TimeDomainMagneticModel(order=1)
        model.add_materials([
            tdm.TimeDomainMagneticGeneralMaterial("conductor", 1 @ Vol),
            tdm.TimeDomainMagneticGeneralMaterial("plate", 2 @ Vol, electric_conductivity=SIGMA),
            tdm.TimeDomainMagneticGeneralMaterial("air", 3 @ Vol)])
        model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", [10, 11, 12] @ Bnd))
        model.get_solver().set_relative_tolerance(1e-8)
        coils = coil.ExcitationCoilModel()
        coils.add_coil_specification(coil.CoilSpecification(
            "conductor", 1 @ Vol, coil.CoilTopologyOpen(11 @ Bnd, 12 @ Bnd), coil.CoilTypeStranded(TURNS),
            coil.CoilExcitationCurrent(CURRENT)))
        manager = sim.get_model_manager()
        manager.add_model(model)
        manager.add_model(coils)
        ostrel.UnsteadyRunner(total_time=DT, time_step_size=DT, total_inner_iterations=1)
        sim.initialize()
        return model, coils

    # The first solve of a process starts HYPRE's MPI runtime, which the peer pays before its timing too:
    # a small case is solved first, untimed.
    small = os.path.join(os.path.dirname(args.mesh), "warm-up.msh")
    if not os.path.exists(small):
        write_gmsh22_binary(small, *case_mesh(10))
    # On several threads the warm-up also starts the MPI ranks of HYPRE's solves (forced onto its small
    # systems), as the peer's mpirun starts its ranks before its timing.
    forced = os.environ.get("OSTREL_HYPRE_RANKS")
    if forced is None and args.threads > 1:
        os.environ["OSTREL_HYPRE_RANKS"] = str(args.threads)
    try:
        warm = simulation(small)
        set_up(warm)
        warm.run()
        del warm
    finally:
        if forced is None:
            os.environ.pop("OSTREL_HYPRE_RANKS", None)
    import gc
    gc.collect()
    tree_before = tree_totals(captured_tree())

    load = load_average()
    stages = {}
    start = time.perf_counter()
    sim = simulation(args.mesh)
    stages["mesh"] = time.perf_counter() - start
    start = time.perf_counter()
    model, coils = set_up(sim)
    stages["setup"] = time.perf_counter() - start
    start = time.perf_counter()
    sim.run()
    step = time.perf_counter() - start
    start = time.perf_counter()
    losses = VolumeIntegralReport("P", 2 @ Vol, "Ohmic Heating").evaluate()
    stages["losses"] = time.perf_counter() - start
    tree = tree_totals(captured_tree())

    def spent(name):
        return tree.get(name, 0.0) - tree_before.get(name, 0.0)

    # The model's assembly: its system (matrix, loads, the formed HYPRE system) without the preconditioner's
    # construction, and its own load assembly; the coil prepares its source when the simulation initialises.
    assembly = (spent("TimeDomainMagneticModel::solve::build") - spent("TimeDomainMagneticModel::solve::build::preconditioner")
                + spent("TimeDomainMagneticModel::assemble"))
    coil_preparation = spent("ExcitationCoilModel::initializeSolution")
    stages["setup"] -= coil_preparation
    stages["assembly"] = assembly
    stages["coil"] = coil_preparation
    stages["solve"] = step - assembly
    iterations = list(model.get_solver().get_cg_iteration_counts())
    print(json.dumps({"bench": BENCH, "who": "ostrel", "threads": args.threads, "n": args.n,
                      "stages": {k: round(stages[k], 4) for k in STAGES},
                      "step_s": round(sum(stages.values()), 4), "iterations": iterations[-1] if iterations else -1,
                      "losses": float(losses), "tree": {k: round(spent(k), 4) for k in tree if spent(k) > 0.01},
                      "load": load}), flush=True)


def peer(args):
    import dolfinx
    import dolfinx.cpp
    import dolfinx.fem
    import dolfinx.fem.petsc
    import dolfinx.mesh
    import ufl
    from mpi4py import MPI
    from petsc4py import PETSc

    comm = MPI.COMM_WORLD
    stages = {}

    def stage(name, work):
        comm.Barrier()
        start = time.perf_counter()
        result = work()
        comm.Barrier()
        stages[name] = time.perf_counter() - start
        return result

    load = load_average()
    mesh = stage("mesh", lambda: read_peer_mesh(args.arrays))

    def setup():
        V = dolfinx.fem.FunctionSpace(mesh, ("N1curl", 1))
        Q = dolfinx.fem.FunctionSpace(mesh, ("DG", 0))
        cells = np.arange(mesh.topology.index_map(3).size_local + mesh.topology.index_map(3).num_ghosts,
                          dtype=np.int32)
        kind = attribute_of(dolfinx.mesh.compute_midpoints(mesh, 3, cells))
        conductance = dolfinx.fem.Function(Q)  # sigma / dt in the plate
        conductance.x.array[:] = np.where(kind == 2, SIGMA / DT, 0.0)
        winding = dolfinx.fem.Function(Q)  # 1 in the conductor
        winding.x.array[:] = np.where(kind == 1, 1.0, 0.0)
        nu = 1.0 / MU0
        u, v = ufl.TrialFunction(V), ufl.TestFunction(V)
        a = dolfinx.fem.form(nu * ufl.inner(ufl.curl(u), ufl.curl(v)) * ufl.dx
                             + (1e-5 * nu + conductance) * ufl.inner(u, v) * ufl.dx)
        J = ufl.as_vector((TURNS * CURRENT / 0.04, 0.0, 0.0))
        L = dolfinx.fem.form(winding * ufl.inner(J, v) * ufl.dx)
        mesh.topology.create_connectivity(2, 3)
        walls = dolfinx.mesh.exterior_facet_indices(mesh.topology)
        zero = dolfinx.fem.Function(V)
        bc = dolfinx.fem.dirichletbc(zero, dolfinx.fem.locate_dofs_topological(V, 2, walls))
        return V, a, L, bc, conductance

    V, a, L, bc, conductance = stage("setup", setup)

    def assemble():
        return assemble_peer_system(a, L, bc)

    A, b = stage("assembly", assemble)
    stages["coil"] = 0.0
    uh = dolfinx.fem.Function(V)

    def solve():
        W = dolfinx.fem.FunctionSpace(mesh, ("Lagrange", 1))
        G = dolfinx.cpp.fem.petsc.discrete_gradient(W._cpp_object, V._cpp_object)
        G.assemble()
        ksp = PETSc.KSP().create(comm)
        ksp.setOperators(A)
        ksp.setType("cg")
        ksp.setTolerances(rtol=1e-8, atol=0.0, max_it=1000)
        pc = ksp.getPC()
        pc.setType("hypre")
        pc.setHYPREType("ams")
        pc.setHYPREDiscreteGradient(G)
        constants = []
        for k in range(3):
            c = dolfinx.fem.Function(V)
            c.interpolate(lambda x, k=k: np.vstack([np.full(x.shape[1], 1.0 if j == k else 0.0) for j in range(3)]))
            constants.append(c.vector)
        pc.setHYPRESetEdgeConstantVectors(*constants)
        ksp.setFromOptions()
        ksp.solve(b, uh.vector)
        uh.x.scatter_forward()
        return ksp

    ksp = stage("solve", solve)

    def losses():
        form = dolfinx.fem.form(conductance / DT * ufl.inner(uh, uh) * ufl.dx)
        return comm.allreduce(dolfinx.fem.assemble_scalar(form), op=MPI.SUM)

    loss = stage("losses", losses)
    if comm.rank == 0:
        print(json.dumps({"bench": BENCH, "who": "dolfinx", "ranks": comm.size, "n": args.n,
                          "stages": {k: round(stages[k], 4) for k in STAGES},
                          "step_s": round(sum(stages.values()), 4), "iterations": ksp.getIterationNumber(),
                          "converged": ksp.getConvergedReason() > 0, "losses": float(loss), "load": load}),
              flush=True)


def bare_assembly(args, threads):
    """fem's bare threaded assembly of the same forms on the same mesh, on `threads` threads: its "threaded"
    and "threaded_first" medians, or None where the program is not built."""
    program = args.bare_bench or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "Fem",
                                              "fem_bench_assembly")
    if not os.path.exists(program):
        return None
    command = [program, "--n", str(args.n), "--refine", "0", "--reps", "1" if args.tiny else "3", "--case",
               "nd_p1_curlcurl_mass", "--threads", str(threads)]
    done = subprocess.run(command, env={**os.environ, "OMP_NUM_THREADS": str(threads)}, capture_output=True,
                          text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(f"{BENCH}: {' '.join(command)} failed (exit code {done.returncode})")
    figures = {}
    for line in done.stdout.splitlines():
        record = json.loads(line)
        if record.get("threads") == threads and record.get("path") in ("threaded", "threaded_first"):
            figures[record["path"]] = record["median_s"]
            figures["edges"] = record["dofs"]
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", choices=["ours", "dolfinx"])
    parser.add_argument("--mesh")
    parser.add_argument("--arrays")
    parser.add_argument("--tiny", action="store_true")
    parser.add_argument("--n", type=int)
    parser.add_argument("--runs", type=int)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--ranks")
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--bare-bench", help="fem's assembly bench (default: build/Fem/fem_bench_assembly)")
    args = parser.parse_args()
    if args.side == "ours":
        return ours(args)
    if args.side == "dolfinx":
        return peer(args)

    args.n = args.n or (10 if args.tiny else 50)
    if args.n < 10 or args.n % 10:
        raise SystemExit(f"{BENCH}: --n must be a multiple of 10 (the regions lie on the grid), got {args.n}")
    runs = args.runs or (1 if args.tiny else 5)
    counts = [args.threads] if args.tiny else peer_ranks(args)
    why = skip_reason(args)
    if why:
        print(json.dumps({"bench": BENCH, "peer": "skipped", "reason": why}), flush=True)
    folder = tempfile.mkdtemp(prefix="ostrel-magnetics-bench-")
    try:
        mesh = case_mesh(args.n)
        path = os.path.join(folder, "case.msh")
        write_gmsh22_binary(path, *mesh)
        np.save(os.path.join(folder, "vertices.npy"), mesh[0])
        np.save(os.path.join(folder, "cells.npy"), mesh[1])
        edges = edge_count(mesh[1])
        records = {}
        for run in range(runs):  # the sides interleaved, run by run
            for c in counts:
                record = run_ours(BENCH, __file__, ["--mesh", path, "--n", str(args.n), "--threads", str(c)], c)
                records.setdefault(("ostrel", c), []).append(record)
                if not why:
                    record = run_peer(BENCH, __file__, ["--arrays", folder, "--n", str(args.n)], c)
                    records.setdefault(("dolfinx", c), []).append(record)
        losses = [r["losses"] for rs in records.values() for r in rs]
        if not all(np.isfinite(losses)) or max(losses) - min(losses) > 1e-6 * max(abs(x) for x in losses):
            raise SystemExit(f"{BENCH}: the losses differ: {losses}")
        medians = {}
        for (who, c), rs in records.items():
            median = {k: round(statistics.median(r["stages"][k] for r in rs), 4) for k in STAGES}
            step = round(statistics.median(r["step_s"] for r in rs), 4)
            medians[(who, c)] = step
            print(json.dumps({"bench": BENCH, "summary": "median", "who": who, "cores": c, "n": args.n,
                              "edges": edges, "runs": len(rs), "stages": median, "step_s": step,
                              "iterations": rs[0]["iterations"], "load": load_average()}), flush=True)
        # The model's assembly beside fem's bare one, each on the same thread counts, in this run.
        for c in counts:
            load = load_average()
            bare = bare_assembly(args, c)
            if bare is None:
                print(json.dumps({"bench": BENCH, "bare": "skipped", "reason": "fem_bench_assembly is not built"}),
                      flush=True)
                break
            if bare["edges"] != edges:
                raise SystemExit(f"{BENCH}: the bare assembly has {bare['edges']} edges, the model {edges}")
            model = statistics.median(r["stages"]["assembly"] for r in records[("ostrel", c)])
            print(json.dumps({"bench": BENCH, "summary": "assembly_vs_bare", "cores": c, "n": args.n, "edges": edges,
                              "model_assembly_s": round(model, 4), "bare_threaded_s": round(bare["threaded"], 4),
                              "bare_threaded_first_s": round(bare["threaded_first"], 4),
                              "model_over_bare": round(model / bare["threaded"], 3),
                              "model_over_bare_first": round(model / bare["threaded_first"], 3), "load": load}),
                  flush=True)
        summary = {"bench": BENCH, "summary": "ratios", "n": args.n, "edges": edges, "losses": losses[0],
                   "load": load_average()}
        for c in counts:
            if ("dolfinx", c) in medians:
                summary[f"ours_over_dolfinx_{c}"] = round(medians[("ostrel", c)] / medians[("dolfinx", c)], 3)
        print(json.dumps(summary), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
