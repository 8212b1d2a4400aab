// The property methods of the transient magnetic material on their own: validation, persistence and the
// Newton linearisation of the B-H curve law (engines over constant field vectors).
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace material_methods_test {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;

namespace {

std::vector<double> const methodsIronH = {0.0, 100.0, 200.0, 500.0, 1000.0, 5000.0, 20000.0, 60000.0};
std::vector<double> const methodsIronB = {0.0, 0.6, 1.0, 1.35, 1.5, 1.7, 1.8, 1.9};

// T is given the address of ip, so both must stay together in one Point; the helpers below
// therefore build a local Point for each evaluation. A and b are zeroed first, which maps every
// reference point to the origin. That is enough here because the sampled fields are constant.
struct Point {
    fem::DenseMatrix A{3, 3};
    fem::Vector b{3};
    std::unique_ptr<AffineTransformation> T;
    fem::IntegrationPoint ip;
    Point() {
        A = 0.0;
        b = 0.0;
        T = std::make_unique<AffineTransformation>(A, b);
        T->SetIntPoint(&ip);
    }
};

// The property methods hand out engines as pointers to const, while Eval is called through a
// non-const reference, hence the const_cast in all three overloads. The Point lives only for the
// duration of the call, so the result is returned by value.
double methodValue(std::shared_ptr<fem::Coefficient const> const& c) {
    Point p;
    return const_cast<fem::Coefficient&>(*c).Eval(*p.T, p.ip);
}
fem::DenseMatrix methodValue(std::shared_ptr<fem::MatrixCoefficient const> const& c) {
    Point p;
    fem::DenseMatrix K;
    const_cast<fem::MatrixCoefficient&>(*c).Eval(K, *p.T, p.ip);
    return K;
}
fem::Vector methodValue(std::shared_ptr<fem::VectorCoefficient const> const& c) {
    Point p;
    fem::Vector v;
    const_cast<fem::VectorCoefficient&>(*c).Eval(v, *p.T, p.ip);
    return v;
}

// Wraps three components as a constant field, which lets a test choose the exact B or H that an
// engine sees.
std::shared_ptr<fem::VectorCoefficient const> vector(std::array<double, 3> const& v) {
    return std::make_shared<CffConstantVector::CffEngine const>(v[0], v[1], v[2]);
}

using Law = std::function<std::array<double, 3>(std::array<double, 3> const&)>;

// Central differences of a vector law y(x), column j = ∂y/∂x_j.
std::array<std::array<double, 3>, 3> jacobian(Law const& y, std::array<double, 3> const& x) {
    std::array<std::array<double, 3>, 3> J{};
    double const norm = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    // The step scales with the length of x, not with the single component, so a component that is
    // 0 still gets a usable step. For x = (0, 3000, 0) it is 0.03. A zero vector would give h = 0
    // and a 0/0 quotient, which is why the zero field has its own test.
    double const h = 1e-5 * norm;
    for (int j = 0; j < 3; ++j) {
        // Fresh copies for each column keep the shifts of earlier columns out of this one; only
        // component j differs from x.
        auto xp = x, xm = x;
        xp[j] += h;
        xm[j] -= h;
        auto const yp = y(xp), ym = y(xm);
        for (int i = 0; i < 3; ++i)
            J[i][j] = (yp[i] - ym[i]) / (2.0 * h);
    }
    return J;
}

// The dumped text is the common currency of the persistence tests: two objects count as equal when
// their saved text is equal.
std::string materialMethodsSaved(SerializationTrait const& object) {
    Properties properties;
    object.save(properties);
    return properties.getJson().dump();
}

// Follows the path of a stored model: parse the text, read the class name, let the factory build
// the object from the same properties, then save it again. The cast to a reference throws
// std::bad_cast if the created object cannot be saved, so a wrong type ends the test instead of
// giving a false match.
std::string restored_and_saved(std::string const& json) {
    Properties const properties(nlohmann::json::parse(json));
    std::string className;
    properties.load(className, "ClassName");
    auto const object = Serialization::create(className, properties);
    return materialMethodsSaved(dynamic_cast<SerializationTrait const&>(*object));
}

// Turns the outcome of a construction into a string, so refusals and acceptances can be compared
// in one table. Only exceptions derived from std::exception are caught; the text "(accepted)"
// means that nothing was thrown.
template <class F>
std::string error_of(F&& make) {
    try {
        make();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "(accepted)";
}

} // namespace

// Compares the analytic tangent with a numerical derivative of the same curve, so an error in the
// correction shows up without a second analytic formula. For B along z the derivative is the
// differential reluctivity in entry (2,2) and the secant value in (0,0) and (1,1).
TEST(BHCurveLaw, ReluctivityTangentIsTheDerivativeOfTheField) {
    auto const curve = std::make_shared<BHTableEvaluation const>(methodsIronH, methodsIronB);
    // H(B) = ν_s(|B|)·B; its tangent is ν_s·I plus the correction the method adds as a Newton form.
    Law const field = [&](std::array<double, 3> const& B) {
        double const b = std::sqrt(B[0] * B[0] + B[1] * B[1] + B[2] * B[2]);
        // The secant value is H/B at this magnitude, so multiplying it by the components of B
        // gives a field parallel to B with length H(b).
        double const nu = curve->getSecantReluctivity(b);
        return std::array<double, 3>{nu * B[0], nu * B[1], nu * B[2]};
    };
    // The magnitudes are about 0.37, 1.27, 1.75, 1.86 and 2.15. The last one lies above the
    // table's largest B of 1.9, so the tangent is also checked beyond the tabulated range.
    for (auto const& B : std::vector<std::array<double, 3>>{
             {0.3, -0.2, 0.1}, {1.0, 0.5, -0.6}, {0.0, 0.0, 1.75}, {1.2, 1.1, 0.9}, {-1.2, 0.8, 1.6}}) {
        double const b = std::sqrt(B[0] * B[0] + B[1] * B[1] + B[2] * B[2]);
        SCOPED_TRACE(b);
        double const nu = methodValue(MagneticPermeabilityMethodBHCurve::reluctivity(curve, vector(B)));
        EXPECT_DOUBLE_EQ(nu, curve->getSecantReluctivity(b));
        fem::DenseMatrix const K =
            methodValue(MagneticPermeabilityMethodBHCurve::reluctivityCorrection(curve, vector(B)));
        auto const J = jacobian(field, B);
        // The tolerance adds the differential and the secant reluctivity, because either can
        // dominate an entry: the first acts along B, the second across it. The factor 1e-6 leaves
        // room for the error of the difference quotient.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(K(i, j) + (i == j ? nu : 0.0), J[i][j],
                            1e-6 * curve->getDifferentialReluctivity(b) + 1e-6 * nu)
                    << i << "," << j;
    }
}

TEST(BHCurveLaw, PermeabilityTangentIsTheDerivativeOfTheFluxDensity) {
    auto const curve = std::make_shared<BHTableEvaluation const>(methodsIronH, methodsIronB);
    Law const flux = [&](std::array<double, 3> const& H) {
        double const h = std::sqrt(H[0] * H[0] + H[1] * H[1] + H[2] * H[2]);
        // The division needs h > 0. The samples are nonzero and the difference step is only 1e-5
        // of their length, so the shifted points stay clear of zero as well.
        double const mu = curve->getBFromH(h) / h;
        return std::array<double, 3>{mu * H[0], mu * H[1], mu * H[2]};
    };
    // This vector is neither parallel nor perpendicular to any of the sampled fields. The
    // correction contains the product H·y, which would vanish for a perpendicular y and make the
    // check empty; for the first sample H·y = 7.5 + 60 + 40 = 107.5.
    std::array<double, 3> const y = {0.25, -1.5, 2.0};
    // The magnitudes are about 54, 320, 3000, 70711 and 223607. The last two exceed the table's
    // largest H of 60000 and so exercise the curve beyond its end.
    for (auto const& H : std::vector<std::array<double, 3>>{{30.0, -40.0, 20.0},
                                                            {300.0, 100.0, -50.0},
                                                            {0.0, 3000.0, 0.0},
                                                            {4e4, -5e4, 3e4},
                                                            {2e5, 1e5, 0.0}}) {
        double const h = std::sqrt(H[0] * H[0] + H[1] * H[1] + H[2] * H[2]);
        SCOPED_TRACE(h);
        double const mu = methodValue(MagneticPermeabilityMethodBHCurve::permeability(curve, vector(H)));
        // A relative 1e-15 allows only for rounding in the last digits, since both sides evaluate
        // the same curve at the same magnitude.
        EXPECT_NEAR(mu, curve->getBFromH(h) / h, 1e-15 * mu);
        fem::DenseMatrix const T =
            methodValue(MagneticPermeabilityMethodBHCurve::permeabilityTangent(curve, vector(H)));
        auto const J = jacobian(flux, H);
        // Across H the tangent equals the secant permeability and along H the differential one.
        // Taking the larger ties the tolerance to the dominant entries, even where saturation
        // makes one of them tiny.
        double const scale =
            std::max(curve->getSecantPermeabilityFromH(h), curve->getDifferentialPermeabilityFromH(h));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(T(i, j), J[i][j], 1e-5 * scale) << i << "," << j;
        // The right-hand-side correction is (T − μ·I)·y.
        fem::Vector const c = methodValue(
            MagneticPermeabilityMethodBHCurve::permeabilityRhsCorrection(curve, vector(H), vector(y)));
        // T was compared with the numerical Jacobian above, so building the expected vector from T
        // ties the right-hand side to the same derivative. No difference quotient enters here,
        // which is why the tolerance can drop to rounding level.
        for (int i = 0; i < 3; ++i) {
            double expected = 0.0;
            for (int j = 0; j < 3; ++j)
                expected += (T(i, j) - (i == j ? mu : 0.0)) * y[j];
            EXPECT_NEAR(c(i), expected, 1e-12 * scale * 3.0) << i;
        }
    }
}

// At zero field the direction of the field is undefined and the ratios H/B and B/H are 0/0, so the
// engines need a defined answer there. Most comparisons are exact: a NaN or a small residue in an
// off-diagonal entry fails.
TEST(BHCurveLaw, ZeroFieldGivesTheInitialValuesAndNoCorrection) {
    auto const curve = std::make_shared<BHTableEvaluation const>(methodsIronH, methodsIronB);
    auto const zero = vector({0.0, 0.0, 0.0});
    // The expected reluctivity at B = 0 is the secant value at the small flux density 1e-6,
    // matched exactly.
    EXPECT_EQ(methodValue(MagneticPermeabilityMethodBHCurve::reluctivity(curve, zero)),
              curve->getSecantReluctivity(1e-6));
    fem::DenseMatrix const K =
        methodValue(MagneticPermeabilityMethodBHCurve::reluctivityCorrection(curve, zero));
    fem::DenseMatrix const T =
        methodValue(MagneticPermeabilityMethodBHCurve::permeabilityTangent(curve, zero));
    fem::Vector const c = methodValue(
        MagneticPermeabilityMethodBHCurve::permeabilityRhsCorrection(curve, zero, vector({1, 2, 3})));
    // Here mu0 is the initial permeability of the curve, not the vacuum constant of the same name
    // used in a later test.
    double const mu0 = curve->getSecantPermeabilityFromH(0.0);
    EXPECT_EQ(methodValue(MagneticPermeabilityMethodBHCurve::permeability(curve, zero)), mu0);
    // The reluctivity correction and the right-hand-side correction vanish, while the permeability
    // tangent keeps its isotropic part mu0·I, because it is a full tangent and not a correction.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c(i), 0.0);
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(K(i, j), 0.0);
            EXPECT_EQ(T(i, j), i == j ? mu0 : 0.0);
        }
    }
    EXPECT_EQ(methodValue(MagneticPermeabilityMethodBHCurve::energy(curve, zero)), 0.0);
    // The vector (0, 0.6, 0.8) has length 1, so its energy must equal the curve's energy at B = 1:
    // only the magnitude counts.
    EXPECT_NEAR(methodValue(MagneticPermeabilityMethodBHCurve::energy(curve, vector({0.0, 0.6, 0.8}))),
                curve->getEnergy(1.0), 1e-12 * curve->getEnergy(1.0));
}

