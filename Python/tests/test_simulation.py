"""Simulation and machine bindings: creation, the one-instance rule, accessors, print, save/load."""
import gc
import io
import os
import pathlib
import sys

import pytest

import ostrel
import _ostrel_core_test as core
from ostrel import Simulation

ONE_INSTANCE = "Simulation already initialized. One can only use one instance during a python runtime."
ELECTROSTATICS = "electromagnetics.electrostatics.ElectrostaticsModel"
THERMAL = "thermal.SolidTemperatureModel"


def test_new_simulation(simulation):
    assert simulation.get_name() == "test simulation"
    machine = simulation.get_machine()
    assert type(machine) is ostrel.Machine
    assert machine.number_of_processes() == 1 and ostrel.Machine.is_main_process() is True
    assert isinstance(machine.get_info(), str) and machine.get_info()
    runner = simulation.get_runner()
    assert type(runner) is ostrel.RunnerTrait  # the placeholder runner is not bound itself
    for action in (simulation.initialize, simulation.run, simulation.reset, runner.run):
        with pytest.raises(RuntimeError, match="^No runner specified.$"):
            action()


def test_one_simulation_at_a_time(simulation):
    with pytest.raises(RuntimeError) as raised:
        Simulation("second")
    assert str(raised.value) == ONE_INSTANCE
    with pytest.raises(RuntimeError) as raised:
        Simulation.New("second")
    assert str(raised.value) == ONE_INSTANCE
    assert simulation.get_name() == "test simulation"


@pytest.mark.parametrize(
    "kwargs",
    [
        {"name": b"bytes"},
        {"name": "x", "mesh_path": 3},
        {"name": "x", "enable_server_mode": 1},
        {"name": "x", "enable_server_mode": None},
        {"name": "x", "verbosity_level": "DEBUG"},
        {"name": "x", "verbosity_level": 0},
        {"name": "x", "mesh_ordering": ostrel.Partitioning.Balanced},
    ],
)
def test_new_rejects_wrong_types_before_creating_anything(kwargs):
    with pytest.raises(TypeError):
        Simulation.New(**kwargs)
    sim = Simulation.New(name="created afterwards", mesh_path=None, enable_server_mode=False,
                         verbosity_level=ostrel.ERROR, mesh_ordering=ostrel.MeshOrdering.NONE)
    assert sim.get_name() == "created afterwards"
    del sim
    gc.collect()


def test_constructed_simulation_has_no_machine():
    sim = Simulation("made in place")
    assert sim.get_name() == "made in place" and sim.get_machine() is None
    del sim
    gc.collect()
    again = Simulation.New("after the first")  # the first one is gone
    assert again.get_name() == "after the first"


def test_views_of_owned_objects(simulation):
    assert type(simulation.get_model_manager()) is ostrel.ModelManager
    assert type(simulation.get_domain()) is ostrel.Domain
    assert type(simulation.get_report_manager()) is ostrel.ReportManager
    assert type(simulation.get_monitor_manager()) is ostrel.MonitorManager
    assert type(simulation.get_coefficient_manager()) is ostrel.CoefficientFunctionManager
    assert type(simulation._get_performance_tracker()) is ostrel.PerformanceTracker
    manager = simulation.get_model_manager()
    assert simulation.get_model_manager() is manager  # one view while it lives


def test_docstrings():
    assert Simulation.__doc__ == (
        "\n    Manages domain, runner, materials, reports, and coefficient functions for a ostrel simulation.\n\n"
        "    Parameters\n    ----------\n    name : str\n        The name of the simulation.\n  ")
    for method, text in [
        (Simulation.get_model_manager, "Get the model manager."),
        (Simulation.run, "Execute the simulation."),
        (Simulation._save, "Path to save the simulation properties."),
        (Simulation.New, "Logger verbosity threshold. Messages below this level are suppressed."),
    ]:
        assert text in method.__doc__
    assert "verbosity_level: Verbosity = Verbosity.DEFAULT" in Simulation.New.__doc__
    assert "mesh_ordering: MeshOrdering = MeshOrdering.HILBERT" in Simulation.New.__doc__


@pytest.mark.parametrize(
    "args, line",
    [((), ""), ((1, "a", 2.5), "1a2.5"), ((None, [1, 2]), "None[1, 2]"), (("größe",), "größe")],
)
def test_print(simulation, capfd, args, line):
    ostrel.print(*args)
    assert capfd.readouterr().out == line + "\n"


def test_print_bypasses_sys_stdout(simulation, capfd):
    redirected = io.StringIO()
    saved, sys.stdout = sys.stdout, redirected
    try:
        ostrel.print("straight to the process")
    finally:
        sys.stdout = saved
    assert redirected.getvalue() == ""
    assert capfd.readouterr().out == "straight to the process\n"


def test_print_propagates_str_errors(simulation, capfd):
    class Broken:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError):
        ostrel.print("before", Broken())
    assert capfd.readouterr().out == ""
    with pytest.raises(TypeError):
        ostrel.print("x", end="")


