"""Saturating iron in T-Omega on a magnetic circuit: a steel rod in a solenoid closed by a yoke of the same steel.

The transient T-Omega Newton iteration is measured by the change of H to 1e-8 (Omega carries the yoke's
magnetic drop) against the A model, whose energy it bounds from above on every mesh; with eddy currents in
the rod it converges as Newton's iteration does; the time-harmonic T-Omega model converges to 1e-6 within 40
iterations and links more flux than the A model, and a voltage-driven winding's circuit, solved with the field
at each step, converges and balances. The coax and its closed forms are in test_saturating_iron.py, whose
curves and helpers these cases share.
"""
import gc
import math
import os
import subprocess
import pytest
import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol, VolumeIntegralReport
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics import timeharmonicmagnetic as thm
from conftest import tree_calls

from test_saturating_iron import HERE, TABLES


YOKE_GEO = os.path.join(HERE, "..", "..", "examples", "meshes", "rod_solenoid_yoke.geo")


@pytest.fixture(scope="module")
def yoke_meshes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rod_yoke_steel")
    meshes = []
    for name, h, hw in (("coarse", 0.003, 0.004), ("fine", 0.002, 0.003)):
        path = str(folder / f"{name}.msh")
        subprocess.run(["gmsh", YOKE_GEO, "-setnumber", "H", str(h), "-setnumber", "HW", str(hw), "-3", "-format",
                        "msh41", "-v", "1", "-o", path], check=True)
        meshes.append(path)
    return meshes


def solve_yoke(path, formulation, table, drive, cap=25, linear=False):
    """A steel rod in a solenoid (one turn carrying `drive`), the return through a yoke of the same steel:
    at 0.2 A-turns the rod runs at about 0.7 T, at 20 at 1.6 T, with the yoke's drop a part of the circuit."""
    sim = Simulation.New("rod yoke steel", mesh_path=path, verbosity_level=Verbosity.WARNING)
    curve = 1000.0 if linear else TABLES[table]
    model = tdm.TimeDomainMagneticModel(order=1, formulation=formulation)
    model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("rod", "rod" @ Vol, magnetic_permeability=curve),
                         tdm.TimeDomainMagneticGeneralMaterial("gap", "gap" @ Vol),
                         tdm.TimeDomainMagneticGeneralMaterial("winding", "winding" @ Vol),
                         tdm.TimeDomainMagneticGeneralMaterial("yoke", "yoke" @ Vol, magnetic_permeability=curve)])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("outer", "outer" @ Bnd))
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification(
        "winding", "winding" @ Vol, coil.CoilTopologyClosed(0.01375, 0.0, 0.0, 0.0, 1.0, 0.0),
        coil.CoilTypeStranded(1), coil.CoilExcitationCurrent(drive)))
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    runner = ostrel.SteadyRunner(total_iterations=cap)
    sim.initialize()
    count = 0
    while count < cap:
        runner.advance(1)
        count += 1
        if model.is_converged():
            break
    result = {"count": count, "converged": model.is_converged(),
              "energy": VolumeIntegralReport("W", Vol.Everywhere, "Magnetic Energy Density").evaluate(),
              "residuals": sim.get_model_manager().get_residuals()[model.get_model_name()]}
    del runner, coils, model, sim
    gc.collect()
    return result


@pytest.mark.parametrize("table", ["11-point", "200-point"])
@pytest.mark.parametrize("drive", [0.2, 20.0])
def test_a_t_omega_magnetic_circuit_converges_and_is_bounded_by_the_a_model(yoke_meshes, table, drive):
    t_omega = solve_yoke(yoke_meshes[0], tdm.Formulation.TOmega, table, drive)
    residuals = t_omega["residuals"]
    assert t_omega["converged"] and 2 < t_omega["count"] <= 25, residuals
    assert residuals[-1] <= 1e-8 < min(residuals[:-1]), residuals
    a = solve_yoke(yoke_meshes[0], tdm.Formulation.A, table, drive)
    assert a["converged"] and a["count"] <= 25
    # The two formulations bound the stored energy from either side.
    assert a["energy"] < t_omega["energy"] < 1.5 * a["energy"]


@pytest.mark.parametrize("drive", [0.2, 20.0])
def test_the_t_omega_and_the_a_energies_close_in_on_two_meshes(yoke_meshes, drive):
    gaps = []
    for path in yoke_meshes:
        t_omega = solve_yoke(path, tdm.Formulation.TOmega, "200-point", drive)
        a = solve_yoke(path, tdm.Formulation.A, "200-point", drive)
        assert t_omega["converged"] and a["converged"]
        gaps.append(t_omega["energy"] / a["energy"] - 1)
    assert 0 < gaps[1] < 0.9 * gaps[0], gaps


