"""The whole electrostatics job of electrostatics_job.cpp done by the peer, DOLFINx (Debian's
python3-dolfinx), under mpirun: the plate capacitor read from the same binary Gmsh 2.2 file, the
potential of the given order with 0 and 1 on the plates x = 0 and x = 1, the Poisson matrix and the
lifted right-hand side, PETSc's conjugate gradients from the plates' values (natural norm, relative
tolerance 1e-8: the stopping rule of ours, which solves for the correction to them) preconditioned by BoomerAMG with the HMIS options of DOLFINx's demos, the
charge 2W/V from the volume integral of the energy density, and one export of the potential.

    mpirun -n R python3 electrostatics_job_peer.py MESH ORDER OUTDIR EPSILON0

Prints one JSON object per stage (wall seconds on rank 0 between barriers, processor seconds summed
over the ranks) and one with the answer (charge, iterations, unknowns)."""
import json
import os
import sys
import time

import numpy as np
from mpi4py import MPI

comm = MPI.COMM_WORLD
rank = comm.rank


def emit(record):
    if rank == 0:
        print(json.dumps(record), flush=True)


def stage(name, order, work):
    comm.Barrier()
    cpu0 = time.process_time()
    wall0 = time.perf_counter()
    result = work()
    comm.Barrier()
    wall = time.perf_counter() - wall0
    cpu = comm.allreduce(time.process_time() - cpu0, op=MPI.SUM)
    emit({"bench": "electrostatics_job", "who": "dolfinx", "ranks": comm.size, "order": order,
          "stage": name, "seconds": round(wall, 4), "cpu_seconds": round(cpu, 4)})
    return result


def read_gmsh22_binary(path, part=0, parts=1):
    """This rank's share of the vertices and tetrahedra of a binary Gmsh 2.2 file (every other element
    type is skipped): of n vertices the rows [part·n/parts, (part+1)·n/parts), as DOLFINx takes a
    distributed geometry, and the same share of the tetrahedra, by vertex row. The file is mapped, so
    the ranks share one copy of it in the page cache."""
    data = np.memmap(path, dtype=np.uint8, mode="r")

    def find(token, start=0):
        at = start
        while True:  # search in windows: the markers sit between the binary blocks
            window = bytes(data[at:at + (1 << 24) + len(token)])
            k = window.find(token)
            if k >= 0:
                return at + k
            if at + (1 << 24) >= data.size:
                raise ValueError(f"{path}: no {token!r}")
            at += 1 << 24

    def line(at):
        end = find(b"\n", at)
        return bytes(data[at:end]), end + 1

    head = find(b"$MeshFormat\n") + len(b"$MeshFormat\n")
    fields, _ = line(head)
    version, filetype, size = fields.split()
    if version != b"2.2" or filetype != b"1" or size != b"8":
        raise ValueError(f"{path}: expected a binary Gmsh 2.2 file, found {version} {filetype} {size}")
    text, at = line(find(b"$Nodes\n") + len(b"$Nodes\n"))
    count = int(text)
    node = np.dtype([("tag", "<i4"), ("x", "<f8", (3,))])
    nodes = np.frombuffer(data, dtype=node, count=count, offset=at)
    index = np.full(int(nodes["tag"].max()) + 1, -1, dtype=np.int64)
    index[nodes["tag"]] = np.arange(count)
    first, last = count * part // parts, count * (part + 1) // parts
    x = np.ascontiguousarray(nodes["x"][first:last])
    text, at = line(find(b"$Elements\n", at + count * node.itemsize) + len(b"$Elements\n"))
    remaining = int(text)
    vertices = {1: 2, 2: 3, 3: 4, 4: 4, 5: 8, 15: 1}
    blocks = []
    while remaining > 0:
        kind, n, tags = np.frombuffer(data, dtype="<i4", count=3, offset=at)
        at += 12
        width = 1 + int(tags) + vertices[int(kind)]
        if kind == 4:
            blocks.append((at, int(n), width, int(tags)))
        at += 4 * int(n) * width
        remaining -= int(n)
    total = sum(n for _, n, _, _ in blocks)
    lo, hi = total * part // parts, total * (part + 1) // parts
    tets, seen = [], 0
    for at, n, width, tags in blocks:
        a, b = max(lo - seen, 0), min(hi - seen, n)
        if a < b:
            block = np.frombuffer(data, dtype="<i4", count=(b - a) * width, offset=at + 4 * a * width)
            tets.append(index[block.reshape(b - a, width)[:, 1 + tags:]])
        seen += n
    cells = np.concatenate(tets) if tets else np.zeros((0, 4), dtype=np.int64)
    return x, cells.astype(np.int64)


