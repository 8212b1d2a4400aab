"""The time-harmonic Maxwell submodule: argument conversions, shared objects, the material factory's
number rule, and a frequency change between runs on the two-media box (vacuum x < 1/2, dielectric
beyond)."""
import gc
import math
import os
import subprocess

import numpy
import pytest

from conftest import hex_box_mesh

import ostrel
from ostrel import Bnd, CffConstantScalar, CffExpressionScalar, Simulation, Verbosity, Vol, VolumeIntegralReport
from ostrel.electromagnetics import timeharmonicmaxwell as thm

MU0, EPS0 = 1.25663706212e-6, 8.8541878128e-12
_TWO_MEDIA = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "two_media_box.geo")


@pytest.fixture(scope="module")
def two_media_mesh(tmp_path_factory):
    folder = tmp_path_factory.mktemp("two_media")
    path = folder / "two_media.msh"
    subprocess.run(["gmsh", _TWO_MEDIA, "-3", "-setnumber", "N", "2", "-format", "msh41", "-v", "1", "-o",
                    str(path)], check=True, capture_output=True, timeout=120)
    return str(path)


def test_submodule_shares_the_classes_of_its_neighbours():
    from ostrel.electromagnetics import timeharmonicmagnetic
    assert thm.FixedVector is ostrel.FixedVector
    assert thm.AngularGrid is ostrel.electromagnetics.AngularGrid
    for name in ("ComplexMagneticPermeabilityPropertyTrait", "ComplexElectricConductivityPropertyTrait"):
        assert getattr(thm, name) is getattr(timeharmonicmagnetic, name)
    for trait in (thm.TimeHarmonicMaxwellConditionTrait, thm.TimeHarmonicMaxwellMaterialTrait,
                  thm.ComplexElectricPermittivityPropertyTrait):
        with pytest.raises(TypeError):
            trait()


def test_model_arguments_lists_and_identity(meshed_simulation):
    model = thm.TimeHarmonicMaxwellModel(2, order=3)
    assert model.get_frequency() == 2.0 and isinstance(model.get_frequency(), float)
    assert model.get_order() == 3
    whole = thm.TimeHarmonicMaxwellModel(1e9)
    assert whole.get_frequency() == 1e9 and whole.get_order() == 1
    assert repr(whole.get_marker()) == "Everywhere@Vol"
    a = thm.AbsorbingBoundaryCondition("a", "outlet" @ Bnd)
    b = thm.PerfectElectricConductorCondition("b", "walls" @ Bnd)
    c = thm.PerfectMagneticConductorCondition("c", "walls" @ Bnd)
    assert model.get_conditions() == [] and model.get_materials() == []
    model.add_condition(a)
    model.add_conditions([b, c])
    got = model.get_conditions()
    assert len(got) == 3 and all(x is y for x, y in zip(got, [a, b, c]))
    assert all(isinstance(x, thm.TimeHarmonicMaxwellConditionTrait) for x in got)
    model.clear_conditions()
    assert model.get_conditions() == []
    from ostrel.electromagnetics import timedomainmagnetic as tdm
    with pytest.raises(TypeError):
        model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("t", "walls" @ Bnd))
    with pytest.raises(TypeError):
        model.add_condition(None)
    with pytest.raises(TypeError):
        model.add_conditions([a, "b"])
    assert model.get_conditions() == []
    model.set_frequency(5e8)
    assert model.get_frequency() == 5e8
    for bad in (0.0, -1.0, math.inf, math.nan):
        with pytest.raises(Exception, match="frequency must be positive and finite"):
            model.set_frequency(bad)
    assert model.get_frequency() == 5e8
    with pytest.raises(Exception, match="order 0 is out of range"):
        thm.TimeHarmonicMaxwellModel(1e9, order=0)
    with pytest.raises(TypeError):
        thm.TimeHarmonicMaxwellModel("1e9")


