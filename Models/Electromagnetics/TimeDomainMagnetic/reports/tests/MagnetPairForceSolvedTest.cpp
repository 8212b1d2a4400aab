// The force report on a solved field: two coaxial spheres magnetised alike along their axis (radius R,
// remanence Br, μr = 1), centres d apart, attract each other with the force of two point dipoles of
// moment m = (4/3)πR³·Br/μ0, F = 3μ0m²/(2πd⁴), the field outside a uniformly magnetised sphere being
// exactly a dipole's.
//
// The pair is symmetric under x → −x and y → −y, and its field B is normal to the midplane between the
// spheres, so one eighth of it holds the whole field: x, y ≥ 0 above the midplane (tests/data/
// magnet_pair_quarter.geo, curved second-order cells, fine at the sphere and graded outwards), with
// n × A = 0 (B tangential) on the planes x = 0, y = 0 and on the far box, and nothing on the midplane
// (n × H = 0 there is the natural condition). Every term of the axial force integrand is even in x and
// in y, so the upper sphere's force is four times the force on its quarter.
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticForceReport.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/tests/MagneticGmshFixtures.hpp"

#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::mu0;

namespace {

std::shared_ptr<TimeDomainMagneticGeneralMaterial> material(std::string name, int attribute, double Bz) {
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        std::move(name), Marker(Where::Volume, {attribute}),
        std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodInsulating>(),
        std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, Bz), false);
}

} // namespace

TEST(MagnetPairForceSolved, CoaxialMagnetsAttractWithTheDipoleForce) {
    double const R = 0.1, d = 0.5, Br = 1.0;
    double const m = 4.0 / 3.0 * std::numbers::pi * R * R * R * Br / mu0;
    double const exact = 3.0 * mu0 * m * m / (2.0 * std::numbers::pi * std::pow(d, 4));
    ASSERT_NEAR(exact, 106.667, 1e-3);

    // Cells of 0.02 m (a fifth of the radius) at the sphere, growing to 1 m; the box reaches 4 m.
    meshtest::SimulationWithMesh sim(tdmtest::gmshMesh(
        "magnet_pair_quarter.geo",
        "-order 2 -setnumber R 0.1 -setnumber c 0.25 -setnumber L 4 -setnumber h 0.02 -setnumber H 1"));
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 2, false, false,
                                                           Formulation::A);
    model->getSolver().setRelativeTolerance(1e-12);
    model->addMaterial(material("magnet", 1, Br));
    model->addMaterial(material("air", 2, 0.0));
    model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
        "symmetry planes and far box", Marker(Where::Boundary, {1, 2, 4})));
    sim.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    sim.simulation->getModelManager()->addModel(model);
    testing::internal::CaptureStdout();
    sim.simulation->getModelManager()->initialize();
    model->solve();
    testing::internal::GetCapturedStdout();

    FixedVector const quarter = MagneticForceReport("pull", Marker(Where::Volume, {1})).evaluate().Vector();
    EXPECT_NEAR(4.0 * quarter(2), -exact, 0.02 * exact);
}
