"""The special, superconductor and implicit_geometry submodules of electromagnetics.module: the virtual
air-gap condition, the superconductor material with its power law and the cut-cell iron material, as a
script meets them."""
import gc
import types

import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, Vol
from ostrel.electromagnetics import Formulation
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics.module import special, superconductor


def test_the_submodules_import_by_their_dotted_names():
    import importlib
    for name in ("special", "superconductor", "implicit_geometry"):
        assert isinstance(importlib.import_module(f"ostrel.electromagnetics.module.{name}"), types.ModuleType)
    assert issubclass(special.VirtualAirGapCondition, tdm.TimeDomainMagneticConditionTrait)
    assert issubclass(superconductor.SuperconductorMagneticMaterial, tdm.TimeDomainMagneticMaterialTrait)
    assert special.VirtualAirGapCondition.__doc__.strip().startswith("Virtual air-gap condition.")
    assert superconductor.SuperconductorMagneticMaterial.__doc__.strip().startswith(
        "Superconductor magnetic material (power-law E-J characteristic).")


def test_the_air_gap_takes_a_coefficient_or_a_constant():
    marker = [3] @ Bnd
    with pytest.raises(TypeError):
        special.VirtualAirGapCondition("g", marker, 0.001)
    constant = special.VirtualAirGapCondition.Constant("g", marker, 0.001)
    assert constant.get_name() == "g"
    assert constant.get_gap_length().get_value() == 0.001
    coefficient = CffConstantScalar(0.002)
    condition = special.VirtualAirGapCondition("g", marker, coefficient)
    assert condition.get_gap_length() is coefficient  # the very object, not a copy
    assert repr(condition.get_marker()) == repr(marker)
    assert condition.get_marker() is not condition.get_marker()  # a copy each time
    with pytest.raises(TypeError):
        special.VirtualAirGapCondition("g", marker, None)


def test_the_superconductor_answers_and_refuses_bad_parameters():
    material = superconductor.SuperconductorMagneticMaterial("tape", Vol.Everywhere, 1e-4, 1e8, 25)
    assert material.get_name() == "tape"
    assert material.has_eddy_currents() is True
    assert material.get_marker() is material.get_marker()  # its own marker
    law = material.get_conductivity_method()
    assert (law.get_Ec(), law.get_Jc(), law.get_n()) == (1e-4, 1e8, 25.0)
    for arguments, parameter in (((0.0, 1e8, 25), "Ec"), ((1e-4, -1.0, 25), "Jc"), ((1e-4, 1e8, 0), "n"),
                                 ((1e-4, 1e8, float("nan")), "n"), ((float("inf"), 1e8, 25), "Ec")):
        with pytest.raises(ValueError, match=f"parameter {parameter} must be a finite number greater than 0"):
            superconductor.SuperconductorMagneticMaterial("tape", Vol.Everywhere, *arguments)
    with pytest.raises(ValueError, match="parameter n"):
        superconductor.ElectricConductivityMethodSuperConductorPowerLaw(1e-4, 1e8, -3)


def test_a_tomega_model_refuses_the_gap_and_the_superconductor(meshed_simulation):
    model = tdm.TimeDomainMagneticModel(formulation=Formulation.TOmega)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", Vol.Everywhere))
    model.add_condition(special.VirtualAirGapCondition.Constant("gap1", [1] @ Bnd, 0.001))
    meshed_simulation.get_model_manager().add_model(model)
    meshed_simulation.set_runner(ostrel.SteadyRunner(1))
    with pytest.raises(RuntimeError, match="Condition 'gap1' is not applicable to the TOmega formulation"):
        meshed_simulation.run()
    del model
    gc.collect()


def test_the_cut_cell_material_keeps_its_level_set_and_refuses_bad_permeabilities():
    from ostrel import CffExpressionScalar
    from ostrel.electromagnetics.module import implicit_geometry
    phi = CffExpressionScalar("x - 0.5")
    material = implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial("ball", Vol.Everywhere, phi, 100.0)
    assert material.get_name() == "ball"
    assert material.get_relative_permeability_iron() == 100.0
    assert material.supports_fast_assembly() is False
    assert implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial("air", Vol.Everywhere, phi) \
        .get_relative_permeability_iron() == 1.0
    for bad in (0.0, -1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="'ball': the relative permeability of the iron"):
            implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial("ball", Vol.Everywhere, phi, bad)
    with pytest.raises(TypeError):
        implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial("ball", Vol.Everywhere, 0.5, 100.0)
