"""Hostile inputs to every model's solve: values that are not numbers or overflow, singular problems,
settings that would turn into results, and solves stopped by their iteration limit.  Each case must end
in a Python exception whose message names the object and the value; never in a result.

The electrostatics, heat, elasticity, wall-distance and passive-scalar cases run on the three-boxes mesh
(Coil, Coil2, Air along x; inlet at x = 0, outlet at x = 3), the transient magnetic ones on two slabs
along x (left, right, sides)."""
import gc
import math
import os
import re
import subprocess

import pytest

import ostrel
from ostrel import Bnd, CffConstantVector, CffExpressionScalar, CffExpressionVector, SteadyRunner, UnsteadyRunner, Vol
from ostrel import thermal as th
from ostrel.electromagnetics import electrostatics as es
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.models import passive_scalar as ps
from ostrel.structural import FixedDisplacementBoundaryCondition, LinearElasticMaterial, StructuralModel
from ostrel.structural import TractionBoundaryCondition
from ostrel.walldistance import NoWallCondition, WallCondition, WallDistanceModel

NAN = float("nan")
INF = float("inf")
REFUSED = (RuntimeError, ValueError)

_LAYERS = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "layers.geo")


def refused(build, names, values):
    """Runs `build` (which sets a simulation up and runs it) and checks it raises, the message naming
    one of `names` and one of `values` (regular expressions)."""
    with pytest.raises(REFUSED) as error:
        build()
    message = str(error.value)
    assert re.search(names, message), message
    assert re.search(values, message), message
    return message


def run_steady(sim, model, iterations=1):
    sim.get_model_manager().add_model(model)
    SteadyRunner(total_iterations=iterations)
    sim.run()


# --- electrostatics -------------------------------------------------------------------------------------

def electrostatics(sim, potential=1.0, conditions=None, permittivity=None):
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("vacuum", Vol(".*"), permittivity))
    if conditions is None:
        conditions = [es.ElectricPotentialCondition("ground", "inlet" @ Bnd, 0.0),
                      es.ElectricPotentialCondition("electrode", "outlet" @ Bnd, potential)]
    model.add_conditions(conditions() if callable(conditions) else conditions)
    run_steady(sim, model)
    return model


ES_NAMES = r"ElectrostaticsModel|ElectrostaticMaterial|vacuum|electrode|charge"


@pytest.mark.parametrize("case, build, values", [
    ("potential 1/0", lambda sim: electrostatics(sim, "1/0"), r"nan|inf"),
    ("potential NaN", lambda sim: electrostatics(sim, NAN), r"nan"),
    ("potential 1e300", lambda sim: electrostatics(sim, 1e300), r"nan|inf|1e\+300"),
    ("charge density NaN", lambda sim: electrostatics(
        sim, conditions=lambda: [es.ElectricPotentialCondition("ground", "inlet" @ Bnd, 0.0),
                                 es.ChargeDensityCondition("charge", "Coil" @ Vol, NAN)]), r"nan"),
    ("charge density 1/0", lambda sim: electrostatics(
        sim, conditions=lambda: [es.ElectricPotentialCondition("ground", "inlet" @ Bnd, 0.0),
                                 es.ChargeDensityCondition("charge", "Coil" @ Vol, "1/0")]), r"nan|inf"),
    ("permittivity 0", lambda sim: electrostatics(sim, permittivity=0.0), r"\b0\b|zero|nan|inf"),
    ("permittivity -2", lambda sim: electrostatics(sim, permittivity=-2.0), r"-\d|negative|nan"),
])
def test_electrostatics_hostile_inputs_raise(meshed_simulation, case, build, values):
    refused(lambda: build(meshed_simulation), ES_NAMES, values)


