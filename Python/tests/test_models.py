"""The model interface, through a framework model built for the tests (_ostrel_core_test)."""
import pytest

import ostrel
import _ostrel_core_test as core

MODEL_TRAIT_DOC_START = "\n    A base class representing a generic simulation model.\n"


def test_model_interface_dispatches_to_the_model():
    model = core.ProbeModel("probe.InternalName", "Probe")
    assert isinstance(model, ostrel.ModelTrait)
    assert model.get_name() == "probe.InternalName"
    assert model.get_model_name() == "Probe"
    assert model.is_initialized() is False
    assert core.ProbeModel("probe.Plain").get_model_name() == "probe.Plain"


def test_model_classes_have_no_script_constructor():
    with pytest.raises(TypeError):
        ostrel.ModelTrait()
    with pytest.raises(TypeError):
        ostrel.ModelManager()


def test_model_docstrings():
    assert ostrel.ModelTrait.__doc__.startswith(MODEL_TRAIT_DOC_START)
    assert "This class is abstract and should be subclassed for specific models." in ostrel.ModelTrait.__doc__
    assert ostrel.ModelManager.__doc__ == (
        "\n    ModelManager\n\n    Manages all models used in the simulation lifecycle, including initialization,\n"
        "    iteration, finalization, and residual tracking.\n    ")
    assert "Get the user-facing name of the model." in ostrel.ModelTrait.get_model_name.__doc__
