"""What a script pays for its first field export: `Simulation.get_field_exporter()` and the first
`save()` of the solved electrostatic potential, next to DOLFINx (Debian's python3-dolfinx) writing the
same field of the same order on the same mesh (XDMF at order 1; VTK at order 2, which XDMF does not take
on a first-order mesh), measured in the same run.

Mesh: the unit cube of n³ cubes cut into six tetrahedra each, three bodies (volume attributes 1, 2, 3 for
the thirds along x, so the exporter has three bodies to cut), plates x = 0 (11) and x = 1 (12); written
once as binary Gmsh 2.2 for ours and as arrays for the peer. Ours: each run a fresh process on all
threads that loads the mesh, solves the potential of the plate capacitor (untimed) and times the
exporter's creation plus its first save, then a second save. The peer: each run `mpirun -n R` with one
thread per rank (OMP_NUM_THREADS=1, SCOTCH_PTHREAD_NUMBER=1), on 1 rank and on R ranks, timing
write_mesh + write_function (XDMF) or write_function (VTK) between barriers.

    PYTHONPATH=build/python /usr/bin/python3 Python/bench/export_bench.py [--tiny] [--order 1,2]
        [--n N] [--runs R] [--threads T] [--ranks 1,R] [--no-peer]

Default: orders 1 and 2 at about 1e6 unknowns (n = 99 at order 1, 49 at order 2), five runs, ours on
all the cores this process may use, the peer on 1 and as many ranks. --tiny: n = 4, one run, no peer
(what CI runs). Output: one JSON line per run and side, then per order the medians and their ratio
(ours / peer on as many ranks as our threads), with the load average beside each figure.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

BENCH = "export_bench"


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


def load_average():
    return round(os.getloadavg()[0], 2)


def ours(args):
    """One run of our side in this process."""
    import ostrel
    from ostrel import Bnd, Simulation, Verbosity, Vol
    from ostrel.electromagnetics import electrostatics as es

    sim = Simulation.New("export bench", mesh_path=args.mesh, verbosity_level=Verbosity.ERROR)
    model = es.ElectrostaticsModel(order=args.order)
    model.add_materials([es.ElectrostaticMaterial("air", [1, 2, 3] @ Vol)])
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
    exporter.save(args.order)
    first = time.perf_counter() - start
    start = time.perf_counter()
    exporter.save(args.order)
    second = time.perf_counter() - start
    print(json.dumps({"bench": BENCH, "who": "ostrel", "order": args.order, "threads": args.threads,
                      "get_field_exporter_s": round(made, 4), "exporter_and_first_save_s": round(first, 4),
                      "second_save_s": round(second, 4), "load": load}), flush=True)


def peer(args):
    """One run of DOLFINx's write under mpirun."""
    import dolfinx
    import dolfinx.fem
    import dolfinx.io
    import dolfinx.mesh
    import ufl
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    if comm.rank == 0:
        x = np.load(os.path.join(args.arrays, "vertices.npy"))
        cells = np.load(os.path.join(args.arrays, "cells.npy"))
    else:
        x = np.zeros((0, 3))
        cells = np.zeros((0, 4), dtype=np.int64)
    mesh = dolfinx.mesh.create_mesh(comm, cells, x, ufl.Mesh(ufl.VectorElement("Lagrange", ufl.tetrahedron, 1)))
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


def run_json(command, env):
    done = subprocess.run(command, env={**os.environ, **env}, capture_output=True, text=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(f"{BENCH}: {' '.join(command[:4])} ... failed")
    print(lines[-1], flush=True)
    return json.loads(lines[-1])


def peer_missing():
    if not shutil.which("mpirun"):
        return "mpirun (Debian's OpenMPI) is not installed"
    check = subprocess.run(["/usr/bin/python3", "-c", "import dolfinx, mpi4py"], capture_output=True)
    return None if check.returncode == 0 else "python3-dolfinx is not installed (import dolfinx failed)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", choices=["ours", "dolfinx"])
    parser.add_argument("--mesh")
    parser.add_argument("--arrays")
    parser.add_argument("--out")
    parser.add_argument("--tiny", action="store_true")
    parser.add_argument("--order", default="1,2")
    parser.add_argument("--n", type=int)
    parser.add_argument("--runs", type=int)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--ranks")
    parser.add_argument("--no-peer", action="store_true")
    args = parser.parse_args()
    if args.side == "ours":
        args.order = int(args.order)
        return ours(args)
    if args.side == "dolfinx":
        args.order = int(args.order)
        return peer(args)

    runs = args.runs or (1 if args.tiny else 5)
    ranks = [int(r) for r in args.ranks.split(",")] if args.ranks else sorted({1, args.threads})
    why = "--tiny" if args.tiny else ("--no-peer" if args.no_peer else peer_missing())
    if why:
        print(json.dumps({"bench": BENCH, "peer": "skipped", "reason": why}), flush=True)
    folder = tempfile.mkdtemp(prefix="ostrel-export-bench-")
    try:
        for order in [int(o) for o in args.order.split(",")]:
            n = args.n or (4 if args.tiny else (99 if order == 1 else 49))
            mesh = box_mesh((n, n, n), (1.0, 1.0, 1.0), 3)
            path = os.path.join(folder, f"cube{n}.msh")
            write_gmsh22_binary(path, *mesh)
            np.save(os.path.join(folder, "vertices.npy"), mesh[0])
            np.save(os.path.join(folder, "cells.npy"), mesh[1])
            unknowns = (order * n + 1) ** 3
            del mesh
            figures = {}
            for run in range(runs):  # the sides interleaved, run by run
                out = os.path.join(folder, "out")
                shutil.rmtree(out, ignore_errors=True)
                record = run_json([sys.executable, __file__, "--side", "ours", "--mesh", path, "--order",
                                   str(order), "--out", out, "--threads", str(args.threads)],
                                  {"OMP_NUM_THREADS": str(args.threads)})
                figures.setdefault("ours", []).append(record["exporter_and_first_save_s"])
                if why:
                    continue
                for r in ranks:
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    command = ["mpirun"] + (["--allow-run-as-root"] if os.geteuid() == 0 else [])
                    command += ["--oversubscribe", "--bind-to", "none", "-n", str(r), "/usr/bin/python3",
                                __file__, "--side", "dolfinx", "--arrays", folder, "--order", str(order),
                                "--out", out]
                    record = run_json(command, {"OMP_NUM_THREADS": "1", "SCOTCH_PTHREAD_NUMBER": "1"})
                    figures.setdefault(f"dolfinx_{r}", []).append(record["write_s"])
            medians = {side: statistics.median(values) for side, values in figures.items()}
            summary = {"bench": BENCH, "order": order, "n": n, "unknowns": unknowns, "runs": runs,
                       "threads": args.threads, "median_s": medians, "load": load_average()}
            peer_key = f"dolfinx_{args.threads}"
            if peer_key in medians:
                summary["ratio_ours_to_dolfinx_same_cores"] = round(medians["ours"] / medians[peer_key], 3)
            print(json.dumps(summary), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
