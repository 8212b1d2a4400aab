// Saving and restoring: the model with its three motions and the morphing strategy, and the body-frame
// vector, save again to the same document; a simulation saved before its run runs to the same positions;
// one saved after four steps continues to the positions of an eight-step run; bad documents are refused.
#include "Models/RigidBodyMotion/CffBodyFrameVector.hpp"
#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"
#include "Models/RigidBodyMotion/tests/MotionTestSupport.hpp"

#include "Core/Serialization/Properties.hpp"

#include <gtest/gtest.h>

using namespace motiontest;

namespace {

nlohmann::json withoutId(Properties const& p) {
    nlohmann::json j = p.getJson();
    j.erase("ID");
    return j;
}

/// A turning and shaking body, with morphing of the air or (for runs that restart from the mesh file,
/// which keeps no morphed air) without a strategy.
std::shared_ptr<RigidBodyMotionModel> movingModel(bool morphing = true) {
    auto model = std::make_shared<RigidBodyMotionModel>(
        morphing ? std::make_shared<MeshMotionMorphing>(volume({2}), 7) : nullptr);
    model->addMotion(std::make_shared<RotatingMotion>("turn", volume({1}), FixedVector(0.5, 0.5, 0),
                                                      FixedVector(0, 0, 1), 0.05));
    model->addMotion(std::make_shared<OscillatingMotion>("shake", volume({1}), FixedVector(0, 0, 1), 0.01,
                                                         0.3, 15.0, 0.1,
                                                         OscillatingMotion::Profile::Triangular));
    return model;
}

} // namespace

TEST(RigidBodyMotionPersistence, ModelMotionsStrategyAndBodyFrameVectorSaveAgainIdentically) {
    MotionCase c(bodyInBox());
    auto model = movingModel();
    auto dynamic = std::make_shared<DynamicMotion>("lift", volume({2}), FixedVector(0, 0, 2), 1.5, "F", 9.81,
                                                   0.25, 0.5, 2);
    model->addMotion(dynamic);
    c.simulation->getReportManager()->addReport(
        std::make_shared<FixedReport>("F", [] { return Value(FixedVector(0, 0, 20)); }));
    for (int k = 0; k < 3; ++k)
        for (auto const& m : model->getMotions())
            m->step(0.1 * k, 0.1);
    Properties saved;
    model->save(saved);
    EXPECT_EQ(saved.getJson().at("Motions").size(), 3u);
    EXPECT_EQ(saved.getJson().at("MeshMotionStrategy").at("ClassName"), "RigidBodyMotion.MeshMotionMorphing");
    RigidBodyMotionModel const restored(saved);
    Properties again;
    restored.save(again);
    EXPECT_EQ(withoutId(again), withoutId(saved));
    auto const* copy = dynamic_cast<DynamicMotion const*>(restored.getMotions()[2].get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getVelocity(), dynamic->getVelocity());
    EXPECT_EQ(copy->getStepCount(), 3);

    // Without a strategy: null.
    Properties bare;
    RigidBodyMotionModel(nullptr).save(bare);
    EXPECT_TRUE(bare.getJson().at("MeshMotionStrategy").is_null());
    EXPECT_EQ(RigidBodyMotionModel(bare).getMeshMotionStrategy(), nullptr);
    // An older document without the keys: no motions, no strategy.
    Properties older(nlohmann::json{{"ClassName", "ostrel.Models.RigidBodyMotionModel"}});
    EXPECT_TRUE(RigidBodyMotionModel(older).getMotions().empty());

    // The body-frame vector saves its motion's name and is re-linked to the model's motion of that name.
    c.add(model);
    CffBodyFrameVector const magnet(FixedVector(1, 0, 0), model->getMotions()[0]);
    Properties vector;
    magnet.save(vector);
    EXPECT_EQ(vector.getJson().at("Motion"), "turn");
    CffBodyFrameVector const relinked(vector);
    EXPECT_EQ(relinked.getMotion(), model->getMotions()[0]);
    Properties vectorAgain;
    relinked.save(vectorAgain);
    EXPECT_EQ(vectorAgain.getJson(), vector.getJson());
}

