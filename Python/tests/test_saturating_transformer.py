"""A two-winding transformer on a saturating core at no-load: the time-harmonic iteration converges, and the
three averaging methods' fluxes for a magnetising current (so their no-load currents for a voltage) are
those their laws give.

A slice along z (examples/meshes/ring_transformer.geo): the primary wire on the axis (N1 turns carrying
the magnetising current I), the secondary wire off the axis (N2 turns, open: no current) inside a closed
ring core of steel. With the secondary open the field is the primary's own,
B_theta(r) alone, so every circle through the core carries the primary's N1 I: at the amplitude |I| the
core's flux density amplitude on the circle of radius r solves

    nu_m(B) B = N1 |I| / (2 pi r),

with nu_m the averaging method's reluctivity of the amplitude (as documented): NONE the secant H(B)/B,
SIMPLE_AVERAGE 2 W(B) / B^2 with W = integral of H dB from 0, EFFECTIVE_HARMONIC the fundamental of
H(B cos wt) over B. The flux linkage per turn is len (mu0 N1 |I| / (2 pi) (1/4 + ln(r1/a)) + integral of B
over the core) for the primary, with ln(r1/xs) in place of 1/4 + ln(r1/a) for the secondary (the mean of
ln(1/rho) over a disc not holding the axis is its value at the disc's centre); the secondary's open-circuit
voltage is w N2 Psi2, and the no-load current of a primary voltage V is the |I| with w N1 Psi1(|I|) = |V|
(its resistance aside).

Driven by a voltage across the primary, the current is the circuit's unknown: in the knee and in saturation
the iteration converges (in saturation as Newton's method does), the source's 1/2 Re(V I*) is the winding's
heat, and |I| is the closed form's with the winding's resistance in series with w N1 Psi1."""
import bisect
import gc
import math
import os
import subprocess

import pytest

import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol, VolumeIntegralReport
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import timeharmonicmagnetic as thm

HERE = os.path.dirname(os.path.abspath(__file__))
GEO = os.path.join(HERE, "..", "..", "examples", "meshes", "ring_transformer.geo")
MU0 = 1.25663706212e-6
WIRE, XS, R1, R2, LENGTH = 0.001, 0.005, 0.01, 0.014, 0.0005
N1, N2, FREQUENCY = 10, 25, 50.0
OMEGA = 2 * math.pi * FREQUENCY


def steel(h):
    """The coax tests' steel: initial relative permeability 6000, polarisation 1.6 T."""
    return MU0 * h + 1.6 * 2 / math.pi * math.atan(math.pi * 5999 * MU0 * h / 3.2)


H_TABLE = [0, 40, 80, 150, 300, 600, 1200, 3000, 10000, 50000, 2e5]
B_TABLE = [steel(h) for h in H_TABLE]


def _pchip_slopes(x, y):
    """Slopes of the shape-preserving piecewise cubic Hermite interpolation, as the B-H curve has them."""
    h = [x[k + 1] - x[k] for k in range(len(x) - 1)]
    d = [(y[k + 1] - y[k]) / h[k] for k in range(len(x) - 1)]
    slopes = [0.0] * len(x)
    for k in range(1, len(x) - 1):
        wl, wr = 2 * h[k - 1] + h[k], h[k - 1] + 2 * h[k]
        slopes[k] = (wl + wr) / (wl / d[k - 1] + wr / d[k])

    def end(h0, h1, d0, d1):
        s = ((2 * h0 + h1) * d0 - h1 * d1) / (h0 + h1)
        return d0 if s <= 0.0 else s

    slopes[0] = end(h[0], h[1], d[0], d[1])
    slopes[-1] = end(h[-1], h[-2], d[-1], d[-2])
    return slopes


SLOPES = _pchip_slopes(B_TABLE, H_TABLE)


def table_h(b):
    assert 0.0 <= b <= B_TABLE[-1], b
    k = min(max(bisect.bisect_left(B_TABLE, b), 1), len(B_TABLE) - 1)
    b0, b1 = B_TABLE[k - 1], B_TABLE[k]
    w = b1 - b0
    t, s = (b - b0) / w, (b1 - b) / w
    return (H_TABLE[k - 1] * (3 * s * s - 2 * s**3) + H_TABLE[k] * (3 * t * t - 2 * t**3)
            + w * SLOPES[k - 1] * (s * s - s**3) + w * SLOPES[k] * (t**3 - t * t))


