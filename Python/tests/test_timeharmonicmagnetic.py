"""The time-harmonic magnetic submodule: the model's defaults and shared parts, the solver and
refinement settings with their refusals, the shorthand conversions of the materials and conditions
with their exact TypeError texts, and a copper rod whose loss per metre matches the Bessel solution."""
import gc
import math
import os
import subprocess

import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, CffExpressionScalar, Vol
from ostrel.electromagnetics import timeharmonicmagnetic as thm
from ostrel.methods import LinearTemperatureCoefficient, TemperatureTable

from conftest import tree_calls

PERMEABILITY = "Expected ComplexMagneticPermeabilityPropertyTrait | float | int | None"
CONDUCTIVITY = "Expected ComplexElectricConductivityPropertyTrait | float | int | (T,sigma) | None"
VECTOR = "Expected CffVectorVariableInputTrait | sequence(len=3)"
VECTOR_LENGTH = "Expected vector sequence of length 3"
SCALAR = "Expected CffScalarVariableInputTrait | float | int | str"
MU0 = 1.25663706212e-6
SIGMA = 5.8e7
_ROD = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "cylinder_slice.geo")


def test_model_defaults_and_the_shared_formulation():
    model = thm.TimeHarmonicMagneticModel(50)
    assert model.get_formulation() is ostrel.electromagnetics.Formulation.A
    assert thm.Formulation is ostrel.electromagnetics.Formulation
    assert model.get_frequency() == 50.0
    assert repr(model.get_marker()) == repr(Vol.Everywhere)
    assert model.number_of_dofs() == 0
    assert model.get_materials() == [] and model.get_conditions() == []
    model.add_materials([])
    model.add_conditions(())
    assert model.get_materials() == []


def test_frequency_solver_and_refinement_refusals_leave_the_settings():
    model = thm.TimeHarmonicMagneticModel(50.0)
    with pytest.raises(ValueError, match=r"frequency must be non-negative \(got -1\)"):
        model.set_frequency(-1.0)
    assert model.get_frequency() == 50.0
    model.set_frequency(0.0)
    assert model.get_frequency() == 0.0

    solver = model.get_solver()
    assert solver.get_relaxation_type() is thm.RelaxationType.Constant
    assert solver.get_residual_history() == []
    assert thm.RelaxationType.Aitken != 1
    with pytest.raises(TypeError):
        solver.set_verbose(1)
    for bad in (lambda: solver.set_iteration_number(0), lambda: solver.set_relative_tolerance(-1.0),
                lambda: solver.set_under_relaxation_factor(0.0), lambda: solver.set_under_relaxation_factor(3.0)):
        with pytest.raises(ValueError):
            bad()
    solver.set_relaxation_type(thm.RelaxationType.Aitken)
    assert model.get_solver().get_relaxation_type() is thm.RelaxationType.Aitken

    refinement = model.get_refinement()
    assert refinement.get_marking_fraction() == 0.3
    assert refinement.get_refinement_criterion() is thm.RefinementCriterion.ErrorEstimate
    for bad in (1.5, 0.0):
        with pytest.raises(RuntimeError, match=r"fraction must be in \(0, 1\]\."):
            refinement.set_marking_fraction(bad)
    assert refinement.get_marking_fraction() == 0.3
    refinement.set_marking_fraction(1.0)
    assert repr(thm.RefinementCriterion.MaterialContrast) == "RefinementCriterion.MaterialContrast"

    # The solver keeps its model alive.
    del model
    gc.collect()
    solver.set_iteration_number(12)
    assert solver.get_relaxation_type() is thm.RelaxationType.Aitken


