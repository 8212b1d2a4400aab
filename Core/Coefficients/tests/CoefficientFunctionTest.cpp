/*
 * Exercises the coefficient functions and the manager that stores them by name. The usual path is
 * to build a function, take an engine from it with getEngine and evaluate that engine at a point
 * of a fixed affine element. This shows which value an engine delivers after its function was
 * changed, copied, saved or restored. The manager tests register functions under names, look them
 * up by kind, list them and send them through JSON. Error texts are compared literally, so
 * rewording a message in the library means changing it here too.
 */
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffRunState.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/UnreadableName.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace {

// Maps a reference point p to A p + b. A is neither diagonal nor symmetric, so swapped rows and
// columns or a forgotten offset change the mapped point. Its determinant is 2·3 − 0.5·0.25 =
// 5.875, so the map can be inverted.
AffineTransformation shearedTet() {
    fem::DenseMatrix A(3, 3);
    double const entries[3][3] = {{2.0, 0.5, 0.0}, {0.0, 1.0, -1.0}, {0.25, 0.0, 3.0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            A(i, j) = entries[i][j];
    fem::Vector b(3);
    b(0) = 1.0;
    b(1) = -2.0;
    b(2) = 0.5;
    return AffineTransformation(A, b);
}

fem::IntegrationPoint coefficientFunctionPoint(double x, double y, double z) {
    fem::IntegrationPoint ip;
    ip.x = x;
    ip.y = y;
    ip.z = z;
    return ip;
}

// Evaluates an engine at the reference point (0.25, 0.25, 0.25) of the sheared element. getEngine
// hands out pointers to const while Eval is a non-const member, hence the cast. The transformation
// receives the address of ip, so ip has to stay alive until Eval has returned.
double coefficientFunctionEvalScalar(std::shared_ptr<fem::Coefficient const> const& engine) {
    auto T = shearedTet();
    auto const ip = coefficientFunctionPoint(0.25, 0.25, 0.25);
    T.SetIntPoint(&ip);
    return const_cast<fem::Coefficient&>(*engine).Eval(T, ip);
}

// A scalar function that overrides nothing beyond what it must.
class PlainScalar : public CffScalarVariableTrait {
public:
    // The internal flag is a parameter because the registration tests need the same function once
    // as internal-only and once as an ordinary one.
    explicit PlainScalar(std::string name, bool internal = false)
        : name(std::move(name)), internal(internal) {}
    std::string_view getName() const override { return name; }
    bool isInternalOnly() const override { return internal; }
    // Makes a new engine on each call, and the trait defaults test relies on that when it compares
    // two results.
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffConstantScalar::CffEngine>(1.0);
    }

private:
    std::string name;
    bool internal;
};

// Derives straight from fem::Coefficient instead of from one of the reentrant engine bases, which
// makes it the input that require_reentrant has to refuse.
class GridLike : public fem::Coefficient {
public:
    double Eval(fem::ElementTransformation&, fem::IntegrationPoint const&) override { return 0.0; }
};

} // namespace

TEST(CffTraits, DefaultsAndFreshEngines) {
    PlainScalar const f("f");
    EXPECT_FALSE(f.isInternalOnly());
    EXPECT_TRUE(f.isAvailable());
    EXPECT_EQ(to_string(f.getDimension()), "1");
    EXPECT_EQ(f.getFieldSupport(), FieldSupport::Continuous);
    EXPECT_EQ(f.getEngineType(), CffEngineValueType::Scalar);
    // Both engines live until the end of the full expression, so differing pointers mean two
    // objects and cannot come from an address that was freed and used again.
    EXPECT_NE(f.getEngine(), f.getEngine());
    EXPECT_EQ(CffConstantVector(1, 2, 3).getEngineType(), CffEngineValueType::Vector);
    EXPECT_EQ(CffConstantMatrix::Isotropic(1).getEngineType(), CffEngineValueType::Matrix);
}

TEST(CffTraits, RequireReentrantAcceptsEnginesAndLibraryConstants) {
    CffConstantScalar const s(1.0);
    // There is nothing to compare in these calls: a refusal is an exception, and an exception
    // leaving the test body fails the test.
    ostrel::require_reentrant(*s.getEngine(), "form");
    ostrel::require_reentrant(*CffConstantVector(1, 2, 3).getEngine(), "form");
    ostrel::require_reentrant(*CffConstantMatrix::Isotropic(2).getEngine(), "form");
    ostrel::require_reentrant(fem::ConstantCoefficient(3.0), "form");
    fem::Vector v(3);
    ostrel::require_reentrant(fem::VectorConstantCoefficient(v), "form");

    GridLike const grid;
    try {
        // The argument has the static type fem::Coefficient, so the class name expected in the
        // message can only come from the object's dynamic type.
        ostrel::require_reentrant(static_cast<fem::Coefficient const&>(grid), "CffMaterialEngine");
        ADD_FAILURE() << "a plain coefficient passed";
    } catch (fem::ErrorException const& e) {
        std::string const text = e.what();
        // rfind with start position 0 can match only at the very beginning. The result is 0 if the
        // text starts with this prefix and npos otherwise.
        EXPECT_EQ(
            text.rfind(
                "Verification failed: (is_reentrant(c)) is false:\n --> CffMaterialEngine: coefficient ", 0),
            0u)
            << text;
        // Searched for separately because GridLike sits in an unnamed namespace, and how that
        // namespace is printed in front of the class name depends on the compiler.
        EXPECT_NE(text.find("GridLike is not reentrant; derive it from ostrel::ScalarEngine / VectorEngine / "
                            "MatrixEngine (Core/Coefficients/ReentrantEngine)."),
                  std::string::npos)
            << text;
        // Only the labels and the header's name are checked, so the function signature and the
        // line number in the message may change freely.
        EXPECT_NE(text.find("\n ... in function: "), std::string::npos) << text;
        EXPECT_NE(text.find("ReentrantEngine.hpp:"), std::string::npos) << text;
    }
}

TEST(CffConstantScalar, SetValueReachesLiveEnginesOnly) {
    CffConstantScalar f(2.0);
    auto const before = f.getEngine();
    // This engine is released before setValue runs, so the function has to update the engines
    // still alive while coping with one that is gone.
    auto dropped = f.getEngine();
    dropped.reset();
    f.setValue(5.0);
    auto const after = f.getEngine();
    // The engine was made when the value was 2 and must now give 5, which shows that setValue
    // reaches engines handed out earlier and not just those made afterwards.
    EXPECT_EQ(coefficientFunctionEvalScalar(before), 5.0);
    EXPECT_EQ(coefficientFunctionEvalScalar(after), 5.0);
    EXPECT_EQ(f.getValue(), 5.0);
    EXPECT_EQ(ostrel::coefficientOrderOf(*after), 0);

    // A copy takes over the engine list, so it reaches the engines its source handed out.
    CffConstantScalar copy = f;
    // The engine called before was handed out by f, not by copy, yet it follows the copy's new
    // value.
    copy.setValue(7.0);
    EXPECT_EQ(coefficientFunctionEvalScalar(before), 7.0);

    // load changes the value but not the engines handed out before.
    f.load(Properties(nlohmann::json::parse(R"({"Value": 9})")));
    // Function and engine now differ: f holds the loaded 9, while the older engine keeps the 7 it
    // got through the copy.
    EXPECT_EQ(f.getValue(), 9.0);
    EXPECT_EQ(coefficientFunctionEvalScalar(before), 7.0);
    EXPECT_EQ(f.getName(), "CffConstantScalar");
}

TEST(CffConstant, SaveAndRestoreThroughTheFactory) {
    Properties scalar;
    CffConstantScalar(0.1).save(scalar);
    // Comparing whole JSON objects also catches surplus keys. The 0.1 can be compared exactly
    // because parsing the literal gives the same double as the one in the source.
    EXPECT_EQ(scalar.getJson(), nlohmann::json::parse(R"({"ClassName": "CffConstantScalar", "Value": 0.1})"));
    // The factory picks the class by name, and the cast confirms which type came back. It yields
    // null on a mismatch, so the assertion has to come before the first use of the pointer.
    auto restoredScalar =
        std::dynamic_pointer_cast<CffConstantScalar>(Serialization::create("CffConstantScalar", scalar));
    ASSERT_TRUE(restoredScalar);
    EXPECT_EQ(restoredScalar->getValue(), 0.1);

    Properties vector;
    CffConstantVector(1.0, 0.0, -1.0).save(vector);
    EXPECT_EQ(vector.getJson(),
              nlohmann::json::parse(R"({"ClassName": "CffConstantVector", "X": 1.0, "Y": 0.0, "Z": -1.0})"));
    auto restoredVector =
        std::dynamic_pointer_cast<CffConstantVector>(Serialization::create("CffConstantVector", vector));
    ASSERT_TRUE(restoredVector);
    auto T = shearedTet();
    auto const ip = coefficientFunctionPoint(0.1, 0.2, 0.3);
    // Starts out empty, so the size of 3 checked below has to come from the engine.
    fem::Vector value;
    const_cast<fem::VectorCoefficient&>(*restoredVector->getEngine()).Eval(value, T, ip);
    ASSERT_EQ(value.Size(), 3);
    EXPECT_EQ(value(0), 1.0);
    EXPECT_EQ(value(1), 0.0);
    EXPECT_EQ(value(2), -1.0);

    Properties matrix;
    // The arguments are the three diagonal entries followed by XY, XZ and YZ, each of which is
    // mirrored. Here 0.1 lands in XY and YX, 0.2 in XZ and ZX, and 0.3 in YZ and ZY.
    CffConstantMatrix(1, 2, 3, 0.1, 0.2, 0.3).save(matrix);
    EXPECT_EQ(matrix.getJson(),
              nlohmann::json::parse(R"({"ClassName": "CffConstantMatrix", "XX": 1.0, "XY": 0.1,
        "XZ": 0.2, "YX": 0.1, "YY": 2.0, "YZ": 0.3, "ZX": 0.2, "ZY": 0.3, "ZZ": 3.0})"));

    // A non-symmetric matrix: each key names row then column.
    FixedMatrix general;
    // Row 0, column 1 is saved as XY and row 2, column 0 as ZX. Their mirror entries are not set
    // to the same values, so a transposed save or load would fail the comparisons below.
    general(0, 1) = 4.0;
    general(2, 0) = -1.0;
    Properties generalSaved;
    CffConstantMatrix(general).save(generalSaved);
    EXPECT_EQ(generalSaved.getJson()["XY"], 4.0);
    EXPECT_EQ(generalSaved.getJson()["ZX"], -1.0);
    auto restoredMatrix = std::dynamic_pointer_cast<CffConstantMatrix>(
        Serialization::create("CffConstantMatrix", generalSaved));
    ASSERT_TRUE(restoredMatrix);
    fem::DenseMatrix K;
    const_cast<fem::MatrixCoefficient&>(*restoredMatrix->getEngine()).Eval(K, T, ip);
    ASSERT_EQ(K.Height(), 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(K(i, j), general(i, j)) << i << j;

    // The failure is reported twice, as an exception and as a line on stderr. The capture has to
    // begin before the constructor runs, and fetching the text ends it.
    testing::internal::CaptureStderr();
    EXPECT_THROW(CffConstantScalar(Properties(nlohmann::json::parse("{}"))), std::exception);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Assertion failed: Unknown key \"Value\" encountered during deserialization.\n");
}

TEST(CffConstantMatrix, FactoriesGiveDiagonalMatrices) {
    EXPECT_EQ(CffConstantMatrix::Isotropic(4).getValue()(1, 1), 4.0);
    auto const d = CffConstantMatrix::Diagonal(1, 2, 3).getValue();
    // The expected diagonal entry is i + 1, which gives 1, 2 and 3 for the arguments above. Off
    // the diagonal the value must be exactly zero.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(d(i, j), i == j ? i + 1.0 : 0.0);
}

TEST(CffRunState, EnginesReadThePublishedValueLive) {
    CffTime time(0.0);
    CffTimeStep step(0.01);
    CffIteration iteration(4);
    // Taken once and kept across setValue. The second evaluation goes through the same engine, so
    // reading 0.25 there means the engine follows the function instead of holding the 0.0 it
    // started with.
    auto const timeEngine = time.getEngine();
    EXPECT_EQ(coefficientFunctionEvalScalar(timeEngine), 0.0);
    time.setValue(0.25);
    EXPECT_EQ(coefficientFunctionEvalScalar(timeEngine), 0.25);
    EXPECT_EQ(coefficientFunctionEvalScalar(step.getEngine()), 0.01);
    EXPECT_EQ(coefficientFunctionEvalScalar(iteration.getEngine()), 4.0);

    EXPECT_EQ(time.getName(), "Time");
    EXPECT_EQ(step.getName(), "Time Step");
    EXPECT_EQ(iteration.getName(), "Iteration");
    // The three pointers are cast to their common base because the elements of a braced list in a
    // range-based for must all have one type.
    for (CffScalarVariableTrait const* f : {static_cast<CffScalarVariableTrait const*>(&time),
                                            static_cast<CffScalarVariableTrait const*>(&step),
                                            static_cast<CffScalarVariableTrait const*>(&iteration)}) {
        EXPECT_EQ(f->getFieldSupport(), FieldSupport::Global) << f->getName();
        EXPECT_FALSE(f->isInternalOnly());
    }
    EXPECT_EQ(to_string(time.getDimension()), "s");
    EXPECT_EQ(to_string(step.getDimension()), "1");
    EXPECT_EQ(to_string(iteration.getDimension()), "1");
}

TEST(CoefficientFunctionManager, BuiltinPositionIsThePhysicalPoint) {
    CoefficientFunctionManager const manager;
    auto const list = manager.listFunctions();
    auto const position =
        std::find_if(list.begin(), list.end(), [](auto const& p) { return p.name == "Position"; });
    // Has to stop the test here, since the lines below dereference the iterator.
    ASSERT_NE(position, list.end());
    EXPECT_EQ(position->type, CffEngineValueType::Vector);
    EXPECT_EQ(position->dimension, "m");
    // The other built-ins are the scalar mesh-information functions.
    for (auto const& p : list)
        if (p.name != "Position") {
            EXPECT_EQ(p.type, CffEngineValueType::Scalar) << p.name;
        }

    auto T = shearedTet();
    auto const ip = coefficientFunctionPoint(0.5, 0.25, 1.0);
    fem::Vector x;
    // T has no integration point set in this test, so the engine must map the point passed to it
    // and not one remembered by the transformation.
    const_cast<fem::VectorCoefficient&>(*manager.getCffVector("Position")->getEngine()).Eval(x, T, ip);
    ASSERT_EQ(x.Size(), 3);
    // Each line is one row of A times the point plus the offset, giving (2.125, −2.75, 3.625).
    // With A transposed the first coordinate would be 2.25 instead. The comparison allows a few
    // units in the last place because the sum may be formed in another order.
    EXPECT_DOUBLE_EQ(x(0), 1.0 + 2.0 * 0.5 + 0.5 * 0.25);
    EXPECT_DOUBLE_EQ(x(1), -2.0 + 0.25 - 1.0);
    EXPECT_DOUBLE_EQ(x(2), 0.5 + 0.25 * 0.5 + 3.0);
}

TEST(CoefficientFunctionManager, RegistrationLookupAndKinds) {
    CoefficientFunctionManager manager;
    // Declared with plain auto, so this is a separate map and not a reference. It must still lack
    // the new name after the registration below, while a map fetched later contains it.
    auto const before = manager.getCffScalarMap();
    // Constructs the function from the arguments and files it under its own getName, in contrast
    // to registerUserCff, where the caller chooses the name.
    manager.registerCff<CffConstantScalar>(2.0);
    EXPECT_TRUE(manager.hasCffScalar("CffConstantScalar"));
    EXPECT_EQ(before.count("CffConstantScalar"), 0u);
    EXPECT_EQ(manager.getCffScalarMap().count("CffConstantScalar"), 1u);

    // A vector registered under a scalar's name replaces it.
    manager.registerUserCff("Temperature", std::make_shared<CffConstantScalar>(300.0));
    EXPECT_EQ(coefficientFunctionEvalScalar(manager.getCffScalar("Temperature")->getEngine()), 300.0);
    manager.registerUserCff("Temperature", std::make_shared<CffConstantVector>(1, 2, 3));
    // A name belongs to one function across all kinds, so registering the vector has to remove the
    // scalar as well as add the new entry.
    EXPECT_FALSE(manager.hasCffScalar("Temperature"));
    EXPECT_TRUE(manager.hasCffVector("Temperature"));
    EXPECT_EQ(manager.queryCffType("Temperature"), CffEngineValueType::Vector);
    EXPECT_EQ(manager.getCffVectorMap().count("Temperature"), 1u);

    // Pairs a lookup with the exact text it must throw. The lambdas hold the manager by reference
    // and run later, so they see \"Temperature\" as the vector it has become.
    struct Case {
        std::function<void()> call;
        char const* message;
    };
    // Two failures are told apart: a name that exists with another kind, and a name that does not
    // exist. The prefix gives the kind that was asked for, or plain Cff where no kind was
    // requested.
    Case const cases[] = {
        {[&] { manager.getCffScalar("Temperature"); },
         "CffScalar: \"Temperature\" registered with a different engine type."},
        {[&] { manager.getCffScalar("Pressure"); }, "CffScalar: \"Pressure\" not found in CffManager."},
        {[&] { manager.getCffVector("Pressure"); }, "CffVector: \"Pressure\" not found in CffManager."},
        {[&] { manager.getCffMatrix("Temperature"); },
         "CffMatrix: \"Temperature\" registered with a different engine type."},
        {[&] { manager.queryCffType("Pressure"); }, "Cff: \"Pressure\" not found in CffManager."},
    };
    for (auto const& c : cases) {
        try {
            c.call();
            // Reached only if the lookup returned normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << c.message;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }

    // Internal-only functions are dropped by name registration, kept (and marked) by user registration.
    manager.registerUserCff("Hidden", std::make_shared<PlainScalar>("Hidden", true));
    manager.registerCff(std::make_shared<PlainScalar>("Hidden2", true));
    manager.registerUserCff("Kept", std::make_shared<PlainScalar>("Kept"));
    // The name is already taken by an ordinary user function. Because the internal one is dropped,
    // the earlier entry survives, and the list further down shows \"Kept\" without the internal
    // mark.
    manager.registerCff(std::make_shared<PlainScalar>("Kept", true));
    EXPECT_FALSE(manager.hasCffScalar("Hidden2"));
    EXPECT_TRUE(manager.hasCffScalar("Kept"));
    auto const list = manager.listFunctions();
    auto const named = [&](std::string const& n) {
        return std::any_of(list.begin(), list.end(), [&](auto const& p) { return p.name == n; });
    };
    EXPECT_TRUE(named("Hidden (internal)"));
    EXPECT_TRUE(named("Kept"));
    // The mark is part of the listed name, so an exact search for the bare name finds nothing even
    // though the function is registered.
    EXPECT_FALSE(named("Hidden"));
}

// The script's own functions are saved with the manager and come back under their names; the owners'
// functions are not saved (they register again), and a user function that cannot be saved is named in
// a WARNING and left out.
TEST(CoefficientFunctionManager, SavesTheUserFunctionsThatCanBeSavedAndRestoresThem) {
    CoefficientFunctionManager manager;
    manager.registerUserCff("Ambient", std::make_shared<CffConstantScalar>(300.0));
    manager.registerUserCff("Drift", std::make_shared<CffConstantVector>(1.0, 2.0, 3.0));
    // The name in the manager differs from the function's own name, so the warning can be checked
    // for showing both: \"Alias\" as registered and Plain in parentheses.
    manager.registerUserCff("Alias",
                            std::shared_ptr<CffScalarVariableTrait>(std::make_shared<PlainScalar>("Plain")));
    manager.registerCff(std::make_shared<PlainScalar>("Owned"));
    Properties saved;
    // The warning goes to stdout, so the capture must enclose the save call.
    testing::internal::CaptureStdout();
    manager.save(saved);
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("[WARNING] CoefficientFunctionManager: the user function \"Alias\" (Plain) cannot be saved"),
        std::string::npos)
        << out;
    auto const& functions = saved.getJson()["UserFunctions"];
    // Two of the four registrations remain: Alias was refused with a warning, and Owned came in
    // through registerCff. The size is asserted first because the lines below index into the
    // array.
    ASSERT_EQ(functions.size(), 2u) << saved.getJson().dump();
    EXPECT_EQ(functions[0]["Name"], "Ambient");
    EXPECT_EQ(functions[0]["Kind"], "Scalar");
    EXPECT_EQ(functions[1]["Name"], "Drift");
    EXPECT_EQ(functions[1]["Kind"], "Vector");

    auto restored = std::dynamic_pointer_cast<CoefficientFunctionManager>(
        Serialization::create("CoefficientFunctionManager", saved));
    ASSERT_TRUE(restored);
    // Position is not among the saved user functions, so the restored manager must have it from
    // its own construction.
    EXPECT_TRUE(restored->hasCffVector("Position"));
    EXPECT_FALSE(restored->hasCffScalar("Owned"));
    EXPECT_FALSE(restored->hasCffScalar("Alias"));
    auto T = shearedTet();
    // The point is left at its defaults, as both restored functions are constants and give the
    // same value everywhere.
    fem::IntegrationPoint ip;
    auto const ambient = restored->getCffScalar("Ambient")->getEngine();
    EXPECT_EQ(const_cast<fem::Coefficient&>(*ambient).Eval(T, ip), 300.0);
    fem::Vector v;
    auto const drift = restored->getCffVector("Drift")->getEngine();
    const_cast<fem::VectorCoefficient&>(*drift).Eval(v, T, ip);
    EXPECT_EQ(v(2), 3.0);
    // Saved again, the restored functions are still the user's.
    Properties again;
    restored->save(again);
    EXPECT_EQ(again.getJson()["UserFunctions"], functions);

    // Without user functions only the class name is written.
    Properties plain;
    CoefficientFunctionManager().save(plain);
    EXPECT_EQ(plain.getJson(), nlohmann::json::parse(R"({"ClassName": "CoefficientFunctionManager"})"));
}

TEST(CoefficientFunctionManager, RefusesMalformedSavedUserFunctions) {
    // Three ways to be malformed: the list is a number, an entry has a name but neither kind nor
    // function, and an entry declares a vector but carries a scalar function. The last one is
    // valid JSON with a valid class, so only comparing the declared kind with the restored object
    // can reveal it.
    for (char const* text :
         {R"({"ClassName": "CoefficientFunctionManager", "UserFunctions": 3})",
          R"({"ClassName": "CoefficientFunctionManager", "UserFunctions": [{"Name": "x"}]})",
          R"({"ClassName": "CoefficientFunctionManager", "UserFunctions": [{"Name": "x", "Kind": "Vector",
              "Function": {"ClassName": "CffConstantScalar", "Value": 1.0}}]})"}) {
        SCOPED_TRACE(text);
        try {
            Serialization::create("CoefficientFunctionManager", Properties(nlohmann::json::parse(text)));
            ADD_FAILURE() << "accepted";
        } catch (std::runtime_error const& e) {
            // Only the prefix is fixed, so the rest of each message may vary as long as it names
            // the manager as its source.
            EXPECT_EQ(std::string(e.what()).rfind("CoefficientFunctionManager: ", 0), 0u) << e.what();
        }
    }
}

