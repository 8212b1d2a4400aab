"""The saturable permeability of the time-harmonic magnetic submodule: the averaging enumeration as one
object under three names, the default rule, and a non-conducting iron slice in a uniform field whose flux
density follows the curve, also after a save and a load."""
import copy
import gc
import json

import pytest

import ostrel
from ostrel import Bnd, CffExpressionScalar, Vol
from ostrel.electromagnetics import timeharmonicmagnetic as thm

MU0 = 1.25663706212e-6
H_CURVE = [0, 10, 20, 50, 100, 150, 200, 300, 400, 700, 1000, 2000, 4000, 7000, 10000, 20000, 50000, 100000]
B_CURVE = [MU0 * h + 1.5 * h / (200.0 + h) for h in H_CURVE]


def test_the_averaging_enumeration_is_one_object_under_three_names():
    method = thm.MagneticPermeabilityMethodNonlinearIsotropic
    assert thm.SIMPLE_AVERAGE is method.AveragingMethod.SIMPLE_AVERAGE is thm.AveragingMethod.SIMPLE_AVERAGE
    assert method.AveragingMethod is thm.AveragingMethod
    assert repr(thm.SIMPLE_AVERAGE) == "AveragingMethod.SIMPLE_AVERAGE"
    assert [m.name for m in thm.AveragingMethod] == ["NONE", "SIMPLE_AVERAGE", "EFFECTIVE_HARMONIC"]
    assert thm.AveragingMethod.NONE != 0
    assert isinstance(method(H_CURVE, B_CURVE), thm.ComplexMagneticPermeabilityPropertyTrait)
    with pytest.raises(TypeError):
        method(H_CURVE, B_CURVE, 1)
    with pytest.raises(RuntimeError, match="Table::Table: x and y must have the same size"):
        method([0.0, 1.0], [0.0])
    with pytest.raises(RuntimeError, match="Container is not strictly monotonically increasing."):
        method([0.0, 2.0, 1.0], [0.0, 1.0, 2.0])


def mean_flux(sim):
    sim.get_coefficient_manager().register_user("bz", CffExpressionScalar("{Magnetic Flux Density-Real}.z"))
    sim.get_coefficient_manager().register_user("one", CffExpressionScalar("1"))
    volume = ostrel.VolumeIntegralReport("v", "copper" @ Vol, "one").evaluate()
    return ostrel.VolumeIntegralReport("flux", "copper" @ Vol, "bz").evaluate() / volume


def run_slice(path, permeability, iterations, tmp_path=None, relaxation=thm.RelaxationType.Aitken):
    sim = ostrel.Simulation.New("iron", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(50)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("iron", "copper" @ Vol, permeability, None, False))
    model.add_conditions([
        thm.TangentialMagneticFieldBoundaryCondition("applied", "lateral" @ Bnd, [0, 0, 300.0], [0, 0, 0]),
        thm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)])
    model.get_solver().set_relative_tolerance(1e-10)
    model.get_solver().set_relaxation_type(relaxation)
    sim.get_model_manager().add_model(model)
    sim.set_runner(ostrel.SteadyRunner(iterations))
    sim.run()
    flux = mean_flux(sim)
    saved = None
    if tmp_path is not None:
        saved = str(tmp_path / "iron.json")
        sim._save(saved)
    del model, sim
    gc.collect()
    return flux, saved


