"""The refinement model from a script."""
import pytest

import ostrel
from ostrel import CffExpressionScalar, ModelTrait, RefinementModel


def cells(sim):
    return sim.get_domain().get_mesh().get_total_number_cells()


@pytest.fixture
def refinement(meshed_simulation):
    model = RefinementModel()
    meshed_simulation.get_model_manager().add_model(model)
    return model


def test_refinement_model_is_a_model_without_arguments():
    model = RefinementModel()
    assert isinstance(model, ModelTrait)
    assert model.get_name() == "ostrel.Models.RefinementModel"
    assert RefinementModel.__doc__.lstrip().startswith("RefinementModel()")
    with pytest.raises(TypeError):
        RefinementModel(1)


def test_refinement_level_is_published(meshed_simulation, refinement):
    names = [p.name for p in meshed_simulation.get_coefficient_manager().list_functions()]
    assert "Refinement Level" in names


def test_uniform_refinement_splits_every_cell(meshed_simulation, refinement):
    before = cells(meshed_simulation)
    assert refinement.uniform_refinement() is None
    assert cells(meshed_simulation) == 8 * before


@pytest.mark.parametrize("cap", [None, 0.0, -0.5, 0.5, 2])
def test_refine_mesh_without_participants_refines_nothing(meshed_simulation, refinement, cap):
    before = cells(meshed_simulation)
    assert refinement.refine_mesh(cap) is None
    assert refinement.refine_mesh(max_relative_increase=cap) is None
    assert cells(meshed_simulation) == before


def test_refine_along_interface_refines_the_cut_cells_only(meshed_simulation, refinement):
    before = cells(meshed_simulation)
    refinement.refine_along_interface(CffExpressionScalar("{Position}.X - 1.5"))
    after = cells(meshed_simulation)
    assert before < after < 8 * before  # fewer than a uniform refinement makes
    refinement.equilibrate_refinement()  # a conforming mesh keeps no levels: nothing to equilibrate
    refinement.equilibrate_refinement(max_refinement_contrast=2)
    assert cells(meshed_simulation) == after


def test_a_missing_or_none_level_set_is_a_type_error(meshed_simulation, refinement):
    with pytest.raises(TypeError):
        refinement.refine_along_interface(None)
    with pytest.raises(TypeError):
        refinement.refine_along_interface()
    with pytest.raises(TypeError):
        refinement.refine_mesh("half")


def test_refining_without_a_mesh_is_an_error(simulation):
    with pytest.raises(RuntimeError, match="no mesh"):
        RefinementModel().uniform_refinement()
