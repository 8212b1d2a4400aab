"""Saturating iron on a B-H curve: the nonlinear magnetic iterations converge to their own tolerance.

A copper wire along z inside a steel ring (the return of a coaxial line, 10 mm < r < 15 mm) carries N·I;
B is held tangential on the outer faces, so the field is the line's own: H(r) = N·I/(2π r) whatever the
material (Ampère), and the flux linkage of the wire has the closed form

    Ψ = ℓ [μ0 N I/(2π) (1/4 + ln(b/a)) + ∫_b^c B(N I/(2π r)) dr]

on the same B-H curve. At 10 A-turns the steel runs at 0.7-0.9 T, at 100 A-turns at 1.5 T, past the knee.
The iterations are counted per curve (an 11-point table and a 200-point smooth one) and drive: the
transient A model's Newton iteration to a relative change of B of 1e-8, the time-harmonic model's
iteration of its effective reluctivity to 1e-6.

The transient T-Omega Newton iteration is measured by the change of H (||δT - ∇δΩ|| / ||H||) to 1e-8 as
well: on the coax, where the coil's field is the answer and Ω stays near zero, against the closed form of
the stored energy, and on a rod in a solenoid closed by a yoke, both of the steel, where Ω carries the
yoke's magnetic drop, against the A model, whose energy it bounds from above on every mesh (those cases
are in test_saturating_iron_yoke.py). The time-harmonic
T-Omega model takes each point's permeability from the law at the present field's amplitude and converges
to 1e-6 within 40 iterations, its flux linkage against the closed form and above the A model's."""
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

HERE = os.path.dirname(os.path.abspath(__file__))
GEO = os.path.join(HERE, "..", "..", "examples", "meshes", "coil_coax.geo")
MU0 = 1.25663706212e-6
A, B, C, LENGTH = 0.001, 0.01, 0.015, 0.002


def steel(h):
    """A saturating steel: initial relative permeability 6000, polarisation 1.6 T."""
    return MU0 * h + 1.6 * 2 / math.pi * math.atan(math.pi * 5999 * MU0 * h / 3.2)


H11 = [0, 40, 80, 150, 300, 600, 1200, 3000, 10000, 50000, 2e5]
H200 = [0.0] + [5.0 * (2e5 / 5.0) ** (k / 198) for k in range(199)]
TABLES = {"11-point": (H11, [steel(h) for h in H11]), "200-point": (H200, [steel(h) for h in H200])}


def closed_form(turns_current):
    n = 4000
    step = (C - B) / n
    steel_part = sum(steel(turns_current / (2 * math.pi * (B + (k + 0.5) * step))) for k in range(n)) * step
    return LENGTH * (MU0 * turns_current / (2 * math.pi) * (0.25 + math.log(B / A)) + steel_part)


def energy_density(h, n=400):
    """w(B(h)) = h·B(h) - ∫_0^h B dh' of the steel."""
    return h * steel(h) - sum(steel((k + 0.5) * h / n) for k in range(n)) * h / n


def closed_form_energy(turns_current, n=1000):
    """The line's stored energy: the wire's and the gap's μ0 H²/2 and the steel's w(B(H)), H = N I/(2π r)."""
    step = (C - B) / n
    steel_part = sum(2 * math.pi * r * energy_density(turns_current / (2 * math.pi * r))
                     for r in (B + (k + 0.5) * step for k in range(n))) * step
    return LENGTH * (MU0 * turns_current ** 2 / (4 * math.pi) * (0.25 + math.log(B / A)) + steel_part)


@pytest.fixture(scope="module")
def coax_meshes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("coax_steel")
    meshes = []
    for name, ha, hb in (("coarse", 0.0005, 0.003), ("fine", 0.00035, 0.002)):
        path = str(folder / f"{name}.msh")
        subprocess.run(["gmsh", GEO, "-setnumber", "shell", str(C), "-setnumber", "ha", str(ha), "-setnumber",
                        "hb", str(hb), "-3", "-format", "msh41", "-v", "1", "-o", path], check=True)
        meshes.append(path)
    return meshes


