"""Verbosity, Machine, the module's print, and the timing tree."""
import enum
import re

import pytest

import ostrel


@pytest.mark.parametrize(
    "member, text",
    [
        (ostrel.Verbosity.WARNING, "Verbosity.WARNING"),
        (ostrel.Verbosity.DEFAULT, "Verbosity.DEFAULT"),
        (ostrel.MeshOrdering.HILBERT, "MeshOrdering.HILBERT"),
        (ostrel.Partitioning.Contiguous, "Partitioning.Contiguous"),
    ],
)
def test_enum_repr(member, text):
    assert repr(member) == text


def test_verbosity_members_and_exports():
    assert [(m.name, m.value) for m in ostrel.Verbosity] == [
        ("DEBUG", 0), ("INFO", 1), ("DEFAULT", 2), ("WARNING", 4), ("ERROR", 5)]
    for member in ostrel.Verbosity:
        assert getattr(ostrel, member.name) is member
    assert isinstance(ostrel.DEBUG, enum.Enum) and ostrel.DEBUG != 0
    assert ostrel.Verbosity.__doc__ is None
    assert [(m.name, m.value) for m in ostrel.MeshOrdering] == [("NONE", 0), ("HILBERT", 1), ("GECKO", 2)]
    assert [(m.name, m.value) for m in ostrel.Partitioning] == [("Balanced", 0), ("Contiguous", 1)]
    for name in ("HILBERT", "GECKO", "Balanced", "Contiguous"):
        assert not hasattr(ostrel, name)


def test_machine_and_print_before_any_machine(run_python):
    # A fresh process: no Machine exists until a simulation is created with Simulation.New.
    code = (
        "import ostrel\n"
        "for call in (lambda: ostrel.print('x'), ostrel.Machine.is_main_process):\n"
        "    try:\n"
        "        call()\n"
        "    except RuntimeError as e:\n"
        "        print(e)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "isMainProcess() called before Machine object was created\n" * 2


def test_machine_class_surface():
    with pytest.raises(TypeError):
        ostrel.Machine()
    assert ostrel.Machine.is_mpi_build() is False
    assert ostrel.Machine.__doc__ == (
        "\n    Machine\n\n    Provides execution context for the simulation on the specific machine\n"
        "    and providing information about MPI processes and ranks, as well as\n    GPU capabilities.\n\n  ")
    assert "Check if the current process is the main process (rank 0)." in ostrel.Machine.is_main_process.__doc__
    assert "Print a message if it's the main process." in ostrel.print.__doc__


def test_timing_tree(capfd):
    a = ostrel.PerformanceTracker("script scope a")
    b = ostrel.PerformanceTracker("script scope b")
    del b
    del a
    ostrel.PerformanceTracker.print()
    lines = capfd.readouterr().out.splitlines()
    assert re.fullmatch(r"└─ 1 calls, \d+\.\d s : ostrel", lines[0])
    index = next(i for i, line in enumerate(lines) if line.endswith(" : script scope a"))
    indent = lines[index].index("─") - 1
    assert re.fullmatch(r"[ │]*[└├]─ 1 calls, \d+\.\d s : script scope a", lines[index])
    child = lines[index + 1]
    assert child.endswith("└─ 1 calls, 0.0 s : script scope b") and child.index("─") - 1 == indent + 3


def test_timing_tree_prints_the_decimals_asked_for(capfd, monkeypatch):
    scope = ostrel.PerformanceTracker("script scope digits")
    del scope
    monkeypatch.setenv("OSTREL_TIMING_DIGITS", "3")
    ostrel.PerformanceTracker.print()
    lines = capfd.readouterr().out.splitlines()
    assert re.fullmatch(r"└─ 1 calls, \d+\.\d{3} s : ostrel", lines[0])
    assert any(re.fullmatch(r"[ │]*[└├]─ 1 calls, 0\.\d{3} s : script scope digits", line) for line in lines)
    for bad in ["12", "x", "-1"]:
        monkeypatch.setenv("OSTREL_TIMING_DIGITS", bad)
        with pytest.raises(ValueError, match=f"OSTREL_TIMING_DIGITS must be one digit from 0 to 9, got '{bad}'"):
            ostrel.PerformanceTracker.print()
    monkeypatch.delenv("OSTREL_TIMING_DIGITS")
    capfd.readouterr()
    ostrel.PerformanceTracker.print()
    assert re.fullmatch(r"└─ 1 calls, \d+\.\d s : ostrel", capfd.readouterr().out.splitlines()[0])


def test_timing_classes_take_positional_arguments_only():
    with pytest.raises(TypeError):
        ostrel.PerformanceTracker(name="x")
    with pytest.raises(TypeError):
        ostrel.PerformanceTracker(3)
    with pytest.raises(TypeError):
        ostrel.PerformanceData()
