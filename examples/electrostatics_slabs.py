"""Electrostatics on slabs: layered dielectrics, floating conductors, a potential jump, a prescribed
displacement and grounding, each checked against its exact answer; then the error messages, the six
output fields in VTK files, and a saved simulation that loads back and solves to the same numbers.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/electrostatics_slabs.py

Every case is a stack of slabs [0, 1] × [0, 1]² along x (examples/meshes/layers.geo); its potential
is linear in x on each slab, which first-order elements reproduce exactly.  The script exits with a
non-zero status if anything is off.
"""
import gc
import json
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import (Bnd, CffConstantVector, ProbeReport, Simulation, SurfaceAverageReport, Verbosity, Vol,
                    VolumeAverageReport, VolumeIntegralReport)
from ostrel.electromagnetics import electrostatics as es

HERE = os.path.dirname(os.path.abspath(__file__))
EPS0 = 8.8541878128e-12
FOLDER = tempfile.mkdtemp()


def mesh(layers, glue=1, x0=0.0):
    """The slab mesh of `layers` layers (glued or with a split interface between the first two)."""
    path = os.path.join(FOLDER, f"layers{layers}_{glue}_{x0}.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "layers.geo"), "-3", "-setnumber", "L", str(layers),
                    "-setnumber", "Glue", str(glue), "-setnumber", "X0", str(x0), "-format", "msh41", "-v", "1",
                    "-o", path], check=True)
    return path


def start(path, setup, iterations=2):
    """A simulation on the mesh with a first-order model whose materials and conditions `setup`
    returns (markers name the mesh's sets, so they are made once the simulation holds the mesh)."""
    sim = Simulation.New("slabs", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = es.ElectrostaticsModel()
    materials, conditions = setup()
    model.add_materials(materials)
    model.add_conditions(conditions)
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=max(iterations, 1))
    if iterations:
        sim.run()
    return sim, model


def plates():
    return [es.ElectricPotentialCondition("ground", "left" @ Bnd, 0.0),
            es.ElectricPotentialCondition("electrode", "right" @ Bnd, 1.0)]


def potential(x, y=0.5, z=0.5):
    return ProbeReport.SinglePoint("probe", "Electric Potential", x, y, z).evaluate()


def close(a, b, tolerance, what):
    ostrel.print(f"{what}: {a!r} (exact {b!r})")
    assert abs(a - b) <= tolerance * max(1.0, abs(b)), (what, a, b)


def two_layers():
    """εr 1 on [0, ½], 4 on [½, 1]: the flux is continuous, so φ(½) = 4/5; W = ½ C V²."""
    sim, model = start(mesh(2), lambda: ([es.ElectrostaticMaterial("vacuum", "layer1" @ Vol),
                                          es.ElectrostaticMaterial("dielectric", "layer2" @ Vol, 4.0)], plates()))
    close(potential(0.5), 0.8, 1e-10, "two layers, potential at the interface")
    close(potential(0.25), 0.4, 1e-10, "two layers, potential at x = 1/4")
    energy = VolumeIntegralReport("W", Vol(".*"), "Electric Energy Density").evaluate()
    close(energy / (0.5 * EPS0 / 0.625), 1.0, 1e-10, "two layers, W / (C V^2 / 2)")

    # The six output fields as VTK files, with the ranges of this solution.
    exporter = sim.get_field_exporter()
    output = os.path.join(FOLDER, "VisualizationOutput")
    exporter.set_output_directory(output)
    names = ["Electric Potential", "Electric Field", "Electric Displacement Field", "Electric Energy Density",
             "Electric Permittivity", "Electrostatics Model Order"]
    exporter.add_field_outputs(names)
    exporter.save(1)
    expected = {"Electric Potential": (0.0, 1.0), "Electric Field": (0.4, 1.6),
                "Electric Displacement Field": (1.6 * EPS0, 1.6 * EPS0),
                "Electric Energy Density": (0.32 * EPS0, 1.28 * EPS0), "Electric Permittivity": (EPS0, 4 * EPS0),
                "Electrostatics Model Order": (1.0, 1.0)}
    check_vtk(output, expected)
    del sim, model
    gc.collect()


