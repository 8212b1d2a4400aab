"""Waveguide ports of the time-harmonic Maxwell model on the meshes users make: evenly and unevenly spaced
hexahedra, Gmsh tetrahedra of three sizes, orders 1 to 3, guides along x, y and z and oblique to two axes,
empty and filled with anisotropic media. A WR-90 guide (a = 22.86 mm, b = 10.16 mm, PEC walls) carries TE10
at 10 GHz between an input and an output port; in its own frame (x across the broad side, z along the axis)
a diagonal filling gives beta^2 = mu_x (eps_y k0^2 - (pi/a)^2 / mu_z) (one filling makes a mode with a
longitudinal field the fundamental; its beta comes from the dispersion relation of the filling). Each row checks TE10's beta against
that closed form, S21 = exp(-j beta L) and S11 = 0 of the matched uniform guide, the lossless power balance,
and that reports evaluated twice give the same numbers. Then the refusals of ports that cannot be right."""
import cmath
import gc
import math
import subprocess

import pytest

from conftest import hex_lines_mesh

import ostrel
from ostrel import Bnd, FixedMatrix, FixedVector, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timeharmonicmaxwell as thm

MU0, EPS0 = 1.25663706212e-6, 8.8541878128e-12
A, B, LENGTH, F = 22.86e-3, 10.16e-3, 10e-3, 10e9
K0 = 2 * math.pi * F * math.sqrt(MU0 * EPS0)


def closed_form_beta(mu=(1, 1, 1), eps=(1, 1, 1)):
    return math.sqrt(mu[0] * (eps[1] * K0 ** 2 - (math.pi / A) ** 2 / mu[2]))


def dispersion_root(mu, eps, m, n, low, high):
    """beta of the mode (m, n) of a PEC rectangular guide filled with diagonal mu and eps (guide frame): the
    fields are standing plane waves with k = (m pi/a, n pi/b, beta), so det(K nu K + k0^2 eps) = 0 with K the
    cross-product matrix of k; found by bisection on [low, high]."""
    def det(beta):
        k = (m * math.pi / A, n * math.pi / B, beta)
        K = [[0.0, -k[2], k[1]], [k[2], 0.0, -k[0]], [-k[1], k[0], 0.0]]
        M = [[sum(K[i][l] * K[l][j] / mu[l] for l in range(3)) + (K0 ** 2 * eps[i] if i == j else 0.0)
              for j in range(3)] for i in range(3)]
        return (M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0])
                + M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]))
    f_low = det(low)
    assert f_low * det(high) < 0
    for _ in range(200):
        middle = 0.5 * (low + high)
        if det(middle) * f_low > 0:
            low = middle
        else:
            high = middle
    return 0.5 * (low + high)


def frame(axis, degrees=0.0):
    """The map of the guide's frame (x', y', z' = axis) into the mesh's; each a rotation."""
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return {"z": lambda p: p,
            "x": lambda p: (p[2], p[0], p[1]),
            "y": lambda p: (p[1], p[2], p[0]),
            "oblique": lambda p: (c * p[2] - s * p[0], s * p[2] + c * p[0], p[1])}[axis]


