// The uniform-field objective on an air box driven by a uniform tangential field: exact values for a
// volume and a boundary target, the unnormalised direction, empty targets and non-finite numbers refused,
// the missing and the T-Ω model, and persistence with the sampling direction.
#include "Models/Electromagnetics/Modules/Optimization/UniformFieldObjective.hpp"
#include "Models/Electromagnetics/Modules/Optimization/tests/OptimizationTestSupport.hpp"

#include "Base/Types/Value.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace uniform_field_objective_test {

using ostrel::Electromagnetics::Optimization::UniformFieldObjective;
using namespace optimization_test;

namespace {

// With B = mu0·H, the driving field H = 1000 gives B = 1.25663706212e-3 along z and B² =
// 1.5791367e-6, the reference number that the expectations below divide by or scale.
constexpr double mu0 = 1.25663706212e-6;

// The order of the bases matters: the scratch directory is constructed first, so the initialiser
// of MagneticCase can already save the mesh into *this, and it is destroyed last, after the
// simulation.
struct AirBox : meshtest::ScratchDir, MagneticCase {
    AirBox() : MagneticCase(meshtest::save(meshtest::box(2, 2, 2, true), *this, "box.mesh"), 1) {
        // Material and condition are attached before initialize() registers and initialises the
        // model. After solve() the box holds the uniform field, so a test can evaluate objectives
        // straight away.
        model->addMaterial(material("air", Marker(Where::Volume, {1}), 1.0));
        model->addCondition(std::make_shared<tdm::TangentialMagneticFieldBoundaryCondition>(
            tdm::TangentialMagneticFieldBoundaryCondition::Constant("H0", Marker(Where::Boundary, true), 0.0,
                                                                    0.0, 1000.0)));
        initialize();
        solve();
    }
};

// Returns the message of the std::exception thrown by f, so a test can compare the full text. When
// f returns normally the result is "no error", which makes a missing exception show up as a
// readable mismatch. Anything not derived from std::exception passes through.
std::string errorOf(std::function<void()> const& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(UniformFieldObjective, UniformFieldInAnAirBox) {
    AirBox box;
    EXPECT_NEAR(mu0 * 1000.0, 1.25663706212e-3, 1e-18);
    UniformFieldObjective const plain("F", Marker(Where::Volume, {1}), 0.0, {0.0, 0.0, 1.0});
    EXPECT_NEAR(plain.evaluate().Scalar() / 1.5791367e-6, 1.0, 1e-4);
    // The direction is used as given, not scaled to length 1: B·d = 2 · 1.25663706e-3 =
    // 2.51327412e-3, less the target 1e-3 leaves 1.51327412e-3, whose square is 2.2899986e-6.
    UniformFieldObjective const doubled("F2", Marker(Where::Volume, {1}), 1e-3, {0.0, 0.0, 2.0});
    EXPECT_NEAR(doubled.evaluate().Scalar() / 2.2899986e-6, 1.0, 1e-4);
    // The target equals the field, so only the discretisation and solver error remains. As the
    // objective is quadratic, the bound of 1e-8 on the ratio allows a relative field error of
    // about 1e-4.
    UniformFieldObjective const matched("F0", Marker(Where::Volume, {1}), mu0 * 1000.0, {0.0, 0.0, 1.0});
    EXPECT_LT(matched.evaluate().Scalar(), 1e-8 * 1.5791367e-6);
    // The bottom face: B from the element on its inner side.
    UniformFieldObjective const face("Fb", Marker(Where::Boundary, {1}), 0.0, {0.0, 0.0, 1.0});
    EXPECT_NEAR(face.evaluate().Scalar() / 1.5791367e-6, 1.0, 1e-4);
    // The field has no x component, so sampling along x with target 0 must give practically
    // nothing. This shows that the direction selects the component on a boundary too.
    UniformFieldObjective const sideways("Fx", Marker(Where::Boundary, {1}), 0.0, {1.0, 0.0, 0.0});
    EXPECT_LT(sideways.evaluate().Scalar(), 1e-8 * 1.5791367e-6);
    // Evaluating twice without a new solve gives the same value.
    EXPECT_EQ(plain.evaluate().Scalar(), plain.evaluate().Scalar());
}

// An average over nothing has no value: the objective and the marker are named. A NaN or infinite target or
// direction is refused where it is given, from a constructor or a saved document.
TEST(UniformFieldObjective, EmptyTargetsAndNonFiniteNumbersAreRefused) {
    AirBox box;
    // Construction accepts a marker that matches nothing, because the selection is measured
    // against the mesh only in evaluate(). The same holds for the boundary marker 42 below.
    UniformFieldObjective const nothing("F", Marker(Where::Volume, {7}), 0.0, {0.0, 0.0, 1.0});
    EXPECT_EQ(
        errorOf([&] { nothing.evaluate(); }),
        "UniformFieldObjective 'F': the target marker (7) selects no volume element of the mesh (measure "
        "0); F is not defined");
    UniformFieldObjective const noFace("G", Marker(Where::Boundary, {42}), 0.0, {0.0, 0.0, 1.0});
    EXPECT_EQ(errorOf([&] { noFace.evaluate(); }),
              "UniformFieldObjective 'G': the target marker (42) selects no boundary element of the mesh "
              "(measure 0); F is not defined");
    double const nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(errorOf([&] {
                  UniformFieldObjective("H", Marker(Where::Volume, {1}), nan, {0.0, 0.0, 1.0});
              }),
              "UniformFieldObjective 'H': the target value must be finite, got nan");
    EXPECT_EQ(
        errorOf([&] {
            UniformFieldObjective("H", Marker(Where::Volume, {1}), 0.0, {0.0, inf, 1.0});
        }),
        "UniformFieldObjective 'H': the sampling direction must be three finite numbers, got (0, inf, 1)");
    EXPECT_THROW(UniformFieldObjective("H", Marker(Where::Volume, {1}), 0.0, {nan, 0.0, 1.0}),
                 std::invalid_argument);
    UniformFieldObjective const good("K", Marker(Where::Volume, {1}), 0.5, {0.0, 0.0, 1.0});
    Properties saved;
    good.save(saved);
    nlohmann::json document = saved.getJson();
    document["TargetValue"] = inf; // a document made in memory (a file cannot hold it)
    // The refusal comes from Properties while the number is being read, so the message names the
    // key and not the objective, unlike the constructor cases above.
    EXPECT_EQ(errorOf([&] { UniformFieldObjective{Properties(document)}; }),
              "Properties::load: the value inf for key 'TargetValue' is not a finite number.");
}

TEST(UniformFieldObjective, NeedsATransientMagneticModelInTheAFormulation) {
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim(meshtest::save(meshtest::box(1, 1, 1, true), dir, "box.mesh"));
    // The objective is built before any model exists and the same object is used again after one
    // is registered. It therefore has to look the model up when evaluated, not when constructed.
    UniformFieldObjective const objective("F", Marker(Where::Volume, {1}), 0.0, {0.0, 0.0, 1.0});
    EXPECT_EQ(
        errorOf([&] { objective.evaluate(); }),
        "UniformFieldObjective::evaluate: a TimeDomainMagneticModel must be registered before evaluating");
    auto model = std::make_shared<tdm::TimeDomainMagneticModel>(
        Marker(Where::Volume, true), 1, false, true, ostrel::Electromagnetics::Common::Formulation::TOmega);
    model->addMaterial(material("air", Marker(Where::Volume, {1}), 1.0));
    sim.simulation->getModelManager()->addModel(model);
    testing::internal::CaptureStdout();
    sim.simulation->getModelManager()->initialize();
    testing::internal::GetCapturedStdout();
    // Only a part of the message is checked. The fallback text "no error" does not contain it, so
    // an evaluation that succeeded would fail here as well.
    EXPECT_NE(errorOf([&] { objective.evaluate(); }).find("A formulation"), std::string::npos);
}

TEST(UniformFieldObjective, SaveRestoreKeepsTheDirection) {
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim(meshtest::save(meshtest::box(1, 1, 1, true), dir, "box.mesh"));
    // The direction differs from the default (0, 0, 1), so losing it on the way through save and
    // load would be noticed.
    UniformFieldObjective const objective("F", Marker(Where::Boundary, {6}), 0.25, {0.0, 0.6, 0.8});
    Properties saved;
    objective.save(saved);
    EXPECT_EQ(saved.getJson().at("ClassName"), "Optimization.UniformFieldObjective");
    // The cast gives null if the key creates another type; the assertion then ends the test before
    // the pointer is used.
    auto restored = std::dynamic_pointer_cast<UniformFieldObjective>(
        Serialization::create("Optimization.UniformFieldObjective", saved));
    ASSERT_TRUE(restored);
    Properties again;
    restored->save(again);
    EXPECT_EQ(saved.getJson(), again.getJson());
    EXPECT_EQ(restored->getSamplingDirection(), (std::array<double, 3>{0.0, 0.6, 0.8}));
    EXPECT_EQ(restored->getTargetValue(), 0.25);
    EXPECT_EQ(restored->getName(), "F");
    // An older document without the direction samples along z.
    nlohmann::json old = saved.getJson();
    old.erase("SamplingDirection");
    EXPECT_EQ(UniformFieldObjective(Properties(old)).getSamplingDirection(),
              (std::array<double, 3>{0, 0, 1}));
    // Unlike the direction, these three keys have no default: leaving one out must raise an error
    // that names it.
    for (char const* key : {"Name", "Marker", "TargetValue"}) {
        nlohmann::json missing = saved.getJson();
        missing.erase(key);
        EXPECT_NE(errorOf([&] { UniformFieldObjective{Properties(missing)}; }).find(key), std::string::npos)
            << key;
    }
    nlohmann::json text = saved.getJson();
    text["TargetValue"] = "high";
    EXPECT_THROW(UniformFieldObjective{Properties(text)}, std::exception);
    // Three malformed directions: too few entries, an entry that is not a number, and a value that
    // is not an array. None of them may fall back to the z direction.
    for (nlohmann::json bad :
         {nlohmann::json::array({0.0, 1.0}), nlohmann::json::array({0.0, "x", 1.0}), nlohmann::json("z")}) {
        nlohmann::json doc = saved.getJson();
        doc["SamplingDirection"] = bad;
        EXPECT_THROW(UniformFieldObjective{Properties(doc)}, std::invalid_argument) << bad.dump();
    }
}

} // namespace uniform_field_objective_test
