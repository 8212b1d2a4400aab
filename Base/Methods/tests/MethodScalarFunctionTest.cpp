/*
 * Tests a function-driven scalar method, alone and combined with a model's property trait. One
 * case fetches the coefficient through the virtual base and evaluates it at several points; the
 * other checks the saved JSON, then creates a method by class name and finds it without a
 * function.
 */
#include "Base/Methods/MethodScalarFunction.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using ostrel::Common::MethodScalarFunction;
using ostrel::Common::MethodScalarTrait;

namespace {
// The pattern a model follows: its own property trait shares the virtual base with the shared method.
class PermittivityMethodTrait : public virtual MethodScalarTrait {
public:
    virtual double relative() const { return 1.0; }
};
// Virtual inheritance leaves one MethodScalarTrait in this class, so the getMethod of
// MethodScalarFunction also serves the property trait. With two copies the class would stay
// abstract.
class PermittivityMethodFunction : public PermittivityMethodTrait, public MethodScalarFunction {
public:
    using MethodScalarFunction::MethodScalarFunction;
};

double evaluateAt(fem::Coefficient const& c, double x, double y, double z) {
    fem::DenseMatrix A(3, 3);
    // A unit matrix and a zero shift make the mapping the identity.
    A(0, 0) = A(1, 1) = A(2, 2) = 1.0;
    fem::Vector b(3);
    b = 0.0;
    AffineTransformation T(A, b);
    fem::IntegrationPoint ip;
    ip.x = x;
    ip.y = y;
    ip.z = z;
    return const_cast<fem::Coefficient&>(c).Eval(T, ip);
}
} // namespace

TEST(MethodScalarFunction, EvaluatesTheFunctionEverywhere) {
    PermittivityMethodFunction const method(std::make_shared<CffConstantScalar>(2.5));
    MethodScalarTrait const& trait = method;
    auto const coefficient = trait.getMethod();
    for (double x : {0.0, 0.3, 1.0})
        EXPECT_EQ(evaluateAt(*coefficient, x, 1.0 - x, 0.5), 2.5);
}

TEST(MethodScalarFunction, SavesOnlyItsClassNameAndRestoresWithoutFunction) {
    Properties saved;
    MethodScalarFunction(std::make_shared<CffConstantScalar>(2.5)).save(saved);
    EXPECT_EQ(saved.getJson(), nlohmann::json::parse(R"({"ClassName": "MethodScalarFunction"})"));

    // The unrelated key shows that creation succeeds without any function data.
    auto restored = std::dynamic_pointer_cast<MethodScalarFunction>(Serialization::create(
        "MethodScalarFunction", Properties(nlohmann::json::parse(R"({"Anything": 1})"))));
    ASSERT_TRUE(restored);
    EXPECT_THROW(restored->getMethod(), std::runtime_error);
}