def coax(path, kind, table, drive, averaging=None, permeability=None):
    sim = Simulation.New("coax steel", mesh_path=path, verbosity_level=Verbosity.WARNING)
    H, Bs = TABLES[table]
    if kind in ("transient", "T-Omega"):
        model = tdm.TimeDomainMagneticModel(
            order=1, formulation=tdm.Formulation.TOmega if kind == "T-Omega" else tdm.Formulation.A)
        curve = permeability if permeability is not None else (H, Bs)
        model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("wire", "wire" @ Vol),
                             tdm.TimeDomainMagneticGeneralMaterial("gap", "gap" @ Vol),
                             tdm.TimeDomainMagneticGeneralMaterial("steel", "shell" @ Vol,
                                                                   magnetic_permeability=curve)])
        model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition(
            "tangential B", ["in", "out", "ends", "shell_skin"] @ Bnd))
    else:
        t_omega = kind == "harmonic T-Omega"
        model = thm.TimeHarmonicMagneticModel(
            order=1, frequency=50.0, formulation=thm.Formulation.TOmega if t_omega else thm.Formulation.A)
        method = thm.MagneticPermeabilityMethodNonlinearIsotropic(H, Bs, averaging or thm.NONE)
        eddy = {"has_eddy_currents": False} if t_omega else {}
        model.add_materials([thm.TimeHarmonicMagneticGeneralMaterial("wire", "wire" @ Vol, **eddy),
                             thm.TimeHarmonicMagneticGeneralMaterial("gap", "gap" @ Vol, **eddy),
                             thm.TimeHarmonicMagneticGeneralMaterial("steel", "shell" @ Vol,
                                                                     magnetic_permeability=method, **eddy)])
        model.add_condition(thm.TangentialMagneticFluxBoundaryCondition(
            "tangential B", ["in", "out", "ends", "shell_skin"] @ Bnd))
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification("wire", "wire" @ Vol,
                                                        coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
                                                        coil.CoilTypeStranded(1), coil.CoilExcitationCurrent(drive)))
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    return sim, model, coils


def solve(path, kind, table, drive, cap, tolerance=None, averaging=None, linear=False):
    """Steady iterations one at a time until the model says it converged: their count, the flux linkage
    and the residuals. Everything of the simulation is released on return."""
    sim, model, coils = coax(path, kind, table, drive, averaging)
    if linear:
        Material = (thm.TimeHarmonicMagneticGeneralMaterial if kind.startswith("harmonic")
                    else tdm.TimeDomainMagneticGeneralMaterial)
        eddy = {"has_eddy_currents": False} if kind == "harmonic T-Omega" else {}
        model.clear_materials()
        model.add_materials([Material("wire", "wire" @ Vol, **eddy), Material("gap", "gap" @ Vol, **eddy),
                             Material("steel", "shell" @ Vol, magnetic_permeability=1000.0, **eddy)])
    if tolerance is not None:
        model.set_nonlinear_tolerance(tolerance)
        assert model.get_nonlinear_tolerance() == tolerance
    runner = ostrel.SteadyRunner(total_iterations=cap)
    sim.initialize()
    count = 0
    while count < cap:
        runner.advance(1)
        count += 1
        if model.is_converged():
            break
    result = {"count": count, "converged": model.is_converged(),
              "residuals": sim.get_model_manager().get_residuals()[model.get_model_name()]}
    if kind == "T-Omega":  # the flux linkage is a report of the A formulations
        result["energy"] = VolumeIntegralReport("W", Vol.Everywhere, "Magnetic Energy Density").evaluate()
    else:
        result["flux"] = complex(coil.MagneticFluxLinkageReport("psi", 0).evaluate()).real
    del runner, coils, model, sim
    gc.collect()
    return result


