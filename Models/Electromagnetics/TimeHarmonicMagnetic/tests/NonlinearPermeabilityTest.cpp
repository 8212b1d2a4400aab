// The saturable permeability of the time-harmonic model: the three averaging rules against independent
// integrals of the curve, the cap at the vacuum reluctivity, persistence of the rule, the refusal without
// a model, and a non-conducting saturable plate driven to the fixed point ν(B)·B = H0.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicSlabSupport.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/MagneticPermeabilityMethodNonlinearIsotropic.hpp"

using namespace thmtest;
using Method = MagneticPermeabilityMethodNonlinearIsotropic;
using Averaging = Method::AveragingMethod;
using ostrel::Electromagnetics::TimeDomainMagnetic::BHTableEvaluation;

namespace {

constexpr double nu0 = 795774.7150262763;
constexpr double pi = 3.141592653589793;

/// A saturating curve B = μ0 H + 1.5 H/(200 + H) (T, H in A/m), starting at (0, 0).
std::pair<std::vector<double>, std::vector<double>> saturating() {
    std::vector<double> H{0,   10,   20,   50,   100,  150,   200,   300,   400,
                          700, 1000, 2000, 4000, 7000, 10000, 20000, 50000, 100000};
    std::vector<double> B;
    for (double h : H)
        B.push_back(mu0 * h + 1.5 * h / (200.0 + h));
    return {H, B};
}

/// The fundamental of H(b cos θ) over a period, divided by b (trapezoid rule on 4096 points, exact for
/// periodic integrands up to their smoothness), with H odd in B.
double fundamental(BHTableEvaluation const& curve, double b) {
    int const n = 4096;
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
        double const theta = 2.0 * pi * k / n;
        double const x = b * std::cos(theta);
        double const H = x >= 0.0 ? curve.getMagneticField(x) : -curve.getMagneticField(-x);
        sum += H * std::cos(theta);
    }
    return 2.0 * sum / n / b;
}

/// ∫₀^b H dB by Simpson's rule on 20000 intervals.
double energy(BHTableEvaluation const& curve, double b) {
    int const n = 20000;
    double sum = 0.0;
    for (int k = 0; k <= n; ++k)
        sum += (k == 0 || k == n ? 1.0 : (k % 2 ? 4.0 : 2.0)) * curve.getMagneticField(b * k / n);
    return sum * b / (3.0 * n);
}

} // namespace

TEST(NonlinearPermeability, AStraightLineGivesItsSlopeUnderEveryRule) {
    double const nu1 = 1000.0;
    Method const method({0.0, nu1 * 1.0, nu1 * 2.0}, {0.0, 1.0, 2.0}, Averaging::NONE);
    for (Averaging rule : {Averaging::NONE, Averaging::SIMPLE_AVERAGE, Averaging::EFFECTIVE_HARMONIC})
        for (double b : {0.1, 0.7, 1.9})
            EXPECT_NEAR(Method::reluctivity(rule, method.getEvaluation(), b), nu1, 1e-10 * nu1)
                << static_cast<int>(rule) << " at " << b;
    // Simpson's sum of cos²θ over [0, π/2] with 64 intervals is π/4.
    double sum = 0.0;
    for (int i = 0; i <= 64; ++i)
        sum += (i % 64 == 0 ? 1.0 : (i % 2 ? 4.0 : 2.0)) * std::pow(std::cos(i * pi / 128.0), 2);
    EXPECT_NEAR(sum * pi / 384.0, pi / 4.0, 1e-15);
}

