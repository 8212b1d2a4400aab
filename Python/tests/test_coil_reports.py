"""The coil reports from scripts: the DC resistance, current and flux linkage of a coil on a copper bar in an
air box (section 1 cm², length 10 cm), through a monitor and directly, against hand calculations; their
refusals of indices and arguments."""
import gc
import os
import subprocess

import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, ReportMonitor, ReportTrait, Vol
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import timedomainmagnetic as tdm

_BAR = os.path.join(os.path.dirname(__file__), "..", "..", "Models", "Electromagnetics", "ExcitationCoil", "tests",
                    "data", "bar_box.geo")
SIGMA, SECTION, LENGTH = 5.8e7, 1e-4, 0.1


@pytest.fixture(scope="module")
def bar_mesh(tmp_path_factory):
    path = tmp_path_factory.mktemp("coilreports") / "bar.msh"
    subprocess.run(["gmsh", _BAR, "-3", "-format", "msh41", "-v", "1", "-o", str(path)], check=True)
    return path


def bar_simulation(path, make_coils):
    sim = ostrel.Simulation.New("bar", mesh_path=str(path), verbosity_level=ostrel.Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel()
    model.add_materials([
        tdm.TimeDomainMagneticGeneralMaterial("bar", "bar" @ Vol, electric_conductivity=SIGMA),
        tdm.TimeDomainMagneticGeneralMaterial("air", "air" @ Vol)])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", ["in", "out", "outer"] @ Bnd))
    coils = coil.ExcitationCoilModel()
    for specification in make_coils():
        coils.add_coil_specification(specification)
    manager = sim.get_model_manager()
    manager.add_model(model)
    manager.add_model(coils)
    ostrel.SteadyRunner(1)
    return sim


def bar_coil(coil_type, excitation):
    return coil.CoilSpecification("bar", "bar" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd), coil_type,
                                  excitation)


def test_a_voltage_driven_copper_bar_reports_its_resistance_current_and_flux_linkage(bar_mesh):
    voltage = 1e-3
    sim = bar_simulation(bar_mesh,
                         lambda: [bar_coil(coil.CoilTypeSolid(), coil.CoilExcitationVoltage(voltage, 0.0))])
    reports = sim.get_report_manager()
    for report in (coil.ResistanceReport("R", 0), coil.ExcitationCoilCurrentReport("I", 0),
                   coil.MagneticFluxLinkageReport("psi", 0), coil.ExcitationCoilVoltageReport("V", 0)):
        assert isinstance(report, ReportTrait)
        reports.add_report(report)
    monitor = ReportMonitor("current", "I")
    sim.run()
    resistance = LENGTH / (SIGMA * SECTION)
    assert coil.ResistanceReport("R", 0).evaluate() == pytest.approx(resistance, rel=1e-9)
    monitor.evaluate(0.0)
    [(_, current)] = monitor.get_values()
    assert current == pytest.approx(voltage / resistance, rel=1e-6)
    assert reports.get_report("I").evaluate() == current
    Contribution = coil.ExcitationCoilVoltageReport.Contribution
    assert reports.get_report("V").evaluate() == voltage
    ohmic = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Ohmic).evaluate()
    induced = coil.ExcitationCoilVoltageReport("V", 0, contribution=Contribution.Induced).evaluate()
    assert ohmic == pytest.approx(voltage, rel=1e-6)
    assert induced + ohmic == pytest.approx(voltage, rel=1e-12)
    # One coil: a 1 × 1 inductance matrix, the flux linkage per ampere of the coil's own field.
    inductance = coil.MagneticInductanceReport("L").evaluate().to_numpy()
    assert inductance.shape == (1, 1)
    assert inductance[0, 0] == pytest.approx(reports.get_report("psi").evaluate() / current, rel=1e-5)
    # A steady run induces nothing.
    assert coil.BackElectromotiveForceReport("emf", 0).evaluate() == 0.0
    # Ψ·I is twice the magnetic energy: positive.
    assert reports.get_report("psi").evaluate() * current > 0
    with pytest.raises(RuntimeError, match=r"^Invalid coil index: 5 for 1 coils\.$"):
        coil.ResistanceReport("r", 5).evaluate()
    del sim, reports, monitor
    gc.collect()


def test_the_reports_refuse_arguments_of_the_wrong_kind_and_keep_their_names():
    assert coil.ResistanceReport("r", 0).get_name() == "r"
    assert coil.MagneticInductanceReport("L").get_name() == "L"
    assert coil.MagneticInductanceReport.__doc__.strip().startswith("MagneticInductanceReport")
    assert coil.MagneticFluxLinkageReport("psi", -1).get_name() == "psi"
    for cls in (coil.ResistanceReport, coil.ExcitationCoilCurrentReport, coil.MagneticFluxLinkageReport,
                coil.BackElectromotiveForceReport):
        with pytest.raises(TypeError):
            cls("r", 1.5)
        with pytest.raises(TypeError):
            cls(3, 0)
        with pytest.raises(TypeError):
            cls("r", 2 ** 40)
    assert coil.ResistanceReport.__doc__.strip().startswith("Coil resistance report.")
    assert coil.ExcitationCoilVoltageReport.__doc__.strip().startswith(
        "Report returning the voltage of an excitation coil.")
    Contribution = coil.ExcitationCoilVoltageReport.Contribution
    assert [member.name for member in Contribution] == ["Total", "Induced", "Ohmic"]
    assert not hasattr(coil.ExcitationCoilVoltageReport, "Total")
    assert "Contribution.Total" in repr(Contribution.Total)
    assert Contribution.__doc__.strip().startswith("Which contribution of the coil terminal voltage to report.")
    assert coil.ExcitationCoilVoltageReport("v", 0).get_name() == "v"
    with pytest.raises(TypeError):
        coil.ExcitationCoilVoltageReport("v", 0, 1)
    assert coil.ExcitationCoilCurrentReport.__doc__.strip().startswith(
        "Report returning the current of an excitation coil.")
    assert coil.MagneticFluxLinkageReport.__doc__.strip().startswith("Magnetic flux linkage report.")
