"""Initial conditions and the parameter records of the temperature-dependent material laws
(submodule `methods`)."""
import pytest

from ostrel import methods


def test_linear_law_record():
    law = methods.LinearTemperatureCoefficient(1.0, 0.004, 20.0)
    assert (law.reference_value, law.temperature_coefficient, law.reference_temperature) == (1.0, 0.004, 20.0)
    law.reference_temperature = 25
    assert law.reference_temperature == 25.0
    named = methods.LinearTemperatureCoefficient(reference_value=2, temperature_coefficient=0,
                                                 reference_temperature=300)
    assert named.reference_value == 2.0
    assert "y(T) = y0 + alpha * (T - T_ref)" in methods.LinearTemperatureCoefficient.__doc__


def test_temperature_table_record_copies_its_lists():
    table = methods.TemperatureTable([20.0, 100.0], [1.0])  # lengths are not compared here
    table.temperature.append(5.0)
    assert table.temperature == [20.0, 100.0]
    table.values = (1, 2)
    assert table.values == [1.0, 2.0]


@pytest.mark.parametrize("call", [
    lambda: methods.LinearTemperatureCoefficient(1.0, 0.004),
    lambda: methods.LinearTemperatureCoefficient("1", 0.004, 20.0),
    lambda: methods.TemperatureTable(["a"], [1.0]),
    lambda: setattr(methods.TemperatureTable([], []), "values", [1.0, "b"]),
    lambda: setattr(methods.LinearTemperatureCoefficient(1, 2, 3), "reference_value", None),
])
def test_arguments_that_do_not_convert(call):
    with pytest.raises(TypeError):
        call()


def test_initial_conditions():
    from ostrel import CffConstantScalar, CffExpressionScalar, CffConstantMatrix, InitialCondition

    InitialCondition()
    InitialCondition(300)
    condition = InitialCondition(uniform_value=1.5)
    condition.set(CffExpressionScalar("{Position}.X"))
    condition.set(CffConstantScalar(2.0))
    condition.set_constant(1.0)
    for bad in (None, CffConstantMatrix.Isotropic(1.0), 2.0):
        with pytest.raises(TypeError):
            condition.set(bad)
    with pytest.raises(TypeError):
        InitialCondition("300")
