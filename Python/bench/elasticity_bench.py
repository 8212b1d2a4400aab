"""The structural model's solve next to DOLFINx's linear elasticity on the same mesh, measured in the same
run: a steel cantilever (1 x 0.1 x 0.1 m, E = 2e11 Pa, nu = 0.3) clamped at x = 0 and pulled down by a
traction of 1e5 Pa on its tip face x = 1, second order on tetrahedra (10k x k x k cubes cut into six
tetrahedra each; k = 16 gives about 1e6 unknowns).

Ours: each run a fresh process on C threads that loads the mesh and times `Simulation.run()` after
`initialize()`: the stiffness assembly, the AMG set-up and AMG-CG to the model's 1e-8, with the stages as
the model's timing tree holds them. The peer: DOLFINx under `mpirun -n C`, one thread per rank
(OMP_NUM_THREADS=1, SCOTCH_PTHREAD_NUMBER=1), timing the assembly of the same forms and PETSc's CG to 1e-8
preconditioned by GAMG with the six rigid-body modes as its near-null space (the options of DOLFINx's
elasticity demo), and with --peer-pc boomeramg (or gamg,boomeramg) by HYPRE's BoomerAMG through PETSc with
the options ours uses; the peer's assembly, set-up and iterations are reported apart. Both sides run on
each core count C of --ranks (default 1 and all the cores this process may use, T). Both report the tip
deflection, which must agree to 1e-4 relative (the tolerances differ in their norms).

    PYTHONPATH=build/python /usr/bin/python3 Python/bench/elasticity_bench.py [--tiny] [--k K]
        [--order P] [--runs R] [--threads T] [--ranks 1,T] [--no-peer] [--peer-pc gamg,boomeramg]

--tiny: k = 1, one run on T threads, no peer (what CI runs). Output: one JSON line per run and side, then
the medians and, per core count and peer, the ratio ours / peer, with the load average.
"""
import argparse
import gc
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_support import (assemble_peer_system, box_mesh, load_average, peer_ranks, read_peer_mesh, run_ours, run_peer,  # noqa: E402
                          skip_reason, write_gmsh22_binary, write_mesh_for_both)

BENCH = "elasticity_bench"
E, NU, TRACTION = 2e11, 0.3, -1e5
# The peer's solvers: PETSc's CG to 1e-8 preconditioned by GAMG with the rigid-body modes as its near-null
# space (the options of DOLFINx's elasticity demo), or by HYPRE's BoomerAMG through PETSc with the options
# ours uses (nodal coarsening, the rotations in the interpolation, HMIS, extended+i interpolation truncated
# to 4 entries, symmetric Gauss-Seidel).
PEER_OPTIONS = {
    "gamg": {"ksp_type": "cg", "ksp_rtol": 1e-8, "pc_type": "gamg", "pc_gamg_type": "agg", "pc_gamg_agg_nsmooths": 1,
             "pc_gamg_coarse_eq_limit": 1000, "mg_levels_ksp_type": "chebyshev", "mg_levels_pc_type": "jacobi",
             "mg_levels_esteig_ksp_type": "cg", "matptap_via": "scalable"},
    "boomeramg": {"ksp_type": "cg", "ksp_rtol": 1e-8, "pc_type": "hypre", "pc_hypre_type": "boomeramg",
                  "pc_hypre_boomeramg_coarsen_type": "HMIS", "pc_hypre_boomeramg_interp_type": "ext+i",
                  "pc_hypre_boomeramg_P_max": 4, "pc_hypre_boomeramg_strong_threshold": 0.25,
                  "pc_hypre_boomeramg_nodal_coarsen": 1, "pc_hypre_boomeramg_vec_interp_variant": 2,
                  "pc_hypre_boomeramg_vec_interp_qmax": 4, "pc_hypre_boomeramg_vec_interp_smooth": True,
                  "pc_hypre_boomeramg_relax_type_all": "symmetric-SOR/Jacobi",
                  "pc_hypre_boomeramg_relax_type_coarse": "Gaussian-elimination"},
}


