"""The peak resident memory of the magnetic models' solves and reports next to DOLFINx's Nedelec (N1curl)
solve of the same mesh and order, each run in a fresh process and measured the same way.

The case is that of magnetics_bench.py: the unit cube of n x n x n cubes cut into six tetrahedra each, a
straight conductor along x carrying 1e6 A/m^2 through a coil (terminals on x = 0 and x = 1), an aluminium
plate under it (eddy currents; short of the walls), air elsewhere, n x A = 0 on the walls, the regularising mass 1e-5 nu A;
second-order elements unless --order says otherwise; the iterative solvers (AMS-PCG) to 1e-8.

Our cases (one process each, one thread):
  transient          the A model, one backward-Euler step of 1 ms, the stranded coil's current as its source
  transient+reports  the same step, then the coil's flux linkage, back-EMF, voltage and inductance reports
  steady             the A model's magnetostatic solve (SteadyRunner, no eddy currents in a static field)
  steady+inductance  the same solve, then the inductance report
  tomega             the T-Omega model, one step of 1 ms, the field applied on the walls instead of the coil
  harmonic           the time-harmonic A model at 50 Hz, the coil's current as its source
  harmonic+reports   the same solve, then the coil's flux linkage, voltage and impedance reports
  harmonic-direct, harmonic-direct+reports   the same with the model's direct solver (MUMPS), only by
                     name in --cases
The peer (DOLFINx under mpirun -n 1, one thread, SCOTCH_PTHREAD_NUMBER=1): curl-curl plus the plate's
sigma/dt and the regularising mass on N1curl of the same order, assembled, the Dirichlet walls eliminated,
CG with HYPRE's AMS (discrete gradient and, above the first order, the Nedelec interpolation) to 1e-8.

Each process reports its peak resident set (getrusage's ru_maxrss, the same figure /usr/bin/time -v
prints as its maximum resident set size) and its resident set once the modules are imported, before the
mesh is read; the summary gives, per case, the peak, the peak over the peer's, and the bytes per unknown of
what the solve added (peak less that base). Both sides run on one core: with more threads our large AMS
solves run on MPI worker processes (from 100,000 edges), whose memory this figure would not hold.
Unknowns: the Nedelec space's (edges and, above the first order, faces), the eliminated walls included, as
the peer counts them.

    PYTHONPATH=build/python:build/python/kit /usr/bin/python3 Python/bench/magnetic_memory_bench.py [--tiny]
        [--n N] [--order P] [--cases a,b,...] [--no-peer]

Default n = 20 (about 3e5 unknowns at order 2), every case but the direct ones. --tiny: n = 10 at the first
order, the transient case and the steady one with the inductance report, no peer (what CI runs).
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from magnetics_bench import CURRENT, DT, MU0, SIGMA, TURNS, case_mesh, edge_count  # noqa: E402
from peer_support import load_average, peer_missing, read_peer_mesh, run_json, write_gmsh22_binary  # noqa: E402

BENCH = "magnetic_memory_bench"
CASES = ["transient", "transient+reports", "steady", "steady+inductance", "tomega", "harmonic", "harmonic+reports"]
# Asked for by name only (--cases): the direct factorisation's memory grows faster than the unknowns.
DIRECT_CASES = ["harmonic-direct", "harmonic-direct+reports"]
FREQUENCY = 50.0


def attribute_of(centres):
    """1 the conductor, 2 the plate, 3 the air, by the cells' centres. The plate of magnetics_bench.py
    (0.1 < y < 0.9, 0.2 < z < 0.3) stops short of the walls here (0.1 < x < 0.9), so that the T-Omega
    model's conductor lies inside the mesh."""
    x, y, z = centres[:, 0], centres[:, 1], centres[:, 2]
    attributes = np.full(len(centres), 3, dtype=np.int64)
    attributes[(x > 0.1) & (x < 0.9) & (y > 0.1) & (y < 0.9) & (z > 0.2) & (z < 0.3)] = 2
    attributes[(y > 0.4) & (y < 0.6) & (z > 0.5) & (z < 0.7)] = 1
    return attributes


def memory_case_mesh(n):
    """The mesh of magnetics_bench.py with the plate of `attribute_of`."""
    vertices, cells, _, faces, face_attributes = case_mesh(n)
    return vertices, cells, attribute_of(vertices[cells].mean(axis=1)), faces, face_attributes


