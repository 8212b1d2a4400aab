"""S-parameters of a dielectric slab filling a WR-90 waveguide, against the closed form (time-harmonic Maxwell).

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/waveguide_slab.py

A rectangular guide (a = 22.86 mm, b = 10.16 mm, perfectly conducting walls) carries its TE10 mode at 10 GHz.
A slab of relative permittivity 2.2 and length L = 10 mm fills the cross-section, D = 20 mm from the input port
(mode 0 launched) and from the output port. Both S-parameter reports move their reference planes by -D onto the
slab's faces, so that with beta0 and beta_d the propagation constants in the empty and the filled guide and
Gamma = (beta0 - beta_d)/(beta0 + beta_d):

    S11 = Gamma (1 - exp(-2j beta_d L)) / (1 - Gamma^2 exp(-2j beta_d L))
    S21 = (1 - Gamma^2) exp(-j beta_d L) / (1 - Gamma^2 exp(-2j beta_d L))

The script also solves an empty guide of length 10 mm (S21 = exp(-j beta0 l), no reflection) and a lossy slab
(sigma = 0.05 S/m), whose missing power |S11|^2 + |S21|^2 < 1 is the Ohmic loss 1/2 sigma |E|^2 in the slab
(unit incident power). It exits with a non-zero status when a check fails.
"""
import cmath
import gc
import math
import os
import sys
import tempfile

import ostrel
from ostrel import Bnd, CffExpressionScalar, Simulation, Verbosity, Vol, VolumeIntegralReport
from ostrel.electromagnetics import timeharmonicmaxwell as thm

MU0, EPS0 = 1.25663706212e-6, 8.8541878128e-12
C0 = 1.0 / math.sqrt(MU0 * EPS0)
A, B = 22.86e-3, 10.16e-3
F = 10e9
K0 = 2 * math.pi * F / C0
D, L = 20e-3, 10e-3


def guide_mesh(path, nx, ny, nz, length, slab=None):
    """Hexahedra over [0, A] x [0, B] x [0, length] in the MFEM format: volume attribute 2 inside the slab
    (z0, z1), 1 elsewhere; boundary z = 0: 1, z = length: 6, the walls 2 to 5."""
    index = lambda i, j, k: i + (nx + 1) * (j + (ny + 1) * k)
    elements, boundary = [], []
    for k in range(nz):
        zc = (k + 0.5) * length / nz
        attribute = 2 if slab and slab[0] < zc < slab[1] else 1
        for j in range(ny):
            for i in range(nx):
                v = [index(i, j, k), index(i + 1, j, k), index(i + 1, j + 1, k), index(i, j + 1, k),
                     index(i, j, k + 1), index(i + 1, j, k + 1), index(i + 1, j + 1, k + 1), index(i, j + 1, k + 1)]
                elements.append(f"{attribute} 5 {' '.join(map(str, v))}")
                faces = []
                if k == 0:
                    faces.append((1, [v[0], v[3], v[2], v[1]]))
                if k == nz - 1:
                    faces.append((6, [v[4], v[5], v[6], v[7]]))
                if j == 0:
                    faces.append((2, [v[0], v[1], v[5], v[4]]))
                if j == ny - 1:
                    faces.append((4, [v[3], v[7], v[6], v[2]]))
                if i == 0:
                    faces.append((5, [v[0], v[4], v[7], v[3]]))
                if i == nx - 1:
                    faces.append((3, [v[1], v[2], v[6], v[5]]))
                boundary += [f"{a} 3 {' '.join(map(str, f))}" for a, f in faces]
    vertices = [f"{A * i / nx!r} {B * j / ny!r} {length * k / nz!r}"
                for k in range(nz + 1) for j in range(ny + 1) for i in range(nx + 1)]
    with open(path, "w") as out:
        out.write("MFEM mesh v1.0\n\ndimension\n3\n\n")
        out.write(f"elements\n{len(elements)}\n" + "\n".join(elements) + "\n\n")
        out.write(f"boundary\n{len(boundary)}\n" + "\n".join(boundary) + "\n\n")
        out.write(f"vertices\n{len(vertices)}\n3\n" + "\n".join(vertices) + "\n")
    return path


