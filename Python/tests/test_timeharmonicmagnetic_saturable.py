"""The saturable permeability of the time-harmonic magnetic submodule: the averaging enumeration as one
object under three names, the default rule, and a non-conducting iron slice in a uniform field whose flux
density follows the curve, also after a save and a load."""
import copy
import gc
import os
import subprocess

import pytest

import ostrel
from ostrel import Bnd, CffExpressionScalar, Vol
from ostrel.electromagnetics import timeharmonicmagnetic as thm

MU0 = 1.25663706212e-6
_ROD = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "cylinder_slice.geo")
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


@pytest.fixture(scope="module")
def slice_mesh(tmp_path_factory):
    path = tmp_path_factory.mktemp("slice") / "slice.msh"
    subprocess.run(["gmsh", _ROD, "-3", "-order", "1", "-setnumber", "H", "0.003", "-format", "msh41", "-v", "1",
                    "-o", str(path)], check=True, capture_output=True, timeout=120)
    return str(path)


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

    # Aitken reaches the knee of the curve; a restored solver relaxes with the constant factor (the
    # relaxation type is not saved), so the comparison runs three constant steps on both sides.
    method = thm.MagneticPermeabilityMethodNonlinearIsotropic(H_CURVE, B_CURVE, thm.EFFECTIVE_HARMONIC)
    flux, _ = run_slice(slice_mesh, method, 12)
    assert 0.9 < flux < 1.1
    flux, saved = run_slice(slice_mesh, method, 3, tmp_path, thm.RelaxationType.Constant)
    nonlinear = thm.MagneticPermeabilityMethodNonlinearIsotropic(H_CURVE, B_CURVE, thm.NONE)
    other, _ = run_slice(slice_mesh, nonlinear, 3, None, thm.RelaxationType.Constant)
    assert abs(other / flux - 1) > 1e-4
    sim = ostrel.Simulation.New("restored", verbosity_level=ostrel.Verbosity.WARNING)
    sim._load(saved)
    sim.set_runner(ostrel.SteadyRunner(3))
    sim.run()
    assert abs(mean_flux(sim) / flux - 1) < 1e-9
    del sim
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
