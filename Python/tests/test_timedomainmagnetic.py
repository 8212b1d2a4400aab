"""The time-domain magnetic submodule: the shorthand conversions of the material's property methods
and their exact TypeError texts, the model's defaults and shared parts, the conditions and reports,
and a saved simulation holding every method class that loads and solves to the same numbers."""
import fractions
import gc
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, CffConstantVector, CffExpressionVector, FixedMatrix, FixedVector, Vol
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.methods import LinearTemperatureCoefficient, TemperatureTable

from conftest import tree_calls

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


# --- the shorthands of the three property methods --------------------------------------------------

COND = "Model.Electromagnetism.TimeDomainMagnetic."


def saved_methods(sim, tmp_path, **methods):
    """The saved form of a material made from the given methods, read back from a saved simulation."""
    model = tdm.TimeDomainMagneticModel()
    model.add_material(material(**methods))
    sim.get_model_manager().add_model(model)
    sim._save(str(tmp_path / "material.json"))
    saved = json.loads((tmp_path / "material.json").read_text())
    [entry] = [m for m in saved["ModelManager"]["Models"] if m["ClassName"] == "electromagnetic.TimeDomainMagneticModel"]
    return entry["Materials"][0]


@pytest.mark.parametrize(
    "argument, given, expected",
    [
        ("magnetic_permeability", None, {"ClassName": "MagneticPermeabilityMethodNonMagnetic"}),
        ("magnetic_permeability", 1000.0,
         {"ClassName": "MagneticPermeabilityMethodLinearIsotropic", "MagneticPermeability": 1000.0}),
        ("magnetic_permeability", 1, {"ClassName": "MagneticPermeabilityMethodLinearIsotropic", "MagneticPermeability": 1.0}),
        ("magnetic_permeability", np.int64(4), {"MagneticPermeability": 4.0}),
        ("magnetic_permeability", np.float32(2.5), {"MagneticPermeability": 2.5}),
        ("magnetic_permeability", fractions.Fraction(3, 2), {"MagneticPermeability": 1.5}),
        ("magnetic_permeability", ([0.0, 100.0, 1000.0], [0.0, 1.0, 1.5]),
         {"ClassName": "MagneticPermeabilityMethodBHCurve", "Table": {"X": [0.0, 100.0, 1000.0], "Y": [0.0, 1.0, 1.5]}}),
        ("magnetic_permeability", [np.array([0.0, 100.0]), np.array([0.0, 1.0])],
         {"Table": {"X": [0.0, 100.0], "Y": [0.0, 1.0]}}),
        ("electric_conductivity", None, {"ClassName": COND + "ElectricConductivityPropertyMethodInsulating"}),
        ("electric_conductivity", 0.0, {"ClassName": COND + "ElectricConductivityPropertyMethodConstant", "Value": 0.0}),
        ("electric_conductivity", 58000000, {"ClassName": COND + "ElectricConductivityPropertyMethodConstant",
                                             "Value": 5.8e7}),
        ("electric_conductivity", np.int32(7), {"Value": 7.0}),
        ("electric_conductivity", LinearTemperatureCoefficient(5.8e7, -1e5, 293.0),
         {"ClassName": COND + "ElectricConductivityMethodLinearTemperatureCoefficient", "ReferenceValue": 5.8e7,
          "TemperatureCoefficient": -1e5, "ReferenceTemperature": 293.0}),
        ("electric_conductivity", TemperatureTable([300.0, 400.0, 500.0], [3.0, 2.0, 1.0]),
         {"ClassName": COND + "ElectricConductivityMethodTemperatureTable",
          "Table": {"X": [300.0, 400.0, 500.0], "Y": [3.0, 2.0, 1.0]}}),
        ("electric_conductivity", diagonal(1.0, 2.0, 3.0),
         {"ClassName": COND + "ElectricConductivityPropertyMethodConstantTensor"}),
        ("remanent_flux_density", None, {"ClassName": "MagnetizationPropertyMethodZero"}),
        ("remanent_flux_density", (0.0, 0.0, 1.2),
         {"ClassName": "MagnetizationPropertyMethodConstant", "X": 0.0, "Y": 0.0, "Z": 1.2}),
        ("remanent_flux_density", [0, 0, 1], {"X": 0.0, "Y": 0.0, "Z": 1.0}),
        ("remanent_flux_density", FixedVector(0.0, 1.0, 0.0), {"X": 0.0, "Y": 1.0, "Z": 0.0}),
        ("remanent_flux_density", np.array([1.0, 0.0, 0.0]), {"X": 1.0, "Y": 0.0, "Z": 0.0}),
        ("remanent_flux_density", tdm.MagnetizationMethodVariable(CffExpressionVector("[0, 0, {Position}.X]")),
         {"ClassName": "MagnetizationPropertyMethodVariable"}),
    ],
)
def test_shorthands_give_the_method_they_stand_for(meshed_simulation, tmp_path, argument, given, expected):
    key = {"magnetic_permeability": "MagneticPermeabilityProperty",
           "electric_conductivity": "ElectricConductivityProperty",
           "remanent_flux_density": "MagnetizationProperty"}[argument]
    saved = saved_methods(meshed_simulation, tmp_path, **{argument: given})[key]
    for name, value in expected.items():
        assert saved[name] == value, (name, saved)


