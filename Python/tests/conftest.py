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
