"""A steady runner that has finished solves again when run after the mesh was refined: the results of a run
belong to the mesh it ran on, and a run that only completed would report them as results on the new mesh.
Without a mesh change a finished runner still only completes."""
import gc

import pytest

import ostrel
from conftest import hex_box_mesh
from ostrel import Bnd, CffConstantScalar, RefinementModel, Vol, VolumeIntegralReport
from ostrel.electromagnetics import electrostatics as es
from ostrel.electromagnetics import timeharmonicmagnetic as thm

SIDE = 0.01
SIGMA = 5.8e7
FREQUENCY = 5000.0
H0 = 1000.0


def copper_block(path):
    """A copper cube of side 1 cm in the axial field H0 at 5 kHz (skin depth 0.93 mm): lateral faces carry
    the applied tangential field, the end faces hold the normal flux at zero."""
    sim = ostrel.Simulation.New("block", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(FREQUENCY, order=1)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", 1 @ Vol, 1.0, SIGMA))
    model.add_conditions([
        thm.TangentialMagneticFieldBoundaryCondition("applied", (2, 3, 4, 5) @ Bnd, [0, 0, H0], [0, 0, 0]),
        thm.NormalMagneticFieldBoundaryCondition("ends", (1, 6) @ Bnd)])
    model.get_solver().set_relative_tolerance(1e-12)
    model.get_refinement().set_marking_fraction(0.3)
    refiner = RefinementModel()
    sim.get_model_manager().add_model(refiner)
    sim.get_model_manager().add_model(model)
    runner = ostrel.SteadyRunner(1)
    return sim, model, refiner, runner


def loss():
    return VolumeIntegralReport("loss", 1 @ Vol, "Ohmic Heating").evaluate()


def test_time_harmonic_loss_after_refinement_is_a_new_solve(tmp_path):
    coarse_path = hex_box_mesh(tmp_path / "coarse.mesh", 2, 2, 2, SIDE, SIDE, SIDE)
    fine_path = hex_box_mesh(tmp_path / "fine.mesh", 4, 4, 4, SIDE, SIDE, SIDE)
    sim, model, refiner, runner = copper_block(coarse_path)
    sim.run()
    coarse, coarse_dofs = loss(), model.number_of_dofs()
    assert coarse > 0.0
    # Without a mesh change a finished runner only completes: the same solution, bit for bit.
    sim.run()
    assert loss() == coarse

    refiner.uniform_refinement()
    sim.run()
    uniform = loss()
    assert model.number_of_dofs() > coarse_dofs
    assert abs(uniform / coarse - 1) > 1e-3, (coarse, uniform)

    refiner.refine_mesh()
    sim.run()
    adaptive = loss()
    assert abs(adaptive / uniform - 1) > 1e-4, (uniform, adaptive)
    # A fresh runner on the same refined mesh finds the same loss.
    fresh_runner = ostrel.SteadyRunner(1)
    sim.run()
    assert loss() == pytest.approx(adaptive, rel=1e-10)
    del fresh_runner, runner, refiner, model, sim
    gc.collect()

    # The uniformly refined 2x2x2 cube is the 4x4x4 cube: a fresh simulation on it finds the same loss.
    sim, model, refiner, runner = copper_block(fine_path)
    sim.run()
    assert loss() == pytest.approx(uniform, rel=1e-10)
    del runner, refiner, model, sim
    gc.collect()


def test_electrostatic_potential_after_refinement_is_a_new_solve(tmp_path):
    # -Δφ = 2 in the unit cube, φ = 0 on z = 0 and z = 1, insulated sides: φ = z(1 - z). Linear elements are
    # exact at the nodes: on two layers φ(0.25) is interpolated to 0.125, on four it is the node value 0.1875.
    sim = ostrel.Simulation.New("slab", mesh_path=hex_box_mesh(tmp_path / "cube.mesh", 1, 1, 2),
                                verbosity_level=ostrel.Verbosity.WARNING)
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial(
        "unit", 1 @ Vol, es.ElectricPermittivityMethodFunction(CffConstantScalar(1.0))))
    model.add_conditions([es.ElectricPotentialCondition("ends", (1, 6) @ Bnd, 0.0),
                          es.ChargeDensityCondition("charge", 1 @ Vol, 2.0)])
    refiner = RefinementModel()
    sim.get_model_manager().add_model(refiner)
    sim.get_model_manager().add_model(model)
    runner = ostrel.SteadyRunner(total_iterations=2)
    probe = ostrel.ProbeReport.SinglePoint("p", "Electric Potential", 0.5, 0.5, 0.25)
    sim.run()
    assert probe.evaluate() == pytest.approx(0.125, abs=1e-10)
    refiner.uniform_refinement()
    sim.run()
    assert probe.evaluate() == pytest.approx(0.1875, abs=1e-10)
    assert runner.get_total_iterations() == 2
    del probe, runner, refiner, model, sim
    gc.collect()
