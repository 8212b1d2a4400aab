"""Magnetics and coils in the workflows that follow a first solve: refining a coil-driven problem, the
terminal voltage of a current-driven winding, a nonlinear steady run that ends unconverged, a coarse B-H
table, and the refusals of inputs that no physics has, each naming the object and the value."""
import cmath
import gc
import math
import os
import re
import subprocess

import pytest

import ostrel
from ostrel import Bnd, CffExpressionScalar, RefinementModel, Vol, VolumeIntegralReport
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics import timeharmonicmagnetic as thm

MU0 = 1.25663706212e-6
FREQUENCY = 50.0
_BAR = os.path.join(os.path.dirname(__file__), "..", "..", "Models", "Electromagnetics", "ExcitationCoil", "tests",
                    "data", "bar_box.geo")
_RING_OVER_BLOCK = os.path.join(os.path.dirname(__file__), "..", "..", "Models", "Electromagnetics", "TimeDomainMagnetic",
                                "tests", "data", "ring_coil.geo")
Contribution = coil.ExcitationCoilVoltageReport.Contribution


@pytest.fixture(scope="module")
def bar_mesh(tmp_path_factory):
    path = tmp_path_factory.mktemp("bar") / "bar.msh"
    subprocess.run(["gmsh", _BAR, "-3", "-setnumber", "h", "0.03", "-format", "msh41", "-v", "1", "-o", str(path)],
                   check=True, capture_output=True, timeout=120)
    return str(path)


@pytest.fixture(scope="module")
def ring_mesh(tmp_path_factory):
    """A ring coil (volume 1) above a copper block (volume 3) in air (volume 2), the box's faces 1."""
    path = tmp_path_factory.mktemp("ring") / "ring.msh"
    subprocess.run(["gmsh", _RING_OVER_BLOCK, "-3", "-order", "1", "-setnumber", "L", "0.3", "-setnumber", "h", "0.05",
                    "-setnumber", "g", "0.5", "-setnumber", "H", "0.2", "-setnumber", "c", "0.05", "-setnumber", "d",
                    "0.06", "-format", "msh41", "-v", "1", "-o", str(path)], check=True, capture_output=True, timeout=120)
    return str(path)


def add_with_coils(sim, model, refiner=None):
    """Adds the refinement model (when given), the magnetic model and an empty coil model; returns the
    coil model."""
    manager = sim.get_model_manager()
    if refiner is not None:
        manager.add_model(refiner)
    manager.add_model(model)
    coils = coil.ExcitationCoilModel()
    manager.add_model(coils)
    return coils


def harmonic_bar(path, topology=None, refiner=None):
    """A stranded bar (10 turns, 2 A at 50 Hz) in air, B tangential on every outer face."""
    sim = ostrel.Simulation.New("bar", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(FREQUENCY, order=1)
    model.add_materials([thm.TimeHarmonicMagneticGeneralMaterial("bar", "bar" @ Vol, 1.0, 0.0, False),
                         thm.TimeHarmonicMagneticGeneralMaterial("air", "air" @ Vol, 1.0, 0.0, False)])
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("walls", ["in", "out", "outer"] @ Bnd))
    model.get_solver().set_relative_tolerance(1e-12)
    coils = add_with_coils(sim, model, refiner)
    ostrel.SteadyRunner(1)
    coils.add_coil_specification(coil.CoilSpecification(
        "bar", "bar" @ Vol, topology() if topology else coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
        coil.CoilTypeStranded(10, coil.StrandedWireSpecificationFillRatio(0.5)), coil.CoilExcitationCurrent(2.0)))
    return sim, model, coils


