"""Edits between runs, per model: run, edit (a material cleared and added again with another value, a
condition replaced, a setting changed, a coil added), run again, and compare with a fresh simulation built
with the edit, to round-off. Between the edit and the next solve the model's reports refuse to read its
fields. A finished steady runner iterates again after an edit (a frequency change included); with nothing
changed, and a finished unsteady runner always, the second run says that it does nothing."""
import gc
import os
import subprocess

import pytest

import ostrel
from ostrel import Bnd, ProbeReport, Verbosity, Vol, VolumeIntegralReport
from ostrel import thermal as th
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import electrostatics as es
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics import timeharmonicmagnetic as thm
from ostrel.models import passive_scalar as ps
from ostrel.structural import (FixedDisplacementBoundaryCondition, LinearElasticMaterial, StructuralModel,
                               TractionBoundaryCondition)
from ostrel.walldistance import NoWallCondition, WallCondition, WallDistanceModel

FORMULATION = ostrel.electromagnetics.Formulation
MESHES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes")
NO_SOLUTION = "has no solution for the current settings; run the simulation"


@pytest.fixture(scope="module")
def meshes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("edits")

    def gmsh(geo, name, *settings):
        path = folder / f"{name}.msh"
        subprocess.run(["gmsh", os.path.join(MESHES, geo), "-3", *settings, "-format", "msh41", "-v", "1", "-o",
                        str(path)], check=True, capture_output=True, timeout=120)
        return str(path)

    return {"layers": gmsh("layers.geo", "layers", "-setnumber", "L", "2", "-setnumber", "H", "0.5"),
            "fine layers": gmsh("layers.geo", "fine_layers", "-setnumber", "L", "2", "-setnumber", "H", "0.34"),
            "coax": gmsh("coil_coax.geo", "coax", "-setnumber", "ha", "0.0008", "-setnumber", "hb", "0.004"),
            "ball": gmsh("ring_sphere_box.geo", "ball", "-setnumber", "HS", "0.006", "-setnumber", "HC", "0.008",
                         "-setnumber", "HL", "0.03")}


def probe(name, x, y=0.5, z=0.5):
    return ProbeReport.SinglePoint("probe", name, x, y, z).evaluate()


# ---- the models, each built from a dictionary of settings ------------------------------------------------

def es_materials(p):
    return [es.ElectrostaticMaterial("a", "layer1" @ Vol), es.ElectrostaticMaterial("b", "layer2" @ Vol, p["eps"])]


def es_conditions(p):
    return [es.ElectricPotentialCondition("ground", "left" @ Bnd, 0.0),
            es.ElectricPotentialCondition("electrode", "right" @ Bnd, p["volts"])]


def electrostatics(p):
    model = es.ElectrostaticsModel()
    model.add_materials(es_materials(p))
    model.add_conditions(es_conditions(p))
    return {"model": model}


def read_electrostatics():
    return [probe("Electric Potential", 0.5), probe("Electric Potential", 0.3),
            VolumeIntegralReport("W", Vol(".*"), "Electric Energy Density").evaluate()]


def th_material(p):
    return th.SolidTemperatureMaterial("solid", Vol(".*"), p["k"], 500.0, 8000.0)


def th_conditions(p):
    return [th.TemperatureCondition("hot", "left" @ Bnd, 400.0),
            th.ConvectionBoundaryCondition("air", "right" @ Bnd, p["h"], 300.0),
            th.AdiabaticBoundaryCondition("sides", "sides" @ Bnd)]


def thermal(p):
    model = th.SolidTemperatureModel()
    model.add_material(th_material(p))
    model.add_conditions(th_conditions(p))
    model.get_initial_condition().set_constant(p.get("T0", 350.0))
    return {"model": model}


def read_thermal():
    return [probe("Temperature", 0.5), probe("Temperature", 1.0)]


def st_material(p):
    return LinearElasticMaterial("material", Vol(".*"), p["E"], 0.3)


def st_conditions(p):
    return [FixedDisplacementBoundaryCondition("root", "left" @ Bnd),
            TractionBoundaryCondition("tip", "right" @ Bnd, [p["t"], 0.0, 0.0])]


def structural(p):
    model = StructuralModel(order=1)
    model.add_material(st_material(p))
    model.add_conditions(st_conditions(p))
    return {"model": model}


def read_structural():
    return list(probe("Displacement", 0.9)) + [probe("Von Mises Stress", 0.5)]


def wd_conditions(p):
    return [WallCondition("wall", p["wall"] @ Bnd), NoWallCondition("open", p["open"] @ Bnd)]


