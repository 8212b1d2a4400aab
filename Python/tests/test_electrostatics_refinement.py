"""The electrostatics model's mesh refiner and the Fichera flux from a script."""
import pytest

from ostrel import CffVectorVariableTrait
from ostrel.electromagnetics import electrostatics as es


def test_a_new_models_refiner_has_the_defaults_and_is_the_models_own():
    model = es.ElectrostaticsModel()
    refiner = model.get_mesh_refiner()
    assert refiner.get_refinement_strategy() == es.RefinementStrategy.L2ZienkiewiczZhu
    assert refiner.get_refinement_fraction() == 0.8
    assert refiner.get_smooth_rt() is True
    refiner.set_refinement_fraction(0.3)
    refiner.set_refinement_strategy(es.Kelly)
    refiner.set_smooth_rt(False)
    again = model.get_mesh_refiner()
    assert again.get_refinement_fraction() == 0.3
    assert again.get_refinement_strategy() == es.RefinementStrategy.Kelly
    assert again.get_smooth_rt() is False


def test_strategies_are_an_enumeration_exported_on_the_submodule():
    assert es.Kelly is es.RefinementStrategy.Kelly
    assert [s.value for s in (es.NoRefinement, es.L2ZienkiewiczZhu, es.LSZienkiewiczZhu, es.Kelly)] == [0, 1, 2, 3]
    assert repr(es.Kelly) == "RefinementStrategy.Kelly"
    with pytest.raises(TypeError):
        es.ElectrostaticsModel().get_mesh_refiner().set_refinement_strategy(3)


def test_refiner_has_no_constructor():
    with pytest.raises(TypeError):
        es.ElectrostaticsMeshRefiner()


def test_fichera_flux_is_a_vector_coefficient_function():
    fichera = es.CffFicheraBoundary(0.5)
    assert isinstance(fichera, CffVectorVariableTrait)
    assert fichera.get_name() == "CffFicheraBoundary"
    assert es.CffFicheraBoundary(lambda_=2.0).get_name() == "CffFicheraBoundary"