TEST(NonlinearPermeability, TheRulesMatchIndependentIntegralsOfASaturatingCurve) {
    auto const [H, B] = saturating();
    Method const method(H, B, Averaging::EFFECTIVE_HARMONIC);
    BHTableEvaluation const& curve = method.getEvaluation();
    for (double b : {0.05, 0.4, 0.9, 1.1, 1.3, 1.6, 2.5}) {
        SCOPED_TRACE(b);
        // Simpson's rule on 64 intervals meets the fundamental to 1e-6 below the knee; where the curve
        // turns steeply into saturation (and beyond its last sample) to 1e-4.
        double const harmonic = Method::reluctivity(Averaging::EFFECTIVE_HARMONIC, curve, b);
        EXPECT_NEAR(harmonic / fundamental(curve, b), 1.0, b < 1.0 ? 1e-6 : 1e-4);
        double const simple = Method::reluctivity(Averaging::SIMPLE_AVERAGE, curve, b);
        EXPECT_NEAR(simple / (2.0 * energy(curve, b) / (b * b)), 1.0, 1e-8);
        EXPECT_EQ(Method::reluctivity(Averaging::NONE, curve, b), curve.getSecantReluctivity(b));
        for (double nu : {harmonic, simple})
            EXPECT_LE(nu, nu0);
    }
    // A curve whose secant exceeds ν0 near the origin (a permeability below vacuum's) stops at ν0.
    Method const weak({0.0, 1e4, 1.1e4, 2e4}, {0.0, 0.005, 1.0, 1.5}, Averaging::NONE);
    for (Averaging rule : {Averaging::NONE, Averaging::SIMPLE_AVERAGE, Averaging::EFFECTIVE_HARMONIC})
        EXPECT_EQ(Method::reluctivity(rule, weak.getEvaluation(), 0.002), nu0) << static_cast<int>(rule);
}

TEST(NonlinearPermeability, ACurveStartingAboveZeroEvaluatesBelowItsFirstPoint) {
    // H = 100 B on [0.5, 2]: below 0.5 the energy follows the line through the origin and the first point.
    Method const method({50.0, 100.0, 200.0}, {0.5, 1.0, 2.0}, Averaging::SIMPLE_AVERAGE);
    EXPECT_NEAR(Method::reluctivity(Averaging::SIMPLE_AVERAGE, method.getEvaluation(), 0.2), 100.0, 1e-9);
    for (Averaging rule : {Averaging::NONE, Averaging::EFFECTIVE_HARMONIC})
        EXPECT_TRUE(std::isfinite(Method::reluctivity(rule, method.getEvaluation(), 0.2)))
            << static_cast<int>(rule);
}

TEST(NonlinearPermeability, SavedWithItsRuleAndRestoredWithIt) {
    auto const [H, B] = saturating();
    Method const method(H, B, Averaging::SIMPLE_AVERAGE);
    EXPECT_TRUE(method.isFieldDependent());
    Properties first;
    method.save(first);
    EXPECT_EQ(first.getJson()["AveragingMethod"], "SIMPLE_AVERAGE");
    Method const restored(first);
    EXPECT_EQ(restored.getAveragingMethod(), Averaging::SIMPLE_AVERAGE);
    Properties second;
    restored.save(second);
    EXPECT_EQ(first.getJson().dump(), second.getJson().dump());
    auto const loaded =
        std::dynamic_pointer_cast<Method>(Serialization::create(std::string(Method::factoryKey), first));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->getAveragingMethod(), Averaging::SIMPLE_AVERAGE);

    nlohmann::json older = first.getJson();
    older.erase("AveragingMethod");
    EXPECT_EQ(Method(Properties(older)).getAveragingMethod(), Averaging::NONE);
    nlohmann::json wrong = first.getJson();
    wrong["AveragingMethod"] = "x";
    try {
        Method{Properties(wrong)};
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(),
                     "Properties::load: unknown AveragingMethod value 'x' for key 'AveragingMethod'.");
    }
    wrong = first.getJson();
    wrong.erase("Table");
    try {
        Method{Properties(wrong)};
        ADD_FAILURE();
    } catch (std::exception const& e) {
        EXPECT_STREQ(e.what(), "Unknown key \"Table\" encountered during deserialization.");
    }
}

