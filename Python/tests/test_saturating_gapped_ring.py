"""A gapped ring core of saturating steel driven from 0.5 T to 2 T (examples/saturating_gapped_ring.py).

The core's mean flux density against its magnetic circuit H_core (2 pi r - g) + H_gap g = N I solved on
the same B-H table on every circle through the core, in the transient A model (Newton to a relative
change of B of 1e-8 within 25 iterations) and in the time-harmonic A model (no averaging: the same law at
the amplitude; to 1e-6 within 40), the iterations counted per drive, and on two meshes; the harmonic model's
iterative solve against its direct one."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples"))
import saturating_gapped_ring as ring  # noqa: E402

# The drives that give the circuit's core a mean of 0.5, 1, 1.5 and 2 T.
DRIVES = {target: ring.drive_for(target) for target in ring.TARGETS}
# The circuit leaves out the flux that fringes around the gap: about 2 % more where the gap holds most of
# the drive, less as the steel takes it over in saturation. The meshes themselves agree within 0.1 % (the
# two-mesh test).
FRINGING = {0.5: (0.01, 0.025), 1.0: (0.007, 0.02), 1.5: (0.002, 0.01), 2.0: (-0.003, 0.0)}


@pytest.fixture(scope="module")
def ring_meshes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("gapped_ring")
    meshes = []
    for name, refine in (("coarse", 1.0), ("fine", 0.7)):
        path = str(folder / f"{name}.msh")
        ring.make_mesh(path, refine)
        meshes.append(path)
    return meshes


def test_the_drives_meet_their_circuit():
    # The circuit itself: at N I the core's mean is the target, and an ungapped core (g = 0) on one circle
    # is B(N I / (2 pi r)) of the table.
    for target, drive in DRIVES.items():
        assert ring.circuit_mean_b(drive) == pytest.approx(target, rel=1e-6)
    assert ring.table_h(ring.circuit_core_b(100.0, 0.012)) < 100.0 / (2 * 3.141592653589793 * 0.012)


@pytest.fixture(scope="module")
def transient_means():
    """The transient model's mean flux density per drive on the coarse mesh, as the runs find it."""
    return {}


@pytest.mark.parametrize("kind, tolerance, cap", ring.PATHS)
@pytest.mark.parametrize("target", ring.TARGETS)
def test_the_ring_converges_within_the_cap_onto_its_circuit(ring_meshes, transient_means, kind, tolerance, cap,
                                                            target):
    run = ring.solve(ring_meshes[0], kind, DRIVES[target], tolerance, cap, direct=True)
    residuals = run["residuals"]
    assert run["converged"], (kind, target, residuals)
    # Iterations of a nonlinear problem, counted: the last change is the first within the tolerance.
    assert 2 < run["count"] <= cap and residuals[-1] <= tolerance < min(residuals[:-1]), residuals
    low, high = FRINGING[target]
    assert low < run["mean_b"] / target - 1 < high, (kind, target, run["mean_b"])
    # The secant law at the amplitude (no averaging) is the static law: the harmonic model meets the
    # transient one to its tolerance.
    if kind == "transient":
        transient_means[target] = run["mean_b"]
    elif target in transient_means:
        assert run["mean_b"] == pytest.approx(transient_means[target], rel=1e-5)


@pytest.mark.parametrize("target", [0.5, 2.0])
def test_a_finer_mesh_leaves_the_mean_flux_density(ring_meshes, target):
    means = [ring.solve(path, "transient", DRIVES[target], 1e-8, 25)["mean_b"] for path in ring_meshes]
    # The meshes agree within 0.1 %; what is left against the circuit is the fringing it leaves out.
    assert means[1] == pytest.approx(means[0], rel=1e-3)
    low, high = FRINGING[target]
    assert low < means[1] / target - 1 < high


@pytest.mark.parametrize("mesh, target", [(0, 0.5), (0, 2.0), (1, 0.5)], ids=["coarse-0.5", "coarse-2.0", "fine-0.5"])
def test_the_iterative_solve_meets_the_direct_one_on_the_graded_gap(ring_meshes, mesh, target):
    # Nothing conducts and the gap's cells are 0.14-0.2 mm: the gradients meet only the regularisation, some
    # 1e-14 of the curl-curl there (the iterative solve broke down on them, with a non-finite residual).
    iterative = ring.solve(ring_meshes[mesh], "harmonic", DRIVES[target], 1e-6, 40)
    direct = ring.solve(ring_meshes[mesh], "harmonic", DRIVES[target], 1e-6, 40, direct=True)
    for run in (iterative, direct):
        assert run["converged"] and run["residuals"][-1] <= 1e-6, run["residuals"]
    assert iterative["mean_b"] == pytest.approx(direct["mean_b"], rel=1e-6)