def test_a_refined_coil_problem_solves_again_and_equals_a_fresh_run(bar_mesh):
    refiner = RefinementModel()
    sim, model, coils = harmonic_bar(bar_mesh, refiner=refiner)
    psi = coil.MagneticFluxLinkageReport("psi", 0)
    sim.run()
    coarse = psi.evaluate()
    refiner.uniform_refinement()
    sim.run()
    refined = psi.evaluate()
    refiner.refine_mesh()
    sim.run()
    adaptive = psi.evaluate()
    assert abs(adaptive - refined) > 1e-9 * abs(refined) and abs(adaptive / refined - 1) < 0.2
    del psi, coils, model, sim
    gc.collect()
    # A fresh simulation refined before its first run has the same mesh.
    refiner = RefinementModel()
    sim, model, coils = harmonic_bar(bar_mesh, refiner=refiner)
    refiner.uniform_refinement()
    sim.run()
    fresh = coil.MagneticFluxLinkageReport("psi", 0).evaluate()
    assert abs(refined - fresh) < 1e-6 * abs(fresh), (refined, fresh)
    assert abs(refined - coarse) > 1e-3 * abs(fresh)
    del coils, model, sim, refiner
    gc.collect()


def transient_bar(path, refiner=None, rate=1000.0):
    """The stranded bar of the time-harmonic cases in the transient model, its current rising at `rate` A/s
    over two steps of 1 ms; with a refinement model ahead of it when one is given."""
    sim = ostrel.Simulation.New("bar", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel()
    model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("bar", "bar" @ Vol),
                         tdm.TimeDomainMagneticGeneralMaterial("air", "air" @ Vol)])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", ["in", "out", "outer"] @ Bnd))
    model.get_solver().set_relative_tolerance(1e-12)
    coils = add_with_coils(sim, model, refiner)
    runner = ostrel.UnsteadyRunner(total_time=2e-3, time_step_size=1e-3, total_inner_iterations=1)
    coils.add_coil_specification(coil.CoilSpecification(
        "bar", "bar" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
        coil.CoilTypeStranded(10, coil.StrandedWireSpecificationFillRatio(0.5)),
        coil.CoilExcitationCurrent(CffExpressionScalar(f"{rate!r} * {{Time}}"))))
    return sim, model, coils, runner


def test_a_transient_coil_problem_refined_between_steps_follows_the_new_mesh(bar_mesh):
    refiner = RefinementModel()
    sim, model, coils, runner = transient_bar(bar_mesh, refiner)
    sim.initialize()
    runner.advance(1)
    refiner.uniform_refinement()
    runner.advance(1)
    refined = coil.MagneticFluxLinkageReport("psi", 0).evaluate()
    del runner, coils, model, sim
    gc.collect()
    # Without eddy currents the second step's flux depends on its current only: a run on the refined mesh
    # from the start finds it too.
    refiner = RefinementModel()
    sim, model, coils, runner = transient_bar(bar_mesh, refiner)
    refiner.uniform_refinement()
    sim.run()
    fresh = coil.MagneticFluxLinkageReport("psi", 0).evaluate()
    assert refined == pytest.approx(fresh, rel=1e-6)
    del runner, coils, model, sim, refiner
    gc.collect()


