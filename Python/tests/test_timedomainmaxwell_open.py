"""Open domains and ports of the time-domain Maxwell submodule: the lumped port's arguments and
refusals, the perfectly matched layer material, and a pulse that a layer absorbs."""
import gc
import math
import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, CffExpressionVector, ProbeReport, Vol
from ostrel.electromagnetics import timedomainmaxwell as tdm

from test_timedomainmaxwell import box

EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)


def relabel(path, n, size, layer):
    """Gives attribute 2 to the elements of the box file at path (n³ cells of edge size/n) whose centre
    satisfies layer, 1 to the others."""
    lines = open(path).read().split("\n")
    start = lines.index("elements") + 2
    vertices = lines.index("vertices") + 3
    points = [tuple(map(float, lines[vertices + i].split())) for i in range((n + 1) ** 3)]
    for e in range(n ** 3):
        parts = lines[start + e].split()
        corners = [points[int(v)] for v in parts[2:]]
        centre = [sum(c[k] for c in corners) / 8 for k in range(3)]
        parts[0] = "2" if layer(centre) else "1"
        lines[start + e] = " ".join(parts)
    open(path, "w").write("\n".join(lines))
    return path


def test_lumped_port_arguments_and_refusals():
    wave = CffConstantScalar(1.0)
    passive = tdm.LumpedPortCondition("p", [7] @ Bnd, 50.0)
    assert passive.get_name() == "p"
    assert passive.get_surface_impedance() == 50.0
    tdm.LumpedPortCondition("d", [7] @ Bnd, 50.0, (2, 0, 0), (0, 0, 5), wave)
    with pytest.raises(RuntimeError, match="LumpedPortCondition 'd': a driven port needs field_direction and "
                                           "propagation_direction"):
        tdm.LumpedPortCondition("d", [7] @ Bnd, 50.0, field_waveform=wave)
    with pytest.raises(RuntimeError, match="LumpedPortCondition 'd': field_direction must be orthogonal to "
                                           "propagation_direction"):
        tdm.LumpedPortCondition("d", [7] @ Bnd, 50.0, (1, 0, 1), (0, 0, 1), wave)
    with pytest.raises(RuntimeError, match="surface_impedance must be"):
        tdm.LumpedPortCondition("d", [7] @ Bnd, 0.0)
    with pytest.raises(TypeError):
        tdm.LumpedPortCondition("d", [7] @ Bnd, 50.0, (1, 0), (0, 0, 1), wave)
    model = tdm.TimeDomainMaxwellModel()
    model.add_condition(passive)


def test_waveguide_port_arguments_and_refusals(tmp_path):
    passive = tdm.WaveguidePortCondition("out", [6] @ Bnd)
    assert passive.get_mode_index() == 0
    tdm.WaveguidePortCondition("in", [1] @ Bnd, 2, 10e9, CffConstantScalar(1.0))
    with pytest.raises(RuntimeError, match=r"Waveguide port \[in\]: the mode index must be 0"):
        tdm.WaveguidePortCondition("in", [1] @ Bnd, -1)
    with pytest.raises(TypeError):
        tdm.WaveguidePortCondition("in", [1] @ Bnd, 1.5)
    # Without a frequency no mode is solved: a higher mode index would be ignored, driven or not.
    for kwargs in ({}, {"waveform": CffConstantScalar(1.0)}):
        with pytest.raises(RuntimeError, match=r"^Waveguide port \[out\]: mode 1 needs a frequency .*mode index 0\.$"):
            tdm.WaveguidePortCondition("out", [6] @ Bnd, 1, **kwargs)
    sim = ostrel.Simulation.New("guide", mesh_path=box(tmp_path / "g.mesh", 2, 1, 2, 0.02286, 0.01016, 0.02),
                                verbosity_level=ostrel.Verbosity.WARNING)
    model = tdm.TimeDomainMaxwellModel()
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", Vol.Everywhere))
    model.add_condition(tdm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd))
    model.add_condition(tdm.WaveguidePortCondition("in", [1] @ Bnd, waveform=CffConstantScalar(1.0)))
    model.add_condition(passive)
    sim.get_model_manager().add_model(model)
    ostrel.UnsteadyRunner(total_time=1e-11, time_step_size=1e-12, total_inner_iterations=1)
    with pytest.raises(RuntimeError, match=r"Waveguide port \[in\]: a driven port \(waveform supplied\) requires "
                                           r"a frequency\."):
        sim.initialize()
    del sim, model
    gc.collect()


