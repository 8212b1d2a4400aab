"""Handles a script keeps across a load or beyond its simulation, models reused in another simulation,
and Ctrl-C during a run.

Each case runs in a child interpreter: a crash (a signal) or a hang fails the test instead of taking
the test run down with it.
"""
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

PRELUDE = """
import gc, sys
import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol
from ostrel import thermal as th

MESH = {mesh!r}
DOC = {doc!r}


def heat_model():
    model = th.SolidTemperatureModel(order=1)
    model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), 2.0, 1.0, 1.0))
    model.add_conditions([th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                          th.TemperatureCondition("hot", "outlet" @ Bnd, 400.0)])
    return model


def refused(use, *phrases):
    try:
        use()
    except RuntimeError as error:
        text = str(error)
        assert all(p in text for p in phrases), text
        return text
    raise AssertionError("accepted: " + repr(use))
"""


def child_code(body, mesh, doc):
    return PRELUDE.format(mesh=str(mesh), doc=str(doc)) + body


def check_child(result):
    assert result.returncode == 0, (result.returncode, result.stdout[-3000:], result.stderr[-3000:])
    assert result.stdout.rstrip().endswith("OK"), result.stdout[-3000:]


HANDLES = """
sim = Simulation.New("handles", mesh_path=MESH, verbosity_level=Verbosity.WARNING)
domain = sim.get_domain()
mesh = domain.get_mesh()
cells = mesh.get_total_number_cells()
runner = ostrel.SteadyRunner(total_iterations=1)
kept = {
    "Domain": (domain, lambda h: h.get_mesh(), "get_domain"),
    "ModelManager": (sim.get_model_manager(), lambda h: h.add_model(heat_model()), "get_model_manager"),
    "CoefficientFunctionManager": (sim.get_coefficient_manager(),
                                   lambda h: h.register_user("kept", ostrel.CffConstantScalar(2.0)),
                                   "get_coefficient_manager"),
    "ReportManager": (sim.get_report_manager(), lambda h: h.clear_reports(), "get_report_manager"),
    "MonitorManager": (sim.get_monitor_manager(), lambda h: h.get_monitor("m"), "get_monitor_manager"),
    "SteadyRunner": (runner, lambda h: h.get_total_iterations(), "get_runner"),
    "FieldExporter": (sim.get_field_exporter(), lambda h: h.get_field_outputs(), "get_field_exporter"),
}
machine = sim.get_machine()
tracker = sim._get_performance_tracker()
for name, (handle, use, getter) in kept.items():
    try:  # usable while they belong to the simulation (there is no monitor "m")
        use(handle)
    except RuntimeError as error:
        assert name == "MonitorManager" and "no longer belongs" not in str(error), (name, error)
    assert getattr(sim, getter)() is handle, name

sim._save(DOC)
sim._load(DOC)

# The mesh is data: it stays readable. Everything the load replaced refuses, naming what to do.
assert mesh.get_total_number_cells() == cells
for name, (handle, use, getter) in kept.items():
    assert getattr(sim, getter)() is not handle, name
    refused(lambda: use(handle), name + ": this object no longer belongs to a simulation (a load replaced it)",
            getter + "()")
assert repr(kept["Domain"][0]).startswith("<ostrel.Domain")
# What the load did not replace stays the simulation's.
assert sim.get_machine() is machine and sim._get_performance_tracker() is tracker
assert machine.number_of_processes() >= 1

# The current members work, and a coefficient registered through them is there.
functions = sim.get_coefficient_manager()
functions.register_user("after load", ostrel.CffConstantScalar(3.0))
assert "after load" in [listed.name for listed in functions.list_functions()]
assert sim.get_domain().get_mesh().get_total_number_cells() == cells
assert sim.get_field_exporter().get_field_outputs() == []
sim.run()

# Handles of a destroyed simulation: the mesh stays readable, the rest refuses.
current = {getter: getattr(sim, getter)() for _, (_, _, getter) in kept.items()}
mesh = sim.get_domain().get_mesh()
del sim, runner, functions
gc.collect()
assert mesh.get_total_number_cells() == cells
refused(lambda: current["get_model_manager"].list_models(), "its simulation was destroyed")
refused(lambda: current["get_domain"].get_mesh(), "its simulation was destroyed")
refused(lambda: current["get_coefficient_manager"].list_functions(), "its simulation was destroyed")
assert machine.number_of_processes() >= 1
# A runner says itself that there is no simulation; once there is another one, it refuses as well.
refused(lambda: current["get_runner"].run(), "no simulation: SteadyRunner.run")
other = Simulation.New("other", verbosity_level=Verbosity.WARNING)
refused(lambda: current["get_runner"].run(), "SteadyRunner: this object no longer belongs to a simulation "
        "(its simulation was destroyed)")
print("OK")
"""


def test_handles_kept_across_a_load_or_beyond_the_simulation_stay_valid_or_refuse(run_python, three_boxes_mesh,
                                                                                   tmp_path):
    check_child(run_python(child_code(HANDLES, three_boxes_mesh, tmp_path / "handles.json")))