def test_a_linear_t_omega_magnetic_circuit_converges_in_one_iteration(yoke_meshes):
    run = solve_yoke(yoke_meshes[0], tdm.Formulation.TOmega, None, 0.2, cap=5, linear=True)
    assert run["count"] == 1 and run["converged"]


# Newton's iterations per step of 1 ms from rest, and of the three steps after it, by table and drive.
ROD_STEPS = {("11-point", 0.2): (4, 4), ("200-point", 0.2): (5, 5), ("11-point", 20.0): (6, 7),
             ("200-point", 20.0): (7, 8)}


@pytest.mark.parametrize("table, drive", list(ROD_STEPS), ids=[f"{t}-{d}" for t, d in ROD_STEPS])
def test_a_conducting_saturating_rod_in_t_omega_converges_as_newton_does(yoke_meshes, table, drive):
    # With eddy currents in the rod the coupled (Ω, T) system takes the tangent dB/dH in every block, with the
    # history B(H_old), and its step is searched along the co-energy: the Jacobian of the forms it solves,
    # symmetric and positive, so the iteration converges as Newton's does. The tangent in the Ω rows alone
    # made the block system indefinite and diverged at 1.6 T (the change at 2, the stored energy 5e3 times the
    # A model's); the secant permeability in every block converged linearly (28 iterations at 1.6 T).
    # Four time steps of 1 ms, the winding's current switched on at rest.
    sim = Simulation.New("rod yoke eddy", mesh_path=yoke_meshes[0], verbosity_level=Verbosity.WARNING)
    H, Bs = TABLES[table]
    model = tdm.TimeDomainMagneticModel(order=1, formulation=tdm.Formulation.TOmega)
    model.add_materials([
        tdm.TimeDomainMagneticGeneralMaterial("rod", "rod" @ Vol, magnetic_permeability=(H, Bs),
                                              electric_conductivity=2e6),
        tdm.TimeDomainMagneticGeneralMaterial("gap", "gap" @ Vol),
        tdm.TimeDomainMagneticGeneralMaterial("winding", "winding" @ Vol),
        tdm.TimeDomainMagneticGeneralMaterial("yoke", "yoke" @ Vol, magnetic_permeability=(H, Bs))])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("outer", "outer" @ Bnd))
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification(
        "winding", "winding" @ Vol, coil.CoilTopologyClosed(0.01375, 0.0, 0.0, 0.0, 1.0, 0.0),
        coil.CoilTypeStranded(1), coil.CoilExcitationCurrent(drive)))
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    runner = ostrel.UnsteadyRunner(total_time=4e-3, time_step_size=1e-3, total_inner_iterations=25)
    sim.initialize()
    steps, energies, heats, done = [], [], [], 0
    for _ in range(4):
        runner.advance(1)
        residuals = list(sim.get_model_manager().get_residuals()[model.get_model_name()])
        steps.append((model.is_converged(), residuals[done:]))
        done = len(residuals)
        energies.append(VolumeIntegralReport("W", Vol.Everywhere, "Magnetic Energy Density").evaluate())
        heats.append(VolumeIntegralReport("P", Vol.Everywhere, "Ohmic Heating").evaluate())
    del runner, coils, model, sim
    gc.collect()
    first, later = ROD_STEPS[(table, drive)]
    for k, (converged, residuals) in enumerate(steps):
        assert converged and residuals[-1] <= 1e-8, (k, residuals)
        assert len(residuals) <= (first if k == 0 else later), (k, residuals)
        # Newton's tail: each change below a tenth of the one before from the third iteration on.
        assert all(b < 0.1 * a for a, b in zip(residuals[2:], residuals[3:])), (k, residuals)
    # The rod's eddy currents hold its flux back after the winding's step and then die away: the stored energy
    # rises towards the steady field's at every step, the heat falls.
    steady = solve_yoke(yoke_meshes[0], tdm.Formulation.TOmega, table, drive)
    assert steady["converged"]
    assert 0.05 * steady["energy"] < energies[0] < energies[1] < energies[2] < energies[3] < steady["energy"]
    assert heats[0] > heats[1] > heats[2] > heats[3] > 0


