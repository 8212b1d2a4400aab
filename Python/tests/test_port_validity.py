"""Waveguide ports at the edges of their modes: a port on an evanescent mode, a reference plane moved against a
mode's decay, a frequency sweep through the cut-off, a degenerate pair of modes. Each result is right to
discretisation error or refused naming the port (or report), the mode, the frequency and why."""
import cmath
import gc
import math
import re
import subprocess

import numpy
import pytest

from conftest import hex_box_mesh, hex_lines_mesh

import ostrel
from ostrel import Bnd, FixedMatrix, FixedVector, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timeharmonicmaxwell as thm

EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)
# A WR-90 guide, boundary z = 0: 1, walls 2 to 5, z = L: 6.
A, B, L = 22.86e-3, 10.16e-3, 10e-3


def _guide(tmp_path, cells=(4, 2, 3), name="guide"):
    return Simulation.New(name, mesh_path=hex_box_mesh(tmp_path / f"{name}.mesh", *cells, A, B, L),
                          verbosity_level=Verbosity.WARNING)


def _model(frequency, conductivity=0.0, out_mode=0, order=2):
    model = thm.TimeHarmonicMaxwellModel(frequency, order=order)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("fill", 1 @ Vol,
                                                                        electric_conductivity=conductivity))
    port = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
    out = thm.WaveguideOutputPortCondition("out", 6 @ Bnd, out_mode)
    model.add_conditions([thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd), port, out])
    return model, port, out


def _run(sim, model):
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()


def test_an_output_port_on_an_evanescent_mode_is_refused(tmp_path):
    # TE20 is cut off below c/a = 13.1 GHz: at 10 GHz mode 1 carries no power to absorb.
    sim = _guide(tmp_path)
    model, port, out = _model(10e9, out_mode=1)
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    with pytest.raises(RuntimeError, match=r"^WaveguideOutputPortCondition 'out': mode 1 is evanescent at 1e\+10 Hz "
                                           r"\(beta = .*i rad/m\) and cannot be terminated"):
        sim.run()
    del model, port, out
    del sim
    gc.collect()


@pytest.mark.parametrize("cells", [(4, 2, 3), (6, 2, 4)])
def test_a_reference_plane_moves_by_the_lossy_modes_exponential_or_is_refused(tmp_path, cells):
    """In a lossy fill β = β' − jβ'': moving both planes by d multiplies S21 by exp(−2jβd), which grows as
    exp(2β''|d|) for d < 0; a growth beyond 1e6 is refused instead of turning into nan or inf."""
    frequency, sigma = 10e9, 0.05
    sim = _guide(tmp_path, cells)
    model, port, out = _model(frequency, conductivity=sigma)
    _run(sim, model)
    omega = 2 * math.pi * frequency
    beta = cmath.sqrt(omega ** 2 * MU0 * EPS0 - 1j * omega * MU0 * sigma - (math.pi / A) ** 2)
    got = port.get_propagation_constant()
    assert abs(got - beta) < 2e-3 * abs(beta)
    s21 = complex(thm.SParametersReport("S21", out, 1).evaluate()[0, 0])
    for d in (-0.1, 0.05):
        moved = complex(thm.SParametersReport("S21", out, 1, d).evaluate()[0, 0])
        assert math.isfinite(abs(moved))
        assert abs(moved - s21 * cmath.exp(-2j * got * d)) < 1e-9 * abs(moved)
    # A matched lossy line: the wave arrives at z = L as exp(−jβL).
    assert abs(s21 - cmath.exp(-1j * beta * L)) < 5e-3
    for d, report in ((-10.0, lambda d: thm.SParametersReport("S21", out, 1, d)),
                      (-10.0, lambda d: thm.SParametersReport("S11", port, 1, d))):
        with pytest.raises(RuntimeError, match=rf"^SParametersReport 'S[12]1': moving the reference plane by -10 grows "
                                               rf"mode 0 \(beta = .* at 1e\+10 Hz\) by a factor e\^.*, more than the "
                                               rf"1e\+06 the projection's accuracy allows"):
            report(d).evaluate()
    del model, port, out
    del sim
    gc.collect()


