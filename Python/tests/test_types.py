"""Value types from a script: FixedVector, ComplexFixedVector, Table2D, FixedMatrix, Matrix,
ComplexMatrix."""
import math

import numpy
import pytest

from ostrel import ComplexFixedVector, ComplexMatrix, FixedMatrix, FixedVector, Matrix, Table2D


@pytest.mark.parametrize("value, text", [
    (FixedVector(1, 2.5, -3), "(1, 2.5, -3)"),
    (FixedVector(0.1, 1e-7, 1234567), "(0.1, 1e-07, 1.23457e+06)"),
    (ComplexFixedVector(1 + 2j, 3 - 1j, 0), "ComplexFixedVector((1+2j), (3-1j), 0j)"),
    (FixedMatrix.Isotropic(1.0), "FixedMatrix(3x3):\n[1, 0, 0]\n[0, 1, 0]\n[0, 0, 1]"),
    (Matrix(), "DenseMatrix(0x0):\n"),
    (Matrix(2, 3), "DenseMatrix(2x3):\n[0, 0, 0]\n[0, 0, 0]"),
    (ComplexMatrix(Matrix(1, 1), Matrix(1, 1)), "<ComplexMatrix with real and imaginary parts>"),
])
def test_printed_forms(value, text):
    assert repr(value) == text


def test_fixed_vector():
    for v in (FixedVector(1, 2, 3), FixedVector([1, 2, 3]), FixedVector(numpy.array([1.0, 2.0, 3.0]))):
        assert (v.x, v.y, v.z) == (1.0, 2.0, 3.0) and list(v) == [1.0, 2.0, 3.0] and len(v) == 3
    assert (2 * FixedVector(1, 2, 3)).to_tuple() == (2.0, 4.0, 6.0)
    assert (FixedVector(1, 2, 3) * 0.5).to_tuple() == (0.5, 1.0, 1.5)
    assert FixedVector(3, 4, 0).mag == 5.0 and FixedVector(3, 4, 0).abs == 5.0
    x, y, z = FixedVector(7, 8, 9)
    assert (x, y, z) == (7.0, 8.0, 9.0)
    v = FixedVector(1, 2, 3)
    array = v.to_numpy()
    assert array.shape == (3,) and array.dtype == numpy.float64
    array[0] = 99
    assert v.x == 1.0


def test_complex_fixed_vector():
    v = ComplexFixedVector(1 + 2j, 0, 3)
    assert v.real.to_tuple() == (1.0, 0.0, 3.0) and v.imag.to_tuple() == (2.0, 0.0, 0.0)
    assert (v.x, v[2], len(v)) == (1 + 2j, 3 + 0j, 3)
    w = ComplexFixedVector(3j, 4, 0)
    assert w.mag == 5.0 and w.abs == 5.0 and w.rms == pytest.approx(5 / math.sqrt(2), rel=1e-15)
    assert w.to_numpy().dtype == numpy.complex128 and list(w.to_numpy()) == [3j, 4, 0]


def test_matrices():
    s = FixedMatrix.SymmetricTensor(1, 2, 3, 4, 5, 6)
    assert (s[0, 2], s[2, 0], s[1, 2], s[0, 1]) == (5.0, 5.0, 6.0, 4.0)
    assert numpy.array_equal(FixedMatrix.Isotropic(2.0).to_numpy(), 2 * numpy.eye(3))
    assert numpy.array_equal(FixedMatrix.Orthotropic(1, 2, 3).to_numpy(), numpy.diag([1.0, 2.0, 3.0]))
    assert FixedMatrix()[1, 1] == 0.0 and FixedMatrix(s)[2, 1] == 6.0
    assert (FixedMatrix().Height(), FixedMatrix().Width()) == (3, 3)
    m = Matrix(2, 3)
    assert (m.Height(), m.Width(), m.to_numpy().shape) == (2, 3, (2, 3))
    scaled = 3.0 * Matrix(2, 2)
    assert scaled is not None and scaled.Height() == 2


