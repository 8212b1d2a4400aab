"""Hostile inputs for every model: values no physics has, regions claimed twice or by no material,
conditions that contradict each other on one boundary, markers that select nothing or the wrong kind
of entity, a model region that is a boundary, motions of a body the mesh does not have. Each case ends
in a Python exception whose message names the object and the value; none gives a result (motions that
share a body are allowed, and reported). The mesh is the three-boxes mesh (three unit cubes along x; volumes Coil 1, Coil2 2,
Air 3; boundaries inlet 11 at x = 0, outlet 12 at x = 3, walls 13 at z = 0)."""
import json
import re

import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, CffExpressionScalar, Vol
from ostrel import thermal as th
from ostrel.electromagnetics import electrostatics as es
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.methods import LinearTemperatureCoefficient, TemperatureTable
from ostrel.models import passive_scalar as ps
from ostrel.motion import (CffBodyFrameVector, DynamicMotion, MeshMotionMorphing, MeshMotionPartialRemeshing,
                           OscillatingMotion, RotatingMotion)
from ostrel.structural import FixedDisplacementBoundaryCondition, LinearElasticMaterial, StructuralModel
from ostrel.structural import TractionBoundaryCondition
from ostrel.walldistance import NoWallCondition, WallCondition, WallDistanceModel

NAN, INF = float("nan"), float("inf")


def check_message(error, fragments):
    """Every fragment is in the message, and the message carries no source location of the build."""
    text = str(error.value)
    for fragment in fragments:
        assert fragment in text, (fragment, text)
    assert "in file:" not in text and not re.search(r"\.(cpp|hpp):\d+", text), text


def run(sim, model, steps=1):
    sim.get_model_manager().add_model(model)
    ostrel.SteadyRunner(total_iterations=steps)
    sim.run()


# --- values no physics has, refused where the object is made ------------------------------------------