def test_conditions_names_markers_and_factories(meshed_simulation):
    marker = "outlet" @ Bnd
    for cls in (thm.AbsorbingBoundaryCondition, thm.PerfectElectricConductorCondition,
                thm.PerfectMagneticConductorCondition):
        condition = cls("n", marker)
        assert condition.get_name() == "n" and repr(condition.get_marker()) == repr(marker)
    rad = thm.RadiationBoundaryCondition("r", marker, ostrel.FixedVector(2, 0, 0), ostrel.FixedVector(0, 0, 3),
                                         ostrel.FixedVector(0, 0, 0))
    assert rad.get_name() == "r"
    with pytest.raises(Exception, match="orthogonal"):
        thm.RadiationBoundaryCondition("r", marker, ostrel.FixedVector(1, 0, 0), ostrel.FixedVector(1, 1, 0),
                                       ostrel.FixedVector(0, 0, 0))
    with pytest.raises(Exception, match="must not be the zero vector"):
        thm.RadiationBoundaryCondition("r", marker, ostrel.FixedVector(0, 0, 0), ostrel.FixedVector(1, 0, 0),
                                       ostrel.FixedVector(0, 0, 0))
    wall = thm.SurfaceImpedanceCondition.Constant("copper", marker, 1, 1, 5.8e7)
    assert wall.get_magnetic_permeability().get_value() == pytest.approx(MU0, rel=1e-15)
    assert wall.get_electric_permittivity().get_value() == pytest.approx(EPS0, rel=1e-15)
    assert wall.get_electric_conductivity().get_value() == 5.8e7
    with pytest.raises(TypeError):
        thm.SurfaceImpedanceCondition("s", marker, 1.0, CffConstantScalar(1.0), CffConstantScalar(1.0))
    with pytest.raises(Exception, match="electric conductivity must be finite and not negative"):
        thm.SurfaceImpedanceCondition.Constant("s", marker, 1, 1, -1)


def test_material_factory_number_rule_and_messages(meshed_simulation):
    marker = "Coil" @ Vol
    vacuum = thm.TimeHarmonicMaxwellGeneralMaterial.Constant("v", marker)
    assert vacuum.get_name() == "v" and repr(vacuum.get_marker()) == repr(marker)
    assert vacuum.get_magnetic_permeability().get_value() == pytest.approx(1 / MU0, rel=1e-15)
    assert vacuum.get_electric_permittivity().get_value() == EPS0
    assert vacuum.get_electric_conductivity().get_value() == 0.0
    four = thm.TimeHarmonicMaxwellGeneralMaterial.Constant("d", marker, relative_electric_permittivity=4)
    assert four.get_electric_permittivity().get_value() == 4 * EPS0
    assert thm.TimeHarmonicMaxwellGeneralMaterial.Constant("t", marker, True).get_magnetic_permeability().get_value() \
        == pytest.approx(1 / MU0)
    numpy_float = thm.TimeHarmonicMaxwellGeneralMaterial.Constant("f", marker, numpy.float64(2.0))
    assert numpy_float.get_magnetic_permeability().get_value() == pytest.approx(1 / (2 * MU0))
    tensor = thm.TimeHarmonicMaxwellGeneralMaterial.Constant("m", marker, ostrel.FixedMatrix.Isotropic(2.0))
    assert tensor.get_magnetic_permeability().get_value()[0, 0] == pytest.approx(1 / (2 * MU0))
    assert tensor.get_magnetic_permeability().get_value()[0, 1] == 0.0
    messages = ["Expected relative magnetic permeability as float | FixedMatrix",
                "Expected relative electric permittivity as float | FixedMatrix",
                "Expected electric conductivity as float | FixedMatrix"]
    for position, message in enumerate(messages):
        for bad in (None, "1", [1.0], numpy.array([1.0]), numpy.int64(1)):
            args = [1.0, 1.0, 0.0]
            args[position] = bad
            with pytest.raises(TypeError, match=message.replace("|", r"\|")):
                thm.TimeHarmonicMaxwellGeneralMaterial.Constant("x", marker, *args)
    with pytest.raises(TypeError, match="permittivity"):
        thm.TimeHarmonicMaxwellGeneralMaterial.Constant("x", marker, 1.0, "bad", "bad")
    # One method object given to two materials is one library object.
    shared = thm.ComplexElectricConductivityMethodLinearIsotropic(0.5)
    first = thm.TimeHarmonicMaxwellGeneralMaterial("a", marker, thm.ComplexMagneticPermeabilityMethodLinearIsotropic(1),
                                                   thm.ComplexElectricPermittivityMethodLinearIsotropic(1), shared)
    second = thm.TimeHarmonicMaxwellGeneralMaterial("b", marker, thm.ComplexMagneticPermeabilityMethodLinearIsotropic(1),
                                                    thm.ComplexElectricPermittivityMethodLinearIsotropic(1), shared)
    assert first.get_electric_conductivity() is shared and second.get_electric_conductivity() is shared
    with pytest.raises(TypeError):
        thm.TimeHarmonicMaxwellGeneralMaterial("a", marker, None, thm.ComplexElectricPermittivityMethodLinearIsotropic(1),
                                               shared)
    with pytest.raises(Exception, match="relative magnetic permeability must be a finite number above 0, got 0"):
        thm.ComplexMagneticPermeabilityMethodLinearIsotropic(0.0)


