"""A first ostrel script: one simulation, an unsteady runner, events, a run, save and load.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/first_simulation.py

There is no physics yet: the runner steps an empty model list through time, which is enough to
show the life cycle of a simulation and the timing tree.  The script checks its own outcome and
exits with a non-zero status if anything is off.
"""
import math
import os
import sys
import tempfile

import ostrel
from ostrel import Event, Simulation, Verbosity


def main():
    sim = Simulation.New("first simulation", verbosity_level=Verbosity.WARNING)
    ostrel.print("Simulation: ", sim.get_name())

    # Ten steps of 0.1 s, two inner iterations each.  Creating the runner installs it.
    runner = ostrel.UnsteadyRunner(total_time=1.0, time_step_size=0.1, total_inner_iterations=2)
    assert sim.get_runner() is runner

    # Events say when subscribers act: every third step, and at given times.
    every_third = Event.TimeStep(3)
    at_times = Event.AtTimes([0.25, 0.5])
    ostrel.print("Events: ", repr(every_third.kind), " every 3rd, ", repr(at_times.kind), " at ", at_times.times)

    sim.run()
    assert math.isclose(runner.get_time(), 1.0), runner.get_time()
    ostrel.print("Finished at t = ", round(runner.get_time(), 6), " s")

    # Two more steps after the end, then back to the start.
    runner.advance(2)
    assert math.isclose(runner.get_time(), 1.2), runner.get_time()
    sim.reset()
    assert runner.get_time() == 0.0

    # A steady runner replaces the unsteady one as soon as it is created.
    steady = ostrel.SteadyRunner(total_iterations=3)
    assert sim.get_runner() is steady
    sim.run()
    sim.set_runner(runner)

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "first_simulation.json")
        sim._save(path)
        del runner, steady, sim
        restored = Simulation("restored")
        restored._load(path)
        loaded = restored.get_runner()
        assert type(loaded) is ostrel.UnsteadyRunner
        # The last step of a run is fitted to end on the total time, which may move the stored
        # step size by a rounding error.
        assert loaded.get_total_time() == 1.0 and math.isclose(loaded.get_time_step_size(), 0.1)
        ostrel.print("Restored a ", type(loaded).__name__, " of ", loaded.get_total_time(), " s")

    ostrel.PerformanceTracker.print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
