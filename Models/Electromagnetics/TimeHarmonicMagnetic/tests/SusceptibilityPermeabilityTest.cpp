// The temperature-dependent susceptibility permeability of the time-harmonic model: its energy table at
// the ends χ = 1 (the curve's own energy average) and χ = 0 (vacuum), a linear curve, the clamped axes,
// the refusals, persistence, and the coefficient on a model at the coupled temperature.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicSlabSupport.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/MagneticPermeabilityMethodNonlinearIsotropic.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/MagneticPermeabilityMethodTemperatureTableSusceptibility.hpp"

namespace susceptibility_permeability_test {

using namespace thmtest;
using Method = MagneticPermeabilityMethodTemperatureTableSusceptibility;

namespace {

// Reciprocal of the vacuum permeability in SI units. The χ = 0 column is held to it within 1e-12
// relative, so it has to agree with the code's mu0: the rounded 1/(4π·1e-7) = 795774.71546 is off
// by about 5e-10 and would fail.
constexpr double nu0 = 795774.7150262763;

std::vector<double> curveH() {
    return {0, 10, 20, 50, 100, 150, 200, 300, 400, 700, 1000, 2000, 4000, 7000, 10000, 20000, 50000, 100000};
}
// Saturating curve: the vacuum line plus a term that approaches 1.5. At h = 200 that term is 0.75;
// at the last point, h = 1e5, B ≈ 0.126 + 1.497 = 1.623. Both terms grow with h, so B rises
// strictly along with curveH().
std::vector<double> curveB() {
    std::vector<double> B;
    for (double h : curveH())
        B.push_back(mu0 * h + 1.5 * h / (200.0 + h));
    return B;
}

} // namespace

TEST(SusceptibilityPermeability, TheEndsOfTheFactorGiveTheCurvesEnergyAverageAndVacuum) {
    Method const method(curveH(), curveB(), {300.0, 400.0}, {1.0, 0.0});
    EnergyAveragedSusceptibilityTable const& table = method.getEnergyTable();
    double const step = table.getFluxStep();
    // 512 rows span 0 to 2·B_last, hence 511 intervals: 2 · 1.623 / 511 ≈ 0.00635.
    EXPECT_DOUBLE_EQ(step, 2.0 * curveB().back() / 511.0);
    using Nonlinear = MagneticPermeabilityMethodNonlinearIsotropic;
    ostrel::Electromagnetics::TimeDomainMagnetic::BHTableEvaluation const curve(curveH(), curveB());
    // Fluxes that sit on rows, so interpolation in B adds no error. Rows 20, 100 and 250 (b ≈
    // 1.59) lie on the curve, row 400 (b ≈ 2.54) beyond its last point, where the curve is
    // extended.
    for (int n : {20, 100, 250, 400}) {
        double const b = n * step;
        // χ = 1: 2W/B² of the curve (the trapezoid rule on the table's step against the exact integral).
        double const exact = Nonlinear::reluctivity(Nonlinear::AveragingMethod::SIMPLE_AVERAGE, curve, b);
        EXPECT_NEAR(table.lookup(b, 1.0) / exact, 1.0, 2e-3) << b;
        // In vacuum H is linear in B, so the trapezoid rule is exact and the tolerance covers
        // rounding alone.
        EXPECT_NEAR(table.lookup(b, 0.0) / nu0, 1.0, 1e-12) << b;
    }
    // Beyond 2·B_last the last row; factors beyond [0, 1] the end columns.
    EXPECT_EQ(table.lookup(5.0 * curveB().back(), 1.0), table.lookup(511.0 * step, 1.0));
    EXPECT_EQ(table.lookup(0.5, 1.7), table.lookup(0.5, 1.0));
    EXPECT_EQ(table.lookup(0.5, -0.3), table.lookup(0.5, 0.0));
    // |B| = 0: the first row, the scaled initial reluctivity.
    EXPECT_NEAR(table.lookup(0.0, 1.0), curve.getSecantReluctivity(0.0),
                1e-9 * curve.getSecantReluctivity(0.0));
}

TEST(SusceptibilityPermeability, ALinearCurveGivesTheScaledPermeabilityUpToItsLastPoint) {
    double const mu = 1000.0 * mu0;
    Method const method({0.0, 1.0 / mu, 2.0 / mu}, {0.0, 1.0, 2.0}, {0.0, 1.0}, {0.0, 1.0});
    double const chi = 21.0 / 63.0; // on a column: the lookup is exact in χ there
    // With μ = 1000 μ0 and χ = 1/3 the mixed permeability is μ0 + 333 μ0 = 334 μ0. A linear
    // material has 2W/B² equal to its constant reluctivity, so the same number is expected at each
    // b, between rows too.
    double const expected = 1.0 / (mu0 + chi * (mu - mu0));
    for (double b : {0.01, 0.5, 1.3, 1.99})
        EXPECT_NEAR(method.getEnergyTable().lookup(b, chi) / expected, 1.0, 1e-9) << b;
}

TEST(SusceptibilityPermeability, BadTablesAreRefusedAndTheMethodIsSavedAndRestored) {
    struct Case {
        std::vector<double> T, chi;
        char const* message;
    };
    for (Case const& c :
         {Case{{300.0}, {1.0}, "at least two temperatures"}, Case{{}, {}, "at least two temperatures"},
          Case{{300.0, 400.0}, {1.0}, "Table::Table: x and y must have the same size"},
          Case{{400.0, 300.0}, {1.0, 0.5}, "X values must be strictly increasing."}}) {
        try {
            Method(curveH(), curveB(), c.T, c.chi);
            ADD_FAILURE() << c.message;
        } catch (std::exception const& e) {
            // A substring search, so a caller may put its own prefix before the message.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // B = 1e-7 at H = 1 is a permeability of about 0.08 μ0, less than vacuum, and the constructor
    // throws.
    EXPECT_THROW(Method({0.0, 1.0}, {0.0, 1e-7}, {0.0, 1.0}, {0.0, 1.0}), std::runtime_error);

    Method const method(curveH(), curveB(), {300.0, 400.0}, {1.0, 0.5});
    EXPECT_TRUE(method.isFieldDependent());
    Properties first;
    method.save(first);
    auto const restored =
        std::dynamic_pointer_cast<Method>(Serialization::create(std::string(Method::factoryKey), first));
    // The cast gives null if the factory built another type; the assertion stops the test before
    // the pointer is used.
    ASSERT_TRUE(restored);
    Properties second;
    restored->save(second);
    // Saving the restored method must reproduce the first JSON text exactly, so no input is lost
    // or rounded on the way.
    EXPECT_EQ(first.getJson().dump(), second.getJson().dump());
    EXPECT_EQ(restored->getEnergyTable().lookup(0.8, 0.7), method.getEnergyTable().lookup(0.8, 0.7));
    nlohmann::json wrong = first.getJson();
    wrong.erase("ChiTable");
    try {
        Method{Properties(wrong)};
        ADD_FAILURE();
    } catch (std::exception const& e) {
        EXPECT_STREQ(e.what(), "Unknown key \"ChiTable\" encountered during deserialization.");
    }
}

// On a model whose solution is zero the coefficient is the first row at χ of the coupled temperature;
// without any temperature the coupling refuses, naming the method.
TEST(SusceptibilityPermeability, TheCoefficientReadsTheCoupledTemperature) {
    Method const method(curveH(), curveB(), {300.0, 400.0}, {1.0, 0.0});
    SlabCase slab(1, 2, 50.0, false);
    // No temperature has been registered yet, so the request itself must throw, before any
    // evaluation.
    try {
        method.getMethod();
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(),
                     "Coupling: 'Temperature' is required by "
                     "'Models.Electromagnetics.TimeHarmonicMagnetic."
                     "MagneticPermeabilityMethodTemperatureTableSusceptibility' but no model provides it.");
    }
    testing::internal::CaptureStdout();
    slab.simulation->getModelManager()->addModel(slab.model);
    slab.simulation->getModelManager()->initialize();
    testing::internal::GetCapturedStdout();
    auto const& table = method.getEnergyTable();
    // One temperature below the χ table, one in its middle and one above: χ = 1, 0.5 and 0.
    for (double T : {250.0, 350.0, 450.0}) {
        slab.simulation->getCoefficientManager()->registerUserCff("Temperature",
                                                                  std::make_shared<CffConstantScalar>(T));
        // Requested again after each registration, so that the coefficient is coupled to this
        // pass's temperature.
        auto const nu = method.getMethod();
        fem::Mesh& mesh = *slab.simulation->getMesh()->getParMesh();
        fem::ElementTransformation* Tr = mesh.GetElementTransformation(0);
        fem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        // The transformation must hold the integration point before the coefficient is evaluated.
        // Which point it is does not matter here, as the field is zero and the temperature
        // uniform.
        Tr->SetIntPoint(&ip);
        fem::DenseMatrix K(3);
        // Eval is not a const member, while getMethod() hands out a pointer to const.
        const_cast<fem::MatrixCoefficient&>(*nu).Eval(K, *Tr, ip);
        // The linear table written out and clamped: 250 gives 1.5, cut to 1; 350 gives 0.5; 450
        // gives -0.5, raised to 0.
        double const chi = std::clamp(1.0 - (T - 300.0) / 100.0, 0.0, 1.0);
        EXPECT_EQ(K(0, 0), table.lookup(0.0, chi)) << T;
        EXPECT_EQ(K(0, 1), 0.0);
        EXPECT_EQ(K(2, 2), K(0, 0));
    }
}

} // namespace susceptibility_permeability_test
