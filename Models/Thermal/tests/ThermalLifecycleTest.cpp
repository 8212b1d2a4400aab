// The thermal model through a run's life: its timing scopes, a refinement of the mesh under it, a
// newly loaded mesh, and radiation from a surface below absolute zero.
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Models/Thermal/tests/ThermalTestSupport.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace thermaltest;

TEST(ThermalLifecycle, TimingTreeShowsTheStagesOfAStep) {
    ThermalCase c(meshtest::box(2, 1, 1), 1);
    c.model->addMaterial(material(1.0));
    c.model->addCondition(fixed(boundary({xLow}), 300.0));
    c.initialize();
    c.iterate(2);
    testing::internal::CaptureStdout();
    PerformanceTracker::print();
    std::string const tree = testing::internal::GetCapturedStdout();
    for (char const* scope : {"SolidTemperatureModel::sparsity", "SolidTemperatureModel::assemble",
                              "SolidTemperatureModel::solve", "SolidTemperatureModel::clean"})
        EXPECT_NE(tree.find(scope), std::string::npos) << scope << " missing from\n" << tree;
    // The solver's own scope, of the same name, sits inside the model's solve scope.
    auto const outer = tree.find("SolidTemperatureModel::solve");
    ASSERT_NE(outer, std::string::npos) << tree;
    auto const inner = tree.find("SolidTemperatureModel::solve", outer + 1);
    ASSERT_NE(inner, std::string::npos) << tree;
    auto const lineStart = [&](std::size_t at) { return tree.rfind('\n', at); };
    EXPECT_GT(inner - lineStart(inner), outer - lineStart(outer)) << "not nested:\n" << tree;
}

// A linear temperature is carried exactly onto a uniformly refined mesh, and is already the
// solution there: the next step changes nothing.
TEST(ThermalLifecycle, TemperatureFollowsAUniformRefinement) {
    ThermalCase c(meshtest::box(3, 1, 1), 2);
    c.model->addMaterial(material(2.0));
    c.model->addCondition(fixed(boundary({xLow}), 300.0));
    c.model->addCondition(fixed(boundary({xHigh}), 400.0));
    c.initialize();
    c.iterate(2);
    int const before = c.T().Size();
    c.mesh().UniformRefinement();
    signalMeshChange(MeshChangeEvent::Refine, *c.simulation->getModelManager(),
                     MeshChangeContext(c.simulation->getMesh()));
    EXPECT_GT(c.T().Size(), before);
    EXPECT_EQ(c.model->getTemperatureOld().getGridFunction().Size(), c.T().Size());
    for (double x : {0.1, 0.45, 0.8})
        EXPECT_NEAR(c.at(x, 0.3, 0.7), 300.0 + 100.0 * x, 1e-9) << x;
    auto const increments = c.iterate(1);
    EXPECT_LT(increments.front(), 1e-10);
    EXPECT_NEAR(c.at(0.55, 0.2, 0.2), 355.0, 1e-9);
}

// A surface that starts far below zero kelvin still radiates towards the physical solution (the
// linearisation takes |T|³), with one warning naming the condition, not one per point or step.
TEST(ThermalLifecycle, RadiationBelowAbsoluteZeroWarnsOnceAndConverges) {
    // k = 10, L = 0.1, T(0) = 1000 K, ε = 1, T_amb = 300 K: the surface settles at 787.0319 K.
    auto run = [](double start, std::string* log) {
        ThermalCase c(meshtest::box(4, 1, 1, false, 0.1, 0.1, 0.1), 1);
        c.model->addMaterial(material(10.0));
        c.model->addCondition(fixed(boundary({xLow}), 1000.0));
        c.model->addCondition(
            std::make_shared<RadiationBoundaryCondition>("sky", boundary({xHigh}), constant(1.0), constant(300.0)));
        c.model->getInitialCondition().setConstant(start);
        c.model->getSolver().setLinearizationType(LinearizationType::Unsymmetric);
        c.initialize();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto const increments = c.iterateUntil(1e-12, 60);
        std::string const out = testing::internal::GetCapturedStdout();
        *log = out + testing::internal::GetCapturedStderr();
        EXPECT_LT(increments.back(), 1e-12) << "start " << start;
        return c.at(0.1, 0.05, 0.05);
    };
    std::string coldLog, warmLog;
    double const cold = run(-500.0, &coldLog);
    double const warm = run(500.0, &warmLog);
    EXPECT_NEAR(cold, 787.0319, 787.0319 * 1e-6);
    EXPECT_NEAR(warm, cold, 1e-9);
    std::string const warning = "at or below absolute zero";
    auto const first = coldLog.find(warning);
    ASSERT_NE(first, std::string::npos) << coldLog;
    EXPECT_EQ(coldLog.find(warning, first + 1), std::string::npos) << "warned more than once:\n" << coldLog;
    EXPECT_NE(coldLog.find("sky"), std::string::npos) << coldLog;
    EXPECT_EQ(warmLog.find(warning), std::string::npos) << warmLog;
}
