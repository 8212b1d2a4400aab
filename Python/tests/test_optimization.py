"""The shape-optimisation submodule: the B-spline surface, the design surface and the morpher built on the
simulation's mesh, the uniform-field objective, the adjoint solver and the driver with its options, result
and callbacks."""
import gc
import math
import os
import subprocess

import pytest

import ostrel
from ostrel import Bnd, Simulation, Verbosity, Vol
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics.module import optimization as opt

_GEO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "pole_face.geo")


@pytest.fixture(scope="module")
def pole_mesh(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("pole") / "pole.msh")
    subprocess.run(["gmsh", _GEO, "-3", "-setnumber", "H", "0.5", "-setnumber", "HP", "0.25", "-format", "msh41",
                    "-v", "1", "-o", path], check=True)
    return path


class Pole:
    """The magnet, pole and yoke of the example on a coarse mesh, solved once."""

    def __init__(self, path):
        self.sim = Simulation.New("pole", mesh_path=path, verbosity_level=Verbosity.WARNING)
        self.model = tdm.TimeDomainMagneticModel(order=1)
        self.model.add_materials([
            tdm.TimeDomainMagneticGeneralMaterial("air", ["air", "target"] @ Vol),
            tdm.TimeDomainMagneticGeneralMaterial("magnet", "magnet" @ Vol, 1.0, None, (0.0, 0.0, 1.0)),
            tdm.TimeDomainMagneticGeneralMaterial("iron", ["pole", "yoke"] @ Vol, 1000.0)])
        self.model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", "outer" @ Bnd))
        self.sim.get_model_manager().add_model(self.model)
        self.runner = ostrel.SteadyRunner(total_iterations=1)
        self.sim.initialize()
        self.runner.advance(1)
        self.objective = opt.UniformFieldObjective("uniformity", "target" @ Vol, 0.02, (0.0, 0.0, 100.0))
        self.spline = opt.BSplineSurface(3, 3, 2, 2)
        self.surface = opt.DesignSurface("pole_face" @ Bnd, self.spline)
        outer = opt.DesignSurface("outer" @ Bnd, opt.BSplineSurface(2, 2, 1, 1)).vertex_ids()
        self.morpher = opt.MeshMorpher(self.surface.vertex_ids(), outer)
        self.adjoint = opt.AdjointSolver(self.model, self.objective)

    def forward(self):
        self.runner.advance(1)
        return self.objective.evaluate()

    def driver(self, **settings):
        options = opt.ShapeOptimizationOptions()
        options.displacement_bound = 0.05
        for key, value in settings.items():
            setattr(options, key, value)
        return opt.ShapeOptimizationDriver(self.morpher, self.surface, self.spline, self.adjoint, (0.0, 0.0, 1.0),
                                           options)


@pytest.fixture
def pole(pole_mesh):
    case = Pole(pole_mesh)
    yield case
    del case
    gc.collect()


def test_bspline_surface():
    s = opt.BSplineSurface(4, 4)
    assert (s.num_control_points(), s.num_control_points_u(), s.num_control_points_v()) == (16, 4, 4)
    assert [s.basis(i, 0, 0.3, 0.0) for i in range(4)] == pytest.approx([0.343, 0.441, 0.189, 0.027], abs=1e-15)
    assert s.evaluate(0.2, 0.7, [2.5] * 16) == pytest.approx(2.5, abs=1e-14)
    smoothed = s.sobolev_smooth((1.0,) * 16, 2.0)
    assert isinstance(smoothed, list) and smoothed == pytest.approx([1.0] * 16, abs=1e-13)
    with pytest.raises(ValueError, match="^BSplineSurface: need n >= degree \\+ 1 control points per direction$"):
        opt.BSplineSurface(3, 4, 3, 1)
    with pytest.raises(ValueError):
        opt.BSplineSurface(3, 4, -1, 1)
    with pytest.raises(ValueError, match="^BSplineSurface::evaluate: control_points size mismatch$"):
        s.evaluate(0.5, 0.5, [0.0] * 15)
    with pytest.raises(ValueError, match="^BSplineSurface::sobolevSmooth: g size mismatch$"):
        s.sobolev_smooth([0.0] * 3, 1.0)
    with pytest.raises(IndexError):
        s.basis(4, 0, 0.5, 0.5)