def hex_guide(path, xs, ys, zs, to_mesh):
    """Hexahedra on the node lines xs, ys, zs of the guide's frame, mapped by to_mesh; boundary attributes
    1 (z' = 0), 6 (z' = LENGTH), walls 2 to 5, and 7 on the interior cross-section at zs[len(zs) // 2]."""
    return hex_lines_mesh(path, xs, ys, zs, to_mesh, section_at=(len(zs) - 1) // 2)


def tet_guide(path, h, axis="z", degrees=0.0):
    """Gmsh tetrahedra of size h on the same guide and boundary attributes (no interior section)."""
    turn = {"z": "", "x": "Rotate {{1, 1, 1}, {0, 0, 0}, 2*Pi/3} { Volume{1}; }",
            "oblique": "Rotate {{1, 1, 1}, {0, 0, 0}, 2*Pi/3} { Volume{1}; }\n"
                       f"Rotate {{{{0, 0, 1}}, {{0, 0, 0}}, {math.radians(degrees)!r}}} {{ Volume{{1}}; }}"}[axis]
    geo = f"""SetFactory("OpenCASCADE");
Box(1) = {{0, 0, 0, {A!r}, {B!r}, {LENGTH!r}}};
{turn}
Physical Volume(1) = {{1}};
Physical Surface(1) = {{5}};
Physical Surface(6) = {{6}};
Physical Surface(2) = {{3}};
Physical Surface(4) = {{4}};
Physical Surface(5) = {{1}};
Physical Surface(3) = {{2}};
Mesh.MeshSizeMin = {h!r};
Mesh.MeshSizeMax = {h!r};
"""
    with open(f"{path}.geo", "w") as out:
        out.write(geo)
    subprocess.run(["gmsh", f"{path}.geo", "-3", "-format", "msh41", "-v", "1", "-o", str(path)], check=True,
                   capture_output=True, timeout=120)
    return str(path)


def to_frame(axis, diagonal):
    """A diagonal tensor given in the guide's frame, as the mesh's frame sees it (axis-aligned guides; the
    oblique rows are isotropic)."""
    if axis is None:
        return diagonal
    return {"z": diagonal, "x": (diagonal[2], diagonal[0], diagonal[1]),
            "y": (diagonal[1], diagonal[2], diagonal[0])}[axis]


def guide_model(path, order, material, conditions=None):
    sim = Simulation.New("guide", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = thm.TimeHarmonicMaxwellModel(F, order=order)
    model.add_material(material)
    port_in = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
    port_out = thm.WaveguideOutputPortCondition("out", 6 @ Bnd)
    model.add_conditions(conditions if conditions is not None else
                         [thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd), port_in, port_out])
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    return sim, model, port_in, port_out


UNEVEN = [0.0, 3e-3, 8e-3, 15e-3, A]
EVEN4 = [A * i / 4 for i in range(5)]
EVEN6 = [A * i / 6 for i in range(7)]
Y2, Y3 = [0.0, B / 2, B], [0.0, B / 3, 2 * B / 3, B]
Z2, Z4 = [0.0, LENGTH / 2, LENGTH], [LENGTH * k / 4 for k in range(5)]

# (label, mesh maker(folder) -> path, order, mu and eps in the guide's frame, mesh axis, tolerance of
# |beta/beta_exact - 1|, tolerance of |S11|, |S21 - exp(-j beta L)| and the power balance)
ROWS = [
    ("even hexahedra p1", lambda d: hex_guide(d / "e1.mesh", EVEN6, Y3, Z4, frame("z")), 1, None, "z", 0.02, 0.05),
    ("even hexahedra p2", lambda d: hex_guide(d / "e2.mesh", EVEN4, Y2, Z2, frame("z")), 2, None, "z", 5e-4, 2e-3),
    ("even hexahedra p3", lambda d: hex_guide(d / "e3.mesh", EVEN4, Y2, Z2, frame("z")), 3, None, "z", 3e-6, 1e-5),
    ("uneven hexahedra p1", lambda d: hex_guide(d / "u1.mesh", UNEVEN, Y2, Z4, frame("z")), 1, None, "z", 0.06, 0.1),
    ("uneven hexahedra p2", lambda d: hex_guide(d / "u2.mesh", UNEVEN, Y2, Z2, frame("z")), 2, None, "z", 1e-3, 3e-3),
    ("uneven hexahedra p3", lambda d: hex_guide(d / "u3.mesh", UNEVEN, Y2, Z2, frame("z")), 3, None, "z", 1e-5, 2e-5),
    ("uneven hexahedra along x", lambda d: hex_guide(d / "ux.mesh", UNEVEN, Y2, Z2, frame("x")), 2, None, "x", 1e-3,
     3e-3),
    ("uneven hexahedra along y", lambda d: hex_guide(d / "uy.mesh", UNEVEN, Y2, Z2, frame("y")), 2, None, "y", 1e-3,
     3e-3),
    ("hexahedra oblique 30 deg", lambda d: hex_guide(d / "o30.mesh", UNEVEN, Y2, Z2, frame("oblique", 30)), 2, None,
     None, 1e-3, 3e-3),
    ("hexahedra oblique 45 deg", lambda d: hex_guide(d / "o45.mesh", EVEN4, Y2, Z2, frame("oblique", 45)), 2, None,
     None, 5e-4, 2e-3),
    ("tetrahedra h = 3 mm p1", lambda d: tet_guide(d / "t3.msh", 3e-3), 1, None, "z", 1e-3, 0.01),
    ("tetrahedra h = 5 mm p2", lambda d: tet_guide(d / "t5.msh", 5e-3), 2, None, "z", 5e-6, 1e-3),
    ("tetrahedra h = 8 mm p3", lambda d: tet_guide(d / "t8.msh", 8e-3), 3, None, "z", 2e-6, 1.5e-4),
    ("tetrahedra along x p2", lambda d: tet_guide(d / "tx.msh", 5e-3, "x"), 2, None, "x", 5e-6, 1e-3),
    ("tetrahedra oblique 30 deg p2", lambda d: tet_guide(d / "to.msh", 5e-3, "oblique", 30), 2, None, None, 5e-6,
     1e-3),
    ("mu = diag(2, 1, 1) along z", lambda d: hex_guide(d / "a1.mesh", EVEN4, Y2, Z2, frame("z")), 2,
     ((2, 1, 1), (1, 1, 1)), "z", 5e-4, 6e-3),
    ("mu = diag(1.5, 3, 0.7), eps = diag(1.2, 1.6, 1.1) along x",
     lambda d: hex_guide(d / "a2.mesh", UNEVEN, Y2, Z2, frame("x")), 2, ((1.5, 3, 0.7), (1.2, 1.6, 1.1)), "x", 1e-3,
     0.01),
    # A large eps_z makes a mode with a longitudinal field (standing waves m = 2, n = 1) the fundamental.
    ("mu = diag(1.5, 3, 0.7), eps = diag(2.5, 1.3, 4) along y",
     lambda d: hex_guide(d / "a3.mesh", EVEN6, Y3, Z2, frame("y")), 2,
     ((1.5, 3, 0.7), (2.5, 1.3, 4), (2, 1, 250.0, 350.0)), "y", 3e-3, 0.03),
]


@pytest.mark.parametrize("label, make, order, media, axis, beta_tolerance, tolerance", ROWS,
                         ids=[row[0] for row in ROWS])
def test_a_matched_uniform_guide(tmp_path, label, make, order, media, axis, beta_tolerance, tolerance):
    mu, eps = media[:2] if media else ((1, 1, 1), (1, 1, 1))
    material = thm.TimeHarmonicMaxwellGeneralMaterial.Constant(
        "fill", 1 @ Vol, FixedMatrix.Orthotropic(*to_frame(axis, mu)), FixedMatrix.Orthotropic(*to_frame(axis, eps)))
    sim, model, port_in, port_out = guide_model(make(tmp_path), order, material)
    try:
        sim.run()
        exact = dispersion_root(mu, eps, *media[2]) if media and len(media) > 2 else closed_form_beta(mu, eps)
        beta = port_in.get_propagation_constant()
        assert beta.real == pytest.approx(exact, rel=beta_tolerance), label
        assert abs(beta.imag) < 1e-9 * exact
        reports = [thm.SParametersReport("S11", port_in, 1), thm.SParametersReport("S21", port_out, 1)]
        first = [complex(r.evaluate()[0, 0]) for r in reports]
        again = [complex(r.evaluate()[0, 0]) for r in reports]
        assert first == again, label
        s11, s21 = first
        assert abs(s11) < tolerance, (label, abs(s11))
        assert abs(s21 - cmath.exp(-1j * exact * LENGTH)) < tolerance, (label, s21, cmath.exp(-1j * exact * LENGTH))
        assert abs(abs(s11) ** 2 + abs(s21) ** 2 - 1.0) < tolerance, (label, abs(s11) ** 2 + abs(s21) ** 2)
    finally:
        del port_in, port_out, model, sim
        gc.collect()


def _air():
    return thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ Vol)


