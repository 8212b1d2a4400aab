"""The coil submodule: the conversions of excitation values with their exact TypeError texts, the coil
types and wire specifications, the checks of the constructors, the docstrings, and a saved simulation with
every kind of coil that loads and solves to the same current."""
import gc
import json
import math
import os

import numpy as np
import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, Vol
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import timedomainmagnetic as tdm

CURRENT = "current must be CffScalarVariableInputTrait | float | int | complex | (magnitude, phase) tuple"
VOLTAGE = "voltage must be CffScalarVariableInputTrait | float | int | complex | (magnitude, phase) tuple"
RESISTANCE = "resistance must be CffScalarVariableInputTrait | float | int"
_BAR = os.path.join(os.path.dirname(__file__), "..", "..", "Models", "Electromagnetics", "ExcitationCoil", "tests",
                    "data", "bar_box.geo")


@pytest.mark.parametrize("value, expected", [
    (2, 2.0), (2.5, 2.5), (np.int64(3), 3.0), (np.float64(1.5), 1.5), (True, 1.0), (False, 0.0),
    (3 + 4j, 3 + 4j), ((10.0, 90.0), complex(6.123233995736766e-16, 10.0)), ([10.0, 0.0], 10 + 0j),
])
def test_an_excitation_current_takes_numbers_complex_numbers_and_magnitude_phase_pairs(value, expected):
    current = coil.CoilExcitationCurrent(value).get_current()
    assert current == expected
    assert isinstance(current, complex) == isinstance(expected, complex)


@pytest.mark.parametrize("value", [(1.0, 2.0, 3.0), {}, "abc", np.bool_(True), None])
def test_an_excitation_current_refuses_what_is_no_current(value):
    with pytest.raises(TypeError) as error:
        coil.CoilExcitationCurrent(value)
    assert str(error.value) == CURRENT


def test_a_voltage_excitation_checks_the_voltage_first_and_then_the_resistance():
    with pytest.raises(TypeError, match="^resistance must be"):
        coil.CoilExcitationVoltage(1.0, 1j)
    with pytest.raises(TypeError) as error:
        coil.CoilExcitationVoltage("x", "y")
    assert str(error.value) == VOLTAGE
    with pytest.raises(TypeError) as error:
        coil.CoilExcitationVoltage(1.0, np.bool_(False))
    assert str(error.value) == RESISTANCE
    # A bool is an int, as everywhere numbers are taken: True is 1, False 0.
    flags = coil.CoilExcitationVoltage(True, False)
    assert flags.get_voltage() == 1.0 and flags.get_resistance() == 0.0
    assert coil.CoilExcitationVoltage((True, 0.0), True).get_voltage() == 1.0 + 0j
    excitation = coil.CoilExcitationVoltage(2.0, CffConstantScalar(0.5))
    assert excitation.get_voltage() == 2.0 and excitation.get_resistance() == 0.5 and excitation.get_current() == 0.0


def test_coil_types_wire_specifications_and_their_checks():
    stranded = coil.CoilTypeStranded(100)
    assert stranded.get_number_of_turns() == 100
    wire = stranded.get_wire_specification()
    assert isinstance(wire, coil.StrandedWireSpecificationFillRatio) and wire.get_fill_ratio() == 1.0
    diameter = coil.StrandedWireSpecificationWireDiameter(0.001)
    assert coil.CoilTypeStranded(100, diameter).get_wire_specification() is diameter
    assert coil.StrandedWireSpecificationWireCrossSection(1e-6).get_wire_cross_section() == 1e-6
    with pytest.raises(TypeError):
        coil.CoilTypeStranded(12.7)
    with pytest.raises(ValueError, match="NumberOfTurns"):
        coil.CoilTypeStranded(0)
    with pytest.raises(ValueError, match="FillRatio"):
        coil.StrandedWireSpecificationFillRatio(1.5)
    with pytest.raises(ValueError, match="WireDiameter"):
        coil.StrandedWireSpecificationWireDiameter(-1.0)
    with pytest.raises(ValueError, match="Direction"):
        coil.CoilTopologyClosed(0, 0, 0, 0, 0, 0)
    solid = coil.CoilTypeSolid()
    assert solid.drive_method is coil.CoilTypeSolid.DriveMethod.Circuit
    assert coil.CoilTypeSolid.Circuit is coil.CoilTypeSolid.DriveMethod.Circuit
    solid.drive_method = coil.CoilTypeSolid.Source
    assert solid.drive_method is coil.CoilTypeSolid.DriveMethod.Source