def resident_mb():
    """This process's resident set now (from /proc), in MB."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mb():
    """This process's peak resident set so far, in MB (ru_maxrss is in kB on Linux)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def face_count(cells):
    faces = np.concatenate([np.sort(np.delete(cells, omit, axis=1), axis=1) for omit in range(4)]).astype(np.int64)
    top = cells.max() + 1
    return int(len(np.unique((faces[:, 0] * top + faces[:, 1]) * top + faces[:, 2])))


def nedelec_unknowns(cells, order):
    """The unknowns of the order-`order` Nedelec space of the first kind on the tetrahedra `cells`."""
    unknowns = order * edge_count(cells)
    if order >= 2:
        unknowns += order * (order - 1) * face_count(cells)
    if order >= 3:
        unknowns += order * (order - 1) * (order - 2) // 2 * len(cells)
    return unknowns


def ours(args):
    import ostrel
    from ostrel import Bnd, CffExpressionVector, Simulation, Verbosity, Vol
    from ostrel.electromagnetics import coil

    base = resident_mb()
    case = args.case
    sim = Simulation.New("magnetic memory bench", mesh_path=args.mesh, verbosity_level=Verbosity.ERROR)
    manager = sim.get_model_manager()
    reports = {}

    def add_coil():
        coils = coil.ExcitationCoilModel()
        coils.add_coil_specification(coil.CoilSpecification(
            "conductor", 1 @ Vol, coil.CoilTopologyOpen(11 @ Bnd, 12 @ Bnd), coil.CoilTypeStranded(TURNS),
            coil.CoilExcitationCurrent(CURRENT + 0j if case.startswith("harmonic") else CURRENT)))
        manager.add_model(coils)
        return coils

    if case.startswith("harmonic"):
        from ostrel.electromagnetics import timeharmonicmagnetic as thm
        model = thm.TimeHarmonicMagneticModel(FREQUENCY, order=args.order)
        model.add_materials([
            thm.TimeHarmonicMagneticGeneralMaterial("conductor", 1 @ Vol, 1.0, 0.0, has_eddy_currents=False),
            thm.TimeHarmonicMagneticGeneralMaterial("plate", 2 @ Vol, 1.0, SIGMA),
            thm.TimeHarmonicMagneticGeneralMaterial("air", 3 @ Vol, 1.0, 0.0, has_eddy_currents=False)])
        model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("walls", [10, 11, 12] @ Bnd))
        model.get_solver().set_relative_tolerance(1e-8)
        model.get_solver().set_direct_solver("direct" in case)
        manager.add_model(model)
        coils = add_coil()
        sim.set_runner(ostrel.SteadyRunner(1))
        sim.run()
        if case.endswith("+reports"):
            Contribution = coil.ExcitationCoilVoltageReport.Contribution
            reports["flux_linkage"] = coil.MagneticFluxLinkageReport("psi", 0).evaluate()
            reports["voltage"] = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Total).evaluate()
            reports["impedance"] = coil.MagneticImpedanceReport("Z").evaluate().to_numpy()
    else:
        from ostrel.electromagnetics import timedomainmagnetic as tdm
        steady = case.startswith("steady")
        if case == "tomega":
            model = tdm.TimeDomainMagneticModel(formulation=tdm.Formulation.TOmega, order=args.order)
        else:
            model = tdm.TimeDomainMagneticModel(order=args.order)
        model.add_materials([
            tdm.TimeDomainMagneticGeneralMaterial("conductor", 1 @ Vol),
            tdm.TimeDomainMagneticGeneralMaterial("plate", 2 @ Vol, electric_conductivity=SIGMA),
            tdm.TimeDomainMagneticGeneralMaterial("air", 3 @ Vol)])
        if case == "tomega":
            model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition(
                "applied field", [10, 11, 12] @ Bnd, CffExpressionVector("[0, 0, 1e6 * {Time}]")))
        else:
            model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", [10, 11, 12] @ Bnd))
        model.get_solver().set_relative_tolerance(1e-8)
        manager.add_model(model)
        coils = None if case == "tomega" else add_coil()
        if steady:
            sim.set_runner(ostrel.SteadyRunner(1))
        else:
            ostrel.UnsteadyRunner(total_time=DT, time_step_size=DT, total_inner_iterations=1)
        sim.initialize()
        sim.run()
        if case in ("transient+reports", "steady+inductance"):
            if case == "transient+reports":
                Contribution = coil.ExcitationCoilVoltageReport.Contribution
                reports["flux_linkage"] = coil.MagneticFluxLinkageReport("psi", 0).evaluate()
                reports["back_emf"] = coil.BackElectromotiveForceReport("emf", 0).evaluate()
                reports["voltage"] = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Total).evaluate()
            reports["inductance"] = coil.MagneticInductanceReport("L").evaluate().to_numpy()
    peak = peak_mb()
    del coils, model, sim
    print(json.dumps({"bench": BENCH, "who": "ostrel", "case": case, "n": args.n, "order": args.order,
                      "base_mb": round(base, 1), "peak_mb": round(peak, 1),
                      "reports": {k: [[z.real, z.imag] for z in np.asarray(v, dtype=complex).ravel()] for k, v in reports.items()},
                      "load": load_average()}), flush=True)