def transient_case(path, formulation, kind, refiner, current=2.0, steps=2):
    """Two steps of 1 ms of a coil carrying 2 A from t = 0 in the transient model: in A the bar, stranded or solid
    (source-driven: its eddy currents complete the current), in T-Omega the stranded ring, alone or above a copper
    block (a solid coil is refused there)."""
    sim = ostrel.Simulation.New("coil", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel(formulation=formulation)
    sigma = 5.8e7 if kind != "stranded" else 0.0
    if formulation == tdm.Formulation.A:
        materials = [tdm.TimeDomainMagneticGeneralMaterial("bar", "bar" @ Vol, electric_conductivity=sigma),
                     tdm.TimeDomainMagneticGeneralMaterial("air", "air" @ Vol)]
        walls, region = ["in", "out", "outer"] @ Bnd, "bar" @ Vol
        topology = coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd)
    else:
        materials = [tdm.TimeDomainMagneticGeneralMaterial("ring", 1 @ Vol),
                     tdm.TimeDomainMagneticGeneralMaterial("air", 2 @ Vol),
                     tdm.TimeDomainMagneticGeneralMaterial("block", 3 @ Vol, electric_conductivity=sigma)]
        walls, region = 1 @ Bnd, 1 @ Vol
        topology = coil.CoilTopologyClosed(0.06, 0.0, 0.0, 0.0, 1.0, 0.0)
    model.add_materials(materials)
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", walls))
    model.get_solver().set_relative_tolerance(1e-12)
    model.get_refinement().set_marking_fraction(0.5)
    manager = sim.get_model_manager()
    manager.add_model(refiner)
    manager.add_model(model)
    coils = coil.ExcitationCoilModel()
    manager.add_model(coils)
    runner = ostrel.UnsteadyRunner(total_time=steps * 1e-3, time_step_size=1e-3, total_inner_iterations=1)
    if kind == "solid" and formulation == tdm.Formulation.A:
        winding = coil.CoilTypeSolid()
        winding.drive_method = coil.CoilTypeSolid.Source
    else:
        winding = coil.CoilTypeStranded(10, coil.StrandedWireSpecificationFillRatio(0.5))
    coils.add_coil_specification(coil.CoilSpecification("coil", region, topology, winding,
                                                        coil.CoilExcitationCurrent(current)))
    return sim, model, coils, runner


def transient_measures(formulation):
    """The coil's flux linkage (A) or the field's energy (T-Omega), and the Joule heat of the whole domain."""
    if formulation == tdm.Formulation.A:
        first = coil.MagneticFluxLinkageReport("psi", 0).evaluate()
    else:
        first = VolumeIntegralReport("W", Vol.Everywhere, "Magnetic Energy Density").evaluate()
    return first, VolumeIntegralReport("P", Vol.Everywhere, "Ohmic Heating").evaluate()


# Every transient path, stranded and solid (in T-Omega, where a solid coil is refused: a stranded ring and the
# eddy currents of a block), refined uniformly after a run of two steps, reset and run again from t = 0: the same
# numbers as a simulation refined before its first run. (Refinement by the estimate, in the A formulation only,
# and the continued runs are compared in the C++ table CoilMeshChange, which loads the refined mesh into a fresh
# simulation.)
@pytest.mark.parametrize("formulation, kind", [
    (tdm.Formulation.A, "stranded"),
    (tdm.Formulation.A, "solid"),
    (tdm.Formulation.TOmega, "block"),
])
def test_a_transient_coil_problem_refined_and_run_again_equals_a_fresh_run(bar_mesh, ring_mesh, formulation, kind):
    path = bar_mesh if formulation == tdm.Formulation.A else ring_mesh
    refiner = RefinementModel()
    sim, model, coils, runner = transient_case(path, formulation, kind, refiner)
    sim.run()
    coarse = transient_measures(formulation)
    refiner.uniform_refinement()
    sim.reset()
    sim.run()
    refined = transient_measures(formulation)
    # A second reset and run on the same mesh finds the same numbers: no source is counted twice.
    sim.reset()
    sim.run()
    again = transient_measures(formulation)
    del runner, coils, model, sim, refiner
    gc.collect()
    refiner = RefinementModel()
    sim, model, coils, runner = transient_case(path, formulation, kind, refiner)
    refiner.uniform_refinement()
    sim.run()
    fresh = transient_measures(formulation)
    del runner, coils, model, sim, refiner
    gc.collect()
    assert fresh[0] > 0 and (fresh[1] > 0 or kind == "stranded")
    for measured in (refined, again):
        assert measured[0] == pytest.approx(fresh[0], rel=1e-6)
        assert measured[1] == pytest.approx(fresh[1], rel=1e-6, abs=1e-12)
    assert abs(coarse[0] - fresh[0]) > 1e-4 * fresh[0]