// Runs each invalid input through the constructor or the factory and compares the complete
// message, so changing the wording of a refusal means changing this table too.
TEST(MaterialMethods, RefuseUnphysicalValuesAtConstructionAndRestore) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    using Make = std::function<void()>;
    // The message has four forms: a full text to match exactly, "(accepted)" for input that must
    // pass, "(json)" for a refusal with any wording, and a text ending in "…" of which only the
    // part before it is compared.
    struct Case {
        char const* what;
        Make make;
        std::string message;
    };
    // Parsing happens inside the returned callable, so a number that does not fit a double, such
    // as 1e999, throws within error_of and not while the table is being built. The text is
    // captured by value because the parameter is gone by the time the callable runs.
    auto restore = [](std::string const& json) {
        return [json] {
            Properties const properties(nlohmann::json::parse(json));
            std::string className;
            properties.load(className, "ClassName");
            Serialization::create(className, properties);
        };
    };
    std::string const mur =
        "MagneticPermeabilityMethodLinearIsotropic: the relative permeability must be a finite "
        "number greater than 0, got ";
    std::string const sigma =
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodConstant: ";
    std::string const sigmaT =
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodConstantTensor: ";
    std::string const nuT =
        "Model.Electromagnetism.TimeDomainMagnetic.MagneticPermeabilityPropertyMethodConstantTensor: ";
    Case const cases[] = {
        {"mur 0", [] { MagneticPermeabilityMethodLinearIsotropic{0.0}; }, mur + "0."},
        {"mur < 0", [] { MagneticPermeabilityMethodLinearIsotropic{-2.0}; }, mur + "-2."},
        {"mur NaN", [=] { MagneticPermeabilityMethodLinearIsotropic{nan}; }, mur + "nan."},
        {"mur inf", [=] { MagneticPermeabilityMethodLinearIsotropic{inf}; }, mur + "inf."},
        {"mur restored 0",
         restore(R"({"ClassName": "MagneticPermeabilityMethodLinearIsotropic", "MagneticPermeability": 0})"),
         mur + "0."},
        {"sigma < 0", [] { ElectricConductivityPropertyMethodConstant{-1.0}; },
         sigma + "Value must be a conductivity of at least 0 S/m, got -1."},
        {"sigma NaN", [=] { ElectricConductivityPropertyMethodConstant{nan}; },
         sigma + "Value must be a finite number, got nan."},
        {"sigma restored < 0",
         restore(
             R"({"ClassName": "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodConstant", "Value": -5})"),
         sigma + "Value must be a conductivity of at least 0 S/m, got -5."},
        {"sigma tensor indefinite",
         [] {
             // With a unit diagonal and one off-diagonal pair of 2 the eigenvalues are -1, 1 and
             // 3. The smallest comes from a numerical solve, so the expected text stops at the
             // minus sign.
             ElectricConductivityPropertyMethodConstantTensor{
                 FixedMatrix::SymmetricTensor(1.0, 1.0, 1.0, 2.0, 0.0, 0.0)};
         },
         sigmaT + "the tensor must be positive semi-definite, but its smallest eigenvalue is -…"},
        {"sigma tensor semi-definite",
         [] {
             // A zero eigenvalue is allowed for a conductivity: the material then conducts in two
             // directions and insulates in the third.
             ElectricConductivityPropertyMethodConstantTensor{FixedMatrix::Orthotropic(5.8e7, 5.8e7, 0.0)};
         },
         "(accepted)"},
        {"nu tensor semi-definite",
         [] {
             // The same shape is refused for a reluctivity, because its inverse serves as the
             // permeability and a zero eigenvalue has no inverse.
             MagneticPermeabilityPropertyMethodConstantTensor{FixedMatrix::Orthotropic(1000.0, 1000.0, 0.0)};
         },
         nuT + "the tensor must be positive definite, but its smallest eigenvalue is 0."},
        {"remanence NaN", [=] { MagnetizationPropertyMethodConstant(0.0, nan, 1.0); },
         "MagnetizationPropertyMethodConstant: component Y must be a finite number, got nan."},
        {"remanence restored inf",
         restore(R"({"ClassName": "MagnetizationPropertyMethodConstant", "X": 0, "Y": 0, "Z": 1e999})"),
         "(json)"},
        {"table value < 0",
         [] {
             // The index in the message counts from zero, so the second conductivity, -1, is
             // reported as table value 1.
             ElectricConductivityMethodTemperatureTable(
                 ostrel::Common::TemperatureTable{{300.0, 400.0}, {1e6, -1.0}});
         },
         "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityMethodTemperatureTable: table value "
         "1 must be a "
         "conductivity of at least 0 S/m, got -1."},
        {"linear reference < 0",
         [] {
             ElectricConductivityMethodLinearTemperatureCoefficient(
                 ostrel::Common::LinearTemperatureCoefficient{-1.0, 0.0, 293.0});
         },
         "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityMethodLinearTemperatureCoefficient: "
         "ReferenceValue must be a conductivity of at least 0 S/m, got -1."},
    };
    for (auto const& c : cases) {
        std::string const got = error_of(c.make);
        // The ellipsis takes three bytes in UTF-8, hence the 3 removed from the length. If the
        // received text is shorter than the prefix, substr returns what there is and the
        // comparison fails without throwing.
        if (c.message == "(json)")
            EXPECT_NE(got, "(accepted)") << c.what;
        else if (c.message.ends_with("…"))
            EXPECT_EQ(got.substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3))
                << c.what;
        else
            EXPECT_EQ(got, c.message) << c.what;
    }
}