def check_vtk(output, expected):
    with open(os.path.join(output, "Output.vtpc.series")) as handle:
        assert len(json.load(handle)["files"]) == 1
    try:
        from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridReader
    except ImportError:  # VTK is optional for the script itself
        return
    found = {}
    for root, _, files in os.walk(output):
        for name in files:
            if not name.endswith(".vtu"):
                continue
            reader = vtkXMLUnstructuredGridReader()
            reader.SetFileName(os.path.join(root, name))
            reader.Update()
            grid = reader.GetOutput()
            for data in (grid.GetPointData(), grid.GetCellData()):
                for k in range(data.GetNumberOfArrays()):
                    array = data.GetArray(k)
                    low, high = array.GetRange(-1)  # the magnitude of a vector
                    old = found.get(array.GetName(), (low, high))
                    found[array.GetName()] = (min(low, old[0]), max(high, old[1]))
    for name, (low, high) in expected.items():
        assert name in found, (name, sorted(found))
        scale = max(abs(low), abs(high))
        assert abs(found[name][0] - low) <= 1e-6 * scale and abs(found[name][1] - high) <= 1e-6 * scale, \
            (name, found[name], (low, high))
        ostrel.print(f"VTK range of {name}: {found[name]}")


def floating_conductors():
    """One conductor in the middle third floats at ½; two conductors with equal gaps at ⅓ and ⅔."""
    sim, model = start(mesh(3), lambda: ([es.ElectrostaticMaterial("air", Vol(".*"))],
                                         plates() + [es.FloatingPotentialCondition("slab", "layer2" @ Vol)]))
    close(potential(1 / 3), 0.5, 1e-10, "one floating slab, left face")
    close(potential(2 / 3, 0.1, 0.9), 0.5, 1e-10, "one floating slab, right face")
    del sim, model
    gc.collect()
    sim, model = start(mesh(5), lambda: ([es.ElectrostaticMaterial("air", Vol(".*"))],
                                         plates() + [es.FloatingPotentialCondition("first", "layer2" @ Vol),
                                                     es.FloatingPotentialCondition("second", "layer4" @ Vol)]))
    close(potential(0.3), 1 / 3, 1e-10, "two floating slabs, first")
    close(potential(0.7), 2 / 3, 1e-10, "two floating slabs, second")
    del sim, model
    gc.collect()


def potential_jump():
    """A jump J across the split interface at x = ½: exact after one solve, the same after three."""
    J = 0.25
    sim, model = start(mesh(2, glue=0), lambda: ([es.ElectrostaticMaterial("air", Vol(".*"))], plates() + [
        es.PotentialJumpCondition("jump", "side0" @ Bnd, "side1" @ Bnd, J)]), iterations=1)
    left = SurfaceAverageReport("left side", "side0" @ Bnd, "Electric Potential")
    right = SurfaceAverageReport("right side", "side1" @ Bnd, "Electric Potential")
    close(right.evaluate() - left.evaluate(), J, 1e-12, "jump after one solve")
    ostrel.SteadyRunner(total_iterations=2)
    sim.run()
    close(right.evaluate() - left.evaluate(), J, 1e-12, "jump after three solves")
    close(left.evaluate(), (1 - J) / 2, 1e-10, "potential on the left side after three solves")
    del sim, model
    gc.collect()