def test_a_layer_absorbs_a_pulse_that_a_closed_box_keeps(tmp_path):
    n, size, thickness = 6, 1.2, 0.4
    in_layer = lambda x: any(c < thickness or c > size - thickness for c in x)
    amplitudes = []
    for with_layer in (False, True):
        path = relabel(box(tmp_path / "box.mesh", n, n, n, size, size, size), n, size, in_layer)
        sim = ostrel.Simulation.New("layer", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
        model = tdm.TimeDomainMaxwellModel(order=1)
        model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", [1] @ Vol))
        if with_layer:
            layer = tdm.TimeDomainMaxwellPmlMaterial("pml", [2] @ Vol)
            assert layer.get_name() == "pml"
            model.add_material(layer)
        else:
            model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("more air", [2] @ Vol))
        model.add_condition(tdm.PerfectElectricConductorCondition("walls", Bnd.Everywhere))
        model.set_initial_field(CffExpressionVector(
            "[-({Position}.Y-0.6)*exp(-((({Position}.X-0.6)^2+({Position}.Y-0.6)^2+({Position}.Z-0.6)^2)/0.02)), "
            "({Position}.X-0.6)*exp(-((({Position}.X-0.6)^2+({Position}.Y-0.6)^2+({Position}.Z-0.6)^2)/0.02)), 0]"))
        sim.get_model_manager().add_model(model)
        transit = size / C0
        runner = ostrel.UnsteadyRunner(total_time=8 * transit, time_step_size=transit / 4, total_inner_iterations=1)
        sim.initialize()
        runner.advance(12)
        largest = 0.0
        for _ in range(5):
            runner.advance(4)
            for i, point in enumerate([(0.45, 0.6, 0.6), (0.6, 0.45, 0.75)]):
                field = ProbeReport.SinglePoint(f"p{i}", "Electric Field", *point).evaluate()
                largest = max(largest, max(abs(v) for v in field))
        amplitudes.append(largest)
        del sim, model, runner
        gc.collect()
    closed, open_ = amplitudes
    # What stays in the open box is the static remainder of the projected initial field.
    assert open_ < 0.2 * closed


def test_far_field_sensor_samples_a_run_and_hands_out_arrays(tmp_path):
    sim = ostrel.Simulation.New("far", mesh_path=box(tmp_path / "box.mesh", 2, 2, 2),
                                verbosity_level=ostrel.Verbosity.WARNING)
    model = tdm.TimeDomainMaxwellModel(order=1)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", Vol.Everywhere))
    model.add_condition(tdm.PerfectMagneticConductorCondition("walls", Bnd.Everywhere))
    model.set_initial_field(CffExpressionVector("[0, 0, {Position}.X]"))
    sim.get_model_manager().add_model(model)
    sensor = tdm.FarFieldRadiationSensor("far", Bnd.Everywhere, 1e8, 2e8, 1e8, 0.0, 180.0, 45.0, 0.0, 90.0, 90.0)
    assert isinstance(sensor, ostrel.MonitorTrait)
    assert sensor.get_name() == "far"
    assert sensor.get_frequencies() == [1e8, 2e8]
    assert sensor.get_polar_angles() == pytest.approx([k * math.pi / 4 for k in range(5)])
    assert sensor.get_azimuthal_angles() == pytest.approx([0.0, math.pi / 2])
    sim.get_monitor_manager().add_monitor(sensor)
    runner = ostrel.UnsteadyRunner(total_time=4e-10, time_step_size=1e-10, total_inner_iterations=1)
    sim.initialize()
    runner.advance(4)
    field = sensor.get_electric_field(1)
    pattern = sensor.get_radiation_pattern(1)
    assert field.get_values().dtype == "complex128" and field.get_values().shape == (5, 2, 3)
    assert pattern.get_values().dtype == "float64" and pattern.get_values().shape == (5, 2)
    assert pattern.get_polar_angles() == sensor.get_polar_angles()
    assert abs(field.get_values()).max() > 0.0
    again = sensor.get_radiation_pattern(1)
    assert again is not pattern and (again.get_values() == pattern.get_values()).all()
    with pytest.raises(TypeError):
        sensor.get_electric_field(-1)
    with pytest.raises(RuntimeError, match='FarFieldRadiationSensor "far": frequency index 2 is out of range - the '
                                           'sensor transforms at 2 frequencies.'):
        sensor.get_radiation_pattern(2)
    values = pattern.get_values()
    del sensor, sim, model, runner
    gc.collect()
    assert values.shape == (5, 2) and values.sum() > 0.0  # the arrays outlive the sensor


def test_far_field_sensor_refusals():
    with pytest.raises(RuntimeError, match='FarFieldRadiationSensor "s": every frequency must be > 0, got 0 Hz.'):
        tdm.FarFieldRadiationSensor("s", [1] @ Bnd, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match='FarFieldRadiationSensor "s": the frequency sweep from 1 to 2 Hz in steps of 0 '
                                           'has a step of 0, which gives no frequency'):
        tdm.FarFieldRadiationSensor("s", [1] @ Bnd, 1.0, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match="FarFieldRadiationSensor polar angle: 'stop' must be >= 'start'."):
        tdm.FarFieldRadiationSensor("s", [1] @ Bnd, 1.0, 1.0, 0.0, 90.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    sensor = tdm.FarFieldRadiationSensor("s", [1] @ Bnd, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                                         image_plane=None)
    assert sensor.get_radiation_pattern(0).get_values().tolist() == [[0.0]]  # nothing sampled yet
