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
from ostrel.electromagnetics import timedomainmaxwell as tdm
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
    the frequency and the lowest frequency the mesh allows, at which the line then solves. A model without ports is refused at its solve the same way."""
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
            # The lowest frequency given is one the whole mesh allows, its ports and its volume.
            model.set_frequency(lowest * 1.01)
            sim.run()
            s21 = complex(thm.SParametersReport("S21", out, 1).evaluate()[0, 0])
            assert abs(s21 - cmath.exp(-2j * math.pi * lowest * 1.01 / C0 * length)) < 1e-6, (lowest, s21)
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


@pytest.mark.parametrize("cells", [(6, 2, 3), (8, 2, 4)])
def test_a_propagating_mode_the_port_does_not_terminate_is_warned_about_even_when_reported(tmp_path, capfd, cells):
    """At 15 GHz TE10 and TE20 propagate in WR-90. Launched in TE20 and terminated in TE20, the wave crosses the
    guide whole (|S21| = 1 in entry 1 with the phase of its beta, 0 in TE10) and nothing is said. Terminated in
    TE10 instead, the output port reflects TE20: the report's entry for it is no wave leaving the port (the
    power balance fails), and the report warns although it reports that mode, naming it."""
    frequency = 15e9
    k = 2 * math.pi * frequency / C0
    beta20 = math.sqrt(k * k - (2 * math.pi / A) ** 2)
    for out_mode in (1, 0):
        name = f"two{out_mode}"
        sim = _guide(tmp_path, cells, name=name)
        model, port, out = _model(frequency, out_mode=out_mode)
        model.clear_conditions()
        port = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 1)
        model.add_conditions([thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd), port, out])
        _run(sim, model)
        assert abs(port.get_propagation_constant() - beta20) < 4e-3 * beta20
        capfd.readouterr()
        s11 = _row(thm.SParametersReport("S11", port, 2), 2)
        s21 = _row(thm.SParametersReport("S21", out, 2), 2)
        printed = capfd.readouterr().out
        balance = numpy.sum(numpy.abs(s11) ** 2) + numpy.sum(numpy.abs(s21) ** 2)
        if out_mode == 1:
            assert printed == "", printed
            assert abs(s21[1] - cmath.exp(-1j * port.get_propagation_constant() * L)) < 1e-3, s21
            assert abs(s21[0]) < 1e-6 and numpy.abs(s11).max() < 1e-3, (s11, s21)
            assert balance == pytest.approx(1.0, abs=1e-3)
        else:
            assert re.fullmatch(r"\[WARNING\] \[SParametersReport 'S21'\] 100 % of the field on the port is not "
                                r"carried by its 1 mode\(s\) at 1.5e\+10 Hz \(more than 3 %\): .*; reported "
                                r"mode\(s\) 1 among them, which the port, terminating mode 0, reflects: .* Lengthen "
                                r"the lead .*\n", printed), printed
            assert abs(balance - 1) > 0.1
        del model, port, out
        del sim
        gc.collect()


def _resonance_beta(t_xx, t_zz, t_xz, partner, width, frequency=10e9):
    """beta of a guide's transverse resonance under a tensor tilted in the plane of its axis z and of the axis x
    along which the field varies between two walls a width apart: E_y(x) between conducting walls under mu
    (partner eps~ = eps0 - j sigma / omega), or its dual H_x(x) between magnetic walls under eps~ (partner mu).
    With the field ~ e^{jkx} the medium needs t^-1_xx beta^2 + 2 t^-1_xz beta k + t^-1_zz k^2 = omega^2 partner,
    whose two roots k must differ by 2 pi / width: beta^2 = t_xx omega^2 partner - t_xx^2 / det(t) (pi / width)^2,
    Im beta < 0."""
    omega = 2 * math.pi * frequency
    b2 = t_xx * omega ** 2 * partner - t_xx ** 2 / (t_xx * t_zz - t_xz ** 2) * (math.pi / width) ** 2
    beta = cmath.sqrt(b2)
    return -beta if beta.imag > 0 else beta


def _balance(port, out, exact, beta, case):
    """|S11| small and the power not reflected nor transmitted the closed form's absorbed 1 - exp(2 Im(beta) L);
    the transmitted wave is the port's mode over the guide's length."""
    s11 = complex(thm.SParametersReport("S11", port, 1).evaluate()[0, 0])
    s21 = complex(thm.SParametersReport("S21", out, 1).evaluate()[0, 0])
    assert abs(s11) < 1e-3, (case, s11)
    absorbed = 1.0 - math.exp(2 * exact.imag * L)
    assert abs(s11) ** 2 + abs(s21) ** 2 + absorbed == pytest.approx(1.0, abs=1e-3), (case, s21)
    assert abs(s21 - cmath.exp(-1j * exact * L)) < 1e-2, (case, s21)
    assert abs(s21 - cmath.exp(-1j * beta * L)) < 1e-3, (case, s21)


@pytest.mark.parametrize("cells", [(4, 2, 3), (6, 3, 4)])
def test_a_guide_filled_with_a_tilted_permeability_transmits_its_mode(tmp_path, cells):
    """A permeability tilted in the plane of the guide's axis (mu_xz = 0.5 mu0): the ports solve the quadratic
    mode problem (beta of the transverse resonance), launch the wave travelling in, which the tilt makes differ
    from the one travelling out, and terminate the outgoing one with the normal part of curl E that the tensor
    turns into the port's plane. Lossless: |S21| = 1, S11 = 0 and the phase of the guide's length; lossy: the
    power not reflected nor transmitted is the closed form's absorbed 1 - exp(2 Im(beta) L). The third case,
    mu = mu0 [[2, 0.5], [0.5, 1.5]] in x-z of an empty WR-90 at 10 GHz, has beta = 245.72 rad/m (a port that
    dropped nu_xz would give 235.26)."""
    omega = 2 * math.pi * 10e9
    for mu, sigma in (((1.0, 1.0, 0.5), 0.0), ((1.0, 1.0, 0.5), 0.5), ((2.0, 1.5, 0.5), 0.0)):
        sim = _guide(tmp_path, cells, name=f"tilted{mu[0]:g}_{sigma:g}")
        model = thm.TimeHarmonicMaxwellModel(10e9, order=2)
        model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant(
            "tilted", 1 @ Vol, FixedMatrix.SymmetricTensor(mu[0], 1.0, mu[1], 0.0, mu[2], 0.0), 1.0,
            electric_conductivity=sigma))
        port = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
        out = thm.WaveguideOutputPortCondition("out", 6 @ Bnd, 0)
        model.add_conditions([thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd), port, out])
        _run(sim, model)
        exact = _resonance_beta(mu[0] * MU0, mu[1] * MU0, mu[2] * MU0, EPS0 - 1j * sigma / omega, A)
        if mu[0] == 2.0:
            assert exact.real == pytest.approx(245.72, abs=0.01)
        beta = port.get_propagation_constant()
        assert abs(beta - exact) < 3e-3 * abs(exact), (cells, mu, sigma, beta, exact)
        _balance(port, out, exact, beta, (cells, mu, sigma))
        del model, port, out
        del sim
        gc.collect()


@pytest.mark.parametrize("cells", [(2, 4, 3), (3, 6, 4)])
def test_a_guide_filled_with_a_tilted_permittivity_transmits_its_hybrid_mode(tmp_path, capfd, cells):
    """The dual of the tilted permeability: eps = eps0 (I + 0.5 (y z^T + z y^T)) between magnetic walls (no
    conductor), the broad side A along y, keeps H_x(y), whose electric field has a longitudinal part. The local
    port terms do not carry its magnetic trace; the ports add the rest of it as much as the field holds of the
    mode, and launch the incoming wave with its own trace. Lossless and lossy (the conductivity makes eps~_yy
    and eps~_zz complex, not eps_yz): beta of the transverse resonance, S11 = 0, the power balance with the
    absorbed power, and the incident wave counted as carried by the port (no warning)."""
    omega = 2 * math.pi * 10e9
    for sigma in (0.0, 0.5):
        name = f"eps{sigma:g}"
        sim = Simulation.New(name, mesh_path=hex_box_mesh(tmp_path / f"{name}.mesh", *cells, B, A, L),
                             verbosity_level=Verbosity.WARNING)
        model = thm.TimeHarmonicMaxwellModel(10e9, order=2)
        model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant(
            "tilted", 1 @ Vol, 1.0, FixedMatrix.SymmetricTensor(1.0, 1.0, 1.0, 0.0, 0.0, 0.5),
            electric_conductivity=sigma))
        port = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
        out = thm.WaveguideOutputPortCondition("out", 6 @ Bnd, 0)
        model.add_conditions([port, out])
        _run(sim, model)
        fill = EPS0 - 1j * sigma / omega
        exact = _resonance_beta(fill, fill, 0.5 * EPS0, MU0, A)
        beta = port.get_propagation_constant()
        assert abs(beta - exact) < 3e-3 * abs(exact), (cells, sigma, beta, exact)
        _balance(port, out, exact, beta, (cells, sigma))
        assert "not carried" not in capfd.readouterr().out
        del model, port, out
        del sim
        gc.collect()


@pytest.mark.parametrize("material", [
    lambda: thm.TimeHarmonicMaxwellGeneralMaterial.Constant(
        "tilted", 1 @ Vol, FixedMatrix.SymmetricTensor(1.0, 1.0, 1.0, 0.0, 0.5, 0.0), 1.0),
    lambda: thm.TimeHarmonicMaxwellGeneralMaterial.Constant(
        "tilted", 1 @ Vol, 1.0, FixedMatrix.SymmetricTensor(1.0, 1.0, 1.0, 0.0, 0.0, 0.5)),
    lambda: thm.TimeHarmonicMaxwellGeneralMaterial.Constant(
        "turned", 1 @ Vol, 1.0, FixedMatrix.SymmetricTensor(2.0, 2.0, 1.0, 0.5, 0.0, 0.0)),
])
def test_ports_on_tilted_and_turned_tensors_in_a_conducting_guide_balance_their_power(tmp_path, material):
    """A tensor that couples the port's normal with its plane (mu_xz, eps_yz on a port normal to z) couples the
    transverse and longitudinal fields by terms odd in beta: the port's modes are solved for it, and the port
    terms carry both the mode without longitudinal field (TE10 under mu_xz) and the hybrid mode under eps_yz
    between conducting walls (before: |S11|^2 + |S21|^2 = 0.906). Tensors turned in the port's plane (eps_xy
    on a port normal to z) keep the local terms. A lossless guide: S11 = 0 and |S21| = 1."""
    sim = _guide(tmp_path)
    model = thm.TimeHarmonicMaxwellModel(10e9, order=2)
    model.add_material(material())
    model.add_conditions([thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd),
                          thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0), thm.WaveguideOutputPortCondition("out", 6 @ Bnd)])
    _run(sim, model)
    port, out = model.get_conditions()[1:]
    s11 = complex(thm.SParametersReport("S11", port, 1).evaluate()[0, 0])
    s21 = complex(thm.SParametersReport("S21", out, 1).evaluate()[0, 0])
    assert abs(s11) < 1e-3, s11
    assert abs(abs(s11) ** 2 + abs(s21) ** 2 - 1) < 1e-3, s21
    del port, out, model
    del sim
    gc.collect()


def _slab_lsm_beta(eps_r, width, height, depth, frequency=10e9):
    """beta of the fundamental LSM mode (TM to x) of a guide [0, width] x [0, height] with a dielectric slab in
    x < depth: psi ~ cos(k1 x) in the slab and cos(k2 (width - x)) beyond, sin(pi y / height); psi and
    (1/eps) d psi/dx continuous at x = depth give (k1/eps_r) tan(k1 depth) + k2 tan(k2 (width - depth)) = 0,
    k1^2 = eps_r k0^2 - (pi/height)^2 - beta^2, k2^2 = k0^2 - (pi/height)^2 - beta^2 (k2 imaginary above the air's
    cut-off: k tan(k s) stays real). Bisection between the air's and the slab's largest beta."""
    k0 = 2 * math.pi * frequency / C0
    ky2 = (math.pi / height) ** 2

    def f(beta):
        k1, k2 = cmath.sqrt(eps_r * k0 ** 2 - ky2 - beta ** 2), cmath.sqrt(k0 ** 2 - ky2 - beta ** 2)
        return ((k1 / eps_r) * cmath.tan(k1 * depth) + k2 * cmath.tan(k2 * (width - depth))).real

    lo, hi = math.sqrt(k0 ** 2 - ky2), math.sqrt(eps_r * k0 ** 2 - ky2) * (1 - 1e-12)
    assert f(lo) * f(hi) < 0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if f(lo) * f(mid) <= 0:
            hi = mid
        else:
            lo = mid
    return 0.5 * (lo + hi)


@pytest.mark.parametrize("cells", [(2, 4, 3), (4, 6, 4)])
def test_a_partially_filled_guide_terminates_its_hybrid_mode(tmp_path, cells):
    """WR-90 with the broad side along y, half filled across its narrow side (eps_r = 2.2 for x < B/2): the
    fundamental mode is LSM, its electric field normal to the slab's face has a longitudinal part that no single
    constant of the local port terms carries (before: |S11| = 0.079 for a uniform guide). The ports add the rest of
    its magnetic trace: beta of the closed form, S11 = 0, |S21| = 1."""
    sim = Simulation.New("slab", mesh_path=hex_box_mesh(tmp_path / "slab.mesh", *cells, B, A, L, split_x=B / 2),
                         verbosity_level=Verbosity.WARNING)
    model = thm.TimeHarmonicMaxwellModel(10e9, order=2)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 2 @ Vol))
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("slab", 1 @ Vol, 1.0, 2.2))
    port = thm.WaveguideInputPortCondition("in", 1 @ Bnd, 0)
    out = thm.WaveguideOutputPortCondition("out", 6 @ Bnd, 0)
    model.add_conditions([thm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd), port, out])
    _run(sim, model)
    exact = _slab_lsm_beta(2.2, B, A, B / 2)
    beta = port.get_propagation_constant()
    assert abs(beta - exact) < 5e-4 * exact, (cells, beta, exact)
    _balance(port, out, complex(exact), beta, cells)
    del model, port, out
    del sim
    gc.collect()


@pytest.mark.parametrize("cls", [thm.WaveguideInputPortCondition, thm.WaveguideOutputPortCondition,
                                 thm.SParametersReport, tdm.WaveguidePortCondition])
def test_the_help_of_the_ports_and_the_s_parameter_report_explains_every_argument(cls):
    """Every argument of every constructor is listed in the Parameters of the class's help with its type and a
    line that says what it does; so is what a port is exact for and when it is refused or warned about."""
    signatures = re.findall(r"__init__\(self: [^,]+, (.*)\) -> None", cls.__init__.__doc__)
    assert signatures, cls.__init__.__doc__
    names = {argument.split(":")[0].strip() for signature in signatures for argument in signature.split(", ")}
    doc = cls.__doc__
    parameters = doc.split("Parameters\n----------\n", 1)[1]
    for name in names:
        described = re.search(rf"^{name} : \S.*\n    \S.{{10,}}", parameters, re.MULTILINE)
        assert described, (cls.__name__, name, doc)
    assert "exact for" in doc or cls is tdm.WaveguidePortCondition, doc
    assert re.search(r"refused|needs a frequency", doc), doc