CONSTRUCTION = [
    # electrostatics: the permittivity
    (lambda: es.ElectrostaticMaterial("gap", "Coil" @ Vol, NAN), ["ElectrostaticMaterial 'gap'", "permittivity", "nan"]),
    (lambda: es.ElectrostaticMaterial("gap", "Coil" @ Vol, INF), ["ElectrostaticMaterial 'gap'", "permittivity", "inf"]),
    (lambda: es.ElectrostaticMaterial("gap", "Coil" @ Vol, 0), ["ElectrostaticMaterial 'gap'", "permittivity", "got 0"]),
    (lambda: es.ElectrostaticMaterial("gap", "Coil" @ Vol, -2.0), ["ElectrostaticMaterial 'gap'", "got -2"]),
    (lambda: es.ElectricPermittivityMethodRelativeConstant(-2.0),
     ["ElectricPermittivityMethodRelativeConstant", "relative permittivity", "got -2"]),
    (lambda: es.ElectricPermittivityMethodFunction(CffConstantScalar(-1e-11)),
     ["ElectricPermittivityMethodFunction", "permittivity", "got -1e-11"]),
    (lambda: es.ElectrostaticMaterial("gap", "inlet" @ Bnd, 2.0), ["material 'gap' needs a volume marker", "Boundary"]),
    # heat: conductivity, heat capacity, density, convection coefficient
    (lambda: th.SolidTemperatureMaterial("steel", "Coil" @ Vol, NAN, 1.0, 1.0),
     ["SolidTemperatureMaterial 'steel'", "thermal conductivity", "nan"]),
    (lambda: th.SolidTemperatureMaterial("steel", "Coil" @ Vol, 0.0, 1.0, 1.0),
     ["SolidTemperatureMaterial 'steel'", "thermal conductivity", "got 0"]),
    (lambda: th.SolidTemperatureMaterial("steel", "Coil" @ Vol, -2.0, 1.0, 1.0),
     ["SolidTemperatureMaterial 'steel'", "thermal conductivity", "got -2"]),
    (lambda: th.SolidTemperatureMaterial("steel", "Coil" @ Vol, 1.0, -1.0, 1.0),
     ["SolidTemperatureMaterial 'steel'", "specific heat capacity", "got -1"]),
    (lambda: th.SolidTemperatureMaterial("steel", "Coil" @ Vol, 1.0, INF, 1.0),
     ["SolidTemperatureMaterial 'steel'", "specific heat capacity", "inf"]),
    (lambda: th.SolidTemperatureMaterial("steel", "Coil" @ Vol, 1.0, 1.0, 0.0),
     ["SolidTemperatureMaterial 'steel'", "density", "got 0"]),
    (lambda: th.SolidTemperatureMaterial("steel", "Coil" @ Vol, 1.0, 1.0, -7850.0),
     ["SolidTemperatureMaterial 'steel'", "density", "got -7850"]),
    (lambda: th.SolidTemperatureMaterial("steel", "Coil" @ Vol, LinearTemperatureCoefficient(-1.0, 0.01, 300.0),
                                         1.0, 1.0),
     ["SolidTemperatureMaterial 'steel'", "thermal conductivity (ReferenceValue)", "got -1"]),
    (lambda: th.SolidTemperatureMaterial("steel", "Coil" @ Vol, TemperatureTable([300.0, 400.0], [1.0, -3.0]),
                                         1.0, 1.0),
     ["SolidTemperatureMaterial 'steel'", "thermal conductivity (table value 1)", "got -3"]),
    (lambda: th.ThermalConductivityMethodConstant(-2.0), ["ThermalConductivityMethodConstant", "got -2"]),
    (lambda: th.DensityMethodConstant(0.0), ["DensityMethodConstant", "density", "got 0"]),
    (lambda: th.SpecificHeatCapacityPropertyMethodConstant(-460.0),
     ["SpecificHeatCapacityPropertyMethodConstant", "specific heat capacity", "got -460"]),
    (lambda: th.ConvectionBoundaryCondition("air", "outlet" @ Bnd, -10.0, 300.0),
     ['ConvectionBoundaryCondition "air"', "convection efficiency", "got -10"]),
    (lambda: th.ConvectionBoundaryCondition("air", "outlet" @ Bnd, NAN, 300.0),
     ['ConvectionBoundaryCondition "air"', "convection efficiency", "nan"]),
    (lambda: th.SolidTemperatureMaterial("steel", "inlet" @ Bnd, 1.0, 1.0, 1.0),
     ["material 'steel' needs a volume marker", "Boundary"]),
    # elasticity: Young's modulus and Poisson's ratio
    (lambda: LinearElasticMaterial("steel", "Coil" @ Vol, NAN, 0.3), ["LinearElasticMaterial 'steel'", "nan"]),
    (lambda: LinearElasticMaterial("steel", "Coil" @ Vol, INF, 0.3), ["LinearElasticMaterial 'steel'", "inf"]),
    (lambda: LinearElasticMaterial("steel", "Coil" @ Vol, -2e11, 0.3), ["LinearElasticMaterial 'steel'", "-200000000000"]),
    (lambda: LinearElasticMaterial("steel", "Coil" @ Vol, 2e11, 0.5), ["LinearElasticMaterial 'steel'", "0.5"]),
    (lambda: LinearElasticMaterial("steel", "Coil" @ Vol, 2e11, -1.0), ["LinearElasticMaterial 'steel'", "-1"]),
    (lambda: LinearElasticMaterial("steel", "inlet" @ Bnd, 2e11, 0.3),
     ["LinearElasticMaterial 'steel'", "expected a volume marker"]),
    # wall distance: conditions on boundaries only
    (lambda: WallCondition("wall", "Coil" @ Vol), ["wall", "boundary marker"]),
    # transient magnetics: permeability and conductivity
    (lambda: tdm.TimeDomainMagneticGeneralMaterial("iron", "Coil" @ Vol, NAN),
     ["TimeDomainMagneticGeneralMaterial 'iron'", "relative permeability", "nan"]),
    (lambda: tdm.TimeDomainMagneticGeneralMaterial("iron", "Coil" @ Vol, 0.0),
     ["TimeDomainMagneticGeneralMaterial 'iron'", "relative permeability", "got 0"]),
    (lambda: tdm.TimeDomainMagneticGeneralMaterial("iron", "Coil" @ Vol, 100.0, -1e6),
     ["TimeDomainMagneticGeneralMaterial 'iron'", "conductivity", "got -1000000"]),
    (lambda: tdm.TimeDomainMagneticGeneralMaterial("iron", "Coil" @ Vol, 100.0, INF),
     ["TimeDomainMagneticGeneralMaterial 'iron'", "inf"]),
    (lambda: tdm.TimeDomainMagneticGeneralMaterial("iron", "walls" @ Bnd),
     ["material 'iron' needs a volume marker", "Boundary"]),
    # passive scalar: the diffusivity
    (lambda: ps.PassiveScalarMaterial.Constant("fluid", "Coil" @ Vol, NAN),
     ["PassiveScalarMaterial 'fluid'", "diffusivity", "nan"]),
    (lambda: ps.PassiveScalarMaterial.Constant("fluid", "Coil" @ Vol, INF),
     ["PassiveScalarMaterial 'fluid'", "diffusivity", "inf"]),
    (lambda: ps.DiffusivityPropertyMethodConstant(-INF), ["DiffusivityPropertyMethodConstant", "diffusivity", "-inf"]),
    (lambda: ps.PassiveScalarMaterial.Constant("fluid", "inlet" @ Bnd, 0.01),
     ["material 'fluid' needs a volume marker", "Boundary"]),
    (lambda: ps.PassiveScalarMaterial("fluid", "walls" @ Bnd, ps.DiffusivityPropertyMethodConstant(0.01)),
     ["material 'fluid' needs a volume marker", "Boundary"]),
    # rigid-body motion: bodies are volumes, a morphing region too, which smooths a whole number of times
    (lambda: RotatingMotion("rotor", "inlet" @ Bnd, (0.5, 0.5, 0.5), (0, 0, 1), 1.0),
     ["RotatingMotion 'rotor': the body needs a volume marker", "Boundary", "inlet"]),
    (lambda: OscillatingMotion("shaker", "walls" @ Bnd, (0, 0, 1), 0.01, 1.0),
     ["OscillatingMotion 'shaker': the body needs a volume marker", "Boundary", "walls"]),
    (lambda: DynamicMotion("plunger", "outlet" @ Bnd, (1, 0, 0), 1.0, "force"),
     ["DynamicMotion 'plunger': the body needs a volume marker", "Boundary", "outlet"]),
    (lambda: MeshMotionMorphing("walls" @ Bnd), ["MeshMotionMorphing: the deformable region needs a volume marker",
                                                 "Boundary", "walls"]),
    (lambda: MeshMotionMorphing("Air" @ Vol, -1), ["MeshMotionMorphing", "smoothing sweeps", "got -1"]),
]


