"""The coils at one frequency from scripts, on a coaxial segment (wire a = 1 mm, return b = 10 mm, length
2 mm): a stranded winding of DC resistance R driven by a voltage phasor behind a series resistance R_s, its
current, impedance, flux linkage, back-EMF and voltage through the report manager and a monitor, against
the closed forms I = V/(R_s + R + jωN²L), Z = R_s + R + jωN²L, emf = jωΨ; the impedance report's arguments and
saved name."""
import gc
import math
import os
import subprocess

import pytest

import ostrel
from ostrel import Bnd, ReportMonitor, ReportTrait, Vol
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics import timeharmonicmagnetic as thm

_COAX = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "coil_coax.geo")
A, B, LENGTH, SIGMA, MU0 = 0.001, 0.01, 0.002, 5.8e7, 1.25663706212e-6


@pytest.fixture(scope="module")
def coax_mesh(tmp_path_factory):
    path = tmp_path_factory.mktemp("coilharmonic") / "coax.msh"
    subprocess.run(["gmsh", _COAX, "-3", "-order", "2", "-setnumber", "len", str(LENGTH), "-format", "msh41", "-v",
                    "1", "-o", str(path)], check=True)
    return path


def coax_winding_model(kind, frequency, region=None, order=1):
    """The coax's magnetic model, harmonic or transient, on the whole mesh or on the volumes `region`, B
    tangential on the coax's faces."""
    if kind == "harmonic":
        model = (thm.TimeHarmonicMagneticModel(frequency, order=order) if region is None else
                 thm.TimeHarmonicMagneticModel(frequency, region @ Vol, order=order))
        model.add_materials([
            thm.TimeHarmonicMagneticGeneralMaterial("wire", "wire" @ Vol, 1.0, SIGMA, has_eddy_currents=False),
            thm.TimeHarmonicMagneticGeneralMaterial("gap", "gap" @ Vol, 1.0, 0.0, has_eddy_currents=False)])
        model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("walls", ["in", "out", "ends", "outer"] @ Bnd))
        model.get_solver().set_direct_solver(True)
        return model
    model = tdm.TimeDomainMagneticModel(region @ Vol, order)
    model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("wire", "wire" @ Vol),
                         tdm.TimeDomainMagneticGeneralMaterial("gap", "gap" @ Vol)])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", ["in", "out", "ends", "outer"] @ Bnd))
    return model


def add_winding(sim, model, turns, fill, voltage, resistance):
    """Adds the model and a coil model with the stranded winding on the wire, driven by `voltage` behind
    `resistance`; returns the coil model."""
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification(
        "winding", "wire" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
        coil.CoilTypeStranded(turns, coil.StrandedWireSpecificationFillRatio(fill)),
        coil.CoilExcitationVoltage(voltage, resistance)))
    manager = sim.get_model_manager()
    manager.add_model(model)
    manager.add_model(coils)
    return coils