namespace {
// A complex vector field whose real and imaginary parts differ in every component, so mixed-up
// halves cannot go unnoticed. The middle component carries ip.x, which shows that a half is
// evaluated at the point it is given.
class CffTestComplex : public CffComplexVectorVariableTrait {
public:
    class CffEngine : public ostrel::ComplexVectorEngine<CffEngine> {
    public:
        CffEngine() : ComplexVectorEngine(3) {}
        void evaluate(fem::ComplexVector& V, fem::ElementTransformation&,
                      fem::IntegrationPoint const& ip) const {
            V.SetSize(3);
            V[0] = {1.0, 2.0};
            V[1] = {ip.x, 0.0};
            V[2] = {0.5, -0.25};
        }
    };
    std::string_view getName() const override { return "Field"; }
    std::shared_ptr<fem::ComplexVectorCoefficient> getEngine() const override {
        return std::make_shared<CffEngine>();
    }
};
} // namespace

TEST(CoefficientFunctionManager, ComplexVectorHalvesByName) {
    CoefficientFunctionManager manager;
    manager.registerCff<CffTestComplex>();
    manager.registerCff<CffConstantVector>(1, 2, 3);
    EXPECT_TRUE(manager.hasCffComplexVector("Field"));
    EXPECT_EQ(manager.queryCffType("Field"), CffEngineValueType::ComplexVector);
    // Pins the number behind the enumerator, so inserting a new kind ahead of it makes this line
    // fail.
    EXPECT_EQ(static_cast<int>(manager.getCffComplexVector("Field")->getEngineType()), 4);
    try {
        manager.getCffComplexVector("Position");
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "CffComplexVector: \"Position\" registered with a different engine type.");
    }

    auto T = shearedTet();
    auto const ip = coefficientFunctionPoint(0.75, 0.0, 0.0);
    // Copies the numbers into a std::vector because v, which owns them, ends with the lambda. The
    // copy also lets a whole result be compared at once.
    auto const evaluate = [&](std::shared_ptr<fem::VectorCoefficient> const& c) {
        fem::Vector v;
        c->Eval(v, T, ip);
        return std::vector<double>(v.GetData(), v.GetData() + v.Size());
    };
    auto const real = manager.resolveComplexVectorHalf("Field-Real");
    auto const imag = manager.resolveComplexVectorHalf("Field-Imag");
    ASSERT_TRUE(real && imag);
    // At ip.x = 0.75 the field is (1 + 2i, 0.75, 0.5 − 0.25i), which splits into these two real
    // vectors.
    EXPECT_EQ(evaluate(real), (std::vector<double>{1.0, 0.75, 0.5}));
    EXPECT_EQ(evaluate(imag), (std::vector<double>{2.0, 0.0, -0.25}));
    // A half is a coefficient made by the manager and not by the function, so it has to pass the
    // reentrancy check on its own account.
    ostrel::require_reentrant(*real, "export");

    // Unsuitable names give null instead of an exception. They cover a suffix in the wrong case,
    // no suffix, an empty base name, a suffix alone without its dash, a function that is not
    // complex, and a name that is not registered.
    for (char const* name : {"Field-real", "Field", "-Real", "Real", "CffConstantVector-Real", "Other-Imag"})
        EXPECT_EQ(manager.resolveComplexVectorHalf(name), nullptr) << name;

    // Listed are the names that can be read: the two halves, as vectors, not the complex whole.
    std::map<std::string, CffEngineValueType> listed;
    for (auto const& p : manager.listFunctions())
        listed[p.name] = p.type;
    EXPECT_EQ(listed.count("Field"), 0u);
    EXPECT_EQ(listed.at("Field-Real"), CffEngineValueType::Vector);
    EXPECT_EQ(listed.at("Field-Imag"), CffEngineValueType::Vector);
    // The whole field is registered but cannot be read directly, so the message points to the two
    // names that can.
    EXPECT_EQ(describe_unreadable(manager, "Field"),
              "coefficient function \"Field\" is complex; read its halves \"Field-Real\" and \"Field-Imag\"");
}
