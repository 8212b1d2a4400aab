"""The electrostatics submodule: argument conversions, defaults, shared objects and a solve on the
three-boxes mesh (Coil, Coil2, Air along x; inlet at x = 0, outlet at x = 3)."""
import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, Vol, VolumeAverageReport
from ostrel.electromagnetics import electrostatics as es

EPS0 = 8.8541878128e-12


def permittivity_of(material, simulation):
    """The model's "Electric Permittivity" over the material's regions, after initialisation."""
    model = es.ElectrostaticsModel()
    model.add_material(material)
    model.add_condition(es.ElectricPotentialCondition("ground", "inlet" @ Bnd, 0.0))  # not singular
    simulation.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    simulation.initialize()
    return VolumeAverageReport("eps", Vol(".*"), "Electric Permittivity").evaluate()


@pytest.mark.parametrize("given, expected", [(None, EPS0), (2.2, 2.2 * EPS0), (3, 3 * EPS0), (True, EPS0)])
def test_material_permittivity_from_none_or_a_number_is_relative(meshed_simulation, given, expected):
    material = es.ElectrostaticMaterial("m", Vol(".*"), given)
    assert permittivity_of(material, meshed_simulation) == pytest.approx(expected, rel=1e-14)


def test_function_permittivity_is_absolute(meshed_simulation):
    method = es.ElectricPermittivityMethodFunction(CffConstantScalar(4.0))
    material = es.ElectrostaticMaterial("m", Vol(".*"), method)
    assert permittivity_of(material, meshed_simulation) == pytest.approx(4.0)


@pytest.mark.parametrize("given", ["2.2", [1.0], object()])
def test_material_refuses_other_permittivities(meshed_simulation, given):
    with pytest.raises(TypeError, match=r"Expected ElectricPermittivityMethodTrait \| float \| int \| None"):
        es.ElectrostaticMaterial("m", Vol(".*"), given)


def test_condition_coefficients_convert_and_refuse(meshed_simulation):
    for value in (5, 2.5, "{Position}.X", CffConstantScalar(1.0)):
        assert es.ElectricPotentialCondition("p", "inlet" @ Bnd, value).get_name() == "p"
        assert es.ChargeDensityCondition("q", "Coil" @ Vol, value).get_name() == "q"
    with pytest.raises(TypeError, match=r"Expected CffScalarVariableInputTrait \| float \| int \| str"):
        es.ElectricPotentialCondition("p", "inlet" @ Bnd, [1.0])
    with pytest.raises(TypeError) as refused:
        es.ChargeDensityCondition("q", "Coil" @ Vol, None)
    assert "Expected CffScalarVariableInputTrait" not in str(refused.value)
    with pytest.raises(TypeError):
        es.ElectricDisplacementFieldBoundaryCondition("d", "inlet" @ Bnd, None)


def test_model_defaults_enumerations_and_shared_objects(meshed_simulation):
    model = es.ElectrostaticsModel()
    assert repr(model.get_marker()) == "Everywhere@Vol"
    assert es.Discontinuous is es.Formulation.Discontinuous and es.Formulation.Discontinuous.value == 1
    assert repr(es.Formulation.Continuous) == "Formulation.Continuous"
    second = es.ElectrostaticsModel(order=2)
    assert second.number_of_dofs() == 0  # no space before initialisation

    materials = [es.ElectrostaticMaterial("a", "Coil" @ Vol), es.ElectrostaticMaterial("b", "Coil2" @ Vol + "Air" @ Vol)]
    model.add_materials(materials)
    conditions = [es.FloatingPotentialCondition("f", "Coil2" @ Vol), es.SinglePointGroundedCondition("g"),
                  es.PotentialJumpCondition("j", "inlet" @ Bnd, "outlet" @ Bnd, 0.5)]
    model.add_conditions(conditions)
    assert model.get_materials()[1] is materials[1]
    assert [c.get_name() for c in model.get_conditions()] == ["f", "g", "j"]
    listed = model.get_conditions()
    listed.clear()
    assert len(model.get_conditions()) == 3
    model.clear_conditions()
    model.clear_materials()
    assert model.get_conditions() == [] and model.get_materials() == []
    with pytest.raises(TypeError):
        model.add_condition(materials[0])
    for cls in (es.ElectrostaticConditionTrait, es.ElectrostaticsSolver):
        with pytest.raises(TypeError):
            cls()
    assert not hasattr(es.PotentialJumpCondition, "get_marker")


def test_solve_through_the_runner_and_freeze_the_solver(meshed_simulation):
    # εr 1 in Coil and Coil2, 4 in Air; 0 V at x = 0 and 1 V at x = 3: φ(2) = 8/9, exact at first order.
    model = es.ElectrostaticsModel()
    model.add_materials([es.ElectrostaticMaterial("vacuum", "Coil" @ Vol + "Coil2" @ Vol),
                         es.ElectrostaticMaterial("dielectric", "Air" @ Vol, 4)])
    model.add_conditions([es.ElectricPotentialCondition("ground", "inlet" @ Bnd, 0),
                          es.ElectricPotentialCondition("electrode", "outlet" @ Bnd, 1)])
    meshed_simulation.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=2)
    meshed_simulation.run()
    probe = ostrel.ProbeReport.SinglePoint("p", "Electric Potential", 2.0, 0.5, 0.5)
    assert probe.evaluate() == pytest.approx(8 / 9, abs=1e-10)
    solver = model.get_solver()
    solver.set_frozen(True)
    ostrel.SteadyRunner(total_iterations=1)
    meshed_simulation.run()
    residuals = meshed_simulation.get_model_manager().get_model_residuals(model.get_name())
    assert residuals[-1] is None and residuals[0] is not None
    with pytest.raises(TypeError):
        solver.set_verbose(1)


def test_a_solve_on_ranks_equals_the_solve_in_this_process(meshed_simulation, monkeypatch):
    # Second order, a charge in Coil, 0 V at x = 0 and V at x = 3: solved in this process (no ranks),
    # then with every source doubled on 3 ranks from the first answer; the potential doubles.
    model = es.ElectrostaticsModel(order=2)
    model.add_materials([es.ElectrostaticMaterial("vacuum", "Coil" @ Vol + "Coil2" @ Vol),
                         es.ElectrostaticMaterial("dielectric", "Air" @ Vol, 4)])

    def conditions(scale):
        return [es.ElectricPotentialCondition("ground", "inlet" @ Bnd, 0),
                es.ElectricPotentialCondition("electrode", "outlet" @ Bnd, scale),
                es.ChargeDensityCondition("charge", "Coil" @ Vol, scale * 5 * EPS0)]

    model.add_conditions(conditions(1.0))
    meshed_simulation.get_model_manager().add_model(model)
    points = [(0.3, 0.5, 0.5), (0.7, 0.2, 0.6), (1.5, 0.5, 0.4), (2.4, 0.8, 0.3)]

    def potentials():
        ostrel.SteadyRunner(total_iterations=1)
        meshed_simulation.run()
        return [ostrel.ProbeReport.SinglePoint("p", "Electric Potential", *p).evaluate() for p in points]

    monkeypatch.setenv("OSTREL_HYPRE_RANKS", "0")
    here = potentials()
    model.clear_conditions()
    model.add_conditions(conditions(2.0))
    monkeypatch.setenv("OSTREL_HYPRE_RANKS", "3")
    on_ranks = potentials()
    assert on_ranks == pytest.approx([2 * v for v in here], rel=1e-7, abs=1e-9)
    assert max(abs(v) for v in here) > 0.1