def peer(args):
    import dolfinx
    import dolfinx.cpp
    import dolfinx.fem
    import dolfinx.fem.petsc
    import dolfinx.mesh
    import ufl
    from mpi4py import MPI
    from petsc4py import PETSc

    base = resident_mb()
    comm = MPI.COMM_WORLD
    p = args.order
    mesh = read_peer_mesh(args.arrays)
    V = dolfinx.fem.FunctionSpace(mesh, ("N1curl", p))
    Q = dolfinx.fem.FunctionSpace(mesh, ("DG", 0))
    cells = np.arange(mesh.topology.index_map(3).size_local + mesh.topology.index_map(3).num_ghosts, dtype=np.int32)
    kind = attribute_of(dolfinx.mesh.compute_midpoints(mesh, 3, cells))
    conductance = dolfinx.fem.Function(Q)
    conductance.x.array[:] = np.where(kind == 2, SIGMA / DT, 0.0)
    winding = dolfinx.fem.Function(Q)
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
    A = dolfinx.fem.petsc.assemble_matrix(a, bcs=[bc])
    A.assemble()
    b = dolfinx.fem.petsc.assemble_vector(L)
    dolfinx.fem.petsc.apply_lifting(b, [a], bcs=[[bc]])
    b.ghostUpdate(addv=PETSc.InsertMode.ADD, mode=PETSc.ScatterMode.REVERSE)
    dolfinx.fem.petsc.set_bc(b, [bc])
    W = dolfinx.fem.FunctionSpace(mesh, ("Lagrange", p))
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
    if p == 1:
        constants = []
        for k in range(3):
            c = dolfinx.fem.Function(V)
            c.interpolate(lambda x, k=k: np.vstack([np.full(x.shape[1], 1.0 if j == k else 0.0) for j in range(3)]))
            constants.append(c.vector)
        pc.setHYPRESetEdgeConstantVectors(*constants)
    else:
        Vec = dolfinx.fem.VectorFunctionSpace(mesh, ("Lagrange", p))
        Pi = dolfinx.cpp.fem.petsc.interpolation_matrix(Vec._cpp_object, V._cpp_object)
        Pi.assemble()
        # HYPRE's AMS above the first order takes the whole interpolation and its x, y and z parts (without
        # the parts its set-up fails); petsc4py's setHYPRESetInterpolations fails on them, so PETSc's own
        # function is called.
        rows = PETSc.IS().createStride(Pi.getOwnershipRange()[1] - Pi.getOwnershipRange()[0],
                                       Pi.getOwnershipRange()[0], 1)
        first, last = Pi.getOwnershipRangeColumn()
        parts = [Pi.createSubMatrix(rows, PETSc.IS().createStride((last - first) // 3, first + k, 3)) for k in range(3)]
        import ctypes
        interpolations = ctypes.CDLL(None).PCHYPRESetInterpolations
        interpolations.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                   ctypes.c_void_p]
        if np.dtype(PETSc.IntType).itemsize != 4 or interpolations(pc.handle, 3, None, None, Pi.handle,
                                                            (ctypes.c_void_p * 3)(*[m.handle for m in parts])):
            raise SystemExit(f"{BENCH}: PCHYPRESetInterpolations failed")
    ksp.setFromOptions()
    uh = dolfinx.fem.Function(V)
    ksp.solve(b, uh.vector)
    unknowns = V.dofmap.index_map.size_global * V.dofmap.index_map_bs
    peak = peak_mb()
    if comm.rank == 0:
        print(json.dumps({"bench": BENCH, "who": "dolfinx", "case": "N1curl solve", "n": args.n, "order": p,
                          "unknowns": unknowns, "iterations": ksp.getIterationNumber(),
                          "converged": ksp.getConvergedReason() > 0, "base_mb": round(base, 1),
                          "peak_mb": round(peak, 1), "load": load_average()}), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", choices=["ours", "dolfinx"])
    parser.add_argument("--case", choices=CASES + DIRECT_CASES)
    parser.add_argument("--mesh")
    parser.add_argument("--arrays")
    parser.add_argument("--tiny", action="store_true")
    parser.add_argument("--n", type=int)
    parser.add_argument("--order", type=int)
    parser.add_argument("--cases")
    parser.add_argument("--no-peer", action="store_true")
    args = parser.parse_args()
    if args.side == "ours":
        return ours(args)
    if args.side == "dolfinx":
        return peer(args)

    args.n = args.n or (10 if args.tiny else 20)
    args.order = args.order or (1 if args.tiny else 2)
    if args.n < 10 or args.n % 10:
        raise SystemExit(f"{BENCH}: --n must be a multiple of 10 (the regions lie on the grid), got {args.n}")
    cases = args.cases.split(",") if args.cases else (["transient", "steady+inductance"] if args.tiny else CASES)
    unknown = [c for c in cases if c not in CASES + DIRECT_CASES]
    if unknown:
        raise SystemExit(f"{BENCH}: unknown case(s) {unknown}; the cases are {CASES + DIRECT_CASES}")
    why = "--tiny" if args.tiny else ("--no-peer" if args.no_peer else peer_missing())
    if why:
        print(json.dumps({"bench": BENCH, "peer": "skipped", "reason": why}), flush=True)
    folder = tempfile.mkdtemp(prefix="ostrel-magnetic-memory-bench-")
    try:
        mesh = memory_case_mesh(args.n)
        path = os.path.join(folder, "case.msh")
        write_gmsh22_binary(path, *mesh)
        np.save(os.path.join(folder, "vertices.npy"), mesh[0])
        np.save(os.path.join(folder, "cells.npy"), mesh[1])
        unknowns = nedelec_unknowns(mesh[1], args.order)
        common = ["--n", str(args.n), "--order", str(args.order)]
        single = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
        peer_record = None
        if not why:
            command = ["mpirun"] + (["--allow-run-as-root"] if os.geteuid() == 0 else [])
            command += ["--oversubscribe", "--bind-to", "none", "-n", "1", "/usr/bin/python3", __file__, "--side",
                        "dolfinx", "--arrays", folder, *common]
            peer_record = run_json(BENCH, command, {**single, "SCOTCH_PTHREAD_NUMBER": "1"})
            if peer_record["unknowns"] != unknowns or not peer_record["converged"]:
                raise SystemExit(f"{BENCH}: the peer's solve ({peer_record}) is not the case of {unknowns} unknowns")
        for case in cases:
            record = run_json(BENCH, [sys.executable, __file__, "--side", "ours", "--case", case, "--mesh", path,
                                      *common], single)
            summary = {"bench": BENCH, "summary": case, "n": args.n, "order": args.order, "unknowns": unknowns,
                       "peak_mb": record["peak_mb"],
                       "bytes_per_unknown": round((record["peak_mb"] - record["base_mb"]) * 2**20 / unknowns)}
            if peer_record:
                summary["dolfinx_peak_mb"] = peer_record["peak_mb"]
                summary["dolfinx_bytes_per_unknown"] = round(
                    (peer_record["peak_mb"] - peer_record["base_mb"]) * 2**20 / unknowns)
                summary["ours_over_dolfinx"] = round(record["peak_mb"] / peer_record["peak_mb"], 3)
            summary["load"] = load_average()
            print(json.dumps(summary), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
