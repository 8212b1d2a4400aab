"""The power the coils' sources deliver is the power the model dissipates and stores, for every coil kind
(stranded, solid; open on a bar, closed on a ring above a copper block), excitation (a current, a voltage
behind a series resistance of 0, 1 Ω or one as large as the winding's own, a solid coil's circuit) and
model, each on two meshes:

- at one frequency in A, ½Re(V I*) of the source, less ½R_s|I|² in its series resistance, is the whole
  mesh's "Ohmic Heating", and the coil's own terminals (its voltage report) take ½Re(V_t I*) of it;
- steady (without time steps) in A and T-Omega, U I = R_s I² + heat; in time in A, a voltage step settles to that
  balance, and at every step the winding's heat is R I² of its resistance report, with
  U = (R_s + R) I + dΨ/dt;
- in time in A, over a run, the energy the source delivers, Σ U I Δt, is the heat (the series resistance's
  with it), the change of the stored magnetic energy and backward Euler's own loss, Σ ∫ ½ ΔB·ν ΔB (the
  model's "Time Step Energy Loss"); the loss is what a step of the scheme spends, and it matters: without
  it the balance misses by up to a sixth; on coarse curved (second-order) cells a closed ring's flux linkage
  is 2W/I² and its energy balances within the quadrature of the curved cells;
- in T-Omega the winding's heat at one frequency is ½R|I|² as in A; its flux linkage (∫ B·H_u of the
  source field per ampere, for want of a vector potential), back-EMF, voltage and impedance agree with A's
  within the discretisation, A's reactance from below and T-Omega's from above; at one frequency every coil
  kind and excitation balances as in A, a voltage-driven coil's current found with the field from its
  circuit U = (R_s + R) I + iωΨ, a solid conductor's eddy currents carried by T; in its time steps a
  voltage-driven winding's circuit is a row of the eddy-current solve: U = (R_s + R) I + dΨ/dt at every
  step, its current A's within the discretisation (T-Omega's inductance from above, its current from below),
  and its inductance report the flux linkage of one ampere after the first step from rest; a solid conductor
  carries I J_u and its eddy currents ∇×T, and balances its source's energy as in A: every set-up of the
  table runs in either formulation.
"""
import gc
import math
import os
import subprocess

import pytest

import ostrel
from ostrel import Bnd, Vol, VolumeIntegralReport
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics import timeharmonicmagnetic as thm

SIGMA, FREQUENCY, TURNS, FILL = 5.8e7, 500.0, 10, 0.5
_DATA = os.path.join(os.path.dirname(__file__), "..", "..", "Models", "Electromagnetics")
_BAR = os.path.join(_DATA, "ExcitationCoil", "tests", "data", "bar_box.geo")
_RING = os.path.join(_DATA, "TimeDomainMagnetic", "tests", "data", "ring_coil.geo")


def _gmsh(geo, path, *settings):
    subprocess.run(["gmsh", geo, "-3", "-order", "1", *settings, "-format", "msh41", "-v", "1", "-o", str(path)],
                   check=True, capture_output=True, timeout=120)
    return str(path)


@pytest.fixture(scope="module")
def meshes(tmp_path_factory):
    """Two meshes of each geometry: the bar (volume "bar" in "air", terminals "in" and "out") and the ring
    (volume 1) above a copper block (volume 3) in air (volume 2)."""
    folder = tmp_path_factory.mktemp("balance")
    return {
        "open": [_gmsh(_BAR, folder / f"bar{k}.msh", "-setnumber", "h", h) for k, h in enumerate(("0.02", "0.016"))],
        "closed": [_gmsh(_RING, folder / f"ring{k}.msh", "-setnumber", "L", "0.3", "-setnumber", "h", h, "-setnumber",
                         "g", "0.5", "-setnumber", "H", "0.2", "-setnumber", "c", "0.05", "-setnumber", "d", "0.06")
                   for k, h in enumerate(("0.05", "0.04"))],
    }


def _region(topology, block=SIGMA):
    """The coil's marker, topology, the model's walls and its materials (name, marker, conductivity, eddy)."""
    if topology == "open":
        return ("bar" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd), ["in", "out", "outer"] @ Bnd,
                [("air", "air" @ Vol, 0.0, False)])
    return (1 @ Vol, coil.CoilTopologyClosed(0.06, 0.0, 0.0, 0.0, 1.0, 0.0), 1 @ Bnd,
            [("air", 2 @ Vol, 0.0, False), ("block", 3 @ Vol, block, block > 0)])


def _coil_type(kind, excitation):
    if kind == "stranded":
        return coil.CoilTypeStranded(TURNS, coil.StrandedWireSpecificationFillRatio(FILL))
    solid = coil.CoilTypeSolid()
    solid.drive_method = coil.CoilTypeSolid.Circuit if excitation == "circuit" else coil.CoilTypeSolid.Source
    return solid


def _excitation(excitation, series, harmonic, drive=1.0):
    if excitation == "voltage":
        return coil.CoilExcitationVoltage(complex(drive) if harmonic else drive, series)
    return coil.CoilExcitationCurrent(complex(drive) if harmonic else drive)


def _simulation(path, model, kind, topology, excitation, series, drive, sigma=SIGMA, block=SIGMA):
    sim = ostrel.Simulation.New("balance", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    marker, shape, walls, others = _region(topology, block)
    harmonic = isinstance(model, thm.TimeHarmonicMagneticModel)
    conductor = kind == "solid"
    if harmonic:
        materials = [thm.TimeHarmonicMagneticGeneralMaterial("coil", marker, 1.0, sigma, conductor)]
        materials += [thm.TimeHarmonicMagneticGeneralMaterial(n, m, 1.0, s, e) for n, m, s, e in others]
        model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("walls", walls))
    else:
        materials = [tdm.TimeDomainMagneticGeneralMaterial("coil", marker, electric_conductivity=sigma,
                                                           has_eddy_currents=conductor)]
        materials += [tdm.TimeDomainMagneticGeneralMaterial(n, m, electric_conductivity=s, has_eddy_currents=e)
                      for n, m, s, e in others]
        model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", walls))
    model.add_materials(materials)
    model.get_solver().set_relative_tolerance(1e-12)
    manager = sim.get_model_manager()
    manager.add_model(model)
    coils = coil.ExcitationCoilModel()
    manager.add_model(coils)
    source = _excitation(excitation, series, harmonic, drive)
    coils.add_coil_specification(coil.CoilSpecification("coil", marker, shape, _coil_type(kind, excitation), source))
    return sim, coils, source


def _refused_closed_solid(sim, kind, topology):
    """A solid coil needs terminals: a closed one is refused, naming it. True when it was."""
    if kind != "solid" or topology != "closed":
        return False
    with pytest.raises(RuntimeError, match="solid coil 'coil' is closed"):
        sim.run()
    return True


def _heat(where=Vol.Everywhere):
    return VolumeIntegralReport("P", where, "Ohmic Heating").evaluate()


def _winding_resistance():
    return coil.ResistanceReport("R", 0).evaluate()


# Each kind and excitation, with the series resistances of a voltage drive: 0, 1 Ω and one near the winding's
# own ("winding": the stranded winding's resistance, the solid conductor's 1/G).
CASES = [(kind, topology, "current", None) for kind in ("stranded", "solid") for topology in ("open", "closed")]
CASES += [(kind, topology, "voltage", series) for kind in ("stranded", "solid") for topology in ("open", "closed")
          for series in (0.0, 1.0, "winding")]