def simpson(f, a, b, n=64):
    step = (b - a) / n
    return step / 3 * sum((1 if k in (0, n) else 4 if k % 2 else 2) * f(a + k * step) for k in range(n + 1))


def reluctivity(method, b):
    """The documented effective reluctivity of the amplitude b."""
    if method == "NONE":
        return table_h(b) / b
    if method == "SIMPLE_AVERAGE":
        return 2 * simpson(table_h, 0.0, b) / b**2
    return 4 / (math.pi * b) * simpson(lambda t: table_h(b * math.cos(t)) * math.cos(t), 0.0, math.pi / 2)


def core_b(method, turns_current, r):
    """The amplitude B with nu_m(B) B = N I / (2 pi r), by bisection (nu_m(B) B rises with B)."""
    target, low, high = turns_current / (2 * math.pi * r), 1e-9, 0.999 * B_TABLE[-1]
    for _ in range(40):
        mid = 0.5 * (low + high)
        low, high = (mid, high) if reluctivity(method, mid) * mid < target else (low, mid)
    return 0.5 * (low + high)


def flux_per_turn(method, amps, air_log):
    """The flux linkage per turn of a winding whose air part is ln-weighted by air_log, at |I| = amps."""
    turns_current = N1 * amps
    core = simpson(lambda r: core_b(method, turns_current, r), R1, R2, 8)
    return LENGTH * (MU0 * turns_current / (2 * math.pi) * air_log + core)


def closed_form(method, amps):
    """The primary's flux linkage N1 Psi1 and the secondary's open-circuit |V2| at the current |I| = amps."""
    return (N1 * flux_per_turn(method, amps, 0.25 + math.log(R1 / WIRE)),
            OMEGA * N2 * flux_per_turn(method, amps, math.log(R1 / XS)))


def no_load_current(method, volts):
    """The magnetising current whose flux linkage carries the primary voltage: w N1 Psi1(|I|) = |V|."""
    low, high = 1e-2, 1e3
    for _ in range(30):
        mid = math.sqrt(low * high)
        low, high = (mid, high) if OMEGA * closed_form(method, mid)[0] < volts else (low, mid)
    return math.sqrt(low * high)


@pytest.fixture(scope="module")
def transformer_mesh(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("ring_transformer") / "transformer.msh")
    subprocess.run(["gmsh", GEO, "-setnumber", "hc", "0.0012", "-setnumber", "hw", "0.0008", "-3", "-format", "msh41",
                    "-v", "1", "-o", path], check=True)
    return path


def no_load(path, method, amps, cap=40):
    sim = Simulation.New("transformer", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(order=1, frequency=FREQUENCY)
    Material = thm.TimeHarmonicMagneticGeneralMaterial
    law = thm.MagneticPermeabilityMethodNonlinearIsotropic(H_TABLE, B_TABLE, getattr(thm, method))
    model.add_materials([Material("windings", ["primary", "secondary"] @ Vol, None, 5.8e7),
                         Material("air", "air" @ Vol), Material("steel", "core" @ Vol, magnetic_permeability=law)])
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition(
        "tangential B", ["in", "out", "in2", "out2", "skin"] @ Bnd))
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification(
        "primary", "primary" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd), coil.CoilTypeStranded(N1),
        coil.CoilExcitationCurrent(complex(amps))))
    coils.add_coil_specification(coil.CoilSpecification(
        "secondary", "secondary" @ Vol, coil.CoilTopologyOpen("in2" @ Bnd, "out2" @ Bnd),
        coil.CoilTypeStranded(N2), coil.CoilExcitationCurrent(complex(0.0))))
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    runner = ostrel.SteadyRunner(total_iterations=cap)
    sim.run()
    result = {"converged": model.is_converged(),
              "residuals": list(sim.get_model_manager().get_residuals()[model.get_model_name()]),
              "linkage": abs(coil.MagneticFluxLinkageReport("psi1", 0).evaluate()),
              "secondary": abs(coil.ExcitationCoilVoltageReport("V2", 1).evaluate())}
    del runner, coils, model, sim
    gc.collect()
    return result


