"""The full-wave models between runs and with input that has no physics: a run after a change (conditions,
materials, the runner, a refused frequency) gives the numbers of a fresh simulation built with the change;
lossy or active media, empty markers, regions that are part of the mesh and absurd far-field sweeps are
refused, or solved, as a user sees it."""
import cmath
import gc
import math

import numpy
import pytest

from conftest import hex_box_mesh

import ostrel
from ostrel import (Bnd, CffConstantScalar, CffExpressionScalar, CffExpressionVector, FixedMatrix, FixedVector,
                    ProbeReport, Simulation, Verbosity, Vol, VolumeIntegralReport)
from ostrel.electromagnetics import timedomainmaxwell as tdm
from ostrel.electromagnetics import timeharmonicmaxwell as thm

EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)
GUIDE_A, GUIDE_B, GUIDE_F = 22.86e-3, 10.16e-3, 10e9


# ---- time-harmonic: a WR-90 guide (boundary z = 0: 1, y = 0: 2, x = a: 3, y = b: 4, x = 0: 5, z = L: 6)

def _guide(tmp_path, cells, name):
    nx, ny, nz = cells
    return Simulation.New(name, mesh_path=hex_box_mesh(tmp_path / f"{name}.mesh", nx, ny, nz, GUIDE_A, GUIDE_B,
                                                       10e-3), verbosity_level=Verbosity.WARNING)


def _guide_model(end):
    """Air, PEC walls, a TE10 input port at z = 0 and `end` ("pec", "absorbing" or "port") at z = L."""
    model = thm.TimeHarmonicMaxwellModel(GUIDE_F, order=2)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ Vol))
    port = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
    model.add_conditions([thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd), port])
    model.add_condition({"pec": lambda: thm.PerfectElectricConductorCondition("end", 6 @ Bnd),
                         "absorbing": lambda: thm.AbsorbingBoundaryCondition("end", 6 @ Bnd),
                         "port": lambda: thm.WaveguideOutputPortCondition("end", 6 @ Bnd)}[end]())
    return model, port


def _s11(port):
    return complex(thm.SParametersReport("S11", port, 1).evaluate()[0, 0])


@pytest.mark.parametrize("cells", [(6, 3, 4), (4, 2, 5)])
def test_time_harmonic_conditions_replaced_after_a_run_give_the_fresh_run(tmp_path, cells):
    sim = _guide(tmp_path, cells, "changed")
    model, port = _guide_model("pec")
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    assert abs(_s11(port)) == pytest.approx(1.0, abs=1e-6)
    model.clear_conditions()
    replacement, port = _guide_model("absorbing")
    model.add_conditions(replacement.get_conditions())
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    changed = _s11(port)
    del model, replacement, port
    del sim
    gc.collect()

    sim = _guide(tmp_path, cells, "fresh")
    model, port = _guide_model("absorbing")
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    fresh = _s11(port)
    assert abs(fresh) < 0.5
    assert abs(changed - fresh) < 1e-9
    del model, port
    del sim
    gc.collect()


def test_a_refused_frequency_changes_nothing(tmp_path):
    sim = _guide(tmp_path, (6, 3, 4), "refused")
    model, port = _guide_model("port")
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    output = model.get_conditions()[-1]
    s21 = complex(thm.SParametersReport("S21", output, 1).evaluate()[0, 0])
    beta = port.get_propagation_constant()
    assert abs(s21 - cmath.exp(-1j * beta.real * 10e-3)) < 2e-3
    # 5 GHz is below the TE10 cut-off c/(2a) = 6.56 GHz: the port cannot launch its mode.
    with pytest.raises(RuntimeError, match="evanescent|does not propagate|cut-off"):
        model.set_frequency(5e9)
    assert model.get_frequency() == GUIDE_F
    assert abs(port.get_propagation_constant() - beta) <= 1e-12 * abs(beta)
    assert abs(complex(thm.SParametersReport("S21", output, 1).evaluate()[0, 0]) - s21) < 1e-12
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    assert abs(complex(thm.SParametersReport("S21", output, 1).evaluate()[0, 0]) - s21) < 1e-12
    del model, port, output
    del sim
    gc.collect()


