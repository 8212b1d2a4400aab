// The force and torque reports on a solved field: an iron block (μr = 1000, z > ½) on an air gap
// (z < ½) in the unit box, driven by a tangential H on the sides that makes B = B0 e_z everywhere (the
// solution is exact in the elements). The iron is pulled towards the gap with the stress of the gap:
// F = −(B0²/2μ0)·A e_z, A = 1 m², and its torque about the origin is the moment of that force taken at
// the centre of the layer of gap cells under the iron, x̄ = (½, ½, ½ − h/2).
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticTorqueReport.hpp"

#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include <gtest/gtest.h>

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::mu0;

TEST(MagneticPullSolved, IronIsPulledTowardsTheGapWithTheGapsStress) {
    int const layers = 4; // cells along z; the gap layer under the iron is 1/layers thick
    meshtest::ScratchDir dir;
    fem::Mesh box = meshtest::box(2, 2, layers);
    for (int e = 0; e < box.GetNE(); ++e) {
        fem::Vector c;
        box.GetElementCenter(e, c);
        box.SetAttribute(e, c(2) > 0.5 ? 2 : 1);
    }
    // Side faces (y = 0: 2, x = 1: 3, y = 1: 4, x = 0: 5) beside the iron become 12 to 15.
    for (int b = 0; b < box.GetNBE(); ++b) {
        int const a = box.GetBdrAttribute(b);
        fem::Array<int> v;
        box.GetBdrElementVertices(b, v);
        double z = 0.0;
        for (int k = 0; k < v.Size(); ++k)
            z += box.GetVertex(v[k])[2] / v.Size();
        if (a >= 2 && a <= 5 && z > 0.5) box.SetBdrAttribute(b, a + 10);
    }
    box.SetAttributes();
    meshtest::SimulationWithMesh sim(meshtest::save(box, dir, "pull.mesh"));

    double const B0 = 0.8;
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           Formulation::A);
    auto const linear = [](std::string const& name, int attribute, double mur) {
        return std::make_shared<TimeDomainMagneticGeneralMaterial>(
            name, Marker(Where::Volume, {attribute}),
            std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(mur), nullptr, nullptr, false);
    };
    model->addMaterial(linear("gap", 1, 1.0));
    model->addMaterial(linear("iron", 2, 1000.0));
    model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        TangentialMagneticFieldBoundaryCondition::Constant("gap sides", Marker(Where::Boundary, {2, 3, 4, 5}),
                                                           0.0, 0.0, B0 / mu0)));
    model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        TangentialMagneticFieldBoundaryCondition::Constant(
            "iron sides", Marker(Where::Boundary, {12, 13, 14, 15}), 0.0, 0.0, B0 / (1000.0 * mu0))));
    sim.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    sim.simulation->getModelManager()->addModel(model);
    testing::internal::CaptureStdout();
    sim.simulation->getModelManager()->initialize();
    model->solve();
    model->solve();
    testing::internal::GetCapturedStdout();

    double const pull = B0 * B0 / (2.0 * mu0);
    Marker const iron(Where::Volume, {2});
    FixedVector const F = MagneticForceReport("pull", iron).evaluate().Vector();
    FixedVector const tau = MagneticTorqueReport("moment", iron).evaluate().Vector();
    double const centre[3] = {0.5, 0.5, 0.5 - 0.5 / layers};
    double const expectedF[3] = {0.0, 0.0, -pull};
    double const expectedTau[3] = {centre[1] * -pull, -centre[0] * -pull, 0.0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(F(i), expectedF[i], 1e-5 * pull) << "force component " << i;
        EXPECT_NEAR(tau(i), expectedTau[i], 1e-5 * pull) << "torque component " << i;
    }
}
