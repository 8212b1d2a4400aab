"""A copper layer closed by the surface impedance of copper behaves like a copper half-space (5 kHz).

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/timeharmonic_surface_impedance.py [--tiny]

A copper layer of thickness t = 1 mm carries the tangential field H0 = 1000 A/m on x = 0 and the
SurfaceImpedanceBoundaryCondition(μ0, 5.8e7) on x = t, which stands for the copper beyond. At 5 kHz
(δ = 0.934590 mm, R_s = 1/(σδ) = 1.844807e-5 Ω) the layer must lose ½R_sH0²(1 − e^(−2t/δ)) =
8.138755 W/m², the impedance face must see |H_t| = H0·e^(−t/δ) = 343.013 A/m and absorb
½R_s|H_t|² = 1.085278 W/m², and the two together make the half-space loss ½R_sH0² = 9.224034 W/m².
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, SurfaceIntegralReport, Vol, VolumeIntegralReport
from ostrel.electromagnetics import timeharmonicmagnetic as thm

HERE = os.path.dirname(os.path.abspath(__file__))
MU0 = 1.25663706212e-6
SIGMA = 5.8e7
T = 0.001
W = 0.0002
H0 = 1000.0
FREQUENCY = 5000.0


def main(tiny):
    delta = math.sqrt(2 / (2 * math.pi * FREQUENCY * MU0 * SIGMA))
    rs = 1 / (SIGMA * delta)
    references = {"layer": 0.5 * rs * H0**2 * (1 - math.exp(-2 * T / delta)), "face field": H0 * math.exp(-T / delta),
                  "face loss": 0.5 * rs * (H0 * math.exp(-T / delta)) ** 2, "total": 0.5 * rs * H0**2}
    assert abs(references["layer"] - 8.138755) < 1e-5 and abs(references["total"] - 9.224034) < 1e-5
    size = 0.0001 if tiny else 0.00005
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "layer.msh")
        subprocess.run(["gmsh", os.path.join(HERE, "meshes", "slab.geo"), "-3", "-setnumber", "L", str(T),
                        "-setnumber", "W", str(W), "-setnumber", "H", str(size), "-format", "msh41", "-v", "1",
                        "-o", path], check=True)
        sim = ostrel.Simulation.New("layer", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
        model = thm.TimeHarmonicMagneticModel(FREQUENCY, order=2)
        model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", "plate" @ Vol, 1.0, SIGMA))
        model.add_conditions([
            thm.TangentialMagneticFieldBoundaryCondition("applied", "left" @ Bnd, [0, 0, H0], [0, 0, 0]),
            thm.SurfaceImpedanceBoundaryCondition("copper beyond", "right" @ Bnd, MU0, SIGMA),
            thm.TangentialMagneticFluxBoundaryCondition("walls", "walls" @ Bnd)])
        model.get_solver().set_relative_tolerance(1e-10)
        sim.get_model_manager().add_model(model)
        sim.set_runner(ostrel.SteadyRunner(1))
        sim.run()
        area = W * W
        layer = VolumeIntegralReport("layer", "plate" @ Vol, "Ohmic Heating").evaluate() / area
        hr, hi = "{Magnetic Field-Real}", "{Magnetic Field-Imag}"
        squared = f"({hr}.y)^2 + ({hr}.z)^2 + ({hi}.y)^2 + ({hi}.z)^2"
        sim.get_coefficient_manager().register_user("tangential", ostrel.CffExpressionScalar(squared))
        face_loss = 0.5 * rs * SurfaceIntegralReport("face", "right" @ Bnd, "tangential").evaluate() / area
        face_field = math.sqrt(face_loss / (0.5 * rs))
        del model, sim
        gc.collect()
    results = {"layer": layer, "face field": face_field, "face loss": face_loss, "total": layer + face_loss}
    units = {"layer": "W/m²", "face field": "A/m", "face loss": "W/m²", "total": "W/m²"}
    for key, value in results.items():
        ostrel.print(f"{key}: {value:.6f} {units[key]} (reference {references[key]:.6f} {units[key]}, "
                     f"relative error {value / references[key] - 1:+.3%})")
    for key in ("layer", "face field", "total"):
        assert abs(results[key] / references[key] - 1) < 0.02, (key, results[key], references[key])
    assert abs(results["face loss"] / references["face loss"] - 1) < 0.04
    return 0


if __name__ == "__main__":
    sys.exit(main("--tiny" in sys.argv[1:]))
