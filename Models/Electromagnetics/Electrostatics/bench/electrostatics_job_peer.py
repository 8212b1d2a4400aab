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


def read_gmsh22_binary(path):
    """Vertices and tetrahedra of a binary Gmsh 2.2 file (every other element type is skipped)."""
    with open(path, "rb") as f:
        data = f.read()
    head = data.index(b"$MeshFormat\n") + len(b"$MeshFormat\n")
    version, filetype, size = data[head:data.index(b"\n", head)].split()
    if version != b"2.2" or filetype != b"1" or size != b"8":
        raise ValueError(f"{path}: expected a binary Gmsh 2.2 file, found {version} {filetype} {size}")
    at = data.index(b"$Nodes\n") + len(b"$Nodes\n")
    end = data.index(b"\n", at)
    count = int(data[at:end])
    node = np.dtype([("tag", "<i4"), ("x", "<f8", (3,))])
    nodes = np.frombuffer(data, dtype=node, count=count, offset=end + 1)
    index = np.full(int(nodes["tag"].max()) + 1, -1, dtype=np.int64)
    index[nodes["tag"]] = np.arange(count)
    at = data.index(b"$Elements\n") + len(b"$Elements\n")
    end = data.index(b"\n", at)
    remaining = int(data[at:end])
    at = end + 1
    vertices = {1: 2, 2: 3, 3: 4, 4: 4, 5: 8, 15: 1}
    tets = []
    while remaining > 0:
        kind, n, tags = np.frombuffer(data, dtype="<i4", count=3, offset=at)
        at += 12
        width = 1 + int(tags) + vertices[int(kind)]
        block = np.frombuffer(data, dtype="<i4", count=int(n) * width, offset=at).reshape(int(n), width)
        at += 4 * int(n) * width
        if kind == 4:
            tets.append(index[block[:, 1 + int(tags):]])
        remaining -= int(n)
    return np.ascontiguousarray(nodes["x"]), np.concatenate(tets).astype(np.int64)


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
        if rank == 0:
            x, cells = read_gmsh22_binary(path)
        else:
            x, cells = np.zeros((0, 3)), np.zeros((0, 4), dtype=np.int64)
        domain = ufl.Mesh(ufl.VectorElement("Lagrange", ufl.tetrahedron, 1))
        return dolfinx.mesh.create_mesh(comm, cells, x, domain)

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