def _two_media_model(frequency=300e6):
    model = thm.TimeHarmonicMaxwellModel(frequency, order=2)
    model.add_materials([thm.TimeHarmonicMaxwellGeneralMaterial.Constant("vacuum", "vacuum" @ Vol),
                         thm.TimeHarmonicMaxwellGeneralMaterial.Constant("dielectric", "dielectric" @ Vol, 1.0, 4.0)])
    model.add_conditions([
        # The lossy walls y = const take their impedance alone (a magnetic wall there would be lost).
        thm.PerfectElectricConductorCondition("pec", "walls_z" @ Bnd),
        thm.RadiationBoundaryCondition("source", "inlet" @ Bnd, ostrel.FixedVector(1, 0, 0),
                                       ostrel.FixedVector(0, 0, 1), ostrel.FixedVector(0, 0, 0)),
        thm.AbsorbingBoundaryCondition("exit", "outlet" @ Bnd),
        thm.SurfaceImpedanceCondition.Constant("lossy wall", "walls_y" @ Bnd, 1.0, 1.0, 1e3)])
    return model


def _energy(simulation):
    cffs = simulation.get_coefficient_manager()
    cffs.register_user("e2", CffExpressionScalar("{Electric Field-Real}.Z^2 + {Electric Field-Imag}.Z^2"))
    return VolumeIntegralReport("e2", Vol(".*"), "e2").evaluate()


def test_frequency_change_between_runs(two_media_mesh):
    sim = Simulation.New("frequency", mesh_path=two_media_mesh, verbosity_level=Verbosity.WARNING)
    model = _two_media_model(300e6)
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    assert _energy(sim) > 0.1
    model.set_frequency(200e6)
    # The zeroed field is no result: a formula over it refuses until the next run.
    with pytest.raises(RuntimeError, match="has no solution for the current settings; run the simulation"):
        _energy(sim)
    sim.run()
    assert _energy(sim) > 0.1
    assert model.get_frequency() == 200e6
    del model, sim
    gc.collect()


def _without_ids(saved):
    """A saved document without the object identifiers, which every restore draws anew."""
    if isinstance(saved, dict):
        return {key: _without_ids(value) for key, value in saved.items() if key != "ID"}
    if isinstance(saved, list):
        return [_without_ids(value) for value in saved]
    return saved


