"""Volume quantities on faces, and problems whose constant is fixed on one body only.

A boundary element carries an attribute of its own, numbered apart from the volumes: Gmsh numbers both
from 1, so a face tagged 1 beside the volume tagged 2 must read the material of volume 2.  A problem of
fluxes alone (steady heat, diffusion, the wall-distance potential) has a free constant in every connected
body of its region, and each body needs what fixes it.
"""
import functools
import gc
import itertools
import os
import subprocess

import pytest

import ostrel
from ostrel import (Bnd, CffExpressionScalar, Simulation, SurfaceAverageReport, SurfaceIntegralReport, Verbosity,
                    Vol, VolumeIntegralReport)
from ostrel import thermal as th
from ostrel.electromagnetics import electrostatics as es
from ostrel.models import passive_scalar as ps
from ostrel.walldistance import WallCondition, WallDistanceModel

MESHES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes")
EPS0 = 8.8541878128e-12


def gmsh(tmp_path_factory, geo, name, *settings):
    path = tmp_path_factory.mktemp("mesh") / name
    command = ["gmsh", os.path.join(MESHES, geo), "-3", "-format", "msh41", "-v", "1", "-o", str(path)]
    for key, value in settings:
        command[3:3] = ["-setnumber", key, str(value)]
    subprocess.run(command, check=True, capture_output=True, timeout=120)
    return str(path)


@pytest.fixture(scope="module", params=[0, 1], ids=["dielectric tagged 2", "dielectric tagged 1"])
def two_dielectrics(request, tmp_path_factory):
    return gmsh(tmp_path_factory, "two_dielectrics.geo", "two.msh", ("Swap", request.param))


@pytest.fixture(scope="module")
def two_bodies(tmp_path_factory):
    return gmsh(tmp_path_factory, "two_bodies.geo", "bodies.msh")


@pytest.fixture(scope="module")
def three_wires(tmp_path_factory):
    return gmsh(tmp_path_factory, "three_wires.geo", "wires.msh")


def run(path, make):
    """A simulation on the mesh holding the model `make()` builds (markers name the mesh's sets)."""
    sim = Simulation.New("faces", mesh_path=path, verbosity_level=Verbosity.WARNING)
    sim.get_model_manager().add_model(make())
    ostrel.SteadyRunner(total_iterations=1)
    return sim


def electrostatics():
    model = es.ElectrostaticsModel()
    model.add_materials([es.ElectrostaticMaterial("d", "dielectric" @ Vol, 3.0),
                         es.ElectrostaticMaterial("v", "vacuum" @ Vol, 1.0)])
    model.add_conditions([es.ElectricPotentialCondition("ground", "left" @ Bnd, 0.0),
                          es.ElectricPotentialCondition("plate", "right" @ Bnd, 1.0)])
    return model


def thermal():
    model = th.SolidTemperatureModel()
    model.add_materials([th.SolidTemperatureMaterial("d", "dielectric" @ Vol, 3.0, 1.0, 1.0),
                         th.SolidTemperatureMaterial("v", "vacuum" @ Vol, 1.0, 1.0, 1.0)])
    model.add_conditions([th.TemperatureCondition("cold", "left" @ Bnd, 0.0),
                          th.TemperatureCondition("hot", "right" @ Bnd, 1.0)])
    return model


# The property of the half x < 1/2 is 3, of the other half 1; "sides" touch both halves equally.
@pytest.mark.parametrize("make, name, unit", [(electrostatics, "Electric Permittivity", EPS0),
                                              (thermal, "Thermal Conductivity", 1.0)],
                         ids=["electrostatics", "thermal"])
def test_a_face_reads_the_material_of_the_volume_beside_it(two_dielectrics, make, name, unit):
    sim = run(two_dielectrics, make)
    sim.run()
    for face, expected in [("left", 3.0), ("right", 1.0), ("sides", 2.0)]:
        assert SurfaceAverageReport("p", face @ Bnd, name).evaluate() / unit == pytest.approx(expected, rel=1e-12)
    with pytest.raises(RuntimeError) as raised:
        SurfaceAverageReport("p", "interface" @ Bnd, name).evaluate()
    message = str(raised.value)
    assert "boundary attribute 4" in message and "volume attributes" in message and "differ" in message
    del sim
    gc.collect()


def test_the_flux_of_d_through_each_plate_is_the_charge_from_the_energy(two_dielectrics):
    sim = run(two_dielectrics, electrostatics)
    sim.run()
    # Q = C V = 2 W / V at V = 1; the layered field is exact for first-order elements.
    charge = 2.0 * VolumeIntegralReport("W", Vol(".*"), "Electric Energy Density").evaluate()
    assert charge == pytest.approx(EPS0 / (0.5 / 3.0 + 0.5), rel=1e-10)
    for face in ["left", "right"]:
        flux = SurfaceIntegralReport("D", face @ Bnd, "Electric Displacement Field").evaluate()
        assert abs(flux[0]) == pytest.approx(charge, rel=1e-9)
    # A quantity continuous across the interface still reads there: φ(1/2) = 1/4.
    assert SurfaceAverageReport("phi", "interface" @ Bnd, "Electric Potential").evaluate() == \
        pytest.approx(0.25, rel=1e-6)  # to the solver's tolerance
    del sim
    gc.collect()