@pytest.mark.parametrize(
    "given, error, message",
    [
        (True, TypeError, PERMEABILITY),  # True is not a relative permeability of 1
        (np.bool_(True), TypeError, PERMEABILITY),
        ("1000", TypeError, PERMEABILITY),
        ([[0.0, 1.0], [0.0, 1.0], [0.0, 1.0]], TypeError, PERMEABILITY),
        ({"mu": 1.0}, TypeError, PERMEABILITY),
        (tdm.ElectricConductivityMethodInsulating(), TypeError, PERMEABILITY),
        ([1.0, 2.0], RuntimeError, None),  # a pair whose items are no sequences
        ("ab", RuntimeError, None),
        (([0.0, "x"], [0.0, 1.0]), RuntimeError, None),
        # A curve given to the material is refused naming the material and the offending entry.
        (([0.0, 1.0, 2.0], [0.0, 1.0]), RuntimeError,
         "TimeDomainMagneticGeneralMaterial 'm': Table::Table: x and y must have the same size"),
        (([0.0], [1.0]), RuntimeError,
         "TimeDomainMagneticGeneralMaterial 'm': All containers must have a minimum size of 2. The B-H curve has 1 "
         "point (H = [0] A/m, B = [1] T); it needs two at least."),
        (([0.0, 2.0, 1.0], [0.0, 1.0, 2.0]), RuntimeError,
         "TimeDomainMagneticGeneralMaterial 'm': Container is not strictly monotonically increasing. The B-H "
         "curve's H value 2 (1 A/m) does not exceed value 1 (2 A/m); the H and the B values must both increase "
         "strictly."),
    ],
)
def test_permeability_refusals(given, error, message):
    with pytest.raises(error) as refused:
        material(magnetic_permeability=given)
    assert type(refused.value) is error
    if message is not None:
        assert str(refused.value) == message


@pytest.mark.parametrize(
    "given, error, message",
    [
        (True, TypeError, CONDUCTIVITY),
        (False, TypeError, CONDUCTIVITY),
        ("5.8e7", TypeError, CONDUCTIVITY),
        ([[1, 0, 0], [0, 1, 0], [0, 0, 1]], TypeError, CONDUCTIVITY),
        (tdm.MagneticPermeabilityMethodNonMagnetic(), TypeError, CONDUCTIVITY),
        # a refused value names the material it was given to
        (TemperatureTable([300.0, 500.0, 400.0], [1.0, 2.0, 3.0]), ValueError,
         "TimeDomainMagneticGeneralMaterial 'm': X values must be strictly increasing."),
        (TemperatureTable([300.0, 400.0], [1.0]), RuntimeError, "Table::Table: x and y must have the same size"),
    ],
)
def test_conductivity_refusals(given, error, message):
    with pytest.raises(error) as refused:
        material(electric_conductivity=given)
    assert type(refused.value) is error and str(refused.value) == message


