"""A plane wave through two media in a box, against its exact field (time-harmonic Maxwell).

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/harmonic_two_media.py

The unit cube holds vacuum for x < 1/2 and a dielectric of relative permittivity 4 beyond.  Perfect
electric conductors on the z-faces and perfect magnetic conductors on the y-faces let E = z E_z(x),
H = y H_y(x) solve the problem; a radiation condition at x = 0 launches the wave along +x and an
absorbing boundary at x = 1 lets it out.  At 300 MHz the exact field is

    E_z = exp(-i k1 x) + r exp(-2 i k1 xi) exp(i k1 x)        x < xi = 1/2
    E_z = t exp(-i k1 xi) exp(-i k2 (x - xi))                 x > xi

with r = -1/3, t = 2/3, k2 = 2 k1, and the power through x = 1 is |t|^2 / (2 eta2) = 1.17974166e-3 W.
The script solves with Nedelec elements on two meshes, measures the L2 error as the volume integral of
|E - E_exact|^2 and checks its rate: p on tetrahedra (p = 2, 3), p + 1 on hexahedra (p = 1, 2, 3; there E_z,
a function of x alone, lies one degree higher in the space than a general field).  On tetrahedra at p = 1
the O(h) interpolation error of the lowest-order space only outweighs the O(h^2) phase error of the wave
beyond 60 cells per wavelength (8 -> 16 cells per half gives a rate of 1.3), too fine for a script, so that
order is left to the hexahedra.  It checks the power through x = 1 at p = 3 on the finer tetrahedral mesh
and exits with a non-zero status when a check fails.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, CffExpressionScalar, Simulation, Verbosity, Vol, VolumeIntegralReport, SurfaceIntegralReport
from ostrel.electromagnetics import timeharmonicmaxwell as thm

HERE = os.path.dirname(os.path.abspath(__file__))
MU0, EPS0 = 1.25663706212e-6, 8.8541878128e-12
C0, ETA0 = 1.0 / math.sqrt(MU0 * EPS0), math.sqrt(MU0 / EPS0)
F = 300e6
K1 = 2.0 * math.pi * F / C0
# Cells per edge of each half: (coarse, fine) for tetrahedra (False) and hexahedra (True) at each order;
# both pairs lie where the error falls at its asymptotic rate.
MESHES = {(False, 2): (4, 8), (False, 3): (4, 8), (True, 1): (8, 16), (True, 2): (4, 8), (True, 3): (4, 8)}


def exact_parts():
    """The real and imaginary parts of the exact E_z as expressions of {Position}.X."""
    x = "{Position}.X"
    left = f"{K1!r}*{x}"
    reflected = f"({K1!r}*{x} - {2 * K1 * 0.5!r})"
    beyond = f"({K1 * 0.5!r} + {2 * K1!r}*({x} - 0.5))"
    real = f"({x} < 0.5 ? cos({left}) - cos({reflected})/3 : 2*cos({beyond})/3)"
    imag = f"({x} < 0.5 ? -sin({left}) - sin({reflected})/3 : -2*sin({beyond})/3)"
    return real, imag


def mesh(folder, cells, hexes):
    path = os.path.join(folder, f"two_media_{cells}_{int(hexes)}.msh")
    if not os.path.exists(path):
        subprocess.run(["gmsh", os.path.join(HERE, "meshes", "two_media_box.geo"), "-3", "-setnumber", "N",
                        str(cells), "-setnumber", "HEX", str(int(hexes)), "-format", "msh41", "-v", "1", "-o", path],
                       check=True)
    return path


def solve(path, order):
    """Solves on the mesh at `path`; returns (L2 error, power through x = 1, dofs)."""
    sim = Simulation.New("two media", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
    model = thm.TimeHarmonicMaxwellModel(F, order=order)
    model.add_materials([thm.TimeHarmonicMaxwellGeneralMaterial.Constant("vacuum", "vacuum" @ Vol),
                         thm.TimeHarmonicMaxwellGeneralMaterial.Constant("dielectric", "dielectric" @ Vol,
                                                                         relative_electric_permittivity=4.0)])
    model.add_conditions([
        thm.PerfectElectricConductorCondition("pec", "walls_z" @ Bnd),
        thm.PerfectMagneticConductorCondition("pmc", "walls_y" @ Bnd),
        thm.RadiationBoundaryCondition("source", "inlet" @ Bnd, ostrel.FixedVector(1.0, 0.0, 0.0),
                                       ostrel.FixedVector(0.0, 0.0, 1.0), ostrel.FixedVector(0.0, 0.0, 0.0)),
        thm.AbsorbingBoundaryCondition("exit", "outlet" @ Bnd)])
    sim.get_model_manager().add_model(model)
    real, imag = exact_parts()
    cffs = sim.get_coefficient_manager()
    cffs.register_user("squared error", CffExpressionScalar(
        f"{{Electric Field-Real}}.X^2 + {{Electric Field-Real}}.Y^2 + ({{Electric Field-Real}}.Z - {real})^2 + "
        f"{{Electric Field-Imag}}.X^2 + {{Electric Field-Imag}}.Y^2 + ({{Electric Field-Imag}}.Z - {imag})^2"))
    cffs.register_user("Sx", CffExpressionScalar("{Poynting Vector}.X"))
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    error = math.sqrt(VolumeIntegralReport("error", Vol(".*"), "squared error").evaluate())
    power = SurfaceIntegralReport("power", "outlet" @ Bnd, "Sx").evaluate()
    dofs = model.number_of_dofs()
    del model, sim
    gc.collect()
    return error, power, dofs


def main():
    failures = []
    exact_power = (2.0 / 3.0) ** 2 / (2.0 * ETA0 / 2.0)
    with tempfile.TemporaryDirectory() as folder:
        for hexes, order in MESHES:
            coarse, fine = (solve(mesh(folder, n, hexes), order) for n in MESHES[(hexes, order)])
            rate = math.log2(coarse[0] / fine[0])
            expected = order + 1 if hexes else order
            kind = "hexahedra" if hexes else "tetrahedra"
            ostrel.print(f"{kind} p = {order}: L2 error {coarse[0]:.3e} ({coarse[2]} dofs) -> {fine[0]:.3e} "
                         f"({fine[2]} dofs), rate {rate:.2f} (expected {expected}); power through x = 1 "
                         f"{fine[1]:.8e} W (exact {exact_power:.8e} W)")
            if abs(rate - expected) > 0.2:
                failures.append((kind, order, rate))
            if order == 3 and not hexes and abs(fine[1] / exact_power - 1.0) > 1e-3:
                failures.append((kind, "power", fine[1]))
    assert not failures, failures
    return 0


if __name__ == "__main__":
    sys.exit(main())
