"""Magnetic models on part of the mesh: a model on the plate of a mesh that also holds a block beside it solves
the plate's own problem (the plate meshed alone gives the same loss), with no current and no heat in the block,
and so does a model on a conductor in an air box under a block, on every formulation and solver; a field
condition on faces that are not the region's boundary is refused."""
import gc
import os
import subprocess

import pytest

import ostrel
from ostrel import Bnd, CffExpressionVector, Vol
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics import timeharmonicmagnetic as thm

_DATA = os.path.join(os.path.dirname(__file__), "..", "..", "Models", "Electromagnetics", "TimeHarmonicMagnetic",
                     "tests", "data")


def mesh_of(directory, geometry, size, alone=False):
    """The geometry `geometry` (a file of the data folder) meshed with size `size`; with `alone` the same mesh
    without the block (the file's switch PLATE_ONLY or BOX_ONLY)."""
    path = directory / f"{geometry}_{size}_{int(alone)}.msh"
    switch = "PLATE_ONLY" if geometry == "plate_block" else "BOX_ONLY"
    subprocess.run(["gmsh", os.path.join(_DATA, geometry + ".geo"), "-3", "-format", "msh41", "-v", "1",
                    "-setnumber", "H", str(size), "-setnumber", switch, str(int(alone)), "-o", str(path)],
                   check=True, capture_output=True, timeout=120)
    return str(path)


def mesh_plate(directory, size=0.25, plate_only=False):
    """The plate under the block meshed with size `size`; with `plate_only` the same plate mesh alone."""
    return mesh_of(directory, "plate_block", size, plate_only)


@pytest.fixture(scope="module")
def plate_mesh(tmp_path_factory):
    return mesh_plate(tmp_path_factory.mktemp("plate"))


@pytest.fixture(scope="module", params=[0.25, 0.2], ids=["H=0.25", "H=0.2"])
def plate_meshes(request, tmp_path_factory):
    """The plate under the block, and the plate alone, meshed alike."""
    directory = tmp_path_factory.mktemp("plates")
    return mesh_plate(directory, request.param), mesh_plate(directory, request.param, plate_only=True)


@pytest.fixture(scope="module")
def box_meshes(tmp_path_factory):
    """The conductor in the air box under the block, and the box alone, meshed alike."""
    directory = tmp_path_factory.mktemp("boxes")
    return (mesh_of(directory, "conductor_box_block", 0.15),
            mesh_of(directory, "conductor_box_block", 0.15, alone=True))


# The conductor of each geometry, and what else of its region is air.
CONDUCTOR = {"plate": "plate", "conductor": "conductor"}


def harmonic_a(region, faces, direct):
    model = thm.TimeHarmonicMagneticModel(1000.0, list(region) @ Vol)
    for volume in region:
        conductivity = 1e5 if volume in CONDUCTOR else 0.0
        model.add_material(thm.TimeHarmonicMagneticGeneralMaterial(volume, volume @ Vol, 1.0, conductivity))
    model.add_condition(thm.TangentialMagneticFieldBoundaryCondition("applied", list(faces) @ Bnd, [1000.0, 0, 0],
                                                                     [0, 0, 0]))
    model.get_solver().set_direct_solver(direct)
    return model, ostrel.SteadyRunner(1)


def transient(formulation):
    def make(region, faces, direct):
        assert not direct  # the transient model solves iteratively only
        model = tdm.TimeDomainMagneticModel(list(region) @ Vol, 1, False, formulation)
        for volume in region:
            conductivity = 1e5 if volume in CONDUCTOR else 0.0
            model.add_material(tdm.TimeDomainMagneticGeneralMaterial(volume, volume @ Vol,
                                                                     electric_conductivity=conductivity))
        # A field rising at 1000 A/m per millisecond, three steps.
        model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition(
            "applied", list(faces) @ Bnd, CffExpressionVector("[1e6*{Time}, 0, 0]")))
        model.get_solver().set_relative_tolerance(1e-10)
        return model, ostrel.UnsteadyRunner(0.001, 0.003, 1)
    return make


MODELS = {"harmonic A": harmonic_a, "transient A": transient(tdm.Formulation.A),
          "transient T-Omega": transient(tdm.Formulation.TOmega)}