@pytest.mark.parametrize(
    "given, error, message",
    [
        (1.2, TypeError, MAGNETIZATION),
        ([0.0, 1.0], TypeError, MAGNETIZATION),
        ((0.0, 0.0, 1.0, 0.0), TypeError, MAGNETIZATION),
        (CffConstantVector(0.0, 0.0, 1.0), TypeError, MAGNETIZATION),
        ({"x": 1.0}, TypeError, MAGNETIZATION),
        ("abc", RuntimeError, None),
        ([0.0, [1.0], 0.0], RuntimeError, None),
    ],
)
def test_magnetization_refusals(given, error, message):
    with pytest.raises(error) as refused:
        material(remanent_flux_density=given)
    assert type(refused.value) is error
    if message is not None:
        assert str(refused.value) == message


def test_the_permeability_is_converted_first_and_nothing_is_made_on_a_refusal():
    with pytest.raises(TypeError) as refused:
        material(magnetic_permeability="x", electric_conductivity="y", remanent_flux_density=1.0)
    assert str(refused.value) == PERMEABILITY
    with pytest.raises(TypeError) as refused:
        material(electric_conductivity="y", remanent_flux_density=1.0)
    assert str(refused.value) == CONDUCTIVITY


@pytest.mark.parametrize(
    "call",
    [
        lambda: tdm.TimeDomainMagneticGeneralMaterial("m", Vol.Everywhere, has_eddy_currents=1),
        lambda: material().set_eddy_currents(0),
        lambda: tdm.TimeDomainMagneticGeneralMaterial("m", None),
        lambda: tdm.TimeDomainMagneticGeneralMaterial(b"m", Vol.Everywhere),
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
        lambda: tdm.TangentialMagneticFieldBoundaryCondition("h", 1 @ Bnd, None),
        lambda: tdm.MagneticForceReport("f", None),
    ],
)
def test_wrong_argument_kinds_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_material_shares_its_methods_and_its_marker_keeps_it_alive(meshed_simulation):
    method = tdm.MagneticPermeabilityMethodLinearIsotropic(1000.0)
    a = material(magnetic_permeability=method)
    b = material(magnetic_permeability=method)
    model = tdm.TimeDomainMagneticModel()
    model.add_materials([a, b])
    assert model.get_materials() == [a, b] and model.get_materials()[0] is a
    marker = tdm.TimeDomainMagneticGeneralMaterial("kept", "Coil" @ Vol).get_marker()
    gc.collect()
    assert repr(marker) == repr("Coil" @ Vol)
    with pytest.raises(TypeError, match="Expected a sequence of TimeDomainMagneticMaterialTrait"):
        model.add_materials([a, None])
    assert len(model.get_materials()) == 2
    model.clear_materials()
    assert model.get_materials() == []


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
         "All containers must have a minimum size of 2. The B-H curve has 1 point (H = [0] A/m, B = [1] T); it "
         "needs two at least."),
        (lambda: tdm.MagneticPermeabilityMethodBHCurve([0.0, 2.0, 1.0], [0.0, 1.0, 2.0]), RuntimeError,
         "Container is not strictly monotonically increasing. The B-H curve's H value 2 (1 A/m) does not exceed "
         "value 1 (2 A/m); the H and the B values must both increase strictly."),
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
    assert tdm.ANTI_PERIODIC is tdm.InterfaceSymmetry.ANTI_PERIODIC and tdm.PERIODIC.value == 0
    assert repr(tdm.InterfaceSymmetry.PERIODIC) == "InterfaceSymmetry.PERIODIC"
    assert tdm.InterfaceSymmetry.PERIODIC.__doc__.startswith("Field is identical on both sides.")
    assert tdm.InterfaceSymmetry.ANTI_PERIODIC.__doc__.startswith("Field reverses sign across the interface.")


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


