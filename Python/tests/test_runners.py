"""Runners: creation installs them, runs and steps, save/load, failures inside a run."""
import gc
import math

import pytest

import ostrel
import _ostrel_core_test as core
from ostrel import Event, Simulation

ELECTROSTATICS = "electromagnetics.electrostatics.ElectrostaticsModel"


def test_time_stepping_scheme():
    assert [(m.name, m.value) for m in ostrel.TimeSteppingScheme] == [("RK2", 2), ("RK4", 4)]
    assert ostrel.RK2 is ostrel.TimeSteppingScheme.RK2 and ostrel.RK4.value == 4
    assert repr(ostrel.RK4) == "TimeSteppingScheme.RK4"


def test_runner_needs_a_simulation(run_python):
    code = (
        "import ostrel\n"
        "for make in (lambda: ostrel.SteadyRunner(2), lambda: ostrel.UnsteadyRunner(1.0, 0.1, 1)):\n"
        "    try:\n"
        "        make()\n"
        "    except RuntimeError as e:\n"
        "        print(e)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Cannot create a SteadyRunner: no simulation exists. Create one first with Simulation.New(name).",
        "Cannot create a UnsteadyRunner: no simulation exists. Create one first with Simulation.New(name).",
    ]


def test_creating_a_runner_installs_it(simulation):
    unsteady = ostrel.UnsteadyRunner(1.0, 0.1, 2)
    assert simulation.get_runner() is unsteady and isinstance(unsteady, ostrel.RunnerTrait)
    assert unsteady.get_total_time() == 1.0 and unsteady.get_time_step_size() == 0.1
    unsteady.set_time_step_size(0.05)
    unsteady.set_total_time(0.5)
    assert simulation.get_runner().get_time_step_size() == 0.05
    assert simulation.get_runner().get_total_time() == 0.5
    steady = ostrel.SteadyRunner(total_iterations=3)
    assert simulation.get_runner() is steady and steady.get_total_iterations() == 3
    simulation.set_runner(unsteady)
    assert simulation.get_runner() is unsteady


@pytest.mark.parametrize(
    "make",
    [
        lambda: ostrel.SteadyRunner(-1),
        lambda: ostrel.SteadyRunner(2.0),
        lambda: ostrel.SteadyRunner(2**32),
        lambda: ostrel.SteadyRunner(),
        lambda: ostrel.UnsteadyRunner("1", 0.1, 1),
        lambda: ostrel.UnsteadyRunner(1.0, 0.1),
        lambda: ostrel.UnsteadyRunner(1.0, 0.1, -2),
    ],
)
def test_runner_arguments_are_checked(simulation, make):
    before = simulation.get_runner()
    with pytest.raises(TypeError):
        make()
    assert simulation.get_runner() is before  # nothing was installed


def test_unsteady_run_advance_and_reset(simulation):
    model = core.ProbeModel(ELECTROSTATICS, "Electrostatics")
    simulation.get_model_manager().add_model(model)
    runner = ostrel.UnsteadyRunner(total_time=1.0, time_step_size=0.25, total_inner_iterations=2)
    simulation.run()
    assert math.isclose(runner.get_time(), 1.0)
    assert model.initializations == 1 and model.solves == 8
    assert model.time_steps == 5  # the start (step 0) is finalised too
    residuals = simulation.get_model_manager().get_model_residuals(ELECTROSTATICS)
    assert residuals == [1.0, 0.5, None, 0.25, 0.2, None, 1 / 7, 0.125]
    assert simulation.get_model_manager().get_residuals() == {"Electrostatics": residuals}
    runner.advance()
    assert math.isclose(runner.get_time(), 1.25) and model.solves == 10
    runner.advance(time_steps=2)
    assert math.isclose(runner.get_time(), 1.75)
    simulation.reset()
    assert runner.get_time() == 0.0 and model.resets == 1