# The magnetising current in the knee of the curve (about 1.1 T at the core's mean radius) and in
# saturation (about 1.6 T).
LEVELS = {"nominal": 3.0, "saturated": 30.0}
METHODS = ["NONE", "SIMPLE_AVERAGE", "EFFECTIVE_HARMONIC"]


@pytest.fixture(scope="module")
def no_load_table(transformer_mesh):
    return {(method, level): no_load(transformer_mesh, method, amps)
            for method in METHODS for level, amps in LEVELS.items()}


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("method", METHODS)
def test_the_no_load_iteration_converges_onto_the_methods_law(no_load_table, method, level):
    run = no_load_table[method, level]
    residuals = run["residuals"]
    assert run["converged"], residuals
    assert 2 < len(residuals) <= 40 and residuals[-1] <= 1e-6 < min(residuals[:-1]), residuals
    linkage, secondary = closed_form(method, LEVELS[level])
    # The field is the primary's own: first order on this mesh meets the law within 0.1 %.
    assert run["linkage"] == pytest.approx(linkage, rel=2e-3)
    assert run["secondary"] == pytest.approx(secondary, rel=2e-3)


def test_the_methods_no_load_currents_part_in_saturation_as_their_laws_do(no_load_table):
    linkage = {key: run["linkage"] for key, run in no_load_table.items()}
    # For one current the secant of the peak carries the least flux and the two averages more (the energy
    # average the most), apart by some 15 % in the knee and in saturation.
    for level in LEVELS:
        assert linkage["NONE", level] < linkage["EFFECTIVE_HARMONIC", level] < linkage["SIMPLE_AVERAGE", level]
        assert linkage["SIMPLE_AVERAGE", level] > 1.05 * linkage["NONE", level]
    # So a primary voltage asks the most magnetising current of NONE (the peak of the true current: H at the
    # peak flux), less of EFFECTIVE_HARMONIC (the fundamental of the peaked current) and the least of
    # SIMPLE_AVERAGE: read as the laws' no-load currents at the saturated primary's voltage.
    volts = OMEGA * linkage["NONE", "saturated"]
    currents = {method: no_load_current(method, volts) for method in METHODS}
    # (The flat saturated curve makes the current 20 times as sensitive as the flux.)
    assert currents["NONE"] == pytest.approx(LEVELS["saturated"], rel=2e-2)
    assert currents["NONE"] > currents["EFFECTIVE_HARMONIC"] > currents["SIMPLE_AVERAGE"]
    assert currents["NONE"] > 3 * currents["SIMPLE_AVERAGE"]


def voltage_driven(path, method, volts, cap=40):
    """The primary driven by the phasor voltage `volts` across its winding (no series resistance), the
    secondary open: the current is the circuit's unknown."""
    sim = Simulation.New("transformer", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(order=1, frequency=FREQUENCY)
    Material = thm.TimeHarmonicMagneticGeneralMaterial
    law = thm.MagneticPermeabilityMethodNonlinearIsotropic(H_TABLE, B_TABLE, getattr(thm, method))
    model.add_materials([Material("windings", ["primary", "secondary"] @ Vol, None, 5.8e7),
                         Material("air", "air" @ Vol), Material("steel", "core" @ Vol, magnetic_permeability=law)])
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition(
        "tangential B", ["in", "out", "in2", "out2", "skin"] @ Bnd))
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification(
        "primary", "primary" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd), coil.CoilTypeStranded(N1),
        coil.CoilExcitationVoltage(complex(volts), 0.0)))
    coils.add_coil_specification(coil.CoilSpecification(
        "secondary", "secondary" @ Vol, coil.CoilTopologyOpen("in2" @ Bnd, "out2" @ Bnd),
        coil.CoilTypeStranded(N2), coil.CoilExcitationCurrent(complex(0.0))))
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    runner = ostrel.SteadyRunner(total_iterations=cap)
    sim.run()
    result = {"converged": model.is_converged(),
              "residuals": list(sim.get_model_manager().get_residuals()[model.get_model_name()]),
              "current": coil.ExcitationCoilCurrentReport("I1", 0).evaluate(),
              "terminal": coil.ExcitationCoilVoltageReport("V1", 0).evaluate(),
              "linkage": coil.MagneticFluxLinkageReport("psi1", 0).evaluate(),
              "resistance": coil.ResistanceReport("R1", 0).evaluate(),
              "heat": VolumeIntegralReport("P", Vol.Everywhere, "Ohmic Heating").evaluate()}
    del runner, coils, model, sim
    gc.collect()
    return result