# --- conditions and reports ----------------------------------------------------------------------------

@pytest.mark.parametrize("field", [(0, 0, 1), [0.0, 0.0, 1.0], FixedVector(0, 0, 1), np.array([0, 0, 1.0]),
                                   CffConstantVector(0, 0, 1), CffExpressionVector("[0, 0, sin({Time})]")])
def test_tangential_field_accepts_vectors(meshed_simulation, field):
    condition = tdm.TangentialMagneticFieldBoundaryCondition("h", "outlet" @ Bnd, field)
    assert condition.get_name() == "h" and repr(condition.get_marker()) == repr("outlet" @ Bnd)


@pytest.mark.parametrize(
    "field, message",
    [("[0, 0, 1]", VECTOR), (1.0, VECTOR), ({"x": 0}, VECTOR), ((0, 1), "Expected vector sequence of length 3"),
     ([0, 0, 0, 1], "Expected vector sequence of length 3")],
)
def test_tangential_field_refusals(meshed_simulation, field, message):
    with pytest.raises(TypeError) as refused:
        tdm.TangentialMagneticFieldBoundaryCondition("h", "outlet" @ Bnd, field)
    assert str(refused.value) == message


def test_conditions_and_their_markers(meshed_simulation):
    flux = tdm.TangentialMagneticFluxBoundaryCondition("flux", "walls" @ Bnd)
    normal = tdm.NormalMagneticFieldBoundaryCondition("normal", "inlet" @ Bnd)
    matching = tdm.MatchingInterfaceCondition("periodic", "inlet" @ Bnd, "outlet" @ Bnd)
    anti = tdm.MatchingInterfaceCondition("anti", "inlet" @ Bnd, "outlet" @ Bnd, tdm.ANTI_PERIODIC, (-0.5, 0, 0),
                                          [[-1, 0, 0], [0, -1, 0], [0, 0, 1]])
    for condition, name in ((flux, "flux"), (normal, "normal"), (matching, "periodic"), (anti, "anti")):
        assert condition.get_name() == name and isinstance(condition, tdm.TimeDomainMagneticConditionTrait)
    assert repr(matching.get_marker()) == repr("inlet" @ Bnd)
    copy = flux.get_marker()
    copy += "inlet" @ Bnd
    assert repr(flux.get_marker()) == repr("walls" @ Bnd)
    with pytest.raises(ValueError, match="^translation must be a length-3 sequence"):
        tdm.MatchingInterfaceCondition("bad", "inlet" @ Bnd, "outlet" @ Bnd, translation=(1.0, 2.0))
    with pytest.raises(ValueError, match="^rotation must be a 3x3 nested sequence"):
        tdm.MatchingInterfaceCondition("bad", "inlet" @ Bnd, "outlet" @ Bnd, rotation=[[1, 0, 0]])
    model = tdm.TimeDomainMagneticModel()
    model.add_conditions([flux, normal])
    model.add_condition(matching)
    assert model.get_conditions() == [flux, normal, matching] and model.get_conditions()[2] is matching
    model.clear_conditions()
    assert model.get_conditions() == []


def test_reports_keep_their_names_and_markers(meshed_simulation):
    force = tdm.MagneticForceReport("force", "Coil" @ Vol)
    torque = tdm.MagneticTorqueReport("torque", "Coil" @ Vol)
    assert isinstance(force, ostrel.ReportTrait) and isinstance(torque, ostrel.ReportTrait)
    assert force.get_name() == "force" and torque.get_name() == "torque"
    marker = torque.get_marker()
    del torque
    gc.collect()
    assert repr(marker) == repr("Coil" @ Vol)


# --- a saved simulation with every method class ------------------------------------------------------