TEST(MaterialMethods, NonSymmetricTensorsAreRefusedNamingBothEntries) {
    FixedMatrix t = FixedMatrix::Isotropic(2.0);
    // Only XY is changed and YX keeps its 0, so the tensor is no longer symmetric; the message
    // must give both values so that the user can find the wrong entry.
    t(0, 1) = 0.5;
    EXPECT_EQ(error_of([&] { ElectricConductivityPropertyMethodConstantTensor{t}; }),
              "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodConstantTensor: "
              "the tensor "
              "must be symmetric, but XY = 0.5 and YX = 0.");
    EXPECT_THROW(MagneticPermeabilityPropertyMethodConstantTensor{t}, std::invalid_argument);
}

// Loading must check the new value before storing it: after a refusal the object still answers
// with the value it held.
TEST(MaterialMethods, RefusedLoadKeepsTheHeldValue) {
    MagneticPermeabilityMethodLinearIsotropic mur(1000.0);
    EXPECT_THROW(mur.load(Properties(nlohmann::json::parse(R"({"MagneticPermeability": -1})"))),
                 std::invalid_argument);
    EXPECT_EQ(mur.getRelativePermeability(), 1000.0);
    ElectricConductivityPropertyMethodConstant sigma(5.8e7);
    EXPECT_THROW(sigma.load(Properties(nlohmann::json::parse(R"({"Value": -1})"))), std::invalid_argument);
    EXPECT_EQ(sigma.getConstantConductivity(), 5.8e7);
    MagneticPermeabilityPropertyMethodConstantTensor nu(FixedMatrix::Isotropic(1e3));
    Properties bad;
    // This tensor is symmetric, so the refusal comes from its eigenvalue -1 and not from the
    // symmetry check.
    bad.save("Value", FixedMatrix::Orthotropic(1.0, -1.0, 1.0));
    EXPECT_THROW(nu.load(bad), std::invalid_argument);
    // Entry (1,1) is where the refused tensor holds -1, so even a partial overwrite would show
    // here.
    EXPECT_EQ(methodValue(nu.getMethod())(1, 1), 1e3);
}

