"""Set-ups that no physics allows are refused before anything is solved, naming the objects, the attribute
and the face count: two conditions that each set the field or its flux on one face (added fluxes stack),
conditions of the region's boundary on faces inside the region, a second model of a kind, runners that run
nothing and fields that are not numbers.

The box mesh: [0, 1]^3 of 2 x 2 x 2 hexahedra, volume 1 below z = 0.5 and 2 above; boundary z = 0: 1,
y = 0: 2, x = 1: 3, y = 1: 4, x = 0: 5, z = 1: 6, and the interior cross-section z = 0.5: 7 (4 faces each).
Cases that do not need hexahedra also run on the Gmsh three-boxes mesh (boundary inlet 11 at x = 0)."""
import gc
import math

import pytest

import ostrel
from ostrel import Bnd, CffExpressionVector, FixedVector, Vol
from ostrel import thermal as th
from ostrel.electromagnetics import electrostatics as es
from ostrel.electromagnetics import timedomainmaxwell as tdx
from ostrel.electromagnetics import timeharmonicmagnetic as thmag
from ostrel.electromagnetics import timeharmonicmaxwell as thx
from ostrel.models import passive_scalar as ps
from ostrel.structural import FixedDisplacementBoundaryCondition, LinearElasticMaterial, StructuralModel
from ostrel.structural import TractionBoundaryCondition
from ostrel.walldistance import NoWallCondition, WallCondition, WallDistanceModel

from conftest import hex_lines_mesh