WIRES = [(-0.5, 0.0), (0.5, 0.0), (0.0, 0.6)]


def wire_model(volts):
    model = es.ElectrostaticsModel(Vol(".*"), 2)
    model.add_materials([es.ElectrostaticMaterial("air", "air" @ Vol),
                         es.ElectrostaticMaterial("dielectric", "dielectric" @ Vol, 4.0)])
    model.add_conditions([es.ElectricPotentialCondition("ground", "ground" @ Bnd, 0.0)] +
                         [es.ElectricPotentialCondition(f"w{k + 1}", f"wire{k + 1}" @ Bnd, v)
                          for k, v in enumerate(volts)])
    return model


def wire_charges_and_energy(path, volts):
    sim = run(path, lambda: wire_model(volts))
    sim.run()
    functions = sim.get_coefficient_manager()
    charges = []
    for k, (cx, cy) in enumerate(WIRES):
        # D · n with n the wire's outward radial direction (the wires run along z).
        dx, dy = f"({{Position}}.X-({cx}))", f"({{Position}}.Y-({cy}))"
        functions.register_user(f"Dn{k}", CffExpressionScalar(
            f"({{Electric Displacement Field}}.X*{dx}+{{Electric Displacement Field}}.Y*{dy})/sqrt({dx}^2+{dy}^2)"))
        charges.append(SurfaceIntegralReport("Q", f"wire{k + 1}" @ Bnd, f"Dn{k}").evaluate())
    energy = VolumeIntegralReport("W", Vol(".*"), "Electric Energy Density").evaluate()
    del sim
    gc.collect()
    return charges, energy


@functools.lru_cache(maxsize=None)
def capacitance_matrices(path):
    """The capacitance matrix of the three wires from their charges and from the field's energies."""
    from_charges, energies = [], []
    for i in range(3):
        charges, energy = wire_charges_and_energy(path, [1.0 if k == i else 0.0 for k in range(3)])
        from_charges.append(charges)
        energies.append(energy)
    from_energies = [[0.0] * 3 for _ in range(3)]
    for i in range(3):
        from_energies[i][i] = 2.0 * energies[i]
    for i, j in itertools.combinations(range(3), 2):
        _, both = wire_charges_and_energy(path, [1.0 if k in (i, j) else 0.0 for k in range(3)])
        from_energies[i][j] = from_energies[j][i] = both - energies[i] - energies[j]
    return from_charges, from_energies


def test_the_capacitance_matrix_of_three_wires_from_charges_equals_the_one_from_energies(three_wires):
    from_charges, from_energies = capacitance_matrices(three_wires)
    scale = max(abs(c) for row in from_energies for c in row)
    for i, j in itertools.product(range(3), range(3)):
        # Second-order elements on a coarse mesh: the charges converge more slowly than the energies.
        assert from_charges[i][j] == pytest.approx(from_energies[i][j], abs=0.06 * scale), (i, j)
        assert from_charges[i][j] == pytest.approx(from_charges[j][i], abs=0.01 * scale), (i, j)


def test_the_charges_approach_the_energies_as_the_wires_are_meshed_finer(three_wires, tmp_path_factory):
    # The difference is the discretisation's: halving the cells on the wires brings it down by more
    # than half (3.6 % to 1.3 % of the largest entry).
    finer = gmsh(tmp_path_factory, "three_wires.geo", "wires-fine.msh", ("h", 0.03))
    differences = []
    for path in (three_wires, finer):
        from_charges, from_energies = capacitance_matrices(path)
        scale = max(abs(c) for row in from_energies for c in row)
        differences.append(max(abs(from_charges[i][j] - from_energies[i][j]) / scale
                               for i, j in itertools.product(range(3), range(3))))
    assert differences[1] < 0.5 * differences[0] and differences[1] < 0.02, differences


def heat(fix_b):
    model = th.SolidTemperatureModel()
    model.add_material(th.SolidTemperatureMaterial("steel", Vol(".*"), 45.0, 460.0, 7850.0))
    model.add_conditions([th.TemperatureCondition("fixed", "a_end" @ Bnd, 300.0),
                          th.HeatFluxBoundaryCondition("heater", "b_end" @ Bnd, 5.0)])
    if fix_b:
        model.add_condition(th.ConvectionBoundaryCondition("cooled", "b_rest" @ Bnd, 10.0, 300.0))
    return model


def scalar(fix_b):
    model = ps.PassiveScalarModel(Vol(".*"), 1)
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", Vol(".*"), 0.1))
    model.add_conditions([ps.PassiveScalarValueCondition.Constant("value", "a_end" @ Bnd, 1.0),
                          ps.PassiveScalarSourceCondition.Constant("source", "b" @ Vol, 2.0)])
    if fix_b:
        model.add_condition(ps.PassiveScalarValueCondition.Constant("other", "b_end" @ Bnd, 0.0))
    return model


