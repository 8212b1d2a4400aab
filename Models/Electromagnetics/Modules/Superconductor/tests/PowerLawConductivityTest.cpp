// The superconductor's E-J power law: the secant conductivity and its tangent at known field values,
// the tangent against a central difference of J = σ(s)·E, the linear law n = 1, the parameter refusals
// and persistence.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Modules/Superconductor/ElectricConductivityMethodSuperConductorPowerLaw.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

using ostrel::Electromagnetics::TimeDomainMagnetic::ElectricConductivityMethodSuperConductorPowerLaw;
using ostrel::Electromagnetics::TimeDomainMagnetic::ElectricConductivityMethodTrait;

namespace {

using Law = ElectricConductivityMethodSuperConductorPowerLaw;

/// A matrix engine of the law evaluated at a constant field x.
fem::DenseMatrix at(std::shared_ptr<fem::MatrixCoefficient const> const& engine) {
    // One mesh serves all calls. The fields are constant, so the choice of element and point does
    // not affect the result, but Eval still needs a transformation with its point set.
    static fem::Mesh mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::TETRAHEDRON);
    fem::ElementTransformation* T = mesh.GetElementTransformation(0);
    fem::IntegrationPoint ip;
    ip.Set3(0.25, 0.25, 0.25);
    T->SetIntPoint(&ip);
    fem::DenseMatrix M;
    const_cast<fem::MatrixCoefficient&>(*engine).Eval(M, *T, ip);
    return M;
}

std::shared_ptr<fem::VectorCoefficient const> field(double x, double y, double z) {
    return std::make_shared<CffConstantVector::CffEngine const>(x, y, z);
}

// The tolerance scales with the expected value, so an expected 0 would demand an exact match.
void expectRelative(double actual, double expected, double tolerance) {
    EXPECT_NEAR(actual, expected, tolerance * std::abs(expected)) << "expected " << expected;
}

} // namespace

TEST(SuperconductorPowerLaw, SecantAndTangentAtKnownFields) {
    // These parameters give ρc = 1e-4/1e8 = 1e-12, p = 24/25 = 0.96 and ε = 1e-7, from which the
    // numbers below follow.
    Law const law(1e-4, 1e8, 25.0);
    // E = 0: s = ε, the rank-one term vanishes and the tangent is σ·I.
    {
        auto const S = at(law.secantOf(field(0, 0, 0)));
        auto const M = at(law.tangentOf(field(0, 0, 0)));
        // s/Ec = 1e-3, and (1e-3)^0.96 ≈ 1.318e-3, so σ ≈ 1/(1.318e-15 + 1e-20) ≈ 7.586e14. The
        // 1e-20 term shifts this by several parts in a million, well above the tolerance, so it is
        // tested too.
        expectRelative(S(0, 0), 7.58571820673e14, 1e-11);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                EXPECT_DOUBLE_EQ(S(i, j), i == j ? S(0, 0) : 0.0);
                EXPECT_DOUBLE_EQ(M(i, j), i == j ? S(0, 0) : 0.0);
            }
    }
    // |E| = Ec: σ ≈ Jc/Ec, the tangent along E is about σ/n and across E it is σ.
    {
        auto const S = at(law.secantOf(field(1e-4, 0, 0)));
        auto const M = at(law.tangentOf(field(1e-4, 0, 0)));
        expectRelative(S(0, 0), 9.9999951e11, 1e-7);
        // Along E the slope term takes away about 0.96·σ, leaving 0.04·1e12 = 4e10.
        expectRelative(M(0, 0), 4.00009500e10, 1e-7);
        EXPECT_DOUBLE_EQ(M(1, 1), S(0, 0));
        EXPECT_DOUBLE_EQ(M(2, 2), S(0, 0));
        // Exact zeros are expected, since each off-diagonal entry of E Eᵀ has a zero component as
        // a factor.
        for (auto [i, j] : {std::array{0, 1}, {0, 2}, {1, 2}, {1, 0}, {2, 0}, {2, 1}})
            EXPECT_EQ(M(i, j), 0.0);
    }
    {
        // A 3-4-5 field with |E| = 5·Ec, so σ ≈ 1e12/5^0.96 ≈ 2.133e11. The off-diagonal entry is
        // about −0.96·σ·0.6·0.8 ≈ −9.83e10.
        auto const S = at(law.secantOf(field(3e-4, 4e-4, 0)));
        auto const M = at(law.tangentOf(field(3e-4, 4e-4, 0)));
        expectRelative(S(0, 0), 2.13298983891e11, 1e-10);
        expectRelative(M(0, 1), -9.8288167636e10, 1e-9);
        EXPECT_NEAR(M(1, 0), M(0, 1), 1e-15 * std::abs(M(0, 1)));
    }
    // Far above ε the current follows Jc·(|E|/Ec)^(1/n).
    {
        double const E = 1e-2;
        auto const S = at(law.secantOf(field(0, 0, E)));
        // At 100·Ec the current is 1e8·100^0.04 ≈ 1.2e8. The smoothing changes s only by a
        // relative 5e-11 here, far inside the tolerance.
        expectRelative(S(2, 2) * E, 1e8 * std::pow(E / 1e-4, 1.0 / 25.0), 1e-6);
    }
}