@pytest.mark.parametrize("conditions", [
    lambda: [es.FloatingPotentialCondition("floating", "Coil2" @ Vol)],
    lambda: [es.ChargeDensityCondition("charge", "Coil" @ Vol, 1e-9)],
    lambda: [es.FloatingPotentialCondition("floating", "Coil2" @ Vol),
             es.ChargeDensityCondition("charge", "Coil" @ Vol, 1e-9),
             es.ElectricDisplacementFieldBoundaryCondition("flux", "outlet" @ Bnd, CffConstantVector(1e-9, 0, 0))],
], ids=["floating only", "charge only", "floating, charge and displacement"])
def test_electrostatics_fixed_nowhere_is_refused(meshed_simulation, conditions):
    message = refused(lambda: electrostatics(meshed_simulation, conditions=conditions),
                      r"ElectrostaticsModel", r"ElectricPotentialCondition or SinglePointGroundedCondition")
    assert "singular" in message


def test_electrostatics_grounded_at_a_point_is_not_singular(meshed_simulation):
    # The three-boxes mesh has a vertex at the origin: grounding there fixes the potential.
    electrostatics(meshed_simulation, conditions=lambda: [es.SinglePointGroundedCondition("ground"),
                                                          es.ElectricPotentialCondition("electrode", "outlet" @ Bnd,
                                                                                        1.0)])
    residuals = meshed_simulation.get_model_manager().get_residuals()
    values = [r for history in residuals.values() for r in history if r is not None]
    assert values and all(math.isfinite(r) for r in values)


# A bar 21 long and 0.25 thick with a floating island in its middle: the floating potential's constraint
# solve (conjugate gradients with a Jacobi preconditioner, at most 200 iterations) cannot reach its
# tolerance along so many cells.
_BAR = """SetFactory("OpenCASCADE");
Box(1) = {0, 0, 0, 10, 0.25, 0.25};
Box(2) = {10, 0, 0, 1, 0.25, 0.25};
Box(3) = {11, 0, 0, 10, 0.25, 0.25};
Coherence;
Physical Volume("near", 1) = {1};
Physical Volume("island", 2) = {2};
Physical Volume("far", 3) = {3};
Physical Surface("near end", 11) = Surface In BoundingBox{-1e-3, -1, -1, 1e-3, 1, 1};
Physical Surface("far end", 12) = Surface In BoundingBox{21 - 1e-3, -1, -1, 21 + 1e-3, 1, 1};
MeshSize{:} = 0.25;
"""


@pytest.fixture(scope="module")
def long_bar(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bar")
    (folder / "bar.geo").write_text(_BAR)
    subprocess.run(["gmsh", str(folder / "bar.geo"), "-3", "-format", "msh41", "-v", "1", "-o", str(folder / "bar.msh")],
                   check=True, capture_output=True, timeout=120)
    return folder / "bar.msh"


def test_electrostatics_run_raises_after_an_unconverged_solve(long_bar, capfd):
    # An island of relative permittivity 1e30 between the two halves stalls the iterations at round-off.
    sim = ostrel.Simulation.New("unconverged", mesh_path=str(long_bar), verbosity_level=ostrel.Verbosity.WARNING)
    try:
        def island_of_1e30():
            model = es.ElectrostaticsModel()
            model.add_materials([es.ElectrostaticMaterial("halves", "near" @ Vol + "far" @ Vol),
                                 es.ElectrostaticMaterial("island", "island" @ Vol, 1e30)])
            model.add_conditions([es.ElectricPotentialCondition("ground", "near end" @ Bnd, 0.0),
                                  es.ElectricPotentialCondition("electrode", "far end" @ Bnd, 1.0)])
            run_steady(sim, model)

        message = refused(island_of_1e30, r"ElectrostaticsModel",
                          r"did not converge within 200 iterations \(residual norm \d")
        assert "'Electrostatics Model' solver failed to converge." in capfd.readouterr().out, message
    finally:
        del sim
        gc.collect()


def test_electrostatics_floating_island_of_a_long_bar_converges(long_bar):
    # The island tied to one potential is solved by the AMG (a Jacobi preconditioner did not converge within
    # 200 iterations here): it floats at 1/2, halfway between the ends.
    sim = ostrel.Simulation.New("floating", mesh_path=str(long_bar), verbosity_level=ostrel.Verbosity.WARNING)
    try:
        electrostatics(sim, conditions=lambda: [
            es.ElectricPotentialCondition("ground", "near end" @ Bnd, 0.0),
            es.ElectricPotentialCondition("electrode", "far end" @ Bnd, 1.0),
            es.FloatingPotentialCondition("island", "island" @ Vol)])
        for x in (10.0, 10.5, 11.0):
            value = ostrel.ProbeReport.SinglePoint("p", "Electric Potential", x, 0.125, 0.125).evaluate()
            assert abs(value - 0.5) < 1e-6, (x, value)
    finally:
        del sim
        gc.collect()


# --- heat -----------------------------------------------------------------------------------------------

def heat(sim, conductivity=2.0, conditions=None, configure=None, unsteady=False, iterations=2):
    model = th.SolidTemperatureModel()
    model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), conductivity, 500.0, 8000.0))
    if conditions is None:
        conditions = lambda: [th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                              th.HeatFluxBoundaryCondition("heater", "outlet" @ Bnd, 100.0)]
    model.add_conditions(conditions())
    model.get_initial_condition().set_constant(300.0)
    if configure:
        configure(model)
    sim.get_model_manager().add_model(model)
    if unsteady:
        UnsteadyRunner(total_time=2.0, time_step_size=1.0, total_inner_iterations=iterations)
    else:
        SteadyRunner(total_iterations=iterations)
    sim.run()
    return model


