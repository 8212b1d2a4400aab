"""Iron loss of a laminated transformer core at 50 Hz: Steinmetz core loss, in-sheet eddy loss, and the
same eddy loss from a transient run of the core.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/laminated_core_loss.py [--tiny]

A cube of core, 10 mm on a side, is a stack of silicon-steel sheets (μr = 1000, σ = 2e6 S/m, d = 0.5 mm,
stacking factor 0.97) normal to z. A tangential field along x on two opposite faces drives a uniform flux
along the sheets. Homogenised, the stack has the reluctivity ν_par = 1/(F·μ + (1 − F)·μ0) along the
sheets, and the currents inside each sheet add iωσd²/12 to it, so H0 = |ν_par + iωσd²/12| gives a peak
flux of 1 T and an in-sheet loss density of σω²d²B̂²/24 = 2056.1676 W/m³ (the stack's own eddy currents
cannot cross the insulated sheets: nothing else is lost). A Steinmetz law ρ·k·f^α·B̂^β reads the iron
loss of the same flux. The script then runs the transient model on the same core under
H0·sin(ωt + θ) for two periods and compares its mean loss over the second period with the harmonic one.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, CffConstantScalar, CffConstantVector, Vol, VolumeIntegralReport
from ostrel.electromagnetics import core_loss
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics import timeharmonicmagnetic as thm
from ostrel.electromagnetics.module import lamination

HERE = os.path.dirname(os.path.abspath(__file__))
MU0 = 1.25663706212e-6
SIDE = 0.01
FREQUENCY = 50.0
OMEGA = 2 * math.pi * FREQUENCY
MU, SIGMA, FILL, THICKNESS = 1000 * MU0, 2e6, 0.97, 5e-4
STEINMETZ = dict(k=0.01, alpha=1.4, beta=1.9, rho=7650.0)
NU_PAR = 1 / (FILL * MU + (1 - FILL) * MU0)
IN_SHEET = SIGMA * THICKNESS**2 / 12  # the in-sheet eddy coefficient σd²/12
H0 = abs(complex(NU_PAR, OMEGA * IN_SHEET))  # peak field for a peak flux of 1 T
VOLUME = SIDE**3
# The potential (0, 0, B·y) of a uniform flux along x drives no current along the sheets; the lowest-order
# tetrahedral space does not hold it (its potentials of that flux have a y part, a current the insulated
# sheets would carry), the second-order space does.
ORDER = 2


def sheet_inputs():
    return dict(sheet_permeability=CffConstantScalar(MU), sheet_conductivity=CffConstantScalar(SIGMA),
                stacking_direction=CffConstantVector(0, 0, 1), stacking_factor=CffConstantScalar(FILL),
                lamination_thickness=CffConstantScalar(THICKNESS))


def mesh(folder, size):
    # examples/meshes/slab.geo as a cube: left/right are x = 0 and x = L, walls y = const, ends z = const.
    path = os.path.join(folder, "core.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "slab.geo"), "-3", "-setnumber", "L", str(SIDE),
                    "-setnumber", "W", str(SIDE), "-setnumber", "H", str(size), "-format", "msh41", "-v", "1",
                    "-o", path], check=True)
    return path


def faces(module, model, applied):
    """The field along x on the walls (y = const), flux walls across the stack (z = const), and the faces
    the flux crosses (x = const) left natural; `module` is the model's submodule."""
    model.add_conditions([applied,
                          module.TangentialMagneticFluxBoundaryCondition("flux walls", "ends" @ Bnd),
                          module.NormalMagneticFieldBoundaryCondition("crossed", ["left", "right"] @ Bnd)])