def test_design_surface_and_morpher(pole):
    surface = opt.DesignSurface("pole_face" @ Bnd, pole.spline)
    n = surface.number_of_design_vertices()
    assert n > 0 and surface.number_of_design_variables() == 9
    d = surface.apply_control_displacements([0.01] * 9)
    assert len(d) == 3 * n and d[2::3] == pytest.approx([0.01] * n, abs=1e-15) and set(d[0::3]) == {0.0}
    with pytest.raises(ValueError, match="^DesignSurface::applyControlDisplacements: size mismatch$"):
        surface.apply_control_displacements([0.0] * 8)
    ids = surface.vertex_ids()
    ids.append(-5)
    assert surface.vertex_ids() != ids
    rows = surface.jacobian()
    rows[0][0] = 99.0
    assert surface.jacobian()[0][0] != 99.0
    x = surface.read_mesh_vertex(surface.vertex_ids()[0])
    assert len(x) == 3 and x[2] == pytest.approx(0.81)
    surface.reset_to_reference()
    assert surface.read_mesh_vertex(surface.vertex_ids()[0])[2] == pytest.approx(0.8, abs=1e-15)
    with pytest.raises(IndexError):
        surface.read_mesh_vertex(10 ** 7)
    with pytest.raises(ValueError):
        opt.DesignSurface("pole_face" @ Bnd, pole.spline, (0.0, 0.0, 0.0))
    with pytest.raises(TypeError):
        opt.DesignSurface("pole_face" @ Bnd, pole.spline, (0.0, 1.0))

    morpher = opt.MeshMorpher(surface.vertex_ids())  # no outer vertices
    with pytest.raises(ValueError, match="^MeshMorpher::morph: design_displacements size mismatch$"):
        morpher.morph([0.0] * 5)
    with pytest.raises(ValueError, match="^MeshMorpher::morphAdjoint: w_hat size must equal n_vertices$"):
        morpher.morph_adjoint([0.0])
    assert morpher.max_feasible_scale([0.0] * (3 * n)) == 1.0
    with pytest.raises(RuntimeError, match="MeshMorpher: mesh tangled — min element Jacobian"):
        pole.morpher.morph([0.0, 0.0, -5.0] * n)
    pole.morpher.reset()
    assert pole.morpher.min_jacobian() > 0.0
    with pytest.raises(IndexError):
        opt.MeshMorpher([10 ** 7])


def test_objective(pole):
    f = pole.objective.evaluate()
    assert isinstance(f, float) and f > 0.0
    assert pole.objective.get_name() == "uniformity"
    assert isinstance(pole.objective, ostrel.ReportTrait)
    nothing = opt.UniformFieldObjective("nothing", 99 @ Vol, 0.0)
    with pytest.raises(RuntimeError, match="^UniformFieldObjective 'nothing': the target marker \\(99\\) selects no "
                                           "volume element of the mesh \\(measure 0\\); F is not defined$"):
        nothing.evaluate()
    with pytest.raises(ValueError, match="^UniformFieldObjective 'n': the target value must be finite, got nan$"):
        opt.UniformFieldObjective("n", "target" @ Vol, math.nan)
    with pytest.raises(ValueError, match="^UniformFieldObjective 'n': the sampling direction must be three finite"):
        opt.UniformFieldObjective("n", "target" @ Vol, 0.0, (0.0, math.nan, 1.0))


def test_adjoint_solver(pole):
    with pytest.raises(RuntimeError, match="^AdjointSolver::assembleShapeGradient: solve\\(\\) not called$"):
        pole.adjoint.assemble_shape_gradient()
    pole.adjoint.snapshot_forward_solution()
    pole.adjoint.solve()
    w = pole.adjoint.assemble_shape_gradient()
    assert isinstance(w, list) and len(w) % 3 == 0 and max(abs(v) for v in w) > 0.0
    vertex = pole.surface.vertex_ids()[0]
    check = pole.adjoint.node_fd_check(vertex)
    assert len(check) == 6
    scale = max(abs(v) for v in w)
    assert check[:3] == pytest.approx(check[3:], abs=1e-4 * scale)
    with pytest.raises(TypeError):
        pole.adjoint.set_verbose(1)
    pole.adjoint.set_verbose(False)
    with pytest.raises(IndexError):
        pole.adjoint.node_fd_check(-1)
    # The solver keeps its model and objective alive.
    solver = opt.AdjointSolver(pole.model, opt.UniformFieldObjective("kept", "target" @ Vol, 0.0))
    gc.collect()
    solver.solve()
    # A boundary target: B read in the element on each face's first side.
    face = opt.AdjointSolver(pole.model, opt.UniformFieldObjective("face", "pole_face" @ Bnd, 0.02, (0.0, 0.0, 1.0)))
    face.snapshot_forward_solution()
    face.solve()
    w = face.assemble_shape_gradient()
    check = face.node_fd_check(vertex)
    assert check[:3] == pytest.approx(check[3:], abs=1e-4 * max(abs(v) for v in w))


