"""Two magnetostatic spheres with closed-form answers, solved with the time-domain magnetic model.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/timedomain_magnetic_spheres.py

1. A sphere of relative permeability μr in a uniform field H0: the field inside is uniform, with
   B/(μ0 H0) = 3 μr / (μr + 2), that is 2.5 for μr = 10 and 2.994012 for μr = 1000.
2. A permanent-magnet sphere with remanence Br = (0, 0, 1) T and μr = 1: inside, B = 2/3 Br and
   H = −Br/(3 μ0) = −265258.2 A/m.

Both fields are symmetric about the three coordinate planes, so one octant of a sphere of radius
R = 1 inside a cube of half-width 10 R is meshed (examples/meshes/sphere_octant.geo, second-order
curved tetrahedra): B stays tangential to the planes x = 0 and y = 0 (zero tangential vector
potential) and normal to z = 0 (the natural condition, nothing to impose). For the permeable sphere
the outer faces carry the applied tangential field H0 ẑ; for the magnet they are left natural, the
field there being a thousandth of the field inside. The permeable sphere of μr = 10 is solved once more
in the T-Ω formulation, where the applied field fixes the scalar potential Ω = −H0 z on the outer
faces and Ω = 0 on z = 0. The flux density and the field are averaged over the sphere, where they are
uniform; each must lie within 1 % of its exact value.
"""
import gc
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol, VolumeAverageReport
from ostrel.electromagnetics import timedomainmagnetic as tdm

HERE = os.path.dirname(os.path.abspath(__file__))
MU0 = ostrel.Constants.vacuum_permeability
H0 = 1000.0
ORDER = 2


def mesh(folder):
    path = os.path.join(folder, "sphere_octant.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "sphere_octant.geo"), "-3", "-order", "2", "-format",
                    "msh41", "-v", "1", "-o", path], check=True)
    return path


def sphere_averages(path, sphere_methods, applied_field, formulation=tdm.Formulation.A):
    """The averages of B and H over the sphere, made of the given methods, under the given outer field."""
    sim = Simulation.New("sphere", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel(order=ORDER, formulation=formulation)
    sphere = tdm.TimeDomainMagneticGeneralMaterial("sphere", "sphere" @ Vol, *sphere_methods)
    model.add_materials([sphere, tdm.TimeDomainMagneticGeneralMaterial("air", "air" @ Vol)])
    # Each condition acts in one formulation: B tangential to x = 0 and y = 0 through A, H normal to z = 0
    # through Ω; what the other formulation leaves free there is its natural condition.
    model.add_conditions([tdm.TangentialMagneticFluxBoundaryCondition("tangential B", ["xplane", "yplane"] @ Bnd),
                          tdm.NormalMagneticFieldBoundaryCondition("normal H", "zplane" @ Bnd)])
    if applied_field is not None:
        model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("applied", "outer" @ Bnd, applied_field))
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    b = VolumeAverageReport("B", "sphere" @ Vol, "Magnetic Flux Density").evaluate()
    h = VolumeAverageReport("H", "sphere" @ Vol, "Magnetic Field").evaluate()
    result = [b[i] for i in range(3)], [h[i] for i in range(3)]
    del sphere, model, sim
    gc.collect()
    return result


def check(value, exact, what):
    ostrel.print(f"{what}: {value:.6g} (exact {exact:.6g}, relative error {value / exact - 1:+.3%})")
    assert abs(value / exact - 1) < 0.01, (what, value, exact)


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = mesh(folder)
        for mu_r in (10.0, 1000.0):
            b, _ = sphere_averages(path, (mu_r,), (0.0, 0.0, H0))
            check(b[2] / (MU0 * H0), 3 * mu_r / (mu_r + 2), f"permeable sphere, mu_r = {mu_r:g}, B/(mu0 H0)")
        b, _ = sphere_averages(path, (10.0,), (0.0, 0.0, H0), tdm.Formulation.TOmega)
        check(b[2] / (MU0 * H0), 2.5, "permeable sphere, mu_r = 10, T-Omega formulation, B/(mu0 H0)")
        b, h = sphere_averages(path, (1.0, None, (0.0, 0.0, 1.0)), None)
        check(b[2], 2.0 / 3.0, "magnet sphere, B inside [T]")
        check(h[2], -1.0 / (3 * MU0), "magnet sphere, H inside [A/m]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