def wall_distance(p):
    model = WallDistanceModel()
    model.add_conditions(wd_conditions(p))
    return {"model": model}


def read_wall_distance():
    return [probe("WallDistance", 0.25), probe("WallDistance", 0.8)]


def ps_material(p):
    return ps.PassiveScalarMaterial.Constant("water", Vol.Everywhere, p["D"])


def ps_conditions(p):
    return [ps.PassiveScalarAdvectionCondition.Constant("flow", Vol.Everywhere, 1.0, 0.0, 0.0),
            ps.PassiveScalarValueCondition.Constant("inlet", "left" @ Bnd, p["inlet"]),
            ps.PassiveScalarValueCondition.Constant("outlet", "right" @ Bnd, 0.0)]


def passive_scalar(p):
    model = ps.PassiveScalarModel(Vol.Everywhere, 1, ps.Implicit)
    model.add_material(ps_material(p))
    model.add_conditions(ps_conditions(p))
    return {"model": model}


def read_passive_scalar():
    return [probe("PassiveScalar", 0.5), VolumeIntegralReport("mean", Vol.Everywhere, "PassiveScalar").evaluate()]


SIGMA = 5.8e7


def winding(p):
    return coil.CoilSpecification("winding", "wire" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
                                  coil.CoilTypeStranded(10, coil.StrandedWireSpecificationFillRatio(0.5)),
                                  coil.CoilExcitationCurrent(p["I"]))


def thm_materials(p):
    # With "sigma" the gap is a conductor with eddy currents, so the field and its loss follow the frequency.
    sigma = p.get("sigma", 0.0)
    return [thm.TimeHarmonicMagneticGeneralMaterial("wire", "wire" @ Vol, 1.0, SIGMA, has_eddy_currents=False),
            thm.TimeHarmonicMagneticGeneralMaterial("gap", "gap" @ Vol, p["mu"], sigma, has_eddy_currents=sigma > 0)]


def harmonic(p):
    model = thm.TimeHarmonicMagneticModel(p["f"], order=1, formulation=p.get("formulation", FORMULATION.A))
    model.add_materials(thm_materials(p))
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("walls", ["in", "out", "ends", "outer"] @ Bnd))
    model.get_solver().set_direct_solver(True)
    coils = coil.ExcitationCoilModel()
    if p.get("coil", True):
        coils.add_coil_specification(winding(p))
    return {"model": model, "coils": coils}


def read_harmonic():
    return [coil.MagneticFluxLinkageReport("psi", 0).evaluate(), coil.BackElectromotiveForceReport("emf", 0).evaluate(),
            VolumeIntegralReport("loss", "wire" @ Vol, "Ohmic Heating").evaluate(),
            VolumeIntegralReport("gap loss", "gap" @ Vol, "Ohmic Heating").evaluate()]


def tdm_materials(p):
    return [tdm.TimeDomainMagneticGeneralMaterial("wire", "wire" @ Vol, 1.0, SIGMA, has_eddy_currents=False),
            tdm.TimeDomainMagneticGeneralMaterial("gap", "gap" @ Vol, p["mu"], 0.0, has_eddy_currents=False)]


def transient(p):
    model = tdm.TimeDomainMagneticModel(formulation=p["formulation"])
    model.add_materials(tdm_materials(p))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", ["in", "out", "ends", "outer"] @ Bnd))
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(winding(p))
    return {"model": model, "coils": coils}


def read_transient():
    return [coil.MagneticFluxLinkageReport("psi", 0).evaluate(),
            VolumeIntegralReport("energy", "gap" @ Vol, "Magnetic Energy Density").evaluate()]


# ---- the edits -------------------------------------------------------------------------------------------

def new_materials(make):
    def edit(models, p):
        models["model"].clear_materials()
        models["model"].add_materials(make(p) if isinstance(make(p), list) else [make(p)])
    return edit


def new_conditions(make):
    def edit(models, p):
        models["model"].clear_conditions()
        models["model"].add_conditions(make(p))
    return edit


def new_frequency(models, p):
    models["model"].set_frequency(p["f"])


def new_start(models, p):
    models["model"].get_initial_condition().set_constant(p["T0"])


def add_coil(models, p):
    models["coils"].add_coil_specification(winding(p))


STEADY = ("steady", 1)
NEWTON = ("steady", 3)
TRANSIENT = ("unsteady", 2)

