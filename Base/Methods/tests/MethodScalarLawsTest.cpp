/*
 * Checks three temperature laws for scalar properties (constant, linear, table) and the composite
 * engine builder by evaluating coefficients at a single point. The fixture makes a simulation and
 * registers a settable constant under the name Temperature; its tests set that constant, take an
 * engine from a law and read its value through at(). The three law classes are registered with the
 * serialization during static initialization, so the save and restore test can create them by
 * class name.
 */
#include "Base/Methods/CompositeEngines.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Base/Methods/Laws.hpp"
#include "Base/Methods/MethodScalarLaws.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace ostrel::Common;

namespace {

// A property family as a model declares one, with its three laws.
class TestPropertyTrait : public virtual SerializationTrait, public virtual MethodScalarTrait {};

// The class passes itself to the law template, which lets the shared code reach factoryKey. The
// tests expect that key as the saved ClassName and inside the error messages, so renaming it
// changes both.
class TestConstant : public TestPropertyTrait, public MethodScalarConstant<TestConstant> {
public:
    static constexpr std::string_view factoryKey = "Tests.TestConstant";
    using MethodScalarConstant::MethodScalarConstant;
};
class TestLinear : public TestPropertyTrait, public MethodScalarLinearTemperatureCoefficient<TestLinear> {
public:
    static constexpr std::string_view factoryKey = "Tests.TestLinear";
    using MethodScalarLinearTemperatureCoefficient::MethodScalarLinearTemperatureCoefficient;
};
class TestTable : public TestPropertyTrait, public MethodScalarTemperatureTable<TestTable> {
public:
    static constexpr std::string_view factoryKey = "Tests.TestTable";
    using MethodScalarTemperatureTable::MethodScalarTemperatureTable;
};

// Runs before main, so the keys are known when Serialization::create looks them up. The && chain
// stops at the first registration that yields false, leaving the later classes unregistered.
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<TestConstant>(TestConstant::factoryKey) &&
                                     Serialization::registerClass<TestLinear>(TestLinear::factoryKey) &&
                                     Serialization::registerClass<TestTable>(TestTable::factoryKey);

// Evaluates an engine without a mesh: a zero matrix and a zero vector make up the transformation,
// which is enough for values that don't depend on position. The cast is needed because Eval is not
// a const method while the laws hand out pointers to const.
double at(std::shared_ptr<fem::Coefficient const> const& engine) {
    fem::DenseMatrix A(3, 3);
    A = 0.0;
    fem::Vector b(3);
    b = 0.0;
    AffineTransformation T(A, b);
    fem::IntegrationPoint ip;
    T.SetIntPoint(&ip);
    return const_cast<fem::Coefficient&>(*engine).Eval(T, ip);
}

// A simulation whose "Temperature" function is a constant the test sets.
class MethodLawsAtATemperature : public testing::Test {
protected:
    // The temperature has to be registered before a test asks a law for its engine, since the
    // linear law throws when the name is not provided. Standard output is captured around the
    // construction to keep it out of the test log.
    void SetUp() override {
        testing::internal::CaptureStdout();
        simulation = Simulation::New("laws", std::nullopt, false, Verbosity::WARNING, MeshOrdering::NONE);
        testing::internal::GetCapturedStdout();
        temperature = std::make_shared<CffConstantScalar>(300.0);
        simulation->getCoefficientManager()->registerUserCff("Temperature", temperature);
    }
    void TearDown() override {
        testing::internal::CaptureStdout();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    /// The method's engine made at temperature T.
    static double valueAt(MethodScalarTrait const& method, double T,
                          std::shared_ptr<CffConstantScalar> const& t) {
        // The simulation holds this same object under the name Temperature, so a new value reaches
        // the law without registering again.
        t->setValue(T);
        return at(method.getMethod());
    }
    std::shared_ptr<Simulation> simulation;
    // Kept beside the simulation so that a test can change the value after registration.
    std::shared_ptr<CffConstantScalar> temperature;
};

} // namespace

// The comparison is exact, so a law that rounds the product and the sum separately can fail here.
// At T = 250 the expected value is 0.01 · (250 - 300) + 1 = 0.5.
TEST_F(MethodLawsAtATemperature, LinearLawIsOneFusedMultiplyAdd) {
    TestLinear const law(LinearTemperatureCoefficient{1.0, 0.01, 300.0});
    for (double T : {300.0, 250.0, 358.1139, 1e4, -1e3})
        EXPECT_EQ(valueAt(law, T, temperature), std::fma(0.01, T - 300.0, 1.0)) << "T = " << T;
}

// Fixes the side taken at each sample, where the slope jumps. The segments have slopes (20 - 10) /
// 100 = 0.1 and (40 - 20) / 100 = 0.2, so T = 450 gives 20 + 50 · 0.2 = 30.
TEST_F(MethodLawsAtATemperature, TableValueAndSlopeAtTheEdges) {
    TestTable const table(TemperatureTable{{300.0, 400.0, 500.0}, {10.0, 20.0, 40.0}});
    struct Case {
        double T, value, slope;
    };
    Case const cases[] = {
        {250.0, 10.0, 0.0}, // below: first value, no slope
        {300.0, 10.0, 0.1}, // first sample: first segment's slope
        {350.0, 15.0, 0.1}, //
        {400.0, 20.0, 0.2}, // interior sample: the segment to its right
        {450.0, 30.0, 0.2}, //
        {500.0, 40.0, 0.2}, // last sample: last segment's slope although the value is constant beyond
        {600.0, 40.0, 0.0}, // above: last value, no slope
    };
    // getLinearization is checked as the derivative of the value with respect to temperature. Both
    // comparisons allow a few units in the last place, because interpolation rounds.
    for (auto const& c : cases) {
        temperature->setValue(c.T);
        EXPECT_DOUBLE_EQ(at(table.getMethod()), c.value) << "T = " << c.T;
        EXPECT_DOUBLE_EQ(at(table.getLinearization()), c.slope) << "T = " << c.T;
    }
}

// A round trip must keep both the saved text and the values. Comparing two dumps catches a field
// that is lost or altered on restoring, and evaluating catches a restored law that computes
// something else.
TEST_F(MethodLawsAtATemperature, SavedMethodsComeBackThroughTheFactory) {
    std::vector<std::shared_ptr<TestPropertyTrait>> const methods = {
        std::make_shared<TestConstant>(7.5),
        std::make_shared<TestLinear>(LinearTemperatureCoefficient{2.0, -0.5, 290.0}),
        std::make_shared<TestTable>(TemperatureTable{{0.0, 1000.0}, {1.0, 3.0}}),
    };
    for (auto const& method : methods) {
        Properties saved;
        method->save(saved);
        std::string className;
        saved.load(className, "ClassName");
        // The cast gives null if the created object is not of this property family; the assertion
        // then leaves the test before the pointer is used.
        auto restored = std::dynamic_pointer_cast<TestPropertyTrait>(Serialization::create(className, saved));
        ASSERT_TRUE(restored) << className;
        Properties again;
        restored->save(again);
        EXPECT_EQ(again.getJson().dump(), saved.getJson().dump());
        // Two temperatures tell the laws' parameters apart: the linear one gives 2 - 0.5 · (100 -
        // 290) = 97 and then 2 - 0.5 · (310 - 290) = -8.
        for (double T : {100.0, 310.0})
            EXPECT_EQ(valueAt(*restored, T, temperature), valueAt(*method, T, temperature)) << className;
    }
    // Pins the saved form itself, which the round trip can't do: a key renamed in both save and
    // load would still pass there.
    Properties constant;
    methods[0]->save(constant);
    EXPECT_EQ(constant.getJson().dump(), R"({"ClassName":"Tests.TestConstant","Value":7.5})");
}

// A load that throws must change neither the samples nor the values, so new data has to be checked
// before it replaces the old.
TEST_F(MethodLawsAtATemperature, ARefusedTableLeavesTheMethodAsItWas) {
    TestTable table(TemperatureTable{{300.0, 400.0}, {1.0, 2.0}});
    auto const before = table.getMethod();
    struct Case {
        char const* json;
        char const* message;
    };
    Case const cases[] = {
        {R"({"Table":{"X":[300.0],"Y":[5.0]}})",
         "Tests.TestTable: a temperature table needs at least two samples, got 1."},
        {R"({"Table":{"X":[],"Y":[]}})",
         "Tests.TestTable: a temperature table needs at least two samples, got 0."},
        {R"({"Table":{"X":[400.0,300.0],"Y":[5.0,6.0]}})", "X values must be strictly increasing."},
    };
    // The same table goes through each refused load, so damage done by one case would also show in
    // the next. At 350 the original samples give 1 + 50 / 100 = 1.5.
    for (auto const& c : cases) {
        try {
            table.load(Properties(nlohmann::json::parse(c.json)));
            ADD_FAILURE() << c.json;
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(table.getTable().getX(), (std::vector<double>{300.0, 400.0})) << c.json;
        EXPECT_DOUBLE_EQ(valueAt(table, 350.0, temperature), 1.5) << c.json;
    }
    // The constructors refuse bad data too. X and Y of different lengths raise runtime_error,
    // while too few samples and non-finite numbers raise invalid_argument.
    EXPECT_THROW(TestTable(TemperatureTable{{1.0}, {2.0}}), std::invalid_argument);
    EXPECT_THROW(TestTable(TemperatureTable{{1.0, 2.0}, {2.0}}), std::runtime_error);
    EXPECT_THROW(TestLinear(LinearTemperatureCoefficient{1.0, std::nan(""), 0.0}), std::invalid_argument);
    EXPECT_THROW(TestConstant{std::numeric_limits<double>::infinity()}, std::invalid_argument);
    // An engine made before a successful load keeps its samples.
    table.load(Properties(nlohmann::json::parse(R"({"Table":{"X":[0.0,1.0],"Y":[9.0,9.0]}})")));
    // 350 lies above the new table's last sample, so the new engine returns the end value 9, while
    // the earlier one still interpolates to 1.5.
    temperature->setValue(350.0);
    EXPECT_DOUBLE_EQ(at(before), 1.5);
    EXPECT_DOUBLE_EQ(at(table.getMethod()), 9.0);
}

// Works without the fixture so that no Temperature is registered. The linear law throws from
// getMethod, before any evaluation, and does so even with a zero coefficient.
TEST(MethodScalarLaws, ConstantNeedsNoTemperatureButTheOthersNameThemselves) {
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New("laws", std::nullopt, false, Verbosity::WARNING, MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(at(TestConstant(4.0).getMethod()), 4.0);
    try {
        TestLinear(LinearTemperatureCoefficient{1.0, 0.0, 0.0}).getMethod();
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(),
                     "Coupling: 'Temperature' is required by 'Tests.TestLinear' but no model provides it.");
    }
    testing::internal::CaptureStdout();
    simulation.reset();
    testing::internal::GetCapturedStdout();
}

// The combining function receives the children's values in argument order, here 2 and 3, hence 6.
// Unusable children are refused when the composite is made, not when it is evaluated.
TEST(CompositeEngines, RefuseMissingAndNonReentrantOperands) {
    auto const two = std::make_shared<CffConstantScalar::CffEngine const>(2.0);
    auto const three = std::make_shared<CffConstantScalar::CffEngine const>(3.0);
    auto const product =
        make_composite([](std::array<double, 2> const& v) { return v[0] * v[1]; }, two, three);
    EXPECT_EQ(at(product), 6.0);
    try {
        make_composite([](std::array<double, 2> const& v) { return v[0]; }, two,
                       std::shared_ptr<fem::Coefficient const>());
        ADD_FAILURE();
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "CffComposite: child coefficient is null.");
    }
    // A bare coefficient that overrides Eval and nothing else, used as an operand the builder must
    // reject. The test leaves the exception type open.
    struct Plain : fem::Coefficient {
        double Eval(fem::ElementTransformation&, fem::IntegrationPoint const&) override { return 1.0; }
    };
    EXPECT_ANY_THROW(make_composite([](std::array<double, 1> const& v) { return v[0]; },
                                    std::shared_ptr<fem::Coefficient const>(std::make_shared<Plain>())));
}
