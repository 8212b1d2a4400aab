"""The time-domain Maxwell submodule: argument conversions and their refusals, the materials' engines,
validation, a PEC cavity against its analytic mode, and save/load of a whole run."""
import gc
import json
import math
import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, CffConstantVector, CffExpressionVector, ProbeReport, Vol
from ostrel.electromagnetics import timedomainmaxwell as tdm

from conftest import hex_box_mesh

EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)


def box(path, nx, ny, nz, sx=1.0, sy=1.0, sz=1.0, split_x=None):
    """A box of hexahedra in the MFEM format; boundary z = 0: 1, y = 0: 2, x = sx: 3, y = sy: 4, x = 0: 5,
    z = sz: 6. Elements left of x = split_x get attribute 1, the others 2."""
    return hex_box_mesh(path, nx, ny, nz, a=sx, b=sy, length=sz, split_x=split_x)


@pytest.fixture
def cavity(tmp_path):
    """A simulation on the box 1 × 1 × 0.5 of 2 × 2 × 1 hexahedra; destroyed after the test."""
    sim = ostrel.Simulation.New("cavity", mesh_path=box(tmp_path / "cavity.mesh", 2, 2, 1, sz=0.5),
                                verbosity_level=ostrel.Verbosity.WARNING)
    yield sim
    del sim
    gc.collect()


def test_submodule_shares_the_classes_of_its_home_modules():
    assert tdm.AngularGrid is ostrel.electromagnetics.AngularGrid
    assert tdm.FixedVector is ostrel.FixedVector
    assert [(m.name, m.value) for m in ostrel.TimeSteppingScheme] == [("RK2", 2), ("RK4", 4)]
    assert repr(ostrel.RK4) == "TimeSteppingScheme.RK4"


def test_model_arguments_and_refusals(cavity):
    model = tdm.TimeDomainMaxwellModel()
    assert not model.get_lumped_mass()
    model.set_lumped_mass(True)
    assert model.get_lumped_mass()
    with pytest.raises(TypeError):
        model.set_lumped_mass(1)
    for scheme in (2, 4, ostrel.RK2, ostrel.TimeSteppingScheme.RK4):
        tdm.TimeDomainMaxwellModel(time_stepping_scheme=scheme)
    for scheme in (3, True, "RK4", 4.0):
        with pytest.raises(TypeError):
            tdm.TimeDomainMaxwellModel(time_stepping_scheme=scheme)
    with pytest.raises(ValueError, match="order 0 is out of range"):
        tdm.TimeDomainMaxwellModel(order=0)
    with pytest.raises(TypeError, match=r"Expected CffVectorVariableInputTrait \| sequence\(len=3\) \| None"):
        model.set_source_field(object())
    with pytest.raises(TypeError, match="Expected vector sequence of length 3"):
        model.set_initial_field([1.0, 2.0])
    model.set_source_field((0.0, 0.0, 1.0))
    model.set_source_field()
    material = tdm.TimeDomainMaxwellGeneralMaterial("air", Vol.Everywhere)
    model.add_materials([material])
    model.add_conditions(())
    assert model.get_materials() == [material] and model.get_conditions() == []


def test_a_refused_field_argument_changes_nothing(cavity, tmp_path):
    model = tdm.TimeDomainMaxwellModel()
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", Vol.Everywhere))
    model.add_condition(tdm.PerfectElectricConductorCondition("walls", Bnd.Everywhere))
    model.set_initial_field((0.0, 0.0, 1.0))
    cavity.get_model_manager().add_model(model)
    before, after = tmp_path / "before.json", tmp_path / "after.json"
    cavity._save(str(before))
    with pytest.raises(TypeError):
        model.set_initial_field((1.0, 0.0, 0.0), "not a field")
    cavity._save(str(after))
    models = lambda p: json.loads(p.read_text())["ModelManager"]["Models"]
    assert models(before) == models(after)