def test_material_shorthands_and_their_refusals(meshed_simulation):
    material = thm.TimeHarmonicMagneticGeneralMaterial("m", Vol.Everywhere)
    assert material.has_eddy_currents()
    assert material.get_name() == "m"
    with pytest.raises(TypeError):
        material.set_eddy_currents(0)
    material.set_eddy_currents(False)
    assert not material.has_eddy_currents()
    for permeability in (1000, 2.5, True, None, thm.MagneticPermeabilityPropertyMethodConstant(3.0)):
        thm.TimeHarmonicMagneticGeneralMaterial("m", Vol.Everywhere, permeability, None)
    for conductivity in (58000000, 5.8e7, None, LinearTemperatureCoefficient(5.8e7, 0.004, 293.0),
                         TemperatureTable([300.0, 400.0], [2.0, 1.0]),
                         thm.ElectricConductivityPropertyMethodConstant(1.0)):
        thm.TimeHarmonicMagneticGeneralMaterial("m", Vol.Everywhere, None, conductivity)
    for bad in ("1", [1.0], TemperatureTable([300.0, 400.0], [2.0, 1.0])):
        with pytest.raises(TypeError, match=PERMEABILITY.replace("|", r"\|")):
            thm.TimeHarmonicMagneticGeneralMaterial("m", Vol.Everywhere, bad, None)
    for bad in ("1", [1.0, 2.0], object()):
        with pytest.raises(TypeError) as refused:
            thm.TimeHarmonicMagneticGeneralMaterial("m", Vol.Everywhere, None, bad)
        assert str(refused.value) == CONDUCTIVITY
    with pytest.raises(ValueError, match="relative permeability must be a finite number > 0"):
        thm.TimeHarmonicMagneticGeneralMaterial("m", Vol.Everywhere, 0.0, None)
    with pytest.raises(ValueError):
        thm.TimeHarmonicMagneticGeneralMaterial("m", Vol.Everywhere, None, -1.0)
    with pytest.raises(ValueError, match="X values must be strictly increasing."):
        thm.ElectricConductivityMethodTemperatureTable(TemperatureTable([300.0, 300.0], [2.0, 1.0]))
    with pytest.raises(ValueError, match="needs a volume marker"):
        thm.TimeHarmonicMagneticGeneralMaterial("m", "walls" @ Bnd)

    # One method object given to two materials is one library object.
    shared = thm.ElectricConductivityPropertyMethodConstant(5.8e7)
    model = thm.TimeHarmonicMagneticModel(50)
    model.add_materials([thm.TimeHarmonicMagneticGeneralMaterial("a", Vol.Everywhere, None, shared),
                         thm.TimeHarmonicMagneticGeneralMaterial("b", Vol.Everywhere, None, shared)])
    assert len(model.get_materials()) == 2


def test_condition_shorthands_and_their_refusals(meshed_simulation):
    condition = thm.TangentialMagneticFieldBoundaryCondition("h", "walls" @ Bnd, [0, 1, 0], (0, 0, 0))
    assert condition.get_name() == "h"
    with pytest.raises(TypeError) as refused:
        thm.TangentialMagneticFieldBoundaryCondition("h", "walls" @ Bnd, "[0, 1, 0]", (0, 0, 0))
    assert str(refused.value) == VECTOR
    with pytest.raises(TypeError) as refused:
        thm.TangentialMagneticFieldBoundaryCondition("h", "walls" @ Bnd, (0, 0, 0), [1, 2])
    assert str(refused.value) == VECTOR_LENGTH
    with pytest.raises(TypeError):
        thm.TangentialMagneticFieldBoundaryCondition("h", "walls" @ Bnd, None, (0, 0, 0))
    impedance = thm.SurfaceImpedanceBoundaryCondition("z", "walls" @ Bnd, 1.2566e-6, 58000000)
    assert impedance.get_name() == "z"
    thm.SurfaceImpedanceBoundaryCondition("z", "walls" @ Bnd, "1.2566e-6", CffConstantScalar(5.8e7))
    with pytest.raises(TypeError) as refused:
        thm.SurfaceImpedanceBoundaryCondition("z", "walls" @ Bnd, [1.0], 1.0)
    assert str(refused.value) == SCALAR
    with pytest.raises(ValueError, match="magnetic permeability must be a finite number > 0"):
        thm.SurfaceImpedanceBoundaryCondition("z", "walls" @ Bnd, 0.0, 1.0)
    flux = thm.TangentialMagneticFluxBoundaryCondition("", "walls" @ Bnd)
    assert flux.get_name() == ""
    normal = thm.NormalMagneticFieldBoundaryCondition("n", "walls" @ Bnd)
    model = thm.TimeHarmonicMagneticModel(50)
    model.add_conditions([condition, impedance, flux, normal])
    assert len(model.get_conditions()) == 4
    with pytest.raises(TypeError):
        thm.TimeHarmonicMagneticConditionTrait()
    assert isinstance(normal, thm.TimeHarmonicMagneticConditionTrait)