TEST(NonlinearPermeability, BadCurvesAreRefusedWithTheCurvesWords) {
    struct Case {
        std::vector<double> H, B;
        char const* message;
    };
    for (Case const& c :
         {Case{{0, 1}, {0}, "Table::Table: x and y must have the same size"},
          Case{{0, 2, 1}, {0, 1, 2}, "Container is not strictly monotonically increasing."},
          Case{{0, 1}, {0, 1e-7}, "The maximum magnetic flux density must be greater than zero"}}) {
        try {
            Method(c.H, c.B, Averaging::NONE);
            ADD_FAILURE() << c.message;
        } catch (std::exception const& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

namespace {

/// A non-conducting plate of the saturating curve under the tangential field H0 ẑ on both faces: the
/// field is H0 throughout and the flux density the B with ν(B + 1e-6)·B = H0 of the rule.
struct SaturablePlate {
    SaturablePlate(Averaging rule, RelaxationType relaxation) : rule(rule) {
        auto const [H, B] = saturating();
        method = std::make_shared<Method>(H, B, rule);
        testing::internal::CaptureStdout();
        simulation = Simulation::New(
            "plate", meshtest::save(meshtest::box(3, 1, 1, false, 0.02, 0.002, 0.002), dir, "p.mesh"), false,
            Verbosity::WARNING, MeshOrdering::NONE);
        model =
            std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1, Formulation::A);
        model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            "iron", Marker(Where::Volume, true), method,
            std::make_shared<ElectricConductivityPropertyMethodInsulating>(), false));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "H0", Marker(Where::Boundary, {3, 5}), std::make_shared<CffConstantVector>(0.0, 0.0, h0),
            std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {2, 4})));
        model->getSolver().setRelativeTolerance(1e-12);
        model->getSolver().setRelaxationType(relaxation);
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
        testing::internal::GetCapturedStdout();
    }
    ~SaturablePlate() {
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    /// |B| at the plate's centre.
    double flux() const {
        fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
        fem::ElementTransformation* T = mesh.GetElementTransformation(1);
        fem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        T->SetIntPoint(&ip);
        fem::ComplexVector B(3);
        CffMagneticFluxDensity::CffEngine(*model).evaluate(B, *T, ip);
        return std::sqrt(std::norm(B[0]) + std::norm(B[1]) + std::norm(B[2]));
    }
    /// The fixed point of the rule, by bisection.
    double expected() const {
        double lo = 1e-9, hi = 3.0;
        for (int k = 0; k < 200; ++k) {
            double const mid = 0.5 * (lo + hi);
            (Method::reluctivity(rule, method->getEvaluation(), mid + 1e-6) * mid < h0 ? lo : hi) = mid;
        }
        return 0.5 * (lo + hi);
    }
    /// Outer iterations until |B| is within 1e-4 of the fixed point (at most `limit`, else limit + 1).
    int iterationsToFixedPoint(int limit) {
        double const target = expected();
        for (int k = 1; k <= limit; ++k) {
            model->solve();
            if (std::abs(flux() / target - 1.0) < 1e-4) return k;
        }
        return limit + 1;
    }

    static constexpr double h0 = 300.0;
    Averaging rule;
    std::shared_ptr<Method> method;
    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
};

} // namespace

// Side by side: Aitken's factor on the fixed point, and the default (the tangent step with the energy
// minimised along it), which takes a few iterations into the knee where the fixed point needs many.
TEST(NonlinearPermeability, ASaturablePlateReachesItsFixedPointWithEitherRelaxation) {
    for (Averaging rule : {Averaging::NONE, Averaging::SIMPLE_AVERAGE, Averaging::EFFECTIVE_HARMONIC}) {
        int aitken = 0, constant = 0;
        {
            SaturablePlate plate(rule, RelaxationType::Aitken);
            aitken = plate.iterationsToFixedPoint(20);
            EXPECT_GT(plate.expected(), 0.5); // in the knee of the curve
        }
        {
            SaturablePlate plate(rule, RelaxationType::Constant);
            constant = plate.iterationsToFixedPoint(200);
        }
        EXPECT_LE(aitken, 20) << static_cast<int>(rule);
        EXPECT_LE(constant, 4) << static_cast<int>(rule);
        std::cout << "rule " << static_cast<int>(rule) << ": outer iterations to 1e-4, Aitken " << aitken
                  << ", default " << constant << "\n";
    }
}

TEST(NonlinearPermeability, WithoutATimeHarmonicModelTheMethodIsRefused) {
    meshtest::ScratchDir dir;
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New("empty", meshtest::save(meshtest::box(1, 1, 1), dir, "e.mesh"), false,
                                      Verbosity::WARNING, MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    auto const [H, B] = saturating();
    Method const method(H, B, Averaging::NONE);
    try {
        method.getMethod();
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("ModelManager: No model of type ", 0), 0u) << e.what();
    }
    testing::internal::CaptureStdout();
    simulation.reset();
    testing::internal::GetCapturedStdout();
}