@pytest.fixture(scope="module")
def five_layers(tmp_path_factory):
    """Five slabs of width 0.2 along x over [0, 1]^3: volume sets layer1 ... layer5; boundary sets left,
    right and sides."""
    path = tmp_path_factory.mktemp("tdm") / "layers5.msh"
    subprocess.run(["gmsh", _LAYERS, "-3", "-setnumber", "L", "5", "-setnumber", "H", "0.5", "-format", "msh41",
                    "-v", "1", "-o", str(path)], check=True, capture_output=True, timeout=120)
    return path


def every_method_class():
    """One material per layer; together they hold every permeability, conductivity and magnetisation
    method class."""
    nu = 1.0 / (50.0 * MU0)
    return [
        tdm.TimeDomainMagneticGeneralMaterial("air", "layer1" @ Vol, tdm.MagneticPermeabilityMethodNonMagnetic(),
                                              tdm.ElectricConductivityMethodInsulating(),
                                              tdm.MagnetizationMethodNoMagnetization()),
        tdm.TimeDomainMagneticGeneralMaterial("linear", "layer2" @ Vol, 100.0, 1e6, (0.0, 0.0, 0.5)),
        tdm.TimeDomainMagneticGeneralMaterial(
            "iron", "layer3" @ Vol, ([0.0, 100.0, 1000.0, 1e4], [0.0, 0.5, 1.2, 1.5]),
            LinearTemperatureCoefficient(2e6, -4e3, 300.0),
            tdm.MagnetizationMethodVariable(CffExpressionVector("[0, 0.2 * {Position}.Y, 0]"))),
        tdm.TimeDomainMagneticGeneralMaterial("anisotropic", "layer4" @ Vol,
                                              tdm.MagneticPermeabilityMethodLinearAnisotropic(diagonal(nu, nu, 2 * nu)),
                                              TemperatureTable([300.0, 400.0], [1e6, 5e5]), None),
        tdm.TimeDomainMagneticGeneralMaterial("laminated", "layer5" @ Vol, None, diagonal(1e6, 1e6, 1e3), None,
                                              has_eddy_currents=True),
    ]


def without_ids(saved):
    """A saved document without the object identifiers, which every restore draws anew."""
    if isinstance(saved, dict):
        return {key: without_ids(value) for key, value in saved.items() if key != "ID"}
    if isinstance(saved, list):
        return [without_ids(value) for value in saved]
    return saved


def flux_densities_and_loads(sim):
    """B at a point of each layer, then the force and the torque on the second layer, which the report
    manager evaluates like any other report."""
    values = [ostrel.ProbeReport.SinglePoint("probe", "Magnetic Flux Density", x, 0.45, 0.55).evaluate()
              for x in (0.1, 0.3, 0.5, 0.7, 0.9)]
    manager = sim.get_report_manager()
    for report in (tdm.MagneticForceReport("force", "layer2" @ Vol), tdm.MagneticTorqueReport("torque", "layer2" @ Vol)):
        manager.add_report(report)
        assert manager.get_report(report.get_name()) is report
        value = report.evaluate()
        assert isinstance(value, FixedVector) and len(value) == 3
        assert all(np.isfinite(value[i]) for i in range(3))
        values.append(value)
    return values


