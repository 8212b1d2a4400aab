"""Objects a script creates come back as themselves (the same Python object) when the library hands
them out again: models, materials and conditions (reports and monitors: test_analysis), and the
classes the electromagnetics submodules share with the top module."""
import ostrel
from ostrel import Bnd, FixedVector, Vol
from ostrel.electromagnetics import electrostatics as es


def test_model_materials_and_conditions_come_back_as_themselves(meshed_simulation):
    model = es.ElectrostaticsModel()
    material = es.ElectrostaticMaterial("dielectric", "Coil" @ Vol,
                                        es.ElectricPermittivityMethodRelativeConstant(4.0))
    conditions = [es.ElectricPotentialCondition("ground", 11 @ Bnd, 0.0),
                  es.ElectricPotentialCondition("electrode", 12 @ Bnd, "1 + 0*{Time}"),
                  es.SinglePointGroundedCondition("origin")]
    model.add_material(material)
    model.add_conditions(conditions)
    manager = meshed_simulation.get_model_manager()
    manager.add_model(model)
    try:
        assert manager.get_model(model.get_name()) is model
        assert model.get_materials()[0] is material
        assert all(a is b for a, b in zip(model.get_conditions(), conditions, strict=True))
    finally:
        model.clear_conditions()
        model.clear_materials()


def test_submodules_share_the_top_modules_classes():
    em = ostrel.electromagnetics
    assert em.timedomainmaxwell.FixedVector is FixedVector
    assert em.timeharmonicmaxwell.FixedVector is FixedVector
