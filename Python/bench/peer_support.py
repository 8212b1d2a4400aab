"""What the Python benches that measure ostrel next to DOLFINx (Debian's python3-dolfinx) share: the box
meshes both sides read, the Gmsh file and the arrays they are handed as, the load average reported beside
each figure, the child processes each run is measured in (ours on the threads, the peer under mpirun with
one thread per rank) and the check that the peer can run at all.

The peer is run fairly: OMP_NUM_THREADS=1 and SCOTCH_PTHREAD_NUMBER=1 in every rank (without the latter its
partitioner leaves a spinning thread per core in every rank), ranks not bound, oversubscription allowed.
"""
import json
import os
import shutil
import subprocess
import sys

import numpy as np

# The environment of every rank of the peer.
PEER_ENVIRONMENT = {"OMP_NUM_THREADS": "1", "SCOTCH_PTHREAD_NUMBER": "1"}


def box_mesh(counts, sizes, bodies):
    """The box [0, sx] x [0, sy] x [0, sz] of nx x ny x nz cubes cut into six tetrahedra each: vertices,
    tetrahedra (positively oriented) with their attributes (1 to `bodies`, equal slices along x) and the
    triangles of the end faces x = 0 (attribute 11) and x = sx (12)."""
    nx, ny, nz = counts
    axes = [np.linspace(0.0, size, count + 1) for count, size in zip(counts, sizes)]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    vertices = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)

    def vid(i, j, k):
        return (i * (ny + 1) + j) * (nz + 1) + k

    i, j, k = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
    i, j, k = i.ravel(), j.ravel(), k.ravel()
    corner = [vid(i + (c >> 2 & 1), j + (c >> 1 & 1), k + (c & 1)) for c in range(8)]
    steps = [4, 2, 1]  # the corner bit of x, y, z
    tets = []
    for a in range(3):  # Kuhn's six tetrahedra along the diagonal from corner 0 to corner 7
        for b in range(3):
            if a != b:
                tets.append(np.stack([corner[0], corner[steps[a]], corner[steps[a] + steps[b]], corner[7]], axis=1))
    cells = np.concatenate(tets).astype(np.int64)
    p = vertices[cells]
    volume = np.einsum("ij,ij->i", np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), p[:, 3] - p[:, 0])
    flip = volume < 0
    cells[flip, 1], cells[flip, 2] = cells[flip, 2].copy(), cells[flip, 1].copy()
    centre = vertices[cells].mean(axis=1)[:, 0] / sizes[0]
    attributes = 1 + np.minimum((centre * bodies).astype(np.int64), bodies - 1)
    faces, face_attributes = [], []
    for plate, attribute in ((0.0, 11), (sizes[0], 12)):
        for omit in range(4):
            face = np.delete(cells, omit, axis=1)
            on = np.all(vertices[face][:, :, 0] == plate, axis=1)
            faces.append(face[on])
            face_attributes.append(np.full(int(on.sum()), attribute, dtype=np.int64))
    return vertices, cells, attributes, np.concatenate(faces), np.concatenate(face_attributes)


def write_gmsh22_binary(path, vertices, cells, attributes, faces, face_attributes):
    """The mesh of `box_mesh` as a binary Gmsh 2.2 file (triangles, then tetrahedra)."""
    with open(path, "wb") as f:
        f.write(b"$MeshFormat\n2.2 1 8\n")
        f.write(np.array([1], dtype="<i4").tobytes())
        f.write(b"\n$EndMeshFormat\n$Nodes\n%d\n" % len(vertices))
        node = np.zeros(len(vertices), dtype=[("tag", "<i4"), ("x", "<f8", (3,))])
        node["tag"] = np.arange(1, len(vertices) + 1)
        node["x"] = vertices
        f.write(node.tobytes())
        f.write(b"\n$EndNodes\n$Elements\n%d\n" % (len(faces) + len(cells)))
        tag = 1
        for kind, nodes, attr in ((2, faces, face_attributes), (4, cells, attributes)):
            f.write(np.array([kind, len(nodes), 2], dtype="<i4").tobytes())
            block = np.empty((len(nodes), 3 + nodes.shape[1]), dtype="<i4")
            block[:, 0] = np.arange(tag, tag + len(nodes))
            block[:, 1] = attr
            block[:, 2] = attr
            block[:, 3:] = nodes + 1
            f.write(block.tobytes())
            tag += len(nodes)
        f.write(b"\n$EndElements\n")


