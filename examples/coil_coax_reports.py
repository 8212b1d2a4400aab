"""The coil reports of a coaxial line against their closed forms: DC resistance, inductance from the flux
linkage, and the back-EMF of a current ramp.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/coil_coax_reports.py

A copper wire of radius a = 1 mm (σ = 5.8e7 S/m) along z inside a return at r = b = 10 mm, over a length
ℓ (2 mm: the fields do not depend on z, and every figure is proportional to ℓ). The wire is an open coil
whose terminals are its end faces; B is held tangential on the end faces and at r = b, so the field is the
line's own: B_φ = μ0 I r/(2π a²) in the wire and μ0 I/(2π r) in the gap. Then

    R = ℓ/(σ π a²),   L = Ψ/I = μ0 ℓ/(2π) (ln(b/a) + 1/4),   back-EMF = L dI/dt,

the resistance within 0.5 %, the inductance and the back-EMF within 1 % (second order on a curved mesh).
The back-EMF comes from a stranded coil of one turn on the same wire, without eddy currents, under the ramp
I = 1000 A/s · t; its terminal voltage is R I + L dI/dt.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import timedomainmagnetic as tdm

HERE = os.path.dirname(os.path.abspath(__file__))
A, B, LENGTH, SIGMA, MU0, RAMP = 0.001, 0.01, 0.002, 5.8e7, 1.25663706212e-6, 1000.0


def mesh(folder):
    path = os.path.join(folder, "coax.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "coil_coax.geo"), "-3", "-order", "2", "-format", "msh41",
                    "-v", "1", "-o", path], check=True)
    return path


def coax(path, coil_type, excitation):
    sim = Simulation.New("coax", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel(order=2)
    model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("wire", "wire" @ Vol, electric_conductivity=SIGMA),
                         tdm.TimeDomainMagneticGeneralMaterial("gap", "gap" @ Vol)])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("tangential B",
                                                                    ["in", "out", "ends", "outer"] @ Bnd))
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification("wire", "wire" @ Vol,
                                                        coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
                                                        coil_type, excitation))
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    return sim, model, coils


def compare(name, value, exact, unit, tolerance):
    error = value / exact - 1
    ostrel.print(f"{name} = {value:.6e} {unit} (closed form {exact:.6e} {unit}, relative error {error:+.3%})")
    assert abs(error) < tolerance, (name, value, exact)


def main():
    resistance = LENGTH / (SIGMA * math.pi * A * A)
    inductance = MU0 * LENGTH / (2 * math.pi) * (math.log(B / A) + 0.25)
    with tempfile.TemporaryDirectory() as folder:
        path = mesh(folder)
        # Direct current of 1 A through the solid wire: R and L = Ψ/I.
        sim, model, coils = coax(path, coil.CoilTypeSolid(), coil.CoilExcitationCurrent(1.0))
        ostrel.SteadyRunner(total_iterations=1)
        sim.run()
        compare("R", coil.ResistanceReport("R", 0).evaluate(), resistance, "Ω", 0.005)
        compare("L = Ψ/I", coil.MagneticFluxLinkageReport("psi", 0).evaluate(), inductance, "H", 0.01)
        del coils, model, sim
        gc.collect()
        # A current ramp through one turn on the wire: back-EMF L dI/dt.
        sim, model, coils = coax(path, coil.CoilTypeStranded(1), coil.CoilExcitationCurrent(
            ostrel.CffExpressionScalar(f"{RAMP} * {{Time}}")))
        runner = ostrel.UnsteadyRunner(total_time=2e-3, time_step_size=1e-3, total_inner_iterations=1)
        sim.initialize()
        runner.advance(2)
        emf = coil.BackElectromotiveForceReport("emf", 0).evaluate()
        compare("back-EMF", emf, inductance * RAMP, "V", 0.01)
        Contribution = coil.ExcitationCoilVoltageReport.Contribution
        current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
        ohmic = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Ohmic).evaluate()
        ostrel.print(f"I = {current:.6e} A, Ohmic drop R I = {ohmic:.6e} V")
        del runner, coils, model, sim
        gc.collect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