@pytest.mark.parametrize("cells", [(4, 2, 3), (6, 3, 2)])
def test_a_sweep_through_the_cut_off_stays_passive_or_is_refused_within_the_margin(tmp_path, cells):
    """TE10 of an empty guide around its discrete cut-off f_c (k_c² = k² − β² of the port at 10 GHz): above it
    the guide is matched (|S21| = 1, S11 = 0, β > 0) however close, below it the mode is evanescent; within
    |β²| ≤ 1e-8 k², |f − f_c| ≲ 5e-9 f_c on either side, the port is refused as at its cut-off."""
    sim = _guide(tmp_path, cells)
    model, port, out = _model(10e9)
    _run(sim, model)
    k2 = (2 * math.pi * 10e9) ** 2 * MU0 * EPS0
    cut_off = 10e9 * math.sqrt(1.0 - port.get_propagation_constant().real ** 2 / k2)
    assert cut_off == pytest.approx(C0 / (2 * A), rel=1e-3)
    for delta in (1e-2, 1e-4, 1e-6, 3e-8, 2e-9, -2e-9, -3e-8, -1e-4):
        frequency = cut_off * (1 + delta)
        inside = abs(1 - (1 + delta) ** -2) <= 1e-8
        try:
            model.set_frequency(frequency)
            sim.run()
        except RuntimeError as refusal:
            text = str(refusal)
            if inside:
                assert re.match(r"WaveguideInputPortCondition 'in': mode 0 is at its cut-off at .* Hz \(beta\^2 = .*, "
                                r"within 1e-08 of the largest wavenumber squared .* of the cross-section, the "
                                r"accuracy of the mode solve\): whether it propagates cannot be told\. Move the "
                                r"frequency by more than .* Hz from the cut-off near .* Hz\.$", text), text
                assert f"near {cut_off:.9g} Hz" in text
            else:
                assert delta < 0, text
                assert text.startswith("WaveguideInputPortCondition 'in': mode 0 is evanescent at "), text
            continue
        assert not inside and delta > 0, delta
        beta = port.get_propagation_constant()
        assert beta.real > 0 and abs(beta.imag) < 1e-6 * beta.real
        assert beta.real ** 2 == pytest.approx(k2 * (cut_off / 10e9) ** 2 * ((1 + delta) ** 2 - 1), rel=1e-4)
        s11 = complex(thm.SParametersReport("S11", port, 1).evaluate()[0, 0])
        s21 = complex(thm.SParametersReport("S21", out, 1).evaluate()[0, 0])
        assert abs(s11) < 1e-6 and abs(abs(s21) - 1) < 1e-6, (delta, s11, s21)
        assert abs(s21 - cmath.exp(-1j * beta * L)) < 1e-6
    del model, port, out
    del sim
    gc.collect()


# ---- an empty circular guide of radius R (boundary z = 0: 1, z = L: 2, wall: 3), curved tetrahedra

R = 10e-3
# The first zero of J1': TE11 has k_c = 1.841184/R (f_c = 8.79 GHz); TM01 is cut off up to 11.5 GHz.
TE11 = 1.8411837813


def _circular_guide(tmp_path, h):
    path = tmp_path / f"circle{h:g}.msh"
    geo = f"""SetFactory("OpenCASCADE");
Cylinder(1) = {{0, 0, 0, 0, 0, {L!r}, {R!r}}};
e = 1e-6;
Physical Volume(1) = {{1}};
Physical Surface(1) = Surface In BoundingBox{{-1, -1, -e, 1, 1, e}};
Physical Surface(2) = Surface In BoundingBox{{-1, -1, {L!r} - e, 1, 1, {L!r} + e}};
Physical Surface(3) = {{1}};
Mesh.MeshSizeMin = {h!r};
Mesh.MeshSizeMax = {h!r};
"""
    (tmp_path / "circle.geo").write_text(geo)
    subprocess.run(["gmsh", str(tmp_path / "circle.geo"), "-3", "-order", "2", "-format", "msh41", "-v", "1", "-o",
                    str(path)], check=True, capture_output=True, timeout=120)
    return str(path)