CASES = {
    # name: (mesh, build, runner, settings before, settings after, edit, read)
    "electrostatics material": ("layers", electrostatics, STEADY, {"eps": 4.0, "volts": 1.0}, {"eps": 9.0, "volts": 1.0},
                                new_materials(es_materials), read_electrostatics),
    "electrostatics condition": ("layers", electrostatics, STEADY, {"eps": 4.0, "volts": 1.0},
                                 {"eps": 4.0, "volts": 3.0}, new_conditions(es_conditions), read_electrostatics),
    "electrostatics condition, finer mesh": ("fine layers", electrostatics, STEADY, {"eps": 4.0, "volts": 1.0},
                                             {"eps": 4.0, "volts": 3.0}, new_conditions(es_conditions),
                                             read_electrostatics),
    "thermal material": ("layers", thermal, NEWTON, {"k": 2.0, "h": 10.0}, {"k": 5.0, "h": 10.0},
                         new_materials(th_material), read_thermal),
    "thermal condition": ("layers", thermal, NEWTON, {"k": 2.0, "h": 10.0}, {"k": 2.0, "h": 40.0},
                          new_conditions(th_conditions), read_thermal),
    "thermal condition, transient": ("layers", thermal, TRANSIENT, {"k": 2.0, "h": 10.0}, {"k": 2.0, "h": 40.0},
                                     new_conditions(th_conditions), read_thermal),
    "thermal initial condition, transient": ("layers", thermal, TRANSIENT, {"k": 2.0, "h": 10.0},
                                             {"k": 2.0, "h": 10.0, "T0": 320.0}, new_start, read_thermal),
    "structural material": ("layers", structural, STEADY, {"E": 2e11, "t": 1e6}, {"E": 7e10, "t": 1e6},
                            new_materials(st_material), read_structural),
    "structural condition": ("layers", structural, STEADY, {"E": 2e11, "t": 1e6}, {"E": 2e11, "t": -3e6},
                             new_conditions(st_conditions), read_structural),
    "wall distance condition": ("layers", wall_distance, STEADY, {"wall": "left", "open": "right"},
                                {"wall": "right", "open": "left"}, new_conditions(wd_conditions), read_wall_distance),
    "passive scalar material": ("layers", passive_scalar, STEADY, {"D": 0.1, "inlet": 1.0}, {"D": 0.5, "inlet": 1.0},
                                new_materials(ps_material), read_passive_scalar),
    "passive scalar condition": ("layers", passive_scalar, STEADY, {"D": 0.1, "inlet": 1.0}, {"D": 0.1, "inlet": 2.0},
                                 new_conditions(ps_conditions), read_passive_scalar),
    "time-harmonic material": ("coax", harmonic, NEWTON, {"f": 50.0, "mu": 1.0, "I": 1.0},
                               {"f": 50.0, "mu": 100.0, "I": 1.0}, new_materials(thm_materials), read_harmonic),
    "time-harmonic frequency": ("coax", harmonic, NEWTON, {"f": 50.0, "mu": 1.0, "I": 1.0},
                                {"f": 400.0, "mu": 1.0, "I": 1.0}, new_frequency, read_harmonic),
    "time-harmonic coil added": ("coax", harmonic, NEWTON, {"f": 50.0, "mu": 1.0, "I": 2.0, "coil": False},
                                 {"f": 50.0, "mu": 1.0, "I": 2.0}, add_coil, read_harmonic),
    "transient magnetic material": ("coax", transient, TRANSIENT, {"formulation": tdm.Formulation.A, "mu": 1.0, "I": 1.0},
                                    {"formulation": tdm.Formulation.A, "mu": 50.0, "I": 1.0},
                                    new_materials(tdm_materials), read_transient),
}


def simulate(path, build, runner, settings, verbosity=Verbosity.WARNING):
    sim = ostrel.Simulation.New("edits", mesh_path=path, verbosity_level=verbosity)
    models = build(settings)
    for model in models.values():
        sim.get_model_manager().add_model(model)
    kind, count = runner
    if kind == "steady":
        ostrel.SteadyRunner(total_iterations=count)
    else:
        ostrel.UnsteadyRunner(total_time=count * 0.5, time_step_size=0.5, total_inner_iterations=2)
    return sim, models


def numbers(values):
    flat = []
    for value in values:
        flat += list(value) if hasattr(value, "__len__") else [value]
    return [complex(v) for v in flat]


def assert_same(edited, fresh, what):
    scale = max(abs(v) for v in fresh)
    assert scale > 0, what
    for a, b in zip(edited, fresh):
        assert abs(a - b) <= 1e-9 * scale, (what, edited, fresh)