def test_a_saved_simulation_with_every_method_class_loads_and_solves_to_the_same_numbers(five_layers, tmp_path):
    saved = str(tmp_path / "every_method.json")
    sim = ostrel.Simulation.New("every method", mesh_path=str(five_layers), verbosity_level=ostrel.Verbosity.WARNING)
    sim.get_coefficient_manager().register_user("Temperature", CffConstantScalar(350.0))
    model = tdm.TimeDomainMagneticModel()
    model.add_materials(every_method_class())
    model.add_conditions([
        tdm.TangentialMagneticFieldBoundaryCondition("applied", "sides" @ Bnd,
                                                     CffExpressionVector("[0, 0, 2000 * {Time} / 0.002]")),
        tdm.TangentialMagneticFluxBoundaryCondition("ends", ["left", "right"] @ Bnd),
    ])
    sim.get_model_manager().add_model(model)
    ostrel.UnsteadyRunner(total_time=0.002, time_step_size=0.001, total_inner_iterations=1)
    sim._save(saved)
    sim.run()
    original = flux_densities_and_loads(sim)
    assert any(abs(b[i]) > 1e-6 for b in original for i in range(3))
    del sim, model
    gc.collect()

    restored = ostrel.Simulation("every method")
    restored._load(saved)
    restored.get_coefficient_manager().register_user("Temperature", CffConstantScalar(350.0))
    again = str(tmp_path / "again.json")
    restored._save(again)
    with open(saved) as first, open(again) as second:
        assert without_ids(json.load(first)["ModelManager"]["Models"]) == without_ids(
            json.load(second)["ModelManager"]["Models"])
    restored.run()
    for before, after in zip(original, flux_densities_and_loads(restored)):
        for i in range(3):
            assert after[i] == pytest.approx(before[i], rel=1e-12, abs=1e-15)
    del restored
    gc.collect()


def test_the_error_figures_are_floats_after_a_solve_and_the_recovery_is_refused_before(five_layers):
    sim = ostrel.Simulation.New("estimates", mesh_path=str(five_layers), verbosity_level=ostrel.Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel()
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("iron", ["layer1", "layer3", "layer5"] @ Vol,
                                                             magnetic_permeability=1000.0))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", ["layer2", "layer4"] @ Vol))
    model.add_conditions([
        tdm.TangentialMagneticFieldBoundaryCondition("applied", "sides" @ Bnd, [0.0, 0.0, 1000.0]),
        tdm.TangentialMagneticFluxBoundaryCondition("ends", ["left", "right"] @ Bnd),
    ])
    sim.get_model_manager().add_model(model)
    refinement = model.get_refinement()
    with pytest.raises(RuntimeError) as refused:
        refinement.compute_error_estimate()
    assert str(refused.value) == ("TimeDomainMagneticRefinement::computeErrorEstimate: Zienkiewicz-Zhu flux recovery "
                                  "is only available for the A (vector-potential) formulation after a solve.")
    assert refinement.compute_residual_error_indicator() == 0.0
    assert refinement.compute_complete_residual_error_indicator() == 0.0
    ostrel.SteadyRunner(1)
    sim.run()
    figures = [refinement.compute_error_estimate(), refinement.compute_residual_error_indicator(),
               refinement.compute_complete_residual_error_indicator()]
    assert all(isinstance(f, float) and np.isfinite(f) and f >= 0.0 for f in figures)
    assert figures[0] > 0.0 and figures[1] > 0.0
    assert figures[2] == figures[1]  # no source current density anywhere
    doc = tdm.TimeDomainMagneticRefinement.compute_complete_residual_error_indicator.__doc__
    assert "interior source-residual term h_K*||J_s||" in doc
    del sim, model, refinement
    gc.collect()


# --- the preconditioner's set-up over the steps of a linear run ------------------------------------------

def _plate_layers(tmp_path, size):
    """Five layers along x, the second a conducting plate (examples' layers.geo)."""
    path = tmp_path / "layers.msh"
    subprocess.run(["gmsh", _LAYERS, "-3", "-setnumber", "L", "5", "-setnumber", "H", str(size), "-format", "msh41",
                    "-v", "1", "-o", str(path)], check=True, capture_output=True, timeout=120)
    return path


def _plate_under_a_ramped_field():
    """The plate (σ = 1e6 S/m) in air under a tangential field ramped from zero, flux walls at the ends."""
    model = tdm.TimeDomainMagneticModel()
    model.add_materials([
        tdm.TimeDomainMagneticGeneralMaterial("air", ["layer1", "layer3", "layer4", "layer5"] @ Vol),
        tdm.TimeDomainMagneticGeneralMaterial("plate", "layer2" @ Vol, 1.0, 1e6, None)])
    model.add_conditions([
        tdm.TangentialMagneticFieldBoundaryCondition("applied", "sides" @ Bnd,
                                                     CffExpressionVector("[0, 0, 2000 * {Time} / 0.002]")),
        tdm.TangentialMagneticFluxBoundaryCondition("ends", ["left", "right"] @ Bnd)])
    return model