@pytest.mark.parametrize("make, fragments", CONSTRUCTION)
def test_values_no_physics_has_are_refused_at_construction(meshed_simulation, make, fragments):
    with pytest.raises(ValueError) as error:
        make()
    check_message(error, fragments)


MOTION_CONSTRUCTION = [
    (lambda: OscillatingMotion("shaker", "Coil" @ Vol, (0, 0, 1), NAN, 1.0), ["OscillatingMotion 'shaker'", "amplitude", "nan"]),
    (lambda: OscillatingMotion("shaker", "Coil" @ Vol, (0, INF, 1), 0.01, 1.0),
     ["OscillatingMotion 'shaker'", "direction", "(0, inf, 1)"]),
    (lambda: OscillatingMotion("shaker", "Coil" @ Vol, (0, 0, 1), 0.01, 1.0, 0.0, -5.0),
     ["OscillatingMotion 'shaker'", "damping_factor", "got -5"]),
    (lambda: RotatingMotion("rotor", "Coil" @ Vol, (INF, 0.5, 0.5), (0, 0, 1), 1.0), ["RotatingMotion 'rotor'", "origin", "inf"]),
    (lambda: RotatingMotion("rotor", "Coil" @ Vol, (0.5, 0.5, 0.5), (0, 0, 1), NAN),
     ["RotatingMotion 'rotor'", "rotation_rate", "nan"]),
    (lambda: DynamicMotion("plunger", "Coil" @ Vol, (1, 0, 0), 1.0, "force", damping=-2.0),
     ["DynamicMotion 'plunger'", "damping", "got -2"]),
    (lambda: DynamicMotion("plunger", "Coil" @ Vol, (1, 0, 0), 1.0, "force", initial_velocity=-INF),
     ["DynamicMotion 'plunger'", "initial_velocity", "-inf"]),
    (lambda: DynamicMotion("plunger", "Coil" @ Vol, (1, 0, 0), NAN, "force"), ["DynamicMotion 'plunger'", "mass", "nan"]),
    (lambda: CffBodyFrameVector((NAN, 0, 0), RotatingMotion("rotor", "Coil" @ Vol, (0, 0, 0), (0, 0, 1), 1.0)),
     ["CffBodyFrameVector", "nan"]),
]


