"""The time-harmonic magnetic model's error estimates as a script reads them: the three compute_* members on a
solved copper rod, their docstrings, and their refusals and zeros where nothing can be estimated."""
import gc
import os
import subprocess

import pytest

import ostrel
from ostrel import Bnd, Vol
from ostrel.electromagnetics import timeharmonicmagnetic as thm

SIGMA = 5.8e7
_ROD = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "cylinder_slice.geo")

DOCS = {
    "compute_error_estimate":
        "Return the relative Zienkiewicz-Zhu (recovery) a-posteriori energy-error estimate of the complex magnetic "
        "flux density (real and imaginary part) - asymptotically exact (dimensionless; multiply by 100 for "
        "percent).",
    "compute_residual_error_indicator":
        "Return the residual-based a-posteriori error indicator (energy norm): the magnetic face jumps plus the "
        "eddy-current terms in conductors. Drives adaptive refinement.",
    "compute_complete_residual_error_indicator":
        "Return the complete residual estimator: the residual indicator with the impressed coil source in the "
        "interior residual (excluded from marking, exposed for completeness).",
}


@pytest.fixture(scope="module")
def rod_mesh(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rod")
    path = folder / "rod.msh"
    subprocess.run(["gmsh", _ROD, "-3", "-setnumber", "H", "0.003", "-format", "msh41", "-v", "1", "-o", str(path)],
                   check=True, capture_output=True, timeout=120)
    return str(path)


def solved_rod(path, formulation=ostrel.electromagnetics.Formulation.A):
    sim = ostrel.Simulation.New("rod", mesh_path=path, verbosity_level=ostrel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(50.0, order=1, formulation=formulation)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", "copper" @ Vol, 1.0, SIGMA))
    if formulation == ostrel.electromagnetics.Formulation.A:
        model.add_conditions([
            thm.TangentialMagneticFieldBoundaryCondition("applied", "lateral" @ Bnd, [0, 0, 1000.0], [0, 0, 0]),
            thm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)])
    model.get_solver().set_relative_tolerance(1e-10)
    sim.get_model_manager().add_model(model)
    sim.set_runner(ostrel.SteadyRunner(1))
    sim.run()
    return sim, model


def test_the_estimates_of_a_solved_rod_are_floats_with_their_docstrings(rod_mesh):
    for name, doc in DOCS.items():
        assert getattr(thm.TimeHarmonicMagneticRefinement, name).__doc__.strip().endswith(doc), name
    sim, model = solved_rod(rod_mesh)
    refinement = model.get_refinement()
    zz = refinement.compute_error_estimate()
    residual = refinement.compute_residual_error_indicator()
    complete = refinement.compute_complete_residual_error_indicator()
    assert all(type(value) is float for value in (zz, residual, complete))
    # A coarse first-order rod: errors of some per cent, no source, so the complete indicator is the same.
    assert 0.005 < zz < 0.5, zz
    assert 0.005 < residual < 5.0, residual
    assert complete == residual
    # The same values again: nothing is cached, nothing depends on the order of the calls.
    assert refinement.compute_error_estimate() == zz
    assert refinement.compute_residual_error_indicator() == residual
    del model, sim
    gc.collect()


def test_an_unsolved_model_estimates_zero_and_t_omega_refuses_the_recovery(rod_mesh):
    model = thm.TimeHarmonicMagneticModel(50.0)
    assert model.get_refinement().compute_residual_error_indicator() == 0.0
    with pytest.raises(RuntimeError, match="Zienkiewicz-Zhu flux recovery is only available for the A"):
        model.get_refinement().compute_error_estimate()
