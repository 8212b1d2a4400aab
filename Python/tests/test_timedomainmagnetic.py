"""The time-domain magnetic submodule: the shorthand conversions of the material's property methods
and their exact TypeError texts, the model's defaults and shared parts, the conditions and reports,
and a saved simulation holding every method class that loads and solves to the same numbers."""
import fractions
import gc
import json
import os
import subprocess

import numpy as np
import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, CffConstantVector, CffExpressionVector, FixedMatrix, FixedVector, Vol
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.methods import LinearTemperatureCoefficient, TemperatureTable

PERMEABILITY = "Expected MagneticPermeabilityMethodTrait | float | int | None"
CONDUCTIVITY = ("Expected ElectricConductivityMethodTrait | TemperatureTable | LinearTemperatureCoefficient | "
                "FixedMatrix | float | int | None")
MAGNETIZATION = "Expected MagnetizationPropertyTrait | FixedVector | (x,y,z) sequence | None"
VECTOR = "Expected CffVectorVariableInputTrait | sequence(len=3)"
MU0 = 1.25663706212e-6

_LAYERS = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "layers.geo")


def material(**methods):
    return tdm.TimeDomainMagneticGeneralMaterial("m", Vol.Everywhere, **methods)


def diagonal(a, b, c):
    return FixedMatrix.Orthotropic(a, b, c)


@pytest.mark.parametrize(
    "call",
    [
        lambda: tdm.MagneticPermeabilityMethodLinearAnisotropic([[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
        lambda: tdm.ElectricConductivityMethodLinearAnisotropic(None),
        lambda: tdm.MagneticPermeabilityMethodBHCurve("abc", [1.0, 2.0, 3.0]),
        lambda: tdm.MagnetizationMethodVariable((0.0, 0.0, 1.0)),
        lambda: tdm.MagnetizationMethodVariable(None),
        lambda: tdm.ElectricConductivityMethodLinearTemperatureCoefficient(TemperatureTable([1.0], [1.0])),
        tdm.TimeDomainMagneticMaterialTrait,
        tdm.MagneticPermeabilityMethodTrait,
        tdm.ElectricConductivityMethodTrait,
        tdm.MagnetizationPropertyTrait,
        tdm.TimeDomainMagneticConditionTrait,
        tdm.LineSearch,
        tdm.TimeDomainMagneticSolver,
        tdm.TimeDomainMagneticRefinement,
        lambda: tdm.TimeDomainMagneticModel(add_regularization=True),
        lambda: tdm.TimeDomainMagneticModel(magnetostatic_initialization=1),
        lambda: tdm.TimeDomainMagneticModel(order=1.0),
        lambda: tdm.TimeDomainMagneticModel(formulation=0),
    ],
)
def test_wrong_argument_kinds_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "make, base",
    [
        (tdm.MagneticPermeabilityMethodNonMagnetic, tdm.MagneticPermeabilityMethodTrait),
        (lambda: tdm.MagneticPermeabilityMethodBHCurve([0.0, 100.0], np.array([0.0, 1.0])),
         tdm.MagneticPermeabilityMethodTrait),
        (lambda: tdm.MagneticPermeabilityMethodLinearIsotropic(np.float64(50)), tdm.MagneticPermeabilityMethodTrait),
        (lambda: tdm.MagneticPermeabilityMethodLinearAnisotropic(diagonal(1.0, 1.0, 2.0)),
         tdm.MagneticPermeabilityMethodTrait),
        (tdm.ElectricConductivityMethodInsulating, tdm.ElectricConductivityMethodTrait),
        (lambda: tdm.ElectricConductivityMethodLinearIsotropic(58000000), tdm.ElectricConductivityMethodTrait),
        (lambda: tdm.ElectricConductivityMethodLinearTemperatureCoefficient(LinearTemperatureCoefficient(1, 0, 2)),
         tdm.ElectricConductivityMethodTrait),
        (lambda: tdm.ElectricConductivityMethodTemperatureTable(TemperatureTable([300, 400, 500], [3, 2, 1])),
         tdm.ElectricConductivityMethodTrait),
        (lambda: tdm.ElectricConductivityMethodLinearAnisotropic(diagonal(1.0, 2.0, 3.0)),
         tdm.ElectricConductivityMethodTrait),
        (tdm.MagnetizationMethodNoMagnetization, tdm.MagnetizationPropertyTrait),
        (lambda: tdm.MagnetizationMethodDirection(0, 0, 1.2), tdm.MagnetizationPropertyTrait),
        (lambda: tdm.MagnetizationMethodVariable(CffExpressionVector("[0, 0, {Position}.X]")),
         tdm.MagnetizationPropertyTrait),
    ],
)
def test_method_classes_build_in_place_under_their_family(make, base):
    assert isinstance(make(), base)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: tdm.MagneticPermeabilityMethodBHCurve([0.0, 1.0, 2.0], [0.0, 1.0]), RuntimeError,
         "Table::Table: x and y must have the same size"),
        (lambda: tdm.MagneticPermeabilityMethodBHCurve([0.0], [1.0]), RuntimeError,
         "All containers must have a minimum size of 2."),
        (lambda: tdm.MagneticPermeabilityMethodBHCurve([0.0, 2.0, 1.0], [0.0, 1.0, 2.0]), RuntimeError,
         "Container is not strictly monotonically increasing."),
        (lambda: tdm.ElectricConductivityMethodTemperatureTable(TemperatureTable([300.0, 500.0, 400.0], [1, 2, 3])),
         ValueError, "X values must be strictly increasing."),
        (lambda: tdm.ElectricConductivityMethodTemperatureTable(TemperatureTable([300.0, 400.0], [1.0])),
         RuntimeError, "Table::Table: x and y must have the same size"),
    ],
)
def test_method_constructors_pass_the_library_refusals_on(make, error, message):
    with pytest.raises(error) as refused:
        make()
    assert type(refused.value) is error and str(refused.value) == message