@pytest.mark.parametrize("cells", [(6, 3, 4), (4, 2, 5)])
def test_a_frequency_change_then_run_gives_the_fresh_run_at_the_new_frequency(tmp_path, cells):
    """set_frequency and run() on the same, finished runner; in between the S-parameters refuse."""
    def s_parameters(port, output):
        return [complex(thm.SParametersReport(name, p, 1).evaluate()[0, 0]) for name, p in (("S11", port),
                                                                                            ("S21", output))]

    sim = _guide(tmp_path, cells, "changed")
    model, port = _guide_model("port")
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    output = model.get_conditions()[-1]
    first = s_parameters(port, output)
    model.set_frequency(12e9)
    with pytest.raises(RuntimeError, match="^TimeHarmonicMaxwellModel 'Time-Harmonic Maxwell' has no solution for "
                                           "the current settings; run the simulation$"):
        s_parameters(port, output)
    sim.run()
    changed = s_parameters(port, output)
    del model, port, output
    del sim
    gc.collect()

    sim = _guide(tmp_path, cells, "fresh")
    model, port = _guide_model("port")
    model.set_frequency(12e9)
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    fresh = s_parameters(port, model.get_conditions()[-1])
    assert abs(fresh[1] - first[1]) > 1e-2
    for got, expected in zip(changed, fresh):
        assert abs(got - expected) < 1e-9
    del model, port
    del sim
    gc.collect()


# ---- time-harmonic: a box with a plane wave entering at x = 0, PEC at z = 0, L and y = 0, b

def _box_model(region, epsilon, order=2):
    model = thm.TimeHarmonicMaxwellModel(300e6, region, order=order)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("medium", region, 1.0, epsilon))
    model.add_conditions([
        thm.PerfectElectricConductorCondition("pec", [1, 2, 4, 6] @ Bnd),
        thm.RadiationBoundaryCondition("source", 5 @ Bnd, FixedVector(1, 0, 0), FixedVector(0, 0, 1),
                                       FixedVector(0, 0, 0))])
    return model


def _field_energy(sim, region=Vol.Everywhere):
    cffs = sim.get_coefficient_manager()
    cffs.register_user("e2", CffExpressionScalar(
        "{Electric Field-Real}.X^2 + {Electric Field-Real}.Y^2 + {Electric Field-Real}.Z^2 + "
        "{Electric Field-Imag}.X^2 + {Electric Field-Imag}.Y^2 + {Electric Field-Imag}.Z^2"))
    return VolumeIntegralReport("e2", region, "e2").evaluate()


@pytest.mark.parametrize("cells", [(2, 2, 2), (3, 2, 2)])
def test_far_field_of_a_rerun_with_another_medium_is_the_fresh_pattern(tmp_path, cells):
    def run(sim, epsilon):
        model = _box_model(Vol.Everywhere, epsilon)
        model.add_condition(thm.AbsorbingBoundaryCondition("exit", 3 @ Bnd))
        sim.get_model_manager().add_model(model)
        ostrel.SteadyRunner(total_iterations=1)
        sim.run()
        return model

    mesh = hex_box_mesh(tmp_path / "box.mesh", *cells)
    sim = Simulation.New("changed", mesh_path=mesh, verbosity_level=Verbosity.WARNING)
    model = run(sim, 1.0)
    sensor = thm.FarFieldRadiationSensor("far", 0, 180, 45, 0, 90, 90)
    first = sensor.get_radiation_pattern().get_values()
    model.clear_materials()
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("medium", Vol.Everywhere, 1.0, 2.0))
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    changed = sensor.get_radiation_pattern().get_values()
    del model, sensor
    del sim
    gc.collect()

    sim = Simulation.New("fresh", mesh_path=mesh, verbosity_level=Verbosity.WARNING)
    model = run(sim, 2.0)
    fresh = thm.FarFieldRadiationSensor("far", 0, 180, 45, 0, 90, 90).get_radiation_pattern().get_values()
    assert not numpy.allclose(first, fresh, rtol=1e-3)
    assert numpy.allclose(changed, fresh, rtol=1e-9, atol=1e-12 * fresh.max())
    del model
    del sim
    gc.collect()


