#pragma once
// Fixtures of the magnetic shape-optimisation tests: materials of the transient magnetic model and a
// simulation holding one model on a mesh.
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include <array>
#include <memory>
#include <string>

namespace optimization_test {

namespace tdm = ostrel::Electromagnetics::TimeDomainMagnetic;

/// A linear material of relative permeability mur (the non-magnetic method for 1) and remanence Br, or
/// the given permeability method.
inline std::shared_ptr<tdm::TimeDomainMagneticGeneralMaterial>
material(std::string name, Marker marker, double mur, std::array<double, 3> Br = {0, 0, 0},
         std::shared_ptr<tdm::MagneticPermeabilityMethodTrait> permeability = nullptr) {
    if (!permeability) {
        if (mur == 1.0)
            permeability = std::make_shared<tdm::MagneticPermeabilityMethodNonMagnetic>();
        else
            permeability = std::make_shared<tdm::MagneticPermeabilityMethodLinearIsotropic>(mur);
    }
    std::shared_ptr<tdm::MagnetizationPropertyTrait> magnetization;
    if (Br == std::array<double, 3>{0, 0, 0})
        magnetization = std::make_shared<tdm::MagnetizationPropertyMethodZero>();
    else
        magnetization = std::make_shared<tdm::MagnetizationPropertyMethodConstant>(Br[0], Br[1], Br[2]);
    return std::make_shared<tdm::TimeDomainMagneticGeneralMaterial>(
        std::move(name), std::move(marker), std::move(permeability),
        std::make_shared<tdm::ElectricConductivityPropertyMethodInsulating>(), std::move(magnetization),
        false);
}

/// A simulation holding one transient magnetic model (A formulation) on the mesh file.
struct MagneticCase {
    MagneticCase(std::string const& path, int order, bool regularization = true) : sim(path) {
        model = std::make_shared<tdm::TimeDomainMagneticModel>(
            Marker(Where::Volume, true), order, false, regularization,
            ostrel::Electromagnetics::Common::Formulation::A);
        model->getSolver().setRelativeTolerance(1e-12);
    }
    void initialize() {
        sim.simulation->getModelManager()->addModel(model);
        testing::internal::CaptureStdout();
        sim.simulation->getModelManager()->initialize();
        testing::internal::GetCapturedStdout();
    }
    /// Newton to convergence on the current mesh.
    void solve(int steps = 1) {
        testing::internal::CaptureStdout();
        for (int k = 0; k < steps; ++k)
            model->solve();
        testing::internal::GetCapturedStdout();
    }
    fem::Mesh& mesh() { return sim.mesh(); }
    meshtest::SimulationWithMesh sim;
    std::shared_ptr<tdm::TimeDomainMagneticModel> model;
};

} // namespace optimization_test