def test_steady_run_and_advance(simulation):
    model = core.ProbeModel(ELECTROSTATICS)
    simulation.get_model_manager().add_model(model)
    runner = ostrel.SteadyRunner(3)
    simulation.run()
    assert model.solves == 3 and model.initializations == 1
    simulation.run()  # initialisation happens once; a finished run stays finished
    assert model.initializations == 1 and model.solves == 3
    runner.advance()
    assert model.solves == 4 and runner.get_total_iterations() == 4
    runner.advance(iterations=2)
    assert model.solves == 6 and runner.get_total_iterations() == 6


def test_at_times_event_follows_the_runner(simulation):
    runner = ostrel.UnsteadyRunner(1.0, 0.05, 1)
    event = Event.AtTimes([0.1, 0.2])
    runner.advance()  # t = 0.05
    assert event.should_fire() is False
    runner.set_time_step_size(0.2)
    runner.advance()  # t = 0.25: both targets passed, one firing
    assert event.should_fire() is True
    assert [event.should_fire() for _ in range(3)] == [False, False, False]
    assert Event.AtTimes([]).should_fire() is False


def test_at_times_construction():
    e = Event.AtTimes([0.5, 0.1, 0.2])
    assert type(e) is Event.AtTimesEvent and isinstance(e, Event)
    assert e.times == [0.1, 0.2, 0.5] and e.kind is Event.Kind.TimeStep
    assert Event.AtTimesEvent((3, 1.5)).times == [1.5, 3.0]
    stride = e(2)
    assert type(stride) is Event and stride.kind is Event.Kind.TimeStep
    assert Event.AtTimesEvent.__qualname__ == "Event.AtTimesEvent"
    assert Event.AtTimesEvent.__doc__ == (
        "Event that fires whenever the simulation cycle value advances past one of a tabulated list of target "
        "times. Each target fires at most once, in order, on the first time-step at which the runner's cycle value "
        "has reached it.")
    for wrong in ([0.1, "a"], "0.1", None, 0.1):
        with pytest.raises(TypeError):
            Event.AtTimes(wrong)


def test_save_and_load_restore_the_runner(simulation, tmp_path):
    ostrel.UnsteadyRunner(2.0, 0.5, 3)
    path = tmp_path / "unsteady.json"
    simulation._save(path)
    ostrel.SteadyRunner(7)
    simulation._load(path)
    restored = simulation.get_runner()
    assert type(restored) is ostrel.UnsteadyRunner
    assert restored.get_total_time() == 2.0 and restored.get_time_step_size() == 0.5
    simulation.run()
    assert math.isclose(restored.get_time(), 2.0)


def test_core_exception_in_a_run_reaches_python_and_the_interpreter_goes_on():
    sim = Simulation.New("failing run", verbosity_level=ostrel.ERROR)
    sim.get_model_manager().add_model(core.ProbeModel(ELECTROSTATICS, fail_at_solve=3))
    ostrel.UnsteadyRunner(1.0, 0.5, 2)
    with pytest.raises(RuntimeError) as raised:
        sim.run()
    assert type(raised.value) is RuntimeError and str(raised.value) == "ProbeModel: failing in solve 3"
    del raised, sim
    gc.collect()
    fresh = Simulation.New("after the failure", verbosity_level=ostrel.ERROR)
    runner = ostrel.SteadyRunner(2)
    fresh.run()
    assert fresh.get_runner() is runner and fresh.get_name() == "after the failure"


@pytest.mark.parametrize("level, logged", [(ostrel.Verbosity.DEBUG, True), (ostrel.Verbosity.WARNING, False)])
def test_verbosity_threshold_reaches_the_logger(capfd, level, logged):
    sim = Simulation.New("logging", None, False, level)  # positional, as scripts often write it
    ostrel.SteadyRunner(1)
    capfd.readouterr()
    sim.initialize()
    assert ("[DEBUG] Initializing." in capfd.readouterr().out) is logged
    del sim
    gc.collect()


