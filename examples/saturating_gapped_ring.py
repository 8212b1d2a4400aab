"""A gapped ring core of saturating steel driven from 0.5 T to 2 T, against its magnetic circuit.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/saturating_gapped_ring.py

A wire along z (radius a = 1 mm) carries N I inside a steel ring core r1 = 10 mm < r < r2 = 14 mm cut by a
straight air gap of width g = 50 um (examples/meshes/gapped_ring.geo, a slice of 0.5 mm along the wire;
B is held tangential on the outer faces). The steel follows a measured-style B-H table of 21 points
(an initial relative permeability of 5000, saturating towards 2 T), interpolated as the models do
(H(B) piecewise cubic Hermite, monotone between the points). Every circle of radius r through
the core is a magnetic circuit of its own, of the core's length 2 pi r - g and the gap's g:

    H_core(r) (2 pi r - g) + H_gap(r) g = N I,   B_core(H_core(r)) = mu0 H_gap(r),

solved on the same table, and the core's mean flux density is the integral of B_core over r1 < r < r2
divided by r2 - r1. The drives N I are chosen so that this mean is 0.5, 1, 1.5 and 2 T. For each drive the
script solves the transient A model (Newton on the static law) to a relative change of B of 1e-8 within
25 iterations and the time-harmonic A model (amplitudes on the same table, no averaging, so the same law;
its direct solver) to 1e-6 within 40, and reads the core's mean flux density from the flux linkage of the
wire, less the air's share mu0 N I / (2 pi) (1/4 + ln(r1/a)) per metre. Both must meet the circuit within
2.5 %: the circuit leaves out the flux that fringes around the gap, about 2 % more where the gap holds
most of the drive (0.5 T), 1.4 % at 1 T, 0.6 % at 1.5 T and 0.1 % in saturation at 2 T, where the steel
holds the drive; the field itself is within 0.1 % of a finer mesh's
(Python/tests/test_saturating_gapped_ring.py compares the two).

With --tiny only the lowest and the highest drive are solved.
"""
import bisect
import gc
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol
from ostrel.electromagnetics import coil
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics import timeharmonicmagnetic as thm

HERE = os.path.dirname(os.path.abspath(__file__))
GEO = os.path.join(HERE, "meshes", "gapped_ring.geo")
MU0 = ostrel.Constants.vacuum_permeability
WIRE, R1, R2, GAP, LENGTH = 0.001, 0.01, 0.014, 5e-5, 0.0005
TARGETS = [0.5, 1.0, 1.5, 2.0]


def steel_law(h):
    """The steel the table samples: initial relative permeability 5000, polarisation 1.9 T."""
    return MU0 * h + 1.9 * 2 / math.pi * math.atan(math.pi * 4999 * MU0 * h / 3.8)


H_TABLE = [0.0] + [10.0 * 2.0**k for k in range(15)] + [2.5e5, 3e5, 4e5, 6e5, 1e6]
B_TABLE = [steel_law(h) for h in H_TABLE]


def _pchip_slopes(x, y):
    """The slopes of the shape-preserving piecewise cubic Hermite interpolation through (x, y), its ends
    following their intervals' secants where the end formula would leave them flat."""
    h = [x[k + 1] - x[k] for k in range(len(x) - 1)]
    d = [(y[k + 1] - y[k]) / h[k] for k in range(len(x) - 1)]
    slopes = [0.0] * len(x)
    for k in range(1, len(x) - 1):
        if d[k - 1] > 0 and d[k] > 0:
            wl, wr = 2 * h[k - 1] + h[k], h[k - 1] + 2 * h[k]
            slopes[k] = (wl + wr) / (wl / d[k - 1] + wr / d[k])

    def end(h0, h1, d0, d1):
        s = ((2 * h0 + h1) * d0 - h1 * d1) / (h0 + h1)
        s = 0.0 if s * d0 < 0 else s
        return d0 if s == 0.0 else s

    slopes[0] = end(h[0], h[1], d[0], d[1])
    slopes[-1] = end(h[-1], h[-2], d[-1], d[-2])
    return slopes


H_SLOPES = _pchip_slopes(B_TABLE, H_TABLE)


def table_h(b):
    """H(B) of the table as the models interpolate it: piecewise cubic Hermite, monotone between points."""
    k = min(max(bisect.bisect_left(B_TABLE, b), 1), len(B_TABLE) - 1)
    if b > B_TABLE[-1]:
        raise ValueError(f"B = {b} T is beyond the table")
    b0, b1 = B_TABLE[k - 1], B_TABLE[k]
    w = b1 - b0
    t, s = (b - b0) / w, (b1 - b) / w
    return (H_TABLE[k - 1] * (3 * s * s - 2 * s**3) + H_TABLE[k] * (3 * t * t - 2 * t**3)
            + w * H_SLOPES[k - 1] * (s * s - s**3) + w * H_SLOPES[k] * (t**3 - t * t))