# --- model, solver, line search, refinement ---------------------------------------------------------

def test_formulation_is_the_electromagnetics_one():
    assert tdm.Formulation is ostrel.electromagnetics.Formulation


def test_enumerations():
    assert tdm.ResidualMinimization is tdm.LineSearchStrategy.ResidualMinimization
    assert [m.value for m in tdm.LineSearchStrategy] == [0, 1, 2]
    assert repr(tdm.LineSearchStrategy.ThreePointQuadratic) == "LineSearchStrategy.ThreePointQuadratic"
    assert [(m.name, m.value) for m in tdm.PreconditionerCaching] == [("Off", 0), ("Geometry", 1)]
    assert not hasattr(tdm, "Geometry") and not hasattr(tdm, "Off")
    assert repr(tdm.PreconditionerCaching.Geometry) == "PreconditionerCaching.Geometry"


def test_default_model_is_the_whole_volume_order_one_a_model(meshed_simulation, tmp_path):
    model = tdm.TimeDomainMagneticModel()
    assert isinstance(model, ostrel.ModelTrait)
    assert repr(model.get_marker()) == "Everywhere@Vol"
    meshed_simulation.get_model_manager().add_model(model)
    meshed_simulation._save(str(tmp_path / "default.json"))
    saved = json.loads((tmp_path / "default.json").read_text())
    [entry] = [m for m in saved["ModelManager"]["Models"] if m["ClassName"] == "electromagnetic.TimeDomainMagneticModel"]
    assert entry["Order"] == 1 and entry["Formulation"] == "A"
    assert entry["DoMagnetostaticInitialization"] is False and entry["AddRegularization"] is True
    other = tdm.TimeDomainMagneticModel("Coil" @ Vol, 2, True, tdm.Formulation.TOmega)
    assert repr(other.get_marker()) == repr("Coil" @ Vol)


def test_solver_line_search_and_refinement_are_views_into_the_model():
    model = tdm.TimeDomainMagneticModel()
    solver = model.get_solver()
    assert solver.get_preconditioner_caching() is tdm.PreconditionerCaching.Geometry
    model.get_solver().set_preconditioner_caching(tdm.PreconditionerCaching.Off)
    assert solver.get_preconditioner_caching() is tdm.PreconditionerCaching.Off
    search = solver.get_line_search()
    assert search.is_active() is False and search.get_strategy() is tdm.TwoPointLinear
    assert search.get_max_alpha() == 2.0
    model.get_solver().get_line_search().set_active(True)
    search.set_strategy(tdm.ResidualMinimization)
    search.set_max_alpha(1.0)
    assert search.is_active() and solver.get_line_search().get_strategy() is tdm.ResidualMinimization
    assert model.get_solver().get_line_search().get_max_alpha() == 1.0
    counts = solver.get_cg_iteration_counts()
    assert counts == []
    counts.append(3)
    assert solver.get_cg_iteration_counts() == []
    refinement = model.get_refinement()
    assert refinement.get_marking_fraction() == 0.3
    refinement.set_marking_fraction(1.0)
    for bad in (0.0, 1.5):
        with pytest.raises(RuntimeError) as refused:
            refinement.set_marking_fraction(bad)
        assert str(refused.value) == "TimeDomainMagneticRefinement::setMarkingFraction: fraction must be in (0, 1]."
    assert model.get_refinement().get_marking_fraction() == 1.0
    with pytest.raises(TypeError):
        search.set_active(1)
    with pytest.raises(TypeError):
        solver.set_verbose(None)
    del model, refinement
    gc.collect()
    solver.set_relative_tolerance(1e-8)  # the solver keeps its model alive
    search.set_iteration_window(1, 3)
