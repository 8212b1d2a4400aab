"""A saved simulation is the simulation: a run saved part-way and loaded (in the same process or in a
fresh one, made with `Simulation(name)` as well as with `Simulation.New`) goes on to the numbers of the
run that was never saved; a finished run saved and loaded reports what it reported; a state file that
is missing, truncated, corrupt or of another mesh is refused, naming the file, and the simulation that
tried the load is left as it was; a document without a state starts again from t = 0.

Each run is a child interpreter, so that every continuation really starts from the saved files.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import hex_box_mesh

PRELUDE = """
import gc, json, os, sys
import ostrel
from ostrel import Bnd, Vol, CffExpressionVector, ProbeReport, VolumeIntegralReport
from ostrel import thermal as th
from ostrel.models import passive_scalar as ps
from ostrel.electromagnetics import electrostatics as es
from ostrel.electromagnetics import timedomainmaxwell as tdm
from ostrel.electromagnetics import timedomainmagnetic as tdmag
from ostrel import CffExpressionVector as Vec

MESH = os.environ["STATE_MESH"]
DOC = os.environ["STATE_DOC"]

def out(*items):
    print("@", *items, flush=True)
"""

# The magnetic model, its materials (name, marker, conductivity, whether it carries eddy currents)
# and walls, with a coil model beside it; returns the coil model.
COILS = """
from ostrel.electromagnetics import coil

def coil_set_up(sim, formulation, materials, walls):
    model = tdmag.TimeDomainMagneticModel(formulation=formulation)
    model.add_materials([tdmag.TimeDomainMagneticGeneralMaterial(name, marker, electric_conductivity=sigma,
                                                                 has_eddy_currents=eddy)
                         for name, marker, sigma, eddy in materials])
    model.add_condition(tdmag.TangentialMagneticFluxBoundaryCondition("walls", walls))
    model.get_solver().set_relative_tolerance(1e-12)
    sim.get_model_manager().add_model(model)
    coils = coil.ExcitationCoilModel()
    sim.get_model_manager().add_model(coils)
    return coils
"""

# Each case: the model and runner of a simulation on MESH, and the numbers compared (a line of them).
CASES = {
    # Transient heat, second order, two inner iterations a step (the second starts from the first).
    "heat": dict(mesh="boxes", code="""
def build(sim):
    model = th.SolidTemperatureModel(order=2)
    model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), 2.0, 1.0, 1.0))
    model.add_conditions([th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                          th.VolumetricHeatSourceCondition("heat", "Coil" @ Vol, 100.0)])
    sim.get_model_manager().add_model(model)
    return ostrel.UnsteadyRunner(total_time=10.0, time_step_size=1.0, total_inner_iterations=2)

def numbers():
    return [VolumeIntegralReport("T", Vol(".*"), "Temperature").evaluate(),
            ProbeReport.SinglePoint("p", "Temperature", 2.5, 0.5, 0.5).evaluate()]
""", steps=4),
    # The passive scalar filled by a source over its steps (implicit).
    "passive scalar": dict(mesh="boxes", code="""
def build(sim):
    model = ps.PassiveScalarModel(order=1)
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", Vol(".*"), 0.1))
    model.add_condition(ps.PassiveScalarSourceCondition.Constant("s", "Coil" @ Vol, 2.0))
    sim.get_model_manager().add_model(model)
    return ostrel.UnsteadyRunner(total_time=0.6, time_step_size=0.1, total_inner_iterations=1)

def numbers():
    return [VolumeIntegralReport("c", Vol(".*"), "PassiveScalar").evaluate(),
            ProbeReport.SinglePoint("p", "PassiveScalar", 1.5, 0.5, 0.5).evaluate()]
""", steps=3),
    # A PEC cavity's mode: the fields come back, not only the time.
    "time-domain Maxwell": dict(mesh="cavity", code="""
import math
C0 = 1.0 / math.sqrt(8.8541878128e-12 * 1.25663706212e-6)
PERIOD = 2 * math.pi / (C0 * math.pi * math.sqrt(2.0))

def build(sim):
    model = tdm.TimeDomainMaxwellModel(order=2)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("vacuum", Vol.Everywhere))
    model.add_condition(tdm.PerfectElectricConductorCondition("walls", Bnd.Everywhere))
    model.set_initial_field(CffExpressionVector("[0, 0, sin(pi*{Position}.X)*sin(pi*{Position}.Y)]"))
    sim.get_model_manager().add_model(model)
    return ostrel.UnsteadyRunner(total_time=0.2 * PERIOD, time_step_size=PERIOD / 40, total_inner_iterations=1)

def numbers():
    return list(ProbeReport.SinglePoint("p", "Electric Field", 0.3, 0.4, 0.25).evaluate()) + \\
        list(ProbeReport.SinglePoint("q", "Magnetic Field", 0.3, 0.4, 0.25).evaluate())
""", steps=3),
    # Eddy currents in a conducting box under a ramped tangential field: the previous step's potential
    # enters every step.
    "time-domain magnetic": dict(mesh="boxes", code="""
def build(sim):
    model = tdmag.TimeDomainMagneticModel()
    model.add_materials([tdmag.TimeDomainMagneticGeneralMaterial("air", ["Coil2", "Air"] @ Vol),
                         tdmag.TimeDomainMagneticGeneralMaterial("plate", "Coil" @ Vol, 1.0, 1e6, None)])
    model.add_conditions([
        tdmag.TangentialMagneticFieldBoundaryCondition("applied", ["inlet", "outlet"] @ Bnd,
                                                       Vec("[0, 0, 2000 * {Time} / 0.002]")),
        tdmag.TangentialMagneticFluxBoundaryCondition("walls", "walls" @ Bnd)])
    model.get_solver().set_relative_tolerance(1e-10)
    sim.get_model_manager().add_model(model)
    return ostrel.UnsteadyRunner(total_time=0.005, time_step_size=0.001, total_inner_iterations=1)

def numbers():
    return list(ProbeReport.SinglePoint("p", "Magnetic Flux Density", 0.5, 0.5, 0.5).evaluate()) + \\
        list(ProbeReport.SinglePoint("q", "Magnetic Flux Density", 2.5, 0.5, 0.5).evaluate())
""", steps=2),
    # Two steady models side by side: the displacement and the wall distance come back.
    "elasticity and wall distance": dict(mesh="boxes", code="""
from ostrel.structural import FixedDisplacementBoundaryCondition, LinearElasticMaterial, StructuralModel
from ostrel.structural import TractionBoundaryCondition
from ostrel.walldistance import NoWallCondition, WallCondition, WallDistanceModel

def build(sim):
    structural = StructuralModel(ostrel.Everywhere @ Vol, order=2)
    structural.add_material(LinearElasticMaterial("steel", ostrel.Everywhere @ Vol, 1e3, 0.3))
    structural.add_conditions([FixedDisplacementBoundaryCondition("clamp", "inlet" @ Bnd),
                               TractionBoundaryCondition("pull", "outlet" @ Bnd, [6.0, 0.0, -1.0])])
    wall = WallDistanceModel()
    wall.add_conditions([WallCondition("wall", "inlet" @ Bnd), NoWallCondition("outlet", "outlet" @ Bnd)])
    sim.get_model_manager().add_model(structural)
    sim.get_model_manager().add_model(wall)
    return ostrel.SteadyRunner(2)

def numbers():
    return list(ProbeReport.SinglePoint("u", "Displacement", 2.5, 0.5, 0.5).evaluate()) + \\
        [ProbeReport.SinglePoint("s", "Von Mises Stress", 1.5, 0.3, 0.6).evaluate(),
         ProbeReport.SinglePoint("d", "WallDistance", 1.5, 0.5, 0.5).evaluate()]
""", steps=None),
    # A stranded winding on a voltage (10 turns on the bar): its circuit's current rises over the steps
    # with the time constant of the winding's inductance and resistance, the flux of the step before in
    # every step's balance.
    "winding on a voltage": dict(mesh="bar", code=COILS + """
def build(sim):
    coils = coil_set_up(sim, tdmag.Formulation.A, [("bar", "bar" @ Vol, 5.8e7, False), ("air", "air" @ Vol, 0.0, False)],
                        ["in", "out", "outer"] @ Bnd)
    coils.add_coil_specification(coil.CoilSpecification(
        "coil", "bar" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd),
        coil.CoilTypeStranded(10, coil.StrandedWireSpecificationFillRatio(0.5)), coil.CoilExcitationVoltage(1e-3, 0.0)))
    return ostrel.UnsteadyRunner(total_time=1.2e-3, time_step_size=2e-4, total_inner_iterations=1)

def numbers():
    return [coil.ExcitationCoilCurrentReport("I", 0).evaluate(), coil.BackElectromotiveForceReport("e", 0).evaluate()] + \\
        list(ProbeReport.SinglePoint("b", "Magnetic Flux Density", 0.05, 0.012, 0.0).evaluate())
""", steps=3),
    # A solid copper bar in its circuit: the terminal voltage that drives 1 A through it falls as the
    # eddy currents die out.
    "solid coil in its circuit": dict(mesh="bar", code=COILS + """
def build(sim):
    coils = coil_set_up(sim, tdmag.Formulation.A, [("bar", "bar" @ Vol, 5.8e7, True), ("air", "air" @ Vol, 0.0, False)],
                        ["in", "out", "outer"] @ Bnd)
    solid = coil.CoilTypeSolid()
    solid.drive_method = coil.CoilTypeSolid.Circuit
    coils.add_coil_specification(coil.CoilSpecification(
        "coil", "bar" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd), solid, coil.CoilExcitationCurrent(1.0)))
    return ostrel.UnsteadyRunner(total_time=5e-3, time_step_size=1e-3, total_inner_iterations=1)