HEAT_NAMES = r"SolidTemperature|InitialCondition|solid|heater|source|cold"


def with_source(value):
    return lambda: [th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                    th.VolumetricHeatSourceCondition("source", "Coil" @ Vol, value)]


@pytest.mark.parametrize("case, build, values", [
    ("heat source 1/0", lambda sim: heat(sim, conditions=with_source("1/0")), r"nan|inf"),
    ("heat source NaN", lambda sim: heat(sim, conditions=with_source(NAN)), r"nan"),
    ("heat flux NaN", lambda sim: heat(sim, conditions=lambda: [
        th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
        th.HeatFluxBoundaryCondition("heater", "outlet" @ Bnd, NAN)]), r"nan"),
    ("temperature 1e300", lambda sim: heat(sim, conditions=lambda: [
        th.TemperatureCondition("cold", "inlet" @ Bnd, 1e300)]), r"nan|inf|1e\+300"),
    ("conductivity 0", lambda sim: heat(sim, conductivity=0.0), r"\b0\b|zero|nan|inf"),
    ("conductivity -2", lambda sim: heat(sim, conductivity=-2.0), r"-\d|negative|nan"),
    ("relaxation 1e300", lambda sim: heat(
        sim, configure=lambda m: m.get_solver().set_under_relaxation_factor(1e300)), r"1e\+300"),
    ("relaxation NaN", lambda sim: heat(
        sim, configure=lambda m: m.get_solver().set_under_relaxation_factor(NAN)), r"nan"),
    ("relaxation 0", lambda sim: heat(
        sim, configure=lambda m: m.get_solver().set_under_relaxation_factor(0.0)), r"got 0"),
    ("relaxation -1", lambda sim: heat(
        sim, configure=lambda m: m.get_solver().set_under_relaxation_factor(-1.0)), r"got -1"),
    ("initial value NaN", lambda sim: heat(
        sim, configure=lambda m: m.get_initial_condition().set_constant(NAN)), r"nan"),
    ("initial value 1/0", lambda sim: heat(
        sim, configure=lambda m: m.get_initial_condition().set(CffExpressionScalar("1/0"))), r"nan|inf"),
])
def test_heat_hostile_inputs_raise(meshed_simulation, case, build, values):
    refused(lambda: build(meshed_simulation), HEAT_NAMES, values)


@pytest.mark.parametrize("conditions", [
    lambda: [th.HeatFluxBoundaryCondition("heater", "outlet" @ Bnd, 100.0)],
    lambda: [th.VolumetricHeatSourceCondition("source", "Coil" @ Vol, 1e3),
             th.AdiabaticBoundaryCondition("sides", "walls" @ Bnd)],
], ids=["heat flux only", "source only"])
def test_steady_heat_fixed_nowhere_is_refused(meshed_simulation, conditions):
    message = refused(lambda: heat(meshed_simulation, conditions=conditions), r"SolidTemperatureModel",
                      r"TemperatureCondition, ConvectionBoundaryCondition or RadiationBoundaryCondition")
    assert "singular" in message


