"""Every vector function a script can build, through every model input that takes a vector.

The functions: a constant, a plain sequence, an expression (bare, with references, referring to a
registered vector), a vector of three scalar functions (constants; a sinusoid, a time table and an
expression of time), a cylindrical frame around a vector of constants or of time functions, and a
vector fixed in a rotating body (still, and turned a quarter turn by the end of the step).
Each one stands for the same vector at the time of the run, so each valid one must give the answer of
the constant, which is itself checked against the closed form where there is one.  The malformed ones
must end in a Python error that says what is wrong.

The inputs: electrostatics' ElectricDisplacementFieldBoundaryCondition, elasticity's
TractionBoundaryCondition, the transient magnetic TangentialMagneticFieldBoundaryCondition and
MagnetizationMethodVariable, and the passive scalar's PassiveScalarAdvectionCondition (its velocity).  Heat and wall distance have no condition taking a vector; heat reaches a
vector through a heat source that refers to it by name, wall distance takes no coefficient at all.

One child process per input runs every function in a small unsteady run of one step and reports each
outcome as a line of JSON, so that a crash is reported as a failure of the case that was running.
"""
import concurrent.futures
import json
import math
import os
import subprocess
import textwrap

import pytest
from conftest import run_python

EPS0 = 8.8541878128e-12
MU0 = 1.25663706212e-6

_LAYERS = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "layers.geo")

# name -> what the function is made of; every valid one evaluates to the target vector v at the run's time.
FUNCTIONS = {
    "constant": "CffConstantVector(*v)",
    "sequence": "list(v)",
    "expression": "CffExpressionVector('[{!r}, {!r}, {!r}]'.format(*v))",
    "expression of place and time":
        "CffExpressionVector('[{!r}, {!r}, {!r}] + 0 * {{Position}} * {{Time}}'.format(*v))",
    "expression of a registered vector": "registered('applied', CffConstantVector(*v), "
                                         "CffExpressionVector('2 * {applied} - {Applied}'))",
    "components of constants": "CffVectorComponent(*[CffConstantScalar(c) for c in v])",
    "components of time functions":
        "CffVectorComponent(CffSinusoidal(v[0], 1e-6, 90.0), CffTimeTable([0.0, 1.0], [v[1], v[1]]), "
        "CffExpressionScalar('{!r} + 0 * {{Time}}'.format(v[2])))",
    "cylindrical frame of a constant":
        "CffCylindricalCoordinate(CffConstantVector(0.0, 0.0, norm(v)), translation=(0.5, 0.25, 0.0), "
        "rotation=axis_to(v))",
    "cylindrical frame of time functions":
        "CffCylindricalCoordinate(CffVectorComponent(CffConstantScalar(0.0), CffTimeTable([0.0, 1.0], [0.0, 0.0]), "
        "CffSinusoidal(norm(v), 1e-6, 90.0)), rotation=axis_to(v))",
    "body frame of a still rotation":
        "ostrel.motion.CffBodyFrameVector(FixedVector(*v), ostrel.motion.RotatingMotion("
        "'still', ostrel.Everywhere @ Vol, FixedVector(0.0, 0.0, 0.0), FixedVector(0.0, 0.0, 1.0), 0.0))",
    # A quarter turn about z by the end of the step (250 Hz for 1 ms) takes (vy, -vx, vz) onto v.
    "body frame of a turning rotation":
        "ostrel.motion.CffBodyFrameVector(FixedVector(v[1], -v[0], v[2]), ostrel.motion.RotatingMotion("
        "'turning', ostrel.Everywhere @ Vol, FixedVector(0.0, 0.0, 0.0), FixedVector(0.0, 0.0, 1.0), 250.0))",
}
# name -> (what it is made of, parts of the message its error may carry: one of them must be there).
MALFORMED = {
    "unclosed bracket": ("CffExpressionVector('[1, 2')", ("Unmatched '['",)),
    "invalid character": ("CffExpressionVector('[1, 2 @ 3, 0]')", ("ostrel::expr errors: 1\n",)),
    "unknown reference": ("CffExpressionVector('[{No Such Function}, 0, 0]')", ("No Such Function",)),
    # An input that takes sequences says what length it needs; one that does not, what it takes.
    "sequence of two": ("list(v[:2])", ("length 3", "CffVector")),
}

