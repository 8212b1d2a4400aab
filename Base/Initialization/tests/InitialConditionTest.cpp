#include "Base/Initialization/InitialCondition.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Fem/fem/fe_coll.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using ostrel::Base::Initialization::InitialCondition;

/// A user function: u = x + 2y.
class UserFunction : public CffScalarVariableInputTrait {
public:
    struct Engine : ostrel::ScalarEngine<Engine> {
        double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
            fem::Vector x(3);
            T.Transform(ip, x);
            return x(0) + 2.0 * x(1);
        }
    };
    UserFunction() : CffScalarVariableInputTrait("UserFunction") {}
    std::string_view getName() const override { return "user"; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override { return std::make_shared<Engine>(); }
    void load(const Properties&) override {}
    void save(Properties& properties) const override {
        properties.save("ClassName", std::string("UserFunction"));
    }
};

class Initial : public testing::Test {
protected:
    fem::Mesh mesh = meshtest::box(2, 2, 2, true);
    fem::H1_FECollection collection{2, 3};
    fem::FiniteElementSpace space{&mesh, &collection};
    GfVariable variable{space};
};

TEST_F(Initial, ConstantsAndFunctionsAreProjectedOntoEveryDof) {
    variable.getGridFunction() = 7.0;
    InitialCondition(0.0).initialize(variable);
    EXPECT_EQ(variable.getGridFunction().Normlinf(), 0.0);

    InitialCondition condition(1.0);
    condition.setInitialCondition(std::make_shared<UserFunction>());
    condition.initialize(variable);
    for (int v = 0; v < mesh.GetNV(); ++v) {
        const fem::Vector x(mesh.GetVertex(v), 3);
        EXPECT_NEAR(variable.getGridFunction()(v), x(0) + 2.0 * x(1), 1e-13);
    }
}

TEST_F(Initial, TheLastSettingWinsAndReleasesTheFunction) {
    InitialCondition condition(1.0);
    auto user = std::make_shared<UserFunction>();
    const std::weak_ptr<UserFunction> watch = user;
    condition.setInitialCondition(user);
    user.reset();
    EXPECT_FALSE(watch.expired()) << "shared, not copied";
    condition.setConstant(300.0);
    EXPECT_TRUE(watch.expired());
    condition.initialize(variable);
    EXPECT_EQ(variable.getGridFunction().Min(), 300.0);
    EXPECT_EQ(variable.getGridFunction().Max(), 300.0);
}

TEST_F(Initial, SavedFormAndRestore) {
    InitialCondition condition(2.5);
    Properties saved;
    condition.save(saved);
    EXPECT_EQ(
        saved.getJson().dump(),
        R"({"CffScalar":{"ClassName":"CffConstantScalar","Value":2.5},"ClassName":"InitialCondition"})");
    const InitialCondition restored(saved);
    ASSERT_TRUE(restored.getInitialCondition());
    EXPECT_EQ(restored.getInitialCondition()->getClassName(), "CffConstantScalar");
    restored.initialize(variable);
    EXPECT_EQ(variable.getGridFunction().Max(), 2.5);
    EXPECT_EQ(variable.getGridFunction().Min(), 2.5);
}

TEST_F(Initial, BadSavedFormsAreRefused) {
    EXPECT_ANY_THROW(
        InitialCondition(Properties(nlohmann::json::parse(R"({"ClassName":"InitialCondition"})"))))
        << "a missing key";
    Properties vector;
    CffConstantVector(1.0, 2.0, 3.0).save(vector);
    Properties wrongKind;
    wrongKind.save("CffScalar", vector.getJson());
    try {
        InitialCondition{wrongKind};
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not restore object of type \"CffConstantVector\".");
    }
    EXPECT_ANY_THROW(InitialCondition(Properties(nlohmann::json::parse(R"({"CffScalar":{"Value":1}})"))))
        << "no class name";

    const InitialCondition empty(Properties(nlohmann::json::parse(R"({"CffScalar":null})")));
    EXPECT_FALSE(empty.getInitialCondition());
    Properties saved;
    empty.save(saved);
    EXPECT_TRUE(saved.getJson()["CffScalar"].is_null());
    variable.getGridFunction() = 4.0;
    EXPECT_THROW(empty.initialize(variable), std::runtime_error);
    EXPECT_EQ(variable.getGridFunction().Min(), 4.0) << "the variable is left alone";
}

} // namespace
