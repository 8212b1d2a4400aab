"""Ctrl-C during a long step: the run stops within a second, between the inner iterations of the step,
with the time of the last finished step, and a second run goes on from there.

The run is a child interpreter that the test interrupts (SIGINT, as a terminal's Ctrl-C or a
notebook's "interrupt kernel" sends it) two seconds into a run whose steps each take a million inner
iterations.
"""
import os
import queue
import signal
import subprocess
import sys
import threading
import time

CHILD = """
import json, sys
import ostrel
from ostrel import Bnd, Vol
from ostrel import thermal as th

DOC = {doc!r}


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


sim = ostrel.Simulation.New("interrupted", mesh_path={mesh!r}, verbosity_level=ostrel.Verbosity.WARNING)
model = th.SolidTemperatureModel(order=1)
model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), 2.0, 1.0, 1.0))
model.add_conditions([th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                      th.VolumetricHeatSourceCondition("heat", "Coil" @ Vol, 100.0)])
sim.get_model_manager().add_model(model)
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


def test_ctrl_c_stops_a_long_step_within_a_second_and_the_run_goes_on(three_boxes_mesh, tmp_path):
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    code = CHILD.format(mesh=str(three_boxes_mesh), doc=str(tmp_path / "run.json"))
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
    assert stopped_after < 1.0, (stopped_after, out[-3000:])
    # No step of a million iterations finished: the time is that of the last cheap step, and so is
    # the saved time; the run goes on from there.
    assert "INTERRUPTED 2.0" in out, out[-3000:]
    assert "SAVED 2.0" in out, out[-3000:]
    assert "CONTINUED 4.0" in out, out[-3000:]
