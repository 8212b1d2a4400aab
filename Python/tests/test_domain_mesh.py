"""Mesh loading from a script: interface conditions, the non-conforming option, reordering and
partitioning choices, Mesh and Domain."""
import gc

import pytest

import ostrel
from ostrel import (Bnd, MatchingInterfaceCondition, MergedInterfaceCondition, Mesh, MeshOrdering,
                    NonConformingOption, Partitioning)


@pytest.mark.parametrize("make, text", [
    (lambda: NonConformingOption(), "NonConformingOption(is_nonconforming=False, simplicies_nonconforming=False)"),
    (lambda: NonConformingOption(True), "NonConformingOption(is_nonconforming=True, simplicies_nonconforming=False)"),
    (lambda: NonConformingOption(simplicies_nonconforming=True),
     "NonConformingOption(is_nonconforming=False, simplicies_nonconforming=True)"),
    (lambda: NonConformingOption.defaultOption(),
     "NonConformingOption(is_nonconforming=False, simplicies_nonconforming=False)"),
])
def test_nonconforming_option_prints_its_flags(make, text):
    assert repr(make()) == text


def test_enumerations_print_qualified():
    assert repr(MeshOrdering.GECKO) == "MeshOrdering.GECKO"
    assert repr(Partitioning.Balanced) == "Partitioning.Balanced"
    assert [m.name for m in MeshOrdering] == ["NONE", "HILBERT", "GECKO"]
    assert not hasattr(ostrel, "HILBERT")


def test_interface_conditions_build_and_name_themselves():
    assert MatchingInterfaceCondition("m", "left", "right").get_name() == "m"
    two = MatchingInterfaceCondition("two", ["a", "b"], ("c",), translation=(0, 0, 0.5),
                                     rotation=[[-1, 0, 0], [0, -1, 0], [0, 0, 1]])
    assert two.get_name() == "two" and type(two) is MatchingInterfaceCondition
    assert MergedInterfaceCondition("g", 1 @ Bnd, 2 @ Bnd).get_name() == "g"


TRANSLATION = "translation must be a length-3 sequence (x, y, z) or None"
ROTATION = "rotation must be a 3x3 nested sequence (3 rows of 3 entries) or None"


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(translation=(1, 2)), ValueError, TRANSLATION),
    (dict(translation=(1, 2), rotation=[[1]]), ValueError, TRANSLATION),  # the translation is checked first
    (dict(rotation=[[1, 0, 0], [0, 1, 0]]), ValueError, ROTATION),
    (dict(rotation=[[1, 0, 0], [0, 1, 0], [0, 0]]), ValueError, ROTATION),
    (dict(translation="abc"), RuntimeError, None),  # length 3, but "a" is no number
    (dict(translation=5), RuntimeError, None),
    (dict(rotation=[1, 2, 3]), RuntimeError, None),
    (dict(rotation=[[1, 0, 0], [0, 1, 0], [0, 0, "x"]]), RuntimeError, None),
])
def test_rigid_transform_arguments_are_checked(kwargs, error, message):
    with pytest.raises(error) as info:
        MatchingInterfaceCondition("m", "a", "b", **kwargs)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("call", [
    lambda: MatchingInterfaceCondition("m", "a", ["b"]),
    lambda: MatchingInterfaceCondition(1, "a", "b"),
    lambda: MatchingInterfaceCondition("m", 1 @ Bnd, 2 @ Bnd),
    lambda: MergedInterfaceCondition("g", "a", "b"),
    lambda: MergedInterfaceCondition("g", None, 2 @ Bnd),
    lambda: NonConformingOption(1),
    lambda: NonConformingOption(None),
])
def test_wrong_argument_types_match_no_constructor(call):
    with pytest.raises(TypeError):
        call()


def test_a_stand_alone_mesh(simulation, three_boxes_mesh):
    mesh = Mesh(str(three_boxes_mesh))
    cells = mesh.get_total_number_cells()
    assert cells > 0
    mesh.scale(2.0)
    assert mesh.get_total_number_cells() == cells
    # A factor that collapses or mirrors the elements inside out is refused.
    for factor in (0.0, -1.0, float("nan")):
        with pytest.raises(ValueError, match="^Mesh::scale: the scale factor must be a finite number > 0, got "):
            mesh.scale(factor)
    assert Mesh(str(three_boxes_mesh), matching=[], merging=(), nonconforming=NonConformingOption(),
                ordering=MeshOrdering.NONE, partitioning=Partitioning.Contiguous).get_total_number_cells() == cells


@pytest.mark.parametrize("option", [NonConformingOption(), NonConformingOption(True),
                                    NonConformingOption(True, True)])
def test_the_nonconforming_option_is_taken(simulation, three_boxes_mesh, option):
    # The loader gives the mesh its refinement tree (tetrahedra only with the simplex flag too); the
    # cells stay those of the file.
    cells = Mesh(str(three_boxes_mesh)).get_total_number_cells()
    assert Mesh(str(three_boxes_mesh), nonconforming=option).get_total_number_cells() == cells
    simulation.get_domain().load_mesh(str(three_boxes_mesh), nonconforming=option)
    assert simulation.get_domain().get_mesh().get_total_number_cells() == cells


@pytest.mark.parametrize("kwargs", [dict(nonconforming=None), dict(ordering="HILBERT"), dict(partitioning=0),
                                    dict(matching=[1]), dict(merged=[])])
def test_mesh_arguments_of_the_wrong_type(simulation, three_boxes_mesh, kwargs):
    with pytest.raises(TypeError):
        Mesh(str(three_boxes_mesh), **kwargs)
    with pytest.raises(TypeError):
        simulation.get_domain().load_mesh(str(three_boxes_mesh), **kwargs)


def test_domain_loads_and_replaces_its_mesh(simulation, three_boxes_mesh):
    domain = simulation.get_domain()
    assert domain.get_mesh() is None
    domain.load_mesh(str(three_boxes_mesh))
    mesh = domain.get_mesh()
    cells = mesh.get_total_number_cells()
    assert cells == Mesh(str(three_boxes_mesh)).get_total_number_cells()
    # Markers resolve names on the loaded mesh.
    assert repr("inlet" @ Bnd) == "[11 (inlet )] @Bnd"
    # The view keeps working while the script holds it, also after the domain view was dropped.
    del domain
    gc.collect()
    assert mesh.get_total_number_cells() == cells
    # Loading again replaces the mesh in place.
    simulation.get_domain().load_mesh(str(three_boxes_mesh), ordering=MeshOrdering.NONE)
    assert simulation.get_domain().get_mesh().get_total_number_cells() == cells


def test_interface_conditions_reach_the_loader(simulation, three_boxes_mesh):
    matching = MatchingInterfaceCondition("m", "inlet", "outlet", translation=(-3, 0, 0))
    domain = simulation.get_domain()
    domain.load_mesh(str(three_boxes_mesh), matching=(matching,), merging=[])
    assert domain.get_mesh().get_total_number_cells() == Mesh(str(three_boxes_mesh)).get_total_number_cells()
    with pytest.raises((TypeError, ValueError)):
        domain.load_mesh(str(three_boxes_mesh), matching=[matching, None])
    assert domain.get_mesh().get_total_number_cells() > 0


def test_missing_mesh_files_are_reported(simulation, tmp_path):
    with pytest.raises(RuntimeError):
        Mesh(str(tmp_path / "missing.msh"))
    with pytest.raises(RuntimeError):
        simulation.get_domain().load_mesh(str(tmp_path / "missing.msh"))
