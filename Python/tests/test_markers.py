"""Marker expressions: `n @ Vol`, `"name" @ Vol`, `Vol("pattern")`, `Everywhere @ Bnd`, `a + b`."""
import enum

import pytest

import ostrel
from ostrel import Bnd, Everywhere, Marker, Vol, Where


@pytest.mark.parametrize("make, text", [
    (lambda: 3 @ Vol, "[3] @Vol"),
    (lambda: True @ Vol, "[1] @Vol"),
    (lambda: [1, 2, 5] @ Vol, "[1, 2, 5] @Vol"),
    (lambda: (1, 2) @ Bnd, "[1, 2] @Bnd"),
    (lambda: range(2, 4) @ Bnd, "[2, 3] @Bnd"),
    (lambda: [3, 1, 3] @ Vol, "[3, 1, 3] @Vol"),
    (lambda: [] @ Vol, "[] @Vol"),
    (lambda: () @ Bnd, "[] @Bnd"),
    (lambda: Vol([]), "[] @Vol"),
    (lambda: Everywhere @ Vol, "Everywhere@Vol"),
    (lambda: Everywhere @ Bnd, "Everywhere@Bnd"),
    (lambda: Vol.Everywhere, "Everywhere@Vol"),
    (lambda: ostrel.VolMarker.Everywhere, "Everywhere@Vol"),
    (lambda: ostrel.BndMarker().Everywhere, "Everywhere@Bnd"),
    (lambda: (1 @ Vol) + Vol.Everywhere, "Everywhere@Vol"),
    (lambda: (1 @ Bnd) + (2 @ Bnd), "[1, 2] @Bnd"),
])
def test_expressions_without_a_mesh(make, text):
    marker = make()
    assert isinstance(marker, Marker)
    assert repr(marker) == text and str(marker) == text
    assert marker.iter_names() == []


SEQUENCE = ("Unsupported operand for @ {0}. A list containing only integers or strings is supported. "
            "For example, [1, 2, 3] or ['{0}1', '{0}2']")
OPERAND = "Unsupported operand for @ {}. Only integers or strings are supported."


@pytest.mark.parametrize("make, error, message", [
    (lambda: [1, "a"] @ Vol, ValueError, SEQUENCE.format("Vol")),
    (lambda: [1, 2.0] @ Bnd, ValueError, SEQUENCE.format("Bnd")),
    (lambda: {1, 2} @ Vol, ValueError, OPERAND.format("Vol")),
    (lambda: 1.5 @ Vol, ValueError, OPERAND.format("Vol")),
    (lambda: None @ Bnd, ValueError, OPERAND.format("Bnd")),
    (lambda: b"ab" @ Vol, ValueError, OPERAND.format("Vol")),
    (lambda: Vol(1), ValueError, "Unsupported pattern type for Vol()"),
    (lambda: Bnd(None), ValueError, "Unsupported pattern type for Bnd()"),
    (lambda: Everywhere @ 3, ValueError, "Everywhere @ ... only supports VolMarker or BndMarker as right operand"),
    (lambda: (1 @ Vol) + (1 @ Bnd), ValueError,
     "Markers must be defined on the same Where. Marker A is defined on Volume and Marker B is defined on Boundary."),
    (lambda: 2 ** 40 @ Vol, RuntimeError, None),
    (lambda: Vol([1]), RuntimeError, None),
])
def test_refused_operands(make, error, message):
    with pytest.raises(error) as info:
        make()
    if message is not None:
        assert str(info.value) == message


def test_union_with_a_foreign_operand_gives_way():
    for other in (2, None, "a"):
        with pytest.raises(TypeError, match="unsupported operand"):
            (1 @ Vol) + other


def test_markers_cannot_be_constructed():
    with pytest.raises(TypeError):
        Marker()


def test_where_is_a_plain_enumeration_of_three_locations():
    assert [(m.name, m.value) for m in Where] == [("Undefined", 0), ("Volume", 1), ("Boundary", 2)]
    assert repr(Where.Volume) == "Where.Volume"
    assert isinstance(Where.Boundary, enum.Enum) and not isinstance(Where.Boundary, int)
    assert type(Everywhere).__name__ == "Everywhere"
    assert isinstance(Vol, ostrel.VolMarker) and isinstance(Bnd, ostrel.BndMarker)


@pytest.mark.parametrize("make", [lambda: "Coil" @ Vol, lambda: Vol("Coil.*"), lambda: ["inlet"] @ Bnd])
def test_names_need_a_simulation_with_a_mesh(make):
    with pytest.raises(RuntimeError, match="no simulation exists"):
        make()


def test_names_and_patterns_resolve_on_the_mesh(meshed_simulation):
    coil = "Coil" @ Vol
    assert repr(coil) == "[1 (Coil )] @Vol" and coil.iter_names() == ["Coil"]
    assert repr(["Coil", "Air"] @ Vol).startswith("[1, 3 (")
    assert sorted((["Coil", "Air"] @ Vol).iter_names()) == ["Air", "Coil"]
    assert repr("inlet" @ Bnd) == "[11 (inlet )] @Bnd"

    # A pattern matches whole names only; the single-pattern form records the names it matched.
    assert repr(Vol("Coil")) == "[1 (Coil )] @Vol"
    both = Vol("Coil.*")
    assert repr(both).startswith("[1, 2 (") and sorted(both.iter_names()) == ["Coil", "Coil2"]
    assert repr(Vol("oil")) == "[] @Vol"
    # The list form is a union: the same attributes, no names.
    listed = Vol(["Coil.*", "Air"])
    assert repr(listed) == "[1, 2, 3] @Vol" and listed.iter_names() == []
    assert repr(Bnd(["in.*", "out.*"])) == "[11, 12] @Bnd"
    # A union keeps numbers only.
    assert ((coil + (3 @ Vol)).iter_names()) == []


@pytest.mark.parametrize("make, error, message", [
    (lambda: "x" @ Vol, ValueError, "Marker: Volume attribute set 'x' does not exist on the mesh."),
    (lambda: ["inlet", "x"] @ Bnd, ValueError, "Marker: Boundary attribute set 'x' does not exist on the mesh."),
    (lambda: Vol("("), RuntimeError, None),
])
def test_names_that_the_mesh_does_not_hold(meshed_simulation, make, error, message):
    with pytest.raises(error) as info:
        make()
    if message is not None:
        assert str(info.value) == message
