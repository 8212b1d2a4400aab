"""The coefficient conversions binding factories apply to what a script passes for a coefficient."""
import decimal
import json

import numpy as np
import pytest

import ostrel
import _ostrel_core_test as core


def saved(cff):
    return json.loads(core.saved_json(cff))


@pytest.mark.parametrize(
    "value, expected",
    [(2, 2.0), (2.5, 2.5), (True, 1.0), (False, 0.0), (-7, -7.0)],
)
def test_scalar_numbers_become_constants(value, expected):
    cff = core.to_cff_scalar(value, False)
    assert isinstance(cff, ostrel.CffConstantScalar)
    assert cff.get_value() == expected


def test_scalar_text_becomes_expression_unchanged():
    text = "  x^2 + {Time} "
    cff = core.to_cff_scalar(text, False)
    assert isinstance(cff, ostrel.CffExpressionScalar)
    assert saved(cff)["ClassName"] == "CffExpressionScalar"
    assert text in saved(cff).values()


def test_scalar_object_is_shared_not_copied():
    c = ostrel.CffConstantScalar(3.0)
    out = core.to_cff_scalar(c, False)
    assert out is c
    out.set_value(4.0)
    assert c.get_value() == 4.0


def test_scalar_none():
    assert core.to_cff_scalar(None, True) is None
    with pytest.raises(TypeError) as e:
        core.to_cff_scalar(None, False)
    assert str(e.value) == "Expected CffScalarVariableInputTrait | float | int | str"


@pytest.mark.parametrize("value", [[1.0], {"a": 1}, decimal.Decimal("1.5"), b"1", ostrel.CffConstantVector(1, 2, 3)])
@pytest.mark.parametrize(
    "allow_none, message",
    [
        (False, "Expected CffScalarVariableInputTrait | float | int | str"),
        (True, "Expected CffScalarVariableInputTrait | float | int | str | None"),
    ],
)
def test_scalar_refusals(value, allow_none, message):
    with pytest.raises(TypeError) as e:
        core.to_cff_scalar(value, allow_none)
    assert str(e.value) == message


def test_scalar_huge_int_fails_in_conversion_not_type_test():
    with pytest.raises(Exception) as e:
        core.to_cff_scalar(10**400, False)
    assert not isinstance(e.value, TypeError)


@pytest.mark.parametrize(
    "value",
    [[1, 2, 3], (1.0, 2.0, 3.0), np.array([1.0, 2.0, 3.0]), np.array([1, 2, 3], dtype=np.int32), ostrel.FixedVector(1, 2, 3)],
)
def test_vector_sequences_become_constants(value):
    cff = core.to_cff_vector(value, False)
    assert isinstance(cff, ostrel.CffConstantVector)
    data = saved(cff)
    assert (data["X"], data["Y"], data["Z"]) == (1.0, 2.0, 3.0)


def test_vector_object_is_shared_not_copied():
    v = ostrel.CffConstantVector(1, 2, 3)
    assert core.to_cff_vector(v, False) is v


@pytest.mark.parametrize(
    "value, error, message",
    [
        ([1, 2], TypeError, "Expected vector sequence of length 3"),
        ((1, 2, 3, 4), TypeError, "Expected vector sequence of length 3"),
        ("1,2", TypeError, "Expected CffVectorVariableInputTrait | sequence(len=3)"),
        ("abc", TypeError, "Expected CffVectorVariableInputTrait | sequence(len=3)"),
        ({"x": 1}, TypeError, "Expected CffVectorVariableInputTrait | sequence(len=3)"),
        (None, TypeError, "Expected CffVectorVariableInputTrait | sequence(len=3)"),
        (1.0, TypeError, "Expected CffVectorVariableInputTrait | sequence(len=3)"),
        ([1, "a", 3], RuntimeError, None),
        ([1, [2], 3], RuntimeError, None),
        (np.eye(3), RuntimeError, None),
    ],
)
def test_vector_refusals(value, error, message):
    with pytest.raises(error) as e:
        core.to_cff_vector(value, False)
    assert type(e.value) is error
    if message is not None:
        assert str(e.value) == message


def test_vector_none_and_its_message_with_allow_none():
    assert core.to_cff_vector(None, True) is None
    with pytest.raises(TypeError) as e:
        core.to_cff_vector("abc", True)
    assert str(e.value) == "Expected CffVectorVariableInputTrait | sequence(len=3) | None"


def test_vector_sequence_errors_pass_through():
    class BadLength:
        def __len__(self):
            raise ZeroDivisionError("no length")

        def __getitem__(self, i):
            return 0.0

    class BadItem:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i == 1:
                raise KeyError("item 1")
            return 0.0

    with pytest.raises(ZeroDivisionError):
        core.to_cff_vector(BadLength(), False)
    with pytest.raises(KeyError):
        core.to_cff_vector(BadItem(), False)
