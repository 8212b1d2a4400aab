"""The simulation's field exporter from a script."""
import json
import pathlib

import pytest

import ostrel
from ostrel import CffExpressionScalar, Event


@pytest.fixture
def exporter(meshed_simulation, tmp_path):
    meshed_simulation.get_coefficient_manager().register_user("f", CffExpressionScalar("{Position}.X"))
    exporter = meshed_simulation.get_field_exporter()
    exporter.set_output_directory(tmp_path / "out")
    return exporter


def test_field_set(exporter):
    assert exporter is not None
    exporter.add_field_output("B")
    exporter.add_field_outputs(["A", "B"])
    assert exporter.get_field_outputs() == ["A", "B"]
    exporter.remove_field_output("A")
    with pytest.raises(RuntimeError, match="FieldExporter: field output 'A' is not registered."):
        exporter.remove_field_output("A")
    exporter.clear_field_outputs()
    exporter.clear_field_outputs()
    assert exporter.get_field_outputs() == []
    for call in (lambda: exporter.add_field_outputs(["a", 1]), lambda: exporter.set_output_directory(3),
                 lambda: exporter.set_active(1), lambda: exporter.set_events([1])):
        with pytest.raises(TypeError):
            call()


def test_save_needs_an_initialised_simulation(meshed_simulation, exporter):
    import _ostrel_core_test as core

    meshed_simulation.get_model_manager().add_model(core.ProbeModel("thermal.SolidTemperatureModel"))
    with pytest.raises(RuntimeError, match="FieldExporter: Initialize Simulation before saving fields."):
        exporter.save()
    with pytest.raises(RuntimeError, match="FieldExporter: Initialize Simulation before saving fields."):
        exporter.save(2)


def test_saves_write_the_series(meshed_simulation, exporter, tmp_path):
    ostrel.SteadyRunner(1)
    meshed_simulation.initialize()
    exporter.add_field_output("f")
    exporter.set_order(2)
    exporter.save()
    exporter.save(1)
    out = tmp_path / "out"
    series = json.loads((out / "Output.vtpc.series").read_text())
    assert [entry["name"] for entry in series["files"]] == ["Output_0.vtpc", "Output_1.vtpc"]
    assert (out / "field_1" / "Cycle000001" / "proc000000.vtu").is_file()
    with pytest.raises(ValueError):
        exporter.set_order(0)


def test_event_saves_follow_the_active_flag(meshed_simulation, exporter, tmp_path):
    exporter.add_field_output("f")
    exporter.set_events([Event.Iteration])
    exporter.set_active(False)
    ostrel.SteadyRunner(2)
    meshed_simulation.run()
    assert not (tmp_path / "out" / "Output.vtpc.series").exists()
    exporter.set_active(True)
    ostrel.SteadyRunner(2)
    meshed_simulation.run()
    series = json.loads((tmp_path / "out" / "Output.vtpc.series").read_text())
    assert len(series["files"]) == 2


def test_compression_level(meshed_simulation, exporter, tmp_path):
    ostrel.SteadyRunner(1)
    meshed_simulation.initialize()
    exporter.add_field_output("f")
    exporter.set_compression_level(0)
    exporter.save(1)
    exporter.set_compression_level(9)
    exporter.save(1)
    out = tmp_path / "out" / "field_1"
    raw = (out / "Cycle000000" / "proc000000.vtu").read_text()
    compressed = (out / "Cycle000001" / "proc000000.vtu").read_text()
    assert "compressor=" not in raw
    assert 'compressor="vtkZLibDataCompressor"' in compressed
    for level in (-1, 10):
        with pytest.raises(ValueError, match=f"level {level} is not supported"):
            exporter.set_compression_level(level)