def test_save_to_unwritable_path(simulation, tmp_path):
    target = tmp_path / "missing folder" / "sim.json"
    with pytest.raises(RuntimeError) as raised:
        simulation._save(target)
    assert str(raised.value) == "Unable to open file: " + str(target)


def test_save_and_load(simulation, tmp_path):
    path = tmp_path / "saved.json"
    simulation._save(path)  # os.PathLike
    simulation._save(str(tmp_path / "as text.json"))
    assert path.read_text().startswith("{")
    simulation._load(path)
    assert simulation.get_name() == "test simulation"
    with pytest.raises(TypeError):
        simulation._save(3)
    with pytest.raises(RuntimeError):
        simulation._load(tmp_path / "absent.json")


# --- model manager --------------------------------------------------------------------------------

def test_model_manager_without_models(simulation):
    manager = simulation.get_model_manager()
    assert manager.list_models() == [] and manager.get_residuals() == {}
    with pytest.raises(RuntimeError) as raised:
        manager.get_model("Electrostatics")
    assert str(raised.value) == "ModelManager: No model with name Electrostatics found."
    with pytest.raises(RuntimeError) as raised:
        manager.get_model_residuals("Electrostatics")
    assert str(raised.value) == "ModelManager: No residuals found for model Electrostatics"


def test_model_manager_names_and_identity(simulation):
    manager = simulation.get_model_manager()
    model = core.ProbeModel(ELECTROSTATICS, "Electrostatics")
    model.note = "kept"  # a Python attribute survives the round trip
    manager.add_model(model)
    manager.add_model(model)  # the same object is held once
    hidden = core.ProbeModel(THERMAL, "Thermal", internal=True)
    manager.add_model(hidden)
    del model, hidden
    gc.collect()
    assert manager.list_models() == ["Electrostatics"]
    back = manager.get_model(ELECTROSTATICS)
    assert type(back) is core.ProbeModel and back.note == "kept" and back.get_model_name() == "Electrostatics"
    assert manager.get_model(THERMAL).get_model_name() == "Thermal"  # internal, yet reachable
    # Every listed name is a name the manager takes, besides the internal one.
    assert [manager.get_model(name) for name in manager.list_models()] == [back]
    with pytest.raises(RuntimeError, match="^ModelManager: No model with name Thermal found.$"):
        manager.get_model("Thermal")  # an internal model is reached by its internal name only
    with pytest.raises(RuntimeError, match="^ModelManager: No model with name Electrostatic found.$"):
        manager.get_model("Electrostatic")


@pytest.mark.parametrize("argument", [None, "model", ostrel.Event.Iteration])
def test_add_model_takes_models_only(simulation, argument):
    with pytest.raises(TypeError):
        simulation.get_model_manager().add_model(argument)


def test_model_name_must_be_text(simulation):
    manager = simulation.get_model_manager()
    for call in (manager.get_model, manager.get_model_residuals):
        with pytest.raises(TypeError):
            call(ELECTROSTATICS.encode())


def test_runner_parameter_is_required(simulation):
    with pytest.raises(TypeError):
        simulation.set_runner(None)
    with pytest.raises(TypeError):
        simulation.set_runner(simulation.get_domain())


def test_error_texts_with_bytes_that_are_not_utf8_reach_python(simulation, tmp_path):
    # A document with a stray Latin-1 byte, and a file name in another encoding: the messages quote
    # both, and still arrive as text.
    document = tmp_path / "latin1.json"
    document.write_bytes(b'{"Name": "caf\xe9"}')
    with pytest.raises(RuntimeError) as raised:
        simulation._load(document)
    assert str(raised.value) != "" and "\ufffd" in str(raised.value)
    missing = os.fsencode(tmp_path) + b"/caf\xe9.json"
    with pytest.raises(RuntimeError) as raised:
        simulation._load(missing)
    assert "caf\ufffd.json" in str(raised.value)


def test_mesh_paths_that_name_no_mesh_are_refused_at_once(tmp_path):
    (tmp_path / "empty.msh").write_bytes(b"")
    (tmp_path / "text.msh").write_text("no mesh here\n")
    cases = [
        (tmp_path / "missing.msh", "does not exist"),
        (tmp_path, "is a directory"),
        (tmp_path / "empty.msh", "is empty"),
        (pathlib.Path("/dev/zero"), "is a character device"),
        (tmp_path / "text.msh", "cannot be read as a mesh"),
    ]
    for path, reason in cases:
        with pytest.raises(RuntimeError) as raised:
            Simulation.New("bad mesh", mesh_path=str(path), verbosity_level=ostrel.ERROR)
        assert f"'{path}' {reason}" in str(raised.value)
        gc.collect()
    # No half-made simulation stays behind: a new one can be made.
    fresh = Simulation.New("after the refusals", verbosity_level=ostrel.ERROR)
    assert fresh.get_name() == "after the refusals"
    del fresh
    gc.collect()