def wall(fix_b):
    model = WallDistanceModel()
    model.add_condition(WallCondition("wall", "a_end" @ Bnd))
    if fix_b:
        model.add_condition(WallCondition("other", "b_end" @ Bnd))
    return model


def potential(fix_b):
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("vacuum", Vol(".*")))
    model.add_conditions([es.ElectricPotentialCondition("plate", "a_end" @ Bnd, 1.0),
                          es.ChargeDensityCondition("charge", "b" @ Vol, 1e-9)])
    if fix_b:
        model.add_condition(es.ElectricPotentialCondition("ground", "b_end" @ Bnd, 0.0))
    return model


@pytest.mark.parametrize("make, owner", [(heat, "SolidTemperatureModel"), (scalar, "PassiveScalarModel"),
                                         (wall, "WallDistanceModel"), (potential, "ElectrostaticsModel")],
                         ids=["heat", "passive scalar", "wall", "electrostatics"])
def test_each_body_of_the_region_needs_what_fixes_its_constant(two_bodies, make, owner):
    sim = run(two_bodies, lambda: make(False))
    with pytest.raises(RuntimeError) as raised:
        sim.run()
    message = str(raised.value)
    assert f"{owner}: body 2 of the model's region (volume attributes 2; " in message, message
    assert "body 1 of" not in message
    del sim
    gc.collect()
    # The same set-up with body b fixed as well solves.
    sim = run(two_bodies, lambda: make(True))
    sim.run()
    del sim
    gc.collect()


V_M, A_M, TESLA, A_M2 = "kg·m·s⁻³·A⁻¹", "m⁻¹·A", "kg·s⁻²·A⁻¹", "m⁻²·A"


def time_harmonic_maxwell():
    from ostrel.electromagnetics import timeharmonicmaxwell as thm
    return thm.TimeHarmonicMaxwellModel(1e8)


def time_domain_maxwell():
    from ostrel.electromagnetics import timedomainmaxwell as tdm
    return tdm.TimeDomainMaxwellModel()


def time_harmonic_magnetic():
    from ostrel.electromagnetics import timeharmonicmagnetic as thmag
    return thmag.TimeHarmonicMagneticModel(50.0)


@pytest.mark.parametrize("make, expected", [
    (time_harmonic_maxwell, {"Electric Field-Real": V_M, "Electric Field-Imag": V_M, "Magnetic Field-Real": A_M,
                             "Magnetic Field-Imag": A_M, "Poynting Vector": "kg·s⁻³"}),
    (time_domain_maxwell, {"Electric Field": V_M, "Magnetic Field": A_M, "Local Time Step": "s",
                           "Electric Permittivity": "kg⁻¹·m⁻³·s⁴·A²", "Electric Conductivity": "kg⁻¹·m⁻³·s³·A²"}),
    (time_harmonic_magnetic, {"Magnetic Flux Density-Real": TESLA, "Magnetic Flux Density-Imag": TESLA,
                              "Magnetic Field-Real": A_M, "Magnetic Field-Imag": A_M,
                              "Electric Current Density-Real": A_M2, "Electric Current Density-Imag": A_M2,
                              "Magnetic Vector Potential-Real": "kg·m·s⁻²·A⁻¹"}),
    (WallDistanceModel, {"WallDistance": "m²"}),
], ids=["time-harmonic Maxwell", "time-domain Maxwell", "time-harmonic magnetic", "wall distance"])
def test_every_field_is_listed_with_its_unit(two_bodies, make, expected):
    sim = Simulation.New("units", mesh_path=two_bodies, verbosity_level=Verbosity.WARNING)
    sim.get_model_manager().add_model(make())
    listed = {p.name: p.dimension for p in sim.get_coefficient_manager().list_functions()}
    for name, unit in expected.items():
        assert listed.get(name) == unit, (name, listed.get(name))
    del sim
    gc.collect()


def waveguide_ports():
    from ostrel.electromagnetics import timedomainmaxwell as tdm
    from ostrel.electromagnetics import timeharmonicmaxwell as thm
    return [lambda marker: thm.WaveguideInputPortCondition("port", marker, 0),
            lambda marker: thm.WaveguideOutputPortCondition("port", marker, 0),
            lambda marker: tdm.WaveguidePortCondition("port", marker, 0)]


@pytest.mark.parametrize("index", range(3), ids=["harmonic input", "harmonic output", "time-domain"])
def test_a_waveguide_port_on_a_volume_marker_is_refused_where_it_is_made(two_bodies, index):
    sim = Simulation.New("ports", mesh_path=two_bodies, verbosity_level=Verbosity.WARNING)
    make = waveguide_ports()[index]
    with pytest.raises(ValueError) as raised:
        make("a" @ Vol)
    assert str(raised.value).startswith(
        "The marker is not supported by the condition port: it takes Boundary markers, got a Volume marker (a)")
    assert make("a_end" @ Bnd).get_name() == "port"
    del sim
    gc.collect()
