"""Shared fixtures of the Python tests.

The modules are imported from the build tree (PYTHONPATH=build/python, set by ctest).  A run
that collects no test is a failure, not pytest's quiet "no tests" status.
"""
import os
import subprocess
import sys

import pytest


def pytest_sessionfinish(session, exitstatus):
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def run_python(code, *, env_extra=None):
    """Runs `code` in a fresh interpreter with the same module path; returns the completed process."""
    env = dict(os.environ)
    if env_extra:
        env.update(env_extra)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)


def tree_calls(capfd, name):
    """How many times the process's timing tree has entered `name` so far (printed, then read back)."""
    import ctypes
    import re

    import ostrel
    capfd.readouterr()
    ostrel.PerformanceTracker.print()
    ctypes.CDLL(None).fflush(None)
    calls = 0
    for line in capfd.readouterr().out.splitlines():
        found = re.search(r"(\d+) calls, [0-9.]+ s : (.*)$", line)
        if found and found.group(2).strip() == name:
            calls += int(found.group(1))
    return calls


@pytest.fixture(name="run_python")
def run_python_fixture():
    return run_python


@pytest.fixture
def simulation():
    """The process's one simulation, made with Simulation.New; destroyed after the test."""
    import gc

    import ostrel

    sim = ostrel.Simulation.New("test simulation", verbosity_level=ostrel.Verbosity.WARNING)
    yield sim
    del sim
    gc.collect()


_THREE_BOXES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "three_boxes.geo")


@pytest.fixture(scope="session")
def three_boxes_mesh(tmp_path_factory):
    """A Gmsh 4.1 mesh of three unit cubes in a row along x: volume sets Coil (1), Coil2 (2), Air (3);
    boundary sets inlet (11, x = 0), outlet (12, x = 3) and walls (13, z = 0)."""
    folder = tmp_path_factory.mktemp("mesh")
    subprocess.run(["gmsh", _THREE_BOXES, "-3", "-format", "msh41", "-v", "1", "-o",
                    str(folder / "three_boxes.msh")], check=True, capture_output=True, timeout=120)
    return folder / "three_boxes.msh"


@pytest.fixture
def meshed_simulation(three_boxes_mesh):
    """A simulation holding the three-boxes mesh; destroyed after the test."""
    import gc

    import ostrel

    sim = ostrel.Simulation.New("meshed simulation", mesh_path=str(three_boxes_mesh),
                                verbosity_level=ostrel.Verbosity.WARNING)
    yield sim
    del sim
    gc.collect()


def hex_lines_mesh(path, xs, ys, zs, to_mesh=lambda p: p, attribute_of=lambda i, j, k: 1, section_at=None):
    """Hexahedra on the node lines xs, ys, zs, mapped by to_mesh, in the MFEM format; element (i, j, k) gets
    attribute_of(i, j, k). Boundary z = zs[0]: 1, y = ys[0]: 2, x = xs[-1]: 3, y = ys[-1]: 4, x = xs[0]: 5,
    z = zs[-1]: 6; with `section_at` = k, also 7 on the interior cross-section z = zs[k]."""
    nx, ny, nz = len(xs) - 1, len(ys) - 1, len(zs) - 1
    index = lambda i, j, k: i + (nx + 1) * (j + (ny + 1) * k)
    elements, boundary = [], []
    for k in range(nz):
        for j in range(ny):
            for i in range(nx):
                v = [index(i, j, k), index(i + 1, j, k), index(i + 1, j + 1, k), index(i, j + 1, k),
                     index(i, j, k + 1), index(i + 1, j, k + 1), index(i + 1, j + 1, k + 1), index(i, j + 1, k + 1)]
                elements.append(f"{attribute_of(i, j, k)} 5 {' '.join(map(str, v))}")
                faces = []
                if k == 0:
                    faces.append((1, [v[0], v[3], v[2], v[1]]))
                if k == nz - 1:
                    faces.append((6, [v[4], v[5], v[6], v[7]]))
                if section_at is not None and k == section_at:
                    faces.append((7, [v[0], v[3], v[2], v[1]]))
                if j == 0:
                    faces.append((2, [v[0], v[1], v[5], v[4]]))
                if j == ny - 1:
                    faces.append((4, [v[3], v[7], v[6], v[2]]))
                if i == 0:
                    faces.append((5, [v[0], v[4], v[7], v[3]]))
                if i == nx - 1:
                    faces.append((3, [v[1], v[2], v[6], v[5]]))
                boundary += [f"{attribute} 3 {' '.join(map(str, f))}" for attribute, f in faces]
    vertices = [" ".join(repr(float(c)) for c in to_mesh((x, y, z))) for z in zs for y in ys for x in xs]
    with open(path, "w") as out:
        out.write("MFEM mesh v1.0\n\ndimension\n3\n\n")
        out.write(f"elements\n{len(elements)}\n" + "\n".join(elements) + "\n\n")
        out.write(f"boundary\n{len(boundary)}\n" + "\n".join(boundary) + "\n\n")
        out.write(f"vertices\n{len(vertices)}\n3\n" + "\n".join(vertices) + "\n")
    return str(path)


def hex_box_mesh(path, nx, ny, nz, a=1.0, b=1.0, length=1.0, split_x=None):
    """Hexahedra over [0, a] x [0, b] x [0, length] in the MFEM format, volume attribute 1 (with
    `split_x`, elements right of x = split_x get attribute 2); boundary z = 0: 1, y = 0: 2, x = a: 3,
    y = b: 4, x = 0: 5, z = length: 6."""
    attribute_of = lambda i, j, k: 1 if split_x is None or (i + 0.5) * a / nx < split_x else 2
    return hex_lines_mesh(path, [a * i / nx for i in range(nx + 1)], [b * j / ny for j in range(ny + 1)],
                          [length * k / nz for k in range(nz + 1)], attribute_of=attribute_of)


_SLICE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "cylinder_slice.geo")


@pytest.fixture(scope="module")
def slice_mesh(tmp_path_factory):
    """A slice of the copper rod (cylinder_slice.geo, size 3 mm, first order): volume "copper", boundary sets
    "lateral", "top" and "bottom"."""
    path = tmp_path_factory.mktemp("slice") / "slice.msh"
    subprocess.run(["gmsh", _SLICE, "-3", "-order", "1", "-setnumber", "H", "0.003", "-format", "msh41", "-v", "1",
                    "-o", str(path)], check=True, capture_output=True, timeout=120)
    return str(path)
