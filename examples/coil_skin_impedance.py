"""The coils of a coaxial line at one frequency against their closed forms: the skin effect in a solid
wire, the impedance of a winding, and the current a voltage drives through each.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/coil_skin_impedance.py [--tiny]

A copper wire of radius a = 1 mm (σ = 5.8e7 S/m) along z inside a return at r = b = 10 mm, over a length
ℓ (2 mm: the fields do not depend on z, and every figure is proportional to ℓ; the closed forms below are
for the same ℓ). B is held tangential on the end faces and at r = b. With ω = 2πf and κ = (1 − j)/δ,
δ = √(2/(ωμ0σ)):

    internal impedance     Z_int = κ ℓ J0(κa) / (2π a σ J1(κa))
    impedance of the wire  Z = Z_int + jωμ0 ℓ/(2π) ln(b/a)
    line inductance        L = μ0 ℓ/(2π) (ln(b/a) + 1/4)

1. At f = 17469.17 Hz (δ = a/2) the wire, a solid coil driven by I = 1 A, shows the terminal voltage
   Total = Z·I (within 2 %, R_ac/R_dc = 1.264643); driven by a voltage V instead, it carries V/Z.
2. At 50 Hz a winding of N = 10 turns and fill ratio 1/2 on the wire, without eddy currents, has the
   impedance R + jωN²L, R = N²ℓ/(fσπa²) the DC resistance of its wire (the impedance report, within
   1 %), and driven by V it carries V/(R + jωN²L) (within 1 %).

--tiny (the test run) uses first-order elements on the same mesh and looser tolerances.
"""
import cmath
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import timeharmonicmagnetic as thm

HERE = os.path.dirname(os.path.abspath(__file__))
A, B, LENGTH, SIGMA, MU0 = 0.001, 0.01, 0.002, 5.8e7, 1.25663706212e-6
SKIN_FREQUENCY = 17469.17


def bessel_j(n, z, terms=60):
    """The Bessel function J_n of a complex argument, by its power series."""
    return sum((-1) ** m * (z / 2) ** (2 * m + n) / (math.factorial(m) * math.factorial(m + n)) for m in range(terms))


def wire_impedance(frequency):
    omega = 2 * math.pi * frequency
    delta = math.sqrt(2 / (omega * MU0 * SIGMA))
    kappa = (1 - 1j) / delta
    internal = kappa * LENGTH * bessel_j(0, kappa * A) / (2 * math.pi * A * SIGMA * bessel_j(1, kappa * A))
    return internal + 1j * omega * MU0 * LENGTH / (2 * math.pi) * math.log(B / A)


def mesh(folder):
    path = os.path.join(folder, "coax.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "coil_coax.geo"), "-3", "-order", "2", "-setnumber", "len",
                    str(LENGTH), "-format", "msh41", "-v", "1", "-o", path], check=True)
    return path


def coax(path, frequency, order, wire_eddy_currents, coil_type, excitation):
    sim = Simulation.New("coax", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(frequency, order=order)
    model.add_materials([
        thm.TimeHarmonicMagneticGeneralMaterial("wire", "wire" @ Vol, 1.0, SIGMA,
                                                has_eddy_currents=wire_eddy_currents),
        thm.TimeHarmonicMagneticGeneralMaterial("gap", "gap" @ Vol, 1.0, 0.0, has_eddy_currents=False)])
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("tangential B",
                                                                    ["in", "out", "ends", "outer"] @ Bnd))
    model.get_solver().set_direct_solver(True)
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification("wire", "wire" @ Vol,
                                                        coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
                                                        coil_type, excitation))
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    sim.set_runner(ostrel.SteadyRunner(2))
    sim.run()
    return sim, model, coils


def compare(name, value, exact, unit, tolerance):
    error = abs(value - exact) / abs(exact)
    ostrel.print(f"{name} = {value:.6g} {unit} (closed form {exact:.6g} {unit}, relative error {error:.3%})")
    assert error < tolerance, (name, value, exact)


def main(tiny):
    order = 1 if tiny else 2
    loose = 5 if tiny else 1
    Contribution = coil.ExcitationCoilVoltageReport.Contribution
    with tempfile.TemporaryDirectory() as folder:
        path = mesh(folder)
        resistance = LENGTH / (SIGMA * math.pi * A * A)
        # 1. The skin effect of the solid wire, driven by a current and by a voltage.
        impedance = wire_impedance(SKIN_FREQUENCY)
        sim, model, coils = coax(path, SKIN_FREQUENCY, order, True, coil.CoilTypeSolid(), coil.CoilExcitationCurrent(1 + 0j))
        total = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Total).evaluate()
        compare("skin effect: Total / I", total, impedance, "Ω", 0.02 * loose)
        ostrel.print(f"R_ac/R_dc = {total.real / resistance:.6f} (closed form {impedance.real / resistance:.6f})")
        del coils, model, sim
        gc.collect()
        voltage = 1e-3
        sim, model, coils = coax(path, SKIN_FREQUENCY, order, True, coil.CoilTypeSolid(),
                                 coil.CoilExcitationVoltage(voltage + 0j, 0.0))
        compare("voltage-driven wire: I", coil.ExcitationCoilCurrentReport("I", 0).evaluate(), voltage / impedance,
                "A", 0.02 * loose)
        del coils, model, sim
        gc.collect()
        # 2. A winding of N turns at 50 Hz: its impedance and the current a voltage drives.
        turns, fill, frequency = 10, 0.5, 50.0
        omega = 2 * math.pi * frequency
        inductance = MU0 * LENGTH / (2 * math.pi) * (math.log(B / A) + 0.25)
        winding_resistance = turns**2 * resistance / fill
        winding = coil.CoilTypeStranded(turns, coil.StrandedWireSpecificationFillRatio(fill))
        voltage = 0.02
        sim, model, coils = coax(path, frequency, order, False, winding, coil.CoilExcitationVoltage(voltage + 0j, 0.0))
        matrix = coil.MagneticImpedanceReport("Z").evaluate().to_numpy()
        compare("winding: Im Z", matrix[0, 0].imag, omega * turns**2 * inductance, "Ω", 0.01 * loose)
        compare("winding: Re Z (the wire's resistance)", matrix[0, 0].real, winding_resistance, "Ω", 0.01 * loose)
        expected = voltage / (winding_resistance + 1j * omega * turns**2 * inductance)
        compare("winding: I", coil.ExcitationCoilCurrentReport("I", 0).evaluate(), expected, "A", 0.01 * loose)
        ostrel.print(f"winding: phase of I {math.degrees(cmath.phase(coil.ExcitationCoilCurrentReport('I', 0).evaluate())):.4f}°"
                     f" (closed form {math.degrees(cmath.phase(expected)):.4f}°)")
        del coils, model, sim
        gc.collect()
    return 0


if __name__ == "__main__":
    sys.exit(main("--tiny" in sys.argv[1:]))