def ours(args):
    import ostrel
    from ostrel import Bnd, ProbeReport, Simulation, Verbosity, Vol
    from ostrel.structural import (FixedDisplacementBoundaryCondition, LinearElasticMaterial, StructuralModel,
                                   TractionBoundaryCondition)

    def simulation(path):
        sim = Simulation.New("elasticity bench", mesh_path=path, verbosity_level=Verbosity.ERROR)
        model = StructuralModel(order=args.order)
        model.add_material(LinearElasticMaterial("steel", 1 @ Vol, E, NU))
        model.add_conditions([FixedDisplacementBoundaryCondition("root", 11 @ Bnd),
                              TractionBoundaryCondition("tip", 12 @ Bnd,
                                                        ostrel.CffConstantVector(0.0, 0.0, TRACTION))])
        sim.get_model_manager().add_model(model)
        ostrel.SteadyRunner(total_iterations=1)
        sim.initialize()
        return sim

    # The first solve of a process starts HYPRE's MPI runtime (about a second of library loading) and, on
    # several threads, the MPI ranks a large solve runs HYPRE on, as the peer's mpirun starts its ranks
    # before its timing: a small beam is solved first, on those ranks, untimed (reported apart).
    small = os.path.join(os.path.dirname(args.mesh), "warm-up.msh")
    if not os.path.exists(small):
        write_gmsh22_binary(small, *box_mesh((4, 1, 1), (1.0, 0.1, 0.1), 1))
    start = time.perf_counter()
    if args.threads > 1 and "OSTREL_HYPRE_RANKS" not in os.environ:
        os.environ["OSTREL_HYPRE_RANKS"] = str(args.threads)
        simulation(small).run()
        del os.environ["OSTREL_HYPRE_RANKS"]
    else:
        simulation(small).run()
    warm_up_seconds = time.perf_counter() - start
    warm_up = stages(ostrel)
    gc.collect()
    sim = simulation(args.mesh)
    load = load_average()
    start = time.perf_counter()
    sim.run()
    seconds = time.perf_counter() - start
    tip = ProbeReport.SinglePoint("tip", "Displacement", 1.0, 0.05, 0.05).evaluate()
    print(json.dumps({"bench": BENCH, "who": "ostrel", "order": args.order, "threads": args.threads,
                      "solve_s": round(seconds, 4), **stages(ostrel, warm_up), "warm_up_s": round(warm_up_seconds, 3), "tip": float(tip[2]), "load": load}),
          flush=True)


# Our stages as the model's timing tree holds them (0.1 s resolution), less the warm-up's: the assembly,
# forming the system with the clamp eliminated, the AMG set-up and the iterations, or the set-up and
# iterations on MPI ranks (on several threads and a large system).
STAGES = {"assemble_s": "StructuralModel::assemble", "form_s": "SolverAmg::form", "setup_s": "SolverAmg::amgSetup",
          "iterate_s": "SolverAmg::iterate", "ranks_s": "SolverAmg::ranks"}


def stages(ostrel, before=None):
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+") as tree:
        os.dup2(tree.fileno(), 1)
        try:
            ostrel.PerformanceTracker.print()
            sys.stdout.flush()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        tree.seek(0)
        lines = tree.read().splitlines()
    found = {}
    for key, name in STAGES.items():
        for line in lines:
            if line.rstrip().endswith(": " + name):
                found[key] = float(line.split(" calls, ")[1].split(" s")[0])
    return {key: round(value - (before or {}).get(key, 0.0), 1) for key, value in found.items()}


def peer(args):
    import dolfinx
    import dolfinx.fem
    import dolfinx.fem.petsc
    import dolfinx.mesh
    import ufl
    from mpi4py import MPI
    from petsc4py import PETSc

    comm = MPI.COMM_WORLD
    mesh = read_peer_mesh(args.arrays)
    V = dolfinx.fem.VectorFunctionSpace(mesh, ("Lagrange", args.order))
    mu, lmbda = E / (2 * (1 + NU)), E * NU / ((1 + NU) * (1 - 2 * NU))
    u, v = ufl.TrialFunction(V), ufl.TestFunction(V)

    def eps(w):
        return ufl.sym(ufl.grad(w))

    def sigma(w):
        return 2.0 * mu * eps(w) + lmbda * ufl.tr(eps(w)) * ufl.Identity(3)

    fdim = 2
    root = dolfinx.mesh.locate_entities_boundary(mesh, fdim, lambda p: np.isclose(p[0], 0.0))
    tip = dolfinx.mesh.locate_entities_boundary(mesh, fdim, lambda p: np.isclose(p[0], 1.0))
    tags = dolfinx.mesh.meshtags(mesh, fdim, tip, np.full(len(tip), 12, dtype=np.int32))
    ds = ufl.Measure("ds", domain=mesh, subdomain_data=tags)
    bc = dolfinx.fem.dirichletbc(np.zeros(3, dtype=PETSc.ScalarType),
                                 dolfinx.fem.locate_dofs_topological(V, fdim, root), V)
    a = dolfinx.fem.form(ufl.inner(sigma(u), eps(v)) * ufl.dx)
    L = dolfinx.fem.form(ufl.dot(dolfinx.fem.Constant(mesh, PETSc.ScalarType((0.0, 0.0, TRACTION))), v) * ds(12))
    load = load_average()
    comm.Barrier()
    start = time.perf_counter()
    A, b = assemble_peer_system(a, L, bc)
    # The six rigid-body modes at the dofs' own positions, orthonormalised.
    size = V.dofmap.index_map.size_local
    coords = V.tabulate_dof_coordinates()[:size]
    modes = [A.createVecRight() for _ in range(6)]
    for k, mode in enumerate(modes):
        values = np.zeros((size, 3))
        if k < 3:
            values[:, k] = 1.0
        else:
            c0, c1 = [(0, 1), (0, 2), (1, 2)][k - 3]
            values[:, c0], values[:, c1] = -coords[:, c1], coords[:, c0]
        mode.array[:] = values.ravel()
    for k, mode in enumerate(modes):
        for prior in modes[:k]:
            mode.axpy(-mode.dot(prior), prior)
        mode.normalize()
    A.setNearNullSpace(PETSc.NullSpace().create(vectors=modes))
    comm.Barrier()
    assembled = time.perf_counter()
    ksp = PETSc.KSP().create(comm)
    ksp.setOperators(A)
    options = PETSc.Options()
    for key, value in PEER_OPTIONS[args.peer_pc].items():
        options[key] = value
    ksp.setFromOptions()
    w = A.createVecRight()
    ksp.setUp()
    comm.Barrier()
    set_up = time.perf_counter()
    ksp.solve(b, w)
    comm.Barrier()
    end = time.perf_counter()
    seconds = end - start
    uh = dolfinx.fem.Function(V)
    uh.x.array[: w.getLocalSize()] = w.array
    tip_value = None
    # The tip deflection: the z component at the tip face's centre, where a rank holds that vertex.
    at = np.where(np.all(np.isclose(coords, [1.0, 0.05, 0.05]), axis=1))[0]
    if len(at):
        tip_value = float(w.array[3 * at[0] + 2])
    tips = comm.gather(tip_value, root=0)
    if comm.rank == 0:
        tip_value = next(t for t in tips if t is not None)
        print(json.dumps({"bench": BENCH, "who": "dolfinx", "pc": args.peer_pc, "order": args.order,
                          "ranks": comm.size, "solve_s": round(seconds, 4),
                          "assemble_s": round(assembled - start, 4), "setup_s": round(set_up - assembled, 4),
                          "iterate_s": round(end - set_up, 4), "iterations": ksp.getIterationNumber(),
                          "converged": ksp.getConvergedReason() > 0, "tip": tip_value, "load": load}), flush=True)


