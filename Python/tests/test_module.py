"""Start-up of the ostrel module: docstrings, submodule layout, repeated imports, strictness."""
import importlib
import math
import sys

import pytest

import ostrel

SUBMODULES = [
    "methods",
    "motion",
    "thermal",
    "electromagnetics",
    "electromagnetics.timedomainmagnetic",
    "electromagnetics.coil",
    "electromagnetics.core_loss",
    "electromagnetics.timedomainmaxwell",
    "electromagnetics.timeharmonicmagnetic",
    "electromagnetics.timeharmonicmaxwell",
    "electromagnetics.electrostatics",
    "electromagnetics.module",
    "electromagnetics.module.special",
    "electromagnetics.module.superconductor",
    "electromagnetics.module.lamination",
    "electromagnetics.module.implicit_geometry",
    "electromagnetics.module.optimization",
    "structural",
    "walldistance",
    "models",
    "models.passive_scalar",
]

MODELS_DOC = "Bindings for ostrel model modules such as passive scalar, thermal, and structural models."


def test_module_docstring():
    assert ostrel.__doc__ == "ostrel python bindings"


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodules_import_by_dotted_name(name):
    module = importlib.import_module("ostrel." + name)
    parent = ostrel
    for part in name.split("."):
        parent = getattr(parent, part)
    assert parent is module
    assert module.__doc__ == (MODELS_DOC if name == "models" else None)


def test_second_import_and_reload_register_nothing():
    classes = {name: value for name, value in vars(ostrel).items() if isinstance(value, type)}
    assert classes, "the module binds classes"
    importlib.reload(ostrel)
    for name, value in classes.items():
        assert getattr(ostrel, name) is value
    del sys.modules["ostrel"]
    try:
        fresh = importlib.import_module("ostrel")
        assert fresh is not ostrel and fresh.__doc__ == "ostrel python bindings"
        for name, value in classes.items():
            assert getattr(fresh, name) is value
    finally:
        sys.modules["ostrel"] = ostrel


def test_no_lax_parameters_anywhere():
    import _ostrel_kit_test as kit

    assert kit.audit(ostrel) == []


def test_constants():
    c = ostrel.Constants
    assert c.pi == math.pi
    assert c.vacuum_permeability == 1.25663706212e-06
    assert c.vacuum_reluctivity == 795774.7150262763
    assert c.vacuum_permittivity == 8.8541878128e-12
    assert c.stefan_boltzmann == 5.670374419e-08
    assert c.vacuum_permeability * c.vacuum_reluctivity == 1.0
    assert c.vacuum_permeability != 4e-7 * c.pi
    assert f"{c.vacuum_permeability:.10e}"[:11] != f"{4e-7 * c.pi:.10e}"[:11]
    assert type(c.pi) is float and c.pi == ostrel.Constants.pi
    with pytest.raises(TypeError):
        ostrel.Constants()
    with pytest.raises(AttributeError):
        ostrel.Constants.pi = 3.0


def test_magnetic_formulation_and_angular_grid_are_shared_by_the_submodules():
    em = ostrel.electromagnetics
    assert repr(em.Formulation.TOmega) == "Formulation.TOmega" and em.Formulation.TOmega.value == 1
    assert repr(em.Formulation.A) == "Formulation.A" and em.Formulation.A.value == 0
    assert em.Formulation.__doc__.startswith("Which primary unknown a magnetic model solves for.")
    assert not hasattr(em, "A") and not hasattr(em, "TOmega")
    assert em.timedomainmagnetic.Formulation is em.Formulation
    assert em.timeharmonicmagnetic.Formulation is em.Formulation
    assert em.timedomainmaxwell.AngularGrid is em.AngularGrid
    assert em.timeharmonicmaxwell.AngularGrid is em.AngularGrid
    assert em.electrostatics.Formulation is not em.Formulation  # the electrostatic one shares only the name


def test_angular_grid_hands_out_its_array_itself():
    import numpy as np

    import _ostrel_core_test as core

    with pytest.raises(TypeError):
        ostrel.electromagnetics.AngularGrid()
    polar, azimuthal = list(np.linspace(0, np.pi, 19)), list(np.linspace(0, 2 * np.pi, 36, endpoint=False))
    field = np.zeros((19, 36, 3), dtype=np.complex128)
    field[3, 4, 2] = 1 + 2j
    grid = core.make_angular_grid(polar, azimuthal, field)
    assert isinstance(grid, ostrel.electromagnetics.AngularGrid)
    assert len(grid) == 19
    assert grid.get_polar_angles() == polar and grid.get_azimuthal_angles() == azimuthal
    assert grid.get_values() is field and grid.dtype == np.complex128
    assert grid.__array__(np.float64, copy=True) is field  # dtype and copy requests are ignored
    assert np.asarray(grid).dtype == np.complex128 and np.array(grid)[3, 4, 2] == 1 + 2j


@pytest.mark.parametrize("polar, azimuthal", [([0.1, 0.2, 0.3], [1.0, 2.0]), ([], [1.0, 2.0]), ([0.5], [])])
def test_angular_grid_from_cxx_owns_a_row_major_copy(polar, azimuthal):
    import gc

    import numpy as np

    import _ostrel_core_test as core

    expected = np.array([[10.0 * p + a for a in range(len(azimuthal))] for p in range(len(polar))])
    expected = expected.reshape(len(polar), len(azimuthal))
    pattern = core.angular_grid_to_array(polar, azimuthal, False)
    field = core.angular_grid_to_array(polar, azimuthal, True)
    assert pattern.get_polar_angles() == polar and pattern.get_azimuthal_angles() == azimuthal
    values, vectors = pattern.get_values(), field.get_values()
    assert values.dtype == np.float64 and values.shape == (len(polar), len(azimuthal))
    assert vectors.dtype == np.complex128 and vectors.shape == (len(polar), len(azimuthal), 3)
    for array in (values, vectors):
        assert array.flags["C_CONTIGUOUS"] and array.flags["WRITEABLE"]
    del pattern, field
    gc.collect()
    # The arrays keep their buffers after the grids are gone.
    assert np.array_equal(values, expected)
    assert np.array_equal(vectors, np.stack([expected, 1j * expected, -expected], axis=-1))
    if values.size:
        values[0, 0] = 7.0
        assert values[0, 0] == 7.0