def closed_form(eps_r, sigma):
    """(S11, S21) of the slab between reference planes on its faces."""
    omega = 2 * math.pi * F
    eps_c = eps_r - 1j * sigma / (omega * EPS0)
    beta0 = math.sqrt(K0 ** 2 - (math.pi / A) ** 2)
    beta_d = cmath.sqrt(eps_c * K0 ** 2 - (math.pi / A) ** 2)
    if beta_d.imag > 0:
        beta_d = -beta_d
    gamma = (beta0 - beta_d) / (beta0 + beta_d)
    p = cmath.exp(-2j * beta_d * L)
    return gamma * (1 - p) / (1 - gamma ** 2 * p), (1 - gamma ** 2) * cmath.exp(-1j * beta_d * L) / (1 - gamma ** 2 * p)


def solve(folder, order, cells, length, slab=None, eps_r=2.2, sigma=0.0, shift=0.0):
    """S11, S21 and the Ohmic loss of one guide; `cells` cells along z per 10 mm."""
    nz = round(cells * length / 10e-3)
    path = guide_mesh(os.path.join(folder, f"guide_{cells}_{nz}.mesh"), 9 * cells // 4, max(2, cells), nz, length,
                      slab)
    sim = Simulation.New("waveguide", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
    model = thm.TimeHarmonicMaxwellModel(F, order=order)
    materials = [thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ Vol)]
    if slab:
        materials.append(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("slab", 2 @ Vol, 1.0, eps_r, sigma))
    model.add_materials(materials)
    port_in = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
    port_out = thm.WaveguideOutputPortCondition("out", 6 @ Bnd)
    model.add_conditions([thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd), port_in, port_out])
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    s11 = complex(thm.SParametersReport("S11", port_in, 1, shift).evaluate()[0, 0])
    s21 = complex(thm.SParametersReport("S21", port_out, 1, shift).evaluate()[0, 0])
    loss = 0.0
    if slab and sigma > 0:
        sim.get_coefficient_manager().register_user("loss density", CffExpressionScalar(
            f"0.5*{sigma!r}*({{Electric Field-Real}}.X^2 + {{Electric Field-Real}}.Y^2 + {{Electric Field-Real}}.Z^2 + "
            f"{{Electric Field-Imag}}.X^2 + {{Electric Field-Imag}}.Y^2 + {{Electric Field-Imag}}.Z^2)"))
        loss = VolumeIntegralReport("loss", 2 @ Vol, "loss density").evaluate()
    del port_in, port_out, model, sim
    gc.collect()
    return s11, s21, loss


def polar(z):
    return f"{abs(z):.6f} at {math.degrees(cmath.phase(z)):8.3f} deg"


def main():
    failures = []

    def check(label, got, expected, modulus=2e-3, degrees=0.5):
        dphase = abs(math.degrees(cmath.phase(got / expected))) if abs(expected) > 0 else 0.0
        ok = abs(abs(got) - abs(expected)) <= modulus and dphase <= degrees
        ostrel.print(f"{label}: {polar(got)} (closed form {polar(expected)}){'' if ok else '  <-- FAILED'}")
        if not ok:
            failures.append(label)

    beta0 = math.sqrt(K0 ** 2 - (math.pi / A) ** 2)
    with tempfile.TemporaryDirectory() as folder:
        # The empty guide of length 10 mm.
        s11, s21, _ = solve(folder, 2, 4, 10e-3)
        check("empty guide S21", s21, cmath.exp(-1j * beta0 * 10e-3))
        if abs(s11) > 1e-3:
            failures.append(("empty guide S11", abs(s11)))
        ostrel.print(f"empty guide |S11| = {abs(s11):.2e}")
        # The slab, lossless and lossy.
        for sigma in (0.0, 0.05):
            exact11, exact21 = closed_form(2.2, sigma)
            for order in (2, 3):
                s11, s21, loss = solve(folder, order, 4, 2 * D + L, (D, D + L), 2.2, sigma, -D)
                check(f"sigma = {sigma} p = {order} S11", s11, exact11)
                check(f"sigma = {sigma} p = {order} S21", s21, exact21)
                balance = abs(s11) ** 2 + abs(s21) ** 2 + loss
                ostrel.print(f"  |S11|^2 + |S21|^2 + P_loss = {balance:.6f}")
                if abs(balance - 1.0) > (1e-4 if sigma == 0 else 1e-3):
                    failures.append((sigma, order, "balance", balance))
    assert not failures, failures
    return 0


if __name__ == "__main__":
    sys.exit(main())
