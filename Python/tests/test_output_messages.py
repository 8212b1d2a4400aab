"""What a script's user reads: the start-up banner, the progress of a run in a file and on a terminal, the
warning about a second simulation, the exporter's saved-cycle line, the head of an expression error, and
the time a steady run's export is stamped with."""
import json
import os
import pty
import select
import subprocess
import sys
import textwrap
import time

import pytest

import ostrel
from ostrel import CffExpressionScalar, ProbeReport

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
ONE_INSTANCE = "Simulation already initialized. One can only use one instance during a python runtime."
ADVICE = ("It is not recommended to have multiple instances of ostrel. A simulation is still alive: go on with it "
          "(its _load reads a saved document), or release it and every object that keeps it alive (del) before "
          "creating another one.")

# Three steps of an empty unsteady run at the default verbosity.
THREE_STEPS = textwrap.dedent("""
    import ostrel
    sim = ostrel.Simulation.New("progress", verbosity_level=ostrel.Verbosity.DEFAULT)
    ostrel.UnsteadyRunner(total_time=0.3, time_step_size=0.1, total_inner_iterations=1)
    sim.run()
""")


def run_on_a_terminal(code, timeout=60):
    """Runs `code` in a fresh interpreter whose standard output is a pseudo-terminal; returns what it wrote."""
    main, side = pty.openpty()
    child = subprocess.Popen([sys.executable, "-c", code], stdout=side, stderr=subprocess.PIPE, env=dict(os.environ))
    os.close(side)
    written, deadline = b"", time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([main], [], [], 1.0)
            if not ready:
                if child.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(main, 4096)
            except OSError:  # the terminal's other side is closed: the child has finished writing
                break
            if not chunk:
                break
            written += chunk
        assert child.wait(timeout=max(deadline - time.monotonic(), 1)) == 0, child.stderr.read()
    finally:
        os.close(main)
        if child.poll() is None:
            child.kill()
        child.stderr.close()
    return written.decode()


def test_the_banner_says_only_what_is_true(run_python):
    child = run_python("import ostrel\nostrel.Simulation.New('banner', verbosity_level=ostrel.Verbosity.DEFAULT)")
    assert child.returncode == 0, child.stderr
    assert "Welcome to ostrel (" in child.stdout
    assert "Build, run and test: see README.md; example scripts are in examples/." in child.stdout
    assert "contact" not in child.stdout
    assert os.path.isfile(os.path.join(ROOT, "README.md")) and os.path.isdir(os.path.join(ROOT, "examples"))


def test_progress_in_a_file_is_one_plain_line_per_step(run_python):
    child = run_python(THREE_STEPS)
    assert child.returncode == 0, child.stderr
    lines = [line for line in child.stdout.splitlines() if line.startswith("Progress:")]
    assert len(lines) == 3, child.stdout
    assert lines[-1].startswith("Progress: 100.0%  t=0.3/0.3 s  \u0394t=0.1  ETA "), lines
    assert "\u2588" not in child.stdout and "\u2591" not in child.stdout and "\r" not in child.stdout


def test_progress_on_a_terminal_draws_the_bar():
    written = run_on_a_terminal(THREE_STEPS)
    bars = [line for line in written.splitlines() if line.startswith("Progress: [")]
    assert len(bars) == 3, written
    assert bars[-1].startswith("Progress: [" + "\u2588" * 20 + "] 100.0%"), bars


def test_a_new_simulation_after_a_released_one_is_not_warned_about(run_python):
    child = run_python(textwrap.dedent("""
        import gc
        import ostrel
        sim = ostrel.Simulation.New("first", verbosity_level=ostrel.Verbosity.WARNING)
        del sim
        gc.collect()
        again = ostrel.Simulation("again")
        print("made", again.get_name())
    """))
    assert child.returncode == 0, child.stderr
    assert "made again" in child.stdout and "multiple instances" not in child.stdout


def test_a_second_live_simulation_is_warned_about_with_advice_and_refused(run_python):
    child = run_python(textwrap.dedent("""
        import ostrel
        sim = ostrel.Simulation.New("first", verbosity_level=ostrel.Verbosity.WARNING)
        try:
            ostrel.Simulation("second")
        except RuntimeError as error:
            print("refused:", error)
    """))
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [ADVICE, "refused: " + ONE_INSTANCE], child.stdout


def test_the_first_example_runs_without_the_warning(run_python):
    example = os.path.join(ROOT, "examples", "first_simulation.py")
    child = run_python(f"import runpy\nrunpy.run_path({example!r}, run_name='__main__')")
    assert child.returncode == 0, child.stdout + child.stderr
    assert "multiple instances" not in child.stdout


@pytest.mark.parametrize("verbosity, shown", [("WARNING", False), ("DEFAULT", False), ("INFO", True)])
def test_the_saved_cycle_line_is_information(run_python, three_boxes_mesh, tmp_path, verbosity, shown):
    child = run_python(textwrap.dedent(f"""
        import ostrel
        sim = ostrel.Simulation.New("export", mesh_path={str(three_boxes_mesh)!r},
                                    verbosity_level=ostrel.Verbosity.{verbosity})
        sim.get_coefficient_manager().register_user("f", ostrel.CffExpressionScalar("{{Position}}.X"))
        ostrel.SteadyRunner(1)
        sim.initialize()
        exporter = sim.get_field_exporter()
        exporter.set_output_directory({str(tmp_path)!r})
        exporter.add_field_output("f")
        exporter.save()
    """))
    assert child.returncode == 0, child.stderr
    assert ("[INFO] FieldExporter: saved cycle 0 (t = 0) to " in child.stdout) == shown, child.stdout
    assert ("saved cycle" in child.stdout) == shown, child.stdout


def test_an_expression_error_names_the_own_engine(meshed_simulation):
    meshed_simulation.get_coefficient_manager().register_user("broken", CffExpressionScalar("2 * {Position}.X +"))
    with pytest.raises(RuntimeError) as error:
        ProbeReport.SinglePoint("p", "broken", 0.5, 0.5, 0.5).evaluate()
    assert str(error.value).startswith("Failed to compile scalar expression.\nostrel::expr errors: 1\n"), error.value
    assert "exprtk" not in str(error.value)


def test_a_steady_runs_exports_are_stamped_with_their_cycle(meshed_simulation, tmp_path):
    meshed_simulation.get_coefficient_manager().register_user("f", CffExpressionScalar("{Position}.X"))
    ostrel.SteadyRunner(total_iterations=2)
    meshed_simulation.run()  # two iterations: the count is 2 when the exports are made
    exporter = meshed_simulation.get_field_exporter()
    exporter.set_output_directory(tmp_path)
    exporter.add_field_output("f")
    exporter.save()
    exporter.save()
    series = json.loads((tmp_path / "Output.vtpc.series").read_text())
    assert [entry["time"] for entry in series["files"]] == [0.0, 1.0]