@pytest.mark.parametrize("cls, first", [
    (coil.CoilTopologyOpen, "Class representing an open coil topology with an in port and an out port."),
    (coil.CoilTopologyClosed, "Closed coil topology with center and direction coordinates."),
    (coil.CoilExcitationCurrent, "Class representing the current used to excite a coil."),
    (coil.CoilExcitationVoltage, "Class representing the voltage source used to excite a coil."),
    (coil.StrandedWireSpecification, "Abstract base for stranded coil wire specifications."),
    (coil.StrandedWireSpecificationFillRatio, "Stranded wire specification by a constant copper fill ratio."),
    (coil.StrandedWireSpecificationWireCrossSection,
     "Stranded wire specification by the physical wire cross-section area."),
    (coil.StrandedWireSpecificationWireDiameter, "Stranded wire specification by the physical wire diameter."),
    (coil.CoilTypeStranded, "Class representing a stranded coil type."),
    (coil.CoilTypeSolid, "Class representing a solid coil type."),
    (coil.CoilSpecification, "Class representing a coil: its region, winding type, terminals and excitation."),
    (coil.ExcitationCoilModel, "Class representing an Excitation Coil Model. Constructed with default properties."),
])
def test_the_docstrings_open_with_their_first_sentences(cls, first):
    assert cls.__doc__.strip().startswith(first)


def without_ids(saved):
    if isinstance(saved, dict):
        return {key: without_ids(value) for key, value in saved.items() if key != "ID"}
    if isinstance(saved, list):
        return [without_ids(value) for value in saved]
    return saved


@pytest.fixture(scope="module")
def bar_mesh(tmp_path_factory):
    import subprocess
    path = tmp_path_factory.mktemp("coil") / "bar.msh"
    subprocess.run(["gmsh", _BAR, "-3", "-format", "msh41", "-v", "1", "-o", str(path)], check=True)
    return path


def bar_simulation(path, coil_first):
    sim = ostrel.Simulation.New("bar", mesh_path=str(path), verbosity_level=ostrel.Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel()
    model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("bar", "bar" @ Vol),
                         tdm.TimeDomainMagneticGeneralMaterial("air", "air" @ Vol)])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", ["in", "out", "outer"] @ Bnd))
    coils = coil.ExcitationCoilModel()
    excitation = coil.CoilExcitationVoltage(CffConstantScalar(1.0), 2.0)
    # The coil is made and added before the magnetic model and the runner exist.
    coils.add_coil_specification(coil.CoilSpecification(
        "bar", "bar" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
        coil.CoilTypeStranded(10, coil.StrandedWireSpecificationFillRatio(0.5)), excitation))
    manager = sim.get_model_manager()
    if coil_first:
        manager.add_model(coils)
    manager.add_model(model)
    if not coil_first:
        manager.add_model(coils)
    ostrel.UnsteadyRunner(total_time=3e-6, time_step_size=1e-6, total_inner_iterations=1)
    return sim, excitation


def test_a_voltage_driven_coil_gives_the_same_currents_whatever_the_order_and_after_a_save(bar_mesh, tmp_path):
    currents = []
    saved = str(tmp_path / "bar.json")
    for coil_first in (False, True):
        sim, excitation = bar_simulation(bar_mesh, coil_first)
        if coil_first:
            sim._save(saved)
        sim.run()
        currents.append(excitation.get_current())
        del sim, excitation
        gc.collect()
    assert currents[0] > 0 and currents[0] == pytest.approx(currents[1], rel=1e-12)
    restored = ostrel.Simulation("bar")
    restored._load(saved)
    again = str(tmp_path / "again.json")
    restored._save(again)
    with open(saved) as first, open(again) as second:
        assert without_ids(json.load(first)["ModelManager"]["Models"]) == without_ids(
            json.load(second)["ModelManager"]["Models"])
    restored.run()
    coils = restored.get_model_manager().get_model("electromagnetic.ExcitationCoilModel")
    assert coils.get_coil_specifications()[0].get_excitation().get_current() == pytest.approx(currents[0], rel=1e-12)
    del restored, coils
    gc.collect()