def test_options_and_result_classes():
    options = opt.ShapeOptimizationOptions()
    assert (options.displacement_bound, options.max_iterations, options.sobolev_length, options.feasible_margin,
            options.penalty_value, options.verbose) == (0.006, 25, 1.0, 0.98, 1.0, False)
    options.displacement_bound = 2
    assert options.displacement_bound == 2.0 and isinstance(options.displacement_bound, float)
    with pytest.raises(TypeError):
        options.max_iterations = 2.5
    with pytest.raises(TypeError):
        options.verbose = 1
    options.verbose = True
    assert options.verbose is True
    with pytest.raises(TypeError):
        opt.ShapeSensitivity()
    with pytest.raises(TypeError):
        opt.ShapeOptimizationResult()


def test_driver(pole):
    with pytest.raises(ValueError):
        pole.driver(displacement_bound=-1.0)
    with pytest.raises(ValueError):
        pole.driver(feasible_margin=1.5)
    driver = pole.driver(max_iterations=2)
    assert driver._minimiser_settings()[:3] == (10, 45035996.27370496, 1e-7)
    # The driver keeps its four collaborators alive.
    del pole.morpher, pole.surface, pole.spline, pole.adjoint
    gc.collect()
    seen = []
    first = driver.optimize([0.0] * 9, pole.forward, lambda x, f: seen.append((list(x), f)))
    assert isinstance(first, opt.ShapeOptimizationResult)
    assert first.iterations == 2 and first.message == "maximum iterations reached"
    assert len(first.x) == 9 and len(seen) == 2 and seen[-1][1] == first.f
    assert all(abs(v) <= 0.05 for v in first.x)
    # Independent calls: the same loop again.
    second = driver.optimize([0.0] * 9, pole.forward, None)
    assert second.x == pytest.approx(first.x, rel=1e-9, abs=1e-12) and second.f == pytest.approx(first.f, rel=1e-9)
    # An int from forward_solve is the objective value.
    ints = driver.optimize([0.0] * 9, lambda: (pole.forward(), 3)[1], None)
    assert ints.f == 3.0

    def failing():
        raise ValueError("forward failed")

    with pytest.raises(ValueError, match="^forward failed$"):
        driver.optimize([0.0] * 9, failing, None)
    with pytest.raises(ValueError, match="size mismatch"):
        driver.optimize([0.0] * 4, pole.forward, None)
    with pytest.raises(TypeError):
        driver.optimize([0.0] * 9, 5, None)
    with pytest.raises(RuntimeError):
        driver.optimize([0.0] * 9, None, None)
    with pytest.raises(RuntimeError):
        driver.optimize([0.0] * 9, lambda: "high", None)
    # An empty start has no result (f = 0 would read as a perfect objective).
    with pytest.raises(ValueError, match=r"^ShapeOptimizationDriver::optimize: x0 holds 0 values, expected one "
                                         r"per control point of the spline \(9\): size mismatch$"):
        driver.optimize([], pole.forward, None)


def test_a_wide_box_gives_an_installable_result_whose_f_is_its_objective(pole):
    # With a box far wider than the pole's elements, trial steps that would fold the mesh get the penalty
    # (the line search shortens them) instead of the objective of a shortened copy.
    result = pole.driver(displacement_bound=2.0, max_iterations=3).optimize([0.0] * 9, pole.forward, None)
    assert len(result.x) == 9
    pole.morpher.reset()
    pole.morpher.morph(pole.surface.control_displacements(result.x))
    assert pole.morpher.min_jacobian() > 0.0
    assert pole.forward() == pytest.approx(result.f, rel=1e-9)
    # A move of the design surface alone that folds its elements is refused with the vertices kept.
    before = pole.surface.read_mesh_vertex(pole.surface.vertex_ids()[0])
    with pytest.raises(RuntimeError, match="DesignSurface::applyControlDisplacements: the displacement tangles the "
                                           "mesh"):
        pole.surface.apply_control_displacements([-5.0] * 9)
    assert pole.surface.read_mesh_vertex(pole.surface.vertex_ids()[0]) == before


def test_design_gradient_function(pole):
    pole.adjoint.snapshot_forward_solution()
    pole.adjoint.solve()
    w = pole.adjoint.assemble_shape_gradient()
    g = opt.assemble_design_gradient(w, (0.0, 0.0, 1.0), pole.morpher, pole.surface)
    assert len(g) == 9 and any(v != 0.0 for v in g)
    zero = opt.assemble_design_gradient([0.0] * len(w), (0.0, 0.0, 1.0), pole.morpher, pole.surface)
    assert zero == [0.0] * 9
    with pytest.raises(ValueError):
        opt.assemble_design_gradient(w[:-3], (0.0, 0.0, 1.0), pole.morpher, pole.surface)