def harmonic(path):
    """The in-sheet eddy loss (W), the Steinmetz core loss (W) and the mean peak flux (T)."""
    sim = ostrel.Simulation.New("core", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(FREQUENCY, order=ORDER)
    model.add_material(lamination.TimeHarmonicMagneticLaminationMaterial("core", "plate" @ Vol, **sheet_inputs()))
    faces(thm, model, thm.TangentialMagneticFieldBoundaryCondition("applied", "walls" @ Bnd, [H0, 0, 0], [0, 0, 0]))
    # The stack conducts strongly along its sheets and not at all across them: a system the iterative
    # solver converges on slowly. The core is small; the direct solver takes it in one step.
    model.get_solver().set_direct_solver(True)
    iron = core_loss.CoreLossModel()
    iron.add_materials([core_loss.SteinmetzModelMaterial("core", "plate" @ Vol, **STEINMETZ)])
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(iron)
    sim.set_runner(ostrel.SteadyRunner(1))
    sim.run()
    eddy = VolumeIntegralReport("eddy", "plate" @ Vol, "Ohmic Heating").evaluate()
    steinmetz = VolumeIntegralReport("iron", "plate" @ Vol, "Core Loss Density").evaluate()
    br, bi = "{Magnetic Flux Density-Real}", "{Magnetic Flux Density-Imag}"
    sim.get_coefficient_manager().register_user(
        "peak", ostrel.CffExpressionScalar(f"sqrt(({br}.x)^2 + ({bi}.x)^2)"))
    peak = VolumeIntegralReport("peak", "plate" @ Vol, "peak").evaluate() / VOLUME
    del iron, model, sim
    gc.collect()
    return eddy, steinmetz, peak


def transient(path, steps):
    """The mean loss (W) over the second of two periods of H0·sin(ωt + θ), θ = atan(ωσd²/(12ν_par)): the
    phase at which the periodic flux starts from zero, so the run starts on its periodic state."""
    sim = ostrel.Simulation.New("core", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    phase = math.atan(OMEGA * IN_SHEET / NU_PAR)
    model = tdm.TimeDomainMagneticModel(order=ORDER)
    model.add_material(lamination.TimeDomainMagneticLaminationMaterial("core", "plate" @ Vol, **sheet_inputs()))
    applied = ostrel.CffExpressionVector(f"[{H0!r} * sin({OMEGA!r} * {{Time}} + {phase!r}), 0, 0]")
    faces(tdm, model, tdm.TangentialMagneticFieldBoundaryCondition("applied", "walls" @ Bnd, applied))
    model.get_solver().set_relative_tolerance(1e-8)
    sim.get_model_manager().add_model(model)
    runner = ostrel.UnsteadyRunner(total_time=2 / FREQUENCY, time_step_size=1 / FREQUENCY / steps,
                                   total_inner_iterations=1)
    energy = 0.0
    for step in range(2 * steps):
        runner.advance(1)
        if step >= steps:
            energy += VolumeIntegralReport("q", "plate" @ Vol, "Ohmic Heating").evaluate() / FREQUENCY / steps
    del runner, model, sim
    gc.collect()
    return energy * FREQUENCY


def main(tiny):
    eddy_density = SIGMA * OMEGA**2 * THICKNESS**2 / 24  # at B̂ = 1 T
    assert abs(eddy_density - 2056.167583560283) < 1e-9, eddy_density
    steinmetz_density = STEINMETZ["rho"] * STEINMETZ["k"] * FREQUENCY**STEINMETZ["alpha"]
    with tempfile.TemporaryDirectory() as folder:
        path = mesh(folder, SIDE / 2 if tiny else SIDE / 3)
        eddy, steinmetz, peak = harmonic(path)
        transient_loss = transient(path, 50 if tiny else 100)
    ostrel.print(f"peak flux density: {peak:.6f} T (closed form 1 T)")
    ostrel.print(f"iron (Steinmetz) loss: {steinmetz:.6e} W, {steinmetz / VOLUME:.2f} W/m³ "
                 f"(closed form {steinmetz_density:.2f} W/m³)")
    ostrel.print(f"in-sheet eddy loss, harmonic: {eddy:.6e} W, {eddy / VOLUME:.4f} W/m³ "
                 f"(closed form {eddy_density:.4f} W/m³)")
    ostrel.print(f"in-sheet eddy loss, transient (second period): {transient_loss:.6e} W "
                 f"({transient_loss / eddy - 1:+.3%} against the harmonic run)")
    assert abs(peak - 1) < 1e-3, peak
    assert abs(steinmetz / (VOLUME * steinmetz_density) - 1) < 1e-3, steinmetz
    assert abs(eddy / (VOLUME * eddy_density) - 1) < 0.01, eddy
    assert abs(transient_loss / eddy - 1) < 0.02, (transient_loss, eddy)
    return 0


if __name__ == "__main__":
    sys.exit(main("--tiny" in sys.argv[1:]))
