"""The lamination submodule: the two laminated-core materials, their defaults and refusals, and the in-sheet
loss of a laminated cube in a uniform 1 T field along its sheets at 50 Hz."""
import gc
import math
import os
import subprocess
import types

import pytest

import ostrel
from ostrel import Bnd, CffConstantScalar, CffConstantVector, Vol, VolumeIntegralReport
from ostrel.electromagnetics import module
from ostrel.electromagnetics import timedomainmagnetic as tdm
from ostrel.electromagnetics import timeharmonicmagnetic as thm
from ostrel.electromagnetics.module import lamination

MU0 = 1.25663706212e-6
_SLAB = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "slab.geo")
CLASSES = (lamination.TimeDomainMagneticLaminationMaterial, lamination.TimeHarmonicMagneticLaminationMaterial)


def sheet(fill=1.0, mu=1000 * MU0):
    return dict(sheet_permeability=CffConstantScalar(mu), sheet_conductivity=CffConstantScalar(2e6),
                stacking_direction=CffConstantVector(0, 0, 1), stacking_factor=CffConstantScalar(fill),
                lamination_thickness=CffConstantScalar(5e-4))


def test_the_module_holds_its_submodules_in_order():
    names = [name for name, value in vars(module).items() if isinstance(value, types.ModuleType)]
    assert names == ["special", "superconductor", "lamination", "implicit_geometry", "optimization"]
    assert issubclass(lamination.TimeDomainMagneticLaminationMaterial, tdm.TimeDomainMagneticMaterialTrait)
    assert issubclass(lamination.TimeHarmonicMagneticLaminationMaterial, thm.TimeHarmonicMagneticMaterialTrait)
    for cls in CLASSES:
        assert cls.__doc__.startswith("Homogenised time-")


@pytest.mark.parametrize("cls", CLASSES)
def test_defaults_marker_copy_and_refusals(cls):
    material = cls("core", Vol.Everywhere, **sheet())
    assert material.get_name() == "core"
    assert material.has_eddy_currents() is True
    marker = material.get_marker()
    assert repr(marker) == repr(Vol.Everywhere)
    assert marker is not material.get_marker()  # a copy each time
    assert cls("core", Vol.Everywhere, *sheet().values(), False).has_eddy_currents() is False
    with pytest.raises(TypeError):
        cls("core", Vol.Everywhere, **dict(sheet(), sheet_permeability=1e-3))
    with pytest.raises(TypeError):
        cls("core", Vol.Everywhere, **sheet(), has_eddy_currents=1)
    with pytest.raises(ValueError, match=r"'core': the stacking factor must be in \(0, 1\], got 1.5"):
        cls("core", Vol.Everywhere, **sheet(fill=1.5))
    with pytest.raises(ValueError, match="'core': the sheet permeability must be"):
        cls("core", Vol.Everywhere, **sheet(mu=-1.0))
    with pytest.raises(ValueError, match=r"stacking direction \(0, 0, 0\)"):
        cls("core", Vol.Everywhere, **dict(sheet(), stacking_direction=CffConstantVector(0, 0, 0)))


def test_only_the_harmonic_material_switches_its_eddy_currents():
    harmonic = lamination.TimeHarmonicMagneticLaminationMaterial("core", Vol.Everywhere, **sheet())
    harmonic.set_eddy_currents(False)
    assert harmonic.has_eddy_currents() is False
    with pytest.raises(TypeError):
        harmonic.set_eddy_currents(0)
    assert not hasattr(lamination.TimeDomainMagneticLaminationMaterial, "set_eddy_currents")


def test_a_laminated_cube_loses_the_in_sheet_density(tmp_path):
    side = 0.01
    path = tmp_path / "cube.msh"
    subprocess.run(["gmsh", _SLAB, "-3", "-setnumber", "L", str(side), "-setnumber", "W", str(side), "-setnumber",
                    "H", str(side / 2), "-format", "msh41", "-v", "1", "-o", str(path)],
                   check=True, capture_output=True, timeout=120)
    sim = ostrel.Simulation.New("cube", mesh_path=str(path), verbosity_level=ostrel.Verbosity.WARNING)
    omega = 2 * math.pi * 50
    nu, damping = 1 / (1000 * MU0), omega * 2e6 * 5e-4**2 / 12
    h0 = math.hypot(nu, damping)  # |B| = 1 T
    # Order 2: the potential (0, 0, B·y) of the uniform flux, which drives no current along the sheets, is not
    # in the lowest-order tetrahedral space.
    model = thm.TimeHarmonicMagneticModel(50, order=2)
    model.add_material(lamination.TimeHarmonicMagneticLaminationMaterial("core", "plate" @ Vol, **sheet()))
    model.add_conditions([
        thm.TangentialMagneticFieldBoundaryCondition("applied", "walls" @ Bnd, [h0, 0, 0], [0, 0, 0]),
        thm.TangentialMagneticFluxBoundaryCondition("flux walls", "ends" @ Bnd),
        thm.NormalMagneticFieldBoundaryCondition("crossed", ["left", "right"] @ Bnd)])
    model.get_solver().set_relative_tolerance(1e-12)
    sim.get_model_manager().add_model(model)
    sim.set_runner(ostrel.SteadyRunner(1))
    sim.run()
    loss = VolumeIntegralReport("loss", "plate" @ Vol, "Ohmic Heating").evaluate()
    assert abs(loss / (2056.167583560283 * side**3) - 1) < 0.01, loss
    del model, sim
    gc.collect()