@pytest.fixture(scope="module")
def rod_mesh(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rod")
    path = folder / "rod.msh"
    subprocess.run(["gmsh", _ROD, "-3", "-order", "2", "-setnumber", "H", "0.002", "-format", "msh41", "-v", "1",
                    "-o", str(path)], check=True, capture_output=True, timeout=120)
    return str(path)


def applied_field_rod(name, path, frequency=50.0, order=1):
    """A copper rod under an applied tangential field on its lateral face, ready to run."""
    sim = ostrel.Simulation.New(name, mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(frequency, order=order)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", "copper" @ Vol, 1.0, SIGMA))
    model.add_conditions([
        thm.TangentialMagneticFieldBoundaryCondition("applied", "lateral" @ Bnd, [0, 0, 1000.0], [0, 0, 0]),
        thm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)])
    sim.get_model_manager().add_model(model)
    sim.set_runner(ostrel.SteadyRunner(1))
    return sim


def rod_loss_per_metre(path, frequency, tmp_path=None):
    sim = applied_field_rod("rod", path, frequency, order=2)
    sim.run()
    loss = ostrel.VolumeIntegralReport("loss", "copper" @ Vol, "Ohmic Heating").evaluate() / 0.002
    sim.get_coefficient_manager().register_user("bz", CffExpressionScalar("{Magnetic Flux Density-Real}.z"))
    flux = ostrel.VolumeIntegralReport("flux", "copper" @ Vol, "bz").evaluate()
    saved = None
    if tmp_path is not None:
        saved = str(tmp_path / "rod.json")
        sim._save(saved)
        # What the saved simulation gives when it is run once more with a new runner.
        sim.set_runner(ostrel.SteadyRunner(1))
        sim.run()
        rerun = ostrel.VolumeIntegralReport("loss", "copper" @ Vol, "Ohmic Heating").evaluate() / 0.002
        saved = (saved, rerun)
    del sim
    gc.collect()
    return loss, flux, saved


def bessel_j(n, z, terms=60):
    return sum((-1) ** m * (z / 2) ** (2 * m + n) / (math.factorial(m) * math.factorial(m + n)) for m in range(terms))


def test_the_rod_loses_what_the_bessel_solution_says_and_a_saved_run_loses_the_same(rod_mesh, tmp_path):
    omega = 2 * math.pi * 50.0
    delta = math.sqrt(2 / (omega * MU0 * SIGMA))
    kappa = (1 - 1j) / delta
    a = 0.01
    # P' = ∫ ½|J|²/σ dA with J_φ = H0 κ J1(κr)/J0(κa), by a quadrature in r.
    n = 400
    exact = sum(0.5 * abs(1000.0 * kappa * bessel_j(1, kappa * (k + 0.5) * a / n) / bessel_j(0, kappa * a)) ** 2
                / SIGMA * 2 * math.pi * (k + 0.5) * a / n * a / n for k in range(n))
    assert abs(exact - 0.01544421) < 2e-7
    loss, flux, saved = rod_loss_per_metre(rod_mesh, 50.0, tmp_path)
    assert abs(loss / exact - 1) < 0.01, (loss, exact)
    assert flux != 0.0
    saved, rerun = saved
    sim = ostrel.Simulation.New("restored", verbosity_level=ostrel.Verbosity.WARNING)
    sim._load(saved)
    # The loaded simulation holds the solution it was saved with, and goes on as the saved one does.
    loaded = ostrel.VolumeIntegralReport("loss", "copper" @ Vol, "Ohmic Heating").evaluate() / 0.002
    assert abs(loaded - loss) <= 1e-12 * loss
    sim.set_runner(ostrel.SteadyRunner(1))
    sim.run()
    again = ostrel.VolumeIntegralReport("loss", "copper" @ Vol, "Ohmic Heating").evaluate() / 0.002
    assert abs(again - rerun) <= 1e-12 * rerun
    assert abs(again - loss) <= 1e-6 * loss
    del sim
    gc.collect()


def test_the_listed_names_are_exactly_the_names_reports_and_probes_read(rod_mesh):
    sim = applied_field_rod("names", rod_mesh)
    sim.run()
    listed = {p.name: p.type for p in sim.get_coefficient_manager().list_functions()
              if not p.name.endswith("(internal)")}
    # A complex field is offered as its halves, which is how it is read.
    assert "Magnetic Field" not in listed and "Magnetic Vector Potential" not in listed
    for half in ("Magnetic Field-Real", "Magnetic Field-Imag", "Magnetic Flux Density-Real"):
        assert listed[half] == ostrel.CffEngineValueType.Vector
    for name, kind in listed.items():
        if kind != ostrel.CffEngineValueType.Matrix:
            assert ostrel.ProbeReport.SinglePoint("p", name, 0.002, 0.001, 0.001).evaluate() is not None, name

    # The complex whole, a slip of the keyboard: each raises, saying what would be read.
    with pytest.raises(RuntimeError, match=r'"Magnetic Field" is complex; read its halves "Magnetic Field-Real" '
                                           r'and "Magnetic Field-Imag"'):
        ostrel.ProbeReport.SinglePoint("p", "Magnetic Field", 0.002, 0.001, 0.001).evaluate()
    for report in (ostrel.ProbeReport.SinglePoint("p", "Ohmic Heatin", 0.002, 0.001, 0.001),
                   ostrel.MinMaxReport("m", "copper" @ Vol, "ohmic heating"),
                   ostrel.VolumeIntegralReport("v", "copper" @ Vol, "Ohmic Heatnig")):
        with pytest.raises(RuntimeError, match=r'not found; the closest names are "Ohmic Heating"'):
            report.evaluate()

    # A half integrates like any vector field: its integral is its average times the volume.
    volume = math.pi * 0.01 ** 2 * 0.002
    integral = ostrel.VolumeIntegralReport("i", "copper" @ Vol, "Magnetic Field-Real").evaluate()
    average = ostrel.VolumeAverageReport("a", "copper" @ Vol, "Magnetic Field-Real").evaluate()
    assert abs(integral[2] - average[2] * volume) <= 0.02 * abs(integral[2])
    assert 500.0 < average[2] < 1000.0  # the applied 1000 A/m, screened inside the copper
    del sim
    gc.collect()


def test_a_run_summarises_its_conditions_and_warns_when_nothing_drives_it(rod_mesh, capfd):
    import re

    printed = {}
    for applied in (True, False):
        sim = ostrel.Simulation.New("summary", mesh_path=rod_mesh, verbosity_level=ostrel.Verbosity.INFO)
        model = thm.TimeHarmonicMagneticModel(50.0, order=1)
        model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", "copper" @ Vol, 1.0, SIGMA))
        conditions = [thm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)]
        if applied:
            conditions.append(
                thm.TangentialMagneticFieldBoundaryCondition("applied", "lateral" @ Bnd, [0, 0, 1000.0], [0, 0, 0]))
        model.add_conditions(conditions)
        sim.get_model_manager().add_model(model)
        capfd.readouterr()
        sim.set_runner(ostrel.SteadyRunner(1))
        sim.run()
        printed[applied] = capfd.readouterr().out
        del model, sim
        gc.collect()

    # Driven: each condition with its faces, every outer face covered, no warning.
    driven = re.search(r"\[INFO\] Time-Harmonic Magnetic model: conditions 'ends' on (\d+) faces, 'applied' on "
                       r"(\d+) faces\n", printed[True])
    assert driven, printed[True]
    assert "natural condition" not in printed[True] and "nothing drives" not in printed[True]
    # Without the applied field the mantle keeps the natural condition, and the model says nothing drives it.
    undriven = re.search(r"\[INFO\] Time-Harmonic Magnetic model: conditions 'ends' on (\d+) faces\n"
                         r"\[INFO\] Time-Harmonic Magnetic model: (\d+) faces of the outer boundary \(\"lateral\"\) "
                         r"keep the natural condition \(zero tangential magnetic field\)\n"
                         r"\[WARNING\] Time-Harmonic Magnetic model: nothing drives this model \(no coil, no current "
                         r"source and no applied tangential magnetic field\); its solution will be zero\n",
                         printed[False])
    assert undriven, printed[False]
    assert undriven.group(1) == driven.group(1) and undriven.group(2) == driven.group(2)
    assert int(driven.group(1)) > 0 and int(driven.group(2)) > 0