@pytest.mark.parametrize("make, fragments", MOTION_CONSTRUCTION)
def test_motions_refuse_values_that_are_not_numbers_or_have_the_wrong_sign(meshed_simulation, make, fragments):
    with pytest.raises(RuntimeError) as error:
        make()
    check_message(error, fragments)


def test_a_vector_of_the_wrong_size_is_refused_naming_it(meshed_simulation):
    with pytest.raises(TypeError) as error:
        RotatingMotion("rotor", "Coil" @ Vol, (0.5, 0.5), (0, 0, 1), 1.0)
    check_message(error, ["RotatingMotion", "(0.5, 0.5)"])


REGION_TAKERS = {
    "ElectrostaticsModel": es.ElectrostaticsModel,
    "SolidTemperatureModel": th.SolidTemperatureModel,
    "StructuralModel": StructuralModel,
    "WallDistanceModel": WallDistanceModel,
    "TimeDomainMagneticModel": tdm.TimeDomainMagneticModel,
    "PassiveScalarModel": ps.PassiveScalarModel,
}


@pytest.mark.parametrize("name", REGION_TAKERS)
def test_a_boundary_given_as_the_model_region_is_refused_where_the_model_is_made(meshed_simulation, name):
    with pytest.raises(ValueError) as error:
        REGION_TAKERS[name]("walls" @ Bnd)
    check_message(error, [f"{name}: the model's region needs a volume marker (@ Vol), got a Boundary marker (walls)."])


# --- setups refused when the run validates them ----------------------------------------------------------

def electrostatics(materials, conditions):
    model = es.ElectrostaticsModel()
    model.add_materials(materials)
    model.add_conditions(conditions)
    return model


def grounded():
    return [es.ElectricPotentialCondition("ground", "inlet" @ Bnd, 0.0),
            es.ElectricPotentialCondition("electrode", "outlet" @ Bnd, 1.0)]


def everywhere_es(name="vacuum"):
    return es.ElectrostaticMaterial(name, Vol.Everywhere, 1.0)


def heat(materials, conditions):
    model = th.SolidTemperatureModel()
    model.add_materials(materials)
    model.add_conditions(conditions)
    return model


def steel():
    return th.SolidTemperatureMaterial("steel", Vol.Everywhere, 45.0, 460.0, 7850.0)


def fixed_ends():
    return [th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0), th.TemperatureCondition("hot", "outlet" @ Bnd, 400.0)]


def structural(materials, conditions):
    model = StructuralModel()
    model.add_materials(materials)
    model.add_conditions(conditions)
    return model


def elastic(name="steel", marker=None):
    return LinearElasticMaterial(name, marker if marker is not None else Vol.Everywhere, 1e3, 0.3)


def clamp(name="clamp", marker=None):
    return FixedDisplacementBoundaryCondition(name, marker if marker is not None else "inlet" @ Bnd)


def wall_distance(conditions):
    model = WallDistanceModel()
    model.add_conditions(conditions)
    return model


def magnetic(materials, conditions):
    model = tdm.TimeDomainMagneticModel()
    model.add_materials(materials)
    model.add_conditions(conditions)
    return model


def air(name="air", marker=None):
    return tdm.TimeDomainMagneticGeneralMaterial(name, marker if marker is not None else Vol.Everywhere)