def test_a_saved_model_restores_saves_the_same_and_solves_the_same(two_media_mesh, tmp_path):
    import json
    sim = Simulation.New("saved", mesh_path=two_media_mesh, verbosity_level=Verbosity.WARNING)
    model = thm.TimeHarmonicMaxwellModel(300e6, order=2)
    # The vacuum through the isotropic methods, the dielectric through the tensor methods.
    model.add_materials([
        thm.TimeHarmonicMaxwellGeneralMaterial.Constant("vacuum", "vacuum" @ Vol),
        thm.TimeHarmonicMaxwellGeneralMaterial(
            "dielectric", "dielectric" @ Vol,
            thm.ComplexMagneticPermeabilityMethodConstantTensor(ostrel.FixedMatrix.Isotropic(1.0)),
            thm.ComplexElectricPermittivityMethodConstantTensor(ostrel.FixedMatrix.Isotropic(4.0)),
            thm.ComplexElectricConductivityMethodConstantTensor(ostrel.FixedMatrix.Isotropic(0.0)))])
    model.add_conditions(_two_media_model().get_conditions())
    sim.get_model_manager().add_model(model)
    first = str(tmp_path / "first.json")
    sim._save(first)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    energy = _energy(sim)
    del model, sim
    gc.collect()

    restored = Simulation("restored")
    restored._load(first)
    again = str(tmp_path / "again.json")
    restored._save(again)
    with open(first) as a, open(again) as b:
        saved, resaved = json.load(a), json.load(b)
    models = saved["ModelManager"]["Models"]
    assert _without_ids(models) == _without_ids(resaved["ModelManager"]["Models"])
    text = json.dumps(models)
    for key in ("electromagnetics.PerfectElectricConductorCondition",
                "electromagnetics.RadiationBoundaryCondition", "electromagnetics.AbsorbingBoundaryCondition",
                "electromagnetics.SurfaceImpedanceCondition",
                "electromagnetism.TimeHarmonicMaxwell.TimeHarmonicMaxwellGeneralMaterial",
                "Electromagnetics.TimeHarmonicMaxwell.ComplexMagneticPermeabilityMethodConstantTensor",
                "Electromagnetics.TimeHarmonicMaxwell.ComplexElectricPermittivityMethodLinearIsotropic"):
        assert key in text, key
    restored.set_runner(ostrel.SteadyRunner(1))
    restored.run()
    assert abs(_energy(restored) - energy) <= 1e-12 * energy
    del restored
    gc.collect()

    # Magnetic walls, on the faces y = const in place of the lossy ones, save and restore the same.
    sim = Simulation.New("magnetic walls", mesh_path=two_media_mesh, verbosity_level=Verbosity.WARNING)
    model = thm.TimeHarmonicMaxwellModel(300e6, order=2)
    model.add_materials([thm.TimeHarmonicMaxwellGeneralMaterial.Constant("vacuum", "vacuum" @ Vol),
                         thm.TimeHarmonicMaxwellGeneralMaterial.Constant("dielectric", "dielectric" @ Vol, 1.0, 4.0)])
    model.add_conditions([c for c in _two_media_model().get_conditions() if c.get_name() != "lossy wall"] +
                         [thm.PerfectMagneticConductorCondition("pmc", "walls_y" @ Bnd)])
    sim.get_model_manager().add_model(model)
    sim._save(first)
    del model, sim
    gc.collect()
    restored = Simulation("restored")
    restored._load(first)
    restored._save(again)
    with open(first) as a, open(again) as b:
        saved, resaved = json.load(a), json.load(b)
    assert _without_ids(saved["ModelManager"]["Models"]) == _without_ids(resaved["ModelManager"]["Models"])
    assert "electromagnetics.PerfectMagneticConductorCondition" in json.dumps(saved["ModelManager"]["Models"])
    del restored
    gc.collect()