def _row(report, count):
    value = report.evaluate()
    return numpy.array([complex(value[0, m]) for m in range(count)])


def _circular_model(mode, polarizations=(None, None)):
    model = thm.TimeHarmonicMaxwellModel(10e9, order=2)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ Vol))
    port = thm.WaveguideInputPortCondition("in", 1 @ Bnd, mode, polarizations[0])
    out = thm.WaveguideOutputPortCondition("out", 2 @ Bnd, mode, polarization=polarizations[1])
    model.add_conditions([thm.PerfectElectricConductorCondition("wall", 3 @ Bnd), port, out])
    return model, port, out


@pytest.mark.parametrize("h", [3e-3, 2.5e-3])
def test_both_polarisations_of_te11_cross_an_empty_circular_guide(tmp_path, capfd, h):
    """TE11 is a degenerate pair: each port fixes its basis by the same direction (by default an axis of the
    port's plane, the same for both ends), so each polarisation launched arrives whole in its own column
    (|S21| = 1, the other 0) with β = √(k² − (1.841184/R)²)."""
    sim = Simulation.New("circle", mesh_path=_circular_guide(tmp_path, h), verbosity_level=Verbosity.WARNING)
    k = 2 * math.pi * 10e9 / C0
    exact = math.sqrt(k * k - (TE11 / R) ** 2)
    model, port, out = _circular_model(0)
    _run(sim, model)
    for mode in (0, 1):
        if mode == 1:
            model.clear_conditions()
            replacement, port, out = _circular_model(1)
            model.add_conditions(replacement.get_conditions())
            del replacement
            ostrel.SteadyRunner(total_iterations=1)
            sim.run()
        capfd.readouterr()
        beta = port.get_propagation_constant()
        assert abs(beta - exact) < 1e-3 * exact, (beta, exact)
        s11 = _row(thm.SParametersReport("S11", port, 2), 2)
        s21 = _row(thm.SParametersReport("S21", out, 2), 2)
        assert abs(abs(s21[mode]) - 1) < 2e-3, (h, mode, s21)
        assert abs(s21[1 - mode]) < 2e-2, (h, mode, s21)
        assert numpy.abs(s11).max() < 2e-2, (h, mode, s11)
        assert abs(s21[mode] - cmath.exp(-1j * beta * L)) < 3e-3
        assert abs(s21[mode]) ** 2 + abs(s21[1 - mode]) ** 2 + numpy.sum(numpy.abs(s11) ** 2) == \
            pytest.approx(1.0, abs=2e-3)
        # A pair whose basis is fixed is no arbitrary member of its set: no warning.
        assert "degenerate" not in capfd.readouterr().out
    del model, port, out
    del sim
    gc.collect()


def test_a_polarisation_direction_turns_the_pair_and_the_s_matrix_carries_both(tmp_path):
    """The ports' directions fix the pair: a wave launched polarised along x arrives at a port whose first mode
    is polarised along y in that port's second mode; a direction normal to the port is refused."""
    mesh = _circular_guide(tmp_path, 3e-3)
    diagonal = FixedVector(1.0, 1.0, 0.0)
    # Each set-up in a simulation of its own: a simulation runs one model of a kind.
    for directions, arrives in (((diagonal, diagonal), 0), ((FixedVector(1.0, 0.0, 0.0), (0.0, 1.0, 0.0)), 1)):
        sim = Simulation.New("circle", mesh_path=mesh, verbosity_level=Verbosity.WARNING)
        model, port, out = _circular_model(0, directions)
        _run(sim, model)
        s21 = _row(thm.SParametersReport("S21", out, 2), 2)
        assert abs(abs(s21[arrives]) - 1) < 2e-3 and abs(s21[1 - arrives]) < 2e-2, (directions, s21)
        del model, port, out, sim
        gc.collect()
    sim = Simulation.New("circle", mesh_path=mesh, verbosity_level=Verbosity.WARNING)
    model, port, out = _circular_model(0, (FixedVector(0.0, 0.0, 2.0), None))
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    with pytest.raises(RuntimeError, match=r"^WaveguideInputPortCondition 'in': the polarisation direction \(0, 0, 2\) "
                                           r"must be finite and not normal to the port"):
        sim.run()
    with pytest.raises(RuntimeError, match=r"^WaveguideOutputPortCondition 'out': the polarization direction must be a "
                                           r"finite non-zero vector, got \(0, 0, 0\)\."):
        thm.WaveguideOutputPortCondition("out", 2 @ Bnd, 0, (0.0, 0.0, 0.0))
    del model, port, out
    del sim
    gc.collect()