def test_unsteady_heat_with_only_a_flux_runs(meshed_simulation):
    # With the mass term the same problem has one solution: the temperature rises from its start.
    heat(meshed_simulation, conditions=lambda: [th.HeatFluxBoundaryCondition("heater", "outlet" @ Bnd, 1e4)],
         unsteady=True, iterations=1)
    hot = ostrel.ProbeReport.SinglePoint("probe", "Temperature", 2.9, 0.5, 0.5).evaluate()
    assert math.isfinite(hot) and hot > 300.0


def test_heat_run_raises_after_an_unconverged_solve(meshed_simulation, capfd):
    def tiny(model):
        model.get_solver().set_iteration_number(1)
        model.get_solver().set_relative_tolerance(1e-14)

    message = refused(lambda: heat(meshed_simulation, configure=tiny), r"SolidTemperatureModel",
                      r"did not converge within 1 iterations \(residual norm \d")
    assert "'SolidTemperatureSolver' solver failed to converge." in capfd.readouterr().out, message


# --- elasticity -----------------------------------------------------------------------------------------

def elasticity(sim, traction):
    model = StructuralModel(ostrel.Everywhere @ Vol, order=1)
    model.add_material(LinearElasticMaterial("steel", ostrel.Everywhere @ Vol, 1e3, 0.0))
    model.add_conditions([FixedDisplacementBoundaryCondition("clamp", "inlet" @ Bnd),
                          TractionBoundaryCondition("load", "outlet" @ Bnd, traction)])
    run_steady(sim, model)
    return model


@pytest.mark.parametrize("traction, values", [
    ([NAN, 0.0, 0.0], r"nan"),
    ([INF, 0.0, 0.0], r"nan|inf"),
    ([0.0, -INF, 0.0], r"nan|inf"),
    ([1e300, 0.0, 0.0], r"nan|inf|1e\+300"),
    (CffExpressionVector("[1/0, 0, 0]"), r"nan|inf"),
], ids=["nan", "inf", "-inf", "1e300", "1/0"])
def test_elasticity_hostile_tractions_raise(meshed_simulation, traction, values):
    refused(lambda: elasticity(meshed_simulation, traction), r"StructuralModel|load", values)


def test_elasticity_run_raises_after_an_unconverged_solve(meshed_simulation, capfd):
    # A nearly incompressible solid: the preconditioned solve stalls far from its tolerance.
    model = StructuralModel(ostrel.Everywhere @ Vol, order=1)
    model.add_material(LinearElasticMaterial("rubber", ostrel.Everywhere @ Vol, 1e3, 0.49999))
    model.add_conditions([FixedDisplacementBoundaryCondition("clamp", "inlet" @ Bnd),
                          TractionBoundaryCondition("load", "outlet" @ Bnd, [1.0, 1.0, 0.0])])
    message = refused(lambda: run_steady(meshed_simulation, model), r"StructuralModel",
                      r"did not converge within 600 iterations \(residual norm \d")
    assert "'Structural Solver' solver failed to converge." in capfd.readouterr().out, message


# --- wall distance --------------------------------------------------------------------------------------

def wall_distance(sim, region, wall):
    model = WallDistanceModel(region @ Vol)
    # The open face is one the wall does not take: a face is a wall or is not.
    model.add_conditions([WallCondition("wall", wall @ Bnd),
                          NoWallCondition("open", ("outlet" if wall == "inlet" else "inlet") @ Bnd)])
    run_steady(sim, model)
    return model


@pytest.mark.parametrize("region, wall, values", [
    # The wall (x = 3) bounds only Air: in Coil the potential is fixed nowhere.
    ("Coil", "outlet", r"'wall' selects no boundary of the model's region"),
    # A region in two pieces (Coil and Air do not touch) whose wall bounds only one of them: refused before
    # any solve, naming the piece.
    (["Coil", "Air"], "inlet", r"body 2 of the model's region \(volume attributes 3; \d+ elements\) has no "
                               r"WallCondition"),
], ids=["wall outside its region", "a piece of the region without wall"])
def test_wall_distance_hostile_inputs_raise(meshed_simulation, region, wall, values):
    refused(lambda: wall_distance(meshed_simulation, region, wall), r"WallDistanceModel", values)


