"""The peer of report_export_bench: DOLFINx on the bench's mesh (vertices.bin, cells.bin in --dir), the
same P1 potential interpolated at the vertices, its energy ½ε∫|∇φ|² by assemble_scalar and the field
written by XDMFFile (write_mesh, then write_function). One JSON line per run and stage on rank 0, with the
wall seconds (the slowest rank), the processor seconds (all ranks), the load average and the result."""

import argparse
import json
import os
import time

import numpy as np
import ufl
from mpi4py import MPI

import dolfinx
import dolfinx.fem
import dolfinx.io
import dolfinx.mesh


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--epsilon", type=float, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--expect", type=float, default=None)
    args = parser.parse_args()
    comm = MPI.COMM_WORLD
    rank = comm.rank

    if rank == 0:
        x = np.fromfile(os.path.join(args.dir, "vertices.bin"), dtype=np.float64).reshape(-1, 3)
        cells = np.fromfile(os.path.join(args.dir, "cells.bin"), dtype=np.int64).reshape(-1, 4)
    else:
        x = np.zeros((0, 3), dtype=np.float64)
        cells = np.zeros((0, 4), dtype=np.int64)
    domain = ufl.Mesh(ufl.VectorElement("Lagrange", ufl.tetrahedron, 1))
    mesh = dolfinx.mesh.create_mesh(comm, cells, x, domain)
    del x, cells
    V = dolfinx.fem.FunctionSpace(mesh, ("Lagrange", 1))
    u = dolfinx.fem.Function(V)
    u.name = "phi"  # a name the form compiler can use as an identifier
    u.interpolate(lambda p: p[0] + 0.25 * np.sin(np.pi * p[1]) * np.sin(np.pi * p[2]))
    form = dolfinx.fem.form(0.5 * args.epsilon * ufl.inner(ufl.grad(u), ufl.grad(u)) * ufl.dx)
    cells_total = comm.allreduce(mesh.topology.index_map(3).size_local, op=MPI.SUM)

    def run(stage, body):
        result = None
        for r in range(args.runs):
            load = list(os.getloadavg())
            comm.Barrier()
            cpu = time.process_time()
            start = time.perf_counter()
            result = body()
            comm.Barrier()
            wall = comm.allreduce(time.perf_counter() - start, op=MPI.MAX)
            cpu = comm.allreduce(time.process_time() - cpu, op=MPI.SUM)
            if rank == 0:
                line = {"side": "dolfinx", "stage": stage, "ranks": comm.size, "run": r, "elements": cells_total,
                        "wall_s": wall, "cpu_s": cpu, "load_before": load, "load_after": list(os.getloadavg()),
                        "result": result}
                print(json.dumps(line), flush=True)
        return result

    energy = run("peer_energy", lambda: comm.allreduce(dolfinx.fem.assemble_scalar(form), op=MPI.SUM))
    if rank == 0 and args.expect:  # an energy to compare with (never zero: ε > 0 and φ not constant)
        difference = abs(energy - args.expect) / abs(args.expect)
        print(json.dumps({"side": "dolfinx", "ranks": comm.size, "energy": energy, "ostrel_energy": args.expect,
                          "relative_difference": difference, "agree_1e-8": difference < 1e-8}), flush=True)

    path = os.path.join(args.dir, f"peer_{comm.size}.xdmf")

    def write_all():
        with dolfinx.io.XDMFFile(comm, path, "w") as f:
            f.write_mesh(mesh)
            f.write_function(u)
        return 0

    run("peer_export", write_all)
    with dolfinx.io.XDMFFile(comm, path, "w") as f:
        f.write_mesh(mesh)

        stamps = iter(range(args.runs))

        def write_function():
            f.write_function(u, float(next(stamps)))  # one time stamp per write: HDF5 refuses a second
            return 0

        run("peer_write_function", write_function)


if __name__ == "__main__":
    main()