def test_runners_and_events_kept_after_their_simulation_is_gone_raise(run_python):
    code = (
        "import gc, ostrel\n"
        "sim = ostrel.Simulation.New('gone', verbosity_level=ostrel.ERROR)\n"
        "steady = ostrel.SteadyRunner(2)\n"
        "unsteady = ostrel.UnsteadyRunner(1.0, 0.5, 1)\n"
        "event = ostrel.Event.AtTimes([0.5])\n"
        "del sim\n"
        "gc.collect()\n"
        "for call in (steady.run, steady.advance, unsteady.run, unsteady.advance, event.should_fire):\n"
        "    try:\n"
        "        call()\n"
        "        print('no error')\n"
        "    except RuntimeError as e:\n"
        "        print(type(e).__name__, str(e).partition(' needs ')[0])\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # no assertion text: the error says it all
    assert result.stdout.splitlines()[-5:] == [
        "RuntimeError no simulation: SteadyRunner.run",
        "RuntimeError no simulation: SteadyRunner.advance",
        "RuntimeError no simulation: UnsteadyRunner.run",
        "RuntimeError no simulation: UnsteadyRunner.advance",
        "RuntimeError no simulation: a time event",
    ]


def test_unsteady_times_that_would_never_end_a_run_are_refused(run_python, tmp_path):
    # Before these were refused, each of the runs below looped for ever: run in a child with a time limit.
    path = tmp_path / "far.json"
    code = (
        "import json, math, ostrel\n"
        "sim = ostrel.Simulation.New('times', verbosity_level=ostrel.ERROR)\n"
        "inf, nan = math.inf, math.nan\n"
        "for total, step in [(inf, 0.1), (nan, 0.1), (-1.0, 0.1), (1.0, 0.0), (1.0, -0.1), (1.0, 5e-324),\n"
        "                    (1.0, inf), (1.0, nan), (1.0, 1e-300)]:\n"
        "    try:\n"
        "        ostrel.UnsteadyRunner(total, step, 1).run()\n"
        "        print('ran')\n"
        "    except RuntimeError as e:\n"
        "        print('refused:', 'the counters' if 'counters' in str(e) else str(e).split(' must ')[0])\n"
        "runner = ostrel.UnsteadyRunner(1.0, 0.1, 1)\n"
        "for setter, value in [(runner.set_total_time, inf), (runner.set_time_step_size, 5e-324),\n"
        "                      (runner.set_time_step_size, -1.0)]:\n"
        "    try:\n"
        "        setter(value)\n"
        "    except RuntimeError as e:\n"
        "        print('refused:', str(e).split(' must ')[0])\n"
        "print(runner.get_total_time(), runner.get_time_step_size())\n"
        f"path = {str(path)!r}\n"
        "sim._save(path)\n"
        "with open(path) as f:\n"
        "    doc = json.load(f)\n"
        "doc['Runner'].update(CurrentTime=2.0**53, TotalTime=2.0**53 + 2.0**20, TimeStepSize=1.0)\n"
        "with open(path, 'w') as f:\n"
        "    json.dump(doc, f)\n"
        "sim._load(path)\n"
        "try:\n"
        "    sim.run()\n"
        "except RuntimeError as e:\n"
        "    print('stopped:', str(e).split(';')[0])\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    refused_step = "refused: UnsteadyRunner: the time step size"
    assert result.stdout.splitlines()[-14:] == [
        "refused: UnsteadyRunner: the total time",
        "refused: UnsteadyRunner: the total time",
        "refused: UnsteadyRunner: the total time",
        refused_step,
        refused_step,
        refused_step,
        refused_step,
        refused_step,
        "refused: the counters",
        "refused: UnsteadyRunner: the total time",
        refused_step,
        refused_step,
        "1.0 0.1",
        "stopped: UnsteadyRunner: a time step of 1 does not advance the time 9007199254740992 (the sum is "
        "9007199254740992)",
    ]