CASES += [("solid", topology, "circuit", None) for topology in ("open", "closed")]


def _ids(case):
    kind, topology, excitation, series = case
    return f"{kind}-{topology}-{excitation}" + ("" if series is None else f"-R{series}")


def _series_value(path, kind, topology, series, harmonic):
    """A series resistance comparable to the coil's own: its resistance at 1 A of a current-driven run."""
    if series != "winding" or (kind == "solid" and topology == "closed"):
        return 1.0 if series == "winding" else series
    model = (thm.TimeHarmonicMagneticModel(FREQUENCY, Vol.Everywhere, 1) if harmonic else tdm.TimeDomainMagneticModel())
    sim, coils, _ = _simulation(path, model, kind, topology, "current", None, 1.0)
    if harmonic:
        ostrel.SteadyRunner(1)
        sim.initialize()
    else:
        ostrel.SteadyRunner(1)
        sim.initialize()
    value = _winding_resistance()
    del coils, model, sim
    gc.collect()
    return value


@pytest.mark.parametrize("case", CASES, ids=_ids)
def test_at_one_frequency_in_a_the_sources_deliver_the_heat(meshes, case):
    kind, topology, excitation, series = case
    for path in meshes[topology]:
        resistance = _series_value(path, kind, topology, series, True)
        drive = 1e-3 if excitation == "voltage" else 1.0
        model = thm.TimeHarmonicMagneticModel(FREQUENCY, Vol.Everywhere, 1)
        model.get_solver().set_direct_solver(True)
        sim, coils, source = _simulation(path, model, kind, topology, excitation, resistance, drive)
        ostrel.SteadyRunner(3)
        if _refused_closed_solid(sim, kind, topology):
            del source, coils, model, sim
            gc.collect()
            continue
        sim.run()
        heat = _heat()
        current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
        terminal = coil.ExcitationCoilVoltageReport("V", 0).evaluate()
        assert heat > 0
        # The coil's terminals take the heat.
        assert 0.5 * (terminal * current.conjugate()).real == pytest.approx(heat, rel=1e-6), (path, terminal, current)
        if excitation == "voltage":
            # The source delivers it and the series resistance's share.
            delivered = 0.5 * (drive * current.conjugate()).real - 0.5 * resistance * abs(current) ** 2
            assert delivered == pytest.approx(heat, rel=1e-6), (path, current)
            assert abs(terminal - (drive - resistance * current)) < 1e-9 * drive
        if kind == "stranded":
            # The winding itself conducts: its heat is ½R|I|² of its resistance.
            winding = _heat(_region(topology)[0])
            assert winding == pytest.approx(0.5 * _winding_resistance() * abs(current) ** 2, rel=1e-9)
        del source, coils, model, sim
        gc.collect()


@pytest.mark.parametrize("case", CASES, ids=_ids)
def test_at_one_frequency_in_t_omega_the_sources_deliver_the_heat_and_the_circuits_hold(meshes, case):
    """Every coil kind and excitation in T-Omega at one frequency, on two meshes: ½Re(V I*) of the coil's
    terminals is the whole mesh's "Ohmic Heating", a voltage source delivers it and its series resistance's
    share, its circuit holds, U = (R_s + R) I + iωΨ with R the resistance report and Ψ = ∫ B·H_u, and a
    stranded winding heats ½R|I|². Against A on the same coil: T-Omega's reactance lies above A's, and a
    voltage-driven coil's current closes in on A's with the cells (within 2.5 % behind 1 Ω)."""
    kind, topology, excitation, series = case
    omega = 2 * math.pi * FREQUENCY
    gaps = []
    for path in meshes[topology]:
        resistance = _series_value(path, kind, topology, series, True)
        drive = 1e-3 if excitation == "voltage" else 1.0
        found = {}
        for formulation in (thm.Formulation.TOmega, thm.Formulation.A):
            model = thm.TimeHarmonicMagneticModel(FREQUENCY, Vol.Everywhere, 1, formulation)
            model.get_solver().set_direct_solver(True)
            sim, coils, source = _simulation(path, model, kind, topology, excitation, resistance, drive)
            ostrel.SteadyRunner(3)
            if _refused_closed_solid(sim, kind, topology):
                del source, coils, model, sim
                gc.collect()
                break
            sim.run()
            current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
            terminal = coil.ExcitationCoilVoltageReport("V", 0).evaluate()
            found[formulation] = (current, terminal)
            if formulation == thm.Formulation.TOmega:
                heat = _heat()
                assert heat > 0
                assert 0.5 * (terminal * current.conjugate()).real == pytest.approx(heat, rel=1e-6), path
                R = _winding_resistance()
                psi = coil.MagneticFluxLinkageReport("psi", 0).evaluate()
                if excitation == "voltage":
                    delivered = 0.5 * (drive * current.conjugate()).real - 0.5 * resistance * abs(current) ** 2
                    assert delivered == pytest.approx(heat, rel=1e-6), (path, current)
                    # To the tolerance of the source fields' solves (an open coil's is found on the whole mesh).
                    assert abs((resistance + R) * current + 1j * omega * psi - drive) < 1e-7 * drive, path
                else:
                    assert current == drive
                    assert abs(terminal - (R * drive + 1j * omega * psi)) < 1e-7 * abs(terminal), path
                    # The impedance report's own solve of one ampere: the same voltage.
                    z = coil.MagneticImpedanceReport("Z").evaluate()[0, 0]
                    assert abs(z * drive - terminal) < 1e-7 * abs(terminal), (path, z, terminal)
                if kind == "stranded":
                    winding = _heat(_region(topology)[0])
                    assert winding == pytest.approx(0.5 * R * abs(current) ** 2, rel=1e-9)
            del source, coils, model, sim
            gc.collect()
        if not found:
            continue
        (t, vt), (a, va) = found[thm.Formulation.TOmega], found[thm.Formulation.A]
        # The edge elements of A stiffen the field and the nodes of Ω soften it: T-Omega's reactance is above.
        assert (vt / t).imag > (va / a).imag, (path, found)
        if excitation == "voltage":
            gaps.append(abs(t / a - 1))
    if gaps:
        print(case, gaps)
        assert gaps[1] < gaps[0] < 0.5
        if series == 1.0:
            assert gaps[1] < 0.025


@pytest.mark.parametrize("case", [c for c in CASES if c[2] == "voltage"], ids=_ids)
def test_steady_in_a_a_voltage_drives_the_current_its_circuit_resistance_allows(meshes, case):
    kind, topology, excitation, series = case
    for path in meshes[topology]:
        resistance = _series_value(path, kind, topology, series, False)
        model = tdm.TimeDomainMagneticModel()
        sim, coils, source = _simulation(path, model, kind, topology, excitation, resistance, 1e-3)
        ostrel.SteadyRunner(1)
        if _refused_closed_solid(sim, kind, topology):
            del source, coils, model, sim
            gc.collect()
            continue
        sim.run()
        current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
        heat = _heat()
        assert heat > 0
        assert 1e-3 * current - resistance * current**2 == pytest.approx(heat, rel=1e-6), path
        del source, coils, model, sim
        gc.collect()


