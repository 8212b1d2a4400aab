"""Coefficient functions from a script: value kinds, property records, the traits, the manager and
the ready-made functions."""
import numpy
import pytest

import ostrel
from ostrel import (CffConstantMatrix, CffConstantScalar, CffConstantVector, CffCylindricalCoordinate,
                    CffEngineValueType, CffExpressionScalar, CffExpressionVector, CffGaussianPulse,
                    CffMatrixVariableInputTrait, CffMatrixVariableTrait, CffScalarVariableInputTrait,
                    CffScalarVariableTrait, CffSinusoidal, CffTimeTable, CffVectorComponent,
                    CffVectorVariableInputTrait, CffVectorVariableTrait, CoefficientFunctionManager,
                    CoefficientProperty)


def test_value_kinds_and_property_records():
    assert [(m.name, m.value) for m in CffEngineValueType] == [
        ("Scalar", 0), ("Vector", 1), ("Matrix", 2), ("SymmetricTensor", 3)]
    assert repr(CffEngineValueType.SymmetricTensor) == "CffEngineValueType.SymmetricTensor"
    assert not hasattr(ostrel, "Scalar")
    record = CoefficientProperty()
    assert (record.name, record.type, record.dimension) == ("", CffEngineValueType.Scalar, "")
    assert str(record) == " [] " and repr(record) == " [] "
    for field in ("name", "type", "dimension"):
        with pytest.raises(AttributeError):
            setattr(record, field, None)


@pytest.mark.parametrize("cls", [CffScalarVariableTrait, CffVectorVariableTrait, CffMatrixVariableTrait,
                                 CffScalarVariableInputTrait, CffVectorVariableInputTrait,
                                 CffMatrixVariableInputTrait, CoefficientFunctionManager])
def test_traits_and_the_manager_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()


@pytest.mark.parametrize("make, trait", [
    (lambda: CffConstantScalar(1.0), CffScalarVariableInputTrait),
    (lambda: CffConstantVector(1, 2, 3), CffVectorVariableInputTrait),
    (lambda: CffConstantMatrix(1, 2, 3, 0, 0, 0), CffMatrixVariableTrait),
    (lambda: CffVectorComponent(CffConstantScalar(1), CffConstantScalar(2), CffConstantScalar(3)),
     CffVectorVariableInputTrait),
    (lambda: CffSinusoidal(10.0), CffScalarVariableInputTrait),
    (lambda: CffGaussianPulse(1.0, 1.5e9, 1.0e-9), CffScalarVariableInputTrait),
    (lambda: CffTimeTable([0.0, 1.0], [1.0, 2.0]), CffScalarVariableInputTrait),
    (lambda: CffExpressionScalar("1 +"), CffScalarVariableInputTrait),  # parsed when evaluated
    (lambda: CffExpressionVector("{Position} + [1, 1, 1]"), CffVectorVariableInputTrait),
    (lambda: CffCylindricalCoordinate(vec=CffConstantVector(1, 0, 0)), CffVectorVariableInputTrait),
])
def test_every_function_derives_from_its_trait(make, trait):
    function = make()
    assert isinstance(function, trait)
    assert not isinstance(CffConstantMatrix.Isotropic(1.0), CffMatrixVariableInputTrait)


def test_register_and_list(simulation):
    manager = simulation.get_coefficient_manager()
    scalar = CffConstantScalar(1.0)
    manager.register_user("f", scalar)
    manager.register_user("f", CffConstantVector(1, 2, 3))  # the same name replaces, whatever the kind
    manager.register_user("k", CffConstantMatrix.Isotropic(2.0))  # an output trait is accepted too
    manager.register_user("e", CffExpressionScalar("2 * {f}.X"))
    listed = {p.name: p for p in manager.list_functions()}
    assert listed["f"].type == CffEngineValueType.Vector
    assert listed["k"].type == CffEngineValueType.Matrix
    assert listed["e"].type == CffEngineValueType.Scalar
    assert listed["Position"].dimension == "m" and str(listed["Position"]) == "Position [m] "
    assert [p.name for p in manager.list_functions()].count("f") == 1
    for bad in (None, 1.0, "f"):
        with pytest.raises(TypeError):
            manager.register_user("x", bad)
    with pytest.raises(TypeError):
        manager.register_user(1, scalar)


def test_constants():
    c = CffConstantScalar(2.0)
    assert c.get_value() == 2.0
    c.set_value(5)
    assert c.get_value() == 5.0
    for vec in ((1, 2, 3), [1, 2, 3], numpy.array([1.0, 2.0, 3.0])):
        assert isinstance(CffConstantVector(vec), CffConstantVector)
    assert CffConstantVector.X() is not CffConstantVector.X()
    assert isinstance(CffConstantMatrix.Diagonal(1, 2, 3), CffConstantMatrix)
    assert "Create a scalar coefficient that always returns a constant value." in CffConstantScalar.__doc__
    assert CffConstantScalar.__doc__.startswith("\nCffConstantScalar(value)\n")


@pytest.mark.parametrize("make, error, message", [
    (lambda: CffConstantVector([1, 2]), ValueError, "CffConstantVector: sequence must have length 3"),
    (lambda: CffConstantVector("abc"), RuntimeError, None),
    (lambda: CffConstantVector({1, 2, 3}), TypeError, None),
    (lambda: CffTimeTable([0.0, 1.0], [1.0]), RuntimeError, "Table::Table: x and y must have the same size"),
    (lambda: CffTimeTable([1.0, 0.0], [1.0, 2.0]), ValueError, "X values must be strictly increasing."),
    (lambda: CffTimeTable([], []), ValueError, None),  # an empty table has no value to give
    (lambda: CffCylindricalCoordinate(None), TypeError, None),
    (lambda: CffCylindricalCoordinate(CffConstantVector(1, 0, 0), translation=(0, 0)), ValueError,
     "translation must be a length-3 sequence (x, y, z) or None"),
    (lambda: CffCylindricalCoordinate(CffConstantVector(1, 0, 0), rotation=[[1, 0, 0]]), ValueError,
     "rotation must be a 3x3 nested sequence (3 rows of 3 entries) or None"),
    (lambda: CffVectorComponent(CffConstantScalar(1), None, CffConstantScalar(3)), TypeError, None),
    (lambda: CffExpressionScalar(3), TypeError, None),
    (lambda: CffSinusoidal(), TypeError, None),
])
def test_refused_constructions(make, error, message):
    with pytest.raises(error) as info:
        make()
    if message is not None:
        assert str(info.value) == message


def test_factories_build_once_and_keep_their_type():
    pulse = CffGaussianPulse(1.0, 1.5e9, 1.0e-9, delay=None)
    assert type(pulse) is CffGaussianPulse
    assert type(CffGaussianPulse.__new__(CffGaussianPulse, 1.0, 1.0, 1.0, delay=0.0)) is CffGaussianPulse
    mapped = CffCylindricalCoordinate(CffConstantVector(0, 1, 0), translation=(1, 0, 0),
                                      rotation=[[0, -1, 0], [1, 0, 0], [0, 0, 1]])
    assert type(mapped) is CffCylindricalCoordinate