def _expect_refused(sim, message):
    with pytest.raises(RuntimeError, match=message):
        sim.run()


def test_ports_that_cannot_be_right_are_refused(tmp_path):
    path = hex_guide(tmp_path / "guide.mesh", EVEN4, Y2, Z4, frame("z"))
    walls = lambda: thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd)
    cases = [
        # A waveguide port on the interior cross-section (attribute 7) would launch into both halves.
        (lambda: [walls(), thm.WaveguideInputPortCondition("mid", 7 @ Bnd, 0),
                  thm.WaveguideOutputPortCondition("out", 6 @ Bnd)],
         r"WaveguideInputPortCondition 'mid': the port must lie on the outer boundary of the mesh; its boundary "
         r"face \d+ \(attribute 7\) is interior"),
        (lambda: [walls(), thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0),
                  thm.WaveguideOutputPortCondition("mid", 7 @ Bnd)],
         r"WaveguideOutputPortCondition 'mid': the port must lie on the outer boundary"),
        # A perfect conductor on the port's faces would short it.
        (lambda: [thm.PerfectElectricConductorCondition("walls", [1, 2, 3, 4, 5] @ Bnd),
                  thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0), thm.WaveguideOutputPortCondition("out", 6 @ Bnd)],
         r"the conditions 'walls' \(a perfect electric conductor\) and 'in' \(an input port\) both act on Boundary "
         r"attribute 1 \(8 faces\)"),
        (lambda: [walls(), thm.PerfectElectricConductorCondition("lid", [6] @ Bnd),
                  thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0), thm.WaveguideOutputPortCondition("out", 6 @ Bnd)],
         r"the conditions 'lid' \(a perfect electric conductor\) and 'out' \(an output port\) both act on Boundary "
         r"attribute 6 \(8 faces\)"),
        (lambda: [walls(), thm.PerfectElectricConductorCondition("lid", [6] @ Bnd),
                  thm.LumpedPortCondition("lumped", 6 @ Bnd, 50.0, FixedVector(0, 1, 0))],
         r"the conditions 'lid' \(a perfect electric conductor\) and 'lumped' \(a lumped port\) both act on "
         r"Boundary attribute 6 \(8 faces\)"),
        # A lumped port driven by a field normal to its faces drives nothing.
        (lambda: [walls(), thm.LumpedPortCondition("lumped", 6 @ Bnd, 50.0, FixedVector(0, 0, -2))],
         r"LumpedPortCondition 'lumped': the incident electric field vector \(0, 0, -2\) is normal to the port "
         r"faces"),
    ]
    for make, message in cases:
        sim, model, port_in, port_out = guide_model(path, 1, _air(), make())
        _expect_refused(sim, message)
        del sim, model, port_in, port_out
        gc.collect()