@pytest.mark.parametrize("case", [c for c in CASES if c[2] == "voltage"], ids=_ids)
def test_in_time_in_a_a_voltage_step_settles_to_the_resistive_balance(meshes, case):
    kind, topology, excitation, series = case
    path = meshes[topology][0]
    resistance = _series_value(path, kind, topology, series, False)
    model = tdm.TimeDomainMagneticModel()
    sim, coils, source = _simulation(path, model, kind, topology, excitation, resistance, 1e-3)
    # Steps long beside every time constant: backward Euler settles within a few of them.
    runner = ostrel.UnsteadyRunner(total_time=40.0, time_step_size=1.0, total_inner_iterations=2)
    if _refused_closed_solid(sim, kind, topology):
        del runner, source, coils, model, sim
        gc.collect()
        return
    sim.initialize()
    runner.advance(1)
    for _ in range(39):
        runner.advance(1)
        current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
        if kind == "stranded":
            # At every step the winding's heat is R I² and the source's voltage (R_s + R) I + dΨ/dt.
            R = _winding_resistance()
            assert _heat(_region(topology)[0]) == pytest.approx(R * current**2, rel=1e-9)
            emf = coil.BackElectromotiveForceReport("emf", 0).evaluate()
            assert (resistance + R) * current + emf == pytest.approx(1e-3, rel=1e-9)
    heat = _heat()
    assert heat > 0
    assert 1e-3 * current - resistance * current**2 == pytest.approx(heat, rel=1e-6)
    del runner, source, coils, model, sim
    gc.collect()


def _integral(name, where=Vol.Everywhere):
    return VolumeIntegralReport(name, where, name).evaluate()


def _energy_over_a_run(path, kind, topology, excitation, series, formulation=tdm.Formulation.A):
    """(delivered, series, heat, stored, loss) over eight steps of 1 ms from rest; None when the set-up is refused.
    The simulation is released before the figures are returned."""
    resistance = _series_value(path, kind, topology, series, False)
    drive = 1e-3 if excitation == "voltage" else 1.0
    model = tdm.TimeDomainMagneticModel(formulation=formulation)
    sim, coils, source = _simulation(path, model, kind, topology, excitation, resistance, drive)
    dt = 1e-3
    runner = ostrel.UnsteadyRunner(total_time=8 * dt, time_step_size=dt, total_inner_iterations=2)
    try:
        if _refused_closed_solid(sim, kind, topology):
            return None
        sim.initialize()
        stored = _integral("Magnetic Energy Density")
        delivered, series_heat, heat, loss = 0.0, 0.0, 0.0, 0.0
        for _ in range(8):
            runner.advance(1)
            current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
            if excitation == "voltage":
                delivered += dt * drive * current
                series_heat += dt * resistance * current**2
            else:
                delivered += dt * coil.ExcitationCoilVoltageReport("V", 0).evaluate() * current
            heat += dt * _heat()
            loss += _integral("Time Step Energy Loss")
        return delivered, series_heat, heat, _integral("Magnetic Energy Density") - stored, loss
    finally:
        del runner, source, coils, model, sim
        gc.collect()


@pytest.mark.parametrize("case", CASES, ids=_ids)
def test_in_time_in_a_the_source_s_energy_is_the_heat_the_stored_energy_and_the_step_s_loss(meshes, case):
    """Backward Euler's step: tested with (A_n − A_{n−1}), the field equation gives
    I_n (Ψ_n − Ψ_{n−1}) = Δt ∫σ|Ȧ|² + w(B_n) − w(B_{n−1}) + ½ ΔB·ν ΔB, so over N steps
    Σ U_n I_n Δt = Σ (heat_n + R_s I_n²) Δt + W(B_N) − W(B_0) + Σ_n ∫ ½ ΔB_n·ν ΔB_n exactly (to the solver's
    tolerance and the regularisation, far below it). Steps near the coils' L/R, so that the loss is large:
    a current switched on at once loses in its first step all the energy it stores."""
    for path in meshes[case[1]]:
        figures = _energy_over_a_run(path, *case)
        if figures is None:
            continue
        delivered, series_heat, heat, stored, loss = figures
        assert stored > 0 and loss > 0
        assert series_heat + heat + stored + loss == pytest.approx(delivered, rel=1e-6), (path, figures)
        # The coil's terminals take its share; not checked behind 1 Ω on a solid bar of 17 µΩ, where the
        # terminal voltage is a difference of two nearly equal numbers.
        if not (case[0] == "solid" and case[3] == 1.0):
            assert heat + stored + loss == pytest.approx(delivered - series_heat, rel=1e-6), (path, figures)
        # The loss is no rounding: the coil's share misses without it.
        assert loss > 1e-3 * (heat + stored + loss), (path, figures)


# In T-Omega the solid conductor on the bar and the winding above the copper block (a closed solid conductor
# is refused for want of terminals, as in A; a winding in air alone keeps no previous field for its EMF).
TOMEGA_CASES = [c for c in CASES if (c[0], c[1]) in (("solid", "open"), ("stranded", "closed"))]


@pytest.mark.parametrize("case", TOMEGA_CASES, ids=_ids)
def test_in_time_in_t_omega_the_source_s_energy_is_the_heat_the_stored_energy_and_the_step_s_loss(meshes, case):
    """The same balance in the T-Omega formulation: the field equations tested with H_n = T_n + I_n h − ∇Ω_n (and
    a circuit's row with I_n) give Σ U_n I_n Δt = Σ (heat_n + R_s I_n²) Δt + W_N − W_0 + Σ_n ∫ ½ ΔB_n·ν ΔB_n. A
    solid conductor carries I J_u (J_u its current density of one ampere between its terminals) and its eddy
    currents ∇×T, which carry no net current; its voltage is R I + dΨ/dt, Ψ = ∫ B·h. The T rows of a conductor
    carry a regularising mass κ T·w, tested with T_n an energy ∫ κ|T_n|² the step spends: its "Time Step Energy
    Loss" holds it, without which a winding above the copper block misses by 1e-6 of its source's energy."""
    for path in meshes[case[1]]:
        figures = _energy_over_a_run(path, *case, formulation=tdm.Formulation.TOmega)
        if figures is None:
            continue
        delivered, series_heat, heat, stored, loss = figures
        assert stored > 0 and loss > 0 and heat > 0
        assert series_heat + heat + stored + loss == pytest.approx(delivered, rel=1e-6), (path, figures)
        if not (case[0] == "solid" and case[3] == 1.0):
            assert heat + stored + loss == pytest.approx(delivered - series_heat, rel=1e-6), (path, figures)
        assert loss > 1e-3 * (heat + stored + loss), (path, figures)


@pytest.mark.parametrize("excitation,series", [("circuit", None), ("voltage", 0.0), ("voltage", 1e-4)],
                         ids=["current", "voltage-R0", "voltage-R1e-4"])
