"""Ctrl-C during a long step: the run stops within a second, between the inner iterations of the step or
inside a long linear solve, with the time of the last finished step, and a second run goes on from there.

The run is a child interpreter that the test interrupts (SIGINT, as a terminal's Ctrl-C or a
notebook's "interrupt kernel" sends it) two seconds into a run whose steps each take a million inner
iterations, or whose linear solve never ends by itself.
"""
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

# The thermal case both child programs run: three boxes, the inlet held cold, the first box heated.
BUILD = """
def build(name):
    sim = ostrel.Simulation.New(name, mesh_path={mesh!r}, verbosity_level=ostrel.Verbosity.WARNING)
    model = th.SolidTemperatureModel(order=1)
    model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), 2.0, 1.0, 1.0))
    model.add_conditions([th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                          th.VolumetricHeatSourceCondition("heat", "Coil" @ Vol, 100.0)])
    sim.get_model_manager().add_model(model)
    return sim, model
"""

CHILD = """
import json, sys
import ostrel
from ostrel import Bnd, Vol
from ostrel import thermal as th

DOC = {doc!r}
""" + BUILD + """


def reload(sim, **runner):
    # The saved simulation with other runner settings: steps of many inner iterations, or cheap ones.
    sim._save(DOC)
    with open(DOC) as file:
        document = json.load(file)
    document["Runner"].update(runner)
    with open(DOC, "w") as file:
        json.dump(document, file)
    sim._load(DOC)
    return document["Runner"]["CurrentTime"]


sim, model = build("interrupted")
del model
ostrel.UnsteadyRunner(total_time=2.0, time_step_size=1.0, total_inner_iterations=1)
sim.run()
reload(sim, TotalTime=100.0, TotalInnerIterations=1000000)
print("RUNNING", flush=True)
try:
    sim.run()
except KeyboardInterrupt:
    print("INTERRUPTED", repr(sim.get_runner().get_time()), flush=True)
else:
    print("NOT INTERRUPTED", flush=True)
    sys.exit(3)
saved_time = reload(sim, TotalTime=4.0, TotalInnerIterations=1)
print("SAVED", repr(saved_time), flush=True)
sim.run()
print("CONTINUED", repr(sim.get_runner().get_time()), flush=True)
"""


def interrupt_child(code, env_extra=None):
    """Runs `code` in a child interpreter, sends it SIGINT two seconds after it prints RUNNING, and
    returns its whole output and how long after the signal it printed a line starting INTERRUPTED."""
    env = dict(os.environ, PYTHONUNBUFFERED="1", **(env_extra or {}))
    child = subprocess.Popen([sys.executable, "-c", code],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    lines = queue.Queue()

    def read():
        for line in child.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    seen = []
    try:
        while True:
            line = lines.get(timeout=120)
            assert line is not None, ("the child ended before its long run", seen, child.stderr.read())
            seen.append(line)
            if line.startswith("RUNNING"):
                break
        time.sleep(2.0)
        assert child.poll() is None, (seen, child.stderr.read())
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        while True:
            line = lines.get(timeout=60)
            assert line is not None, ("the child ended", seen, child.stderr.read())
            seen.append(line)
            if line.startswith(("INTERRUPTED", "NOT INTERRUPTED")):
                break
        stopped_after = time.monotonic() - sent
        returncode = child.wait(timeout=60)
        while (line := lines.get(timeout=10)) is not None:
            seen.append(line)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    out = "".join(seen)
    assert returncode == 0, (returncode, out[-3000:], child.stderr.read()[-3000:])
    return out, stopped_after


@pytest.mark.parametrize("ranks", [None, "2"], ids=["in this process", "on 2 MPI ranks"])
def test_ctrl_c_stops_a_long_step_within_a_second_and_the_run_goes_on(three_boxes_mesh, tmp_path, ranks):
    # On ranks, each inner iteration's solve runs on MPI workers, started while the first system is
    # assembled: Ctrl-C meets a start, an assembly or a solve on the workers, and the process still
    # goes on and exits cleanly (status 0, checked by interrupt_child).
    code = CHILD.format(mesh=str(three_boxes_mesh), doc=str(tmp_path / "run.json"))
    out, stopped_after = interrupt_child(code, {"OSTREL_HYPRE_RANKS": ranks} if ranks else None)
    assert stopped_after < 1.0, (stopped_after, out[-3000:])
    # No step of a million iterations finished: the time is that of the last cheap step, and so is
    # the saved time; the run goes on from there.
    assert "INTERRUPTED 2.0" in out, out[-3000:]
    assert "SAVED 2.0" in out, out[-3000:]
    assert "CONTINUED 4.0" in out, out[-3000:]


SOLVE_CHILD = """
import gc
import ostrel
from ostrel import Bnd, ProbeReport, Vol
from ostrel import thermal as th
""" + BUILD + """


def temperatures():
    return [ProbeReport.SinglePoint("T", "Temperature", x, 0.5, 0.5).evaluate() for x in (0.5, 1.5, 2.5)]

sim, model = build("solve")
ostrel.UnsteadyRunner(total_time=4.0, time_step_size=1.0, total_inner_iterations=1)
sim.run()
fresh = temperatures()
del sim, model
gc.collect()

sim, model = build("solve")
runner = ostrel.UnsteadyRunner(total_time=4.0, time_step_size=1.0, total_inner_iterations=1)
runner.advance(2)
# A GMRES asked for an exact solution never stops by itself: only Ctrl-C ends the third step's solve.
solver = model.get_solver()
solver.set_linearization_type(th.LinearizationType.Unsymmetric)
solver.set_relative_tolerance(0.0)
solver.set_absolute_tolerance(0.0)
solver.set_iteration_number(10 ** 9)
print("RUNNING", flush=True)
try:
    sim.run()
except KeyboardInterrupt:
    print("INTERRUPTED", repr(runner.get_time()), flush=True)
else:
    print("NOT INTERRUPTED", flush=True)
solver.set_linearization_type(th.LinearizationType.Symmetric)
solver.set_relative_tolerance(1e-10)
solver.set_absolute_tolerance(1e-12)
solver.set_iteration_number(500)
sim.run()
print("CONTINUED", repr(runner.get_time()), flush=True)
print("DIFFERENCE", max(abs(a - b) for a, b in zip(temperatures(), fresh)), flush=True)
"""


def test_ctrl_c_stops_a_long_linear_solve_and_the_step_is_taken_again(three_boxes_mesh):
    out, stopped_after = interrupt_child(SOLVE_CHILD.format(mesh=str(three_boxes_mesh)))
    assert stopped_after < 1.0, (stopped_after, out[-3000:])
    # The step whose solve was stopped is not taken; the run then ends where one never stopped ends.
    assert "INTERRUPTED 2.0" in out, out[-3000:]
    assert "CONTINUED 4.0" in out, out[-3000:]
    difference = float(out.split("DIFFERENCE ")[1].split()[0])
    assert difference < 1e-8, out[-3000:]