# Three conductors in one shield carry three TEM modes of one beta = k: a degenerate set of three.
W3, H3, L3, ROD = 30e-3, 12e-3, 10e-3, 4e-3


def _three_wire_line(tmp_path, h):
    path = tmp_path / f"three{h:g}.msh"
    rods = ", ".join(str(i) for i in (2, 3, 4))
    geo = f"""SetFactory("OpenCASCADE");
Box(1) = {{0, 0, 0, {W3!r}, {H3!r}, {L3!r}}};
Box(2) = {{5e-3, 4e-3, 0, {ROD!r}, {ROD!r}, {L3!r}}};
Box(3) = {{13e-3, 4e-3, 0, {ROD!r}, {ROD!r}, {L3!r}}};
Box(4) = {{21e-3, 4e-3, 0, {ROD!r}, {ROD!r}, {L3!r}}};
BooleanDifference(5) = {{ Volume{{1}}; Delete; }}{{ Volume{{{rods}}}; Delete; }};
e = 1e-6;
Physical Volume(1) = {{5}};
Physical Surface(1) = Surface In BoundingBox{{-1, -1, -e, 1, 1, e}};
Physical Surface(2) = Surface In BoundingBox{{-1, -1, {L3!r} - e, 1, 1, {L3!r} + e}};
walls() = Boundary{{ Volume{{5}}; }};
walls() -= Surface In BoundingBox{{-1, -1, -e, 1, 1, e}};
walls() -= Surface In BoundingBox{{-1, -1, {L3!r} - e, 1, 1, {L3!r} + e}};
Physical Surface(3) = {{walls()}};
Mesh.MeshSizeMin = {h!r};
Mesh.MeshSizeMax = {h!r};
"""
    (tmp_path / "three.geo").write_text(geo)
    subprocess.run(["gmsh", str(tmp_path / "three.geo"), "-3", "-order", "2", "-format", "msh41", "-v", "1", "-o",
                    str(path)], check=True, capture_output=True, timeout=120)
    return str(path)


@pytest.mark.parametrize("h", [3e-3, 2.5e-3])
def test_three_degenerate_tem_modes_keep_their_members_from_port_to_port(tmp_path, capfd, h):
    """The three TEM modes of three rods in a shield share beta = k: each port fixes the set's basis from its
    own cross-section (unstructured, different at both ends), the same way, so each member launched arrives
    whole in its own column (|S21| = 1 with the phase of the line, the others 0) and nothing warns of an
    arbitrary member."""
    mesh = _three_wire_line(tmp_path, h)
    f = 3e9
    k = 2 * math.pi * f / C0
    for mode in (0, 1, 2):
        sim = Simulation.New("three", mesh_path=mesh, verbosity_level=Verbosity.WARNING)
        model = thm.TimeHarmonicMaxwellModel(f, order=2)
        model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ Vol))
        port = thm.WaveguideInputPortCondition("in", 1 @ Bnd, mode)
        out = thm.WaveguideOutputPortCondition("out", 2 @ Bnd, mode)
        model.add_conditions([thm.PerfectElectricConductorCondition("wall", 3 @ Bnd), port, out])
        _run(sim, model)
        assert abs(port.get_propagation_constant() - k) < 1e-9 * k
        s21 = _row(thm.SParametersReport("S21", out, 3), 3)
        s11 = _row(thm.SParametersReport("S11", port, 3), 3)
        others = [m for m in range(3) if m != mode]
        assert abs(abs(s21[mode]) - 1) < 1e-3 and abs(s21[mode] - cmath.exp(-1j * k * L3)) < 5e-3, (h, mode, s21)
        assert numpy.abs(s21[others]).max() < 1e-3, (h, mode, s21)
        assert numpy.abs(s11).max() < 1e-2, (h, mode, s11)
        assert numpy.sum(numpy.abs(s21) ** 2) + numpy.sum(numpy.abs(s11) ** 2) == pytest.approx(1.0, abs=1e-3)
        assert "degenerate" not in capfd.readouterr().out
        del model, port, out, sim
        gc.collect()