def test_a_straight_curve_gives_its_slope_and_a_saturating_one_survives_a_save(slice_mesh, tmp_path):
    nu1 = 1000.0
    flux, _ = run_slice(slice_mesh, thm.MagneticPermeabilityMethodNonlinearIsotropic([0.0, nu1, 2 * nu1],
                                                                                       [0.0, 1.0, 2.0]), 3)
    assert abs(flux / (300.0 / nu1) - 1) < 1e-6, flux

    # Aitken reaches the knee of the curve; a restored solver keeps its relaxation type, so the restored
    # simulation relaxes the same way and finds the same flux.
    method = thm.MagneticPermeabilityMethodNonlinearIsotropic(H_CURVE, B_CURVE, thm.EFFECTIVE_HARMONIC)
    flux, saved = run_slice(slice_mesh, method, 12, tmp_path)
    assert 0.9 < flux < 1.1
    # The default relaxation (tangent steps, the energy minimised along each) reaches the same fixed point.
    constant, _ = run_slice(slice_mesh, method, 12, None, thm.RelaxationType.Constant)
    assert abs(constant / flux - 1) < 1e-6, (constant, flux)
    nonlinear = thm.MagneticPermeabilityMethodNonlinearIsotropic(H_CURVE, B_CURVE, thm.NONE)
    other, _ = run_slice(slice_mesh, nonlinear, 12)
    assert abs(other / flux - 1) > 1e-4
    sim = ostrel.Simulation.New("restored", verbosity_level=ostrel.Verbosity.WARNING)
    sim._load(saved)
    model = sim.get_model_manager().get_model("electromagnetic.TimeHarmonicMagneticModel")
    assert model.get_solver().get_relaxation_type() == thm.RelaxationType.Aitken
    assert not model.get_solver().is_direct_solver()
    # The loaded simulation holds the solution it was saved with; run again from the initial fields, it
    # relaxes as the saved one did and finds the same flux.
    assert abs(mean_flux(sim) / flux - 1) < 1e-12
    sim.set_runner(ostrel.SteadyRunner(12))
    sim.reset()
    sim.run()
    assert abs(mean_flux(sim) / flux - 1) < 1e-9
    del model, sim
    gc.collect()


def test_the_direct_switch_and_the_relaxation_type_are_saved_and_older_files_load_the_defaults(tmp_path):
    saved = str(tmp_path / "direct.json")
    sim = ostrel.Simulation.New("direct", verbosity_level=ostrel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(50)
    model.get_solver().set_direct_solver(True)
    model.get_solver().set_relaxation_type(thm.RelaxationType.Aitken)
    sim.get_model_manager().add_model(model)
    sim._save(saved)
    del model, sim
    gc.collect()
    with open(saved) as file:
        document = json.load(file)
    [entry] = [m for m in document["ModelManager"]["Models"] if m["ClassName"] == "electromagnetic.TimeHarmonicMagneticModel"]
    assert entry["Solver"]["DirectSolver"] is True and entry["Solver"]["RelaxationType"] == "Aitken"
    older = str(tmp_path / "older.json")
    for path, direct, relaxation in ((saved, True, thm.RelaxationType.Aitken),
                                     (older, False, thm.RelaxationType.Constant)):
        if path == older:
            del entry["Solver"]["DirectSolver"], entry["Solver"]["RelaxationType"]
            with open(older, "w") as file:
                json.dump(document, file)
        sim = ostrel.Simulation.New("restored", verbosity_level=ostrel.Verbosity.WARNING)
        sim._load(path)
        solver = sim.get_model_manager().get_model("electromagnetic.TimeHarmonicMagneticModel").get_solver()
        assert solver.is_direct_solver() is direct
        assert solver.get_relaxation_type() == relaxation
        del solver, sim
        gc.collect()


def test_the_susceptibility_method_is_built_by_keywords_and_cannot_be_copied():
    method = thm.MagneticPermeabilityMethodTemperatureTableSusceptibility(
        magnetic_field_strength=H_CURVE, magnetic_flux_density=B_CURVE, temperature=[300.0, 400.0],
        susceptibility=[1.0, 0.5])
    assert isinstance(method, thm.ComplexMagneticPermeabilityPropertyTrait)
    with pytest.raises(TypeError):
        copy.copy(method)
    with pytest.raises(ValueError, match="at least two temperatures"):
        thm.MagneticPermeabilityMethodTemperatureTableSusceptibility(H_CURVE, B_CURVE, [300.0], [1.0])
