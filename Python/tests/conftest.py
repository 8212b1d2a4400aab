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