def numbers():
    return [coil.ExcitationCoilVoltageReport("V", 0).evaluate(),
            VolumeIntegralReport("P", Vol.Everywhere, "Ohmic Heating").evaluate()] + \\
        list(ProbeReport.SinglePoint("b", "Magnetic Flux Density", 0.05, 0.012, 0.0).evaluate())
""", steps=2),
    # A solid bar on a voltage behind 1 mOhm: its terminal voltage is the circuit's unknown.
    "solid coil on a voltage": dict(mesh="bar", code=COILS + """
def build(sim):
    coils = coil_set_up(sim, tdmag.Formulation.A, [("bar", "bar" @ Vol, 5.8e7, True), ("air", "air" @ Vol, 0.0, False)],
                        ["in", "out", "outer"] @ Bnd)
    solid = coil.CoilTypeSolid()
    solid.drive_method = coil.CoilTypeSolid.Source
    coils.add_coil_specification(coil.CoilSpecification(
        "coil", "bar" @ Vol, coil.CoilTopologyOpen("in" @ Bnd, "out" @ Bnd), solid,
        coil.CoilExcitationVoltage(1e-3, 1e-3)))
    return ostrel.UnsteadyRunner(total_time=5e-3, time_step_size=1e-3, total_inner_iterations=1)

def numbers():
    return [coil.ExcitationCoilCurrentReport("I", 0).evaluate(), coil.ExcitationCoilVoltageReport("V", 0).evaluate(),
            VolumeIntegralReport("P", Vol.Everywhere, "Ohmic Heating").evaluate()]
""", steps=2),
    # T-Omega: a stranded ring whose current rises over a copper block; the block's eddy currents carry
    # the potentials of the step before.
    "T-Omega ring over a block": dict(mesh="ring", code=COILS + """
from ostrel import CffExpressionScalar

def build(sim):
    coils = coil_set_up(sim, tdmag.Formulation.TOmega,
                        [("ring", 1 @ Vol, 0.0, False), ("air", 2 @ Vol, 0.0, False), ("block", 3 @ Vol, 5.8e7, True)], 1 @ Bnd)
    coils.add_coil_specification(coil.CoilSpecification(
        "coil", 1 @ Vol, coil.CoilTopologyClosed(0.06, 0.0, 0.0, 0.0, 1.0, 0.0),
        coil.CoilTypeStranded(10, coil.StrandedWireSpecificationFillRatio(0.5)),
        coil.CoilExcitationCurrent(CffExpressionScalar("1000 * {Time}"))))
    return ostrel.UnsteadyRunner(total_time=4e-3, time_step_size=1e-3, total_inner_iterations=1)

def numbers():
    return [VolumeIntegralReport("W", Vol.Everywhere, "Magnetic Energy Density").evaluate(),
            VolumeIntegralReport("P", Vol.Everywhere, "Ohmic Heating").evaluate()]
""", steps=2),
    # T-Omega: the ring winding on a voltage behind 1 mOhm above the block: its current is a row of the
    # eddy-current solve, measured against the flux of the step before.
    "T-Omega winding on a voltage": dict(mesh="ring", code=COILS + """
def build(sim):
    coils = coil_set_up(sim, tdmag.Formulation.TOmega,
                        [("ring", 1 @ Vol, 5.8e7, False), ("air", 2 @ Vol, 0.0, False), ("block", 3 @ Vol, 5.8e7, True)],
                        1 @ Bnd)
    coils.add_coil_specification(coil.CoilSpecification(
        "coil", 1 @ Vol, coil.CoilTopologyClosed(0.06, 0.0, 0.0, 0.0, 1.0, 0.0),
        coil.CoilTypeStranded(10, coil.StrandedWireSpecificationFillRatio(0.5)), coil.CoilExcitationVoltage(1e-3, 1e-3)))
    return ostrel.UnsteadyRunner(total_time=4e-3, time_step_size=1e-3, total_inner_iterations=1)

def numbers():
    return [coil.ExcitationCoilCurrentReport("I", 0).evaluate(), coil.BackElectromotiveForceReport("e", 0).evaluate(),
            VolumeIntegralReport("P", Vol.Everywhere, "Ohmic Heating").evaluate()]
""", steps=2),
    # T-Omega: a copper ring in a rising applied field, above a copper block; the current around the ring
    # is a loop current of the model's own, carried from step to step with the potentials.
    "T-Omega loop current": dict(mesh="ring", code="""
def build(sim):
    model = tdmag.TimeDomainMagneticModel(formulation=tdmag.Formulation.TOmega)
    model.add_materials([
        tdmag.TimeDomainMagneticGeneralMaterial("ring", 1 @ Vol, electric_conductivity=5.8e7, has_eddy_currents=True),
        tdmag.TimeDomainMagneticGeneralMaterial("air", 2 @ Vol),
        tdmag.TimeDomainMagneticGeneralMaterial("block", 3 @ Vol, electric_conductivity=5.8e7, has_eddy_currents=True)])
    model.add_condition(tdmag.TangentialMagneticFieldBoundaryCondition("applied", 1 @ Bnd, Vec("[0, 0, 1e6 * {Time}]")))
    model.get_solver().set_relative_tolerance(1e-12)
    sim.get_model_manager().add_model(model)
    return ostrel.UnsteadyRunner(total_time=4e-3, time_step_size=1e-3, total_inner_iterations=1)

def numbers():
    return [VolumeIntegralReport("P", 1 @ Vol, "Ohmic Heating").evaluate(),
            VolumeIntegralReport("Q", 3 @ Vol, "Ohmic Heating").evaluate(),
            VolumeIntegralReport("W", Vol.Everywhere, "Magnetic Energy Density").evaluate()]
""", steps=2),
    # A rectangular guide driven at its input port at 10 GHz in time, absorbed at its output port: the
    # ports' own states are blocks of the model's state.
    "time-domain Maxwell with ports": dict(mesh="guide", code="""
from ostrel import CffExpressionScalar

def build(sim):
    model = tdm.TimeDomainMaxwellModel(order=2)
    model.add_material(tdm.TimeDomainMaxwellGeneralMaterial("air", Vol.Everywhere))
    model.add_condition(tdm.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd))
    model.add_condition(tdm.WaveguidePortCondition("in", [1] @ Bnd, 0, 10e9,
                                                   CffExpressionScalar("sin(2 * pi * 1e10 * {Time})")))
    model.add_condition(tdm.WaveguidePortCondition("out", [6] @ Bnd))
    sim.get_model_manager().add_model(model)
    return ostrel.UnsteadyRunner(total_time=1e-10, time_step_size=1e-11, total_inner_iterations=1)

def numbers():
    return list(ProbeReport.SinglePoint("p", "Electric Field", 0.011, 0.005, 0.01).evaluate()) + \\
        list(ProbeReport.SinglePoint("q", "Magnetic Field", 0.011, 0.005, 0.015).evaluate())
""", steps=4),
    # A finished time-harmonic guide between two ports reports its S-parameters after a load.
    "time-harmonic Maxwell with ports": dict(mesh="guide", code="""
from ostrel.electromagnetics import timeharmonicmaxwell as thmw

def build(sim):
    model = thmw.TimeHarmonicMaxwellModel(10e9, order=2)
    model.add_material(thmw.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ Vol))
    model.add_conditions([thmw.PerfectElectricConductorCondition("walls", [2, 3, 4, 5] @ Bnd),
                          thmw.WaveguideInputPortCondition("in", 1 @ Bnd, 0),
                          thmw.WaveguideOutputPortCondition("out", 6 @ Bnd)])
    sim.get_model_manager().add_model(model)
    return ostrel.SteadyRunner(1)

def numbers():
    model = sim.get_model_manager().get_model("electromagnetic.TimeHarmonicMaxwellModel")
    ports = {c.get_name(): c for c in model.get_conditions()}
    values = []
    for name in ("in", "out"):
        s = complex(thmw.SParametersReport("S", ports[name], 1).evaluate()[0, 0])
        values += [s.real, s.imag]
    return values + [v for part in ("Real", "Imag")
                     for v in ProbeReport.SinglePoint("p", "Electric Field-" + part, 0.011, 0.005, 0.004).evaluate()]
""", steps=None),
    # Heat on a mesh that moves: the Air box is a body pushed along x by a force that follows its own
    # place (the integral of the position over it) and Coil2 between it and the fixed Coil morphs. The
    # body's velocity and displacement carry over from step to step.
    "dynamic motion with morphing": dict(mesh="boxes", code="""
from ostrel.motion import DynamicMotion, MeshMotionMorphing

def build(sim):
    model = th.SolidTemperatureModel(order=1)
    model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), 2.0, 1.0, 1.0))
    model.add_conditions([th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                          th.VolumetricHeatSourceCondition("heat", "Air" @ Vol, 100.0)])
    sim.get_report_manager().add_report(VolumeIntegralReport("F", "Air" @ Vol, "Position"))
    motion = ostrel.RigidBodyMotionModel(MeshMotionMorphing("Coil2" @ Vol))
    motion.add_motion(DynamicMotion("air", "Air" @ Vol, (1, 0, 0), 10.0, "F", 0.0, 0.1, 0.5, 1))
    sim.get_model_manager().add_model(motion)
    sim.get_model_manager().add_model(model)
    return ostrel.UnsteadyRunner(total_time=1.2, time_step_size=0.2, total_inner_iterations=1)