@pytest.mark.parametrize("cells, split, order", [((4, 2, 2), 0.5, 1), ((6, 2, 2), 0.5, 2)])
def test_a_region_that_is_part_of_the_mesh_solves_as_the_region_alone(tmp_path, cells, split, order):
    """The model on x < split of a longer box equals the model on a mesh of that part alone: the dofs beyond
    are held and the face toward them carries the natural condition, as the outer face of the short box."""
    nx, ny, nz = cells
    sim = Simulation.New("part", mesh_path=hex_box_mesh(tmp_path / "long.mesh", nx, ny, nz, split_x=split),
                         verbosity_level=Verbosity.WARNING)
    model = _box_model(1 @ Vol, 2.0, order)
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    part = _field_energy(sim, 1 @ Vol)
    probe = ProbeReport.SinglePoint("p", "Electric Field-Real", 0.3 * split, 0.4, 0.6).evaluate()
    del model
    del sim
    gc.collect()

    sim = Simulation.New("alone", mesh_path=hex_box_mesh(tmp_path / "short.mesh", nx // 2, ny, nz, a=split),
                         verbosity_level=Verbosity.WARNING)
    model = _box_model(Vol.Everywhere, 2.0, order)
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    alone = _field_energy(sim)
    assert part > 0.0
    assert part == pytest.approx(alone, rel=1e-10)
    assert numpy.allclose(probe, ProbeReport.SinglePoint("p", "Electric Field-Real", 0.3 * split, 0.4, 0.6).evaluate(),
                          rtol=1e-9, atol=1e-12)
    del model
    del sim
    gc.collect()


def test_a_region_condition_on_faces_outside_it_is_refused(tmp_path):
    sim = Simulation.New("part", mesh_path=hex_box_mesh(tmp_path / "long.mesh", 4, 2, 2, split_x=0.5),
                         verbosity_level=Verbosity.WARNING)
    model = _box_model(1 @ Vol, 1.0)
    model.add_condition(thm.AbsorbingBoundaryCondition("far end", 3 @ Bnd))
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    with pytest.raises(RuntimeError, match=r"condition 'far end' acts on faces of elements outside the model's "
                                           r"region \(boundary attributes \[3\]\)"):
        sim.run()
    del model
    del sim
    gc.collect()


# ---- refusals: media without physics, empty markers, absurd sweeps, messages

@pytest.mark.parametrize("args, message", [
    ((-1.0, 1.0, 0.0), "relative magnetic permeability must be a finite number above 0, got -1"),
    ((0.0, 1.0, 0.0), "relative magnetic permeability must be a finite number above 0, got 0"),
    ((1.0, 0.0, 0.0), "relative electric permittivity must be a finite number above 0, got 0"),
    ((1.0, 1.0, -2.0), "electric conductivity must be a finite number not below 0, got -2"),
    ((1.0, 1.0, FixedMatrix.SymmetricTensor(1, 1, 1, 2, 0, 0)),
     "ComplexElectricConductivityMethodConstantTensor: the tensor must be positive semi-definite, but its "
     "smallest eigenvalue is -"),
    ((1.0, FixedMatrix.SymmetricTensor(1, 1, 1, 2, 0, 0), 0.0),
     "ComplexElectricPermittivityMethodConstantTensor: the tensor must be positive definite, but its smallest "
     "eigenvalue is -"),
    ((FixedMatrix.Orthotropic(1, -1, 1), 1.0, 0.0),
     "ComplexMagneticPermeabilityMethodConstantTensor: the tensor must be positive definite, but its smallest "
     "eigenvalue is -1"),
])
def test_time_harmonic_media_without_physics_are_refused(args, message):
    with pytest.raises(Exception, match=message.replace("(", r"\(").replace(")", r"\)")):
        thm.TimeHarmonicMaxwellGeneralMaterial.Constant("bad", Vol.Everywhere, *args)


@pytest.mark.parametrize("functions, message", [
    (("1.25663706212e-6", "8.8541878128e-12", "-1"), r"conductivity -1 S/m"),
    (("1.25663706212e-6", "8.8541878128e-12", "0/0"), r"conductivity -?nan S/m"),
    (("-1.25663706212e-6", "8.8541878128e-12", "0"), r"permeability -1.25663706212e-06 H/m"),
])
def test_surface_impedance_functions_are_checked_where_evaluated(tmp_path, functions, message):
    sim = Simulation.New("wall", mesh_path=hex_box_mesh(tmp_path / "box.mesh", 2, 2, 2),
                         verbosity_level=Verbosity.WARNING)
    model = _box_model(Vol.Everywhere, 1.0)
    model.add_condition(thm.SurfaceImpedanceCondition("wall", 3 @ Bnd, *(CffExpressionScalar(f) for f in functions)))
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    with pytest.raises(Exception, match=r"SurfaceImpedanceCondition 'wall': at \(1, .*\) the outside medium has .*"
                                           + message):
        sim.run()
    with pytest.raises(Exception, match=r"relative magnetic permeability must be finite and above 0, got -1"):
        thm.SurfaceImpedanceCondition.Constant("wall", 3 @ Bnd, -1.0, 1.0, 0.0)
    with pytest.raises(Exception, match=r"'wall': the relative electric permittivity must be above 0 where the "
                                         r"conductivity is 0"):
        thm.SurfaceImpedanceCondition.Constant("wall", 3 @ Bnd, 1.0, 0.0, 0.0)
    del model
    del sim
    gc.collect()


def _td_cavity(tmp_path, name, cells=(2, 2, 1), sz=0.5):
    return Simulation.New(name, mesh_path=hex_box_mesh(tmp_path / f"{name}.mesh", *cells, length=sz),
                          verbosity_level=Verbosity.WARNING)


@pytest.mark.parametrize("kind", ["time-harmonic", "time-domain"])
def test_a_condition_on_a_marker_that_selects_nothing_is_a_validation_error(tmp_path, kind):
    sim = _td_cavity(tmp_path, "empty")
    if kind == "time-harmonic":
        model = thm.TimeHarmonicMaxwellModel(1e8)
        model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", Vol.Everywhere))
        model.add_conditions([thm.PerfectElectricConductorCondition("walls", Bnd.Everywhere),
                              thm.AbsorbingBoundaryCondition("nothing", [9] @ Bnd)])
        ostrel.SteadyRunner(total_iterations=1)
    else:
        model = tdm.TimeDomainMaxwellModel()
        model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", Vol.Everywhere))
        model.add_conditions([tdm.PerfectElectricConductorCondition("walls", Bnd.Everywhere),
                              tdm.PerfectMagneticConductorCondition("nothing", [9] @ Bnd)])
        ostrel.UnsteadyRunner(total_time=1e-10, time_step_size=1e-11, total_inner_iterations=1)
    sim.get_model_manager().add_model(model)
    with pytest.raises(RuntimeError, match=r"Condition 'nothing' marker \(.*9.*\) matches no mesh entities\."):
        sim.initialize()
    del model
    del sim
    gc.collect()


def test_a_boundary_marker_is_no_region_of_either_model(tmp_path):
    sim = _td_cavity(tmp_path, "region")
    for make in (lambda: tdm.TimeDomainMaxwellModel(1 @ Bnd), lambda: thm.TimeHarmonicMaxwellModel(1e8, 1 @ Bnd)):
        with pytest.raises(Exception, match=r"Model: the model's region needs a volume marker \(@ Vol\), got a "):
            make()
    del sim
    gc.collect()


def test_reports_name_themselves_and_the_value(tmp_path):
    sim = _guide(tmp_path, (6, 3, 4), "messages")
    port = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
    with pytest.raises(RuntimeError, match="SParametersReport 'S11': the simulation holds no "
                                           "TimeHarmonicMaxwellModel"):
        thm.SParametersReport("S11", port, 1).evaluate()
    model, port = _guide_model("port")
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    stray = thm.WaveguideOutputPortCondition("stray", 9 @ Bnd)
    with pytest.raises(RuntimeError, match=r"SParametersReport 'S99': its port marker \(boundary attributes \[9\]\) "
                                           r"selects no boundary face of the mesh, whose boundary attributes are "
                                           r"\[1, 2, 3, 4, 5, 6\]\."):
        thm.SParametersReport("S99", stray, 1).evaluate()
    with pytest.raises(RuntimeError, match=r"FarFieldRadiationSensor 'far': the polar angle sweep .* has "
                                           r"\d+ values, more than the 1000000 a sensor evaluates"):
        thm.FarFieldRadiationSensor("far", 0, 180, 1e-9, 0, 0, 0)
    with pytest.raises(RuntimeError, match=r"FarFieldRadiationSensor 'far': 1801 polar × 3601 azimuthal angles "
                                           r"make 6485401 directions, more than the 1000000"):
        thm.FarFieldRadiationSensor("far", 0, 180, 0.1, 0, 360, 0.1)
    with pytest.raises(RuntimeError, match=r'FarFieldRadiationSensor "f": the frequency sweep .* has 999000001 '
                                           r"values, more than the 10000"):
        tdm.FarFieldRadiationSensor("f", Bnd.Everywhere, 1e6, 1e9, 1.0, 0.0, 180.0, 45.0, 0.0, 90.0, 90.0)
    with pytest.raises(RuntimeError, match=r'FarFieldRadiationSensor "f": 10000 frequencies × 1001 directions'):
        tdm.FarFieldRadiationSensor("f", Bnd.Everywhere, 1e6, 1e10, 1e6 - 0.5, 0.0, 180.0, 0.18, 0.0, 0.0, 0.0)
    # A step of 0 across a range gives no angle, a negative one runs backwards: both refused naming the sensor.
    for make, who in ((lambda p, a: thm.FarFieldRadiationSensor("far", 0, 180, p, 0, 90, a), "'far'"),
                      (lambda p, a: tdm.FarFieldRadiationSensor("f", Bnd.Everywhere, 1e9, 2e9, 1e9, 0, 180, p, 0,
                                                                90, a), '"f"')):
        with pytest.raises(RuntimeError, match=rf"^FarFieldRadiationSensor {who}: the polar angle sweep from 0 to "
                                               r"180 degrees in steps of 0 has a step of 0, which gives no polar "
                                               r"angle; give a positive step"):
            make(0, 45)
        with pytest.raises(RuntimeError, match=rf"^FarFieldRadiationSensor azimuthal angle: 'step' must be >= 0\. "
                                               rf"\(FarFieldRadiationSensor {who}: the azimuthal angle sweep from 0 to "
                                               r"90 degrees in steps of -45\)$"):
            make(45, -45)
    del model, port, stray
    del sim
    gc.collect()


# ---- time domain: a PEC cavity 1 × 1 × 0.5 with the TM110 mode as initial field

OMEGA_110 = C0 * math.pi * math.sqrt(2.0)
PERIOD_110 = 2 * math.pi / OMEGA_110


def _td_model(walls="pec", epsilon=1.0, scheme=ostrel.RK4):
    model = tdm.TimeDomainMaxwellModel(order=2, time_stepping_scheme=scheme)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("medium", Vol.Everywhere, epsilon))
    kind = tdm.PerfectElectricConductorCondition if walls == "pec" else tdm.PerfectMagneticConductorCondition
    model.add_condition(kind("walls", Bnd.Everywhere))
    model.set_initial_field(CffExpressionVector("[0, 0, sin(pi*{Position}.X)*sin(pi*{Position}.Y)]"))
    return model


