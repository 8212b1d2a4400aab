"""Perfectly matched layers of the time-domain Maxwell model: a pulse leaves a box through planar layers.

    box along x of one square cell across (0.05 m), PEC walls at z = 0, w and PMC walls at y = 0, w, so that
    the TEM wave E_z(x − ct), H_y is exact; planar TimeDomainMaxwellPmlMaterial slabs of 6 cells (p = 3) at
    both ends of a physical region of 12 cells, backed by PEC; an injection on an interior plane launches
    w(t) = exp(−(t − t₀)²/τ²)·cos(2πf(t − t₀)), f = 1 GHz, τ = 0.5 ns, towards +x.

Checks:
1. reflection: E_z at a probe in front of the right slab differs from that of a reference run in a channel
   long enough that nothing returns within the window by ≤ 1e-2 of the peak;
2. energy: ten transit times of the physical region after the launch, the electromagnetic energy in the
   box is ≤ 1e-5 of its peak, and it never grows afterwards.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/td_pml_box.py

It exits with a non-zero status if anything is off.
"""
import gc
import math
import os
import sys
import tempfile

import ostrel
from ostrel import (Bnd, CffConstantScalar, CffExpressionScalar, CffGaussianPulse, ProbeReport, Simulation, Verbosity,
                    Vol, VolumeIntegralReport)
from ostrel.electromagnetics import timedomainmaxwell as tdm
from td_tem_channel import channel_mesh

EPS0, MU0 = 8.8541878128e-12, 1.25663706212e-6
C0 = 1.0 / math.sqrt(EPS0 * MU0)
F, TAU, T0 = 1e9, 0.5e-9, 1.5e-9
DX, LAYER, PHYSICAL = 0.05, 6, 12
SOURCE = LAYER + 2  # the source plane, in cells from x = 0
PROBE_X = (LAYER + PHYSICAL - 2.5) * DX
STEP = 2e-11
# Boundary attributes: z walls 1 and 6, y walls 2 and 4, x = L: 3, x = 0: 5, the source plane 7.
PEC, PMC, RIGHT, LEFT, PLANE = [1, 6], [2, 4], 3, 5, 7


def channel(path, left, right):
    """left layer cells, the physical region, then right cells (layer cells if a layer is wanted)."""
    return channel_mesh(path, left + PHYSICAL + right, DX, DX, lambda i: 1 if left <= i < left + PHYSICAL else 2,
                        {SOURCE: PLANE}, (LEFT, RIGHT))


def setup(right, layers):
    path = channel(os.path.join(tempfile.mkdtemp(), "box.mesh"), LAYER, right)
    sim = Simulation.New("pml box", mesh_path=path, verbosity_level=Verbosity.DEFAULT)
    model = tdm.TimeDomainMaxwellModel(order=3)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", [1] @ Vol))
    if layers:
        model.add_material(tdm.TimeDomainMaxwellPmlMaterial("pml", [2] @ Vol))
    else:
        model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("far air", [2] @ Vol))
    model.add_conditions([
        tdm.PerfectElectricConductorCondition("z walls and ends", (PEC + [LEFT, RIGHT]) @ Bnd),
        tdm.PerfectMagneticConductorCondition("y walls", PMC @ Bnd),
        tdm.SurfaceFieldInjectionCondition("source", [PLANE] @ Bnd, (0, 0, 1), (1, 0, 0),
                                           CffGaussianPulse(1.0, F, TAU, delay=T0)),
    ])
    sim.get_model_manager().add_model(model)
    manager = sim.get_coefficient_manager()
    manager.register_user("Ez", CffExpressionScalar("{Electric Field}.Z"))
    manager.register_user("W", CffExpressionScalar(
        f"0.5*{EPS0!r}*({{Electric Field}}.X^2+{{Electric Field}}.Y^2+{{Electric Field}}.Z^2)"
        f"+0.5*{MU0!r}*({{Magnetic Field}}.X^2+{{Magnetic Field}}.Y^2+{{Magnetic Field}}.Z^2)"))
    return sim, model


def main():
    failures = []
    window = T0 + 4 * TAU + 2 * (LAYER + 2.5) * DX / C0 + 2e-9  # the pulse and its echo from the right slab
    transit = PHYSICAL * DX / C0
    total = window + 10 * transit

    # Reference: the right end far enough that nothing returns to the probe within the window.
    far = LAYER + math.ceil(C0 * window / DX / 2)
    sim, model = setup(far, False)
    runner = ostrel.UnsteadyRunner(total_time=window, time_step_size=STEP, total_inner_iterations=1)
    sim.initialize()
    probe = ProbeReport.SinglePoint("p", "Ez", PROBE_X, 0.5 * DX, 0.5 * DX)
    reference = []
    for _ in range(round(window / STEP)):
        runner.advance(1)
        reference.append(probe.evaluate())
    del sim, model, runner, probe
    gc.collect()

    sim, model = setup(LAYER, True)
    runner = ostrel.UnsteadyRunner(total_time=total, time_step_size=STEP, total_inner_iterations=1)
    sim.initialize()
    probe = ProbeReport.SinglePoint("p", "Ez", PROBE_X, 0.5 * DX, 0.5 * DX)
    energy = VolumeIntegralReport("W", Vol.Everywhere, "W")
    error, peak = 0.0, 0.0
    for k in range(len(reference)):
        runner.advance(1)
        error = max(error, abs(probe.evaluate() - reference[k]))
        if k % 10 == 0:
            peak = max(peak, energy.evaluate())
    print(f"reflection: {error:.2e} of the peak")
    if error > 1e-2:
        failures.append(f"the layer reflects {error:.2e} of the peak")
    later = []
    steps_per_transit = round(transit / STEP)
    for _ in range(10):
        runner.advance(steps_per_transit)
        later.append(energy.evaluate())
    print(f"energy after the window, per transit: {' '.join(f'{w / peak:.1e}' for w in later)} of the peak")
    if later[-1] > 1e-5 * peak:
        failures.append(f"{later[-1] / peak:.2e} of the peak energy is left")
    if any(b > a * (1 + 1e-9) for a, b in zip(later[4:], later[5:])):
        failures.append("the energy grows at late time")
    del sim, model, runner, probe, energy
    gc.collect()
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