@pytest.mark.parametrize("cells", [(3, 3, 2), (2, 2, 4)])
def test_a_matched_line_from_1_hz_to_1_ghz_is_right_or_refused(tmp_path, cells):
    """A TEM channel (plates y = 0 and y = b, magnetic side walls) between matched ports: S21 = exp(−jkL) and
    S11 = 0 at every frequency it solves; below k·h/p = 1e-5, where round-off in the curl-curl system swamps
    the field's gradient part, it is refused naming the port (or the model, whose elements may be the smaller),
    the frequency and the lowest frequency the mesh allows. A model without ports is refused at its solve the same way."""
    side, length = 0.1, 0.05
    sim = Simulation.New("line", mesh_path=hex_box_mesh(tmp_path / "line.mesh", *cells, side, side, length),
                         verbosity_level=Verbosity.WARNING)
    model = thm.TimeHarmonicMaxwellModel(1e9, order=1)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ Vol))
    port = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
    out = thm.WaveguideOutputPortCondition("out", 6 @ Bnd)
    model.add_conditions([thm.PerfectElectricConductorCondition("plates", [2, 4] @ Bnd), port, out])
    _run(sim, model)
    h = min(side / cells[0], side / cells[1], length / cells[2])
    solved = []
    for frequency in (1e9, 1e8, 1e6, 1e5, 1e4, 1e2, 1.0):
        k = 2 * math.pi * frequency / C0
        try:
            model.set_frequency(frequency)
            sim.run()
        except RuntimeError as refusal:
            assert re.match(rf"^(WaveguideInputPortCondition 'in'|TimeHarmonicMaxwellModel '.*'): at {frequency:g} Hz the wavelength is too long "
                            r"against the mesh's elements for a full-wave solve: the smallest k\*h/p is .*, below "
                            r"the limit 1e-05 .* the frequency must be at least (.*) Hz;", str(refusal)), str(refusal)
            lowest = float(re.search(r"at least (\S+) Hz", str(refusal)).group(1))
            assert frequency < lowest < 1e5
            assert k * h < 1e-5 * 1.8
            continue
        solved.append(frequency)
        s21 = complex(thm.SParametersReport("S21", out, 1).evaluate()[0, 0])
        s11 = complex(thm.SParametersReport("S11", port, 1).evaluate()[0, 0])
        assert abs(port.get_propagation_constant() - k) < 1e-4 * k
        assert abs(s21 - cmath.exp(-1j * k * length)) < 1e-6 + 0.05 * (k * length) ** 2, frequency
        assert abs(s11) < 1e-6 + 0.05 * (k * length) ** 2, frequency
    assert solved[:4] == [1e9, 1e8, 1e6, 1e5] and 1.0 not in solved
    # Driven by an incident plane wave only, the model's own solve refuses.
    model.clear_conditions()
    model.add_conditions([thm.PerfectElectricConductorCondition("plates", [2, 4] @ Bnd),
                          thm.RadiationBoundaryCondition("lit", 1 @ Bnd, FixedVector(0, 0, 1), FixedVector(0, 1, 0),
                                                         FixedVector(0, 0, 0)),
                          thm.AbsorbingBoundaryCondition("open", 6 @ Bnd)])
    model.set_frequency(1e6)
    sim.run()
    model.set_frequency(1.0)
    with pytest.raises(RuntimeError, match=r"^TimeHarmonicMaxwellModel '.*': at 1 Hz the wavelength is too long "
                                           r"against the mesh's elements for a full-wave solve"):
        sim.run()
    del model, port, out
    del sim
    gc.collect()