def _td_probes():
    return [ProbeReport.SinglePoint("p", name, 0.3, 0.4, 0.25).evaluate() for name in ("Electric Field",
                                                                                          "Magnetic Field")]


def _td_run(sim):
    ostrel.UnsteadyRunner(total_time=0.3 * PERIOD_110, time_step_size=PERIOD_110 / 20, total_inner_iterations=1)
    sim.run()
    return _td_probes()


@pytest.mark.parametrize("cells", [(2, 2, 1), (3, 2, 1)])
@pytest.mark.parametrize("change", ["walls", "material"])
def test_time_domain_changes_after_reset_give_the_fresh_run(tmp_path, cells, change):
    walls, epsilon = ("pmc", 1.0) if change == "walls" else ("pec", 4.0)
    sim = _td_cavity(tmp_path, "changed", cells)
    model = _td_model()
    sim.get_model_manager().add_model(model)
    first = _td_run(sim)
    sim.reset()
    if change == "walls":
        model.clear_conditions()
        model.add_condition(tdm.PerfectMagneticConductorCondition("walls", Bnd.Everywhere))
    else:
        model.clear_materials()
        model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("medium", Vol.Everywhere, epsilon))
    changed = _td_run(sim)
    del model
    del sim
    gc.collect()

    sim = _td_cavity(tmp_path, "fresh", cells)
    model = _td_model(walls, epsilon)
    sim.get_model_manager().add_model(model)
    fresh = _td_run(sim)
    assert not numpy.allclose(first[0], fresh[0], rtol=1e-3, atol=1e-3)
    for got, expected in zip(changed, fresh):
        assert numpy.allclose(got, expected, rtol=1e-10, atol=1e-12 * numpy.abs(expected).max())
    del model
    del sim
    gc.collect()


