"""The core-loss submodule: the model's material list, the Steinmetz material by keywords and its
refusals, and the loss density of a uniform 1 T field at 50 Hz on a non-conducting slice."""
import gc
import os
import subprocess

import pytest

import ostrel
from ostrel import Bnd, Vol
from ostrel.electromagnetics import core_loss
from ostrel.electromagnetics import timeharmonicmagnetic as thm

MU0 = 1.25663706212e-6
_ROD = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "meshes", "cylinder_slice.geo")


def test_the_model_keeps_its_materials_in_order(meshed_simulation):
    model = core_loss.CoreLossModel()
    assert model.get_materials() == []
    first = core_loss.SteinmetzModelMaterial("a", Vol.Everywhere, 1.0, 1.0, 2.0, 7650.0)
    second = core_loss.SteinmetzModelMaterial(rho=7000, beta=1.8, alpha=1.2, k=2, marker=Vol.Everywhere, name="b")
    assert second.get_name() == "b"
    model.add_materials([first])
    model.add_materials((second, first))
    assert [m.get_name() for m in model.get_materials()] == ["a", "b", "a"]
    assert isinstance(model.get_materials()[1], core_loss.SteinmetzModelMaterial)
    model.clear_materials()
    assert model.get_materials() == []
    with pytest.raises(ValueError, match="rho must be a finite number > 0"):
        core_loss.SteinmetzModelMaterial("c", Vol.Everywhere, 1.0, 1.0, 2.0, -1)
    with pytest.raises(TypeError):
        core_loss.SteinmetzModelMaterial("c", 3, 1.0, 1.0, 2.0, 7650.0)
    with pytest.raises(TypeError):
        model.add_materials([thm.MagneticPermeabilityPropertyMethodConstant(1.0)])
    assert isinstance(model, ostrel.ModelTrait)


def test_a_uniform_field_of_one_tesla_loses_the_steinmetz_density(tmp_path):
    path = tmp_path / "slice.msh"
    subprocess.run(["gmsh", _ROD, "-3", "-order", "1", "-setnumber", "H", "0.004", "-format", "msh41", "-v", "1",
                    "-o", str(path)], check=True, capture_output=True, timeout=120)
    sim = ostrel.Simulation.New("core", mesh_path=str(path), verbosity_level=ostrel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(50)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("iron", "copper" @ Vol, 1.0, None, False))
    model.add_conditions([
        thm.TangentialMagneticFieldBoundaryCondition("applied", "lateral" @ Bnd, [0, 0, 1 / MU0], [0, 0, 0]),
        thm.NormalMagneticFieldBoundaryCondition("ends", ["top", "bottom"] @ Bnd)])
    model.get_solver().set_relative_tolerance(1e-12)
    core = core_loss.CoreLossModel()
    core.add_materials([core_loss.SteinmetzModelMaterial("iron", "copper" @ Vol, k=1, alpha=1, beta=2, rho=7650)])
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(core)
    sim.set_runner(ostrel.SteadyRunner(1))
    sim.run()
    assert repr(core.get_marker()) == repr(model.get_marker())
    sim.get_coefficient_manager().register_user("one", ostrel.CffExpressionScalar("1"))
    volume = ostrel.VolumeIntegralReport("v", "copper" @ Vol, "one").evaluate()
    loss = ostrel.VolumeIntegralReport("loss", "copper" @ Vol, "Core Loss Density").evaluate()
    assert abs(loss / (volume * 382500.0) - 1) < 1e-8, (loss, volume)
    del core, model, sim
    gc.collect()