TEST(RigidBodyMotionPersistence, BadDocumentsAreRefused) {
    auto document = [](nlohmann::json motion) {
        return Properties(nlohmann::json{{"ClassName", "ostrel.Models.RigidBodyMotionModel"},
                                         {"Motions", nlohmann::json::array({std::move(motion)})},
                                         {"MeshMotionStrategy", nullptr}});
    };
    Properties markerProperties;
    volume({1}).save(markerProperties);
    nlohmann::json const marker = markerProperties.getJson();
    nlohmann::json rotation = {{"ClassName", "RigidBodyMotion.RotatingMotion"},
                               {"Name", "r"},
                               {"Marker", marker},
                               {"Origin", {{"X", 0.0}, {"Y", 0.0}, {"Z", 0.0}}},
                               {"Axis", {{"X", 0.0}, {"Y", 0.0}, {"Z", 1.0}}},
                               {"RotationRate", 1.0}};
    EXPECT_NO_THROW(RigidBodyMotionModel{document(rotation)});
    nlohmann::json zeroAxis = rotation;
    zeroAxis["Axis"]["Z"] = 0.0;
    EXPECT_EQ(messageOf([&] { RigidBodyMotionModel{document(zeroAxis)}; }),
              "RotatingMotion: rotation axis vector has zero length.");
    nlohmann::json missing = rotation;
    missing.erase("RotationRate");
    EXPECT_NE(messageOf([&] { RigidBodyMotionModel{document(missing)}; }).find("RotationRate"),
              std::string::npos);
    nlohmann::json nullRate = rotation;
    nullRate["RotationRate"] = nullptr;
    EXPECT_NE(messageOf([&] { RigidBodyMotionModel{document(nullRate)}; }).find("RotationRate"),
              std::string::npos);
}

// Saved before the run and restored: the same positions after four steps.
TEST(RigidBodyMotionPersistence, ASimulationSavedBeforeItsRunRunsTheSame) {
    MotionCase c(bodyInBox(), 1.0, 0.25);
    c.add(movingModel());
    std::string const file = c.dir.file("before.json");
    c.simulation->saveProperties(file);
    c.run();
    fem::Vector const direct = c.nodes();
    testing::internal::CaptureStdout();
    c.simulation->loadFromFile(file);
    c.model.reset();
    testing::internal::GetCapturedStdout();
    c.run();
    fem::Vector const restored = c.nodes();
    ASSERT_EQ(restored.Size(), direct.Size());
    for (int i = 0; i < direct.Size(); ++i)
        ASSERT_NEAR(restored(i), direct(i), 1e-12) << i;
}

// Saved after four steps and restored (the mesh file is read again): the bodies go to their saved
// placement, and four more steps end where an eight-step run ends.
TEST(RigidBodyMotionPersistence, ASimulationSavedMidRunContinuesTheSame) {
    fem::Vector eight;
    {
        MotionCase c(bodyInBox(), 2.0, 0.25);
        c.add(movingModel(false));
        c.run();
        eight = c.nodes();
    }
    MotionCase c(bodyInBox(), 1.0, 0.25);
    c.add(movingModel(false));
    c.run();
    std::string const file = c.dir.file("middle.json");
    c.simulation->saveProperties(file);
    testing::internal::CaptureStdout();
    c.simulation->loadFromFile(file);
    c.model.reset();
    testing::internal::GetCapturedStdout();
    dynamic_cast<UnsteadyRunner*>(c.simulation->getRunner())->setTotalTime(2.0);
    c.run();
    fem::Vector const continued = c.nodes();
    ASSERT_EQ(continued.Size(), eight.Size());
    for (int i = 0; i < eight.Size(); ++i)
        ASSERT_NEAR(continued(i), eight(i), 1e-12) << i;
}

// A motion object is added once (a second time would advance its pose twice per step while its body moves
// once). A document that holds two entries for one body still loads: two motions of one marker, the first
// moving the body, so four steps end where the run with one motion ends.
TEST(RigidBodyMotionPersistence, ADocumentWithTwoEntriesForOneBodyStepsItOnce) {
    auto turning = [] {
        auto model = std::make_shared<RigidBodyMotionModel>(nullptr);
        model->addMotion(std::make_shared<RotatingMotion>("turn", volume({1}), FixedVector(0.5, 0.5, 0),
                                                          FixedVector(0, 0, 1), 0.05));
        return model;
    };
    auto const once = turning();
    EXPECT_EQ(messageOf([&] { once->addMotion(once->getMotions()[0]); }),
              "RigidBodyMotionModel::addMotion: the motion 'turn' is already in the model; a motion is added "
              "once.");
    ASSERT_EQ(once->getMotions().size(), 1U);
    fem::Vector single;
    {
        MotionCase c(bodyInBox(), 1.0, 0.25);
        c.add(turning());
        c.run();
        single = c.nodes();
    }
    Properties saved;
    once->save(saved);
    nlohmann::json document = saved.getJson();
    document["Motions"].push_back(document["Motions"][0]);
    MotionCase c(bodyInBox(), 1.0, 0.25);
    c.add(std::make_shared<RigidBodyMotionModel>(Properties(document)));
    ASSERT_EQ(c.model->getMotions().size(), 2U);
    c.run();
    fem::Vector const twice = c.nodes();
    ASSERT_EQ(twice.Size(), single.Size());
    for (int i = 0; i < single.Size(); ++i)
        ASSERT_NEAR(twice(i), single(i), 1e-14) << i;
}
