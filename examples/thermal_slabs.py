"""Heat conduction through slabs, each case checked against its exact answer: a linear profile, the
Kirchhoff solution of a temperature-dependent conductivity, a convective (Robin) wall, a radiating
wall, two bodies joined by a matching interface, and a transient run saved, loaded and run again.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/thermal_slabs.py

Every case is a stack of slabs [0, 1] × [0, 1]² along x (examples/meshes/layers.geo), insulated on
its sides.  The script exits with a non-zero status if anything is off.
"""
import gc
import json
import math
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, ProbeReport, Simulation, Verbosity, Vol
from ostrel import thermal as th
from ostrel.methods import LinearTemperatureCoefficient

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = tempfile.mkdtemp()
SIGMA = 5.670374419e-8


def mesh(layers=1, glue=1, size=0.25):
    path = os.path.join(FOLDER, f"layers{layers}_{glue}_{size}.msh")
    if not os.path.exists(path):
        subprocess.run(["gmsh", os.path.join(HERE, "meshes", "layers.geo"), "-3", "-setnumber", "L", str(layers),
                        "-setnumber", "Glue", str(glue), "-setnumber", "H", str(size), "-format", "msh41", "-v", "1",
                        "-o", path], check=True)
    return path


def solve(path, conductivity, conditions, order=1, iterations=8, initial=350.0, linearization=None):
    """A steady run of `iterations` Newton steps; returns the simulation and the model."""
    sim = Simulation.New("slab", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = th.SolidTemperatureModel(order=order)
    model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), conductivity, 1.0, 1.0))
    model.add_conditions(conditions() + [th.AdiabaticBoundaryCondition("sides", "sides" @ Bnd)])
    model.get_initial_condition().set_constant(initial)
    if linearization is not None:
        model.get_solver().set_linearization_type(linearization)
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=iterations)
    sim.run()
    return sim, model


def temperature(x, y=0.5, z=0.5):
    return ProbeReport.SinglePoint("probe", "Temperature", x, y, z).evaluate()


def close(value, exact, tolerance, what):
    ostrel.print(f"{what}: {value!r} (exact {exact!r})")
    assert abs(value - exact) <= tolerance * max(1.0, abs(exact)), (what, value, exact)


def linear_slab():
    sim, model = solve(mesh(), 2.0, lambda: [th.TemperatureCondition("cold", "left" @ Bnd, 300.0),
                                             th.TemperatureCondition("hot", "right" @ Bnd, 400)], iterations=2)
    for x in (0.0, 0.3, 0.5, 1.0):
        close(temperature(x), 300.0 + 100.0 * x, 1e-10, f"linear slab, T({x})")
    del sim, model
    gc.collect()


def kirchhoff_slab():
    """k(T) = 1 + 0.01 (T − 300): T(x) = 300 + (√(1 + 3x) − 1)/0.01, T(0.5) = 358.1139 K."""
    exact = 300.0 + (math.sqrt(2.5) - 1.0) / 0.01
    sim, model = solve(mesh(size=0.2), LinearTemperatureCoefficient(1.0, 0.01, 300.0),
                       lambda: [th.TemperatureCondition("cold", "left" @ Bnd, 300.0),
                                th.TemperatureCondition("hot", "right" @ Bnd, 400.0)], order=2,
                       linearization=th.LinearizationType.Unsymmetric)
    close(temperature(0.5), exact, 1e-4, "Kirchhoff slab, T(0.5)")
    del sim, model
    gc.collect()


def robin_slab():
    """T(0) = 400, h = 10, T∞ = 300, k = 1: T(1) = 300 + 100/11 = 309.0909 K."""
    sim, model = solve(mesh(), 1.0, lambda: [th.TemperatureCondition("hot", "left" @ Bnd, 400.0),
                                             th.ConvectionBoundaryCondition("air", "right" @ Bnd, 10.0, 300.0)],
                       iterations=2)
    close(temperature(1.0), 300.0 + 100.0 / 11.0, 1e-10, "Robin slab, T(1)")
    del sim, model
    gc.collect()