@pytest.mark.parametrize("lead", [20e-3, 40e-3])
def test_higher_modes_from_a_block_near_the_port_are_warned_about(tmp_path, capfd, lead):
    """An off-centre dielectric block excites TE20, evanescent at 12 GHz (decay 111 /m): 20 mm from the block
    the port still sees some 10 % of its field in it and 2 % of the power is lost to the balance: the report
    warns (naming it, suggesting a longer lead) when more than 3 % of the port field lies outside its modes. At
    40 mm it has decayed to under 2 %, the balance holds to 1e-3 and nothing is said."""
    block = 6e-3
    zs = [lead * k / round(lead / 4e-3) for k in range(round(lead / 4e-3))]
    zs += [lead + block * k / 3 for k in range(3)]
    zs += [lead + block + lead * k / round(lead / 4e-3) for k in range(round(lead / 4e-3) + 1)]
    xs = [A * i / 6 for i in range(7)]
    path = hex_lines_mesh(tmp_path / "block.mesh", xs, [0.0, B / 2, B], zs,
                          attribute_of=lambda i, j, k: 2 if i < 2 and lead <= zs[k] < lead + block else 1)
    sim = Simulation.New("block", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = thm.TimeHarmonicMaxwellModel(12e9, order=2)
    model.add_materials([thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ Vol),
                         thm.TimeHarmonicMaxwellGeneralMaterial.Constant("block", 2 @ Vol,
                                                                         relative_electric_permittivity=4.0)])
    port = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
    out = thm.WaveguideOutputPortCondition("out", 6 @ Bnd)
    model.add_conditions([thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd), port, out])
    _run(sim, model)
    capfd.readouterr()
    s11 = complex(thm.SParametersReport("S11", port, 1).evaluate()[0, 0])
    s21 = complex(thm.SParametersReport("S21", out, 1).evaluate()[0, 0])
    printed = capfd.readouterr().out
    warnings = re.findall(r"\[WARNING\] \[SParametersReport '(S11|S21)'\] (\S+) % of the field on the port is not "
                          r"carried by its 1 mode\(s\) at 1.2e\+10 Hz \(more than 3 %\): .* Lengthen the lead", printed)
    balance = abs(s11) ** 2 + abs(s21) ** 2
    if lead < 30e-3:
        assert [w[0] for w in warnings] == ["S11", "S21"], printed
        assert all(float(w[1]) > 3 for w in warnings)
        assert balance < 0.99
    else:
        assert warnings == [], printed
        assert balance == pytest.approx(1.0, abs=1e-3)
    assert abs(s11) > 0.05  # the block reflects
    del model, port, out
    del sim
    gc.collect()


def _tilted_beta(sigma, frequency=10e9):
    """beta of E_y(x) e^{-j beta z} in [0, A] between conducting walls under mu = mu0 (I + 0.5 (x z^T + z x^T)):
    E_y ~ e^{jkx} needs nu_xx beta^2 + 2 nu_xz beta k + nu_zz k^2 = omega^2 eps~ (nu = mu^-1 in x-z), and its two
    roots k must differ by 2 pi / A, so beta^2 = mu_xx omega^2 eps~ - mu_xx^2 / det(mu_xz) (pi / A)^2, with
    eps~ = eps0 - j sigma / omega and Im beta < 0."""
    omega = 2 * math.pi * frequency
    b2 = MU0 * omega ** 2 * (EPS0 - 1j * sigma / omega) - (math.pi / A) ** 2 / 0.75
    beta = cmath.sqrt(b2)
    return -beta if beta.imag > 0 else beta