def numbers():
    return [VolumeIntegralReport("T", Vol(".*"), "Temperature").evaluate(),
            ProbeReport.SinglePoint("p", "Temperature", 1.5, 0.5, 0.5).evaluate()] + \\
        list(ostrel.VolumeAverageReport("c", "Air" @ Vol, "Position").evaluate())
""", steps=3),
    # The same with three sweeps a step: the smoothed mesh depends on the path the bodies took.
    "dynamic motion with few smoothing sweeps": dict(mesh="boxes", code="""
from ostrel.motion import DynamicMotion, MeshMotionMorphing

def build(sim):
    model = th.SolidTemperatureModel(order=1)
    model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), 2.0, 1.0, 1.0))
    model.add_conditions([th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                          th.VolumetricHeatSourceCondition("heat", "Air" @ Vol, 100.0)])
    sim.get_report_manager().add_report(VolumeIntegralReport("F", "Air" @ Vol, "Position"))
    motion = ostrel.RigidBodyMotionModel(MeshMotionMorphing("Coil2" @ Vol, 3))
    motion.add_motion(DynamicMotion("air", "Air" @ Vol, (1, 0, 0), 10.0, "F", 0.0, 0.1, 0.5, 1))
    sim.get_model_manager().add_model(motion)
    sim.get_model_manager().add_model(model)
    return ostrel.UnsteadyRunner(total_time=1.2, time_step_size=0.2, total_inner_iterations=1)

def numbers():
    return [VolumeIntegralReport("T", Vol(".*"), "Temperature").evaluate(),
            ProbeReport.SinglePoint("p", "Temperature", 1.5, 0.5, 0.5).evaluate()] + \\
        list(ostrel.VolumeAverageReport("c", "Air" @ Vol, "Position").evaluate())
""", steps=3),
    # The same smoothing the displacement since the previous step.
    "dynamic motion with smoothed displacements": dict(mesh="boxes", code="""
from ostrel.motion import DynamicMotion, MeshMotionMorphing

def build(sim):
    model = th.SolidTemperatureModel(order=1)
    model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), 2.0, 1.0, 1.0))
    model.add_conditions([th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                          th.VolumetricHeatSourceCondition("heat", "Air" @ Vol, 100.0)])
    sim.get_report_manager().add_report(VolumeIntegralReport("F", "Air" @ Vol, "Position"))
    motion = ostrel.RigidBodyMotionModel(MeshMotionMorphing("Coil2" @ Vol, 3, True))
    motion.add_motion(DynamicMotion("air", "Air" @ Vol, (1, 0, 0), 10.0, "F", 0.0, 0.1, 0.5, 1))
    sim.get_model_manager().add_model(motion)
    sim.get_model_manager().add_model(model)
    return ostrel.UnsteadyRunner(total_time=1.2, time_step_size=0.2, total_inner_iterations=1)

def numbers():
    return [VolumeIntegralReport("T", Vol(".*"), "Temperature").evaluate(),
            ProbeReport.SinglePoint("p", "Temperature", 1.5, 0.5, 0.5).evaluate()] + \\
        list(ostrel.VolumeAverageReport("c", "Air" @ Vol, "Position").evaluate())
""", steps=3),
    # Heat in a body pushed through the air box by a force that follows its own place, its jacket with it,
    # the air re-meshed (netgen) after every step: the continued run goes on from the mesh the mesher made
    # for the saved step, with the body's velocity and place, and re-meshes on as the uninterrupted run.
    "dynamic motion with partial remeshing": dict(mesh="jacket", code="""
from ostrel.motion import DynamicMotion, MeshMotionPartialRemeshing

def build(sim):
    sim.get_coefficient_manager().register_user("one", ostrel.CffConstantScalar(1.0))
    model = th.SolidTemperatureModel(order=1)
    model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), 2.0, 1.0, 1.0))
    model.add_conditions([th.TemperatureCondition("cold", "box" @ Bnd, 300.0),
                          th.VolumetricHeatSourceCondition("heat", "body" @ Vol, 100.0)])
    sim.get_report_manager().add_report(VolumeIntegralReport("F", "body" @ Vol, "Position"))
    motion = ostrel.RigidBodyMotionModel(MeshMotionPartialRemeshing("air" @ Vol))
    motion.add_motion(DynamicMotion("push", ["body", "jacket"] @ Vol, (1, 0, 0), 0.01, "F", 0.0, 0.4, 0.0, 1))
    sim.get_model_manager().add_model(motion)
    sim.get_model_manager().add_model(model)
    return ostrel.UnsteadyRunner(total_time=1.0, time_step_size=0.2, total_inner_iterations=1)

def numbers():
    return [VolumeIntegralReport("T", Vol(".*"), "Temperature").evaluate(),
            ProbeReport.SinglePoint("p", "Temperature", 0.0, 0.0, 0.0).evaluate(),
            ProbeReport.SinglePoint("q", "Temperature", 0.6, 0.2, 0.1).evaluate(),
            VolumeIntegralReport("V", "air" @ Vol, "one").evaluate(),
            sim.get_domain().get_mesh().get_total_number_cells()] + \\
        list(ostrel.VolumeAverageReport("c", "body" @ Vol, "Position").evaluate())
""", steps=3),
    # Heat in a rotor that turns by clock steps inside its stator under a source fixed in space that is
    # strongest at +x: the rotor carries its warm side round, and the angle turned comes back with the
    # mesh the load builds again.
    "rotor on a clocked interface": dict(mesh="rotor", code="""
from ostrel.motion import MeshMotionClockedSlidingInterface, RotatingMotion

def build(sim):
    model = th.SolidTemperatureModel(order=1)
    model.add_material(th.SolidTemperatureMaterial("solid", Vol.Everywhere, 2.0, 1.0, 1.0))
    model.add_conditions([th.TemperatureCondition("cold", [6] @ Bnd, 300.0),
                          th.VolumetricHeatSourceCondition("heat", [1] @ Vol,
                                                           ostrel.CffExpressionScalar("100 * (1 + 2 * {Position}.X)"))])
    motion = ostrel.RigidBodyMotionModel(MeshMotionClockedSlidingInterface([7] @ Bnd, [8] @ Bnd, 24))
    motion.add_motion(RotatingMotion("rotor", [1] @ Vol, (0, 0, 0), (0, 0, 1), 1.0 / 24.0))
    sim.get_model_manager().add_model(motion)
    sim.get_model_manager().add_model(model)
    return ostrel.UnsteadyRunner(total_time=5.0, time_step_size=1.0, total_inner_iterations=1)

def numbers():
    return [VolumeIntegralReport("T", [2] @ Vol, "Temperature").evaluate(),
            ProbeReport.SinglePoint("p", "Temperature", 0.2, 0.1, 0.15).evaluate(),
            ProbeReport.SinglePoint("q", "Temperature", 0.6, 0.6, 0.15).evaluate()]
""", steps=2),
    # A steady run: saved finished, the loaded one reports the same without running.
    "electrostatics": dict(mesh="boxes", code="""
def build(sim):
    model = es.ElectrostaticsModel(order=2)
    model.add_material(es.ElectrostaticMaterial("m", Vol(".*"), 2.0))
    model.add_conditions([es.ElectricPotentialCondition("ground", "inlet" @ Bnd, 0.0),
                          es.ElectricPotentialCondition("high", "outlet" @ Bnd, 10.0)])
    sim.get_model_manager().add_model(model)
    return ostrel.SteadyRunner(1)

def numbers():
    return [ProbeReport.SinglePoint("p", "Electric Potential", 1.3, 0.4, 0.6).evaluate()]
