"""The thermal submodule: conversions of script values, the TypeError texts, and objects that come
back as themselves."""
import numpy as np
import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, Vol
from ostrel import thermal as th
from ostrel.methods import LinearTemperatureCoefficient, TemperatureTable

SCALAR = "Expected CffScalarVariableInputTrait | float | int | str"
CONDUCTIVITY = "Expected ThermalConductivityMethodTrait | TemperatureTable | LinearTemperatureCoefficient | float | int"
CAPACITY = "Expected SpecificHeatCapacityMethodTrait | TemperatureTable | float | int"
DENSITY = "Expected DensityMethodTrait | float | int"


def boundary():
    return 1 @ Bnd


def volume():
    return Vol.Everywhere


@pytest.mark.parametrize("value", [300, 300.0, True, "300 + {Time}", np.float64(300.0), CffConstantScalar(300.0)])
def test_temperature_condition_accepts_numbers_texts_and_coefficients(value):
    condition = th.TemperatureCondition("wall", boundary(), value)
    assert condition.get_name() == "wall"
    assert isinstance(condition, th.TemperatureConditionTrait)


@pytest.mark.parametrize("value", [[300.0], {"T": 1}, np.int64(3)])
def test_temperature_condition_refuses_other_values(value):
    with pytest.raises(TypeError, match=f"^{SCALAR.replace('|', '[|]')}$"):
        th.TemperatureCondition("wall", boundary(), value)


def test_condition_type_errors_name_the_first_bad_coefficient():
    with pytest.raises(TypeError) as first:
        th.ConvectionBoundaryCondition("air", boundary(), [1.0], 300.0)
    assert str(first.value) == SCALAR
    with pytest.raises(TypeError) as second:
        th.ConvectionBoundaryCondition("air", boundary(), 10.0, [1.0])
    assert str(second.value) == SCALAR
    with pytest.raises(TypeError) as optional:
        th.HeatFluxBoundaryCondition("heater", boundary(), 5.0, [1.0])
    assert str(optional.value) == SCALAR + " | None"
    assert th.HeatFluxBoundaryCondition("heater", boundary(), 5.0) is not None
    assert th.HeatFluxBoundaryCondition("heater", boundary(), 5.0, None) is not None
    with pytest.raises(TypeError):
        th.TemperatureCondition("wall", boundary(), None)
    with pytest.raises(TypeError):
        th.MushyZoneCondition("melt", volume(), "3", 1, 2)
    with pytest.raises(TypeError):
        th.TemperatureConditionTrait()


def test_material_conversions_and_their_messages():
    m = th.SolidTemperatureMaterial("steel", volume(), 45.0, 460, 7850)
    assert m.get_name() == "steel"
    linear = LinearTemperatureCoefficient(1.0, 0.01, 300.0)
    table = TemperatureTable([300.0, 400.0], [10.0, 20.0])
    th.SolidTemperatureMaterial("a", volume(), linear, linear, True)
    th.SolidTemperatureMaterial("b", volume(), table, table, np.float64(1.0))
    cases = [
        (("text", 1.0, 1.0), CONDUCTIVITY),
        ((np.int64(1), 1.0, 1.0), CONDUCTIVITY),
        (("text", "text", 1.0), CONDUCTIVITY),
        ((1.0, th.ThermalConductivityMethodConstant(1.0), 1.0), CAPACITY),
        ((1.0, 1.0, linear), DENSITY),
        ((1.0, 1.0, table), DENSITY),
    ]
    for (k, cp, rho), message in cases:
        with pytest.raises(TypeError) as error:
            th.SolidTemperatureMaterial("x", volume(), k, cp, rho)
        assert str(error.value) == message
    with pytest.raises(TypeError):
        th.SolidTemperatureMaterial("x", volume(), None, 1.0, 1.0)
    with pytest.raises(ValueError, match="^X values must be strictly increasing.$"):
        th.ThermalConductivityMethodTemperatureTable(TemperatureTable([300.0, 200.0], [1.0, 2.0]))
    with pytest.raises(RuntimeError, match="^Table::Table: x and y must have the same size$"):
        th.ThermalConductivityMethodTemperatureTable(TemperatureTable([1.0, 2.0, 3.0], [1.0, 2.0]))
    with pytest.raises(ValueError, match="at least two samples"):
        th.SolidTemperatureMaterial("x", volume(), TemperatureTable([300.0], [1.0]), 1.0, 1.0)
    # The material's marker is a copy; the method object is shared.
    assert m.get_marker() is not m.get_marker()
    shared = th.ThermalConductivityMethodConstant(2.0)
    th.SolidTemperatureMaterial("c", volume(), shared, 1.0, 1.0)
    th.SolidTemperatureMaterial("d", volume(), shared, 1.0, 1.0)


def test_model_lists_hold_the_scripts_objects():
    model = th.SolidTemperatureModel(order=2)
    assert isinstance(model, ostrel.ModelTrait)
    material = th.SolidTemperatureMaterial("steel", volume(), 45.0, 460.0, 7850.0)
    wall = th.TemperatureCondition("wall", boundary(), 300.0)
    model.add_material(material)
    model.add_conditions((wall, th.AdiabaticBoundaryCondition("sides", boundary())))
    assert model.get_materials()[0] is material
    assert model.get_conditions()[0] is wall
    with pytest.raises(TypeError):
        model.add_materials([material, None])
    assert len(model.get_materials()) == 1
    with pytest.raises(TypeError):
        model.add_condition(material)
    model.add_materials([])
    model.clear_materials()
    assert model.get_materials() == []
    # A condition on a marker of the wrong kind is refused by the model.
    with pytest.raises(ValueError, match='^VolumetricHeatSourceCondition "coil": a Boundary marker is not supported'):
        model.add_condition(th.VolumetricHeatSourceCondition("coil", boundary(), 1.0))
    assert not hasattr(th.MatchingInterfaceCondition("joint", boundary(), boundary()), "get_marker")


def test_solver_settings_and_enumerations():
    model = th.SolidTemperatureModel()
    solver = model.get_solver()
    assert solver.get_linearization_type() is th.LinearizationType.Symmetric
    assert repr(th.LinearizationType.Symmetric) == "LinearizationType.Symmetric"
    assert th.LinearizationType.Unsymmetric.value == 1 and th.RelaxationType.Aitken.value == 1
    assert solver.get_relaxation_type() is th.RelaxationType.Constant
    solver.set_linearization_type(th.LinearizationType.Unsymmetric)
    assert model.get_solver().get_linearization_type() is th.LinearizationType.Unsymmetric
    with pytest.raises(ValueError, match="at least 1"):
        solver.set_iteration_number(-1)
    with pytest.raises(TypeError):
        solver.set_verbose(1)
    standalone = th.SolidTemperatureSolver()
    assert standalone.get_linearization_type() is th.LinearizationType.Symmetric
    model.get_initial_condition().set_constant(300.0)