CHILD = textwrap.dedent('''
    import gc, json, math, sys
    import ostrel
    from ostrel import (Bnd, CffConstantScalar, CffConstantVector, CffCylindricalCoordinate, CffExpressionScalar,
                        CffExpressionVector, CffSinusoidal, CffTimeTable, CffVectorComponent, FixedVector,
                        ProbeReport, Vol)

    MESH, TARGET, FUNCTIONS = {mesh!r}, {target!r}, {functions!r}


    def norm(v):
        return math.sqrt(sum(c * c for c in v))


    def axis_to(v):
        """The rotation taking the z axis onto the direction of v (Rodrigues)."""
        u = [c / norm(v) for c in v]
        k = (-u[1], u[0], 0.0)
        s, c = math.hypot(u[0], u[1]), u[2]
        if s < 1e-15:
            return [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0 if c > 0 else -1.0]]
        k = [x / s for x in k]
        K = [[0.0, -k[2], k[1]], [k[2], 0.0, -k[0]], [-k[1], k[0], 0.0]]
        KK = [[sum(K[i][m] * K[m][j] for m in range(3)) for j in range(3)] for i in range(3)]
        return [[(i == j) + s * K[i][j] + (1 - c) * KK[i][j] for j in range(3)] for i in range(3)]


    def registered(name, function, expression):
        sim.get_coefficient_manager().register_user(name, function)
        return expression


    def probe(name, x, y, z):
        value = ProbeReport.SinglePoint("probe", name, x, y, z).evaluate()
        return [float(value)] if isinstance(value, float) else [float(value[i]) for i in range(3)]


    def electrostatics(make):
        from ostrel.electromagnetics import electrostatics as es
        v = (2e-11, 5e-12, -3e-12)
        model = es.ElectrostaticsModel()
        model.add_material(es.ElectrostaticMaterial("vacuum", Vol(".*")))
        model.add_conditions([es.ElectricPotentialCondition("ground", "inlet" @ Bnd, 0.0),
                              es.ElectricDisplacementFieldBoundaryCondition("d", "outlet" @ Bnd, make(v))])
        return model, lambda: probe("Electric Potential", 3.0, 0.5, 0.5)


    def heat(make):
        from ostrel import thermal as th
        v = (40.0, -10.0, 5.0)
        sim.get_coefficient_manager().register_user("heating", make(v))
        model = th.SolidTemperatureModel()
        model.add_material(th.SolidTemperatureMaterial("steel", Vol(".*"), 1.0, 1.0, 1.0))
        model.add_conditions([th.TemperatureCondition("cold", "inlet" @ Bnd, 0.0),
                              th.VolumetricHeatSourceCondition(
                                  "source", Vol(".*"), CffExpressionScalar("{{heating}}.X + 2 * {{heating}}.Y"))])
        return model, lambda: probe("Temperature", 3.0, 0.5, 0.5)


    def elasticity(make):
        from ostrel.structural import (FixedDisplacementBoundaryCondition, LinearElasticMaterial, StructuralModel,
                                       TractionBoundaryCondition)
        v = (6.0, 1.0, -2.0)
        model = StructuralModel(ostrel.Everywhere @ Vol, order=1)
        model.add_material(LinearElasticMaterial("steel", ostrel.Everywhere @ Vol, 1e3, 0.0))
        model.add_conditions([FixedDisplacementBoundaryCondition("clamp", "inlet" @ Bnd),
                              TractionBoundaryCondition("pull", "outlet" @ Bnd, make(v))])
        return model, lambda: probe("Displacement", 3.0, 0.5, 0.5)


    def magnetic_field(make):
        from ostrel.electromagnetics import timedomainmagnetic as tdm
        v = (0.0, 300.0, 800.0)
        model = tdm.TimeDomainMagneticModel()
        model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", "layer1" @ Vol))
        model.add_conditions([tdm.TangentialMagneticFluxBoundaryCondition("flux", "left" @ Bnd),
                              tdm.TangentialMagneticFieldBoundaryCondition("applied", ["right", "sides"] @ Bnd,
                                                                           make(v))])
        return model, lambda: probe("Magnetic Flux Density", 0.5, 0.5, 0.5)


    def magnetisation(make):
        from ostrel.electromagnetics import timedomainmagnetic as tdm
        v = (0.0, 0.3, 0.8)
        model = tdm.TimeDomainMagneticModel()
        model.add_material(tdm.TimeDomainMagneticGeneralMaterial("magnet", "layer1" @ Vol, 1.0, None,
                                                                 tdm.MagnetizationMethodVariable(make(v))))
        model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("flux", "left" @ Bnd))
        return model, lambda: probe("Magnetic Flux Density", 0.5, 0.5, 0.5)


    def passive_scalar(make):
        from ostrel.models import passive_scalar as ps
        v = (2.0, 0.5, 1.0)
        model = ps.PassiveScalarModel()
        model.add_material(ps.PassiveScalarMaterial.Constant("fluid", ostrel.Everywhere @ Vol, 0.01))
        model.add_conditions([ps.PassiveScalarValueCondition.Constant("inflow", ["inlet", "walls"] @ Bnd, 1.0),
                              ps.PassiveScalarAdvectionCondition("flow", ostrel.Everywhere @ Vol, make(v))])
        return model, lambda: probe("PassiveScalar", 0.05, 0.5, 0.05)


    def report(**entry):
        print(json.dumps(entry), flush=True)


    for name, made_of in FUNCTIONS.items():
        report(started=name)
        sim = ostrel.Simulation.New("vector functions", mesh_path=MESH, verbosity_level=ostrel.Verbosity.WARNING)
        stage = "build"
        try:
            model, result = globals()[TARGET](lambda v: eval(made_of))
            sim.get_model_manager().add_model(model)
            ostrel.UnsteadyRunner(total_time=1e-3, time_step_size=1e-3, total_inner_iterations=2)
            stage = "run"
            sim.run()
            report(function=name, outcome="ok", value=result())
        except Exception as error:
            report(function=name, outcome="error", stage=stage, type=type(error).__name__, message=str(error))
        model = result = None
        del sim
        gc.collect()
''')

