"""The partition model from a script."""
import pytest

import ostrel
from ostrel import ModelTrait, PartitionModel


def test_partition_model_is_a_model_without_arguments():
    model = PartitionModel()
    assert isinstance(model, ModelTrait)
    assert model.get_name() == "ostrel.Models.PartitionModel"
    with pytest.raises(TypeError):
        PartitionModel(1)


def test_rebalance_publishes_and_returns_nothing(meshed_simulation):
    model = PartitionModel()
    meshed_simulation.get_model_manager().add_model(model)
    names = [p.name for p in meshed_simulation.get_coefficient_manager().list_functions()]
    assert "Partition Index" in names
    assert model.rebalance() is None


def test_rebalance_without_a_mesh_is_an_error(simulation):
    with pytest.raises(RuntimeError, match="no mesh"):
        PartitionModel().rebalance()