TEST(SuperconductorPowerLaw, TangentIsTheDerivativeOfTheCurrent) {
    Law const law(1e-4, 1e8, 25.0);
    std::array<double, 3> const x{3e-4, 4e-4, 1e-5};
    // J = σ·E needs just one diagonal entry, because the secant is a multiple of the identity.
    auto current = [&](std::array<double, 3> const& e) {
        double const sigma = at(law.secantOf(field(e[0], e[1], e[2])))(0, 0);
        return std::array<double, 3>{sigma * e[0], sigma * e[1], sigma * e[2]};
    };
    auto const M = at(law.tangentOf(field(x[0], x[1], x[2])));
    // Anchors the tangent to a number of its own: σ·(1 − 0.96·0.36) ≈ 1.396e11, with 0.36 the
    // share of Ex² in |E|².
    expectRelative(M(0, 0), 1.3959e11, 1e-4);
    for (int j = 0; j < 3; ++j) {
        // The step follows the component but not below 1e-4, so the small third component, 1e-5,
        // gets h = 1e-10 instead of 1e-11, where rounding in the difference would weigh more.
        double const h = 1e-6 * std::max(std::abs(x[j]), 1e-4);
        auto plus = x, minus = x;
        plus[j] += h;
        minus[j] -= h;
        auto const jp = current(plus), jm = current(minus);
        for (int i = 0; i < 3; ++i) {
            double const difference = (jp[i] - jm[i]) / (2.0 * h);
            // Row i is the current component and column j the field component. The tolerance is
            // taken from M(0,0) because the entries coupling to the small third component are much
            // smaller, and a tolerance relative to each would ask more than the difference can
            // give.
            EXPECT_NEAR(M(i, j), difference, 1e-6 * std::abs(M(0, 0))) << "entry " << i << "," << j;
        }
    }
}

// The tangent's part beyond the secant, read on its own, is the tangent less the secant: zero at E = 0,
// b·E Eᵀ elsewhere (to rounding of σ, which the difference carries and the direct form does not).
TEST(SuperconductorPowerLaw, TangentCorrectionIsTheTangentLessTheSecant) {
    Law const law(1e-4, 1e8, 25.0);
    // The fields cover zero, the knee at Ec, a general direction, and a value far above Ec with a
    // negative component, where signs in E Eᵀ matter.
    for (auto const& e :
         {std::array{0.0, 0.0, 0.0}, {1e-4, 0.0, 0.0}, {3e-4, 4e-4, 1e-5}, {-2e-3, 5e-5, 7e-2}}) {
        auto const S = at(law.secantOf(field(e[0], e[1], e[2])));
        auto const M = at(law.tangentOf(field(e[0], e[1], e[2])));
        auto const C = at(law.tangentCorrectionOf(field(e[0], e[1], e[2])));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(C(i, j), M(i, j) - S(i, j), 1e-14 * S(0, 0))
                    << "E = (" << e[0] << ", " << e[1] << ", " << e[2] << "), entry " << i << "," << j;
        // Only the all-zero field has a zero first component; its correction must vanish exactly,
        // not just within the tolerance.
        if (e[0] == 0.0) {
            EXPECT_EQ(C.MaxMaxNorm(), 0.0);
        }
    }
}