def test_a_lumped_port_normal_to_an_oblique_face_is_refused(tmp_path):
    # On a face oblique to two axes the tangential part of a normal vector is round-off, not zero.
    angle = math.radians(30)
    path = hex_guide(tmp_path / "oblique.mesh", EVEN4, Y2, Z2, frame("oblique", 30))
    normal = FixedVector(math.cos(angle), math.sin(angle), 0.0)
    sim, model, _, _ = guide_model(path, 1, _air(), [
        thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd),
        thm.LumpedPortCondition("lumped", 6 @ Bnd, 50.0, normal)])
    _expect_refused(sim, r"LumpedPortCondition 'lumped': the incident electric field vector \(.*\) is normal to "
                         r"the port faces")
    del sim, model
    gc.collect()


def test_a_report_on_a_port_the_model_does_not_hold_is_refused(tmp_path):
    path = hex_guide(tmp_path / "guide.mesh", EVEN4, Y2, Z2, frame("z"))
    sim, model, port_in, port_out = guide_model(path, 1, _air())
    sim.run()
    elsewhere = thm.WaveguideOutputPortCondition("elsewhere", [5] @ Bnd)
    other_mode = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 1)
    for report, message in [
        (thm.SParametersReport("S51", elsewhere, 1),
         r"SParametersReport 'S51': the time-harmonic Maxwell model holds no waveguide output port on .*5"),
        (thm.SParametersReport("S11 of mode 1", other_mode, 2),
         r"SParametersReport 'S11 of mode 1': the time-harmonic Maxwell model holds no waveguide input port on "
         r".* launching mode 1"),
        # An output-port report on the input port's faces would not take the incident wave off.
        (thm.SParametersReport("S11 as output", thm.WaveguideOutputPortCondition("o", 1 @ Bnd), 1),
         r"SParametersReport 'S11 as output': the time-harmonic Maxwell model holds no waveguide output port"),
    ]:
        with pytest.raises(RuntimeError, match=message):
            report.evaluate()
    assert abs(complex(thm.SParametersReport("S11", port_in, 1).evaluate()[0, 0])) < 0.05
    del sim, model, port_in, port_out
    gc.collect()