def run(path, kind, faces, region, direct, measure):
    """`measure(model)` after a run of a model of `kind` on `region` driven by a tangential field on `faces`
    (with MUMPS when `direct`)."""
    sim = ostrel.Simulation.New("plate", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model, runner = MODELS[kind](region, faces, direct)
    sim.get_model_manager().add_model(model)
    sim.set_runner(runner)
    try:
        sim.run()
        return measure(model)
    finally:
        del model, runner, sim
        gc.collect()


def losses(path, kind, faces, region=("plate",), direct=False, volumes=("plate", "block")):
    """The Joule loss over each of `volumes`."""
    return run(path, kind, faces, region, direct,
               lambda model: [ostrel.VolumeIntegralReport("q", [v] @ Vol, "Ohmic Heating").evaluate() for v in volumes])


def estimates(path, kind, faces):
    """The refinement's error estimate and residual indicators of a model on the plate."""
    def measure(model):
        refinement = model.get_refinement()
        return [refinement.compute_error_estimate(), refinement.compute_residual_error_indicator(),
                refinement.compute_complete_residual_error_indicator()]
    return run(path, kind, faces, ("plate",), False, measure)


@pytest.mark.parametrize("kind, direct", [("harmonic A", False), ("harmonic A", True), ("transient A", False)],
                         ids=["harmonic A-AMS", "harmonic A-MUMPS", "transient A-AMS"])
@pytest.mark.parametrize("faces", [["plate_skin"], ["plate_skin", "contact"], ["contact"]],
                         ids=["outer faces", "outer and contact faces", "contact face"])
def test_a_model_on_a_sub_region_is_the_problem_of_the_region_alone(plate_meshes, kind, direct, faces):
    # The model on the plate of a mesh that also holds the block: the block has no material of the model, no
    # current and no heat; the plate's face against the block is the region's boundary, with the natural
    # condition (no tangential field) unless a condition is given there, which then acts from the plate's
    # side. The plate meshed alone (the same cells) is the same problem.
    combined, alone = plate_meshes
    plate, block = losses(combined, kind, faces, direct=direct)
    [reference] = losses(alone, kind, faces, direct=direct, volumes=("plate",))
    assert block == 0.0
    assert plate > 1.0 and plate == pytest.approx(reference, rel=1e-6)


@pytest.mark.parametrize("kind", ["harmonic A", "transient A"])
def test_the_error_estimates_of_a_model_on_a_sub_region_are_those_of_its_region(plate_meshes, kind):
    # The block outside the model neither adds cells to the estimates nor jumps across the plate's face.
    combined, alone = plate_meshes
    faces = ["plate_skin", "contact"]
    assert estimates(combined, kind, faces) == pytest.approx(estimates(alone, kind, faces), rel=1e-6)


@pytest.mark.parametrize("kind, direct", [("harmonic A", False), ("harmonic A", True), ("transient A", False),
                                          ("transient T-Omega", False)],
                         ids=["harmonic A-AMS", "harmonic A-MUMPS", "transient A-AMS", "transient T-Omega"])
@pytest.mark.parametrize("faces", [["air_skin"], ["air_skin", "contact"]], ids=["outer faces", "outer and contact faces"])
def test_a_model_on_a_conductor_in_air_is_the_problem_of_its_region_alone(box_meshes, kind, direct, faces):
    # The conductor in its air box, the block above outside the model: T-Omega as well, whose conductor must
    # not touch the region's boundary. The box's top against the block keeps the natural condition of the
    # formulation (no tangential field in A, no normal flux in T-Omega) unless the field is given there too.
    combined, alone = box_meshes
    region = ("conductor", "air")
    conductor, block = losses(combined, kind, faces, region, direct, volumes=("conductor", "block"))
    [reference] = losses(alone, kind, faces, region, direct, volumes=("conductor",))
    assert block == 0.0
    assert conductor > 1.0 and conductor == pytest.approx(reference, rel=1e-6)


@pytest.mark.parametrize("kind", ["harmonic A", "transient A"])
@pytest.mark.parametrize("faces, region, fragment", [
    (["contact"], ("plate", "block"), "TangentialMagneticFieldBoundaryCondition 'applied': {} faces of boundary "
                                      "attribute 3 lie inside the model's region (block, plate), with the region on "
                                      "both sides"),
    (["plate_skin", "block_skin"], ("plate",), "TangentialMagneticFieldBoundaryCondition 'applied': {} faces of "
                                               "boundary attribute 2 lie outside the model's region (plate)"),
], ids=["inside the region", "outside the region"])
def test_a_field_on_faces_off_the_regions_boundary_is_refused(plate_mesh, kind, faces, region, fragment):
    with pytest.raises(RuntimeError) as error:
        losses(plate_mesh, kind, faces, region)
    head, tail = fragment.split("{}")
    message = str(error.value)
    assert head in message and tail in message, message


# The published fields of each model kind probed outside and inside its region (complex fields by part).
FIELDS = {
    "harmonic A": ["Magnetic Vector Potential-Real", "Magnetic Vector Potential-Imag", "Magnetic Flux Density-Real",
                   "Magnetic Flux Density-Imag", "Magnetic Field-Real", "Magnetic Field-Imag",
                   "Electric Current Density-Imag", "Ohmic Heating", "Relative Magnetic Permeability"],
    "transient A": ["Magnetic Flux Density", "Magnetic Field", "Electric Current Density", "Ohmic Heating",
                    "Magnetic Energy Density", "Relative Magnetic Permeability"],
}


def components(value):
    return list(value.to_tuple()) if hasattr(value, "to_tuple") else [value]


@pytest.mark.parametrize("kind, field", [(kind, field) for kind, fields in FIELDS.items() for field in fields])
def test_the_fields_of_a_model_on_a_sub_region_are_zero_outside_it(plate_meshes, kind, field):
    # The block's cells on the plate's face share the face's edges with the plate: its fields still are the
    # model's nothing there, and in the plate those of the plate meshed alone.
    combined, alone = plate_meshes
    faces = ["plate_skin", "contact"]
    block, plate = (0.37, 0.41, 0.23), (0.37, 0.41, 0.13)  # just above and below the face between them

    def probe(*points):
        return lambda model: [components(ostrel.ProbeReport.SinglePoint("p", field, *p).evaluate()) for p in points]
    outside, inside = run(combined, kind, faces, ("plate",), False, probe(block, plate))
    [reference] = run(alone, kind, faces, ("plate",), False, probe(plate))
    assert outside == [0.0] * len(outside)
    assert any(abs(v) > 0.0 for v in reference)
    assert inside == pytest.approx(reference, rel=1e-6, abs=1e-5 * max(abs(v) for v in reference))
