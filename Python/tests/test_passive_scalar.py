"""The passive-scalar submodule: its strict enumeration, the defaults of the model, the refusals of
plain numbers and None, objects that come back as themselves, and a small run from a script."""
import enum
import gc
import math

import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, CffConstantVector, ModelTrait, Vol
from ostrel.models import passive_scalar as ps


def volume():
    return Vol.Everywhere


def test_time_integration_type_is_an_int_enum_exported_on_the_module():
    T = ps.TimeIntegrationType
    assert issubclass(T, enum.IntEnum)
    assert T.Explicit == 0 and T.Implicit == 1
    assert ps.Explicit is T.Explicit and ps.Implicit is T.Implicit
    assert repr(T.Explicit) == "TimeIntegrationType.Explicit"
    assert repr(T.Implicit) == "TimeIntegrationType.Implicit"


def test_model_defaults_and_strict_arguments():
    model = ps.PassiveScalarModel()
    assert isinstance(model, ModelTrait)
    assert model.get_materials() == [] and model.get_conditions() == []
    assert model.get_marker().is_everywhere() if hasattr(model.get_marker(), "is_everywhere") else True
    ps.PassiveScalarModel(volume(), 2, ps.Explicit)
    ps.PassiveScalarModel(marker=volume(), order=3, time_integration_type=ps.TimeIntegrationType.Implicit)
    with pytest.raises(TypeError):
        ps.PassiveScalarModel(volume(), 1, 0)
    with pytest.raises(TypeError):
        ps.PassiveScalarModel(volume(), 1.0)
    with pytest.raises(TypeError):
        ps.PassiveScalarModel(None)
    with pytest.raises(ValueError, match="at least 1"):
        ps.PassiveScalarModel(volume(), 0)


def test_constructors_refuse_plain_numbers_and_none():
    with pytest.raises(TypeError):
        ps.PassiveScalarValueCondition("v", 1 @ Bnd, 1.0)
    with pytest.raises(TypeError):
        ps.PassiveScalarSourceCondition("s", volume(), None)
    with pytest.raises(TypeError):
        ps.PassiveScalarAdvectionCondition("a", volume(), (1.0, 0.0, 0.0))
    with pytest.raises(TypeError):
        ps.PassiveScalarMaterial("m", volume(), 0.01)
    with pytest.raises(TypeError):
        ps.PassiveScalarValueCondition("v", None, CffConstantScalar(1.0))
    for trait in (ps.PassiveScalarConditionTrait, ps.PassiveScalarMaterialTrait, ps.DiffusivityPropertyMethodTrait):
        with pytest.raises(TypeError):
            trait()


def test_constant_factories_equal_the_constructors():
    value = ps.PassiveScalarValueCondition.Constant("inlet", 5 @ Bnd, 1.0)
    built = ps.PassiveScalarValueCondition("inlet", 5 @ Bnd, CffConstantScalar(1.0))
    assert value.get_name() == built.get_name() == "inlet"
    assert isinstance(value, ps.PassiveScalarConditionTrait)
    source = ps.PassiveScalarSourceCondition.Constant("s", volume(), 2)
    assert source.get_name() == "s"
    flow = ps.PassiveScalarAdvectionCondition.Constant("flow", volume(), 1, 0, 0)
    assert isinstance(flow, ps.PassiveScalarAdvectionCondition)
    ps.PassiveScalarAdvectionCondition("flow", volume(), CffConstantVector(1.0, 0.0, 0.0))
    material = ps.PassiveScalarMaterial.Constant("fluid", volume(), 0.01)
    assert material.get_name() == "fluid"
    method = ps.DiffusivityPropertyMethodConstant(0.01)
    shared = [ps.PassiveScalarMaterial("a", volume(), method), ps.PassiveScalarMaterial("b", volume(), method)]
    del method
    gc.collect()
    assert [m.get_name() for m in shared] == ["a", "b"]
    # Accepted here; the model refuses it when it validates.
    ps.DiffusivityPropertyMethodConstant(-1.0)


def test_lists_return_the_very_objects_added_and_getters_keep_their_owner():
    model = ps.PassiveScalarModel()
    value = ps.PassiveScalarValueCondition.Constant("inlet", 5 @ Bnd, 1.0)
    model.add_condition(value)
    model.add_conditions([ps.PassiveScalarSourceCondition.Constant("s", volume(), 1.0)])
    materials = [ps.PassiveScalarMaterial.Constant(name, volume(), 0.1) for name in ("a", "b", "c")]
    model.add_materials(materials)
    model.add_materials([])
    assert model.get_conditions()[0] is value
    assert type(model.get_conditions()[0]) is ps.PassiveScalarValueCondition
    assert [m.get_name() for m in model.get_materials()] == ["a", "b", "c"]
    assert model.get_materials()[1] is materials[1]
    with pytest.raises(TypeError):
        model.add_conditions([value, None])
    assert len(model.get_conditions()) == 2
    model.clear_conditions()
    assert model.get_conditions() == [] and len(model.get_materials()) == 3
    model.clear_materials()
    assert model.get_materials() == []
    marker = model.get_marker()
    initial = model.get_initial_condition()
    del model
    gc.collect()
    repr(marker)
    initial.set_constant(2.0)
    condition_marker = value.get_marker()
    del value
    gc.collect()
    repr(condition_marker)


def test_a_boundary_marker_for_advection_is_refused_naming_the_condition():
    model = ps.PassiveScalarModel()
    with pytest.raises(ValueError, match='PassiveScalarAdvectionCondition "flow"'):
        model.add_condition(ps.PassiveScalarAdvectionCondition.Constant("flow", 1 @ Bnd, 1.0, 0.0, 0.0))


def test_negative_diffusivity_is_refused_when_the_model_validates(meshed_simulation):
    model = ps.PassiveScalarModel(order=1, time_integration_type=ps.Explicit)
    model.add_material(ps.PassiveScalarMaterial("sink", volume(), ps.DiffusivityPropertyMethodConstant(-1.0)))
    meshed_simulation.get_model_manager().add_model(model)
    ostrel.UnsteadyRunner(total_time=0.1, time_step_size=0.05, total_inner_iterations=1)
    with pytest.raises(RuntimeError, match='"sink"'):
        meshed_simulation.run()


def test_a_source_fills_the_boxes_at_its_rate(meshed_simulation):
    model = ps.PassiveScalarModel(order=1)
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", volume(), 0.1))
    model.add_condition(ps.PassiveScalarSourceCondition.Constant("s", volume(), 2.0))
    meshed_simulation.get_model_manager().add_model(model)
    ostrel.UnsteadyRunner(total_time=0.5, time_step_size=0.1, total_inner_iterations=1)
    meshed_simulation.run()
    total = ostrel.VolumeIntegralReport("total", volume(), "PassiveScalar").evaluate()
    assert math.isclose(total, 2.0 * 0.5 * 3.0, rel_tol=1e-12)