def test_time_domain_ports_on_uneven_meshes_and_their_refusals(tmp_path):
    from ostrel import CffConstantScalar
    from ostrel.electromagnetics import timedomainmaxwell as tdm

    path = hex_guide(tmp_path / "uneven.mesh", UNEVEN, Y2, Z4, frame("z"))

    def initialised(conditions):
        sim = Simulation.New("td guide", mesh_path=path, verbosity_level=Verbosity.WARNING)
        model = tdm.TimeDomainMaxwellModel(order=1)
        model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", Vol.Everywhere))
        model.add_condition(tdm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd))
        for condition in conditions:
            model.add_condition(condition)
        sim.get_model_manager().add_model(model)
        ostrel.UnsteadyRunner(total_time=1e-12, time_step_size=1e-12, total_inner_iterations=1)
        try:
            sim.initialize()
        finally:
            del sim, model
            gc.collect()

    wave = CffConstantScalar(1.0)
    # TE10 propagates at 10 GHz on the uneven cross-section: the driven port finds it.
    initialised([tdm.WaveguidePortCondition("in", [1] @ Bnd, 0, 10e9, wave), tdm.WaveguidePortCondition("out", [6] @ Bnd)])
    with pytest.raises(RuntimeError, match=r"Waveguide port \[mid\]: the port must lie on the outer boundary"):
        initialised([tdm.WaveguidePortCondition("mid", [7] @ Bnd, 0, 10e9, wave),
                     tdm.WaveguidePortCondition("ends", [1, 6] @ Bnd)])
    # A sheet port driven by a field normal to its sheet (attribute 7 lies in a plane z = const).
    with pytest.raises(RuntimeError, match=r"LumpedPortCondition 'sheet': field_direction \(0, 0, 1\) is normal to "
                                           r"the port's sheet"):
        initialised([tdm.LumpedPortCondition("sheet", [7] @ Bnd, 50.0, (0, 0, 3), (1, 0, 0), wave),
                     tdm.WaveguidePortCondition("in", [1] @ Bnd), tdm.WaveguidePortCondition("out", [6] @ Bnd)])
    initialised([tdm.LumpedPortCondition("sheet", [7] @ Bnd, 50.0, (0, 3, 0), (0, 0, 1), wave),
                 tdm.WaveguidePortCondition("in", [1] @ Bnd), tdm.WaveguidePortCondition("out", [6] @ Bnd)])