@pytest.mark.parametrize("name", list(CASES))
def test_an_edit_after_a_run_gives_the_numbers_of_a_fresh_simulation(meshes, name):
    mesh, build, runner, before, after, edit, read = CASES[name]
    sim, models = simulate(meshes[mesh], build, runner, before)
    sim.run()
    first = numbers(read()) if before.get("coil", True) else None
    edit(models, after)
    # Until the next solve, the fields of the edited model are no result.
    with pytest.raises(RuntimeError, match=NO_SOLUTION):
        read()
    # A finished steady runner iterates again from 0; a finished unsteady one needs reset().
    if runner[0] == "unsteady":
        sim.reset()
    sim.run()
    edited = numbers(read())
    del sim, models
    gc.collect()

    sim, models = simulate(meshes[mesh], build, runner, after)
    sim.run()
    fresh = numbers(read())
    del sim, models
    gc.collect()
    assert_same(edited, fresh, name)
    if first is not None:
        # The edit mattered: some number moved well beyond round-off.
        assert any(abs(a - b) > 1e-6 * abs(b) for a, b in zip(first, fresh)), (name, first, fresh)


def ring_and_ball(p):
    """A closed stranded ring (100 turns, 1 A) around a conducting ball with eddy currents, in air."""
    model = thm.TimeHarmonicMagneticModel(p["f"], order=1, formulation=p["formulation"])
    model.add_materials([
        thm.TimeHarmonicMagneticGeneralMaterial("ring", "ring" @ Vol, 1.0, 0.0, has_eddy_currents=False),
        thm.TimeHarmonicMagneticGeneralMaterial("ball", "ball" @ Vol, 1.0, 1e7),
        thm.TimeHarmonicMagneticGeneralMaterial("air", "air" @ Vol, 1.0, 0.0, has_eddy_currents=False)])
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("walls", "outer" @ Bnd))
    model.get_solver().set_direct_solver(True)
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification(
        "ring", "ring" @ Vol, coil.CoilTopologyClosed(0.0275, 0.0, 0.0, 0.0, 1.0, 0.0),
        coil.CoilTypeStranded(100, coil.StrandedWireSpecificationFillRatio(0.5)), coil.CoilExcitationCurrent(1.0)))
    return {"model": model, "coils": coils}


def read_ring_and_ball(formulation):
    """The ball's loss and a field inside it; in A also the ring's flux linkage and back-EMF (the circuit
    reports read the vector potential, which T-Omega does not have)."""
    field = "Magnetic Flux Density" if formulation == FORMULATION.A else "Electric Current Density"
    values = [VolumeIntegralReport("loss", "ball" @ Vol, "Ohmic Heating").evaluate(),
              probe(field + "-Real", 0.005, 0.002, 0.003), probe(field + "-Imag", 0.005, 0.002, 0.003)]
    if formulation == FORMULATION.A:
        values += [coil.MagneticFluxLinkageReport("psi", 0).evaluate(),
                   coil.BackElectromotiveForceReport("emf", 0).evaluate()]
    return values


@pytest.mark.parametrize("formulation", [FORMULATION.A, FORMULATION.TOmega], ids=["A", "T-Omega"])
def test_a_frequency_change_then_run_solves_at_the_new_frequency(meshes, capfd, formulation):
    """set_frequency(f2) after a run at f1, then run() on the same, finished runner: the numbers of a fresh
    simulation at f2; in between the reports of the field refuse."""
    settings = {"f": 50.0, "formulation": formulation}
    sim, models = simulate(meshes["ball"], ring_and_ball, STEADY, settings)
    sim.run()
    before = numbers(read_ring_and_ball(formulation))
    models["model"].set_frequency(500.0)
    with pytest.raises(RuntimeError, match="^TimeHarmonicMagneticModel '.*' " + NO_SOLUTION + "$"):
        VolumeIntegralReport("loss", "ball" @ Vol, "Ohmic Heating").evaluate()
    capfd.readouterr()
    sim.run()
    out = capfd.readouterr().out
    assert "[WARNING]" not in out, out
    after = numbers(read_ring_and_ball(formulation))
    del sim, models
    gc.collect()
    sim, models = simulate(meshes["ball"], ring_and_ball, STEADY, dict(settings, f=500.0))
    sim.run()
    fresh = numbers(read_ring_and_ball(formulation))
    del sim, models
    gc.collect()
    assert_same(after, fresh, "new frequency")
    # The ball's eddy currents follow the frequency: its loss grows by about the square of the ratio.
    assert 20.0 < after[0].real / before[0].real < 100.0, (before, after)