def displacement_and_grounding():
    """φ(0) = 0 and D·n = d at x = 1 give D_x = d; with D entering at x = 0 as well, grounding alone
    fixes the level: φ(0, 0, 0) = 0 and φ(1, 0, 0) = −d/ε0."""
    d = 2e-11
    D = CffConstantVector(d, 0.0, 0.0)
    air = lambda: es.ElectrostaticMaterial("air", "layer1" @ Vol)
    sim, model = start(mesh(1), lambda: ([air()], [es.ElectricPotentialCondition("ground", "left" @ Bnd, 0.0),
                                                   es.ElectricDisplacementFieldBoundaryCondition("flux", "right" @ Bnd, D)]))
    Dx = VolumeAverageReport("D", "layer1" @ Vol, "Electric Displacement Field").evaluate()[0]
    close(Dx / d, 1.0, 1e-10, "D_x / d")
    del sim, model
    gc.collect()
    sim, model = start(mesh(1), lambda: ([air()], [es.ElectricDisplacementFieldBoundaryCondition("in", "left" @ Bnd, D),
                                                   es.ElectricDisplacementFieldBoundaryCondition("out", "right" @ Bnd, D),
                                                   es.SinglePointGroundedCondition("earth")]))
    close(potential(0.0, 0.0, 0.0), 0.0, 1e-12, "grounded potential at the origin")
    close(potential(1.0, 0.0, 0.0) / (-d / EPS0), 1.0, 1e-8, "grounded potential at x = 1, over -d/eps0")
    del sim, model
    gc.collect()
    # Without a vertex at the origin the grounding is refused, naming the condition.
    sim, model = start(mesh(1, x0=2.0), lambda: ([air()], [es.SinglePointGroundedCondition("earth")]), iterations=0)
    try:
        sim.run()
        raise AssertionError("a model grounded at a point outside the mesh was solved")
    except RuntimeError as error:
        assert "SinglePointGroundedCondition 'earth': no mesh vertex lies at the origin" in str(error), error
        ostrel.print("No vertex at the origin: ", error)
    del sim, model
    gc.collect()


def messages():
    """The domain-check message, and the solver's non-convergence message."""
    sim, model = start(mesh(2), lambda: ([es.ElectrostaticMaterial("vacuum", "layer1" @ Vol)], plates()),
                       iterations=0)
    try:
        sim.initialize()
        raise AssertionError("a model with a region without material was initialized")
    except RuntimeError as error:
        text = "ModelManager: Model 'Electrostatics' has inconsistent domain and material definitions."
        assert text in str(error), error
        ostrel.print("Domain check: ", text)
    del sim, model
    gc.collect()
    # A charge density that is not a number breaks the Krylov solver down at its first norm: the run
    # raises, naming the model and the norm, instead of returning a field (run in a child process,
    # whose exit status shows the error reached the script).
    script = f"""
import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol
from ostrel.electromagnetics import electrostatics as es
sim = Simulation.New("unsolvable", mesh_path={mesh(1)!r}, verbosity_level=Verbosity.WARNING)
model = es.ElectrostaticsModel()
model.add_material(es.ElectrostaticMaterial("air", "layer1" @ Vol))
model.add_conditions([es.ElectricPotentialCondition("ground", "left" @ Bnd, 0.0),
                      es.ChargeDensityCondition("charge", "layer1" @ Vol, "sqrt(-1)")])
sim.get_model_manager().add_model(model)
ostrel.SteadyRunner(total_iterations=1)
sim.run()
"""
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert child.returncode == 1, (child.returncode, child.stderr)
    text = "ElectrostaticsModel: the linear solve broke down at iteration 0"
    assert text in child.stderr and "nan" in child.stderr, child.stderr
    ostrel.print("Charge density NaN: ", text)


def save_and_load():
    """A saved simulation with the model, its materials and conditions loads back and solves alike."""
    path = mesh(3)
    sim, model = start(path, lambda: ([es.ElectrostaticMaterial("vacuum", "layer1" @ Vol + "layer3" @ Vol),
                                      es.ElectrostaticMaterial("dielectric", "layer2" @ Vol, 3.0)],
                                     plates() + [es.ChargeDensityCondition("charge", "layer2" @ Vol,
                                                                           f"{1e-11}*{{Position}}.X")]))
    before = [potential(x) for x in (0.2, 0.5, 0.8)]
    saved = os.path.join(FOLDER, "slabs.json")
    sim._save(saved)
    del sim, model
    gc.collect()
    restored = Simulation("restored")
    restored._load(saved)
    ostrel.SteadyRunner(total_iterations=2)
    restored.run()
    after = [potential(x) for x in (0.2, 0.5, 0.8)]
    for a, b in zip(after, before):
        close(a, b, 1e-12, "restored potential")
    del restored
    gc.collect()


def main():
    two_layers()
    floating_conductors()
    potential_jump()
    displacement_and_grounding()
    messages()
    save_and_load()
    return 0


if __name__ == "__main__":
    sys.exit(main())