# --- passive scalar -------------------------------------------------------------------------------------

def passive_scalar(sim, conditions, steady=False, integration=ps.Implicit):
    model = ps.PassiveScalarModel(Vol.Everywhere, 1, integration)
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", Vol.Everywhere, 0.01))
    model.add_conditions(conditions())
    sim.get_model_manager().add_model(model)
    if steady:
        SteadyRunner(total_iterations=1)
    else:
        UnsteadyRunner(total_time=0.02, time_step_size=0.01, total_inner_iterations=1)
    sim.run()
    return model


def inflow(value=1.0, *others):
    """The inlet held at `value`, and the conditions the callables in `others` make."""
    make = ps.PassiveScalarValueCondition.Constant if isinstance(value, float) else ps.PassiveScalarValueCondition
    return lambda: [make("in", "inlet" @ Bnd, value)] + [other() for other in others]


def flow(velocity):
    return lambda: ps.PassiveScalarAdvectionCondition("flow", Vol.Everywhere, velocity)


def source(value):
    return lambda: ps.PassiveScalarSourceCondition("source", "Coil" @ Vol, value)


@pytest.mark.parametrize("case, build, names, values", [
    # constants that are not numbers are refused where the condition is made, naming it
    ("boundary value NaN", lambda sim: passive_scalar(sim, inflow(NAN)), r'PassiveScalarValueCondition "in"', r"nan"),
    ("boundary value 1/0", lambda sim: passive_scalar(sim, inflow(CffExpressionScalar("1/0"))), r"PassiveScalarModel",
     r"nan|inf"),
    ("steady boundary value NaN", lambda sim: passive_scalar(sim, inflow(NAN), steady=True),
     r'PassiveScalarValueCondition "in"', r"nan"),
    ("source NaN", lambda sim: passive_scalar(sim, inflow(1.0, source(ostrel.CffConstantScalar(NAN)))),
     r'PassiveScalarSourceCondition "source"', r"nan"),
    ("velocity NaN", lambda sim: passive_scalar(sim, inflow(1.0, flow(CffConstantVector(NAN, 0.0, 0.0)))),
     r'PassiveScalarAdvectionCondition "flow"', r"nan"),
    ("velocity 1/0", lambda sim: passive_scalar(sim, inflow(1.0, flow(CffExpressionVector("[1/0, 0, 0]")))),
     r"PassiveScalarModel", r"nan|inf"),
    ("explicit, velocity NaN", lambda sim: passive_scalar(sim, inflow(1.0, flow(CffConstantVector(NAN, 0.0, 0.0))),
                                                          integration=ps.Explicit),
     r'PassiveScalarAdvectionCondition "flow"', r"nan"),
    # a velocity that is not finite only where it is evaluated: the explicit step names it before it is taken
    ("explicit, velocity 1/0", lambda sim: passive_scalar(sim, inflow(1.0, flow(CffExpressionVector("[1/0, 0, 0]"))),
                                                          integration=ps.Explicit),
     r"PassiveScalarModel: the advection velocity", r"not finite"),
    ("velocity of two components", lambda sim: passive_scalar(sim, inflow(1.0, flow(CffExpressionVector("[1, 0]")))),
     r"vector expression|Vector literal", r"\[1, 0\]"),
    ("source of an unknown name", lambda sim: passive_scalar(
        sim, inflow(1.0, source(CffExpressionScalar("{no such function}")))), r"expression", r"no such function"),
])
def test_passive_scalar_hostile_inputs_raise(meshed_simulation, case, build, names, values):
    refused(lambda: build(meshed_simulation), names, values)