CLAIMED_TWICE = 'attribute 1 is claimed by the materials "{}" and "{}"'
UNCOVERED = "the attributes [2, 3] of the model's region have no material"
NOWHERE = "Condition '{}' marker ({}) matches no mesh entities."

VALIDATION = [
    # electrostatics
    (lambda: electrostatics([es.ElectrostaticMaterial("two", "Coil" @ Vol, 2.0),
                             es.ElectrostaticMaterial("five", "Coil" @ Vol + "Coil2" @ Vol + "Air" @ Vol, 5.0)],
                            grounded()),
     ["ElectrostaticsModel", CLAIMED_TWICE.format("two", "five")]),
    (lambda: electrostatics([es.ElectrostaticMaterial("coil", "Coil" @ Vol, 2.0)], grounded()),
     ["ElectrostaticsModel", UNCOVERED]),
    (lambda: electrostatics([everywhere_es()], grounded() + [es.ElectricPotentialCondition("again", "inlet" @ Bnd, 2.0)]),
     ["the conditions 'ground' and 'again' both prescribe the potential on Boundary attribute 11"]),
    (lambda: electrostatics([everywhere_es()], grounded() + [es.ChargeDensityCondition("r", 99 @ Bnd, 1.0)]),
     [NOWHERE.format("r", "99")]),
    (lambda: electrostatics([everywhere_es()], grounded() + [es.ChargeDensityCondition("r", [] @ Bnd, 1.0)]),
     [NOWHERE.format("r", "")]),
    (lambda: electrostatics([everywhere_es()], grounded() + [es.ElectricDisplacementFieldBoundaryCondition(
        "d", "Coil" @ Vol, ostrel.CffConstantVector(0.0, 0.0, 1.0))]),
     ["The marker is not supported by the condition d"]),
    # heat
    (lambda: heat([th.SolidTemperatureMaterial("copper", "Coil" @ Vol, 400.0, 385.0, 8960.0), steel()], fixed_ends()),
     ["SolidTemperatureModel", CLAIMED_TWICE.format("copper", "steel")]),
    (lambda: heat([th.SolidTemperatureMaterial("copper", "Coil" @ Vol, 400.0, 385.0, 8960.0)], fixed_ends()),
     ["SolidTemperatureModel", UNCOVERED]),
    (lambda: heat([steel()], fixed_ends() + [th.TemperatureCondition("again", "inlet" @ Bnd, 350.0)]),
     ["the conditions 'cold' and 'again' both prescribe the temperature on Boundary attribute 11"]),
    (lambda: heat([steel()], fixed_ends() + [th.HeatFluxBoundaryCondition("r", 99 @ Bnd, 5.0)]),
     [NOWHERE.format("r", "99")]),
    (lambda: heat([steel()], fixed_ends() + [th.HeatFluxBoundaryCondition("r", [] @ Bnd, 5.0)]),
     [NOWHERE.format("r", "")]),
    (lambda: heat([steel()], fixed_ends() + [th.VolumetricHeatSourceCondition("q", 99 @ Vol, 5.0)]),
     [NOWHERE.format("q", "99")]),
    # elasticity
    (lambda: structural([elastic("steel", "Coil" @ Vol), elastic("iron")], [clamp()]),
     ["StructuralModel", CLAIMED_TWICE.format("steel", "iron")]),
    (lambda: structural([elastic("steel", "Coil" @ Vol)], [clamp()]), ["StructuralModel", UNCOVERED]),
    # (two clamps on one boundary both fix 0 and agree: they are accepted, as two walls are)
    (lambda: structural([elastic()], [clamp(), TractionBoundaryCondition("r", 99 @ Bnd, [1.0, 0.0, 0.0])]),
     [NOWHERE.format("r", "99")]),
    # wall distance
    (lambda: wall_distance([WallCondition("wall", "inlet" @ Bnd), NoWallCondition("r", 99 @ Bnd)]),
     [NOWHERE.format("r", "99")]),
    # transient magnetics
    (lambda: magnetic([air("coil", "Coil" @ Vol), air()], []),
     ["TimeDomainMagneticModel", CLAIMED_TWICE.format("coil", "air")]),
    (lambda: magnetic([air("coil", "Coil" @ Vol)], []), ["TimeDomainMagneticModel", UNCOVERED]),
    (lambda: magnetic([air()], [tdm.TangentialMagneticFluxBoundaryCondition("flux", "walls" @ Bnd),
                                tdm.NormalMagneticFieldBoundaryCondition("normal", "walls" @ Bnd)]),
     ["the conditions 'flux' and 'normal' both prescribe the boundary field on Boundary attribute 13"]),
    (lambda: magnetic([air()], [tdm.TangentialMagneticFluxBoundaryCondition("r", 99 @ Bnd)]),
     [NOWHERE.format("r", "99")]),
]