def radiation_slab():
    """k/L = 100, T1 = 1000 K, ε = 1, T_amb = 300 K: the surface settles at 787.0319 K."""
    exact = 800.0
    for _ in range(50):
        f = 100.0 * (1000.0 - exact) - SIGMA * (exact ** 4 - 300.0 ** 4)
        exact -= f / (-100.0 - 4.0 * SIGMA * exact ** 3)
    close(exact, 787.0319, 1e-7, "radiation balance")
    sim, model = solve(mesh(), 100.0, lambda: [th.TemperatureCondition("hot", "left" @ Bnd, 1000.0),
                                               th.RadiationBoundaryCondition("sky", "right" @ Bnd, 1.0, 300.0)],
                       initial=1000.0)
    close(temperature(1.0), exact, 1e-6, "radiation slab, surface temperature")
    del sim, model
    gc.collect()


def matching_interface():
    """Two slabs meshed apart, 400 K and 300 K on their far faces: one linear profile, 350 K at the joint."""
    path = mesh(layers=2, glue=0)
    sim, model = solve(path, 1.0, lambda: [th.TemperatureCondition("hot", "left" @ Bnd, 400.0),
                                           th.TemperatureCondition("cold", "right" @ Bnd, 300.0),
                                           th.MatchingInterfaceCondition("joint", "side0" @ Bnd, "side1" @ Bnd)],
                       iterations=2)
    close(temperature(0.5), 350.0, 1e-9, "matching interface, T at the joint")
    close(temperature(0.25), 375.0, 1e-9, "matching interface, T(0.25)")
    del sim, model
    gc.collect()


def transient_saved_and_loaded():
    """A transient run with convection, radiation and a source; saved before it runs, loaded and run
    again, it gives the same temperatures, and the loaded simulation saves byte for byte as saved."""
    path = mesh()
    saved = os.path.join(FOLDER, "transient.json")

    def build():
        sim = Simulation.New("transient", mesh_path=path, verbosity_level=Verbosity.WARNING)
        model = th.SolidTemperatureModel()
        model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), 2.0, 500.0, 8000.0))
        model.add_conditions([th.TemperatureCondition("hot", "left" @ Bnd, 400.0),
                              th.ConvectionBoundaryCondition("air", "right" @ Bnd, 25.0, 290.0),
                              th.RadiationBoundaryCondition("sky", "sides" @ Bnd, 0.7, 280.0),
                              th.VolumetricHeatSourceCondition("coil", Vol(".*"), 1e4)])
        model.get_initial_condition().set_constant(300.0)
        model.get_solver().set_relaxation_type(th.RelaxationType.Aitken)
        sim.get_model_manager().add_model(model)
        ostrel.UnsteadyRunner(total_time=500.0, time_step_size=150.0, total_inner_iterations=3)
        return sim, model

    sim, model = build()
    sim._save(saved)
    sim.run()
    original = [temperature(x) for x in (0.25, 0.5, 1.0)]
    del sim, model
    gc.collect()

    restored = Simulation("transient")
    restored._load(saved)
    again = os.path.join(FOLDER, "again.json")
    restored._save(again)
    with open(saved) as first, open(again) as second:
        a, b = json.load(first), json.load(second)
    # The model, its materials, conditions and solver come back byte for byte; the managers' object
    # numbers are drawn anew by every simulation.
    assert json.dumps(a["ModelManager"]["Models"]) == json.dumps(b["ModelManager"]["Models"])
    strip = lambda doc: {k: v for k, v in doc.items() if k != "ID"} if isinstance(doc, dict) else doc
    assert json.dumps(strip(a["ModelManager"])) == json.dumps(strip(b["ModelManager"]))
    restored.run()
    for x, value in zip((0.25, 0.5, 1.0), original):
        close(temperature(x), value, 1e-12, f"restored transient run, T({x})")
    del restored
    gc.collect()


def main():
    linear_slab()
    kirchhoff_slab()
    robin_slab()
    radiation_slab()
    matching_interface()
    transient_saved_and_loaded()
    return 0


if __name__ == "__main__":
    sys.exit(main())
