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
