"""The field at the centre of a thick stranded ring coil, against its closed form.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/coil_thick_ring.py [--full]

A ring of inner radius a = 50 mm, outer radius b = 70 mm and length 2l = 40 mm carries N = 100 turns of
I = 1 A, the current density J = N I/((b − a) 2l) = 1.25e5 A/m², in air inside a box ten times larger
whose faces keep B tangential. At the centre

    B_z = μ0 J l ln((b + √(b² + l²))/(a + √(a² + l²))) = 1.00056e-3 T.

The ring is solved twice with the time-domain magnetic model (A formulation, second-order curved
tetrahedra):

1. whole, as a closed coil: a cut through the point (60 mm, 0, 0) across the current direction ŷ drives
   the current around the loop;
   once with the vector potential A and once in the T-Ω formulation, where the coil's current density is
   the impressed source field of the model on a cut of the air around the coil;
2. one octant (x, y, z ≥ 0), as an open coil whose end faces on the planes x = 0 and y = 0 carry the
   current across the symmetry planes (where B stays tangential); on z = 0 B is normal, the natural
   condition. The octant's terminals carry half the section, so 0.5 A per turn gives the same J.

The conduction potential of a ring alone would crowd the current at the inner radius (J ∝ 1/r, 0.85 %
more centre field); the stranded coil's equilibration evens it out to the uniform density of a winding.
The octant must lie within 1 % of the closed form; the whole ring, whose cut is one cell thick on the
coarse mesh, within 12 % in A and 14 % in T-Ω (within 5 % with --full).
"""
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

HERE = os.path.dirname(os.path.abspath(__file__))
MU0 = ostrel.Constants.vacuum_permeability
A, B, L, TURNS = 0.05, 0.07, 0.02, 100


def closed_form():
    J = TURNS * 1.0 / ((B - A) * 2 * L)
    return MU0 * J * L * math.log((B + math.sqrt(B * B + L * L)) / (A + math.sqrt(A * A + L * L)))


def mesh(folder, geo, size):
    path = os.path.join(folder, f"{geo}_{size}.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", geo + ".geo"), "-3", "-order", "2", "-setnumber", "hc",
                    str(size), "-setnumber", "hf", "0.35", "-format", "msh41", "-v", "1", "-o", path], check=True)
    return path


def centre_field(path, make_topology, current, walls, formulation=tdm.Formulation.A):
    sim = Simulation.New("thick ring", mesh_path=path, verbosity_level=Verbosity.WARNING)
    model = tdm.TimeDomainMagneticModel(order=2, formulation=formulation)
    model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("coil", "coil" @ Vol),
                         tdm.TimeDomainMagneticGeneralMaterial("air", "air" @ Vol)])
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("tangential B", walls @ Bnd))
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification("ring", "coil" @ Vol, make_topology(), coil.CoilTypeStranded(TURNS),
                                                        coil.CoilExcitationCurrent(current)))
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    ostrel.SteadyRunner(total_iterations=1)
    sim.run()
    value = ostrel.ProbeReport.SinglePoint("B", "Magnetic Flux Density", 1e-3, 1e-3, 1e-3).evaluate()[2]
    del coils, model, sim
    gc.collect()
    return value


def main(full):
    exact = closed_form()
    assert abs(exact - 1.00056e-3) < 1e-8, exact
    with tempfile.TemporaryDirectory() as folder:
        octant = centre_field(mesh(folder, "coil_ring_octant", 0.02), lambda: coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
                              0.5, ["in", "out", "xplane", "yplane", "outer"])
        ring = mesh(folder, "coil_ring", 0.012 if full else 0.025)
        closed = lambda: coil.CoilTopologyClosed(0.06, 0.0, 0.0, 0.0, 1.0, 0.0)
        whole = centre_field(ring, closed, 1.0, ["outer"])
        whole_t_omega = centre_field(ring, closed, 1.0, ["outer"], tdm.Formulation.TOmega)
    for label, value, tolerance in (("octant, open coil", octant, 0.01),
                                    ("whole ring, closed coil", whole, 0.05 if full else 0.12),
                                    ("whole ring, closed coil, T-Omega formulation", whole_t_omega,
                                     0.05 if full else 0.14)):
        ostrel.print(f"centre B_z, {label}: {value:.6e} T (closed form {exact:.6e} T, "
                     f"relative error {value / exact - 1:+.2%})")
        assert abs(value / exact - 1) < tolerance, (label, value, exact)
    return 0


if __name__ == "__main__":
    sys.exit(main("--full" in sys.argv[1:]))