TEST(MaterialMethods, ConstantsAnswerAsTheirLaws) {
    double const mu0 = 1.25663706212e-6;
    MagneticPermeabilityMethodNonMagnetic const air;
    // The values 2.0 and 2.5 lie on either side of the ferromagnetic limit: the first must not
    // count as ferromagnetic, the second must.
    MagneticPermeabilityMethodLinearIsotropic const unit(1.0), two(2.0), iron(2.5);
    EXPECT_EQ(air.getConstantReluctivity(), 795774.7150262763);
    EXPECT_EQ(unit.getConstantReluctivity(), air.getConstantReluctivity());
    EXPECT_EQ(methodValue(unit.getPermeability())(2, 2), mu0);
    EXPECT_EQ(methodValue(air.getPermeability())(0, 0), mu0);
    EXPECT_EQ(methodValue(air.getPermeability())(0, 1), 0.0);
    EXPECT_FALSE(two.isFerromagnetic());
    EXPECT_TRUE(iron.isFerromagnetic());
    EXPECT_FALSE(air.isFerromagnetic());
    // The comparison is exact, so the order of operations matters: the product 2.5·μ0 is formed
    // first and then inverted, about 318309.9.
    EXPECT_EQ(iron.getConstantReluctivity(), 1.0 / (2.5 * mu0));

    // The tensor is the reluctivity; its permeability is the inverse.
    MagneticPermeabilityPropertyMethodConstantTensor const tensor(
        FixedMatrix::Orthotropic(1000.0, 1000.0, 1.0));
    fem::DenseMatrix const mu = methodValue(tensor.getPermeability());
    EXPECT_DOUBLE_EQ(mu(0, 0), 1e-3);
    EXPECT_DOUBLE_EQ(mu(2, 2), 1.0);
    // A tensor has no single scalar reluctivity, so the optional is empty; callers have to handle
    // that case.
    EXPECT_FALSE(tensor.getConstantReluctivity().has_value());
    EXPECT_FALSE(tensor.isFerromagnetic());

    ElectricConductivityPropertyMethodConstant const copper(5.8e7), none(0.0);
    ElectricConductivityPropertyMethodInsulating const insulating;
    ElectricConductivityPropertyMethodConstantTensor const zeroTensor(FixedMatrix::Null);
    EXPECT_EQ(copper.getConstantConductivity(), 5.8e7);
    // The insulating method reports no constant although its coefficient evaluates to 0. Use
    // isZero() to recognise a non-conducting material, as it also covers a constant 0 and a zero
    // tensor.
    EXPECT_FALSE(insulating.getConstantConductivity().has_value());
    EXPECT_EQ(methodValue(insulating.getMethod()), 0.0);
    EXPECT_FALSE(copper.isZero());
    EXPECT_TRUE(none.isZero());
    EXPECT_TRUE(insulating.isZero());
    EXPECT_TRUE(zeroTensor.isZero());

    MagnetizationPropertyMethodConstant const magnet(0.0, 0.0, 1.2);
    fem::Vector const Br = methodValue(magnet.getMethod());
    EXPECT_EQ(Br(2), 1.2);
    EXPECT_EQ(methodValue(MagnetizationPropertyMethodZero().getMethod()).Norml2(), 0.0);
    EXPECT_EQ(magnet.coefficientOrder(), 0);
}