@pytest.mark.parametrize("cells", [(4, 2, 3), (6, 3, 4)])
def test_a_guide_filled_with_a_tilted_permeability_transmits_its_mode(tmp_path, cells):
    """A permeability tilted in the plane of the guide's axis (mu_xz = 0.5 mu0): the ports solve the quadratic
    mode problem (beta of the transverse resonance), launch the wave travelling in, which the tilt makes differ
    from the one travelling out, and terminate the outgoing one with the normal part of curl E that the tensor
    turns into the port's plane. Lossless: |S21| = 1, S11 = 0 and the phase of the guide's length; lossy: the
    power not reflected nor transmitted is the closed form's absorbed 1 - exp(2 Im(beta) L)."""
    for sigma in (0.0, 0.5):
        sim = _guide(tmp_path, cells, name=f"tilted{sigma:g}")
        model = thm.TimeHarmonicMaxwellModel(10e9, order=2)
        model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant(
            "tilted", 1 @ Vol, FixedMatrix.SymmetricTensor(1.0, 1.0, 1.0, 0.0, 0.5, 0.0), 1.0,
            electric_conductivity=sigma))
        port = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
        out = thm.WaveguideOutputPortCondition("out", 6 @ Bnd, 0)
        model.add_conditions([thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd), port, out])
        _run(sim, model)
        exact = _tilted_beta(sigma)
        beta = port.get_propagation_constant()
        assert abs(beta - exact) < 3e-3 * abs(exact), (cells, sigma, beta, exact)
        s11 = complex(thm.SParametersReport("S11", port, 1).evaluate()[0, 0])
        s21 = complex(thm.SParametersReport("S21", out, 1).evaluate()[0, 0])
        assert abs(s11) < 1e-3, (cells, sigma, s11)
        absorbed = 1.0 - math.exp(2 * exact.imag * L)
        assert abs(s11) ** 2 + abs(s21) ** 2 + absorbed == pytest.approx(1.0, abs=1e-3), (cells, sigma, s21)
        assert abs(s21 - cmath.exp(-1j * exact * L)) < 1e-2, (cells, sigma, s21)
        # The port's own beta: the transmitted wave is its mode over the guide's length.
        assert abs(s21 - cmath.exp(-1j * beta * L)) < 1e-3, (cells, sigma, s21)
        del model, port, out
        del sim
        gc.collect()


@pytest.mark.parametrize("what, material", [
    (None, lambda: thm.TimeHarmonicMaxwellGeneralMaterial.Constant(
        "tilted", 1 @ Vol, FixedMatrix.SymmetricTensor(1.0, 1.0, 1.0, 0.0, 0.5, 0.0), 1.0)),
    ("permittivity", lambda: thm.TimeHarmonicMaxwellGeneralMaterial.Constant(
        "tilted", 1 @ Vol, 1.0, FixedMatrix.SymmetricTensor(1.0, 1.0, 1.0, 0.0, 0.0, 0.5))),
    (None, lambda: thm.TimeHarmonicMaxwellGeneralMaterial.Constant(
        "turned", 1 @ Vol, 1.0, FixedMatrix.SymmetricTensor(2.0, 2.0, 1.0, 0.5, 0.0, 0.0))),
])
def test_a_port_on_a_tilted_tensor_is_refused(tmp_path, what, material):
    """A tensor that couples the port's normal with its plane (mu_xz, eps_yz on a port normal to z) couples the
    transverse and longitudinal fields by terms odd in beta: the port's modes are solved for it. The port terms
    carry a mode without longitudinal field (TE10 under mu_xz, balanced below); the hybrid mode under eps_yz,
    whose longitudinal field they do not carry, is refused naming the material property, the coupling and the
    mode. Tensors turned in the port's plane are accepted (eps_xy on a port normal to z)."""
    sim = _guide(tmp_path)
    model = thm.TimeHarmonicMaxwellModel(10e9, order=2)
    model.add_material(material())
    model.add_conditions([thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd),
                          thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0), thm.WaveguideOutputPortCondition("out", 6 @ Bnd)])
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    if what is None:
        sim.run()
        port, out = model.get_conditions()[1:]
        s11 = complex(thm.SParametersReport("S11", port, 1).evaluate()[0, 0])
        s21 = complex(thm.SParametersReport("S21", out, 1).evaluate()[0, 0])
        assert abs(abs(s11) ** 2 + abs(s21) ** 2 - 1) < 1e-3
        del port, out, model
        del sim
        gc.collect()
        return
    with pytest.raises(RuntimeError, match=rf"^WaveguideInputPortCondition 'in': the {what} of the material behind "
                                           r"the port \(element attribute 1\) couples the port's normal \(-?0, -?0, -1\) "
                                           r"with its plane \(\|M n - \(n.M n\) n\| = 0\.\d+ of the tensor's largest "
                                           r"entry\)"):
        sim.run()
    del model
    del sim
    gc.collect()
