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


def scalar_total():
    return ostrel.VolumeIntegralReport("total", volume(), "PassiveScalar").evaluate()


def test_an_explicit_step_above_the_stability_limit_is_refused_before_it_is_taken(meshed_simulation):
    model = ps.PassiveScalarModel(volume(), 1, ps.Explicit)
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", volume(), 0.01))
    model.add_condition(ps.PassiveScalarAdvectionCondition.Constant("flow", volume(), 1.0, 0.0, 0.0))
    model.add_condition(ps.PassiveScalarValueCondition.Constant("in", "inlet" @ Bnd, 1.0))
    meshed_simulation.get_model_manager().add_model(model)
    runner = ostrel.UnsteadyRunner(total_time=3.0, time_step_size=1.0, total_inner_iterations=1)
    with pytest.raises(RuntimeError) as error:
        runner.advance(1)
    message = str(error.value)
    assert message.startswith("PassiveScalarModel: the explicit step Δt = 1 to t = 1 is above the model's stability "
                              "limit of about "), message
    limit = float(message.split("limit of about ")[1].split(" ")[0])
    assert 0.0 < limit < 1.0
    assert scalar_total() == 0.0  # no step was taken
    # Below the limit the same model runs, the inflow filling the boxes without growth.
    runner = ostrel.UnsteadyRunner(total_time=3 * 0.5 * limit, time_step_size=0.5 * limit, total_inner_iterations=1)
    runner.advance(3)
    assert 0.0 < scalar_total() < 3.0


@pytest.mark.parametrize("conditions, material, fragment", [
    # insulated diffusion with a source: the integral of the source has nowhere to go
    (lambda: [ps.PassiveScalarSourceCondition.Constant("s", volume(), 2.0)], True,
     "PassiveScalarModel: a steady diffusion problem needs a value condition"),
    # a source with neither diffusivity nor velocity
    (lambda: [ps.PassiveScalarSourceCondition.Constant("s", volume(), 2.0)], False,
     "PassiveScalarModel: a steady problem needs a diffusivity"),
    # closed circulation cells (the velocity tangential to every wall) with a source and no diffusion
    (lambda: [ps.PassiveScalarSourceCondition.Constant("s", volume(), 2.0),
              ps.PassiveScalarAdvectionCondition("cells", volume(), ostrel.CffExpressionVector(
                  "[sin(3.141592653589793*{Position}.X/3)*cos(3.141592653589793*{Position}.Y), "
                  "-cos(3.141592653589793*{Position}.X/3)*sin(3.141592653589793*{Position}.Y)/3, 0]"))], False,
     "PassiveScalarModel: the steady problem has no value condition and its advection velocity leaves the model's "
     "region nowhere"),
], ids=["insulated diffusion", "no transport", "closed cells"])
def test_steady_problems_without_a_solution_are_refused_before_a_solve(meshed_simulation, conditions, material,
                                                                       fragment):
    model = ps.PassiveScalarModel(volume(), 1)
    if material:
        model.add_material(ps.PassiveScalarMaterial.Constant("fluid", volume(), 0.1))
    model.add_conditions(conditions())
    meshed_simulation.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    with pytest.raises(RuntimeError) as error:
        meshed_simulation.run()
    assert fragment in str(error.value)


def test_steady_transport_with_an_outflow_is_solved(meshed_simulation):
    # The same kind of problem with a way out: a uniform flow through the boxes carries the source out.
    model = ps.PassiveScalarModel(volume(), 1)
    model.add_conditions([ps.PassiveScalarSourceCondition.Constant("s", volume(), 2.0),
                          ps.PassiveScalarAdvectionCondition.Constant("flow", volume(), 1.0, 0.0, 0.0)])
    meshed_simulation.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    meshed_simulation.run()
    # c = 2x exactly (inflow 0 at x = 0): the total is ∫ 2x over [0, 3] × [0, 1]² = 9.
    assert scalar_total() == pytest.approx(9.0, rel=1e-9)


@pytest.mark.parametrize("make, fragment", [
    (lambda: ps.PassiveScalarAdvectionCondition.Constant("flow", volume(), math.nan, 0.0, 0.0),
     'PassiveScalarAdvectionCondition "flow": the advection velocity must be finite, got (nan, 0, 0).'),
    (lambda: ps.PassiveScalarAdvectionCondition("flow", volume(), CffConstantVector(0.0, math.inf, 0.0)),
     'PassiveScalarAdvectionCondition "flow": the advection velocity must be finite, got (0, inf, 0).'),
    (lambda: ps.PassiveScalarSourceCondition.Constant("s", volume(), math.nan),
     'PassiveScalarSourceCondition "s": the source must be finite, got nan.'),
    (lambda: ps.PassiveScalarValueCondition.Constant("in", "inlet" @ Bnd, -math.inf),
     'PassiveScalarValueCondition "in": the boundary value must be finite, got -inf.'),
])
def test_conditions_with_numbers_that_are_not_finite_are_refused_where_made(meshed_simulation, make, fragment):
    with pytest.raises(ValueError) as error:
        make()
    assert str(error.value) == fragment


@pytest.mark.parametrize("condition, fragment", [
    (lambda: ps.PassiveScalarValueCondition.Constant("out", "outlet" @ Bnd, 1.0),
     'PassiveScalarValueCondition "out": the marker (outlet) selects no boundary face of the model\'s region (Coil).'),
    (lambda: ps.PassiveScalarSourceCondition.Constant("s", "Air" @ Vol, 1.0),
     'PassiveScalarSourceCondition "s": the marker (Air) selects no element of the model\'s region (Coil).'),
])
def test_conditions_outside_the_models_region_are_refused(meshed_simulation, condition, fragment):
    model = ps.PassiveScalarModel("Coil" @ Vol, 1)
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", "Coil" @ Vol, 0.1))
    model.add_conditions([ps.PassiveScalarValueCondition.Constant("in", "inlet" @ Bnd, 1.0), condition()])
    meshed_simulation.get_model_manager().add_model(model)
    ostrel.UnsteadyRunner(total_time=0.02, time_step_size=0.01, total_inner_iterations=1)
    with pytest.raises(RuntimeError) as error:
        meshed_simulation.run()
    assert fragment in str(error.value)


def test_a_moving_mesh_is_reported_once(meshed_simulation, capfd):
    # The model assumes a still mesh: on nodes that move its values ride along, which it says once.
    from ostrel.motion import OscillatingMotion
    model = ps.PassiveScalarModel(volume(), 1)
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", volume(), 0.1))
    model.add_condition(ps.PassiveScalarValueCondition.Constant("in", "inlet" @ Bnd, 1.0))
    motion = ostrel.RigidBodyMotionModel()
    motion.add_motion(OscillatingMotion("shake", "Coil2" @ Vol, (0, 0, 1), 0.01, 1.0))
    manager = meshed_simulation.get_model_manager()
    manager.add_model(model)
    manager.add_model(motion)
    ostrel.UnsteadyRunner(total_time=0.3, time_step_size=0.1, total_inner_iterations=1)
    meshed_simulation.run()
    output = capfd.readouterr()
    assert (output.out + output.err).count("PassiveScalarModel: the mesh moves in place") == 1
    assert "assumes a still mesh" in ps.PassiveScalarModel.__doc__