@pytest.mark.parametrize("make, fragments", VALIDATION)
def test_contradictory_setups_are_refused_before_a_solve(meshed_simulation, make, fragments):
    model = make()
    with pytest.raises(RuntimeError) as error:
        run(meshed_simulation, model)
    check_message(error, fragments)


def passive_scalar(materials=None, conditions=()):
    model = ps.PassiveScalarModel()
    model.add_materials(materials if materials is not None else [ps.PassiveScalarMaterial.Constant(
        "fluid", Vol.Everywhere, 0.01)])
    model.add_conditions([ps.PassiveScalarValueCondition.Constant("in", "inlet" @ Bnd, 1.0)] + list(conditions))
    return model


def moving(motions, strategy=None):
    model = ostrel.RigidBodyMotionModel(strategy)
    for motion in motions:
        model.add_motion(motion)
    return model


def rotor(name="rotor", marker=None):
    return RotatingMotion(name, marker if marker is not None else "Coil" @ Vol, (0.5, 0.5, 0.5), (0, 0, 1), 1.0)


def shaker(name="shaker", marker=None):
    return OscillatingMotion(name, marker if marker is not None else "Coil2" @ Vol, (0, 0, 1), 0.01, 1.0)


UNSTEADY_VALIDATION = [
    # passive scalar
    (lambda: passive_scalar([ps.PassiveScalarMaterial.Constant("fluid", Vol.Everywhere, -1.0)]),
     ['PassiveScalarMaterial "fluid"', "diffusivity", "got -1"]),
    (lambda: passive_scalar([ps.PassiveScalarMaterial.Constant("coil", "Coil" @ Vol, 0.01),
                             ps.PassiveScalarMaterial.Constant("fluid", Vol.Everywhere, 0.01)]),
     ["PassiveScalarModel", 'attribute 1 is claimed by the materials "coil" and "fluid"']),
    (lambda: passive_scalar([ps.PassiveScalarMaterial.Constant("coil", "Coil" @ Vol, 0.01)]),
     ["PassiveScalarModel", UNCOVERED]),
    (lambda: passive_scalar(conditions=[ps.PassiveScalarValueCondition.Constant("again", "inlet" @ Bnd, 2.0)]),
     ["the conditions 'in' and 'again' both prescribe the boundary value on Boundary attribute 11"]),
    (lambda: passive_scalar(conditions=[ps.PassiveScalarValueCondition.Constant("r", 99 @ Bnd, 2.0)]),
     ['PassiveScalarValueCondition "r": the marker (99) selects no boundary face']),
    (lambda: passive_scalar(conditions=[ps.PassiveScalarSourceCondition.Constant("q", 99 @ Vol, 2.0)]),
     ['PassiveScalarSourceCondition "q": the marker (99) selects no element']),
    (lambda: passive_scalar(conditions=[ps.PassiveScalarAdvectionCondition.Constant("flow", "Coil" @ Vol, 1, 0, 0),
                                        ps.PassiveScalarAdvectionCondition.Constant("wind", Vol.Everywhere, 0, 1, 0)]),
     ['attribute 1 is claimed by the advection conditions "flow" and "wind"']),
    # rigid-body motion
    (lambda: moving([rotor(marker=99 @ Vol)]), ["RigidBodyMotionModel: the motion 'rotor' marker (99) selects no element"]),
    (lambda: moving([DynamicMotion("plunger", "Coil" @ Vol, (1, 0, 0), 1.0, "no such report")]),
     ["DynamicMotion 'plunger'", 'report "no such report"']),
    (lambda: moving([shaker()], MeshMotionMorphing(99 @ Vol)),
     ["RigidBodyMotionModel: the morphing region (99) selects no element"]),
    # a body inside the region its strategy reshapes would be smoothed or remeshed away from its motion
    (lambda: moving([shaker()], MeshMotionMorphing(["Coil2", "Air"] @ Vol)),
     ["RigidBodyMotionModel: the region of the RigidBodyMotion.MeshMotionMorphing (",
      ") holds Volume attribute 2, which the motion 'shaker' moves"]),
    (lambda: moving([rotor()], MeshMotionPartialRemeshing("Coil" @ Vol)),
     ["RigidBodyMotionModel: the region of the RigidBodyMotion.MeshMotionPartialRemeshing (Coil) holds Volume "
      "attribute 1, which the motion 'rotor' moves"]),
]