def test_the_reports_refuse_between_a_frequency_change_and_the_next_run(meshes):
    settings = {"f": 50.0, "mu": 1.0, "I": 1.0, "sigma": 2e6}
    sim, models = simulate(meshes["coax"], harmonic, NEWTON, settings)
    sim.run()
    before = numbers(read_harmonic())
    models["model"].set_frequency(2000.0)
    for report in (coil.MagneticFluxLinkageReport("psi", 0), coil.BackElectromotiveForceReport("emf", 0),
                   coil.MagneticImpedanceReport("Z"), coil.ExcitationCoilCurrentReport("I", 0)):
        with pytest.raises(RuntimeError, match="^TimeHarmonicMagneticModel '.*' " + NO_SOLUTION + "$"):
            report.evaluate()
    # The coil's wire heat and the field's functions follow the same rule, read directly or in a formula.
    sim.get_coefficient_manager().register_user("b2", ostrel.CffExpressionScalar(
        "{Magnetic Flux Density-Real}.X^2 + {Magnetic Flux Density-Imag}.Y^2"))
    for function in ("Ohmic Heating", "Magnetic Flux Density-Real", "b2"):
        with pytest.raises(RuntimeError, match=NO_SOLUTION):
            VolumeIntegralReport("r", "wire" @ Vol, function).evaluate()
    with pytest.raises(RuntimeError, match=NO_SOLUTION):
        probe("Magnetic Flux Density-Imag", 0.0005, 0.0, 0.001)
    sim.run()
    after = numbers(read_harmonic())
    del sim, models
    gc.collect()
    sim, models = simulate(meshes["coax"], harmonic, NEWTON, dict(settings, f=2000.0))
    sim.run()
    fresh = numbers(read_harmonic())
    del sim, models
    gc.collect()
    assert_same(after, fresh, "new frequency")
    # The eddy currents of the gap make the flux linkage and the gap's loss move with the frequency.
    assert abs(after[0] - before[0]) > 1e-4 * abs(before[0]), (before, after)
    assert abs(after[3] - before[3]) > 1e-3 * abs(before[3]), (before, after)


def test_an_edited_steady_run_says_why_it_iterates_again(meshes, capfd):
    sim, models = simulate(meshes["layers"], electrostatics, STEADY, {"eps": 4.0, "volts": 1.0}, Verbosity.INFO)
    sim.run()
    new_conditions(es_conditions)(models, {"eps": 4.0, "volts": 3.0})
    capfd.readouterr()
    sim.run()
    out = capfd.readouterr().out
    assert "[WARNING]" not in out, out
    assert out.count("[INFO] SteadyRunner: Electrostatics changed since the last run (no solution for the "
                     "current settings); iterating again from 0.") == 1, out
    assert out.count("Iterating models at 0.") == 1, out
    # Nothing changed since: the finished runner does nothing and says so.
    sim.run()
    out = capfd.readouterr().out
    assert "Iterating models" not in out and out.count("[WARNING] SteadyRunner: the run is finished") == 1, out
    del sim, models
    gc.collect()


def test_a_finished_runner_warns_once_per_run(meshes, capfd):
    sim, models = simulate(meshes["layers"], electrostatics, STEADY, {"eps": 4.0, "volts": 1.0})
    sim.run()
    capfd.readouterr()
    sim.run()
    out = capfd.readouterr().out
    assert out.count("[WARNING]") == 1, out
    assert ("SteadyRunner: the run is finished (1 of 1 iterations done) and nothing changed since, so run() does "
            "nothing; to run again call reset() on the simulation or set a new runner") in out
    ostrel.UnsteadyRunner(total_time=0.5, time_step_size=0.5, total_inner_iterations=1)
    sim.run()
    capfd.readouterr()
    sim.run()
    out = capfd.readouterr().out
    assert out.count("[WARNING]") == 1 and "UnsteadyRunner: the run is finished" in out, out
    del sim, models
    gc.collect()


def test_the_field_export_refuses_fields_of_an_edited_model(meshes, tmp_path):
    sim, models = simulate(meshes["layers"], electrostatics, STEADY, {"eps": 4.0, "volts": 1.0})
    exporter = sim.get_field_exporter()
    exporter.set_output_directory(str(tmp_path / "out"))
    exporter.add_field_output("Electric Potential")
    sim.run()
    exporter.save()
    new_conditions(es_conditions)(models, {"eps": 4.0, "volts": 3.0})
    with pytest.raises(RuntimeError, match=NO_SOLUTION):
        exporter.save()
    sim.run()
    exporter.save()
    del exporter, sim, models
    gc.collect()