@pytest.mark.parametrize("size", [0.5, 0.35])
def test_a_linear_run_sets_the_preconditioner_up_once_and_solves_as_a_fresh_one_each_step(size, tmp_path, capfd):
    path = _plate_layers(tmp_path, size)

    def run(caching):
        sim = ostrel.Simulation.New("linear steps", mesh_path=str(path), verbosity_level=ostrel.Verbosity.WARNING)
        model = _plate_under_a_ramped_field()
        model.get_solver().set_preconditioner_caching(caching)
        model.get_solver().set_relative_tolerance(1e-10)
        sim.get_model_manager().add_model(model)
        ostrel.UnsteadyRunner(total_time=0.004, time_step_size=0.001, total_inner_iterations=1)
        before = tree_calls(capfd, "HypreAmsWithAuxiliary::setup")
        sim.run()
        setups = tree_calls(capfd, "HypreAmsWithAuxiliary::setup") - before
        values = [ostrel.ProbeReport.SinglePoint("probe", "Magnetic Flux Density", x, 0.45, 0.55).evaluate()
                  for x in (0.1, 0.3, 0.5, 0.7)]
        del sim, model
        gc.collect()
        return setups, [v[i] for v in values for i in range(3)]

    kept_setups, kept = run(tdm.PreconditionerCaching.Geometry)
    fresh_setups, fresh = run(tdm.PreconditionerCaching.Off)
    assert (kept_setups, fresh_setups) == (1, 4)
    scale = max(abs(v) for v in fresh)
    assert scale > 1e-6
    assert kept == pytest.approx(fresh, rel=0, abs=1e-8 * scale)