TEST(MaterialMethods, EveryMethodComesBackThroughTheFactory) {
    // One valid instance of each method, with distinct values so that swapped fields would change
    // the saved text. A new method class is covered only once it is added to this list.
    std::vector<std::shared_ptr<SerializationTrait const>> const methods = {
        std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
        std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(4000.0),
        std::make_shared<MagneticPermeabilityPropertyMethodConstantTensor>(
            FixedMatrix::SymmetricTensor(1000.0, 900.0, 1.0, 10.0, 0.0, 0.5)),
        std::make_shared<MagneticPermeabilityMethodBHCurve>(methodsIronH, methodsIronB),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7),
        std::make_shared<ElectricConductivityPropertyMethodConstantTensor>(
            FixedMatrix::Orthotropic(1e6, 1e6, 0.0)),
        std::make_shared<ElectricConductivityPropertyMethodInsulating>(),
        std::make_shared<ElectricConductivityMethodLinearTemperatureCoefficient>(
            ostrel::Common::LinearTemperatureCoefficient{5.8e7, -2.3e5, 293.15}),
        std::make_shared<ElectricConductivityMethodTemperatureTable>(
            ostrel::Common::TemperatureTable{{273.0, 373.0, 473.0}, {6e7, 4.5e7, 3.5e7}}),
        std::make_shared<MagnetizationPropertyMethodZero>(),
        std::make_shared<MagnetizationPropertyMethodConstant>(0.1, -0.2, 1.2),
        std::make_shared<MagnetizationPropertyMethodVariable>(
            std::make_shared<CffConstantVector>(0.0, 1.0, 0.5)),
    };
    // Equal text before and after proves that the class is registered under the name it saves and
    // that the restored object writes back the same values.
    for (auto const& method : methods) {
        std::string const first = materialMethodsSaved(*method);
        SCOPED_TRACE(first);
        EXPECT_EQ(restored_and_saved(first), first);
    }
    // The B-H curve restores to the same evaluations.
    Properties properties;
    // Text equality says nothing about the evaluation rebuilt from the table, so a field value is
    // compared too. The flux density 2.3 lies above the last table entry, 1.9, and so includes the
    // extension beyond the table.
    MagneticPermeabilityMethodBHCurve(methodsIronH, methodsIronB).save(properties);
    MagneticPermeabilityMethodBHCurve const back(properties);
    EXPECT_EQ(back.getEvaluation().getMagneticField(2.3),
              BHTableEvaluation(methodsIronH, methodsIronB).getMagneticField(2.3));
    // Pins the stored form itself, since a round trip alone would not notice a renamed key.
    EXPECT_EQ(materialMethodsSaved(MagnetizationPropertyMethodConstant(0.0, 0.0, 1.2)),
              R"({"ClassName":"MagnetizationPropertyMethodConstant","X":0.0,"Y":0.0,"Z":1.2})");
}

TEST(MaterialMethods, BHCurveRestoreRefusesBadTables) {
    // The largest B is 5e-7, which is positive but still refused as zero.
    Properties properties(nlohmann::json::parse(
        R"({"ClassName": "MagneticPermeabilityMethodBHCurve", "Table": {"X": [0, 100], "Y": [0, 5e-7]}})"));
    EXPECT_EQ(error_of([&] { MagneticPermeabilityMethodBHCurve{properties}; }),
              "The maximum magnetic flux density must be greater than zero");
    // Three H values against two B values: the refusal comes from the underlying table, whose
    // message reaches the caller unchanged.
    EXPECT_EQ(error_of([] {
                  MagneticPermeabilityMethodBHCurve({0.0, 1.0, 2.0}, {0.0, 1.0});
              }),
              "Table::Table: x and y must have the same size");
}

} // namespace material_methods_test