""", steps=None),
}

UNINTERRUPTED = """
sim = ostrel.Simulation.New("whole", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
runner = build(sim)
sim.run()
out(*numbers())
"""

# Part-way (or finished, for a steady case), saved, then loaded into the same simulation and run on.
SAVED_AND_CONTINUED = """
sim = ostrel.Simulation.New("part", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
runner = build(sim)
if STEPS is None:
    sim.run()
else:
    runner.advance(STEPS)
sim._save(DOC)
sim._load(DOC)
if STEPS is None:
    out(*numbers())
sim.run()
out(*numbers())
"""

# A fresh process made as the examples make it: Simulation(name)._load(path), then run().
FRESH = """
sim = ostrel.Simulation("fresh")
sim._load(DOC)
if STEPS is None:
    out(*numbers())
sim.run()
out(*numbers())
"""


def run_child(code, env, timeout=180):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **env))
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return [[float(x) for x in line[2:].split()] for line in done.stdout.splitlines() if line.startswith("@ ")]


@pytest.fixture(scope="module")
def meshes(three_boxes_mesh, tmp_path_factory):
    folder = tmp_path_factory.mktemp("state_meshes")
    return {"boxes": str(three_boxes_mesh),
            "cavity": str(hex_box_mesh(folder / "cavity.mesh", 2, 2, 1, a=1.0, b=1.0, length=0.5)),
            "guide": str(hex_box_mesh(folder / "guide.mesh", 4, 2, 4, a=22.86e-3, b=10.16e-3, length=0.02)),
            "rotor": gmsh_mesh(ROTOR, folder / "rotor.msh"),
            "bar": gmsh_mesh(BAR, folder / "bar.msh", "h", "0.02"),
            "jacket": gmsh_mesh(JACKET, folder / "jacket.msh", "h", "0.35"),
            "ring": gmsh_mesh(RING, folder / "ring.msh", "L", "0.3", "h", "0.05", "g", "0.5", "H", "0.2", "c", "0.05",
                              "d", "0.06")}


_DATA = os.path.join(os.path.dirname(__file__), "..", "..", "Models", "Electromagnetics")
BAR = os.path.join(_DATA, "ExcitationCoil", "tests", "data", "bar_box.geo")
RING = os.path.join(_DATA, "TimeDomainMagnetic", "tests", "data", "ring_coil.geo")
JACKET = os.path.join(os.path.dirname(__file__), "..", "..", "Models", "RigidBodyMotion", "tests", "data",
                      "jacketed_body.geo")
ROTOR = os.path.join(os.path.dirname(__file__), "..", "..", "Models", "RigidBodyMotion", "tests", "data",
                     "clocked_rotor.geo")


def gmsh_mesh(geo, path, *numbers):
    settings = [arg for name, value in zip(numbers[::2], numbers[1::2]) for arg in ("-setnumber", name, value)]
    subprocess.run(["gmsh", geo, "-3", "-order", "1", *settings, "-format", "msh41", "-v", "1", "-o", str(path)],
                   check=True, capture_output=True, timeout=120)
    return str(path)


def case_code(case, body):
    spec = CASES[case]
    return PRELUDE + textwrap.dedent(spec["code"]) + f"\nSTEPS = {spec['steps']!r}\n" + body


def close(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert x == pytest.approx(y, rel=1e-10, abs=1e-12 * max(1.0, abs(y))), (a, b)


@pytest.mark.parametrize("case", list(CASES))
def test_a_run_saved_part_way_goes_on_as_the_uninterrupted_one(case, meshes, tmp_path):
    env = {"STATE_MESH": meshes[CASES[case]["mesh"]], "STATE_DOC": str(tmp_path / "saved.json")}
    [whole] = run_child(case_code(case, UNINTERRUPTED), env)
    same_process = run_child(case_code(case, SAVED_AND_CONTINUED), env)
    fresh = run_child(case_code(case, FRESH), env)
    for result in same_process + fresh:
        close(result, whole)
    document = json.loads((tmp_path / "saved.json").read_text())
    state = document["State"]
    assert state["FormatVersion"] == 1 and state["Folder"] == "saved.json.state"
    [part] = state["Parts"]
    assert (tmp_path / "saved.json.state" / part["File"]).stat().st_size == part["Bytes"]


BROKEN = """
sim = ostrel.Simulation.New("part", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
runner = build(sim)
runner.advance(2)
before = numbers()
sim._save(DOC)
document = json.load(open(DOC))
part = os.path.join(os.path.dirname(DOC), document["State"]["Folder"], document["State"]["Parts"][0]["File"])
good = open(part, "rb").read()

def attempt(label, data=None, edit=None):
    if data is not None:
        open(part, "wb").write(data)
    if edit is not None:
        changed = json.loads(json.dumps(document))
        edit(changed)
        json.dump(changed, open(DOC, "w"))
    try:
        sim._load(DOC)
        out(label, "loaded")
    except RuntimeError as error:
        print("#", label, error, flush=True)
    # The simulation that tried is as it was: its time and its fields.
    out(label, runner.get_time(), *numbers())
    open(part, "wb").write(good)
    json.dump(document, open(DOC, "w"))

attempt("truncated", data=good[: len(good) // 2])
attempt("corrupt", data=good[:-9] + bytes([good[-9] ^ 1]) + good[-8:])
attempt("empty", data=b"")
attempt("foreign", data=b"x" * len(good))
def remove(d):
    d["State"]["Parts"][0]["File"] = "missing.bin"
attempt("missing", edit=remove)
def version(d):
    d["State"]["FormatVersion"] = 99
attempt("version", edit=version)
def mesh(d):
    d["State"]["Mesh"]["Elements"] += 1
attempt("mesh", edit=mesh)
def outside(d):
    d["State"]["Folder"] = "../elsewhere"
attempt("outside", edit=outside)
def held(d):
    d["State"]["Held"] = ["ShapeOptimizationDriver"]
attempt("held", edit=held)
out("before", 2.0, *before)
"""


def test_a_broken_state_is_refused_naming_the_file_and_the_simulation_stays_as_it_was(meshes, tmp_path):
    env = {"STATE_MESH": meshes["boxes"], "STATE_DOC": str(tmp_path / "saved.json")}
    done = subprocess.run([sys.executable, "-c", case_code("heat", BROKEN)], capture_output=True, text=True,
                          timeout=180, env=dict(os.environ, **env))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    messages = {line.split()[1]: line for line in done.stdout.splitlines() if line.startswith("# ")}
    results = [line[2:].split() for line in done.stdout.splitlines() if line.startswith("@ ")]
    before = [float(x) for x in results[-1][1:]]
    for label, *values in results[:-1]:
        assert values[0] != "loaded", label
        assert [float(x) for x in values] == before, label
    assert "is truncated or was replaced" in messages["truncated"]
    assert "does not match its checksum" in messages["corrupt"]
    assert "holds 0 bytes" in messages["empty"]
    assert "is not a state file" in messages["foreign"]
    assert "missing.bin is missing" in messages["missing"]
    assert "format version 99" in messages["version"]
    assert "belongs to a mesh of" in messages["mesh"]
    assert "is not a name beside the document" in messages["outside"]
    assert 'the held state "ShapeOptimizationDriver" is not in the state file' in messages["held"]
    for label in ("truncated", "corrupt", "empty", "foreign"):
        assert "saved.json.state" in messages[label], messages[label]


OLD_DOCUMENT = """
sim = ostrel.Simulation.New("part", mesh_path=MESH, verbosity_level=ostrel.Verbosity.INFO)
runner = build(sim)
runner.advance(4)
sim._save(DOC)
document = json.load(open(DOC))
del document["State"]
json.dump(document, open(DOC, "w"))
sim._load(DOC)
out(sim.get_runner().get_time())
sim.run()
out(*numbers())
"""


def test_a_document_without_state_starts_from_the_initial_fields_at_time_zero_and_says_so(meshes, tmp_path):
    env = {"STATE_MESH": meshes["boxes"], "STATE_DOC": str(tmp_path / "saved.json")}
    [whole] = run_child(case_code("heat", UNINTERRUPTED), env)
    done = subprocess.run([sys.executable, "-c", case_code("heat", OLD_DOCUMENT)], capture_output=True, text=True,
                          timeout=180, env=dict(os.environ, **env))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    results = [[float(x) for x in line[2:].split()] for line in done.stdout.splitlines() if line.startswith("@ ")]
    assert results[0] == [0.0]
    close(results[1], whole)
    assert "holds no saved state: the models start from their initial fields at t = 0" in done.stdout + done.stderr


INTERRUPTED = """
sim = ostrel.Simulation.New("interrupted", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
model = th.SolidTemperatureModel(order=1)
model.add_material(th.SolidTemperatureMaterial("solid", Vol(".*"), 2.0, 1.0, 1.0))
model.add_conditions([th.TemperatureCondition("cold", "inlet" @ Bnd, 300.0),
                      th.VolumetricHeatSourceCondition("heat", "Coil" @ Vol, 100.0)])
sim.get_model_manager().add_model(model)
runner = ostrel.UnsteadyRunner(total_time=3.0, time_step_size=1.0, total_inner_iterations=INNER)

def numbers():
    return [VolumeIntegralReport("T", Vol(".*"), "Temperature").evaluate(),
            ProbeReport.SinglePoint("p", "Temperature", 2.5, 0.5, 0.5).evaluate()]

if os.environ.get("STATE_INTERRUPT"):
    print("RUNNING", flush=True)
    try:
        sim.run()
        print("NOT INTERRUPTED", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", runner.get_time(), flush=True)
        sim._save(DOC)
sim.run()
out(*numbers())
"""


def test_a_step_interrupted_between_its_inner_iterations_is_taken_again_as_if_it_never_began(meshes, tmp_path):
    """Every inner iteration of a step starts from the last one, and the step from the fields of the step
    before: an interrupt part-way through a step puts the fields back, so that the step taken again (in this
    process, or in a fresh one from the document saved at the interrupt) ends as the uninterrupted run."""
    import signal
    import time

    env = {"STATE_MESH": meshes["boxes"], "STATE_DOC": str(tmp_path / "interrupted.json")}
    code = PRELUDE + "INNER = 120\n" + INTERRUPTED
    [whole] = run_child(code, env)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, STATE_INTERRUPT="1", PYTHONUNBUFFERED="1", **env))
    try:
        assert child.stdout.readline().startswith("RUNNING")
        time.sleep(0.7)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=180)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, out[-3000:] + err[-3000:]
    assert "INTERRUPTED" in out and "NOT INTERRUPTED" not in out, out[-3000:]
    [continued] = [[float(x) for x in line[2:].split()] for line in out.splitlines() if line.startswith("@ ")]
    close(continued, whole)
    # The document saved at the interrupt holds the last finished step; a fresh process goes on from it.
    [fresh] = run_child(PRELUDE + textwrap.dedent(CASES["heat"]["code"]) + """
sim = ostrel.Simulation("fresh")
sim._load(DOC)
sim.run()
out(*numbers())
""", env)
    close(fresh, whole)


# A run whose bodies move, interrupted early in its third step (after the motion and the re-mesh, the
# smoothing or the clocked re-pairing of the step, between its inner iterations): the mesh, the bodies
# and the fields go back to the end of the second step, so that the step is taken again, here or in a
# fresh process, as if it never began.
INTERRUPTED_MOVING = """
import signal

def stop(*args):
    raise KeyboardInterrupt()

signal.signal(signal.SIGALRM, stop)
sim = ostrel.Simulation.New("moving", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
runner = build(sim)
runner.advance(2)
out(runner.get_time(), *numbers())
if os.environ.get("STATE_INTERRUPT"):
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    try:
        runner.advance(1)
        print("NOT INTERRUPTED", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", flush=True)
    signal.setitimer(signal.ITIMER_REAL, 0)
    out(runner.get_time(), *numbers())
    sim._save(DOC)
sim.run()
out(*numbers())
"""


@pytest.mark.parametrize("case", ["dynamic motion with partial remeshing", "dynamic motion with smoothed displacements",
                                  "rotor on a clocked interface"])
def test_a_moving_step_interrupted_between_its_inner_iterations_puts_the_mesh_back(case, meshes, tmp_path):
    env = {"STATE_MESH": meshes[CASES[case]["mesh"]], "STATE_DOC": str(tmp_path / "interrupted.json")}
    code = PRELUDE + textwrap.dedent(CASES[case]["code"]).replace("total_inner_iterations=1",
                                                                  "total_inner_iterations=20")
    at_two, whole = run_child(code + INTERRUPTED_MOVING, env)
    done = subprocess.run([sys.executable, "-c", code + INTERRUPTED_MOVING], capture_output=True, text=True,
                          timeout=180, env=dict(os.environ, STATE_INTERRUPT="1", **env))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "INTERRUPTED" in done.stdout and "NOT INTERRUPTED" not in done.stdout, done.stdout[-3000:]
    before, after, continued = [[float(x) for x in line[2:].split()] for line in done.stdout.splitlines()
                                if line.startswith("@ ")]
    close(before, at_two)
    close(after, at_two)  # the time, the fields, the mesh's cells and the body's place of step two
    close(continued, whole)
    [loaded, fresh] = run_child(code + """
sim = ostrel.Simulation("fresh")
sim._load(DOC)
out(sim.get_runner().get_time(), *numbers())
sim.run()
out(*numbers())
""", env)
    close(loaded, at_two)
    close(fresh, whole)


KEPT_HANDLE = """
sim = ostrel.Simulation.New("kept", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
runner = build(sim)
[model] = [m for m in [sim.get_model_manager().get_model(n) for n in ["thermal.SolidTemperatureModel"]]]
runner.advance(2)
sim._save(DOC)
sim._load(DOC)
for label, edit in [("clear_materials", lambda: model.clear_materials()),
                    ("add_material", lambda: model.add_material(
                        th.SolidTemperatureMaterial("other", Vol(".*"), 1.0, 1.0, 1.0))),
                    ("add_condition", lambda: model.add_condition(
                        th.TemperatureCondition("hot", "outlet" @ Bnd, 400.0)))]:
    try:
        edit()
        print("# accepted", label, flush=True)
    except RuntimeError as error:
        print("# refused", label, error, flush=True)
out(len(model.get_materials()), len(model.get_conditions()))
sim.run()
out(*numbers())
"""


def test_a_model_handle_kept_across_a_load_refuses_edits_naming_the_load(meshes, tmp_path):
    env = {"STATE_MESH": meshes["boxes"], "STATE_DOC": str(tmp_path / "kept.json")}
    [whole] = run_child(case_code("heat", UNINTERRUPTED), env)
    done = subprocess.run([sys.executable, "-c", case_code("heat", KEPT_HANDLE)], capture_output=True, text=True,
                          timeout=180, env=dict(os.environ, **env))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    lines = done.stdout.splitlines()
    refusals = [line for line in lines if line.startswith("# ")]
    assert len(refusals) == 3 and all(line.startswith("# refused") for line in refusals), refusals
    for line in refusals:
        assert "SolidTemperatureModel 'Temperature': this model no longer belongs to a simulation (a load " \
               "replaced it)" in line, line
    counts, numbers = [[float(x) for x in line[2:].split()] for line in lines if line.startswith("@ ")]
    assert counts == [1.0, 2.0]  # nothing was changed by the refused edits
    close(numbers, whole)  # and the loaded simulation never saw them


MONITORS = """
sim = ostrel.Simulation.New("monitors", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
runner = build(sim)
sim.get_report_manager().add_report(VolumeIntegralReport("total", Vol(".*"), "Temperature"))
names = ["zeta", "alpha", "mid", "beta", "omega", "k"]
for name in names:
    sim.get_monitor_manager().add_monitor(ostrel.ReportMonitor(name, "total"))
orders = []
for _ in range(3):
    sim._save(DOC)
    orders.append([m["Name"] for m in json.load(open(DOC))["MonitorManager"]["Monitors"]])
    sim._load(DOC)
out(json.dumps([names] + orders).replace(" ", ""))
"""


def test_monitors_keep_the_order_they_were_added_in_through_saves_and_loads(meshes, tmp_path):
    env = {"STATE_MESH": meshes["boxes"], "STATE_DOC": str(tmp_path / "monitors.json")}
    done = subprocess.run([sys.executable, "-c", case_code("heat", MONITORS)], capture_output=True, text=True,
                          timeout=180, env=dict(os.environ, **env))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    [line] = [line[2:] for line in done.stdout.splitlines() if line.startswith("@ ")]
    names, *orders = json.loads(line)
    assert orders == [names] * 3


EXPORTER = """
sim = ostrel.Simulation.New("exporter", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
runner = build(sim)
exporter = sim.get_field_exporter()
folder = os.path.join(os.path.dirname(DOC), "fields")
exporter.set_output_directory(folder)
exporter.add_field_outputs(["Temperature"])
exporter.set_compression_level(0)
runner.advance(1)
exporter.save()
sim._save(DOC)
del exporter, sim, runner
gc.collect()
sim = ostrel.Simulation("fresh")
sim._load(DOC)
exporter = sim.get_field_exporter()
out(json.dumps(exporter.get_field_outputs()).replace(" ", ""))
sim.get_runner().advance(1)
exporter.save()
out(json.dumps(sorted(os.listdir(folder))).replace(" ", ""))
"""


def test_the_field_exporters_settings_come_back_with_a_load(meshes, tmp_path):
    env = {"STATE_MESH": meshes["boxes"], "STATE_DOC": str(tmp_path / "exporter.json")}
    done = subprocess.run([sys.executable, "-c", case_code("heat", EXPORTER)], capture_output=True, text=True,
                          timeout=180, env=dict(os.environ, **env), cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    fields, listing = [json.loads(line[2:]) for line in done.stdout.splitlines() if line.startswith("@ ")]
    assert fields == ["Temperature"]
    # The series goes on in the saved folder: the save after the load is the next cycle, and nothing went
    # to the default folder.
    assert not (tmp_path / "VisualizationOutput").exists()
    assert "Output_0.vtpc" in listing and "Output_1.vtpc" in listing, listing
    series = json.loads(open(os.path.join(tmp_path, "fields", "Output.vtpc.series")).read())
    assert [entry["name"] for entry in series["files"]] == ["Output_0.vtpc", "Output_1.vtpc"], series


EXPORTER_EVENTS = """
def exporting(sim, folder):
    exporter = sim.get_field_exporter()
    exporter.set_output_directory(os.path.join(os.path.dirname(DOC), folder))
    exporter.add_field_outputs(["Temperature"])
    exporter.set_events([ostrel.Event.Initialization, ostrel.Event.TimeStep(3), ostrel.Event.AtTimes([4.5, 8.0])])

def series(folder):
    path = os.path.join(os.path.dirname(DOC), folder, "Output.vtpc.series")
    out(*[entry["time"] for entry in json.load(open(path))["files"]])

if sys.argv[1] == "whole":
    sim = ostrel.Simulation.New("whole", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
    runner = build(sim)
    exporting(sim, "whole")
    sim.run()
    series("whole")
elif sys.argv[1] == "part":
    sim = ostrel.Simulation.New("part", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
    runner = build(sim)
    exporting(sim, sys.argv[2])
    runner.advance(4)
    sim._save(DOC)
    if sys.argv[2] == "same":
        sim._load(DOC)
        sim.run()
        series("same")
else:
    sim = ostrel.Simulation("fresh")
    sim._load(DOC)
    sim.run()
    series("fresh")
"""


def test_the_field_exporters_events_come_back_counted_as_far_as_they_were(meshes, tmp_path):
    """Saved after four of ten steps, an exporter on the initialisation, every third step and the times 4.5
    and 8 goes on saving where the uninterrupted run does, in the same and in a fresh process."""
    env = {"STATE_MESH": meshes["boxes"], "STATE_DOC": str(tmp_path / "events.json")}
    code = PRELUDE + textwrap.dedent(CASES["heat"]["code"]) + EXPORTER_EVENTS
    results = {}
    for args in (["whole"], ["part", "same"], ["part", "fresh"], ["fresh"]):
        done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=180,
                              env=dict(os.environ, **env))
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
        for line in done.stdout.splitlines():
            if line.startswith("@ "):
                results[args[-1]] = [float(x) for x in line[2:].split()]
    assert results["whole"] == [0.0, 3.0, 5.0, 6.0, 8.0, 9.0]
    assert results["same"] == results["whole"] and results["fresh"] == results["whole"]
    saved = json.load(open(tmp_path / "events.json"))["FieldExporter"]
    assert [event["Type"] for event in saved["Events"]] == ["Every", "Stride", "Time"]
    assert saved["Events"][1]["Counter"] == 4 and saved["Events"][2]["NextIndex"] == 0
    assert saved["InitializationFired"] is True


FINISHED = """
sim = ostrel.Simulation("fresh")
sim._load(DOC)
out(*numbers())
sim.run()
out(*numbers())
"""


@pytest.mark.parametrize("case", ["heat", "time-domain Maxwell"])
def test_a_finished_run_saved_and_loaded_reports_what_it_reported(case, meshes, tmp_path):
    env = {"STATE_MESH": meshes[CASES[case]["mesh"]], "STATE_DOC": str(tmp_path / "finished.json")}
    [whole] = run_child(case_code(case, UNINTERRUPTED + "sim._save(DOC)\n"), env)
    # Read before any run, and after a run() of the finished runner (which does nothing).
    for result in run_child(case_code(case, FINISHED), env):
        close(result, whole)


# A mesh changed by the script after it was read: refined by the refinement model, or moved by the
# morpher (the outlet pushed from x = 3 to x = 3.3, the inlet held). The potential is linear in x
# between the inlet (0) and the outlet (10): its integral over the unit cross-section is 5 L and the
# energy goes as 1 / L, so the morphed numbers have closed forms.
CHANGED_MESH = PRELUDE + """
from ostrel import RefinementModel
from ostrel import VolumeAverageReport
from ostrel.electromagnetics.module import optimization as opt

def numbers(sim):
    model = sim.get_model_manager().get_model("electromagnetics.electrostatics.ElectrostaticsModel")
    return [model.number_of_dofs(), VolumeIntegralReport("w", Vol(".*"), "Electric Energy Density").evaluate(),
            VolumeIntegralReport("v", Vol(".*"), "Electric Potential").evaluate(),
            ProbeReport.SinglePoint("p", "Electric Potential", 1.3, 0.4, 0.6).evaluate()]

if sys.argv[1] == "save":
    sim = ostrel.Simulation.New("changed", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
    refiner = RefinementModel()
    model = es.ElectrostaticsModel(order=2)
    model.add_material(es.ElectrostaticMaterial("m", Vol(".*"), 2.0))
    model.add_conditions([es.ElectricPotentialCondition("ground", "inlet" @ Bnd, 0.0),
                          es.ElectricPotentialCondition("high", "outlet" @ Bnd, 10.0)])
    sim.get_model_manager().add_model(refiner)
    sim.get_model_manager().add_model(model)
    runner = ostrel.SteadyRunner(1)
    sim.run()
    out(*numbers(sim))
    if sys.argv[2] == "refined":
        refiner.uniform_refinement()
        sim.run()
    else:
        surface = opt.DesignSurface("outlet" @ Bnd, opt.BSplineSurface(2, 2, 1, 1))
        held = opt.DesignSurface("inlet" @ Bnd, opt.BSplineSurface(2, 2, 1, 1)).vertex_ids()
        morpher = opt.MeshMorpher(surface.vertex_ids(), held)
        morpher.morph([0.3, 0.0, 0.0] * len(surface.vertex_ids()))
        runner.advance(1)
        del morpher, surface
    out(*numbers(sim))
    sim._save(DOC)
    sim._load(DOC)
    out(*numbers(sim))
else:
    sim = ostrel.Simulation("fresh")
    sim._load(DOC)
    out(*numbers(sim))
    sim.run()
    out(*numbers(sim))
"""


@pytest.mark.parametrize("change", ["refined", "morphed"])
def test_a_changed_mesh_is_saved_and_loaded_with_the_state(change, meshes, tmp_path):
    env = {"STATE_MESH": meshes["boxes"], "STATE_DOC": str(tmp_path / "changed.json")}
    run = lambda *args: subprocess.run([sys.executable, "-c", CHANGED_MESH, *args], capture_output=True,
                                       text=True, timeout=180, env=dict(os.environ, **env))
    done = run("save", change)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    first, changed, same = [[float(x) for x in line[2:].split()] for line in done.stdout.splitlines()
                            if line.startswith("@ ")]
    if change == "refined":
        assert changed[0] > 5 * first[0]
    else:
        assert changed[0] == first[0]
        assert changed[1] == pytest.approx(first[1] * 3.0 / 3.3, rel=1e-8)
        assert changed[2] == pytest.approx(5 * 3.3, rel=1e-8) and first[2] == pytest.approx(15.0, rel=1e-8)
    close(same, changed)
    folder = tmp_path / "changed.json.state"
    [mesh_file] = [name for name in os.listdir(folder) if name.endswith(".mesh")]
    document = json.load(open(tmp_path / "changed.json"))
    assert document["State"]["SavedMesh"]["File"] == mesh_file
    assert document["Domain"]["MeshPath"] == meshes["boxes"]
    done = run("fresh")
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    for result in [[float(x) for x in line[2:].split()] for line in done.stdout.splitlines()
                   if line.startswith("@ ")]:
        close(result, changed)


# A transient run whose mesh changes after two steps (refined uniformly, or its outlet pushed from x = 3 to
# x = 3.3 by the morpher, the inlet held), saved one step later: loaded in the same or a fresh process it
# goes on as the run that was never saved. A run whose bodies move and whose mesh is refined comes back
# on the refined mesh as it was, its bodies where the motion had carried them.
CHANGED_MID_RUN = """
from ostrel import RefinementModel
from ostrel import VolumeAverageReport
from ostrel.electromagnetics.module import optimization as opt

def change(sim, how):
    if how == "refined":
        refiner.uniform_refinement()
    else:
        surface = opt.DesignSurface("outlet" @ Bnd, opt.BSplineSurface(2, 2, 1, 1))
        held = opt.DesignSurface("inlet" @ Bnd, opt.BSplineSurface(2, 2, 1, 1)).vertex_ids()
        opt.MeshMorpher(surface.vertex_ids(), held).morph([0.3, 0.0, 0.0] * len(surface.vertex_ids()))

def cells():
    return sim.get_domain().get_mesh().get_total_number_cells()

HOW = sys.argv[1]
if sys.argv[2] == "fresh":
    sim = ostrel.Simulation("fresh")
    sim._load(DOC)
    out(cells(), *numbers())
    sim.run()
    out(cells(), *numbers())
else:
    sim = ostrel.Simulation.New("changed", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
    refiner = RefinementModel()
    sim.get_model_manager().add_model(refiner)
    runner = build(sim)
    runner.advance(2)
    change(sim, HOW)
    if sys.argv[2] == "whole":
        sim.run()
        out(cells(), *numbers())
    else:
        runner.advance(1)
        out(cells(), *numbers())
        sim._save(DOC)
        sim._load(DOC)
        out(cells(), *numbers())
        sim.run()
        out(cells(), *numbers())
"""


@pytest.mark.parametrize("case, how", [(case, how) for case in ("heat", "time-domain magnetic")
                                       for how in ("refined", "morphed")] +
                         [("dynamic motion with morphing", "refined"), ("dynamic motion with partial remeshing", "refined")])
def test_a_transient_run_whose_mesh_changed_part_way_is_saved_and_goes_on(case, how, meshes, tmp_path):
    env = {"STATE_MESH": meshes[CASES[case]["mesh"]], "STATE_DOC": str(tmp_path / "changed.json")}
    code = PRELUDE + textwrap.dedent(CASES[case]["code"]) + CHANGED_MID_RUN
    results = {}
    for where in ("whole", "same", "fresh"):
        done = subprocess.run([sys.executable, "-c", code, how, where], capture_output=True, text=True,
                              timeout=180, env=dict(os.environ, **env))
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
        results[where] = [[float(x) for x in line[2:].split()] for line in done.stdout.splitlines()
                          if line.startswith("@ ")]
    [whole] = results["whole"]
    saved, same_loaded, same_end = results["same"]
    fresh_loaded, fresh_end = results["fresh"]
    close(same_loaded, saved)
    close(fresh_loaded, saved)
    # The loaded mesh is the changed one (a re-meshed run's air changes its count from step to step).
    assert same_loaded[0] == (saved[0] if "remeshing" in case else whole[0])
    close(same_end, whole)
    close(fresh_end, whole)


CLOCKED_AND_REFINED = """
from ostrel import RefinementModel
sim = ostrel.Simulation.New("clocked", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
refiner = RefinementModel()
sim.get_model_manager().add_model(refiner)
runner = build(sim)
runner.advance(1)
refiner.uniform_refinement()
before = [runner.get_time(), sim.get_domain().get_mesh().get_total_number_cells()] + numbers()
sim._save(DOC)
try:
    sim._load(DOC)
    print("# loaded", flush=True)
except RuntimeError as error:
    print("#", error, flush=True)
out(*before)
out(runner.get_time(), sim.get_domain().get_mesh().get_total_number_cells(), *numbers())
"""


def test_a_clocked_run_whose_mesh_the_script_refined_is_refused_at_load_and_stays(meshes, tmp_path):
    """A clocked interface builds its grid from the mesh file at time 0, which no longer gives a refined
    mesh: the load says so, and the simulation that tried it keeps its time, mesh and fields."""
    env = {"STATE_MESH": meshes["rotor"], "STATE_DOC": str(tmp_path / "clocked.json")}
    code = PRELUDE + textwrap.dedent(CASES["rotor on a clocked interface"]["code"]) + CLOCKED_AND_REFINED
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=180,
                          env=dict(os.environ, **env))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    [message] = [line for line in done.stdout.splitlines() if line.startswith("# ")]
    assert "a clocked sliding interface builds its grid from the mesh file at time 0" in message, message
    before, after = [[float(x) for x in line[2:].split()] for line in done.stdout.splitlines()
                     if line.startswith("@ ")]
    assert after == before


BROKEN_MESH = PRELUDE + """
from ostrel import RefinementModel

sim = ostrel.Simulation.New("broken", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
refiner = RefinementModel()
model = es.ElectrostaticsModel(order=1)
model.add_material(es.ElectrostaticMaterial("m", Vol(".*"), 2.0))
model.add_conditions([es.ElectricPotentialCondition("ground", "inlet" @ Bnd, 0.0),
                      es.ElectricPotentialCondition("high", "outlet" @ Bnd, 10.0)])
sim.get_model_manager().add_model(refiner)
sim.get_model_manager().add_model(model)
runner = ostrel.SteadyRunner(1)
sim.run()
refiner.uniform_refinement()
sim.run()
sim._save(DOC)
folder = DOC + ".state"
[name] = [n for n in os.listdir(folder) if n.endswith(".mesh")]
good = open(os.path.join(folder, name), "rb").read()
before = [model.number_of_dofs(), VolumeIntegralReport("w", Vol(".*"), "Electric Energy Density").evaluate()]
for label, data in [("corrupt", good[:100] + bytes([good[100] ^ 1]) + good[101:]),
                    ("truncated", good[: len(good) // 2]), ("missing", None),
                    ("unreadable", None)]:
    path = os.path.join(folder, name)
    if label == "unreadable":
        # Bytes and checksum agree, but the text is not a mesh.
        data = b"not a mesh" + b" " * (len(good) - 10)
        document = json.load(open(DOC))
        document["State"]["SavedMesh"]["Checksum"] = "%016x" % fnv(data)
        json.dump(document, open(DOC, "w"))
    if data is None:
        os.remove(path)
    else:
        open(path, "wb").write(data)
    try:
        sim._load(DOC)
        out(label, "loaded")
    except RuntimeError as error:
        print("#", label, error, flush=True)
    out(label, model.number_of_dofs(), VolumeIntegralReport("w", Vol(".*"), "Electric Energy Density").evaluate())
    open(path, "wb").write(good)
out("before", *before)
"""

FNV = """
def fnv(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h
"""


def test_a_missing_or_corrupt_saved_mesh_is_refused_naming_the_file_and_the_simulation_stays(meshes, tmp_path):
    env = {"STATE_MESH": meshes["boxes"], "STATE_DOC": str(tmp_path / "saved.json")}
    done = subprocess.run([sys.executable, "-c", FNV + BROKEN_MESH], capture_output=True, text=True, timeout=180,
                          env=dict(os.environ, **env))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    messages = {line.split()[1]: line for line in done.stdout.splitlines() if line.startswith("# ")}
    results = [line[2:].split() for line in done.stdout.splitlines() if line.startswith("@ ")]
    before = [float(x) for x in results[-1][1:]]
    for label, *values in results[:-1]:
        assert values[0] != "loaded", label
        assert [float(x) for x in values] == before, label
    assert set(messages) == {"corrupt", "truncated", "missing", "unreadable"}, messages
    assert "does not match its checksum" in messages["corrupt"]
    assert "is truncated or was replaced" in messages["truncated"]
    assert "is missing" in messages["missing"]
    assert "cannot be read" in messages["unreadable"]
    for line in messages.values():
        assert "saved.json.state" in line and ".mesh" in line, line


# A state written in two parts by hand, as a run on two processes writes it: every entry's values split
# between the parts (part 0 the first half, so that a single number stays there), each part a file of
# its own with its header and checksum. Read in a fresh process it is the whole state.
SAVED_PART_WAY = """
sim = ostrel.Simulation.New("part", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
runner = build(sim)
runner.advance(STEPS)
sim._save(DOC)
"""

LOAD_REFUSED = """
sim = ostrel.Simulation.New("other", mesh_path=MESH, verbosity_level=ostrel.Verbosity.ERROR)
runner = build(sim)
runner.advance(1)
before = numbers()
try:
    sim._load(DOC)
    out("loaded")
except RuntimeError as error:
    print("#", error, flush=True)
out(runner.get_time(), *numbers())
out(1.0, *before)
"""

_MAGIC = b"OSTREL-STATE\n"


def _fnv(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def read_state_part(data):
    """The models of a part file: (name, solved, [(entry, resizable, values)])."""
    import struct
    assert data[:13] == _MAGIC
    at = 13 + 4 + 4 + 4 + 8 + 8

    def take(fmt):
        nonlocal at
        values = struct.unpack_from("<" + fmt, data, at)
        at += struct.calcsize("<" + fmt)
        return values

    def text():
        (length,) = take("I")
        (raw,) = take(f"{length}s")
        return raw.decode()

    models = []
    for _ in range(take("I")[0]):
        name, (solved,), (count,) = text(), take("B"), take("I")
        entries = []
        for _ in range(count):
            entry, (resizable,), (size,) = text(), take("B"), take("Q")
            entries.append((entry, resizable, list(take(f"{size}d"))))
        models.append((name, solved, entries))
    assert at == len(data)
    return models


def write_state_part(models, part, parts):
    import struct

    def text(value):
        return struct.pack("<I", len(value)) + value.encode()

    payload = struct.pack("<I", len(models))
    for name, solved, entries in models:
        payload += text(name) + struct.pack("<BI", solved, len(entries))
        for entry, resizable, values in entries:
            payload += text(entry) + struct.pack(f"<BQ{len(values)}d", resizable, len(values), *values)
    return _MAGIC + struct.pack("<IIIQQ", 1, part, parts, len(payload), _fnv(payload)) + payload


def split_state_in_two(document_path):
    """Rewrites the one-part state of the document as two parts; returns the document and the folder."""
    document = json.loads(document_path.read_text())
    folder = document_path.parent / document["State"]["Folder"]
    [whole] = document["State"]["Parts"]
    models = read_state_part((folder / whole["File"]).read_bytes())
    halves = ([], [])
    for name, solved, entries in models:
        for half, side in zip(halves, (0, 1)):
            half.append((name, solved, [(entry, resizable, values[:(len(values) + 1) // 2] if side == 0
                                         else values[(len(values) + 1) // 2:])
                                        for entry, resizable, values in entries]))
    assert any(len(values) > 1 for _, _, entries in halves[1] for _, _, values in entries)
    parts = []
    for index, half in enumerate(halves):
        data = write_state_part(half, index, 2)
        name = f"split.part-{index}-of-2.bin"
        (folder / name).write_bytes(data)
        parts.append({"File": name, "Bytes": len(data), "Checksum": f"{_fnv(data):016x}"})
    (folder / whole["File"]).unlink()
    document["State"]["Parts"] = parts
    document_path.write_text(json.dumps(document))
    return document, folder


def test_a_state_written_in_two_parts_is_read_whole_and_a_foreign_part_is_refused(meshes, tmp_path):
    env = {"STATE_MESH": meshes["boxes"], "STATE_DOC": str(tmp_path / "saved.json")}
    [whole] = run_child(case_code("heat", UNINTERRUPTED), env)
    run_child(case_code("heat", SAVED_PART_WAY), env)
    document, folder = split_state_in_two(tmp_path / "saved.json")
    [fresh] = run_child(case_code("heat", FRESH), env)
    close(fresh, whole)

    # Part 1 of another save (a model of another name), part 1 missing, and the parts in the wrong places:
    # each refused naming the file, with the simulation that tried as it was.
    good = (folder / "split.part-1-of-2.bin").read_bytes()
    foreign = [(name + "X", solved, entries) for name, solved, entries in read_state_part(good)]
    cases = {
        "foreign": (write_state_part(foreign, 1, 2), None, "split.part-1-of-2.bin (part 1 of 2) lists the model"),
        "missing": (None, lambda d: d["State"]["Parts"][1].update(File="gone.bin"), "gone.bin is missing"),
        "swapped": (None, lambda d: d["State"]["Parts"].reverse(),
                    "split.part-1-of-2.bin is part 1 of 2, where part 0 of 2 is expected"),
    }
    for label, (data, edit, message) in cases.items():
        changed = json.loads(json.dumps(document))
        if data is not None:
            (folder / "split.part-1-of-2.bin").write_bytes(data)
            changed["State"]["Parts"][1].update(Bytes=len(data), Checksum=f"{_fnv(data):016x}")
        if edit is not None:
            edit(changed)
        (tmp_path / "saved.json").write_text(json.dumps(changed))
        done = subprocess.run([sys.executable, "-c", case_code("heat", LOAD_REFUSED)], capture_output=True,
                              text=True, timeout=180, env=dict(os.environ, **env))
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
        [error] = [line for line in done.stdout.splitlines() if line.startswith("# ")]
        assert message in error, (label, error)
        results = [line[2:].split() for line in done.stdout.splitlines() if line.startswith("@ ")]
        assert results[0] == results[1], (label, results)
        (folder / "split.part-1-of-2.bin").write_bytes(good)


# Shape optimisation: the pole face of the example on a coarse mesh, a 3 × 3 quadratic design surface,
# the objective scaled by the starting spread of B_z as the example scales it, run to convergence. Saved
# part-way (from the observer, which then stops the run with an exception, or after a run stopped by an
# iteration limit), loaded in the same or in a fresh process, the objects built again as the script
# built them, and optimize called with the same x0: the run goes on to the controls, objective,
# iterates and morphed mesh of the optimisation that never stopped.
OPTIMISATION = """
import math
from ostrel import VolumeAverageReport
from ostrel.electromagnetics.module import optimization as opt

TOTAL = 25
X0 = [0.0] * 9

def magnetic_model(sim):
    model = tdmag.TimeDomainMagneticModel(order=1)
    model.get_solver().set_relative_tolerance(1e-12)
    model.add_materials([
        tdmag.TimeDomainMagneticGeneralMaterial("air", ["air", "target"] @ Vol),
        tdmag.TimeDomainMagneticGeneralMaterial("magnet", "magnet" @ Vol, 1.0, None, (0.0, 0.0, 1.0)),
        tdmag.TimeDomainMagneticGeneralMaterial("iron", ["pole", "yoke"] @ Vol, 1000.0)])
    model.add_condition(tdmag.TangentialMagneticFluxBoundaryCondition("walls", "outer" @ Bnd))
    sim.get_model_manager().add_model(model)
    runner = ostrel.SteadyRunner(total_iterations=1)
    sim.initialize()
    runner.advance(1)
    # The objective's scale, from the starting shape (a run continued in a fresh process is given it).
    mean = VolumeAverageReport("B", "target" @ Vol, "Magnetic Flux Density").evaluate()[2]
    sigma = opt.UniformFieldObjective("spread", "target" @ Vol, mean).evaluate() ** 0.5
    print("SCALE", repr(mean), repr(sigma), flush=True)
    return mean, sigma

def optimisation(sim, limit, nu=3, sobolev=1.0):
    # Built on the simulation's current mesh, after a load as before it.
    model = sim.get_model_manager().get_model("electromagnetic.TimeDomainMagneticModel")
    mean, sigma = SCALE
    objective = opt.UniformFieldObjective("uniformity", "target" @ Vol, mean / sigma, (0.0, 0.0, 1.0 / sigma))
    spline = opt.BSplineSurface(nu, 3, 2, 2)
    surface = opt.DesignSurface("pole_face" @ Bnd, spline)
    outer = opt.DesignSurface("outer" @ Bnd, opt.BSplineSurface(2, 2, 1, 1)).vertex_ids()
    morpher = opt.MeshMorpher(surface.vertex_ids(), outer)
    options = opt.ShapeOptimizationOptions()
    options.displacement_bound = 0.12
    options.max_iterations = limit
    options.sobolev_length = sobolev
    driver = opt.ShapeOptimizationDriver(morpher, surface, spline, opt.AdjointSolver(model, objective),
                                         (0.0, 0.0, 1.0), options)

    def forward():
        sim.get_runner().advance(1)
        return objective.evaluate()
    return driver, morpher, forward

def report(result, history, morpher):
    path = DOC + ".final.mesh"
    morpher.write_mesh(path)
    # The coordinates: the vertex lines, or the nodes of the mesh's geometry after their header.
    lines = open(path).read().splitlines()
    if "nodes" in lines:
        start = next(k for k, line in enumerate(lines) if line.startswith("Ordering:")) + 1
        values = " ".join(lines[start:]).split()
    else:
        at = lines.index("vertices")
        values = " ".join(lines[at + 3:at + 3 + int(lines[at + 1])]).split()
    xyz = [float(v) for v in values if v != "mfem_mesh_end"]
    field = ProbeReport.SinglePoint("b", "Magnetic Flux Density", 0.0, 0.0, 1.0).evaluate()[2]
    out(result.f, *result.x, result.iterations, result.evaluations, *history, len(xyz), math.fsum(xyz),
        math.fsum(v * v for v in xyz), field)

class Stop(Exception):
    pass
"""

OPT_WHOLE = """
sim = ostrel.Simulation.New("whole", mesh_path=MESH, verbosity_level=ostrel.Verbosity.WARNING)
SCALE = magnetic_model(sim)
driver, morpher, forward = optimisation(sim, TOTAL)
history = []
result = driver.optimize(X0, forward, lambda x, f: history.append(f))
assert 4 <= result.iterations < TOTAL and result.message == "converged", result.message
report(result, history, morpher)
"""

# Saved from the observer at the second iterate, stopped, loaded into the same simulation and continued.
OPT_SAME_PROCESS = """
sim = ostrel.Simulation.New("part", mesh_path=MESH, verbosity_level=ostrel.Verbosity.WARNING)
SCALE = magnetic_model(sim)
driver, morpher, forward = optimisation(sim, TOTAL)
history = []

def observe(x, f):
    history.append(f)
    if len(history) == 2:
        sim._save(DOC)
        raise Stop()

try:
    driver.optimize(X0, forward, observe)
    raise AssertionError("not stopped")
except Stop:
    pass
assert driver._held_run() == (True, False, 2, driver._held_run()[3], False)
sim._load(DOC)
driver, morpher, forward = optimisation(sim, TOTAL)
assert driver._held_run()[:3] == (True, True, 2), driver._held_run()
result = driver.optimize(X0, forward, lambda x, f: history.append(f))
report(result, history, morpher)
"""

# Stopped by an iteration limit of 3, then saved.
OPT_LIMITED = """
sim = ostrel.Simulation.New("part", mesh_path=MESH, verbosity_level=ostrel.Verbosity.WARNING)
SCALE = magnetic_model(sim)
driver, morpher, forward = optimisation(sim, 3)
history = []
result = driver.optimize(X0, forward, lambda x, f: history.append(f))
assert result.message == "maximum iterations reached" and result.iterations == 3
sim._save(DOC)
print("HISTORY", *history, flush=True)
"""

OPT_FRESH = """
sim = ostrel.Simulation("fresh")
sim._load(DOC)
SCALE = [float(v) for v in os.environ["STATE_SCALE"].split()]
driver, morpher, forward = optimisation(sim, TOTAL)
history = [float(v) for v in os.environ["STATE_HISTORY"].split()]
result = driver.optimize(X0, forward, lambda x, f: history.append(f))
report(result, history, morpher)
"""

# What cannot be continued is said, and a new run starts: a driver on another control net does not
# take the loaded optimisation (which stays for the next save), and a call from other controls or with
# another smoothing starts anew.
OPT_NOT_CONTINUED = """
sim = ostrel.Simulation("fresh")
sim._load(DOC)
SCALE = [float(v) for v in os.environ["STATE_SCALE"].split()]
other, _, _ = optimisation(sim, 1, nu=4)
assert other._held_run() == (False, False, 0, 0, False), other._held_run()
del other
# Saved again before a driver took it, the optimisation is kept, and a load of that document gives it.
sim._save(DOC + ".again.json")
assert json.load(open(DOC + ".again.json"))["State"]["Held"] == ["ShapeOptimizationDriver"]
sim._load(DOC + ".again.json")
# A driver that took it and is gone before it went on gives it back.
taken, _, _ = optimisation(sim, 1)
assert taken._held_run()[:3] == (True, True, 3), taken._held_run()
del taken
gc.collect()
driver, morpher, forward = optimisation(sim, 1, sobolev=2.0)
assert driver._held_run()[:3] == (True, True, 3), driver._held_run()
result = driver.optimize(X0, forward, None)
assert result.iterations == 1 and driver._held_run()[:3] == (True, False, 1), driver._held_run()
"""


def _optimisation_numbers(lines):
    return [[float(x) for x in line[2:].split()] for line in lines.splitlines() if line.startswith("@ ")]


def test_a_shape_optimisation_saved_part_way_goes_on_to_the_end_of_the_uninterrupted_one(pole_mesh_for_state,
                                                                                         tmp_path):
    def child(body, doc, **extra):
        env = {"STATE_MESH": pole_mesh_for_state, "STATE_DOC": str(doc), **extra}
        done = subprocess.run([sys.executable, "-c", PRELUDE + OPTIMISATION + body], capture_output=True,
                              text=True, timeout=300, env=dict(os.environ, **env))
        assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
        return done.stdout + done.stderr

    said = child(OPT_WHOLE, tmp_path / "whole.json")
    [whole] = _optimisation_numbers(said)
    scale = " ".join(next(line for line in said.splitlines() if line.startswith("SCALE")).split()[1:])
    iterations = int(whole[10])
    [same] = _optimisation_numbers(child(OPT_SAME_PROCESS, tmp_path / "observer.json"))
    history = next(line for line in child(OPT_LIMITED, tmp_path / "limited.json").splitlines()
                   if line.startswith("HISTORY")).split()[1:]
    assert len(history) == 3
    [fresh] = _optimisation_numbers(child(OPT_FRESH, tmp_path / "limited.json", STATE_HISTORY=" ".join(history),
                                          STATE_SCALE=scale))
    # The document saved from the observer, continued in a fresh process.
    first_two = " ".join(repr(v) for v in whole[12:14])
    [fresh_observer] = _optimisation_numbers(child(OPT_FRESH, tmp_path / "observer.json", STATE_HISTORY=first_two,
                                                   STATE_SCALE=scale))
    assert len(whole) == 12 + iterations + 4
    for result in (same, fresh, fresh_observer):
        assert result[10:12] == whole[10:12]  # iterations and evaluations
        close(result, whole)
    document = json.loads((tmp_path / "limited.json").read_text())
    assert document["State"]["Held"] == ["ShapeOptimizationDriver"]
    assert document["State"]["SavedMesh"] is not None

    said = child(OPT_NOT_CONTINUED, tmp_path / "limited.json", STATE_SCALE=scale)
    assert "the saved optimisation cannot be continued by this driver: its spline has 3 × 3 controls" in said, said
    assert "the loaded optimisation (3 iterations) is not continued: its sobolev_length was 1, this call's is 2" \
        in said, said


@pytest.fixture(scope="module")
def pole_mesh_for_state(tmp_path_factory):
    geo = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "pole_face.geo")
    path = tmp_path_factory.mktemp("pole_state") / "pole.msh"
    subprocess.run(["gmsh", geo, "-3", "-setnumber", "H", "0.5", "-setnumber", "HP", "0.25", "-format", "msh41",
                    "-v", "1", "-o", str(path)], check=True, capture_output=True, timeout=120)
    return str(path)