# (model, tolerance, cap): the transient Newton to 1e-8 within 25, the harmonic iteration to 1e-6 within 40.
PATHS = [("transient", 1e-8, 25), ("harmonic", 1e-6, 40)]


@pytest.mark.parametrize("kind, tolerance, cap", PATHS)
@pytest.mark.parametrize("table", ["11-point", "200-point"])
@pytest.mark.parametrize("drive", [10.0, 100.0])
def test_saturating_iterations_converge_to_their_tolerance_within_the_cap(coax_meshes, kind, tolerance, cap,
                                                                         table, drive):
    run = solve(coax_meshes[0], kind, table, drive, cap, tolerance)
    residuals = run["residuals"]
    assert run["converged"], (kind, table, drive, residuals)
    # Iterations of a nonlinear problem, counted: the last change is the first within the tolerance.
    assert 2 < run["count"] <= cap and residuals[-1] <= tolerance < min(residuals[:-1]), residuals
    # Where it converged to: the closed form on the same curve (the 11-point table interpolates it within
    # 0.3 %, the first-order field is within 0.2 % on this mesh).
    assert run["flux"] == pytest.approx(closed_form(drive), rel=6e-3)


def test_the_transient_and_the_harmonic_model_meet_on_one_curve(coax_meshes):
    fluxes = []
    for kind, tolerance, cap in PATHS:
        run = solve(coax_meshes[0], kind, "11-point", 100.0, cap, 1e-9)
        assert run["converged"]
        fluxes.append(run["flux"])
    # The secant law at the amplitude (no averaging) is the static law: one answer to the solvers' round-off.
    assert fluxes[0] == pytest.approx(fluxes[1], rel=1e-5)


@pytest.mark.parametrize("drive", [10.0, 100.0])
def test_the_flux_linkage_meets_the_closed_form_on_two_meshes(coax_meshes, drive):
    exact = closed_form(drive)
    errors = []
    for path in coax_meshes:
        run = solve(path, "transient", "200-point", drive, 25)
        assert run["converged"]
        errors.append(abs(run["flux"] / exact - 1))
    assert max(errors) < 3e-3, errors


@pytest.mark.parametrize("averaging", ["SIMPLE_AVERAGE", "EFFECTIVE_HARMONIC"])
def test_the_averaged_reluctivities_converge_in_saturation(coax_meshes, averaging):
    run = solve(coax_meshes[0], "harmonic", "11-point", 100.0, 40, averaging=getattr(thm, averaging))
    assert run["converged"] and run["count"] <= 40
    # Both average a curve that saturates over the period: more flux than the peak's secant gives.
    assert run["flux"] > 1.02 * closed_form(100.0)


@pytest.mark.parametrize("kind", ["transient", "T-Omega", "harmonic", "harmonic T-Omega"])
def test_a_linear_steel_converges_in_one_iteration(coax_meshes, kind):
    run = solve(coax_meshes[0], kind, "11-point", 10.0, 5, linear=True)
    assert run["count"] == 1 and run["converged"]


def run_unsteady(path, total_time, inner):
    sim, model, coils = coax(path, "transient", "11-point", 100.0)
    runner = ostrel.UnsteadyRunner(total_time=total_time, time_step_size=1e-3, total_inner_iterations=inner)
    sim.run()
    result = {"converged": model.is_converged(), "tolerance": model.get_nonlinear_tolerance(),
              "residuals": sim.get_model_manager().get_residuals()[model.get_model_name()]}
    del runner, coils, model, sim
    gc.collect()
    return result