def _td_far_field(sim, model):
    """The cavity run with a far-field sensor on its walls sampling every step; returns the sensor."""
    sim.get_model_manager().add_model(model)
    sensor = tdm.FarFieldRadiationSensor("far", Bnd.Everywhere, 2e8, 4e8, 1e8, 0.0, 180.0, 45.0, 0.0, 90.0, 90.0)
    sim.get_monitor_manager().add_monitor(sensor)
    _td_run(sim)
    return sensor


def _patterns(sensor):
    return [numpy.array(sensor.get_radiation_pattern(i).get_values()) for i in range(3)]


@pytest.mark.parametrize("cells", [(2, 2, 1), (3, 2, 1)])
def test_a_time_domain_far_field_after_an_edit_is_refused_until_the_run_is_repeated(tmp_path, cells):
    sim = _td_cavity(tmp_path, "edited", cells)
    model = _td_model(walls="pmc")
    sensor = _td_far_field(sim, model)
    first = _patterns(sensor)
    model.clear_materials()
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("medium", Vol.Everywhere, 4.0))
    outdated = "TimeDomainMaxwellModel .* has no solution for the current settings"
    with pytest.raises(RuntimeError, match=outdated):
        sensor.get_radiation_pattern(0)
    with pytest.raises(RuntimeError, match=outdated):
        sensor.evaluate(0.4 * PERIOD_110)
    sim.reset()
    _td_run(sim)
    repeated = _patterns(sensor)
    del sensor, model, sim
    gc.collect()

    sim = _td_cavity(tmp_path, "fresh", cells)
    sensor = _td_far_field(sim, _td_model(walls="pmc", epsilon=4.0))
    fresh = _patterns(sensor)
    assert not numpy.allclose(first[1], fresh[1], rtol=1e-3, atol=1e-3 * numpy.abs(fresh[1]).max())
    for got, expected in zip(repeated, fresh):
        assert numpy.allclose(got, expected, rtol=1e-10, atol=1e-12 * numpy.abs(expected).max())
    del sensor, sim
    gc.collect()