def test_a_t_omega_ring_without_conductors_follows_its_current_at_every_step(ring_mesh):
    # Without conductors each step is magnetostatic and linear: one inner iteration finds the field of the
    # present current, so the energy grows as I² = t⁴ (the damping of the step before once shrank the
    # steps of a rising current and the field ended 1.9 and 2.6 times too energetic).
    sim, model, coils, runner = transient_case(ring_mesh, tdm.Formulation.TOmega, "stranded", RefinementModel(),
                                               CffExpressionScalar("1e6 * {Time} * {Time}"), steps=3)
    energies = []
    for _ in range(3):
        runner.advance(1)
        energies.append(transient_measures(tdm.Formulation.TOmega)[0])
    del runner, coils, model, sim
    gc.collect()
    assert energies[0] > 0
    assert [e / energies[0] for e in energies] == pytest.approx([1.0, 16.0, 81.0], rel=1e-6)


def test_a_current_driven_winding_induces_its_back_emf_at_one_frequency(bar_mesh):
    sim, model, coils = harmonic_bar(bar_mesh)
    sim.run()
    omega = 2 * math.pi * FREQUENCY
    psi = coil.MagneticFluxLinkageReport("psi", 0).evaluate()
    emf = coil.BackElectromotiveForceReport("emf", 0).evaluate()
    induced = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Induced).evaluate()
    ohmic = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Ohmic).evaluate()
    total = coil.ExcitationCoilVoltageReport("V", 0).evaluate()
    resistance = coil.ResistanceReport("R", 0).evaluate()
    assert abs(psi) > 0 and induced == emf
    assert abs(induced - 1j * omega * psi) < 1e-12 * abs(induced)
    assert abs(ohmic - 2.0 * resistance) < 1e-12 * abs(ohmic)
    assert abs(total - (ohmic + induced)) < 1e-12 * abs(total)
    # The induced voltage leads the current by a quarter period.
    assert cmath.phase(induced) == pytest.approx(math.pi / 2, abs=1e-9)
    del coils, model, sim
    gc.collect()


def test_a_ramped_winding_induces_its_back_emf_in_time(bar_mesh):
    rate = 1000.0  # A/s
    sim, model, coils, runner = transient_bar(bar_mesh, rate=rate)
    sim.run()
    current = 2e-3 * rate
    inductance = coil.MagneticFluxLinkageReport("psi", 0).evaluate() / current
    emf = coil.BackElectromotiveForceReport("emf", 0).evaluate()
    induced = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Induced).evaluate()
    ohmic = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Ohmic).evaluate()
    total = coil.ExcitationCoilVoltageReport("V", 0).evaluate()
    # Without eddy currents the flux follows the current: dψ/dt = L·dI/dt.
    assert induced == emf and emf == pytest.approx(inductance * rate, rel=1e-6)
    assert ohmic == pytest.approx(current * coil.ResistanceReport("R", 0).evaluate(), rel=1e-12)
    assert total == pytest.approx(ohmic + induced, rel=1e-12)
    del runner, coils, model, sim
    gc.collect()


H_CURVE = [0, 10, 20, 50, 100, 150, 200, 300, 400, 700, 1000, 2000, 4000, 7000, 10000, 20000, 50000, 100000]
B_CURVE = [MU0 * h + 1.5 * h / (200.0 + h) for h in H_CURVE]


def iron_slice(path, permeability, iterations, applied=300.0):
    sim = ostrel.Simulation.New("iron", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(50)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("iron", "copper" @ Vol, permeability, None, False))
    model.add_conditions([
        thm.TangentialMagneticFieldBoundaryCondition("applied", "lateral" @ Bnd, [0, 0, applied], [0, 0, 0]),
        thm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)])
    model.get_solver().set_relative_tolerance(1e-8)
    sim.get_model_manager().add_model(model)
    sim.set_runner(ostrel.SteadyRunner(iterations))
    return sim, model