def main():
    import logging
    logging.disable(logging.INFO)
    path, order, out, epsilon0 = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    import dolfinx.fem
    import dolfinx.io
    import dolfinx.mesh
    import ufl
    from dolfinx.fem.petsc import apply_lifting, assemble_matrix, assemble_vector, set_bc
    from petsc4py import PETSc

    def read():
        # Every rank reads its own share of the file, as DOLFINx's parallel readers do; the job has
        # cell integrals only, so the mesh needs no ghost cells.
        x, cells = read_gmsh22_binary(path, rank, comm.size)
        domain = ufl.Mesh(ufl.VectorElement("Lagrange", ufl.tetrahedron, 1))
        return dolfinx.mesh.create_mesh(comm, cells, x, domain, ghost_mode=dolfinx.mesh.GhostMode.none)

    mesh = stage("mesh", order, read)

    def setup():
        V = dolfinx.fem.FunctionSpace(mesh, ("Lagrange", order))
        ground = dolfinx.fem.locate_dofs_geometrical(V, lambda p: np.isclose(p[0], 0.0))
        electrode = dolfinx.fem.locate_dofs_geometrical(V, lambda p: np.isclose(p[0], 1.0))
        bcs = [dolfinx.fem.dirichletbc(PETSc.ScalarType(0.0), ground, V),
               dolfinx.fem.dirichletbc(PETSc.ScalarType(1.0), electrode, V)]
        u, v = ufl.TrialFunction(V), ufl.TestFunction(V)
        eps = dolfinx.fem.Constant(mesh, PETSc.ScalarType(epsilon0))
        zero = dolfinx.fem.Constant(mesh, PETSc.ScalarType(0.0))
        # The operator with unit permittivity: ε0 scales the solution not at all, while a matrix of
        # entries ~1e-11 next to the unit diagonal of the plates' rows would make the stopping test
        # measure the plates' rows alone. The charge takes ε0.
        a = dolfinx.fem.form(ufl.inner(ufl.grad(u), ufl.grad(v)) * ufl.dx)
        L = dolfinx.fem.form(zero * v * ufl.dx)
        return V, bcs, a, L, eps

    V, bcs, a, L, eps = stage("initialize", order, setup)

    def assemble():
        A = assemble_matrix(a, bcs=bcs)
        A.assemble()
        b = assemble_vector(L)
        apply_lifting(b, [a], bcs=[bcs])
        b.ghostUpdate(addv=PETSc.InsertMode.ADD, mode=PETSc.ScatterMode.REVERSE)
        set_bc(b, bcs)
        return A, b

    A, b = stage("assemble", order, assemble)

    phi = dolfinx.fem.Function(V)

    def solve():
        ksp = PETSc.KSP().create(comm)
        ksp.setOptionsPrefix("peer_")
        options = PETSc.Options()
        for key, value in {"ksp_type": "cg", "ksp_norm_type": "natural", "ksp_rtol": 1e-8,
                           "ksp_atol": 0.0, "ksp_max_it": 200, "pc_type": "hypre",
                           "pc_hypre_type": "boomeramg", "pc_hypre_boomeramg_coarsen_type": "HMIS",
                           "pc_hypre_boomeramg_interp_type": "ext+i",
                           "pc_hypre_boomeramg_agg_nl": 4, "pc_hypre_boomeramg_agg_num_paths": 2,
                           "pc_hypre_boomeramg_strong_threshold": 0.5}.items():
            options["peer_" + key] = value
        ksp.setOperators(A)
        ksp.setFromOptions()
        # From the plates' values, as ours solves for the correction to them: the first residual is
        # then the interior's alone, and the relative tolerance means the same on both sides.
        set_bc(phi.vector, bcs)
        ksp.setInitialGuessNonzero(True)
        ksp.setUp()
        ksp.solve(b, phi.vector)
        phi.x.scatter_forward()
        if ksp.getConvergedReason() <= 0:
            raise RuntimeError(f"the peer's solve did not converge (reason {ksp.getConvergedReason()})")
        return ksp.getIterationNumber()

    iterations = stage("solve", order, solve)

    def charge():
        energy = dolfinx.fem.form(0.5 * eps * ufl.inner(ufl.grad(phi), ufl.grad(phi)) * ufl.dx)
        return comm.allreduce(dolfinx.fem.assemble_scalar(energy), op=MPI.SUM) * 2.0

    q = stage("charge", order, charge)

    def export():
        os.makedirs(out, exist_ok=True)
        if order == 1:
            with dolfinx.io.XDMFFile(comm, os.path.join(out, "phi.xdmf"), "w") as f:
                f.write_mesh(mesh)
                f.write_function(phi)
        else:  # XDMF takes only fields of the mesh's degree
            with dolfinx.io.VTKFile(comm, os.path.join(out, "phi.pvd"), "w") as f:
                f.write_function(phi)

    stage("export", order, export)
    unknowns = V.dofmap.index_map.size_global
    emit({"bench": "electrostatics_job", "who": "dolfinx", "ranks": comm.size, "order": order,
          "answer": True, "charge": q, "iterations": iterations, "unknowns": unknowns})


if __name__ == "__main__":
    main()