@pytest.mark.parametrize("cells", [(2, 2, 1), (3, 2, 1)])
def test_time_domain_source_follows_a_runner_replaced_after_initialize(tmp_path, cells):
    def model_with_source():
        model = _td_model()
        model.set_initial_field()
        model.set_source_field(CffExpressionVector("[0, 0, 1e9*sin(2*pi*3e8*{Time})]"))
        return model

    sim = _td_cavity(tmp_path, "replaced", cells)
    model = model_with_source()
    sim.get_model_manager().add_model(model)
    ostrel.UnsteadyRunner(total_time=PERIOD_110, time_step_size=PERIOD_110 / 10, total_inner_iterations=1)
    sim.initialize()
    replaced = _td_run(sim)
    del model
    del sim
    gc.collect()

    sim = _td_cavity(tmp_path, "fresh", cells)
    model = model_with_source()
    sim.get_model_manager().add_model(model)
    fresh = _td_run(sim)
    assert abs(fresh[0][2]) > 1e-3
    for got, expected in zip(replaced, fresh):
        assert numpy.allclose(got, expected, rtol=1e-10, atol=1e-12 * numpy.abs(expected).max())
    del model
    del sim
    gc.collect()


@pytest.mark.parametrize("scheme, lossy, warned", [(ostrel.RK2, False, 1), (ostrel.RK2, True, 0),
                                                   (ostrel.RK4, False, 0)])
def test_rk2_without_losses_warns_once(tmp_path, capfd, scheme, lossy, warned):
    sim = _td_cavity(tmp_path, "rk2")
    model = _td_model(scheme=scheme)
    if lossy:
        model.clear_materials()
        model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("lossy", Vol.Everywhere, 1.0, 1e-3))
    sim.get_model_manager().add_model(model)
    capfd.readouterr()
    _td_run(sim)
    out = capfd.readouterr().out
    assert out.count("RK2 on a model without losses") == warned, out
    del model
    del sim
    gc.collect()
