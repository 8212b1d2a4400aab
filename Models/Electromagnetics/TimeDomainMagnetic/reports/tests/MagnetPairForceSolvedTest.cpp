// The force report on a solved field: two coaxial spheres magnetised along their axis (radius
// MagnetPairForceSolvedR, remanence MagnetPairForceSolvedBr, μr = 1), centres d apart, attract each other
// when magnetised alike and repel each other when magnetised oppositely, with the force of two point dipoles
// of moment m = (4/3)πMagnetPairForceSolvedR³·MagnetPairForceSolvedBr/μ0, F = 3μ0m²/(2πd⁴), the field outside
// a uniformly magnetised sphere being exactly a dipole's.
//
// The pair is symmetric under x → −x and y → −y, so one quarter of it holds the whole field, with B
// tangential (n × A = 0) on the planes x = 0 and y = 0; the midplane between the spheres halves it
// again: B is normal to it for a pair magnetised alike (n × H = 0, the natural condition: nothing is
// imposed there) and tangential to it for a pair magnetised oppositely (n × A = 0). The model is the
// part x, y, z ≥ 0 (tests/data/magnet_pair_quarter.geo: curved second-order cells, fine at the sphere
// and graded outwards, n × A = 0 on the far box too). Every term of the axial force integrand is even
// in x and in y, so the upper sphere's force is four times the force on its quarter.
//
// Most of the error left on this mesh (some 0.4 %) is a spurious force of the sphere's own field, whose
// stress on the sphere's surface (some 20 kN in all) the mesh does not balance exactly: it is the same
// in both pairs, the attraction coming out too strong by as much as the repulsion too weak.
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

constexpr double MagnetPairForceSolvedR = 0.1;
constexpr double d = 0.5;
constexpr double MagnetPairForceSolvedBr = 1.0;

std::shared_ptr<TimeDomainMagneticGeneralMaterial> magnetPairForceSolvedMaterial(std::string name,
                                                                                 int attribute, double Bz) {
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        std::move(name), Marker(Where::Volume, {attribute}),
        std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodInsulating>(),
        std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, Bz), false);
}

/// The axial force on the upper sphere, solved with the magnetostatic A model on the eighth of the pair
/// (the lower sphere magnetised alike, or oppositely: its mirror image in the midplane).
double upperSphereForce(bool alike) {
    // Cells of 0.03 m at the sphere (MagnetPairForceSolvedR = 0.1 m), growing to 1 m; the box reaches 4 m =
    // 40 MagnetPairForceSolvedR.
    meshtest::SimulationWithMesh sim(tdmtest::gmshMesh(
        "magnet_pair_quarter.geo", "-order 2 -setnumber R 0.1 -setnumber c 0.25 -setnumber L 4 "
                                   "-setnumber h 0.03 -setnumber H 1 -setnumber g 0.3"));
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 2, false, false,
                                                           Formulation::A);
    model->getSolver().setRelativeTolerance(1e-12);
    model->addMaterial(magnetPairForceSolvedMaterial("magnet", 1, MagnetPairForceSolvedBr));
    model->addMaterial(magnetPairForceSolvedMaterial("air", 2, 0.0));
    // Boundaries: 1 plane x = 0, 2 plane y = 0, 3 midplane, 4 far box.
    model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
        "B tangential", alike ? Marker(Where::Boundary, {1, 2, 4}) : Marker(Where::Boundary, {1, 2, 3, 4})));
    sim.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    sim.simulation->getModelManager()->addModel(model);
    testing::internal::CaptureStdout();
    sim.simulation->getModelManager()->initialize();
    model->solve(); // linear materials: one step from zero is the solution
    testing::internal::GetCapturedStdout();
    return 4.0 * MagneticForceReport("pull", Marker(Where::Volume, {1})).evaluate().Vector()(2);
}

double exactForce() {
    double const m = 4.0 / 3.0 * std::numbers::pi * MagnetPairForceSolvedR * MagnetPairForceSolvedR *
                     MagnetPairForceSolvedR * MagnetPairForceSolvedBr / mu0;
    return 3.0 * mu0 * m * m / (2.0 * std::numbers::pi * std::pow(d, 4));
}

} // namespace

TEST(MagnetPairForceSolved, MagnetsMagnetisedAlikeAttractWithTheDipoleForce) {
    ASSERT_NEAR(exactForce(), 106.667, 1e-3);
    EXPECT_NEAR(upperSphereForce(true), -exactForce(), 0.02 * exactForce());
}

TEST(MagnetPairForceSolved, MagnetsMagnetisedOppositelyRepelWithTheDipoleForce) {
    EXPECT_NEAR(upperSphereForce(false), exactForce(), 0.02 * exactForce());
}