def solve_harmonic_yoke(path, formulation, drive, cap=40, circuit=None):
    """`circuit`, (U, R_s): the winding, of copper, driven by U behind R_s instead of the current `drive`."""
    sim = Simulation.New("rod yoke steel harmonic", mesh_path=path, verbosity_level=Verbosity.WARNING)
    H, Bs = TABLES["11-point"]
    model = thm.TimeHarmonicMagneticModel(order=1, frequency=50.0, formulation=formulation)
    eddy = {"has_eddy_currents": False} if formulation == thm.Formulation.TOmega else {}

    def steel_method():
        return thm.MagneticPermeabilityMethodNonlinearIsotropic(H, Bs, thm.NONE)

    model.add_materials([
        thm.TimeHarmonicMagneticGeneralMaterial("rod", "rod" @ Vol, magnetic_permeability=steel_method(), **eddy),
        thm.TimeHarmonicMagneticGeneralMaterial("gap", "gap" @ Vol, **eddy),
        thm.TimeHarmonicMagneticGeneralMaterial("winding", "winding" @ Vol,
                                                electric_conductivity=5.8e7 if circuit else 0.0, **eddy),
        thm.TimeHarmonicMagneticGeneralMaterial("yoke", "yoke" @ Vol, magnetic_permeability=steel_method(),
                                                **eddy)])
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("outer", "outer" @ Bnd))
    if circuit:
        model.get_solver().set_direct_solver(True)
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification(
        "winding", "winding" @ Vol, coil.CoilTopologyClosed(0.01375, 0.0, 0.0, 0.0, 1.0, 0.0),
        coil.CoilTypeStranded(1),
        coil.CoilExcitationVoltage(complex(circuit[0]), circuit[1]) if circuit else coil.CoilExcitationCurrent(drive)))
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    runner = ostrel.SteadyRunner(total_iterations=cap)
    sim.initialize()
    count, currents = 0, []
    while count < cap:
        runner.advance(1)
        count += 1
        currents.append(complex(coil.ExcitationCoilCurrentReport("I", 0).evaluate()))
        if model.is_converged():
            break
    psi = complex(coil.MagneticFluxLinkageReport("psi", 0).evaluate())
    result = {"count": count, "converged": model.is_converged(), "flux": psi.real, "linkage": psi,
              "currents": currents, "resistance": coil.ResistanceReport("R", 0).evaluate(),
              "heat": VolumeIntegralReport("P", Vol.Everywhere, "Ohmic Heating").evaluate(),
              "residuals": sim.get_model_manager().get_residuals()[model.get_model_name()]}
    del runner, coils, model, sim
    gc.collect()
    return result


@pytest.mark.parametrize("drive", [0.2, 20.0])
def test_a_harmonic_t_omega_magnetic_circuit_converges_and_links_more_flux_than_a(yoke_meshes, drive):
    t_omega = solve_harmonic_yoke(yoke_meshes[0], thm.Formulation.TOmega, drive)
    assert t_omega["converged"] and t_omega["count"] <= 40, t_omega["residuals"]
    assert t_omega["residuals"][-1] <= 1e-6
    a = solve_harmonic_yoke(yoke_meshes[0], thm.Formulation.A, drive)
    assert a["converged"]
    # The two formulations bound the winding's flux linkage from either side on one mesh.
    assert a["flux"] < t_omega["flux"] < 1.5 * a["flux"]


def test_a_voltage_driven_harmonic_t_omega_winding_on_saturating_steel_converges_and_balances(yoke_meshes):
    """The winding, of copper, driven by 50 mV at 50 Hz behind 1 mΩ: its circuit is solved with the field at
    each step of the secant permeability, and the steel's saturation moves the current (its final value
    more than a tenth above the first step's). The T-Omega iteration converges to 1e-6
    within 20 steps, each change below the last; then the circuit holds, U = (R_s + R) I + iωΨ to 1e-6,
    the source delivers the winding's heat ½R|I|² (the steel conducts nothing), and the current lies
    below A's on the same winding (T-Omega's inductance from above)."""
    voltage, series = 0.05, 1e-3
    t_omega = solve_harmonic_yoke(yoke_meshes[0], thm.Formulation.TOmega, None, cap=20, circuit=(voltage, series))
    residuals, currents = t_omega["residuals"], t_omega["currents"]
    assert t_omega["converged"] and residuals[-1] <= 1e-6, residuals
    assert all(later < earlier for earlier, later in zip(residuals[1:], residuals[2:])), residuals
    current, R = currents[-1], t_omega["resistance"]
    assert abs(current) > 1.1 * abs(currents[0])
    omega = 2 * math.pi * 50.0
    assert abs((series + R) * current + 1j * omega * t_omega["linkage"] - voltage) < 1e-6 * voltage
    delivered = 0.5 * (voltage * current.conjugate()).real - 0.5 * series * abs(current) ** 2
    assert t_omega["heat"] == pytest.approx(delivered, rel=1e-9)
    assert t_omega["heat"] == pytest.approx(0.5 * R * abs(current) ** 2, rel=1e-9)
    a = solve_harmonic_yoke(yoke_meshes[0], thm.Formulation.A, None, cap=20, circuit=(voltage, series))
    assert a["converged"]
    assert abs(current) < abs(a["currents"][-1]) < 1.6 * abs(current)