def test_far_field_sensor_saves_and_restores(two_media_mesh):
    import json
    import pickle
    sim = Simulation.New("far field saved", mesh_path=two_media_mesh, verbosity_level=Verbosity.WARNING)
    model = _two_media_model()
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    sensor = thm.FarFieldRadiationSensor("far", 0, 180, 45, 0, 90, 45)
    state = sensor.__getstate__()
    saved = json.loads(state)
    for key in ("ClassName", "Name", "Marker", "Thetas", "Phis"):
        assert key in saved, key
    restored = pickle.loads(pickle.dumps(sensor))
    assert restored is not sensor and restored.get_name() == "far"
    assert _without_ids(json.loads(restored.__getstate__())) == _without_ids(saved)
    assert restored.get_polar_angles() == sensor.get_polar_angles()
    assert restored.get_azimuthal_angles() == sensor.get_azimuthal_angles()
    expected = sensor.get_radiation_pattern().get_values()
    got = restored.get_radiation_pattern().get_values()
    assert got.shape == (5, 3) and numpy.isfinite(got).all() and got.max() > 0
    assert numpy.allclose(got, expected, rtol=1e-12, atol=0)
    assert numpy.allclose(restored.get_electric_field().get_values(), sensor.get_electric_field().get_values(),
                          rtol=1e-12, atol=1e-12 * expected.max())
    # A state that is no JSON, or lacks a key, is refused.
    fresh = thm.FarFieldRadiationSensor.__new__(thm.FarFieldRadiationSensor)
    with pytest.raises(RuntimeError, match=r"FarFieldRadiationSensor: the saved state is not JSON"):
        fresh.__setstate__("{not json")
    without = dict(saved)
    del without["Phis"]
    with pytest.raises(Exception, match="Phis"):
        thm.FarFieldRadiationSensor.__new__(thm.FarFieldRadiationSensor).__setstate__(json.dumps(without))
    del sensor, restored, model, sim
    gc.collect()


def test_waveguide_ports_and_s_parameters_of_a_matched_guide(tmp_path):
    import cmath
    import json
    a, b, length, f = 22.86e-3, 10.16e-3, 10e-3, 10e9
    sim = Simulation.New("guide", mesh_path=hex_box_mesh(tmp_path / "guide.mesh", 6, 3, 4, a, b, length),
                         verbosity_level=Verbosity.WARNING)
    port_in = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
    port_out = thm.WaveguideOutputPortCondition("out", 6 @ Bnd)
    assert port_in.get_propagation_constant() == 0j
    with pytest.raises(TypeError):
        thm.WaveguideInputPortCondition("in", 1 @ Bnd)
    with pytest.raises(Exception, match="mode index must not be negative"):
        thm.WaveguideOutputPortCondition("out", 6 @ Bnd, -1)
    with pytest.raises(TypeError):
        thm.SParametersReport("bad", thm.AbsorbingBoundaryCondition("x", 6 @ Bnd), 1)
    with pytest.raises(Exception, match=r"nmodes \(1\) must exceed the input port's mode index \(1\)"):
        thm.SParametersReport("bad", thm.WaveguideInputPortCondition("in", 1 @ Bnd, 1), 1)
    model = thm.TimeHarmonicMaxwellModel(f, order=2)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ Vol))
    model.add_conditions([thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd), port_in, port_out])
    sim.get_model_manager().add_model(model)
    s11_report = thm.SParametersReport("S11", port_in, 1)
    with pytest.raises(Exception, match="SParametersReport 'S11': the time-harmonic Maxwell model is not initialised"):
        s11_report.evaluate()
    saved = str(tmp_path / "guide.json")
    sim._save(saved)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    beta = port_in.get_propagation_constant()
    k0 = 2 * math.pi * f * math.sqrt(MU0 * EPS0)
    assert beta.real == pytest.approx(math.sqrt(k0 ** 2 - (math.pi / a) ** 2), rel=1e-4)
    assert abs(beta.imag) < 1e-9 * beta.real
    s11 = complex(s11_report.evaluate()[0, 0])
    s21 = complex(thm.SParametersReport("S21", port_out, 1).evaluate()[0, 0])
    assert abs(s11) < 1e-3
    assert abs(s21 - cmath.exp(-1j * beta.real * length)) < 2e-3
    shifted = complex(thm.SParametersReport("S21", port_out, 1, shift_distance=2e-3).evaluate()[0, 0])
    assert abs(shifted - s21 * cmath.exp(-2j * beta * 2e-3)) < 1e-8
    del model, port_in, port_out, s11_report, sim
    gc.collect()
    # The ports restore and save the same.
    restored = Simulation("restored")
    restored._load(saved)
    again = str(tmp_path / "again.json")
    restored._save(again)
    with open(saved) as first, open(again) as second:
        models = json.load(first)["ModelManager"]["Models"]
        assert _without_ids(models) == _without_ids(json.load(second)["ModelManager"]["Models"])
    assert "electromagnetics.WaveguideInputPortCondition" in json.dumps(models)
    assert '"ModeIndex"' in json.dumps(models)
    del restored
    gc.collect()


