"""Points, probes, reports and monitors from a script, evaluated on the three-boxes mesh
(x in [0, 3], y and z in [0, 1]; volume sets Coil, Coil2, Air; boundary sets inlet, outlet, walls)."""
import gc
import math
import weakref

import pytest

import ostrel
from ostrel import (AverageMonitor, Bnd, CffConstantScalar, CffExpressionScalar, Event, FixedVector, Marker,
                    MinMaxReport, MonitorTrait, Point, Probe, ProbeMonitor, ProbeReport, ReportMonitor,
                    ReportTrait, SurfaceAverageReport, SurfaceIntegralReport, TimeIntegrationMonitor, Vol,
                    VolumeAverageReport, VolumeIntegralReport)


def test_points():
    p = Point(1, 2.5, -3)
    assert repr(p) == "Point(x=1.000000, y=2.500000, z=-3.000000)"
    p.x = 4
    assert repr(p).startswith("Point(x=4.000000") and p.x == 4.0
    assert repr(Point(1e-9, -0.25, 0)) == "Point(x=0.000000, y=-0.250000, z=0.000000)"


def test_classes_without_constructor():
    for cls in (Probe, ReportTrait, MonitorTrait, ostrel.ReportManager, ostrel.MonitorManager):
        with pytest.raises(TypeError):
            cls()
    assert MinMaxReport.Mode.Minimum.value == 1
    assert isinstance(VolumeIntegralReport("v"), ReportTrait)


@pytest.fixture
def reports(meshed_simulation):
    manager = meshed_simulation.get_coefficient_manager()
    manager.register_user("one", CffConstantScalar(1.0))
    manager.register_user("x2", CffExpressionScalar("{Position}.X^2"))
    return meshed_simulation


@pytest.mark.parametrize("make, expected", [
    (lambda: VolumeIntegralReport("v", cff_name="one"), 3.0),
    (lambda: VolumeIntegralReport("v", "Coil" @ Vol, "one"), 1.0),
    (lambda: VolumeIntegralReport("v", Vol.Everywhere, "x2"), 9.0),  # ∫ x² over [0, 3]
    (lambda: VolumeAverageReport("v", cff_name="x2"), 3.0),
    (lambda: SurfaceIntegralReport("s", "inlet" @ Bnd, "one"), 1.0),
    (lambda: SurfaceAverageReport("s", "outlet" @ Bnd, "x2"), 9.0),
    (lambda: SurfaceIntegralReport("s", cff_name="one"), 14.0),  # the whole boundary of a 3×1×1 box
    (lambda: MinMaxReport("m", cff_name="x2"), 9.0),
    (lambda: MinMaxReport("m", "Coil2" @ Vol, "x2", MinMaxReport.Mode.Minimum), 1.0),
    (lambda: ProbeReport.SinglePoint("p", "x2", 1.5, 0.5, 0.5), 2.25),
])
def test_scalar_reports_evaluate_to_floats(reports, make, expected):
    value = make().evaluate()
    assert isinstance(value, float)
    assert value == pytest.approx(expected, rel=1e-9, abs=1e-12)


def test_vector_results_and_invalid_values(reports):
    mean = VolumeAverageReport("p", "Coil" @ Vol, "Position").evaluate()
    assert isinstance(mean, FixedVector)
    assert mean.to_tuple() == pytest.approx((0.5, 0.5, 0.5), rel=1e-9)
    assert ProbeReport.SinglePoint("p", "x2", 7.0, 0.5, 0.5).evaluate() is None  # outside the mesh
    with pytest.raises(RuntimeError, match=r'MinMaxReport \'m\': coefficient function "nothing registered" not '
                                           r'found; the closest names are'):
        MinMaxReport("m", cff_name="nothing registered").evaluate()
    assert VolumeAverageReport("empty", [] @ Vol, "one").evaluate() is None


@pytest.mark.parametrize("kind, region", [(VolumeIntegralReport, "Coil"), (VolumeAverageReport, "Air"),
                                          (SurfaceIntegralReport, "inlet"), (SurfaceAverageReport, "walls")])
def test_region_reports_of_an_unknown_name_name_the_report(reports, kind, region):
    marker = region @ (Vol if kind.__name__.startswith("Volume") else Bnd)
    with pytest.raises(RuntimeError, match=kind.__name__ + r' \'flux\': coefficient function "nothing registered" '
                                           r'not found; the closest names are'):
        kind("flux", marker, "nothing registered").evaluate()


def test_line_probes(reports):
    line = ProbeReport.Line("l", "x2", (0.0, 0.5, 0.5), [1.0, 0.5, 0.5], 3)
    samples = line.evaluate_all()
    assert [(p.x, p.y, p.z) for p, _ in samples] == [(0.0, 0.5, 0.5), (0.5, 0.5, 0.5), (1.0, 0.5, 0.5)]
    assert [v for _, v in samples] == pytest.approx([0.0, 0.25, 1.0], abs=1e-12)
    with pytest.raises(RuntimeError, match="multiple points"):
        line.evaluate()
    with pytest.raises(RuntimeError, match="Number of points must be at least 2."):
        ProbeReport.Line("l", "x2", (0, 0, 0), (1, 0, 0), 1)
    for bad in (dict(start=(0, 0)), dict(number_points=-1)):
        arguments = dict(name="l", cff_name="x2", start=(0, 0, 0), end=(1, 0, 0), number_points=3)
        arguments.update(bad)
        with pytest.raises(TypeError):
            ProbeReport.Line(**arguments)