def test_a_voltage_driven_winding_reports_its_phasors_through_the_report_manager(coax_mesh):
    turns, fill, frequency, voltage = 10, 0.5, 50.0, 0.02 + 0.005j
    omega = 2 * math.pi * frequency
    inductance = MU0 * LENGTH / (2 * math.pi) * (math.log(B / A) + 0.25)
    resistance = turns**2 * LENGTH / (SIGMA * math.pi * A * A) / fill
    sim = ostrel.Simulation.New("coax", mesh_path=str(coax_mesh), verbosity_level=ostrel.Verbosity.WARNING)
    model = coax_winding_model("harmonic", frequency, order=2)
    coils = add_winding(sim, model, turns, fill, voltage, resistance)
    reports = sim.get_report_manager()
    Contribution = coil.ExcitationCoilVoltageReport.Contribution
    for report in (coil.ExcitationCoilCurrentReport("I", 0), coil.MagneticImpedanceReport("Z"),
                   coil.MagneticFluxLinkageReport("psi", 0), coil.BackElectromotiveForceReport("emf", 0),
                   coil.ExcitationCoilVoltageReport("V", 0)):
        assert isinstance(report, ReportTrait)
        reports.add_report(report)
    monitor = ReportMonitor("current", "I")
    ostrel.SteadyRunner(2)
    sim.run()
    # The winding's own wire is in its circuit with the series resistance (here as large as the wire's).
    expected = voltage / (2 * resistance + 1j * omega * turns**2 * inductance)
    current = reports.get_report("I").evaluate()
    assert abs(current - expected) < 0.01 * abs(expected)
    monitor.evaluate(0.0)
    [(_, monitored)] = monitor.get_values()
    assert monitored == current
    impedance = reports.get_report("Z").evaluate().to_numpy()
    assert impedance.shape == (1, 1)
    assert impedance[0, 0].imag == pytest.approx(omega * turns**2 * inductance, rel=0.01)
    # The resistance in the winding's circuit: the series resistance and the winding's own.
    assert impedance[0, 0].real == pytest.approx(resistance + coil.ResistanceReport("R", 0).evaluate(), rel=1e-9)
    assert abs(voltage / impedance[0, 0] - current) < 1e-6 * abs(current)
    # At the solution the source's voltage is (R_s + R)·I + jωΨ, and jωΨ is the back-EMF.
    psi = reports.get_report("psi").evaluate()
    emf = reports.get_report("emf").evaluate()
    assert abs(emf - 1j * omega * psi) < 1e-12 * abs(emf)
    winding = coil.ResistanceReport("R", 0).evaluate()
    assert winding == pytest.approx(resistance, rel=0.01)
    assert abs((resistance + winding) * current + emf - voltage) < 1e-6 * abs(voltage)
    # The coil's own terminals see the source's voltage less the drop over the series resistance.
    assert abs(reports.get_report("V").evaluate() - (voltage - resistance * current)) < 1e-12 * abs(voltage)
    induced = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Induced).evaluate()
    ohmic = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Ohmic).evaluate()
    assert abs(induced + ohmic - reports.get_report("V").evaluate()) < 1e-12 * abs(voltage)
    assert abs(induced - emf) < 1e-6 * abs(voltage)
    del sim, model, coils, reports, monitor
    gc.collect()


def test_the_impedance_report_keeps_its_name_and_refuses_other_arguments():
    report = coil.MagneticImpedanceReport("Z")
    assert report.get_name() == "Z"
    assert coil.MagneticImpedanceReport.__doc__.strip().startswith("MagneticImpedanceReport")
    with pytest.raises(TypeError):
        coil.MagneticImpedanceReport(3)
    with pytest.raises(TypeError):
        coil.MagneticImpedanceReport("Z", 0)


@pytest.mark.parametrize("kind", ["harmonic", "transient"])
def test_a_winding_of_a_model_on_a_sub_region_sees_only_its_region(tmp_path, kind):
    """The coax inside a shell that the model leaves out: the voltage-driven winding's current (the circuit
    columns) and the impedance or inductance report equal those of the coax meshed alone, cell for cell the
    same (the shell's dofs have no equation and are held, as in the model's own solve)."""
    turns, fill, frequency = 10, 0.5, 50.0
    voltage = 0.02 + 0.005j if kind == "harmonic" else 0.02
    resistance = turns**2 * LENGTH / (SIGMA * math.pi * A * A) / fill
    results = {}
    for name, settings in (("alone", ["-setnumber", "REGION_ONLY", "1"]), ("in a shell", [])):
        path = tmp_path / f"{name.replace(' ', '_')}.msh"
        subprocess.run(["gmsh", _COAX, "-3", "-setnumber", "len", str(LENGTH), "-setnumber", "shell", "0.015",
                        *settings, "-format", "msh41", "-v", "1", "-o", str(path)], check=True)
        sim = ostrel.Simulation.New("coax", mesh_path=str(path), verbosity_level=ostrel.Verbosity.WARNING)
        model = coax_winding_model(kind, frequency, ["wire", "gap"])
        coils = add_winding(sim, model, turns, fill, voltage, resistance)
        if kind == "harmonic":
            ostrel.SteadyRunner(2)
        else:
            ostrel.UnsteadyRunner(total_time=2e-4, time_step_size=1e-4, total_inner_iterations=1)
        sim.run()
        matrix = coil.MagneticImpedanceReport("Z") if kind == "harmonic" else coil.MagneticInductanceReport("L")
        results[name] = (coil.ExcitationCoilCurrentReport("I", 0).evaluate(), matrix.evaluate().to_numpy()[0, 0])
        del sim, model, coils, matrix
        gc.collect()
    for alone, inside in zip(results["alone"], results["in a shell"]):
        assert abs(inside - alone) < 1e-9 * abs(alone), results