def test_the_inner_iterations_of_a_step_are_a_cap(coax_meshes, capfd):
    # Enough inner iterations: every step ends when the Newton iteration converged, well before the cap.
    run = run_unsteady(coax_meshes[0], 2e-3, 25)
    assert run["converged"] and len(run["residuals"]) < 2 * 25
    assert run["residuals"][-1] <= run["tolerance"]
    assert "did not converge" not in capfd.readouterr().out
    # Too few: every step reaches the cap unconverged; one WARNING names the model, the cap, the last change
    # and the tolerance, and one more counts the steps.
    run = run_unsteady(coax_meshes[0], 3e-3, 2)
    assert not run["converged"]
    out = capfd.readouterr().out
    assert out.count("did not converge") == 1, out
    assert ("Time-Domain Magnetic: the nonlinear iteration did not converge in step 1 (t = 0.001 s) within the "
            "cap of 2 iterations: the last relative change") in out
    assert "is above the model's nonlinear tolerance 1.000e-08" in out
    assert "3 steps of this run reached the cap of 2 inner iterations" in out


@pytest.mark.parametrize(
    "H, B, entry",
    [
        ([0.0], [1.0], "The B-H curve has 1 point (H = [0] A/m, B = [1] T)"),
        ([0.0, 0.0, 10.0], [0.0, 1.0, 2.0], "The B-H curve's H value 1 (0 A/m) does not exceed value 0 (0 A/m)"),
        ([0.0, float("nan"), 10.0], [0.0, 1.0, 2.0], "H sample 1 is nan"),
        ([0.0, 100.0, 1e4], [0.0, 1.0, 1.001], "last segment (to H = 10000 A/m, B = 1.001 T) rises with dB/dH"),
        ([0.0, 1e6, 2e6], [0.0, 1.0, 2.0], "has B/H = 1e-06 H/m, below the vacuum permeability"),
    ],
)
def test_a_refused_curve_names_the_material_and_the_offending_entry(simulation, H, B, entry):
    with pytest.raises(RuntimeError) as refused:
        tdm.TimeDomainMagneticGeneralMaterial("steel 1010", 1 @ Vol, magnetic_permeability=(H, B))
    assert str(refused.value).startswith("TimeDomainMagneticGeneralMaterial 'steel 1010': ")
    assert entry in str(refused.value)
    # The method alone names the entry.
    with pytest.raises(RuntimeError, match=None) as alone:
        thm.MagneticPermeabilityMethodNonlinearIsotropic(H, B)
    assert entry in str(alone.value)


# ---- T-Omega --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("table", ["11-point", "200-point"])
@pytest.mark.parametrize("drive", [10.0, 100.0])
def test_the_t_omega_newton_iteration_converges_in_the_change_of_h(coax_meshes, table, drive):
    run = solve(coax_meshes[0], "T-Omega", table, drive, 25, 1e-8)
    residuals = run["residuals"]
    assert run["converged"], (table, drive, residuals)
    # The first change is that of H, which the coil's field already nearly is (not 1, the change of Ω
    # against an Ω of about zero).
    assert residuals[0] < 0.05 and residuals[-1] <= 1e-8 < min(residuals[:-1]), residuals
    assert 2 < run["count"] <= 25
    assert run["energy"] == pytest.approx(closed_form_energy(drive), rel=1.5e-2)


@pytest.mark.parametrize("drive", [10.0, 100.0])
def test_the_t_omega_energy_meets_the_closed_form_on_two_meshes(coax_meshes, drive):
    exact = closed_form_energy(drive)
    errors = []
    for path in coax_meshes:
        run = solve(path, "T-Omega", "200-point", drive, 25)
        assert run["converged"]
        errors.append(run["energy"] / exact - 1)
    # From above (the field of T-Omega is too stiff) and closer on the finer mesh.
    assert 0 < errors[1] < errors[0] < 1.5e-2, errors


def run_steady(path, kind, cap):
    sim, model, coils = coax(path, kind, "11-point", 100.0)
    runner = ostrel.SteadyRunner(total_iterations=cap)
    sim.run()
    result = {"converged": model.is_converged(), "tolerance": model.get_nonlinear_tolerance(),
              "residuals": list(sim.get_model_manager().get_residuals()[model.get_model_name()])}
    # A second run of the finished runner does nothing, converged or not.
    sim.run()
    result["after"] = len(sim.get_model_manager().get_residuals()[model.get_model_name()])
    del runner, coils, model, sim
    gc.collect()
    return result