def test_in_time_in_t_omega_a_solid_conductor_carries_a_s_current_and_heat_within_the_discretisation(
        meshes, excitation, series):
    """The solid bar (17 µΩ) in time steps of T-Omega and of A, on two meshes. In T-Omega at every step: a voltage
    drive's U = (R_s + R) I + dΨ/dt to 1e-9 (R the resistance report's), a current drive's voltage R I + dΨ/dt,
    and the heat at least R I² (the eddy currents add theirs). Against A: driven by a voltage, T-Omega's current
    lies below A's (its inductance from above) and closes in on it with the cells; driven by a current, the heat is
    A's within 2 % at every step and both settle to R I²."""
    gaps = []
    for path in meshes["open"]:
        traces = {}
        for formulation in (tdm.Formulation.A, tdm.Formulation.TOmega):
            drive = 1e-3 if excitation == "voltage" else 1.0
            model = tdm.TimeDomainMagneticModel(formulation=formulation)
            sim, coils, source = _simulation(path, model, "solid", "open", excitation, series, drive)
            runner = ostrel.UnsteadyRunner(total_time=4e-3, time_step_size=1e-3, total_inner_iterations=2)
            sim.initialize()
            trace = []
            for _ in range(4):
                runner.advance(1)
                current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
                R = _winding_resistance()
                heat = _heat()
                assert heat >= R * current**2 * (1 - 1e-9), (path, formulation)
                if formulation == tdm.Formulation.TOmega:
                    emf = coil.BackElectromotiveForceReport("emf", 0).evaluate()
                    if excitation == "voltage":
                        assert (series + R) * current + emf == pytest.approx(drive, rel=1e-9), path
                    else:
                        voltage = coil.ExcitationCoilVoltageReport("V", 0).evaluate()
                        assert voltage == pytest.approx(R * current + emf, rel=1e-9), path
                trace.append((current, heat, R))
            traces[formulation] = trace
            del runner, source, coils, model, sim
            gc.collect()
        a, t = traces[tdm.Formulation.A], traces[tdm.Formulation.TOmega]
        print(path, excitation, series, a, t)
        if excitation == "voltage":
            for (ia, _, _), (it, _, _) in zip(a, t):
                assert 0 < it < ia, path
            gaps.append(max(1 - it / ia for (ia, _, _), (it, _, _) in zip(a, t)))
        else:
            for (_, ha, _), (_, ht, _) in zip(a, t):
                assert ht == pytest.approx(ha, rel=0.02), path
            for _, heat, R in (a[-1], t[-1]):
                assert heat == pytest.approx(R, rel=1e-4), path
    if gaps:
        assert gaps[1] < gaps[0] < 0.35, gaps


@pytest.mark.parametrize("excitation,drives,steps", [("circuit", (1.0, 30.0), 5), ("voltage", (1e-3, 0.1), 8)],
                         ids=["current", "voltage"])