def test_complex_matrix():
    c = ComplexMatrix(Matrix(2, 2), Matrix(2, 2))
    assert c[0, 0] == 0j and c.to_numpy().dtype == numpy.complex128 and c.to_numpy().shape == (2, 2)
    assert c.real() is not c.real()
    same = c
    c += ComplexMatrix(Matrix(2, 2), Matrix(2, 2))
    c *= 2.0
    c /= 4.0
    assert isinstance(c, ComplexMatrix) and same is not None
    with pytest.raises(ValueError, match="Division by zero is not allowed."):
        c /= 0.0
    odd = ComplexMatrix(Matrix(2, 2), Matrix(3, 3))
    assert odd[0, 0] == 0j
    with pytest.raises(RuntimeError, match="Real and imaginary matrices have mismatched dimensions."):
        odd.to_numpy()


def test_complex_matrix_checks_both_parts():
    smaller_imaginary = ComplexMatrix(Matrix(2, 2), Matrix(1, 1))
    with pytest.raises(IndexError, match="Index out of range"):
        smaller_imaginary[1, 1]
    whole = ComplexMatrix(Matrix(2, 2), Matrix(2, 2))
    with pytest.raises(ValueError, match="sizes differ"):
        whole += smaller_imaginary
    assert whole.to_numpy().shape == (2, 2)


def test_table2d():
    t = Table2D([0, 1], [10, 20, 30], [[1, 2, 3], [4, 5, 6]])
    assert len(t) == 2 and t[1] == [4.0, 5.0, 6.0] and list(t) == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    assert t.get_values() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0] and t.get_x() == [0.0, 1.0]
    array = t.to_numpy()
    assert array.shape == (2, 3)
    array[0, 0] = 99
    t.get_values()[0] = 99
    assert t[0][0] == 1.0
    empty = Table2D([], [], [])
    assert len(empty) == 0 and empty.to_numpy().shape == (0, 0)
    assert Table2D([0], [], [[]])[0] == []


@pytest.mark.parametrize("call, error, message", [
    (lambda: FixedVector(), TypeError, None),
    (lambda: FixedVector([1, 2]), TypeError, None),
    (lambda: FixedVector("abc"), TypeError, None),
    (lambda: FixedVector([1, "a", 3]), TypeError, None),
    (lambda: FixedVector(1, 2, 3)[3], IndexError, "Index out of range: FixedVector only has 3 elements."),
    (lambda: FixedVector(1, 2, 3)[-1], TypeError, None),
    (lambda: ComplexFixedVector(1, 2, 3)[3], IndexError,
     "Index out of range: ComplexFixedVector only has 3 elements."),
    (lambda: FixedVector(1, 2, 3) * FixedVector(1, 2, 3), TypeError, None),
    (lambda: FixedMatrix()[3, 0], IndexError, "Index out of range"),
    (lambda: FixedMatrix()[0, -1], IndexError, "Index out of range"),
    (lambda: FixedMatrix()[0], TypeError, None),
    (lambda: Matrix(2, 2)[0.0, 1], TypeError, None),
    (lambda: Matrix(2, 2)[2, 0], IndexError, "Index out of range"),
    (lambda: Matrix(-1, 2), ValueError, None),
    (lambda: Matrix(2, 2) * Matrix(2, 2), TypeError, None),
    (lambda: Table2D([0, 1, 2], [1], [[1], [2]]), ValueError, "values must have one row per x entry."),
    (lambda: Table2D([0], [1, 2, 3], [[1, 2]]), ValueError, "every row of values must have one entry per y entry."),
    (lambda: Table2D([], [], [])[0], IndexError, "Index out of range: the table has fewer rows than that."),
    (lambda: Table2D([0], [1], [[1]])[-1], TypeError, None),
    (lambda: Table2D([0], [1], [["a"]]), TypeError, None),
])
def test_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_full_wave_submodules_share_the_vector_class():
    import ostrel

    em = ostrel.electromagnetics
    assert em.timedomainmaxwell.FixedVector is FixedVector
    assert em.timeharmonicmaxwell.FixedVector is FixedVector