@pytest.mark.parametrize("make, fragments", UNSTEADY_VALIDATION)
def test_contradictory_unsteady_setups_are_refused_before_a_step(meshed_simulation, make, fragments):
    with pytest.raises((RuntimeError, ValueError)) as error:
        meshed_simulation.get_model_manager().add_model(make())
        ostrel.UnsteadyRunner(total_time=0.02, time_step_size=0.01, total_inner_iterations=1)
        meshed_simulation.run()
    check_message(error, fragments)


def test_motions_that_share_a_body_are_reported(meshed_simulation, capfd):
    # Nodes inside the markers of several motions move with the first: allowed, but not silently.
    meshed_simulation.get_model_manager().add_model(moving([rotor(), shaker(marker="Coil" @ Vol)]))
    ostrel.UnsteadyRunner(total_time=0.01, time_step_size=0.01, total_inner_iterations=1)
    meshed_simulation.run()
    output = capfd.readouterr()
    assert ("RigidBodyMotionModel: the motions 'rotor' and 'shaker' both move Volume attribute 1; its nodes move "
            "with 'rotor' only.") in output.out + output.err


def test_a_motion_added_twice_is_refused(meshed_simulation):
    # It would advance its pose twice per step while its body moves once.
    model = ostrel.RigidBodyMotionModel()
    motion = rotor()
    model.add_motion(motion)
    with pytest.raises(ValueError, match="^RigidBodyMotionModel::addMotion: the motion 'rotor' is already in the "
                                         "model; a motion is added once\\.$"):
        model.add_motion(motion)
    assert model.get_motions() == [motion]


@pytest.mark.parametrize("make, fragments", [
    (lambda: ps.PassiveScalarValueCondition.Constant("in", "Coil" @ Vol, 1.0),
     ['PassiveScalarValueCondition "in"', "a Volume marker is not supported"]),
    (lambda: ps.PassiveScalarAdvectionCondition.Constant("flow", "inlet" @ Bnd, 1.0, 0.0, 0.0),
     ['PassiveScalarAdvectionCondition "flow"', "a Boundary marker is not supported"]),
])
def test_passive_scalar_conditions_on_the_wrong_kind_of_marker_are_refused_when_added(meshed_simulation, make,
                                                                                      fragments):
    with pytest.raises(ValueError) as error:
        ps.PassiveScalarModel().add_condition(make())
    check_message(error, fragments)


# --- values known only where they are evaluated, refused there -------------------------------------------

EVALUATED = [
    # a permittivity function negative in the whole body
    (lambda: electrostatics([es.ElectrostaticMaterial("gap", Vol.Everywhere, es.ElectricPermittivityMethodFunction(
        CffExpressionScalar("-1e-11")))], grounded()),
     ["ElectrostaticMaterial 'gap'", "permittivity", "got -1e-11"]),
    # k(T) = 1 + 0.1 (T - 300) is -1.685 at the initial 273.15 K
    (lambda: heat([th.SolidTemperatureMaterial("steel", Vol.Everywhere, LinearTemperatureCoefficient(1.0, 0.1, 300.0),
                                               1.0, 1.0)], fixed_ends()),
     ['SolidTemperatureMaterial "steel"', "thermal conductivity", "got -"]),
    # a convection coefficient that turns negative
    (lambda: heat([steel()], [th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                              th.ConvectionBoundaryCondition("air", "outlet" @ Bnd, "-5 - {Position}.X", 300.0)]),
     ['ConvectionBoundaryCondition "air"', "convection efficiency", "got -8"]),
]