def test_in_time_in_t_omega_a_solid_conductor_in_a_saturating_core_balances_with_the_law_s_step_loss(
        meshes, excitation, drives, steps):
    """The solid bar in a core of a saturating B-H table (not conducting), T-Omega, two meshes, a small and a
    saturating drive (a current, or a voltage whose current the circuit row finds): every step converges, and
    Σ U I Δt is the heat, the change of the table's stored energy and its step loss H(B_n)·ΔB − Δw, to 1e-6. The
    previous step's flux is the law's at the previous field, B(H_old), in the step loss and in the circuit row;
    the saturation shows in the energy per ampere squared."""
    table = ([0.0, 100.0, 1000.0, 1e4, 1e5, 1e6], [0.0, 0.6, 1.3, 1.7, 1.95, 3.2])
    for path in meshes["open"]:
        per_square = []
        for drive in drives:
            sim = ostrel.Simulation.New("core", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
            marker, shape, walls, _ = _region("open")
            model = tdm.TimeDomainMagneticModel(formulation=tdm.Formulation.TOmega)
            iron = tdm.MagneticPermeabilityMethodBHCurve(*table)
            model.add_materials([
                tdm.TimeDomainMagneticGeneralMaterial("bar", marker, electric_conductivity=SIGMA,
                                                      has_eddy_currents=True),
                tdm.TimeDomainMagneticGeneralMaterial("core", "air" @ Vol, magnetic_permeability=iron)])
            model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", walls))
            model.get_solver().set_relative_tolerance(1e-12)
            sim.get_model_manager().add_model(model)
            coils = coil.ExcitationCoilModel()
            sim.get_model_manager().add_model(coils)
            coils.add_coil_specification(coil.CoilSpecification("coil", marker, shape, _coil_type("solid", excitation),
                                                                _excitation(excitation, 0.0, False, drive)))
            dt = 1e-3
            runner = ostrel.UnsteadyRunner(total_time=steps * dt, time_step_size=dt, total_inner_iterations=40)
            sim.initialize()
            stored = _integral("Magnetic Energy Density")
            delivered, heat, loss = 0.0, 0.0, 0.0
            for _ in range(steps):
                runner.advance(1)
                assert model.is_converged(), (path, drive)
                current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
                voltage = drive if excitation == "voltage" else coil.ExcitationCoilVoltageReport("V", 0).evaluate()
                delivered += dt * voltage * current
                heat += dt * _heat()
                loss += _integral("Time Step Energy Loss")
            stored = _integral("Magnetic Energy Density") - stored
            del runner, coils, model, iron, sim
            gc.collect()
            assert stored > 0 and loss > 0, (path, drive)
            assert heat + stored + loss == pytest.approx(delivered, rel=1e-6), (path, drive, heat, stored, loss)
            per_square.append(stored / current**2)
        assert per_square[1] < 0.95 * per_square[0], (path, per_square)


@pytest.mark.parametrize("law", ["table", "tensor"])
def test_in_time_in_a_a_saturating_block_balances_the_source_s_energy_with_its_law_s_step_loss(meshes, law):
    """The ring at 1 A and at 100 kA above a conducting block of a B-H table that saturates: the step's loss is
    H(B_n)·ΔB − (w(B_n) − w(B_{n−1})) of the table's energy density, and the balance holds to the Newton
    tolerance; the saturation shows in the energy per ampere squared. A block of an anisotropic reluctivity
    tensor ν loses ½ ΔB·ν ΔB."""
    table = ([0.0, 100.0, 1000.0, 1e4, 1e5, 1e6], [0.0, 0.6, 1.3, 1.7, 1.95, 3.2])
    mu0 = 4e-7 * math.pi
    for path in meshes["closed"]:
        per_square = []
        for amps in (1.0, 1e5) if law == "table" else (1.0,):
            sim = ostrel.Simulation.New("saturating", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
            model = tdm.TimeDomainMagneticModel()
            if law == "table":
                iron = tdm.MagneticPermeabilityMethodBHCurve(*table)
            else:
                iron = tdm.MagneticPermeabilityMethodLinearAnisotropic(
                    ostrel.FixedMatrix.Orthotropic(1 / (800 * mu0), 1 / (800 * mu0), 1 / (20 * mu0)))
            model.add_materials([
                tdm.TimeDomainMagneticGeneralMaterial("coil", 1 @ Vol, electric_conductivity=SIGMA,
                                                      has_eddy_currents=False),
                tdm.TimeDomainMagneticGeneralMaterial("air", 2 @ Vol),
                tdm.TimeDomainMagneticGeneralMaterial("iron", 3 @ Vol, magnetic_permeability=iron,
                                                      electric_conductivity=1e6, has_eddy_currents=True)])
            model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", 1 @ Bnd))
            model.get_solver().set_relative_tolerance(1e-12)
            sim.get_model_manager().add_model(model)
            coils = coil.ExcitationCoilModel()
            sim.get_model_manager().add_model(coils)
            coils.add_coil_specification(coil.CoilSpecification(
                "coil", 1 @ Vol, _region("closed")[1], _coil_type("stranded", "current"),
                coil.CoilExcitationCurrent(amps)))
            dt = 1e-3
            runner = ostrel.UnsteadyRunner(total_time=8 * dt, time_step_size=dt, total_inner_iterations=30)
            sim.initialize()
            stored = _integral("Magnetic Energy Density")
            delivered, heat, loss = 0.0, 0.0, 0.0
            for _ in range(8):
                runner.advance(1)
                delivered += dt * coil.ExcitationCoilVoltageReport("V", 0).evaluate() * amps
                heat += dt * _heat()
                loss += _integral("Time Step Energy Loss")
            stored = _integral("Magnetic Energy Density") - stored
            del runner, coils, model, iron, sim
            gc.collect()
            assert heat + stored + loss == pytest.approx(delivered, rel=1e-6), (path, amps)
            assert loss > 0.1 * stored, (path, amps)
            per_square.append(stored / amps**2)
        if law == "table":
            assert per_square[1] < 0.99 * per_square[0], path


@pytest.fixture(scope="module")
def curved_rings(tmp_path_factory):
    """The ring above its block on two coarse second-order meshes: one or two cells across the winding, its
    cells curved."""
    folder = tmp_path_factory.mktemp("curved")
    return [_gmsh(_RING, folder / f"curved{h}.msh", "-order", "2", "-setnumber", "L", "0.3", "-setnumber", "h", h,
                  "-setnumber", "g", "0.5", "-setnumber", "H", "0.2", "-setnumber", "c", "0.05", "-setnumber", "d",
                  "0.06") for h in ("0.06", "0.045")]


def test_on_coarse_curved_cells_a_closed_coil_links_the_flux_it_stores_and_balances_its_energy(curved_rings):
    """On curved cells no rule integrates the winding's current exactly: unless the current is orthogonal to
    the gradients on the rule the model loads it with, its divergence drives the vector potential's gradient
    part (held only by the regularisation) and the flux linkage read 1.75 times 2W/I². Here, at 1 A: Ψ is
    2W/I² and the voltage-driven ring balances its energy over a run, within the quadrature of the curved
    cells."""
    for path in curved_rings:
        model = tdm.TimeDomainMagneticModel()
        sim, coils, source = _simulation(path, model, "stranded", "closed", "current", None, 1.0)
        ostrel.SteadyRunner(1)
        sim.run()
        psi = coil.MagneticFluxLinkageReport("psi", 0).evaluate()
        stored = _integral("Magnetic Energy Density")
        del source, coils, model, sim
        gc.collect()
        assert psi == pytest.approx(2 * stored, rel=5e-3), path
        for excitation, series in (("current", None), ("voltage", 1e-3)):
            delivered, series_heat, heat, stored, loss = _energy_over_a_run(path, "stranded", "closed", excitation,
                                                                            series)
            assert series_heat + heat + stored + loss == pytest.approx(delivered, rel=5e-3), (path, excitation)


@pytest.mark.parametrize("eddy", [False, True], ids=["insulated", "eddy-flagged"])
def test_in_time_a_winding_whose_material_has_eddy_currents_heats_as_its_resistance(meshes, eddy):
    """A stranded winding suppresses its eddy currents in the solve; its current density and heat do so too,
    whether or not its material is flagged for eddy currents (flagged, the first step read 48 R I² and the
    later ones less than R I²). Each step: the winding's heat is R I², and the whole run's the unflagged
    one's."""
    path = meshes["closed"][0]
    sim = ostrel.Simulation.New("flagged", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel()
    model.add_materials([
        tdm.TimeDomainMagneticGeneralMaterial("coil", 1 @ Vol, electric_conductivity=SIGMA, has_eddy_currents=eddy),
        tdm.TimeDomainMagneticGeneralMaterial("air", 2 @ Vol),
        tdm.TimeDomainMagneticGeneralMaterial("block", 3 @ Vol, electric_conductivity=SIGMA, has_eddy_currents=True)])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", 1 @ Bnd))
    model.get_solver().set_relative_tolerance(1e-12)
    sim.get_model_manager().add_model(model)
    coils = coil.ExcitationCoilModel()
    sim.get_model_manager().add_model(coils)
    coils.add_coil_specification(coil.CoilSpecification("coil", 1 @ Vol, _region("closed")[1],
                                                        _coil_type("stranded", "current"), coil.CoilExcitationCurrent(1.0)))
    runner = ostrel.UnsteadyRunner(total_time=4e-3, time_step_size=1e-3, total_inner_iterations=2)
    sim.initialize()
    heats = []
    for _ in range(4):
        runner.advance(1)
        heats.append((_heat(1 @ Vol), _winding_resistance(), _heat()))
    del runner, coils, model, sim
    gc.collect()
    for winding, resistance, _ in heats:
        assert winding == pytest.approx(resistance, rel=1e-9)
    # The block's heat decays with its eddy currents.
    assert heats[0][2] > heats[-1][2] > heats[-1][0]


def test_in_t_omega_a_winding_heats_as_in_a_and_its_flux_reports_hold_together(meshes):
    topology = "closed"
    for path in meshes[topology]:
        results = {}
        for formulation in (thm.Formulation.A, thm.Formulation.TOmega):
            model = thm.TimeHarmonicMagneticModel(FREQUENCY, Vol.Everywhere, 1, formulation)
            model.get_solver().set_direct_solver(True)
            sim, coils, source = _simulation(path, model, "stranded", topology, "current", None, 1.0)
            ostrel.SteadyRunner(1)
            sim.run()
            winding = _heat(_region(topology)[0])
            assert winding == pytest.approx(0.5 * _winding_resistance(), rel=1e-9)
            impedance = coil.MagneticImpedanceReport("Z").evaluate()
            psi = coil.MagneticFluxLinkageReport("psi", 0).evaluate()
            emf = coil.BackElectromotiveForceReport("emf", 0).evaluate()
            voltage = coil.ExcitationCoilVoltageReport("V", 0).evaluate()
            results[formulation] = (winding, _heat(), impedance[0, 0], psi, emf, voltage)
            del source, coils, model, sim
            gc.collect()
        a, t = results[thm.Formulation.A], results[thm.Formulation.TOmega]
        print(path, a, t)
        assert t[0] == pytest.approx(a[0], rel=1e-9)
        # The block's eddy losses come on top.
        assert t[1] > t[0] and a[1] > a[0]
        omega = 2 * math.pi * FREQUENCY
        for winding, total, z, psi, emf, voltage in (a, t):
            # One ampere: the flux linkage is the impedance's, the back-EMF iωΨ, the voltage R I + iωΨ.
            assert z.imag == pytest.approx(omega * psi.real, rel=1e-9)
            assert emf == pytest.approx(1j * omega * psi, rel=1e-9)
            assert voltage == pytest.approx(2 * winding + emf, rel=1e-9)
        # The edge elements of A stiffen the field and those of Ω soften it: A's reactance lies below T-Ω's.
        assert a[2].imag < t[2].imag


def test_in_t_omega_the_impedance_approaches_a_s_on_the_same_winding_and_holds_the_heat(tmp_path):
    """A ring winding at 1 A above a copper block on two finer meshes: A's reactance (from below) and T-Ω's
    (from above) close in on each other, the block's loss resistance with them; in T-Ω as in A, ½ Re Z |I|²
    is the whole mesh's heat."""
    gaps = []
    for h in ("0.02", "0.012"):
        path = _gmsh(_RING, tmp_path / f"ring{h}.msh", "-setnumber", "L", "0.3", "-setnumber", "h", h,
                     "-setnumber", "g", "0.3", "-setnumber", "H", "0.1", "-setnumber", "c", "0.05", "-setnumber",
                     "d", "0.06")
        z = {}
        for formulation in (thm.Formulation.A, thm.Formulation.TOmega):
            model = thm.TimeHarmonicMagneticModel(FREQUENCY, Vol.Everywhere, 1, formulation)
            model.get_solver().set_direct_solver(True)
            sim, coils, source = _simulation(path, model, "stranded", "closed", "current", None, 1.0)
            ostrel.SteadyRunner(1)
            sim.run()
            z[formulation] = coil.MagneticImpedanceReport("Z").evaluate()[0, 0]
            assert 0.5 * z[formulation].real == pytest.approx(_heat(), rel=1e-6)
            del source, coils, model, sim
            gc.collect()
        a, t = z[thm.Formulation.A], z[thm.Formulation.TOmega]
        assert a.imag < t.imag
        gaps.append(((t.imag - a.imag) / t.imag, abs(t.real - a.real) / a.real))
    # Reactance within 40 % then 20 %, the gap shrinking with the cells; the loss resistance within 20 %.
    (x0, r0), (x1, r1) = gaps
    assert x0 < 0.4 and x1 < 0.2 and x1 < 0.6 * x0
    assert r0 < 0.2 and r1 < 0.2 and r1 < r0


def test_in_t_omega_two_rings_mutual_impedance_is_reciprocal_and_a_s(tmp_path):
    """Two coaxial ring windings in air at 1 A, on two meshes: T-Ω's impedance matrix is symmetric, its real
    part the windings' own resistances, the mutual reactance within a few per cent of A's and the self
    reactances closing in on A's from above."""
    geo = os.path.join(_DATA, "ExcitationCoil", "tests", "data", "two_rings.geo")
    gaps = []
    for hc in ("0.02", "0.012"):
        path = _gmsh(geo, tmp_path / f"rings{hc}.msh", "-setnumber", "hc", hc)
        z = {}
        for formulation in (thm.Formulation.A, thm.Formulation.TOmega):
            sim = ostrel.Simulation.New("rings", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
            model = thm.TimeHarmonicMagneticModel(FREQUENCY, Vol.Everywhere, 1, formulation)
            model.get_solver().set_direct_solver(True)
            model.add_materials([thm.TimeHarmonicMagneticGeneralMaterial(name, marker @ Vol, 1.0, sigma, False)
                                 for name, marker, sigma in (("ring1", 1, SIGMA), ("air", 2, 0.0), ("ring2", 3, SIGMA))])
            model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("walls", 1 @ Bnd))
            manager = sim.get_model_manager()
            manager.add_model(model)
            coils = coil.ExcitationCoilModel()
            manager.add_model(coils)
            for k, (marker, height) in enumerate(((1, -0.035), (3, 0.035))):
                coils.add_coil_specification(coil.CoilSpecification(
                    f"ring{k + 1}", marker @ Vol, coil.CoilTopologyClosed(0.06, 0.0, height, 0.0, 1.0, height),
                    coil.CoilTypeStranded(TURNS, coil.StrandedWireSpecificationFillRatio(FILL)),
                    coil.CoilExcitationCurrent(1 + 0j)))
            ostrel.SteadyRunner(1)
            sim.run()
            z[formulation] = coil.MagneticImpedanceReport("Z").evaluate().to_numpy()
            resistances = [coil.ResistanceReport("R", k).evaluate() for k in range(2)]
            del coils, model, sim
            gc.collect()
        a, t = z[thm.Formulation.A], z[thm.Formulation.TOmega]
        assert abs(t[0, 1] - t[1, 0]) < 1e-9 * abs(t[0, 1])
        for k in range(2):
            assert t[k, k].real == pytest.approx(resistances[k], rel=1e-9)
        assert abs(t[0, 1].real) < 1e-9 * abs(t[0, 1])
        assert t[0, 1].imag == pytest.approx(a[0, 1].imag, rel=0.05)
        assert a[0, 0].imag < t[0, 0].imag and a[1, 1].imag < t[1, 1].imag
        gaps.append(max((t[k, k].imag - a[k, k].imag) / t[k, k].imag for k in range(2)))
    assert gaps[0] < 0.35 and gaps[1] < 0.2 and gaps[1] < 0.7 * gaps[0]


@pytest.mark.parametrize("direct", [True, False], ids=["direct", "krylov"])
@pytest.mark.parametrize("kind,topology", [("stranded", "closed"), ("solid", "open")])
def test_at_one_frequency_in_t_omega_a_voltage_driven_coil_s_field_is_that_of_its_current_driven_anew(meshes, kind,
                                                                                                      topology,
                                                                                                      direct):
    """The field T-Omega finds with a voltage-driven coil (its current from the circuit, the field the sum of
    the solutions for the given currents and for one ampere, turned by the current's phase) is the field of a
    fresh run driven by that current: the same flux linkage, the same heat in the coil and in the whole mesh
    (the copper block's eddy currents below the ring, the bar's own); with the direct solver (one
    factorisation for every load) and with GMRES (one solve per load)."""
    path = meshes[topology][0]
    found = []
    for excitation in ("voltage", "current"):
        model = thm.TimeHarmonicMagneticModel(FREQUENCY, Vol.Everywhere, 1, thm.Formulation.TOmega)
        model.get_solver().set_direct_solver(direct)
        drive = 1e-3 if excitation == "voltage" else found[0][0]
        sim, coils, source = _simulation(path, model, kind, topology, excitation, 0.0, drive)
        ostrel.SteadyRunner(3)
        sim.run()
        found.append((complex(coil.ExcitationCoilCurrentReport("I", 0).evaluate()),
                      complex(coil.MagneticFluxLinkageReport("psi", 0).evaluate()), _heat(),
                      _heat(_region(topology)[0])))
        del source, coils, model, sim
        gc.collect()
    (current, psi, heat, coil_heat), fresh = found
    assert abs(current.imag) > 0.1 * abs(current)  # a phasor with an inductive phase
    assert fresh[0] == current
    assert abs(fresh[1] - psi) < 1e-7 * abs(psi)
    assert fresh[2] == pytest.approx(heat, rel=1e-7) and fresh[3] == pytest.approx(coil_heat, rel=1e-7)
    assert 0 < coil_heat <= heat


@pytest.mark.parametrize("secondary", ["shorted", "driven"])
def test_at_one_frequency_in_t_omega_two_coupled_circuits_take_the_currents_of_the_impedance_matrix(tmp_path,
                                                                                                  secondary):
    """Two coaxial ring windings in air, the first driven by 1 mV behind 10 mΩ, the second shorted behind 20 mΩ
    or driven by 0.5 A: T-Omega finds the voltage-driven currents with the field (and with the given
    current's field), so that each coil's voltage is Σ_j Z_ij I_j with Z the impedance report (the circuits'
    resistances on its diagonal, its columns solved apart for one ampere each), the sources deliver the heat,
    and a shorted secondary's current opposes the primary's, as in A."""
    geo = os.path.join(_DATA, "ExcitationCoil", "tests", "data", "two_rings.geo")
    path = _gmsh(geo, tmp_path / "rings.msh", "-setnumber", "hc", "0.02")
    drives, series = (1e-3, 0.0), (0.01, 0.02)
    found = {}
    for formulation in (thm.Formulation.TOmega, thm.Formulation.A):
        sim = ostrel.Simulation.New("rings", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
        model = thm.TimeHarmonicMagneticModel(FREQUENCY, Vol.Everywhere, 1, formulation)
        model.get_solver().set_direct_solver(True)
        model.add_materials([thm.TimeHarmonicMagneticGeneralMaterial(name, marker @ Vol, 1.0, sigma, False)
                             for name, marker, sigma in (("ring1", 1, SIGMA), ("air", 2, 0.0), ("ring2", 3, SIGMA))])
        model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("walls", 1 @ Bnd))
        manager = sim.get_model_manager()
        manager.add_model(model)
        coils = coil.ExcitationCoilModel()
        manager.add_model(coils)
        excitations = [coil.CoilExcitationVoltage(complex(drives[0]), series[0]),
                       coil.CoilExcitationVoltage(complex(drives[1]), series[1]) if secondary == "shorted"
                       else coil.CoilExcitationCurrent(0.5 + 0j)]
        for k, (marker, height) in enumerate(((1, -0.035), (3, 0.035))):
            coils.add_coil_specification(coil.CoilSpecification(
                f"ring{k + 1}", marker @ Vol, coil.CoilTopologyClosed(0.06, 0.0, height, 0.0, 1.0, height),
                coil.CoilTypeStranded(TURNS, coil.StrandedWireSpecificationFillRatio(FILL)), excitations[k]))
        ostrel.SteadyRunner(3)
        sim.run()
        currents = [complex(coil.ExcitationCoilCurrentReport("I", k).evaluate()) for k in range(2)]
        found[formulation] = currents
        if formulation == thm.Formulation.TOmega:
            z = coil.MagneticImpedanceReport("Z").evaluate().to_numpy()
            # Each source's voltage: the prescribed one, or the current-driven coil's terminal voltage.
            voltages = [drives[0], drives[1] if secondary == "shorted"
                        else complex(coil.ExcitationCoilVoltageReport("V", 1).evaluate())]
            for i in range(2):
                assert abs(sum(z[i, j] * currents[j] for j in range(2)) - voltages[i]) < 1e-7 * abs(voltages[0]), (
                    i, z, voltages)
            own = [series[0], series[1] if secondary == "shorted" else 0.0]
            delivered = sum(0.5 * (voltages[k] * currents[k].conjugate()).real - 0.5 * own[k] * abs(currents[k]) ** 2
                            for k in range(2))
            assert delivered == pytest.approx(_heat(), rel=1e-6)
            if secondary == "driven":
                assert currents[1] == 0.5
            assert abs(currents[1]) > 0.05 * abs(currents[0])
        del coils, model, sim, excitations
        gc.collect()
    t, a = found[thm.Formulation.TOmega], found[thm.Formulation.A]
    if secondary == "shorted":
        # T-Omega's inductance from above: the primary draws less than in A; in both the secondary's current
        # opposes the primary's flux.
        assert abs(t[0]) < abs(a[0]) < 1.6 * abs(t[0]), (t, a)
        for primary, secondary_current in (t, a):
            assert (secondary_current / primary).real < 0, (t, a)
    else:
        assert abs(t[0] / a[0] - 1) < 0.5, (t, a)


@pytest.mark.parametrize("series", [0.0, 1.0, "winding"])
def test_in_time_in_t_omega_a_voltage_drives_the_winding_through_its_circuit_as_in_a(meshes, series):
    """A voltage-driven ring winding above the copper block, in time steps of T-Omega and of A, on two meshes:
    at every step U = (R_s + R) I + dΨ/dt with Ψ = ∫ B·H_u (its source field per ampere) and the winding's
    heat is R I²; the first step's current lies below A's (T-Omega's inductance from above), the currents
    close in on A's with the cells, and behind 1 Ω, beside which the inductance hardly counts, they are A's
    within 1 %."""
    gaps = []
    for path in meshes["closed"]:
        resistance = _series_value(path, "stranded", "closed", series, False)
        currents = {}
        for formulation in (tdm.Formulation.A, tdm.Formulation.TOmega):
            model = tdm.TimeDomainMagneticModel(formulation=formulation)
            sim, coils, source = _simulation(path, model, "stranded", "closed", "voltage", resistance, 1e-3)
            runner = ostrel.UnsteadyRunner(total_time=4e-3, time_step_size=1e-3, total_inner_iterations=1)
            sim.initialize()
            trace = []
            for _ in range(4):
                runner.advance(1)
                current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
                R = _winding_resistance()
                emf = coil.BackElectromotiveForceReport("emf", 0).evaluate()
                assert (resistance + R) * current + emf == pytest.approx(1e-3, rel=1e-9), (path, formulation)
                assert _heat(_region("closed")[0]) == pytest.approx(R * current**2, rel=1e-9)
                trace.append(current)
            currents[formulation] = trace
            del runner, source, coils, model, sim
            gc.collect()
        a, t = currents[tdm.Formulation.A], currents[tdm.Formulation.TOmega]
        print(path, series, a, t)
        # The first step's current is the inductance's; later the block's eddy currents decay as well.
        assert 0 < t[0] < a[0]
        gaps.append(max(abs(1 - y / x) for x, y in zip(a, t)))
    if series == 1.0:
        assert max(gaps) < 0.01
    else:
        assert gaps[1] < gaps[0] < 0.45


def test_in_time_in_t_omega_the_inductance_is_the_first_steps_flux_linkage_and_closes_in_on_a_s(meshes):
    """The ring winding above the copper block: in each formulation the inductance report (the model's one-step
    operator, eddy currents included) is the flux linkage one ampere gives at the first step from rest, to
    1e-9; T-Omega's lies above A's, the gap shrinking with the cells."""
    gaps = []
    for path in meshes["closed"]:
        inductance = {}
        for formulation in (tdm.Formulation.A, tdm.Formulation.TOmega):
            model = tdm.TimeDomainMagneticModel(formulation=formulation)
            sim, coils, source = _simulation(path, model, "stranded", "closed", "current", None, 1.0)
            runner = ostrel.UnsteadyRunner(total_time=2e-3, time_step_size=1e-3, total_inner_iterations=1)
            sim.initialize()
            before = coil.MagneticInductanceReport("L").evaluate()[0, 0]
            runner.advance(1)
            psi = coil.MagneticFluxLinkageReport("psi", 0).evaluate()
            after = coil.MagneticInductanceReport("L").evaluate()[0, 0]
            assert before == pytest.approx(psi, rel=1e-9) and after == pytest.approx(psi, rel=1e-9), formulation
            inductance[formulation] = after
            del runner, source, coils, model, sim
            gc.collect()
        a, t = inductance[tdm.Formulation.A], inductance[tdm.Formulation.TOmega]
        assert 0 < a < t
        gaps.append(t / a - 1)
    assert gaps[1] < gaps[0] < 1.0


def test_in_time_in_t_omega_two_rings_inductance_matrix_is_symmetric(tmp_path):
    """Two coaxial ring windings in air (no eddy currents: the magnetostatic operator): the inductance matrix
    of T-Omega is symmetric, its self inductances above the mutual one, and each column is the flux linkage
    of a run driving that ring alone at one ampere."""
    geo = os.path.join(_DATA, "ExcitationCoil", "tests", "data", "two_rings.geo")
    path = _gmsh(geo, tmp_path / "rings.msh", "-setnumber", "hc", "0.02")
    matrix, linked = None, []
    for driven in (None, 0, 1):
        sim = ostrel.Simulation.New("rings", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
        model = tdm.TimeDomainMagneticModel(formulation=tdm.Formulation.TOmega)
        model.add_materials([tdm.TimeDomainMagneticGeneralMaterial(name, marker @ Vol, electric_conductivity=sigma,
                                                                   has_eddy_currents=False)
                             for name, marker, sigma in (("ring1", 1, SIGMA), ("air", 2, 0.0), ("ring2", 3, SIGMA))])
        model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", 1 @ Bnd))
        manager = sim.get_model_manager()
        manager.add_model(model)
        coils = coil.ExcitationCoilModel()
        manager.add_model(coils)
        for k, (marker, height) in enumerate(((1, -0.035), (3, 0.035))):
            coils.add_coil_specification(coil.CoilSpecification(
                f"ring{k + 1}", marker @ Vol, coil.CoilTopologyClosed(0.06, 0.0, height, 0.0, 1.0, height),
                coil.CoilTypeStranded(TURNS, coil.StrandedWireSpecificationFillRatio(FILL)),
                coil.CoilExcitationCurrent(1.0 if driven in (None, k) else 0.0)))
        runner = ostrel.UnsteadyRunner(total_time=1e-3, time_step_size=1e-3, total_inner_iterations=1)
        sim.initialize()
        if driven is None:
            matrix = coil.MagneticInductanceReport("L").evaluate().to_numpy()
        else:
            runner.advance(1)
            linked.append([coil.MagneticFluxLinkageReport("psi", j).evaluate() for j in range(2)])
        del runner, coils, model, sim
        gc.collect()
    assert abs(matrix[0, 1] - matrix[1, 0]) < 1e-6 * abs(matrix[0, 1])
    assert matrix[0, 0] > matrix[0, 1] > 0 and matrix[1, 1] > matrix[0, 1]
    for i in range(2):
        for j in range(2):
            assert matrix[i, j] == pytest.approx(linked[i][j], rel=1e-6), (i, j)


@pytest.mark.parametrize("series", [0.0, 1.0, "winding"])
def test_steady_in_t_omega_a_voltage_drives_the_current_its_circuit_resistance_allows(meshes, series):
    """Without time steps a voltage-driven ring winding in T-Omega carries U/(R_s + R) as in A, the source
    delivers the heat, and the field is that current's (its flux linkage above A's, as T-Omega's inductance)."""
    for path in meshes["closed"]:
        resistance = _series_value(path, "stranded", "closed", series, False)
        found = {}
        for formulation in (tdm.Formulation.A, tdm.Formulation.TOmega):
            model = tdm.TimeDomainMagneticModel(formulation=formulation)
            sim, coils, source = _simulation(path, model, "stranded", "closed", "voltage", resistance, 1e-3)
            ostrel.SteadyRunner(1)
            sim.run()
            current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
            assert current == pytest.approx(1e-3 / (resistance + _winding_resistance()), rel=1e-9)
            assert 1e-3 * current - resistance * current**2 == pytest.approx(_heat(), rel=1e-6), path
            found[formulation] = (current, coil.MagneticFluxLinkageReport("psi", 0).evaluate())
            del source, coils, model, sim
            gc.collect()
        a, t = found[tdm.Formulation.A], found[tdm.Formulation.TOmega]
        assert t[0] == pytest.approx(a[0], rel=1e-9)
        assert 0 < a[1] < t[1]


@pytest.mark.parametrize("series", [0.0, 1.0, "winding"])
def test_steady_in_t_omega_a_voltage_drives_a_solid_conductor_as_in_a(meshes, series):
    """Without time steps a voltage-driven solid bar in T-Omega carries U/(R_s + R), R its resistance between the
    terminals, as A's does, and the source delivers the heat and the series resistance's share."""
    for path in meshes["open"]:
        resistance = _series_value(path, "solid", "open", series, False)
        found = {}
        for formulation in (tdm.Formulation.A, tdm.Formulation.TOmega):
            model = tdm.TimeDomainMagneticModel(formulation=formulation)
            sim, coils, source = _simulation(path, model, "solid", "open", "voltage", resistance, 1e-3)
            ostrel.SteadyRunner(1)
            sim.run()
            current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
            assert 1e-3 * current - resistance * current**2 == pytest.approx(_heat(), rel=1e-6), (path, formulation)
            found[formulation] = (current, _winding_resistance())
            del source, coils, model, sim
            gc.collect()
        (a, _), (t, R) = found[tdm.Formulation.A], found[tdm.Formulation.TOmega]
        assert t == pytest.approx(1e-3 / (resistance + R), rel=1e-9), path
        assert t == pytest.approx(a, rel=1e-6), path


def test_in_time_in_t_omega_a_winding_circuit_without_a_conductor_is_refused_naming_the_coil(meshes):
    model = tdm.TimeDomainMagneticModel(formulation=tdm.Formulation.TOmega)
    sim, coils, source = _simulation(meshes["closed"][0], model, "stranded", "closed", "voltage", 1.0, 1e-3, block=0.0)
    runner = ostrel.UnsteadyRunner(total_time=2e-3, time_step_size=1e-3, total_inner_iterations=1)
    with pytest.raises(RuntimeError, match="circuit-coupled coil 'coil' needs a conducting material with eddy "
                                           "currents in the transient magnetic model's T-Ω formulation"):
        sim.run()
    del runner, source, coils, model, sim
    gc.collect()


@pytest.mark.parametrize("resistance", [-1.0, float("nan"), float("inf")])
@pytest.mark.parametrize("kind", ["stranded", "solid"])
def test_a_negative_or_non_finite_series_resistance_is_refused_naming_the_coil(meshes, kind, resistance):
    model = thm.TimeHarmonicMagneticModel(FREQUENCY, Vol.Everywhere, 1)
    sim, coils, source = _simulation(meshes["open"][0], model, kind, "open", "voltage", resistance, 1e-3)
    ostrel.SteadyRunner(1)
    shown = {-1.0: "-1"}.get(resistance, str(resistance))
    with pytest.raises(RuntimeError, match=rf"coil 'coil' has the series resistance {shown} Ω; it must be a finite "
                                           "number of at least 0"):
        sim.run()
    del source, coils, model, sim
    gc.collect()


@pytest.mark.parametrize("harmonic", [True, False], ids=["harmonic", "steady"])
def test_a_winding_without_conductivity_or_series_resistance_is_refused_naming_the_coil(meshes, harmonic):
    model = (thm.TimeHarmonicMagneticModel(FREQUENCY, Vol.Everywhere, 1) if harmonic else tdm.TimeDomainMagneticModel())
    sim, coils, source = _simulation(meshes["open"][0], model, "stranded", "open", "voltage", 0.0, 1e-3, sigma=0.0)
    ostrel.SteadyRunner(1)
    with pytest.raises(RuntimeError, match=r"Coil 'coil': the circuit of the voltage-driven winding has the resistance "
                                           r"0 Ω \(series resistance 0 Ω, winding 0 Ω\); it must be a finite number "
                                           r"above 0"):
        sim.run()
    del source, coils, model, sim
    gc.collect()