def test_material_conversions_and_method_sharing():
    eps4 = tdm.TimeDomainMaxwellGeneralMaterial("a", Vol.Everywhere, 4)
    assert eps4.get_name() == "a" and repr(eps4.get_marker()) == "Everywhere@Vol"
    tdm.TimeDomainMaxwellGeneralMaterial("b", Vol.Everywhere, True, 0)
    method = tdm.ElectricConductivityMethodLinearIsotropic(5.8e7)
    tdm.TimeDomainMaxwellGeneralMaterial("c", Vol.Everywhere, electric_conductivity=method)
    with pytest.raises(TypeError, match=r"Expected ElectricPermittivityMethodTrait \| float \| int \|"):
        tdm.TimeDomainMaxwellGeneralMaterial("d", Vol.Everywhere, None)
    with pytest.raises(TypeError, match=r"Expected ElectricConductivityMethodTrait \| float \| int \|"):
        tdm.TimeDomainMaxwellGeneralMaterial("d", Vol.Everywhere, 1.0, "copper")
    with pytest.raises(ValueError, match="above 0"):
        tdm.TimeDomainMaxwellGeneralMaterial("d", Vol.Everywhere, -2.0)
    with pytest.raises(ValueError, match="at least 0"):
        tdm.ElectricConductivityMethodLinearIsotropic(-1.0)
    with pytest.raises(TypeError):
        tdm.TimeDomainMaxwellMaterialTrait()


def test_injection_condition_checks_its_directions():
    wave = CffConstantScalar(1.0)
    ok = tdm.SurfaceFieldInjectionCondition("s", Bnd.Everywhere, (2, 0, 0), (0, 0, 5), wave)
    assert ok.get_name() == "s"
    with pytest.raises(RuntimeError, match="polarization_vector must be non-zero"):
        tdm.SurfaceFieldInjectionCondition("s", Bnd.Everywhere, (0, 0, 0), (0, 0, 0), wave)
    with pytest.raises(RuntimeError, match=r"\(got \|cos\(angle\)\| = 1\)"):
        tdm.SurfaceFieldInjectionCondition("s", Bnd.Everywhere, (1, 0, 0), (1, 0, 0), wave)
    with pytest.raises(TypeError):
        tdm.SurfaceFieldInjectionCondition("s", Bnd.Everywhere, (1, 0), (0, 0, 1), wave)
    with pytest.raises(TypeError):
        tdm.SurfaceFieldInjectionCondition("s", Bnd.Everywhere, (1, 0, 0), (0, 0, 1), 1.0)


def test_waveguide_port_takes_a_polarization_with_its_frequency():
    port = tdm.WaveguidePortCondition("p", 1 @ Bnd, 0, 8e9, polarization=(0, 2, 0))
    assert tuple(port.get_polarization()) == (0.0, 2.0, 0.0)
    assert tdm.WaveguidePortCondition("p", 1 @ Bnd, 0, 8e9).get_polarization() is None
    same = tdm.WaveguidePortCondition("p", 1 @ Bnd, 1, 8e9, None, ostrel.FixedVector(1, 0, 0))
    assert tuple(same.get_polarization()) == (1.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match=r"^Waveguide port \[p\]: the polarization direction \(1, 0, 0\) needs a "
                                           r"frequency"):
        tdm.WaveguidePortCondition("p", 1 @ Bnd, polarization=(1, 0, 0))
    with pytest.raises(RuntimeError, match=r"must be a finite non-zero vector, got \(0, 0, 0\)"):
        tdm.WaveguidePortCondition("p", 1 @ Bnd, 0, 8e9, polarization=(0, 0, 0))
    with pytest.raises(TypeError):
        tdm.WaveguidePortCondition("p", 1 @ Bnd, 0, 8e9, polarization=(1, 0))


def test_last_material_wins_and_uncovered_attributes_are_refused(tmp_path):
    sim = ostrel.Simulation.New("two", mesh_path=box(tmp_path / "two.mesh", 2, 1, 1, split_x=0.5),
                                verbosity_level=ostrel.Verbosity.WARNING)
    model = tdm.TimeDomainMaxwellModel()
    model.add_materials([tdm.TimeDomainMaxwellGeneralMaterial("all", Vol.Everywhere, 2.0),
                         tdm.TimeDomainMaxwellGeneralMaterial("right", [2] @ Vol, 5.0)])
    model.add_condition(tdm.PerfectElectricConductorCondition("walls", Bnd.Everywhere))
    sim.get_model_manager().add_model(model)
    ostrel.UnsteadyRunner(total_time=1e-10, time_step_size=1e-11, total_inner_iterations=1)
    sim.initialize()
    assert ProbeReport.SinglePoint("l", "Electric Permittivity", 0.25, 0.5, 0.5).evaluate() == pytest.approx(2 * EPS0)
    assert ProbeReport.SinglePoint("r", "Electric Permittivity", 0.75, 0.5, 0.5).evaluate() == pytest.approx(5 * EPS0)
    del sim, model
    gc.collect()

    sim = ostrel.Simulation.New("one", mesh_path=box(tmp_path / "one.mesh", 2, 1, 1, split_x=0.5),
                                verbosity_level=ostrel.Verbosity.WARNING)
    model = tdm.TimeDomainMaxwellModel()
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("left", [1] @ Vol))
    model.add_condition(tdm.PerfectElectricConductorCondition("walls", Bnd.Everywhere))
    sim.get_model_manager().add_model(model)
    ostrel.UnsteadyRunner(total_time=1e-10, time_step_size=1e-11, total_inner_iterations=1)
    with pytest.raises(RuntimeError, match="has inconsistent domain and material definitions"):
        sim.initialize()
    del sim, model
    gc.collect()