@pytest.mark.parametrize("size", [0.5, 0.35])
def test_a_step_whose_ams_runs_on_ranks_solves_there_in_one_job_as_in_this_process(size, tmp_path, capfd, monkeypatch):
    """Where the AMS of the model's block alone runs on MPI ranks, each step's whole conjugate-gradient solve
    runs there (one job, no AMS cycle sent alone) and gives the solve in this process: the same field to the
    tolerance, iterations to 20 %. An absolute tolerance keeps the solver in this process (cycles on ranks)."""
    path = _plate_layers(tmp_path, size)
    names = ("RanksAms::pcg", "RanksAms::apply")

    def run(ranks, absolute=0.0):
        monkeypatch.setenv("OSTREL_HYPRE_RANKS", ranks)
        sim = ostrel.Simulation.New("steps on ranks", mesh_path=str(path), verbosity_level=ostrel.Verbosity.WARNING)
        model = _plate_under_a_ramped_field()
        model.get_solver().set_relative_tolerance(1e-10)
        model.get_solver().set_absolute_tolerance(absolute)
        sim.get_model_manager().add_model(model)
        ostrel.UnsteadyRunner(total_time=0.003, time_step_size=0.001, total_inner_iterations=1)
        before = [tree_calls(capfd, name) for name in names]
        sim.run()
        calls = tuple(tree_calls(capfd, name) - b for name, b in zip(names, before))
        values = [ostrel.ProbeReport.SinglePoint("probe", "Magnetic Flux Density", x, 0.45, 0.55).evaluate()
                  for x in (0.1, 0.3, 0.5, 0.7)]
        iterations = list(model.get_solver().get_cg_iteration_counts())
        del sim, model
        gc.collect()
        return calls, [v[i] for v in values for i in range(3)], iterations

    here_calls, here, here_iterations = run("0")
    ranks_calls, on_ranks, ranks_iterations = run("2")
    kept_calls, kept, _ = run("2", absolute=1e-30)
    assert here_calls == (0, 0)
    assert ranks_calls == (3, 0)
    assert kept_calls[0] == 0 and kept_calls[1] >= 3
    scale = max(abs(v) for v in here)
    assert scale > 1e-6
    assert on_ranks == pytest.approx(here, rel=0, abs=1e-8 * scale)
    assert kept == pytest.approx(here, rel=0, abs=1e-8 * scale)
    assert len(ranks_iterations) == len(here_iterations) == 3
    for a, b in zip(here_iterations, ranks_iterations):
        assert abs(a - b) <= max(2, (a + 4) // 5), (here_iterations, ranks_iterations)


def test_a_process_whose_ams_ran_on_ranks_leaves_no_shared_memory_behind(tmp_path):
    """The shared memory an AMS on ranks writes its systems into goes with the process that made it, also
    the segment kept for a later set-up after the last solver went (else it would hold its memory in
    /dev/shm until the next process of ours clears it)."""
    path = _plate_layers(tmp_path, 0.5)
    script = (
        "import gc, os, sys\n"
        f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
        "import ostrel\n"
        "from test_timedomainmagnetic import _plate_under_a_ramped_field\n"
        f"sim = ostrel.Simulation.New('ranks', mesh_path={str(path)!r}, verbosity_level=ostrel.Verbosity.WARNING)\n"
        "model = _plate_under_a_ramped_field()\n"
        "sim.get_model_manager().add_model(model)\n"
        "ostrel.UnsteadyRunner(total_time=0.002, time_step_size=0.001, total_inner_iterations=1)\n"
        "sim.run()\n"
        "print('pid', os.getpid(), 'segments', sum(n.startswith(f'ostrel-hypre-{os.getpid()}-')"
        " for n in os.listdir('/dev/shm')))\n"
        "del sim, model\n"
        "gc.collect()\n")
    done = subprocess.run([sys.executable, "-c", script], env={**os.environ, "OSTREL_HYPRE_RANKS": "2"},
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    found = re.search(r"pid (\d+) segments (\d+)", done.stdout)
    assert found, done.stdout[-2000:]
    pid, made = found.group(1), int(found.group(2))
    assert made >= 1  # the solve ran on ranks, through shared memory
    left = [n for n in os.listdir("/dev/shm") if n.startswith(f"ostrel-hypre-{pid}-")]
    assert left == []


@pytest.mark.parametrize("size", [0.5, 0.35])
def test_the_plates_losses_over_the_steps_are_a_fresh_runs(size, tmp_path):
    """The model's forms (curl-curl and masses of several regions, the plate's history) are assembled step after
    step with their side products from the second step on: the plate's losses at every step, and the field,
    are those of the same run made again from a fresh simulation in the same process, bit for bit."""
    path = _plate_layers(tmp_path, size)

    def run():
        sim = ostrel.Simulation.New("plate losses", mesh_path=str(path), verbosity_level=ostrel.Verbosity.WARNING)
        model = _plate_under_a_ramped_field()
        model.get_solver().set_relative_tolerance(1e-10)
        sim.get_model_manager().add_model(model)
        losses = []
        for step in range(3):
            ostrel.UnsteadyRunner(total_time=0.001 * (step + 1), time_step_size=0.001, total_inner_iterations=1)
            sim.run()
            losses.append(ostrel.VolumeIntegralReport("P", "layer2" @ Vol, "Ohmic Heating").evaluate())
        field = [ostrel.ProbeReport.SinglePoint("probe", "Magnetic Flux Density", x, 0.45, 0.55).evaluate()
                 for x in (0.1, 0.3, 0.5)]
        del sim, model
        gc.collect()
        return losses, [v[i] for v in field for i in range(3)]

    losses, field = run()
    again, field_again = run()
    assert all(np.isfinite(losses)) and min(losses) > 0.0
    assert losses[2] > losses[0]  # the ramp drives ever more current into the plate
    assert again == losses
    assert field_again == field