def circuit_core_b(turns_current, r):
    """B in the core on the circle of radius r: H_core(B) (2 pi r - g) + B/mu0 g = N I, by bisection."""
    low, high = 0.0, min(B_TABLE[-1], MU0 * turns_current / GAP)
    for _ in range(60):
        b = 0.5 * (low + high)
        if table_h(b) * (2 * math.pi * r - GAP) + b / MU0 * GAP > turns_current:
            high = b
        else:
            low = b
    return 0.5 * (low + high)


def circuit_mean_b(turns_current, n=100):
    step = (R2 - R1) / n
    return sum(circuit_core_b(turns_current, R1 + (k + 0.5) * step) for k in range(n)) * step / (R2 - R1)


def drive_for(mean_b):
    """The N I whose circuit gives the core the mean flux density mean_b."""
    low, high = 0.0, 1e5
    for _ in range(45):
        mid = 0.5 * (low + high)
        low, high = (mid, high) if circuit_mean_b(mid) < mean_b else (low, mid)
    return 0.5 * (low + high)


def air_flux_per_metre(turns_current):
    return MU0 * turns_current / (2 * math.pi) * (0.25 + math.log(R1 / WIRE))


def make_mesh(path, refine=1.0):
    """The mesh of the ring; refine < 1 makes it finer (all sizes scaled)."""
    sizes = {"hw": 0.0006 * refine, "hc": 0.0008 * refine, "hg": 0.0002 * refine}
    arguments = [str(x) for name, value in sizes.items() for x in ("-setnumber", name, value)]
    subprocess.run(["gmsh", GEO, *arguments, "-3", "-format", "msh41", "-v", "1", "-o", path], check=True)


def solve(path, kind, turns_current, tolerance, cap, direct=False):
    """The model's iterations one at a time until it converged: their count, whether it converged, the
    core's mean flux density and the residuals. The simulation is released on return."""
    sim = Simulation.New("gapped ring", mesh_path=path, verbosity_level=Verbosity.WARNING)
    if kind == "transient":
        model = tdm.TimeDomainMagneticModel(order=1)
        Material, steel = tdm.TimeDomainMagneticGeneralMaterial, (H_TABLE, B_TABLE)
        skin = tdm.TangentialMagneticFluxBoundaryCondition("tangential B", ["in", "out", "skin"] @ Bnd)
    else:
        model = thm.TimeHarmonicMagneticModel(order=1, frequency=50.0)
        Material = thm.TimeHarmonicMagneticGeneralMaterial
        steel = thm.MagneticPermeabilityMethodNonlinearIsotropic(H_TABLE, B_TABLE, thm.NONE)
        skin = thm.TangentialMagneticFluxBoundaryCondition("tangential B", ["in", "out", "skin"] @ Bnd)
        # The iterative solve (the default) meets the direct one to the nonlinear tolerance; the direct
        # solve is the quicker on this small mesh.
        if direct:
            model.get_solver().set_direct_solver(True)
    model.add_materials([Material("wire", "wire" @ Vol), Material("air", ["air", "gap"] @ Vol),
                         Material("steel", "core" @ Vol, magnetic_permeability=steel)])
    model.add_condition(skin)
    model.set_nonlinear_tolerance(tolerance)
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification("winding", "wire" @ Vol,
                                                        coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
                                                        coil.CoilTypeStranded(1),
                                                        coil.CoilExcitationCurrent(turns_current)))
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    runner = ostrel.SteadyRunner(total_iterations=cap)
    sim.initialize()
    count = 0
    while count < cap and not model.is_converged():
        runner.advance(1)
        count += 1
    flux = complex(coil.MagneticFluxLinkageReport("psi", 0).evaluate()).real
    result = {"count": count, "converged": model.is_converged(),
              "mean_b": (flux / LENGTH - air_flux_per_metre(turns_current)) / (R2 - R1),
              "residuals": sim.get_model_manager().get_residuals()[model.get_model_name()]}
    del runner, coils, model, sim
    gc.collect()
    return result


# (model, tolerance, cap): Newton to a relative change of B of 1e-8 within 25 iterations, the harmonic
# iteration to 1e-6 within 40.
PATHS = [("transient", 1e-8, 25), ("harmonic", 1e-6, 40)]


def main():
    targets = [TARGETS[0], TARGETS[-1]] if "--tiny" in sys.argv else TARGETS
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "ring.msh")
        make_mesh(path)
        print(f"{'N I':>9} {'circuit B':>10} {'model':>10} {'B':>8} {'difference':>10} {'iterations':>10}")
        for target in targets:
            drive = drive_for(target)
            for kind, tolerance, cap in PATHS:
                run = solve(path, kind, drive, tolerance, cap, direct=True)
                difference = run["mean_b"] / target - 1
                print(f"{drive:9.1f} {target:10.3f} {kind:>10} {run['mean_b']:8.4f} {difference:10.2%} "
                      f"{run['count']:10d}")
                if not run["converged"] or abs(difference) > 0.025:
                    print(f"FAILED: the {kind} model at N I = {drive:.1f} A "
                          f"(converged: {run['converged']}, residuals {run['residuals']})")
                    failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