@pytest.mark.parametrize("size", [0.002, 0.0015])
def test_both_field_blocks_go_to_the_ranks_as_one_job_and_lose_what_this_process_loses(size, tmp_path, capfd,
                                                                                       monkeypatch):
    """Where the field blocks' AMS-PCG runs on MPI ranks, each application of the block preconditioner sends
    both halves as one job, and the rod loses what it loses in this process in as many Krylov iterations
    (first order, two meshes)."""
    path = tmp_path / "rod.msh"
    subprocess.run(["gmsh", _ROD, "-3", "-setnumber", "H", str(size), "-format", "msh41", "-v", "1", "-o",
                    str(path)], check=True, capture_output=True, timeout=120)

    def run(ranks):
        monkeypatch.setenv("OSTREL_HYPRE_RANKS", ranks)
        sim = applied_field_rod("rod", str(path))
        names = ("RanksAms::pcg", "FieldBlocksPreconditioner::Mult")
        before = [tree_calls(capfd, name) for name in names]
        sim.run()
        calls = [tree_calls(capfd, name) - b for name, b in zip(names, before)]
        loss = ostrel.VolumeIntegralReport("loss", "copper" @ Vol, "Ohmic Heating").evaluate()
        del sim
        gc.collect()
        return calls, loss

    (here_jobs, here_applications), here = run("0")
    (jobs, applications), on_ranks = run("2")
    assert here_jobs == 0 and here_applications >= 4
    assert jobs == applications  # one job per application (the two halves were two)
    assert abs(applications - here_applications) <= max(1, here_applications // 5), (applications, here_applications)
    assert here > 0
    assert on_ranks == pytest.approx(here, rel=1e-5)