def test_report_manager_keeps_python_objects(reports):
    manager = reports.get_report_manager()
    class Mine(VolumeIntegralReport):
        pass

    first, second = VolumeIntegralReport("r", cff_name="one"), Mine("r", cff_name="x2")
    second.tag = "mine"
    manager.add_report(first)
    manager.add_report(second)
    probe = weakref.ref(second)
    del second
    gc.collect()
    found = manager.get_report("r")
    assert found is probe() and found.tag == "mine"
    manager.add_reports([])
    manager.clear_reports()
    with pytest.raises(RuntimeError, match='Report named: "r" not found'):
        manager.get_report("r")
    with pytest.raises(TypeError):
        manager.add_report(None)


def test_report_monitor(reports):
    reports.get_report_manager().add_report(VolumeIntegralReport("volume", cff_name="one"))
    monitor = ReportMonitor("m", "volume")
    assert monitor.get_values() == []
    monitor.evaluate(0.5)
    [(time, value)] = monitor.get_values()
    assert time == 0.5 and value == pytest.approx(3.0)
    with pytest.raises(RuntimeError, match='Report named: "missing" not found'):
        ReportMonitor("m", "missing")

    monitors = reports.get_monitor_manager()
    monitor.set_events([Event.Iteration])
    monitors.add_monitor(monitor)
    assert monitors.get_monitor("m") is monitor
    with pytest.raises(RuntimeError, match="Monitor with name 'm' already exists."):
        monitors.add_monitor(monitor)
    with pytest.raises(RuntimeError, match="must be called before the monitor is added"):
        monitor.set_events([Event.TimeStep])
    with pytest.raises(RuntimeError, match="Monitor with name 'x' not found."):
        monitors.get_monitor("x")


def test_monitors_follow_a_steady_run(reports):
    reports.get_report_manager().add_report(VolumeIntegralReport("volume", cff_name="x2"))
    reports.get_report_manager().add_report(ProbeReport.Line("line", "x2", (0.5, 0.5, 0.5), (2.5, 0.5, 0.5), 3))
    monitors = reports.get_monitor_manager()
    every = ReportMonitor("every", "volume", [Event.Iteration])
    average = AverageMonitor("average", "volume", 0.0, 10.0)
    integral = TimeIntegrationMonitor("integral", "volume", 0.0, 10.0)
    assert average.get_value() is None and integral.get_value() is None
    average.set_events([Event.Iteration])
    integral.set_events([Event.Iteration])
    probes = ProbeMonitor("probes", reports.get_report_manager().get_report("line"), [Event.Iteration])
    for monitor in (every, average, integral, probes):
        monitors.add_monitor(monitor)
    ostrel.SteadyRunner(3)
    reports.run()
    values = every.get_values()
    assert [t for t, _ in values] == [0.0, 1.0, 2.0]  # the steady runner's cycle value is the iteration
    assert all(v == pytest.approx(9.0) for _, v in values)
    assert average.get_value() == pytest.approx(9.0)
    assert integral.get_value() == pytest.approx(9.0 * 2.0)  # trapezoids over cycles 0 to 2
    samples = probes.get_samples()
    assert len(samples) == 3 and all(len(points) == 3 for _, points in samples)
    assert [v for _, v in samples[0][1]] == pytest.approx([0.25, 2.25, 6.25])


@pytest.mark.parametrize("make", [
    lambda: ReportMonitor("m", "r"),
    lambda: AverageMonitor("m", "r", 0.0, 1.0),
    lambda: TimeIntegrationMonitor("m", "r", 0.0, 1.0),
    lambda: ostrel.PartitionModel().rebalance(),
])
def test_without_a_simulation_the_error_is_clear(make):
    with pytest.raises(RuntimeError, match="no simulation"):
        make()


def test_a_steady_model_run_with_reports_monitors_export_and_partition(reports, tmp_path):
    import json

    import _ostrel_core_test as core

    model = core.ProbeModel("electromagnetics.electrostatics.ElectrostaticsModel")
    partition = ostrel.PartitionModel()
    for m in (model, partition):
        reports.get_model_manager().add_model(m)
    reports.get_report_manager().add_report(VolumeIntegralReport("cells", cff_name="Partition Index"))
    monitor = ReportMonitor("cells", "cells", [Event.Iteration])
    reports.get_monitor_manager().add_monitor(monitor)
    exporter = reports.get_field_exporter()
    exporter.set_output_directory(tmp_path)
    exporter.add_field_outputs(["Partition Index", "x2"])
    exporter.set_events([Event.RunCompletion])
    ostrel.SteadyRunner(2)
    reports.run()
    partition.rebalance()
    assert model.solves == 2
    assert [v for _, v in monitor.get_values()] == [0.0, 0.0]  # one process: every cell is on process 0
    assert len(json.loads((tmp_path / "Output.vtpc.series").read_text())["files"]) == 1
    assert reports.get_monitor_manager().get_monitor("cells") is monitor