@pytest.fixture
def box(tmp_path):
    path = hex_lines_mesh(tmp_path / "box.mesh", [0, 0.5, 1], [0, 0.5, 1], [0, 0.5, 1],
                          attribute_of=lambda i, j, k: 1 + k, section_at=1)
    sim = ostrel.Simulation.New("box", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    yield sim
    del sim
    gc.collect()


def with_parts(model, materials, conditions):
    model.add_materials(materials)
    model.add_conditions(conditions)
    return model


# --- models, each with what it needs and the given conditions ---------------------------------------------

def heat(*conditions):
    return with_parts(th.SolidTemperatureModel(), [th.SolidTemperatureMaterial("steel", Vol.Everywhere, 45.0, 460.0,
                                                                               7850.0)], list(conditions))


def electrostatics(*conditions):
    return with_parts(es.ElectrostaticsModel(), [es.ElectrostaticMaterial("vacuum", Vol.Everywhere, 1.0)],
                      list(conditions))


def elastic(*conditions):
    return with_parts(StructuralModel(), [LinearElasticMaterial("steel", Vol.Everywhere, 1e3, 0.3)], list(conditions))


def walls(*conditions):
    model = WallDistanceModel()
    model.add_conditions(list(conditions))
    return model


def harmonic_magnetic(*conditions):
    return with_parts(thmag.TimeHarmonicMagneticModel(50.0),
                      [thmag.TimeHarmonicMagneticGeneralMaterial("air", Vol.Everywhere)], list(conditions))


def full_wave(*conditions):
    return with_parts(thx.TimeHarmonicMaxwellModel(1e9),
                      [thx.TimeHarmonicMaxwellGeneralMaterial.Constant("air", Vol.Everywhere)], list(conditions))


def transient_full_wave(*conditions):
    return with_parts(tdx.TimeDomainMaxwellModel(),
                      [tdx.TimeDomainMaxwellGeneralMaterial("air", Vol.Everywhere)], list(conditions))


def scalar(*conditions):
    return with_parts(ps.PassiveScalarModel(), [ps.PassiveScalarMaterial.Constant("fluid", Vol.Everywhere, 0.01)],
                      list(conditions))


STEADY, UNSTEADY = "steady", "unsteady"


def validate(sim, model, runner):
    sim.get_model_manager().add_model(model)
    if runner == STEADY:
        ostrel.SteadyRunner(total_iterations=1)
    else:
        ostrel.UnsteadyRunner(total_time=1e-12, time_step_size=1e-12, total_inner_iterations=1)
    sim.initialize()


def pec(m):
    return thx.PerfectElectricConductorCondition("pec", m)


def port_in(m, name="in"):
    return thx.WaveguideInputPortCondition(name, m, 0)


def lumped(m):
    return thx.LumpedPortCondition("lumped", m, 50.0, FixedVector(1, 0, 0))


def impedance(m):
    return thx.SurfaceImpedanceCondition.Constant("copper", m, 1.0, 1.0, 5.8e7)


def radiation(m):
    return thx.RadiationBoundaryCondition("wave", m, FixedVector(0, 0, 1), FixedVector(1, 0, 0), FixedVector(0, 0, 0))


def td_pec(m):
    return tdx.PerfectElectricConductorCondition("pec", m)


def td_pmc(m):
    return tdx.PerfectMagneticConductorCondition("pmc", m)


OTHER_WALLS = [2, 3, 4, 5, 6] @ Bnd

# (model, runner, what the first sets, what the second sets): both act on boundary attribute 1 (4 faces)
CONFLICTS = [
    # time-harmonic full wave: a port's face takes no second port, wall or absorbing term
    (lambda: full_wave(port_in(1 @ Bnd), thx.WaveguideOutputPortCondition("out", 1 @ Bnd), pec(OTHER_WALLS)), STEADY,
     "'in' (an input port) and 'out' (an output port)"),
    (lambda: full_wave(port_in(1 @ Bnd), port_in(1 @ Bnd, "again"), pec(OTHER_WALLS)), STEADY,
     "'in' (an input port) and 'again' (an input port)"),
    (lambda: full_wave(port_in(1 @ Bnd), lumped(1 @ Bnd), pec(OTHER_WALLS)), STEADY,
     "'in' (an input port) and 'lumped' (a lumped port)"),
    (lambda: full_wave(thx.WaveguideOutputPortCondition("out", 1 @ Bnd), thx.AbsorbingBoundaryCondition("abc", 1 @ Bnd),
                       port_in(6 @ Bnd), pec([2, 3, 4, 5] @ Bnd)), STEADY,
     "'out' (an output port) and 'abc' (an absorbing boundary)"),
    (lambda: full_wave(port_in(1 @ Bnd), impedance(1 @ Bnd), pec(OTHER_WALLS)), STEADY,
     "'in' (an input port) and 'copper' (a surface impedance)"),
    (lambda: full_wave(pec(Bnd.Everywhere), thx.PerfectMagneticConductorCondition("pmc", 1 @ Bnd)), STEADY,
     "'pec' (a perfect electric conductor) and 'pmc' (a perfect magnetic conductor)"),
    # time-domain full wave: no wall on a port, no magnetic wall on an electric one, one port per face
    (lambda: transient_full_wave(tdx.WaveguidePortCondition("port", 1 @ Bnd), td_pec(Bnd.Everywhere)), UNSTEADY,
     "'port' (a waveguide port) and 'pec' (a perfect electric conductor)"),
    (lambda: transient_full_wave(td_pec(Bnd.Everywhere), td_pmc(1 @ Bnd)), UNSTEADY,
     "'pec' (a perfect electric conductor) and 'pmc' (a perfect magnetic conductor)"),
    (lambda: transient_full_wave(tdx.WaveguidePortCondition("a", 1 @ Bnd), tdx.LumpedPortCondition("b", 1 @ Bnd, 50.0),
                                 td_pec(OTHER_WALLS)), UNSTEADY,
     "'a' (a waveguide port) and 'b' (a lumped port)"),
    # heat: a fixed temperature or an insulated face takes no flux
    (lambda: heat(th.TemperatureCondition("cold", 1 @ Bnd, 300.0), th.HeatFluxBoundaryCondition("heater", 1 @ Bnd, 5.0)),
     STEADY, "'cold' (the temperature) and 'heater' (a heat flux)"),
    (lambda: heat(th.TemperatureCondition("cold", 6 @ Bnd, 300.0), th.AdiabaticBoundaryCondition("insulated", 1 @ Bnd),
                  th.ConvectionBoundaryCondition("air", 1 @ Bnd, 10.0, 300.0)),
     STEADY, "'insulated' (no heat flux) and 'air' (a convective heat flux)"),
    # electrostatics, elasticity, wall distance, time-harmonic magnetics
    (lambda: electrostatics(es.ElectricPotentialCondition("ground", 1 @ Bnd, 0.0),
                            es.ChargeDensityCondition("charge", 1 @ Bnd, 1e-9)), STEADY,
     "'ground' (the potential) and 'charge' (a charge density)"),
    (lambda: elastic(FixedDisplacementBoundaryCondition("clamp", 1 @ Bnd),
                     TractionBoundaryCondition("load", 1 @ Bnd, [1.0, 0.0, 0.0])), STEADY,
     "'clamp' (a fixed displacement) and 'load' (a traction)"),
    (lambda: walls(WallCondition("wall", 1 @ Bnd), NoWallCondition("open", 1 @ Bnd)), STEADY,
     "'wall' (a wall) and 'open' (no wall)"),
    (lambda: harmonic_magnetic(thmag.TangentialMagneticFluxBoundaryCondition("flux", 1 @ Bnd),
                               thmag.SurfaceImpedanceBoundaryCondition("copper", 1 @ Bnd, 1.2566e-6, 5.8e7)), STEADY,
     "'flux' (the boundary field) and 'copper' (a surface impedance)"),
]


@pytest.mark.parametrize("make, runner, pair", CONFLICTS)
def test_two_conditions_that_set_one_face_are_refused_before_a_solve(box, make, runner, pair):
    with pytest.raises(RuntimeError) as error:
        validate(box, make(), runner)
    text = str(error.value)
    assert f"the conditions {pair} both act on Boundary attribute 1 (4 faces)" in text, text
    assert "A face takes one condition that fixes the field or sets its flux (only added fluxes stack)." in text


# Added fluxes stack, and conditions that fix the same zero agree.
STACKING = [
    (lambda: heat(th.TemperatureCondition("cold", 6 @ Bnd, 300.0), th.HeatFluxBoundaryCondition("heater", 1 @ Bnd, 5.0),
                  th.ConvectionBoundaryCondition("air", 1 @ Bnd, 10.0, 300.0),
                  th.RadiationBoundaryCondition("sky", 1 @ Bnd, 0.7, 280.0)), STEADY),
    (lambda: electrostatics(es.ElectricPotentialCondition("ground", 6 @ Bnd, 0.0),
                            es.ChargeDensityCondition("charge", 1 @ Bnd, 1e-9),
                            es.ElectricDisplacementFieldBoundaryCondition("d", 1 @ Bnd, ostrel.CffConstantVector(0, 0, 1))),
     STEADY),
    (lambda: elastic(FixedDisplacementBoundaryCondition("clamp", 1 @ Bnd), FixedDisplacementBoundaryCondition("again", 1 @ Bnd),
                     TractionBoundaryCondition("a", 6 @ Bnd, [1.0, 0.0, 0.0]),
                     TractionBoundaryCondition("b", 6 @ Bnd, [0.0, 1.0, 0.0])), STEADY),
    (lambda: walls(WallCondition("wall", 1 @ Bnd), WallCondition("again", 1 @ Bnd)), STEADY),
    (lambda: full_wave(pec(OTHER_WALLS), thx.PerfectElectricConductorCondition("again", 2 @ Bnd), lumped(1 @ Bnd)),
     STEADY),
    (lambda: transient_full_wave(td_pec(Bnd.Everywhere), tdx.PerfectElectricConductorCondition("again", 1 @ Bnd)),
     UNSTEADY),
]


@pytest.mark.parametrize("make, runner", STACKING)
def test_added_fluxes_stack_and_equal_clamps_agree(box, make, runner):
    validate(box, make(), runner)


# The same rule on a Gmsh mesh of tetrahedra (inlet 11 at x = 0).
@pytest.mark.parametrize("make, pair", [
    (lambda: heat(th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                  th.ConvectionBoundaryCondition("air", "inlet" @ Bnd, 10.0, 300.0)),
     "'cold' (the temperature) and 'air' (a convective heat flux)"),
    (lambda: full_wave(thx.AbsorbingBoundaryCondition("abc", Bnd.Everywhere), impedance("inlet" @ Bnd)),
     "'abc' (an absorbing boundary) and 'copper' (a surface impedance)"),
])
def test_the_face_rule_on_a_gmsh_mesh(meshed_simulation, make, pair):
    with pytest.raises(RuntimeError) as error:
        validate(meshed_simulation, make(), STEADY)
    assert f"the conditions {pair} both act on Boundary attribute 11 (" in str(error.value), str(error.value)


# --- conditions of the region's boundary on faces inside the region (attribute 7, between volumes 1 and 2) ----

INSIDE = [
    (lambda: full_wave(thx.AbsorbingBoundaryCondition("abc", 7 @ Bnd), pec(OTHER_WALLS + 1 @ Bnd)), STEADY, "abc"),
    (lambda: full_wave(impedance(7 @ Bnd), pec(OTHER_WALLS + 1 @ Bnd)), STEADY, "copper"),
    (lambda: full_wave(radiation(7 @ Bnd), pec(OTHER_WALLS + 1 @ Bnd)), STEADY, "wave"),
    (lambda: full_wave(thx.PerfectMagneticConductorCondition("pmc", 7 @ Bnd), pec(OTHER_WALLS + 1 @ Bnd)), STEADY, "pmc"),
    (lambda: transient_full_wave(td_pmc(7 @ Bnd), td_pec([1, 2, 3, 4, 5, 6] @ Bnd)), UNSTEADY, "pmc"),
    (lambda: heat(th.TemperatureCondition("cold", 1 @ Bnd, 300.0), th.ConvectionBoundaryCondition("air", 7 @ Bnd, 10.0,
                                                                                                   300.0)), STEADY, "air"),
    (lambda: harmonic_magnetic(thmag.SurfaceImpedanceBoundaryCondition("copper", 7 @ Bnd, 1.2566e-6, 5.8e7)), STEADY,
     "copper"),
    (lambda: scalar(ps.PassiveScalarValueCondition.Constant("in", 7 @ Bnd, 1.0)), UNSTEADY, "in"),
]


@pytest.mark.parametrize("make, runner, name", INSIDE)
def test_a_boundary_condition_on_faces_inside_the_region_is_refused(box, make, runner, name):
    with pytest.raises(RuntimeError) as error:
        validate(box, make(), runner)
    text = str(error.value)
    assert (f"the condition '{name}' acts on the boundary of the model's region only, but Boundary attribute 7 has 4 "
            "faces inside the region, with the region on both sides (4 faces in all)") in text, text


INSIDE_ALLOWED = [
    # a conducting sheet, a heating film, a region that ends at the faces
    (lambda: full_wave(pec(7 @ Bnd), lumped(1 @ Bnd), pec(OTHER_WALLS)), STEADY),
    (lambda: transient_full_wave(td_pec(Bnd.Everywhere)), UNSTEADY),
    (lambda: heat(th.TemperatureCondition("cold", 1 @ Bnd, 300.0), th.HeatFluxBoundaryCondition("film", 7 @ Bnd, 5.0)),
     STEADY),
    (lambda: with_parts(th.SolidTemperatureModel(1 @ Vol), [th.SolidTemperatureMaterial("steel", 1 @ Vol, 45.0, 460.0,
                                                                                         7850.0)],
                        [th.TemperatureCondition("cold", 1 @ Bnd, 300.0),
                         th.ConvectionBoundaryCondition("air", 7 @ Bnd, 10.0, 300.0)]), STEADY),
]


@pytest.mark.parametrize("make, runner", INSIDE_ALLOWED)
def test_conditions_that_may_act_inside_the_region_are_accepted(box, make, runner):
    validate(box, make(), runner)


# --- one model of a kind ------------------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda: full_wave(pec(Bnd.Everywhere)),
    lambda: transient_full_wave(td_pec(Bnd.Everywhere)),
    lambda: harmonic_magnetic(),
    lambda: ostrel.electromagnetics.coil.ExcitationCoilModel(),
])
def test_a_second_model_of_a_kind_is_refused_naming_the_first(box, make):
    first, second = make(), make()
    manager = box.get_model_manager()
    manager.add_model(first)
    with pytest.raises(RuntimeError) as error:
        manager.add_model(second)
    text = str(error.value)
    assert text.startswith(f"ModelManager: the simulation already holds a {first.get_model_name()} model ("), text
    assert "a second one (ID " in text and "would replace it in the run" in text, text
    manager.add_model(first)  # the same object again changes nothing
    assert manager.list_models() == [first.get_model_name()]