def write_mesh_for_both(folder, name, mesh):
    """Writes the mesh once for each side: `name`.msh for ours, vertices.npy and cells.npy (read by
    `read_peer_mesh`) for the peer. Returns the Gmsh file's path."""
    path = os.path.join(folder, name + ".msh")
    write_gmsh22_binary(path, *mesh)
    np.save(os.path.join(folder, "vertices.npy"), mesh[0])
    np.save(os.path.join(folder, "cells.npy"), mesh[1])
    return path


def read_peer_mesh(folder, order=1):
    """In a peer rank: the tetrahedral DOLFINx mesh of the arrays `write_mesh_for_both` left in `folder`,
    read on rank 0 and distributed by DOLFINx."""
    import dolfinx.mesh
    import ufl
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    if comm.rank == 0:
        x = np.load(os.path.join(folder, "vertices.npy"))
        cells = np.load(os.path.join(folder, "cells.npy"))
    else:
        x, cells = np.zeros((0, 3)), np.zeros((0, 4), dtype=np.int64)
    return dolfinx.mesh.create_mesh(comm, cells, x, ufl.Mesh(ufl.VectorElement("Lagrange", ufl.tetrahedron, order)))


def assemble_peer_system(a, L, bc):
    """In a peer rank: DOLFINx's matrix and right-hand side of the forms `a`, `L` with the Dirichlet
    condition `bc` applied (lifted, ghosts summed, values set), as its demos assemble them."""
    import dolfinx.fem.petsc
    from petsc4py import PETSc

    A = dolfinx.fem.petsc.assemble_matrix(a, bcs=[bc])
    A.assemble()
    b = dolfinx.fem.petsc.assemble_vector(L)
    dolfinx.fem.petsc.apply_lifting(b, [a], bcs=[[bc]])
    b.ghostUpdate(addv=PETSc.InsertMode.ADD, mode=PETSc.ScatterMode.REVERSE)
    dolfinx.fem.petsc.set_bc(b, [bc])
    return A, b


def load_average():
    """The one-minute load average, reported beside every figure."""
    return round(os.getloadavg()[0], 2)


def run_json(bench, command, env):
    """Runs one measurement in a child process with `env` added to ours; prints and returns the last JSON
    line it printed. A child that fails or prints none stops the bench, its output shown."""
    done = subprocess.run(command, env={**os.environ, **env}, capture_output=True, text=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(f"{bench}: {' '.join(command[:4])} ... failed (exit code {done.returncode})")
    print(lines[-1], flush=True)
    return json.loads(lines[-1])


def run_ours(bench, script, arguments, threads):
    """One run of our side: `script --side ours ...` in a fresh process on `threads` OpenMP threads."""
    return run_json(bench, [sys.executable, script, "--side", "ours", *arguments], {"OMP_NUM_THREADS": str(threads)})


def run_peer(bench, script, arguments, ranks):
    """One run of the peer: `script --side dolfinx ...` under mpirun on `ranks` ranks, one thread each."""
    command = ["mpirun"] + (["--allow-run-as-root"] if os.geteuid() == 0 else [])
    command += ["--oversubscribe", "--bind-to", "none", "-n", str(ranks), "/usr/bin/python3", script,
                "--side", "dolfinx", *arguments]
    return run_json(bench, command, PEER_ENVIRONMENT)


def peer_missing():
    """Why the peer cannot run here, or None when it can."""
    if not shutil.which("mpirun"):
        return "mpirun (Debian's OpenMPI) is not installed"
    check = subprocess.run(["/usr/bin/python3", "-c", "import dolfinx, mpi4py"], capture_output=True)
    return None if check.returncode == 0 else "python3-dolfinx is not installed (import dolfinx failed)"


def skip_reason(args):
    """Why this run measures no peer (--tiny, --no-peer, or the peer missing), or None."""
    return "--tiny" if args.tiny else ("--no-peer" if args.no_peer else peer_missing())


def peer_ranks(args):
    """The peer's rank counts: --ranks, or 1 and as many as our threads."""
    return [int(r) for r in args.ranks.split(",")] if args.ranks else sorted({1, args.threads})