def circuit_current(method, volts, resistance):
    """The closed form's |I| of a primary voltage across the winding's resistance and its flux linkage (in
    phase with the current): (R |I|)^2 + (w N1 Psi1(|I|))^2 = |V|^2."""
    low, high = 1e-2, 1e3
    for _ in range(40):
        mid = math.sqrt(low * high)
        drop = math.hypot(resistance * mid, OMEGA * closed_form(method, mid)[0])
        low, high = (mid, high) if drop < volts else (low, mid)
    return math.sqrt(low * high)


@pytest.mark.parametrize("method", METHODS)
def test_a_voltage_driven_primary_in_the_knee_converges_and_its_source_delivers_the_heat(transformer_mesh, method):
    # The voltage of the knee's magnetising current: the circuit's current moves with the field along each
    # step, so the iteration settles instead of flipping between two states.
    volts = OMEGA * closed_form(method, LEVELS["nominal"])[0]
    run = voltage_driven(transformer_mesh, method, volts)
    residuals = run["residuals"]
    assert run["converged"], residuals
    assert 2 < len(residuals) <= 40 and residuals[-1] <= 1e-6, residuals
    current = run["current"]
    # The source delivers the winding's heat (the core does not conduct) and meets its circuit's row.
    assert 0.5 * (volts * current.conjugate()).real == pytest.approx(run["heat"], rel=5e-5)
    assert abs(volts - (run["resistance"] * current + 1j * OMEGA * run["linkage"])) < 1e-9 * volts
    assert abs(current) == pytest.approx(circuit_current(method, volts, run["resistance"]), rel=3e-3)


@pytest.fixture(scope="module")
def coarser_transformer_mesh(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("ring_transformer_coarser") / "transformer.msh")
    subprocess.run(["gmsh", GEO, "-setnumber", "hc", "0.0016", "-setnumber", "hw", "0.001", "-3", "-format", "msh41",
                    "-v", "1", "-o", path], check=True)
    return path


def transient_voltage_step(path, volts, steps=6, dt=1e-3, cap=25):
    """The transient A model's primary switched onto the voltage `volts` at rest (no series resistance), the
    secondary open: per step the iterations and the figures of the circuit's and the energy's balance."""
    from ostrel.electromagnetics import timedomainmagnetic as tdm
    sim = Simulation.New("transformer in time", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel()
    Material = tdm.TimeDomainMagneticGeneralMaterial
    model.add_materials([
        Material("windings", ["primary", "secondary"] @ Vol, electric_conductivity=5.8e7, has_eddy_currents=False),
        Material("air", "air" @ Vol),
        Material("steel", "core" @ Vol, magnetic_permeability=tdm.MagneticPermeabilityMethodBHCurve(H_TABLE, B_TABLE))])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition(
        "tangential B", ["in", "out", "in2", "out2", "skin"] @ Bnd))
    model.get_solver().set_relative_tolerance(1e-12)
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification(
        "primary", "primary" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd), coil.CoilTypeStranded(N1),
        coil.CoilExcitationVoltage(volts, 0.0)))
    coils.add_coil_specification(coil.CoilSpecification(
        "secondary", "secondary" @ Vol, coil.CoilTopologyOpen("in2" @ Bnd, "out2" @ Bnd),
        coil.CoilTypeStranded(N2), coil.CoilExcitationCurrent(0.0)))
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    runner = ostrel.UnsteadyRunner(total_time=steps * dt, time_step_size=dt, total_inner_iterations=cap)
    sim.initialize()

    def integral(name):
        return VolumeIntegralReport(name, Vol.Everywhere, name).evaluate()

    run = {"iterations": [], "last": [], "converged": [], "circuit": [], "delivered": 0.0, "heat": 0.0, "loss": 0.0}
    stored, linkage, done = integral("Magnetic Energy Density"), 0.0, 0
    for _ in range(steps):
        runner.advance(1)
        residuals = list(sim.get_model_manager().get_residuals()[model.get_model_name()])
        run["iterations"].append(len(residuals) - done)
        run["last"].append(residuals[-1])
        run["converged"].append(model.is_converged())
        done = len(residuals)
        current = coil.ExcitationCoilCurrentReport("I1", 0).evaluate()
        resistance = coil.ResistanceReport("R1", 0).evaluate()
        psi = coil.MagneticFluxLinkageReport("psi1", 0).evaluate()
        # Backward Euler's circuit row: U = R I + (Psi_n - Psi_{n-1}) / dt.
        run["circuit"].append((volts - resistance * current - (psi - linkage) / dt) / volts)
        linkage = psi
        run["delivered"] += dt * volts * current
        run["heat"] += dt * integral("Ohmic Heating")
        run["loss"] += integral("Time Step Energy Loss")
    run["stored"] = integral("Magnetic Energy Density") - stored
    run["current"] = current
    del runner, coils, model, sim
    gc.collect()
    return run