# --- runners that run nothing ------------------------------------------------------------------------------

@pytest.mark.parametrize("make, fragment", [
    (lambda: ostrel.SteadyRunner(0), "SteadyRunner: the total number of iterations must be at least 1, got 0"),
    (lambda: ostrel.UnsteadyRunner(2, 1, total_inner_iterations=0),
     "UnsteadyRunner: the number of inner iterations must be at least 1, got 0"),
])
def test_runners_of_no_iterations_are_refused(box, make, fragment):
    with pytest.raises(RuntimeError, match=fragment):
        make()


# --- fields that are not numbers ---------------------------------------------------------------------------

def cavity():
    return transient_full_wave(td_pec(Bnd.Everywhere))


@pytest.mark.parametrize("setup, fragment", [
    (lambda m: m.set_initial_field((math.nan, 0.0, 0.0)), "the initial electric field '"),
    (lambda m: m.set_initial_field(None, CffExpressionVector("[0, 0, 1/({Position}.Z - 0.5)]")),
     "the initial magnetic field '"),
    (lambda m: m.set_source_field((0.0, math.nan, 0.0)), "the source field (electric '"),
])
def test_fields_that_are_not_numbers_are_refused(box, setup, fragment):
    model = cavity()
    setup(model)
    box.get_model_manager().add_model(model)
    ostrel.UnsteadyRunner(total_time=1e-11, time_step_size=1e-11, total_inner_iterations=1)
    with pytest.raises(RuntimeError) as error:
        box.run()
    text = str(error.value)
    assert fragment in text and "must be a finite number everywhere" in text, text
