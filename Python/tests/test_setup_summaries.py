"""What a model says when a run starts: each condition with the faces it acts on, the outer faces left to the
natural condition, and one warning when nothing drives the model. Cases: a rectangular guide whose walls are
forgotten or whose ports are missing, one lit by an incident plane wave only, and an electrostatic box with grounds only."""
import gc
import re

import pytest

from conftest import hex_box_mesh

import ostrel
from ostrel import Bnd, FixedVector, Simulation, Verbosity, Vol
from ostrel.electromagnetics import electrostatics as es
from ostrel.electromagnetics import timeharmonicmaxwell as thmx

NX, NY, NZ = 4, 2, 3
# Faces of the box's sides as hex_box_mesh numbers them: 1 (z = 0) and 6 (z = L) are NX*NY faces each, the
# four walls between them hold 2*(NX + NY)*NZ faces.
END_FACES = NX * NY
WALL_FACES = 2 * (NX + NY) * NZ


def guide(walls, ports):
    model = thmx.TimeHarmonicMaxwellModel(10e9, order=1)
    model.add_material(thmx.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ Vol))
    conditions = []
    if walls:
        conditions.append(thmx.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd))
    if ports:
        conditions += [thmx.WaveguideInputPortCondition("in", 1 @ Bnd, 0), thmx.WaveguideOutputPortCondition("out", 6 @ Bnd)]
    else:
        conditions += [thmx.AbsorbingBoundaryCondition("ends", [1, 6] @ Bnd)]
    model.add_conditions(conditions)
    return model


def lit_box():
    """Only an incident plane wave, through a radiation boundary, drives the field."""
    model = thmx.TimeHarmonicMaxwellModel(10e9, order=1)
    model.add_material(thmx.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ Vol))
    model.add_conditions([thmx.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd),
                          thmx.RadiationBoundaryCondition("lit", [1, 6] @ Bnd, FixedVector(0.0, 0.0, 1.0),
                                                          FixedVector(0.0, 1.0, 0.0), FixedVector(0.0, 0.0, 0.0))])
    return model


def box(volts):
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("air", 1 @ Vol))
    model.add_conditions([es.ElectricPotentialCondition("ground", 1 @ Bnd, 0.0),
                          es.ElectricPotentialCondition("top", 6 @ Bnd, volts)])
    return model


GUIDE = "Time-Harmonic Maxwell model"
BOX = "Electrostatics model"
CASES = {
    # name: (model maker, who, condition list, natural-condition line or None, warning or None)
    "guide": (lambda: guide(True, True), GUIDE,
              f"'walls' on {WALL_FACES} faces, 'in' on {END_FACES} faces, 'out' on {END_FACES} faces", None, None),
    "guide without walls": (lambda: guide(False, True), GUIDE,
                            f"'in' on {END_FACES} faces, 'out' on {END_FACES} faces",
                            f"{WALL_FACES} faces of the outer boundary (attribute 2, attribute 3, attribute 4, "
                            "attribute 5) keep the natural condition (zero tangential magnetic field, a magnetic wall)",
                            None),
    "guide without ports": (lambda: guide(True, False), GUIDE, f"'walls' on {WALL_FACES} faces, 'ends' on "
                            f"{2 * END_FACES} faces", None, "no lumped port, no input waveguide port and no radiation boundary with an incident wave"),
    "guide lit by a plane wave": (lit_box, GUIDE, f"'walls' on {WALL_FACES} faces, 'lit' on {2 * END_FACES} faces",
                                  None, None),
    "box at 1 V": (lambda: box(1.0), BOX, f"'ground' on {END_FACES} faces, 'top' on {END_FACES} faces",
                   f"{WALL_FACES} faces of the outer boundary (attribute 2, attribute 3, attribute 4, attribute 5) "
                   "keep the natural condition (zero normal electric displacement)", None),
    "box of grounds": (lambda: box(0.0), BOX, f"'ground' on {END_FACES} faces, 'top' on {END_FACES} faces",
                       f"{WALL_FACES} faces", "no non-zero potential, no charge and no applied displacement field"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_starting_run_lists_its_conditions_the_natural_faces_and_a_missing_drive(case, tmp_path, capfd):
    make, who, listed, natural, missing = CASES[case]
    sim = Simulation.New("summary", mesh_path=hex_box_mesh(tmp_path / "box.mesh", NX, NY, NZ, 0.02286, 0.01016, 0.01),
                         verbosity_level=Verbosity.INFO)
    model = make()
    sim.get_model_manager().add_model(model)
    sim.set_runner(ostrel.SteadyRunner(1))
    capfd.readouterr()
    sim.initialize()
    printed = capfd.readouterr().out
    assert f"[INFO] {who}: conditions {listed}\n" in printed, printed
    natural_lines = re.findall(rf"\[INFO\] {who}: (.*natural condition.*)\n", printed)
    if natural is None:
        assert not natural_lines, printed
    else:
        assert len(natural_lines) == 1 and natural_lines[0].startswith(natural), printed
    warnings = re.findall(rf"\[WARNING\] {who}: nothing drives this model \((.*)\); its solution will be zero\n",
                          printed)
    assert warnings == ([missing] if missing else []), printed
    # The summary belongs to the start of a run: initialising again without a change says nothing more.
    sim.initialize()
    assert "conditions" not in capfd.readouterr().out
    del model, sim
    gc.collect()