@pytest.mark.parametrize("make, fragments", EVALUATED)
def test_functions_out_of_range_are_refused_where_evaluated(meshed_simulation, make, fragments):
    model = make()
    with pytest.raises((RuntimeError, ValueError)) as error:
        run(meshed_simulation, model)
    check_message(error, fragments)


# --- values refused when a saved simulation is read back ------------------------------------------------

def saved_heat(sim, path):
    run(sim, heat([steel()], fixed_ends() + [th.ConvectionBoundaryCondition("air", "walls" @ Bnd, 10.0, 300.0)]))
    sim._save(str(path))
    return json.loads(path.read_text())


def objects_of(document, class_name):
    """Every dictionary of the saved document whose ClassName ends in `class_name`."""
    found = []

    def walk(node):
        if isinstance(node, dict):
            if str(node.get("ClassName", "")).endswith(class_name):
                found.append(node)
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)

    walk(document)
    return found


RESTORE = [
    ("ThermalConductivityMethodConstant", "Value", "-2", ValueError, ["thermal conductivity (Value)", "got -2"]),
    # JSON has no infinite numbers: an overflowing one is refused by the reader, naming it
    ("ThermalConductivityMethodConstant", "Value", "1e999", RuntimeError, ["number overflow", "1e999"]),
    ("DensityMethodConstant", "Value", "0", ValueError, ["density (Value)", "got 0"]),
    ("SpecificHeatCapacityPropertyMethodConstant", "Value", "-1", ValueError, ["specific heat capacity", "got -1"]),
    ("CffConstantScalar", "Value", "-10", ValueError, ['ConvectionBoundaryCondition "air"', "got -10"]),
]


@pytest.mark.parametrize("class_name, key, text, error_type, fragments", RESTORE)
def test_values_no_physics_has_are_refused_at_restore(meshed_simulation, tmp_path, class_name, key, text, error_type,
                                                      fragments):
    path = tmp_path / "saved.json"
    document = saved_heat(meshed_simulation, path)
    targets = objects_of(document, class_name)
    if class_name == "CffConstantScalar":  # only the convection coefficient, not the temperatures
        targets = [node["ConvectionEfficiency"] for node in objects_of(document, "ConvectionBoundaryCondition")]
    assert targets, class_name
    marker = "__HOSTILE__"
    targets[0][key] = marker
    path.write_text(json.dumps(document).replace(f'"{marker}"', text))
    with pytest.raises(error_type) as error:
        meshed_simulation._load(str(path))
    check_message(error, fragments)


def test_a_saved_model_whose_region_became_a_boundary_is_refused_at_restore(meshed_simulation, tmp_path):
    path = tmp_path / "saved.json"
    document = saved_heat(meshed_simulation, path)
    (model,) = objects_of(document, "SolidTemperatureModel")
    model["Marker"] = {"Attributes": [13], "Where": "Boundary", "Everywhere": False}
    path.write_text(json.dumps(document))
    with pytest.raises(ValueError) as error:
        meshed_simulation._load(str(path))
    check_message(error, ["SolidTemperatureModel: the model's region needs a volume marker", "Boundary"])


@pytest.mark.parametrize("attributes", ["[]", "null"])
def test_a_loaded_condition_marker_that_selects_nothing_is_refused(meshed_simulation, tmp_path, attributes):
    path = tmp_path / "saved.json"
    document = saved_heat(meshed_simulation, path)
    (air,) = objects_of(document, "ConvectionBoundaryCondition")
    air["Marker"]["Attributes"] = "__HOSTILE__"
    path.write_text(json.dumps(document).replace('"__HOSTILE__"', attributes))
    with pytest.raises((RuntimeError, ValueError, TypeError)) as error:
        meshed_simulation._load(str(path))
        ostrel.SteadyRunner(total_iterations=1)
        meshed_simulation.run()
    check_message(error, ["air"])