def test_an_unconverged_nonlinear_steady_run_warns_once_and_says_so(slice_mesh, capfd):
    curve = thm.MagneticPermeabilityMethodNonlinearIsotropic(H_CURVE, B_CURVE)
    sim, model = iron_slice(slice_mesh, curve, 2)
    assert not model.is_converged()
    capfd.readouterr()
    sim.run()
    out = capfd.readouterr().out
    warnings = [line for line in out.splitlines() if "did not converge" in line]
    assert len(warnings) == 1, out
    assert "Time-Harmonic Magnetic" in warnings[0] and "within the cap of 2 iterations" in warnings[0]
    assert "the model's nonlinear tolerance 1.000e-06" in warnings[0]
    assert "WARNING" in warnings[0].upper()
    assert not model.is_converged()
    del model, sim
    gc.collect()
    # A linear material converges in one solve and nothing is said.
    sim, model = iron_slice(slice_mesh, thm.MagneticPermeabilityPropertyMethodConstant(1000.0), 1)
    sim.run()
    assert "did not converge" not in capfd.readouterr().out
    assert model.is_converged()
    del model, sim
    gc.collect()


COARSE_H = [0.0, 100.0, 1000.0, 10000.0]
COARSE_B = [0.0, 0.5, 1.2, 1.6]


def test_a_coarse_table_keeps_the_permeability_its_secants_allow(slice_mesh):
    # The steepest secant is the first (0.5 T over 100 A/m): at low field the curve follows it, where the
    # shape-preserving end formula alone gave an infinite permeability.
    steepest = 0.5 / 100.0 / MU0
    sim, model = iron_slice(slice_mesh, thm.MagneticPermeabilityMethodNonlinearIsotropic(COARSE_H, COARSE_B), 8,
                            applied=0.5)
    sim.run()
    sim.get_coefficient_manager().register_user("one", CffExpressionScalar("1"))
    volume = VolumeIntegralReport("v", "copper" @ Vol, "one").evaluate()
    mean = VolumeIntegralReport("mu", "copper" @ Vol, "Relative Magnetic Permeability").evaluate() / volume
    assert mean == pytest.approx(steepest, rel=0.02), (mean, steepest)
    del model, sim
    gc.collect()


def run_message(sim):
    with pytest.raises(RuntimeError) as error:
        sim.run()
    return str(error.value)


def test_a_coil_whose_terminals_are_the_same_faces_is_refused(bar_mesh):
    sim, model, coils = harmonic_bar(bar_mesh, lambda: coil.CoilTopologyOpen("in" @ Bnd, "in" @ Bnd))
    message = run_message(sim)
    assert "open coil 'bar' has its In and Out terminals on the same boundary faces (boundary attribute 1)" in \
        message, message
    del coils, model, sim
    gc.collect()


def test_a_closed_coil_whose_seed_lies_outside_it_is_refused_naming_the_nearest_cell(bar_mesh):
    sim, model, coils = harmonic_bar(bar_mesh, lambda: coil.CoilTopologyClosed(0.05, 0.015, 0.0, 1.0, 0.0, 0.0))
    message = run_message(sim)
    assert re.search(r"Could not find point index: the seed \(0\.0500010*\d*, 0\.015, 0\) of closed coil 'bar'",
                     message), message
    assert "the nearest coil cell is" in message
    del coils, model, sim
    gc.collect()


def test_a_core_loss_material_on_boundary_faces_is_refused():
    from ostrel.electromagnetics import core_loss
    with pytest.raises((RuntimeError, ValueError),
                       match="SteinmetzModelMaterial 'core': the marker must select volume cells"):
        core_loss.SteinmetzModelMaterial("core", 3 @ Bnd, 1.0, 1.5, 2.0, 7650.0)


def slice_model(path, material, conditions=None):
    """The slice in a time-harmonic model; the material and the conditions are made once the mesh is loaded."""
    sim = ostrel.Simulation.New("slice", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(50)
    model.add_material(material())
    model.add_conditions(conditions() if conditions else [
        thm.TangentialMagneticFieldBoundaryCondition("applied", "lateral" @ Bnd, [0, 0, 300.0], [0, 0, 0]),
        thm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)])
    sim.get_model_manager().add_model(model)
    sim.set_runner(ostrel.SteadyRunner(1))
    return sim, model


