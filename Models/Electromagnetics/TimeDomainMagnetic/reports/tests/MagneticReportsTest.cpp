// The force and torque reports of a transient magnetic model: persistence, the model they find, and the
// matching interfaces they take from the model's conditions.
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticTorqueReport.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/Electrostatics/tests/ElectrostaticsTestSupport.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/tests/TestMaterial.hpp"

#include <gtest/gtest.h>

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;

namespace {

/// Two slabs [0, ½] and [½, 1] (attributes 1 and 2, three cells each along x) meeting through the
/// coincident boundaries 7 (left) and 8 (right), in a uniform B0: A = ½ B0 × r, μr = 1 everywhere.
struct SlabsInAUniformField {
    SlabsInAUniformField() : c(estest::crackedSlab(3)) {
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                          Formulation::A);
        model->addMaterial(tdmtest::material({.attributes = {1, 2}}));
        c.sim.simulation->getModelManager()->addModel(model);
        testing::internal::CaptureStdout();
        model->initialize(*c.sim.simulation->getDomain());
        testing::internal::GetCapturedStdout();
        fem::VectorFunctionCoefficient potential(3, [this](fem::Vector const& x, fem::Vector& A) {
            A(0) = 0.5 * (B0[1] * x(2) - B0[2] * x(1));
            A(1) = 0.5 * (B0[2] * x(0) - B0[0] * x(2));
            A(2) = 0.5 * (B0[0] * x(1) - B0[1] * x(0));
        });
        model->getMagneticVectorPotential().getGridFunction().ProjectCoefficient(potential);
    }

    /// T·e_x of the uniform field's Maxwell stress (H = B/μ0).
    std::array<double, 3> stressColumnX() const {
        double const BB = (B0[0] * B0[0] + B0[1] * B0[1] + B0[2] * B0[2]) / tdmtest::mu0;
        return {B0[0] * B0[0] / tdmtest::mu0 - 0.5 * BB, B0[1] * B0[0] / tdmtest::mu0,
                B0[2] * B0[0] / tdmtest::mu0};
    }

    double B0[3] = {0.2, -0.1, 0.05};
    estest::Case c;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

} // namespace

TEST(MagneticReports, SavedReportsRestoreWithTheirNameAndBody) {
    estest::Case c(estest::slab(2, [](int) { return 1; }));
    MagneticForceReport const force("force", Marker(Where::Volume, {1}));
    MagneticTorqueReport const torque("torque", Marker(Where::Volume, {1}));
    for (ReportTrait const* report :
         {static_cast<ReportTrait const*>(&force), static_cast<ReportTrait const*>(&torque)}) {
        Properties saved;
        report->save(saved);
        std::shared_ptr<ReportTrait> restored;
        Properties holder(nlohmann::json{{"Report", saved.getJson()}});
        Serialization::restore(holder, restored, "Report");
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(restored->getName(), report->getName());
        Properties again;
        restored->save(again);
        EXPECT_EQ(again.getJson(), saved.getJson());
    }
    Properties noMarker;
    noMarker.save("Name", std::string("force"));
    try {
        MagneticForceReport const broken(noMarker);
        FAIL() << "a report without a body was restored";
    } catch (std::exception const& e) {
        EXPECT_STREQ(e.what(), "Unknown key \"Marker\" encountered during deserialization.");
    }
}

TEST(MagneticReports, WithoutATransientMagneticModelTheReportFails) {
    estest::Case c(estest::slab(2, [](int) { return 1; }));
    try {
        MagneticForceReport("force", Marker(Where::Volume, {1})).evaluate();
        FAIL() << "a force was evaluated without a model";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("ModelManager: No model of type"), std::string::npos)
            << e.what();
    }
}

// The left slab as body. Without the model's matching interface no outside cell touches it: no force.
// With the interface, φ = 1 − 6(x − ½) in the right slab's first column of cells (x ≤ ½ + ⅙), so for the
// uniform stress T: F = −T ∫∇φ = T e_x, and τ = ∫ x × (6 T e_x) dV = x̄ × T e_x, x̄ the column's centre.
TEST(MagneticReports, ForceAndTorqueReachAcrossTheModelsMatchingInterfaces) {
    SlabsInAUniformField s;
    Marker const left(Where::Volume, {1});
    EXPECT_EQ(MagneticForceReport("force", left).evaluate().Vector().Norml2(), 0.0);
    try {
        MagneticTorqueReport("torque", Marker(Where::Boundary, {7})).evaluate();
        FAIL() << "a boundary was taken as a body";
    } catch (ApplicationException const& e) {
        EXPECT_STREQ(e.what(), "MeshIteratorCell: Marker must be defined on volume elements.");
    }

    s.model->addCondition(
        std::make_shared<ostrel::Electromagnetics::TimeDomainMagnetic::MatchingInterfaceCondition>(
            "gap", Marker(Where::Boundary, {7}), Marker(Where::Boundary, {8}), InterfaceSymmetry::PERIODIC,
            ostrel::Types::RigidTransform{}));
    FixedVector const F = MagneticForceReport("force", left).evaluate().Vector();
    FixedVector const tau = MagneticTorqueReport("torque", left).evaluate().Vector();
    auto const t = s.stressColumnX();
    double const scale = 0.2 * 0.2 / tdmtest::mu0;
    double const centre[3] = {0.5 + 1.0 / 12.0, 0.5, 0.5};
    double const moment[3] = {centre[1] * t[2] - centre[2] * t[1], centre[2] * t[0] - centre[0] * t[2],
                              centre[0] * t[1] - centre[1] * t[0]};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(F(i), t[i], 1e-10 * scale) << "component " << i;
        EXPECT_NEAR(tau(i), moment[i], 1e-10 * scale) << "component " << i;
    }
}