# target -> (mesh, the closed form of the constant's result or None).
TARGETS = {
    # φ = −D_x x / ε0 in a bar grounded at x = 0 with D·n = D_x at x = 3.
    "electrostatics": ("three_boxes", [-3 * 2e-11 / EPS0]),
    "heat": ("three_boxes", None),
    "elasticity": ("three_boxes", None),
    # A uniform applied H = (0, Hy, Hz) with n×A = 0 on x = 0: B = μ0 H everywhere (A = μ0 (0, x Hz, −x Hy)).
    "magnetic_field": ("layer", [0.0, MU0 * 300.0, MU0 * 800.0]),
    # A remanence Br everywhere, μr = 1, H × n = 0 on all but x = 0: H = 0 and B = Br.
    "magnetisation": ("layer", [0.0, 0.3, 0.8]),
    "passive_scalar": ("three_boxes", None),
}


@pytest.fixture(scope="module")
def layer(tmp_path_factory):
    """One unit cube: volume set layer1; boundary sets left (x = 0), right (x = 1) and sides."""
    path = tmp_path_factory.mktemp("vector_functions") / "layer.msh"
    subprocess.run(["gmsh", _LAYERS, "-3", "-setnumber", "L", "1", "-setnumber", "H", "0.5", "-format", "msh41",
                    "-v", "1", "-o", str(path)], check=True, capture_output=True, timeout=120)
    return path


@pytest.fixture(scope="module")
def outcomes(three_boxes_mesh, layer):
    """target -> (function -> reported outcome, the child's exit status, the name last started, stderr).
    The children of all inputs run at once, on first use."""
    made_of = dict(FUNCTIONS, **{name: text for name, (text, _) in MALFORMED.items()})

    def child_of(target):
        mesh = {"three_boxes": three_boxes_mesh, "layer": layer}[TARGETS[target][0]]
        child = run_python(CHILD.format(mesh=str(mesh), target=target, functions=made_of),
                           env_extra={"OMP_NUM_THREADS": "1"})
        results, started = {}, None
        for line in child.stdout.splitlines():
            if line.startswith("{"):
                entry = json.loads(line)
                if "started" in entry:
                    started = entry["started"]
                else:
                    results[entry["function"]] = entry
        return results, child.returncode, started, child.stderr[-3000:]

    cache = {}

    def of(target):
        if not cache:
            with concurrent.futures.ThreadPoolExecutor(len(TARGETS)) as pool:
                cache.update(zip(TARGETS, pool.map(child_of, TARGETS)))
        return cache[target]

    return of


def outcome_of(outcomes, target, function):
    results, status, started, stderr = outcomes(target)
    assert function in results, (f"the child died (status {status}) while running '{started}' through {target}:"
                                 f"\n{stderr}")
    return results[function]


def close(value, reference, tolerance):
    """Equal component by component to within the tolerance relative to the largest component."""
    scale = max(abs(c) for c in reference)
    return len(value) == len(reference) and all(
        math.isfinite(a) and abs(a - b) <= tolerance * scale for a, b in zip(value, reference))


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("target", TARGETS)
def test_valid_functions_give_the_constants_result_or_a_type_error(outcomes, target, function):
    entry = outcome_of(outcomes, target, function)
    if entry["outcome"] == "error":
        # An input may accept only coefficient functions: then a sequence is refused as it is given.
        assert entry["stage"] == "build" and entry["type"] == "TypeError" and function == "sequence", entry
        assert "CffVector" in entry["message"], entry
        return
    reference = outcome_of(outcomes, target, "constant")
    assert reference["outcome"] == "ok", reference
    assert any(c != 0.0 for c in reference["value"]), reference
    exact = TARGETS[target][1]
    if exact is not None:
        assert close(reference["value"], exact, 1e-5), (reference["value"], exact)
    assert close(entry["value"], reference["value"], 1e-9), (entry["value"], reference["value"])


@pytest.mark.parametrize("function", MALFORMED)
@pytest.mark.parametrize("target", TARGETS)
def test_malformed_functions_end_in_a_clear_error(outcomes, target, function):
    entry = outcome_of(outcomes, target, function)
    assert entry["outcome"] == "error", entry
    assert entry["type"] in ("RuntimeError", "ValueError", "TypeError"), entry
    assert any(part in entry["message"] for part in MALFORMED[function][1]), entry