def laminated(**changes):
    from ostrel import CffConstantScalar, CffConstantVector
    from ostrel.electromagnetics.module import lamination
    data = dict(sheet_permeability=CffConstantScalar(1000 * MU0), sheet_conductivity=CffConstantScalar(2e6),
                stacking_direction=CffConstantVector(0, 0, 1), stacking_factor=CffConstantScalar(0.95),
                lamination_thickness=CffConstantScalar(5e-4))
    data.update(changes)
    return lamination.TimeHarmonicMagneticLaminationMaterial("core", "copper" @ Vol, **data)


@pytest.mark.parametrize("make, message", [
    (lambda: laminated(sheet_permeability=CffExpressionScalar("-1e-3")),
     r"Laminated core 'core': the sheet permeability is -0.001 at \(.*\); it must be a finite number > 0"),
    (lambda: laminated(sheet_conductivity=CffExpressionScalar("-2e6")),
     r"Laminated core 'core': the sheet conductivity is -2000000 at \(.*\); it must be a finite number >= 0"),
    (lambda: laminated(stacking_factor=CffExpressionScalar("1.5")),
     r"Laminated core 'core': the stacking factor is 1.5 at \(.*\); it must be in \[0, 1\]"),
])
def test_laminated_data_given_as_expressions_is_refused_where_it_is_evaluated(slice_mesh, make, message):
    sim, model = slice_model(slice_mesh, make)
    with pytest.raises(RuntimeError, match=message):
        sim.run()
    del model, sim
    gc.collect()


def test_a_conductivity_law_that_turns_negative_is_refused_naming_the_temperature(slice_mesh):
    from ostrel import CffConstantScalar
    from ostrel.methods import LinearTemperatureCoefficient
    law = LinearTemperatureCoefficient(5.8e7, -1e6, 293.0)
    sim, model = slice_model(slice_mesh,
                             lambda: thm.TimeHarmonicMagneticGeneralMaterial("wire", "copper" @ Vol, 1.0, law))
    sim.get_coefficient_manager().register_user("Temperature", CffConstantScalar(400.0))
    with pytest.raises(RuntimeError, match=r"the conductivity is -49000000 S/m at the temperature 400 K"):
        sim.run()
    del model, sim
    gc.collect()


def test_a_surface_impedance_with_a_negative_permeability_expression_is_refused(slice_mesh):
    conditions = lambda: [
        thm.SurfaceImpedanceBoundaryCondition("skin", "lateral" @ Bnd, CffExpressionScalar("-1e-6"), 5.8e7),
        thm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)]
    sim, model = slice_model(slice_mesh, lambda: thm.TimeHarmonicMagneticGeneralMaterial("air", "copper" @ Vol, 1.0, 0.0),
                             conditions)
    with pytest.raises(RuntimeError, match=r"SurfaceImpedanceBoundaryCondition 'skin': the magnetic permeability is "
                                           r"-1e-06 at \(.*\); it must be a finite number > 0 H/m"):
        sim.run()
    del model, sim
    gc.collect()


def test_a_cut_cell_material_on_tetrahedra_is_refused_naming_the_element(bar_mesh):
    from ostrel.electromagnetics.module import implicit_geometry
    sim = ostrel.Simulation.New("bar", mesh_path=bar_mesh, verbosity_level=ostrel.Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel()
    model.add_materials([
        implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial("ball", "bar" @ Vol,
                                                                     CffExpressionScalar("{Position}.X - 0.05"), 100.0),
        tdm.TimeDomainMagneticGeneralMaterial("air", "air" @ Vol)])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", ["in", "out", "outer"] @ Bnd))
    sim.get_model_manager().add_model(model)
    sim.set_runner(ostrel.SteadyRunner(1))
    with pytest.raises(RuntimeError, match=r"TimeDomainMagneticImplicitGeometryMaterial 'ball': element \d+ "
                                           r"\(attribute 1\) is a Tetrahedron; the cut-cell integration needs "
                                           r"hexahedra"):
        sim.run()
    del model, sim
    gc.collect()