# --- transient magnetics --------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def two_slabs(tmp_path_factory):
    path = tmp_path_factory.mktemp("hostile") / "layers2.msh"
    subprocess.run(["gmsh", _LAYERS, "-3", "-setnumber", "L", "2", "-setnumber", "H", "0.5", "-format", "msh41",
                    "-v", "1", "-o", str(path)], check=True, capture_output=True, timeout=120)
    return path


@pytest.fixture
def slabs_simulation(two_slabs):
    sim = ostrel.Simulation.New("hostile magnetics", mesh_path=str(two_slabs), verbosity_level=ostrel.Verbosity.WARNING)
    yield sim
    del sim
    gc.collect()


def magnetics(sim, field=(0.0, 0.0, 1000.0), configure=None):
    model = tdm.TimeDomainMagneticModel()
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("conductor", Vol.Everywhere, 100.0, 1e6, None))
    model.add_conditions([tdm.TangentialMagneticFieldBoundaryCondition("applied", "sides" @ Bnd, field),
                          tdm.TangentialMagneticFluxBoundaryCondition("ends", ["left", "right"] @ Bnd)])
    if configure:
        configure(model)
    sim.get_model_manager().add_model(model)
    UnsteadyRunner(total_time=0.002, time_step_size=0.001, total_inner_iterations=1)
    sim.run()
    return model


def tiny_cg(model):
    model.get_solver().set_iteration_number(1)
    model.get_solver().set_relative_tolerance(1e-14)


MAGNETIC_NAMES = r"TimeDomainMagnetic|LineSearch|applied"


@pytest.mark.parametrize("case, build, values", [
    ("field 1/0", lambda sim: magnetics(sim, CffExpressionVector("[0, 0, 1/0]")), r"nan|inf"),
    ("field NaN", lambda sim: magnetics(sim, (0.0, 0.0, NAN)), r"nan"),
    ("field 1e300", lambda sim: magnetics(sim, (0.0, 0.0, 1e300)), r"nan|inf|1e\+300"),
    ("relaxation 1e300", lambda sim: magnetics(
        sim, configure=lambda m: m.get_solver().set_under_relaxation_factor(1e300)), r"1e\+300"),
    ("negative maximum step", lambda sim: magnetics(
        sim, configure=lambda m: m.get_solver().get_line_search().set_max_alpha(-1.0)), r"got -1"),
    ("NaN maximum step", lambda sim: magnetics(
        sim, configure=lambda m: m.get_solver().get_line_search().set_max_alpha(NAN)), r"got nan"),
    ("inverted iteration window", lambda sim: magnetics(
        sim, configure=lambda m: m.get_solver().get_line_search().set_iteration_window(5, 2)), r"\[5, 2\]"),
    ("NaN skip threshold", lambda sim: magnetics(
        sim, configure=lambda m: m.get_solver().get_line_search().set_residual_skip_threshold(NAN)), r"got nan"),
    ("unconverged solve", lambda sim: magnetics(sim, configure=tiny_cg),
     r"did not converge within 1 iterations \(residual norm \d"),
])
def test_transient_magnetics_hostile_inputs_raise(slabs_simulation, case, build, values):
    refused(lambda: build(slabs_simulation), MAGNETIC_NAMES, values)


def test_a_refused_line_search_setting_changes_nothing():
    search = tdm.TimeDomainMagneticModel().get_solver().get_line_search()
    for bad in (lambda: search.set_max_alpha(0.0), lambda: search.set_max_alpha(INF),
                lambda: search.set_iteration_window(3, 1), lambda: search.set_residual_skip_threshold(-1.0)):
        with pytest.raises(ValueError):
            bad()
    assert search.get_max_alpha() == 2.0
    search.set_iteration_window(2, 2)
    search.set_max_alpha(0.5)
    assert search.get_max_alpha() == 0.5


def test_refinement_fraction_setter_refuses_what_the_constructor_refuses():
    refiner = es.ElectrostaticsModel().get_mesh_refiner()
    before = refiner.get_refinement_fraction()
    for bad in (NAN, 1e300, -0.5, 1.5):
        with pytest.raises(RuntimeError, match="Refinement fraction should be a positive number less than 1."):
            refiner.set_refinement_fraction(bad)
    assert refiner.get_refinement_fraction() == before