@pytest.mark.parametrize("volts", [0.01, 0.05], ids=["through the knee", "into saturation"])
def test_in_time_a_voltage_driven_primary_converges_and_its_source_delivers_heat_energy_and_the_step_loss(
        transformer_mesh, coarser_transformer_mesh, volts):
    # 0.01 V drives the core through the knee over six steps of 1 ms, 0.05 V into saturation in the first. The
    # energy line search carries the circuit's current with A (plain Newton flipped between two states at
    # 0.05 V, the change at 1.2-1.8 for 40 iterations of every step after the first).
    for path in (transformer_mesh, coarser_transformer_mesh):
        run = transient_voltage_step(path, volts)
        assert all(run["converged"]), run
        assert max(run["iterations"]) <= 25 and max(run["last"]) <= 1e-8, run
        assert max(abs(c) for c in run["circuit"]) < 1e-9, run
        # Over the run the source's energy is the winding's heat, the stored energy's change and the scheme's
        # loss (H(B_n).dB less the change of the energy density, per step), to the Newton tolerance.
        assert run["stored"] > 0 and run["loss"] > 0
        assert run["heat"] + run["stored"] + run["loss"] == pytest.approx(run["delivered"], rel=1e-6), run
    # The core saturates: the current settles to U over the winding's resistance (20 mOhm) within the steps.
    if volts == 0.05:
        assert run["current"] > 150.0, run


@pytest.mark.parametrize("mesh, method", [("fine", "NONE"), ("fine", "EFFECTIVE_HARMONIC"), ("coarser", "NONE"),
                                          ("coarser", "SIMPLE_AVERAGE")])
def test_a_voltage_driven_primary_in_saturation_converges_as_newton_does(transformer_mesh, coarser_transformer_mesh,
                                                                         mesh, method):
    # The voltage of the saturated magnetising current (about 1.6 T in the core, where the tangent is some 60
    # times as stiff as the secant). The current's phase is the circuit's unknown, so the field's phase moves
    # along the iteration: the step must stiffen the amplitude of B and not its phase, or the phase settles
    # by some 2 % an iteration.
    volts = OMEGA * closed_form(method, LEVELS["saturated"])[0]
    run = voltage_driven(transformer_mesh if mesh == "fine" else coarser_transformer_mesh, method, volts)
    residuals = run["residuals"]
    assert run["converged"], residuals
    assert 2 < len(residuals) <= 16 and residuals[-1] <= 1e-6, residuals
    current = run["current"]
    assert 0.5 * (volts * current.conjugate()).real == pytest.approx(run["heat"], rel=1e-6)
    assert abs(volts - (run["resistance"] * current + 1j * OMEGA * run["linkage"])) < 1e-9 * volts
    # The saturated current is some 20 times as sensitive to the flux as the flux: the mesh's 0.1 % in the flux
    # is up to 1.4 % in the current (0.3-0.5 % on the fine mesh).
    assert abs(current) == pytest.approx(circuit_current(method, volts, run["resistance"]),
                                         rel=6e-3 if mesh == "fine" else 2e-2)
