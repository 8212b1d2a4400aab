// POST "/update" edits a model as a script does: through the model's own checks, marking it changed;
// anything the model does not offer for editing, or a value its checks refuse, is answered with an error
// naming the property and the value, and changes nothing. Loopback only.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Server/Server.hpp"
#include "Core/Server/tests/HttpTestClient.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace server_model_update_test {

using namespace server_test;
using ostrel::Electromagnetics::Common::Formulation;
using ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel;

// Stands for the simulation: the whole tree it saves holds the model manager.
struct SavedManager : SerializationTrait {
    explicit SavedManager(ModelManager const& manager) : manager(manager) {}
    void load(Properties const&) override {}
    void save(Properties& properties) const override { properties.save("ModelManager", manager); }
    ModelManager const& manager;
};

// Serves a manager holding one model on a port the system picks. The model starts at order 1 with
// magnetostatic initialization off, and the tests measure changes against that state.
class ServerModelUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        manager.addModel(model);
        // Clears whatever the setup may have marked, so that a flag set later comes from an
        // update.
        model->clearChanged();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(server.start());
        testing::internal::GetCapturedStdout();
        // Read after start(), as port 0 is replaced by the real port at binding.
        port = server.getPort();
    }

    // properties is the inside of a JSON object, without braces: id 7 and "Order":2 post
    // {"ID":7,"Order":2}. It must not be empty, or a comma would be left before the closing brace.
    HttpAnswer update(std::uint64_t id, std::string const& properties) {
        return post(port, "/update", "{\"ID\":" + std::to_string(id) + "," + properties + "}");
    }

    Machine machine{false, Verbosity::WARNING};
    ModelManager manager{std::make_shared<CoefficientFunctionManager>(), std::make_shared<Domain>()};
    std::shared_ptr<TimeDomainMagneticModel> model = std::make_shared<TimeDomainMagneticModel>(
        Marker(Where::Volume, true), 1, false, true, Formulation::A);
    SavedManager tree{manager};
    // Declared after the tree, manager and model, so it is destroyed first: its destructor joins
    // the listener thread while the objects its handlers reach still exist.
    Server server{tree, 0};
    int port = 0;
};

TEST_F(ServerModelUpdate, AValidEditIsAppliedAndMarksTheModelChanged) {
    // Both values differ from the starting ones, so an update that did nothing would fail the
    // checks below.
    auto const answer = update(model->getUniqueId(), "\"Order\":2,\"DoMagnetostaticInitialization\":true");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "OK");
    EXPECT_EQ(model->getOrder(), 2);
    EXPECT_TRUE(model->getDoMagnetostaticInitialization());
    EXPECT_TRUE(model->isChanged())
        << "the next run rebuilds the model, as after the same edit from a script";
    // One property alone keeps the others.
    model->clearChanged();
    EXPECT_EQ(update(model->getUniqueId(), "\"Order\":3").body, "OK");
    EXPECT_EQ(model->getOrder(), 3);
    // Still true from the first update: a property left out of the request is not reset to false.
    EXPECT_TRUE(model->getDoMagnetostaticInitialization());
    EXPECT_TRUE(model->isChanged());
}

TEST_F(ServerModelUpdate, AnEditTheObjectDoesNotTakeIsRefusedNamingThePropertyAndTheValue) {
    std::string const who =
        "update of object " + std::to_string(model->getUniqueId()) + " (Time-Domain Magnetic Model)";
    struct Case {
        std::uint64_t id;
        std::string properties;
        std::string message; // after "Exception caught: "
    };
    // The cases differ in why they are refused: a value out of range, a value of the wrong type, a
    // property that cannot be set, and an object that takes no update at all.
    Case const cases[] = {
        {model->getUniqueId(), "\"Order\":0",
         who + " with \"Order\" = 0 refused: TimeDomainMagneticModel: order 0 is out of range; expected an "
               "element order of 1 or more."},
        {model->getUniqueId(), "\"Order\":\"two\"", who + " with \"Order\" = \"two\" refused: "},
        {model->getUniqueId(), "\"Conductivity\":-5",
         who + ": it has no property \"Conductivity\" that an update can set (got -5); the properties it "
               "takes: \"DoMagnetostaticInitialization\", \"Order\""},
        // The panel shows the model's name; it does not edit it.
        {model->getUniqueId(), "\"Name\":\"other\"",
         who + ": it has no property \"Name\" that an update can set (got \"other\")"},
        {manager.getUniqueId(), "\"Conductivity\":-5",
         "update of object " + std::to_string(manager.getUniqueId()) +
             ": it has no property \"Conductivity\" that an update can set (got -5); it takes no update"},
    };
    // The cases share one model with no reset between them, which works because each must leave it
    // as the fixture made it.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.properties);
        auto const answer = update(c.id, c.properties);
        EXPECT_EQ(answer.status, 500);
        // Only the start is compared: the "two" case stops after "refused: ", leaving the wording
        // of the conversion error open.
        EXPECT_TRUE(answer.body.starts_with("Exception caught: " + c.message)) << answer.body;
        EXPECT_EQ(model->getOrder(), 1);
        EXPECT_FALSE(model->getDoMagnetostaticInitialization());
        EXPECT_FALSE(model->isChanged());
    }
}

} // namespace server_model_update_test