REUSED_MODEL = """
sim = Simulation.New("first", mesh_path=MESH, verbosity_level=Verbosity.WARNING)
model = heat_model()
sim.get_model_manager().add_model(model)
ostrel.SteadyRunner(total_iterations=1)
sim.run()
assert model.is_initialized()
sim.get_model_manager().add_model(model)  # adding it again to its own manager changes nothing

# A load replaces the domain: the restored model runs, the old one is refused.
sim._save(DOC)
sim._load(DOC)
refused(lambda: sim.get_model_manager().add_model(model), "initialised in another simulation",
        "create a new model")
sim.run()

# A new simulation after the first one is gone.
del sim
gc.collect()
assert model.get_materials()[0] is not None  # the model itself stays usable
sim = Simulation.New("second", mesh_path=MESH, verbosity_level=Verbosity.WARNING)
refused(lambda: sim.get_model_manager().add_model(model), "initialised in another simulation")
assert sim.get_model_manager().list_models() == []
fresh = heat_model()
sim.get_model_manager().add_model(fresh)
ostrel.SteadyRunner(total_iterations=1)
sim.run()
assert fresh.is_initialized()
del sim
gc.collect()
print("OK")
"""


def test_a_model_initialised_in_another_simulation_is_refused(run_python, three_boxes_mesh, tmp_path):
    check_child(run_python(child_code(REUSED_MODEL, three_boxes_mesh, tmp_path / "model.json")))


INTERRUPTED_RUN = """
sim = Simulation.New("interrupted", mesh_path=MESH, verbosity_level=Verbosity.DEFAULT)
model = heat_model()
sim.get_model_manager().add_model(model)
runner = ostrel.UnsteadyRunner(total_time=1.0e6, time_step_size=1.0, total_inner_iterations=1)
try:
    print("RUNNING", flush=True)
    sim.run()
except KeyboardInterrupt:
    print("INTERRUPTED", repr(runner.get_time()), flush=True)
    sim._save(DOC)
    print("SAVED", flush=True)
    sys.exit(0)
print("NOT INTERRUPTED", flush=True)
sys.exit(3)
"""

RESTORED_RUN = """
sim = Simulation.New("restored", verbosity_level=Verbosity.WARNING)
sim._load(DOC)
runner = sim.get_runner()
print("TIME", repr(runner.get_time()))
assert sim.get_model_manager().list_models() != []
runner.advance(1)
print("OK")
"""


STEP_LINE = re.compile(r"^(Progress: |\s*\d+ \|)")


def start_reading(stream, lines):
    def read():
        for line in stream:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()


def test_ctrl_c_stops_an_unsteady_run_between_steps_and_leaves_it_saveable(run_python, three_boxes_mesh,
                                                                            tmp_path):
    doc = tmp_path / "interrupted.json"
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    child = subprocess.Popen([sys.executable, "-c", child_code(INTERRUPTED_RUN, three_boxes_mesh, doc)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        lines = queue.Queue()
        start_reading(child.stdout, lines)
        seen = []
        # Interrupt once the run has printed a finished step (a progress line or a residual row), or
        # after a while if its output is held back.
        deadline = time.monotonic() + 60.0
        running_since = None
        stepped = False
        while True:
            wait = deadline - time.monotonic() if running_since is None else running_since + 10.0 - time.monotonic()
            try:
                line = lines.get(timeout=max(wait, 0.01))
            except queue.Empty:
                assert running_since is not None, ("the child never started its run", seen)
                break
            assert line is not None, ("the child ended before it was interrupted", seen, child.stderr.read())
            seen.append(line)
            if running_since is not None and STEP_LINE.match(line):
                stepped = True
                break
            if line.startswith("RUNNING"):
                running_since = time.monotonic()
        child.send_signal(signal.SIGINT)
        interrupted_at = time.monotonic()
        returncode = child.wait(timeout=30)
        stopped_after = time.monotonic() - interrupted_at
        rest = []
        while (line := lines.get(timeout=10)) is not None:
            rest.append(line)
        out = "".join(seen + rest)
        assert returncode == 0, (returncode, out[-3000:], child.stderr.read()[-3000:])
        assert stopped_after < 10.0, stopped_after
        assert "INTERRUPTED" in out and "SAVED" in out, out[-3000:]
        # Between steps, or inside the linear solve of the step under way (which is then not taken).
        assert "Run interrupted after step" in out or "Run interrupted during a linear solve" in out, out[-3000:]
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    stopped_at = float(out.split("INTERRUPTED", 1)[1].split()[0])
    if stepped:
        assert stopped_at >= 1.0, out[-3000:]
    saved = json.loads(doc.read_text())
    assert saved["Runner"]["CurrentTime"] == stopped_at
    assert saved["Runner"]["CurrentTimeStep"] == round(stopped_at)
    # The saved state loads and runs on from where the run stopped.
    restored = run_python(child_code(RESTORED_RUN, three_boxes_mesh, doc))
    check_child(restored)
    assert f"TIME {stopped_at!r}" in restored.stdout, restored.stdout[-3000:]