def test_lumped_port_arguments_and_refusals(meshed_simulation):
    port = thm.LumpedPortCondition("port", "outlet" @ Bnd, 50.0, ostrel.FixedVector(0, 0, 2))
    assert port.get_name() == "port" and isinstance(port, thm.TimeHarmonicMaxwellConditionTrait)
    for bad in (0.0, -50.0, math.inf, math.nan):
        with pytest.raises(Exception, match="surface impedance must be positive and finite"):
            thm.LumpedPortCondition("port", "outlet" @ Bnd, bad, ostrel.FixedVector(0, 0, 1))
    with pytest.raises(Exception, match="must not be the zero vector"):
        thm.LumpedPortCondition("port", "outlet" @ Bnd, 50.0, ostrel.FixedVector(0, 0, 0))
    with pytest.raises(TypeError):
        thm.LumpedPortCondition("port", "outlet" @ Bnd, "50", ostrel.FixedVector(0, 0, 1))


def test_far_field_sensor_arrays_and_sweeps(two_media_mesh):
    sim = Simulation.New("far field", mesh_path=two_media_mesh, verbosity_level=Verbosity.WARNING)
    model = _two_media_model()
    sim.get_model_manager().add_model(model)
    with pytest.raises(RuntimeError, match=r"FarFieldRadiationSensor polar angle: 'start' must be >= 0\."):
        thm.FarFieldRadiationSensor("far", -10, 180, 90, 0, 0, 0)
    with pytest.raises(RuntimeError, match=r"FarFieldRadiationSensor azimuthal angle: 'step' must be <= 'stop' - 'start'\."):
        thm.FarFieldRadiationSensor("far", 0, 180, 90, 0, 0, 10)
    sensor = thm.FarFieldRadiationSensor("far", 0, 180, 90, 0, 0, 0)
    assert sensor.get_name() == "far"
    assert sensor.get_polar_angles() == pytest.approx([0.0, math.pi / 2, math.pi])
    assert sensor.get_azimuthal_angles() == [0.0]
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    pattern = sensor.get_radiation_pattern()
    again = sensor.get_radiation_pattern()
    assert pattern is not again
    values = pattern.get_values()
    assert values.shape == (3, 1) and values.dtype == numpy.float64
    assert numpy.array_equal(values, again.get_values())
    field = sensor.get_electric_field().get_values()
    assert field.shape == (3, 1, 3) and field.dtype == numpy.complex128
    assert numpy.allclose(numpy.sqrt((numpy.abs(field) ** 2).sum(axis=2)), values, rtol=1e-12)
    intensity = sensor.get_radiation_intensity().get_values()
    assert numpy.allclose(intensity, values ** 2 / (2 * 376.730313412), rtol=1e-12)
    del sensor
    gc.collect()
    assert values.shape == (3, 1) and numpy.isfinite(values).all()
    # After a frequency change and a run the getters compute anew.
    sensor = thm.FarFieldRadiationSensor("far", 0, 180, 90, 0, 0, 0)
    before = sensor.get_radiation_pattern().get_values()
    model.set_frequency(200e6)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    after = sensor.get_radiation_pattern().get_values()
    assert not numpy.array_equal(before, after)
    del sensor, model, sim
    gc.collect()