@pytest.mark.parametrize("kind, name, cap", [("transient", "Time-Domain Magnetic", 25),
                                             ("harmonic", "Time-Harmonic Magnetic", 40)])
def test_the_steady_runners_iterations_are_a_cap(coax_meshes, capfd, kind, name, cap):
    # Enough iterations: the run ends when the model converged, well before the cap, without a WARNING.
    run = run_steady(coax_meshes[0], kind, cap)
    assert run["converged"] and 2 < len(run["residuals"]) < cap
    assert run["residuals"][-1] <= run["tolerance"] < min(run["residuals"][:-1])
    assert run["after"] == len(run["residuals"])
    out = capfd.readouterr().out
    assert "did not converge" not in out
    assert "its models converged in" in out
    # Too few: the cap ends the run unconverged, and one WARNING names the model, the cap, the last change and
    # the tolerance.
    run = run_steady(coax_meshes[0], kind, 2)
    assert not run["converged"] and len(run["residuals"]) == 2
    out = capfd.readouterr().out
    assert out.count("did not converge") == 1, out
    assert (f"{name}: the nonlinear iteration did not converge within the cap of 2 iterations: the last "
            f"relative change {run['residuals'][-1]:.3e} is above the model's nonlinear tolerance "
            f"{run['tolerance']:.3e}") in out


@pytest.mark.parametrize("kind, tolerance, cap, job", [("transient", 1e-8, 25, "RanksAms::pcg"),
                                                       ("harmonic", 1e-6, 40, "RanksAms::pcg")])
def test_the_iterations_on_worker_ranks_are_those_in_this_process(coax_meshes, capfd, monkeypatch, kind, tolerance,
                                                                  cap, job):
    # The solves of every iteration in this process, then on two MPI worker ranks (the AMS-preconditioned
    # conjugate gradients there): the same iterations, the same changes and the same flux linkage to the
    # linear solves' round-off.
    runs = []
    for ranks in ("0", "2"):
        monkeypatch.setenv("OSTREL_HYPRE_RANKS", ranks)
        before = tree_calls(capfd, job)
        runs.append(solve(coax_meshes[0], kind, "11-point", 100.0, cap, tolerance))
        runs[-1]["jobs"] = tree_calls(capfd, job) - before
    here, on_ranks = runs
    assert here["jobs"] == 0 and on_ranks["jobs"] > 0, (here["jobs"], on_ranks["jobs"])
    assert here["converged"] and on_ranks["converged"]
    assert here["count"] == on_ranks["count"]
    assert on_ranks["flux"] == pytest.approx(here["flux"], rel=1e-9)
    # The changes of B, each to the round-off its linear solve leaves.
    assert on_ranks["residuals"] == pytest.approx(here["residuals"], rel=1e-4, abs=1e-8)


# ---- time-harmonic T-Omega --------------------------------------------------------------------------------

@pytest.mark.parametrize("table", ["11-point", "200-point"])
@pytest.mark.parametrize("drive", [10.0, 100.0])
def test_the_harmonic_t_omega_iteration_converges_in_the_change_of_h(coax_meshes, table, drive):
    # The permeability of each point is the law's b/h at the present field's amplitude; the fixed point's
    # step is stretched as far as the co-energy falls along it.
    run = solve(coax_meshes[0], "harmonic T-Omega", table, drive, 40, 1e-6)
    residuals = run["residuals"]
    assert run["converged"] and run["count"] <= 40, residuals
    assert residuals[-1] <= 1e-6 < min(residuals[:-1]), residuals
    # The closed form on the same curve, within the first-order T-Omega field's 1.3 % on this mesh.
    assert run["flux"] == pytest.approx(closed_form(drive), rel=2e-2)