def peer_name(pc, ranks):
    """The peer's figures' key: dolfinx_C with GAMG (the demo's preconditioner), dolfinx_boomeramg_C."""
    return f"dolfinx_{ranks}" if pc == "gamg" else f"dolfinx_{pc}_{ranks}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", choices=["ours", "dolfinx"])
    parser.add_argument("--mesh")
    parser.add_argument("--arrays")
    parser.add_argument("--tiny", action="store_true")
    parser.add_argument("--order", type=int, default=2)
    parser.add_argument("--k", type=int)
    parser.add_argument("--runs", type=int)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--ranks")
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--peer-pc", default="gamg", choices=["gamg", "boomeramg", "gamg,boomeramg"], help="the peer's preconditioners: gamg, boomeramg or both "
                        "(comma-separated)")
    args = parser.parse_args()
    if args.side == "ours":
        return ours(args)
    if args.side == "dolfinx":
        return peer(args)

    k = args.k or (1 if args.tiny else 16)
    runs = args.runs or (1 if args.tiny else 5)
    ranks = peer_ranks(args)
    why = skip_reason(args)
    if why:
        print(json.dumps({"bench": BENCH, "peer": "skipped", "reason": why}), flush=True)
    folder = tempfile.mkdtemp(prefix="ostrel-elasticity-bench-")
    try:
        path = write_mesh_for_both(folder, "beam", box_mesh((10 * k, k, k), (1.0, 0.1, 0.1), 1))
        unknowns = 3 * (args.order * 10 * k + 1) * (args.order * k + 1) ** 2
        figures, tips = {}, []
        for run in range(runs):  # the sides interleaved, run by run
            for c in [args.threads] if args.tiny else ranks:
                record = run_ours(BENCH, __file__, ["--mesh", path, "--order", str(args.order), "--threads",
                                                    str(c)], c)
                figures.setdefault(f"ours_{c}", []).append(record["solve_s"])
                tips.append(record["tip"])
                if not why:
                    for pc in args.peer_pc.split(","):
                        record = run_peer(BENCH, __file__, ["--arrays", folder, "--order", str(args.order),
                                                            "--peer-pc", pc], c)
                        figures.setdefault(peer_name(pc, c), []).append(record["solve_s"])
                        tips.append(record["tip"])
        if max(tips) - min(tips) > 1e-4 * max(abs(t) for t in tips):
            raise SystemExit(f"{BENCH}: the tip deflections differ: {tips}")
        medians = {side: statistics.median(values) for side, values in figures.items()}
        summary = {"bench": BENCH, "order": args.order, "k": k, "unknowns": unknowns, "runs": runs,
                   "threads": args.threads, "median_s": medians, "tip": tips[0], "load": load_average()}
        for c in ranks:
            for pc in args.peer_pc.split(","):
                if peer_name(pc, c) in medians and f"ours_{c}" in medians:
                    summary["ratio_ours_to_" + peer_name(pc, c)] = round(medians[f"ours_{c}"] /
                                                                         medians[peer_name(pc, c)], 3)
        print(json.dumps(summary), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