TEST(SuperconductorPowerLaw, ExponentOneIsAConstantConductivity) {
    Law const law(1e-4, 1e8, 1.0);
    // With n = 1, p is 0 and the power is 1 at any s, so σ is the same for every field and the
    // slope term drops out. The 1e-20 term stays in the expected value.
    double const sigma = 1.0 / (1e-4 / 1e8 + 1e-20);
    for (auto const& e : {std::array{0.0, 0.0, 0.0}, {1e-4, 0.0, 0.0}, {3e-3, -4e-2, 7.0}}) {
        auto const S = at(law.secantOf(field(e[0], e[1], e[2])));
        auto const M = at(law.tangentOf(field(e[0], e[1], e[2])));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                EXPECT_DOUBLE_EQ(S(i, j), i == j ? sigma : 0.0);
                EXPECT_DOUBLE_EQ(M(i, j), i == j ? sigma : 0.0);
            }
    }
    EXPECT_EQ(law.coefficientOrder(), 1);
    // The constant value is not reported as one: the law still answers as field dependent,
    // whatever n is.
    EXPECT_FALSE(law.getConstantConductivity().has_value());
    EXPECT_FALSE(law.isConstant());
    EXPECT_FALSE(law.isZero());
}

TEST(SuperconductorPowerLaw, RefusesParametersThatAreNotPositive) {
    double const inf = std::numeric_limits<double>::infinity();
    // NaN needs its own cases because it compares false with everything, so a test of the form x
    // <= 0 would let it through.
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double Ec, Jc, n;
        char const* parameter;
    };
    // Each case spoils one parameter and keeps the other two valid, so the message can only name
    // the one at fault.
    for (Case const c : {Case{0.0, 1e8, 25.0, "Ec"}, Case{-1e-4, 1e8, 25.0, "Ec"}, Case{nan, 1e8, 25.0, "Ec"},
                         Case{1e-4, 0.0, 25.0, "Jc"}, Case{1e-4, inf, 25.0, "Jc"}, Case{1e-4, 1e8, 0.0, "n"},
                         Case{1e-4, 1e8, -2.0, "n"}, Case{1e-4, 1e8, nan, "n"}}) {
        try {
            Law(c.Ec, c.Jc, c.n);
            ADD_FAILURE() << "accepted " << c.parameter;
        } catch (std::invalid_argument const& e) {
            // The trailing space makes the name match as a whole word; without it "n" would also
            // match a longer word that starts with n.
            EXPECT_NE(std::string(e.what()).find(std::string("parameter ") + c.parameter + " "),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(SuperconductorPowerLaw, SavesAndRestoresItsParameters) {
    Law const law(1e-4, 1e8, 25.0);
    Properties saved;
    law.save(saved);
    EXPECT_EQ(saved.getJson()["ClassName"], "ElectricConductivityMethodSuperConductorPowerLaw");
    std::shared_ptr<ElectricConductivityMethodTrait> restored;
    Properties holder;
    holder.save("Method", saved.getJson());
    // The target is a pointer to the base trait, so the concrete type has to come from the saved
    // "ClassName".
    Serialization::restore(holder, restored, "Method");
    auto const* back = dynamic_cast<Law const*>(restored.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getEc(), 1e-4);
    EXPECT_EQ(back->getJc(), 1e8);
    EXPECT_EQ(back->getN(), 25.0);
    Properties again;
    back->save(again);
    // Comparing the whole document also catches a key that is written but not read back.
    EXPECT_EQ(again.getJson(), saved.getJson());

    // Bad documents: the missing key after the ones read before it, a non-number, a refused value.
    auto document = [](std::string const& json) { return Properties(nlohmann::json::parse(json)); };
    struct Case {
        char const* json;
        char const* message;
    };
    for (Case const c :
         {Case{R"({"Ec": 1e-4, "Jc": 1e8})", "Unknown key \"n\" encountered during deserialization."},
          Case{R"({"Ec": 1e-4, "Jc": "big", "n": 25})", "type must be number, but is string"},
          Case{R"({"Ec": 1e-4, "Jc": 1e8, "n": 0})", "parameter n "}}) {
        // The cases fail with different exception types, so the common base is caught and the
        // message tells them apart.
        try {
            Law restoredLaw(document(c.json));
            ADD_FAILURE() << "accepted " << c.json;
        } catch (std::exception const& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A refused load leaves the law as it was.
    Law kept(1e-4, 1e8, 25.0);
    // Ec = 2e-4 is valid and is read before the refused Jc, so a load that assigned each value as
    // it was read would leave Ec changed here.
    EXPECT_THROW(kept.load(document(R"({"Ec": 2e-4, "Jc": -1, "n": 20})")), std::invalid_argument);
    EXPECT_EQ(kept.getEc(), 1e-4);
    EXPECT_EQ(kept.getN(), 25.0);
}