def cavity_model(order=2):
    model = tdm.TimeDomainMaxwellModel(order=order)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("vacuum", Vol.Everywhere))
    model.add_condition(tdm.PerfectElectricConductorCondition("walls", Bnd.Everywhere))
    model.set_initial_field(CffExpressionVector("[0, 0, sin(pi*{Position}.X)*sin(pi*{Position}.Y)]"))
    return model


def without_ids(x):
    if isinstance(x, dict):
        return {k: without_ids(v) for k, v in x.items() if k != "ID"}
    if isinstance(x, list):
        return [without_ids(v) for v in x]
    return x


def test_cavity_mode_runs_and_a_restored_run_repeats_it(tmp_path):
    omega = C0 * math.pi * math.sqrt(2.0)
    period = 2 * math.pi / omega
    sim = ostrel.Simulation.New("cavity", mesh_path=box(tmp_path / "cavity.mesh", 2, 2, 1, sz=0.5),
                                verbosity_level=ostrel.Verbosity.WARNING)
    model = cavity_model(order=3)
    sim.get_model_manager().add_model(model)
    runner = ostrel.UnsteadyRunner(total_time=0.4 * period, time_step_size=period / 40, total_inner_iterations=1)
    saved = str(tmp_path / "cavity.json")
    sim._save(saved)
    sim.run()
    assert model.get_stable_time_step() > 0.0
    ez = ProbeReport.SinglePoint("p", "Electric Field", 0.3, 0.4, 0.25).evaluate()[2]
    exact = math.cos(omega * 0.4 * period) * math.sin(0.3 * math.pi) * math.sin(0.4 * math.pi)
    assert ez == pytest.approx(exact, abs=0.005)
    del sim, model, runner
    gc.collect()

    restored = ostrel.Simulation("restored")
    restored._load(saved)
    again = str(tmp_path / "again.json")
    restored._save(again)
    with open(saved) as first, open(again) as second:
        a, b = json.load(first)["ModelManager"]["Models"], json.load(second)["ModelManager"]["Models"]
    assert without_ids(a) == without_ids(b)
    restored.run()
    assert ProbeReport.SinglePoint("p", "Electric Field", 0.3, 0.4, 0.25).evaluate()[2] == pytest.approx(ez, rel=1e-12)
    del restored
    gc.collect()


@pytest.mark.parametrize("order, expected", [(1, 8.339102379953621e-11), (2, 3.706267724423831e-11)])
def test_local_time_step_of_a_cube_of_centre_size_a_tenth(tmp_path, order, expected):
    # A cube of edge 0.3 m has the harmonic centre size 0.3/3 = 0.1 m.
    sim = ostrel.Simulation.New("one", mesh_path=box(tmp_path / "cube.mesh", 1, 1, 1, 0.3, 0.3, 0.3),
                                verbosity_level=ostrel.Verbosity.WARNING)
    model = tdm.TimeDomainMaxwellModel(order=order)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("vacuum", Vol.Everywhere))
    model.add_condition(tdm.PerfectElectricConductorCondition("walls", Bnd.Everywhere))
    sim.get_model_manager().add_model(model)
    ostrel.UnsteadyRunner(total_time=1e-10, time_step_size=1e-11, total_inner_iterations=1)
    sim.initialize()
    assert ProbeReport.SinglePoint("dt", "Local Time Step", 0.1, 0.2, 0.15).evaluate() == pytest.approx(expected,
                                                                                                         rel=1e-14)
    # Δt_eig below the geometric estimate's scale, and outer steps split into sub-steps below it.
    assert 0.0 < model.get_stable_time_step() < 1.9495 * expected * 2
    del sim, model
    gc.collect()
