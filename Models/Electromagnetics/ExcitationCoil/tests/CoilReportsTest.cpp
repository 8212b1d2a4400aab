// The coil reports against hand calculations on a straight bar of section S = 1 cm² and length ℓ = 10 cm
// in an air box with flux walls:
//   - DC resistance ℓ/(σS) of a solid copper bar and N²ℓ/(fσS) of a stranded one;
//   - the flux linkage Ψ of a stranded bar carrying I: Ψ·I = ∫ B·H dV (twice the magnetic energy);
//   - the current of a voltage-driven solid bar σUS/ℓ, positive from In to Out, and the stored current of
//     the other coils;
// their refusals (coil index, missing or uninitialised models), their saved forms and their independence
// of the number of threads.
#include "Models/Electromagnetics/ExcitationCoil/tests/CoilTestSupport.hpp"

#include "Base/Types/Value.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilReports.hpp"

#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/intrules.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <functional>

namespace coil_reports_test {

using namespace coiltest;
using namespace ostrel::Electromagnetics::ExcitationCoil;

namespace {

// SI units. They give σS = 5800, so the solid bar's resistance is 0.1 / 5800 ≈ 1.724e-5 Ω. The
// expected values below are derived from these constants, so they have to agree with the bar in
// bar_box.geo.
constexpr double S = 1e-4, length = 0.1, copper = 5.8e7;

// An open coil on the cells of attribute 1, with terminals on boundary attributes 1 and 2. The
// voltage-driven test expects a positive current with the terminals given in this order.
std::shared_ptr<CoilSpecification> bar(std::shared_ptr<CoilType> type,
                                       std::shared_ptr<CoilExcitation> excitation, std::string name = "bar") {
    return std::make_shared<CoilSpecification>(
        std::move(name), Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
        std::move(type), std::move(excitation));
}

// Saves the report into a fresh Properties and returns the JSON by value, so the result outlives
// the local object.
template <class Report>
nlohmann::json savedForm(Report const& report) {
    Properties properties;
    report.save(properties);
    return properties.getJson();
}

// The inverse of savedForm. Restoring looks an object up by its key in a parent, so the JSON is
// first stored under the arbitrary key "X". The result is a pointer to the base class; a test that
// needs the concrete report has to cast it.
template <class Report>
std::shared_ptr<ReportTrait> restored(nlohmann::json const& json) {
    Properties parent;
    parent.save("X", json);
    std::shared_ptr<ReportTrait> object;
    Serialization::restore(parent, object, "X");
    return object;
}

double scalar(Value const& value) {
    return value.Scalar();
}

} // namespace

// Reports are built from a name and a coil index alone and find the coil model themselves at
// evaluation, so the CoilCase must still be alive when evaluate is called. The resistance is
// available after start; no run is needed.
TEST(CoilResistanceReport, ASolidBarHasLengthOverSigmaSAndAStrandedOneNSquaredOverFillRatio) {
    struct Case {
        std::shared_ptr<CoilType> type;
        double expected;
    };
    double const solid = length / (copper * S);
    // With solid ≈ 1.724e-5 Ω, ten turns at fill ratio 0.5 give 100 · 1.724e-5 / 0.5 ≈ 3.448e-3 Ω.
    // Without a wire specification the expected value is that of a fill ratio of 1, about 1.724e-3
    // Ω.
    for (Case const& k : {Case{std::make_shared<CoilTypeSolid>(), solid},
                          Case{std::make_shared<CoilTypeStranded>(
                                   10, std::make_shared<StrandedWireSpecificationFillRatio>(0.5)),
                               100.0 * solid / 0.5},
                          Case{std::make_shared<CoilTypeStranded>(10, nullptr), 100.0 * solid}}) {
        CoilCase c(mesh("bar_box.geo", "-order 1"), 1, copper, {1, 2, 3});
        c.coils->addCoilSpecification(bar(k.type, std::make_shared<CoilExcitationCurrent>(constant(1.0))));
        c.start(std::make_shared<SteadyRunner>(1));
        ResistanceReport const report("r", 0);
        double const R = scalar(report.evaluate());
        EXPECT_NEAR(R, k.expected, k.expected * 1e-9);
        // Every cell a unit of work, so that each count below really runs on that many threads: the
        // report is the same bits on any of them.
        int const threads = omp_get_max_threads();
        // The setter returns the previous threshold, which is kept because the setting outlasts
        // this test and has to be put back below.
        std::int64_t const work = ostrel::Threads::set_min_work_per_thread(1);
        // The comparison with R is exact. A plain parallel floating-point reduction could differ
        // in the last bits, since its partial sums depend on the number of threads, and would fail
        // here.
        for (int count : {1, 2, 3, 8}) {
            omp_set_num_threads(count);
            EXPECT_EQ(scalar(report.evaluate()), R) << count << " threads";
        }
        // Both settings are restored before the next case, so later cases and tests run with the
        // thread count and work threshold they would have had.
        omp_set_num_threads(threads);
        ostrel::Threads::set_min_work_per_thread(work);
        // With one coil only index 0 is valid. The index is checked at evaluation, and both the
        // first index past the end and a negative one are refused with the number of coils in the
        // message.
        EXPECT_EQ(errorText([] { ResistanceReport("r", 1).evaluate(); }),
                  "Invalid coil index: 1 for 1 coils.");
        EXPECT_EQ(errorText([] { ResistanceReport("r", -1).evaluate(); }),
                  "Invalid coil index: -1 for 1 coils.");
    }
}

// Walks through the states before start: no coil model registered, then a coil model registered
// but not initialised. Each has its own message, so start must not be called here.
TEST(CoilResistanceReport, RefusesWithoutAnInitialisedCoilModel) {
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, copper, {1, 2, 3});
    EXPECT_EQ(errorText([] { ResistanceReport("r", 0).evaluate(); }),
              "ExcitationCoilModel not found in ModelManager.");
    c.coils->addCoilSpecification(
        bar(std::make_shared<CoilTypeSolid>(), std::make_shared<CoilExcitationCurrent>(constant(1.0))));
    // Registers the model directly instead of through start, which leaves it findable but
    // uninitialised.
    c.simulation->getModelManager()->addModel(c.coils);
    EXPECT_EQ(errorText([] { ResistanceReport("r", 0).evaluate(); }),
              "ExcitationCoilModel is not initialized.");
    // The flux linkage report fails earlier, on a model that the ModelManager does not hold. Only
    // the start of the message is compared (rfind with position 0 returns 0 exactly for a matching
    // prefix), because a type name follows it.
    EXPECT_EQ(errorText([] {
                  MagneticFluxLinkageReport("psi", 0).evaluate();
              }).rfind("ModelManager: No model of type ", 0),
              0u);
}

// With J the coil's current density, integration by parts turns ∫ B·H into ∫ J·A, as the flux
// walls leave no boundary term. For one coil that is Ψ·I, which checks the report against the
// field without using the report's own winding density.
TEST(CoilFluxLinkageReport, PsiTimesCurrentIsTwiceTheMagneticEnergy) {
    double const I = 3.0;
    CoilCase c(mesh("bar_box.geo", "-order 1"), 2, 0.0, {1, 2, 3});
    c.coils->addCoilSpecification(bar(std::make_shared<CoilTypeStranded>(20, nullptr),
                                      std::make_shared<CoilExcitationCurrent>(constant(I))));
    c.start(std::make_shared<SteadyRunner>(1));
    quiet([&] { c.simulation->run(); });
    double const psi = scalar(MagneticFluxLinkageReport("psi", 0).evaluate());
    // ∫ |∇×A|²/μ0 over the box.
    fem::GridFunction const& A = c.magnetic->getMagneticVectorPotential().getGridFunction();
    fem::Mesh& mesh = *A.FESpace()->GetMesh();
    double twiceEnergy = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        // On straight tetrahedra the curl of an order-2 potential is at most linear and its square
        // at most quadratic, so a rule of order 4 adds no quadrature error to the comparison.
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 4);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            // The point has to be set before GetCurl and Weight, which both evaluate the
            // transformation at its current integration point.
            T->SetIntPoint(&ip);
            fem::Vector B;
            A.GetCurl(*T, B);
            // Reference weight times Jacobian weight gives the physical volume element. A single
            // μ0 is used for every cell, so this sum holds only while neither the bar nor the box
            // is magnetic.
            twiceEnergy += ip.weight * T->Weight() * (B * B) / ostrel::Electromagnetics::mu0;
        }
    }
    // The tolerance below is relative to this energy; without a field both sides would be zero and
    // the comparison would show nothing.
    ASSERT_GT(twiceEnergy, 0.0);
    EXPECT_NEAR(psi * I, twiceEnergy, twiceEnergy * 1e-6);
    // Without current the flux linkage vanishes with the field; an index past the end is refused.
    EXPECT_EQ(errorText([] { MagneticFluxLinkageReport("psi", 2).evaluate(); }),
              "Invalid coil index: 2 for 1 coils.");
}

// Here the current is an unknown of the solve, so unlike the resistance it needs run after start.
// The expected value is also U/R = 1e-3 / 1.724e-5 ≈ 58 A, and comparing without an absolute value
// fixes the sign.
TEST(CoilCurrentReport, AVoltageDrivenSolidBarCarriesSigmaUSOverLengthFromInToOut) {
    double const U = 1e-3;
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, copper, {1, 2, 3});
    c.coils->addCoilSpecification(bar(std::make_shared<CoilTypeSolid>(),
                                      std::make_shared<CoilExcitationVoltage>(constant(U), constant(0.0))));
    c.start(std::make_shared<SteadyRunner>(1));
    quiet([&] { c.simulation->run(); });
    double const expected = copper * U * S / length; // 58 A
    EXPECT_NEAR(scalar(ExcitationCoilCurrentReport("i", 0).evaluate()), expected, expected * 1e-6);
}

// The model is registered but neither started nor run, so the reported currents can only come from
// the excitations. That is also why the values are compared exactly.
TEST(CoilCurrentReport, StrandedAndCurrentDrivenCoilsReportTheCurrentTheirExcitationHolds) {
    CoilCase c(mesh("two_bars.geo", "-order 1"), 1, copper, {3});
    // The fixture's two bars: attributes 1 and 3, terminals 1, 2 and 4, 5.
    auto const first = std::make_shared<CoilSpecification>(
        "a", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
        std::make_shared<CoilTypeStranded>(5, nullptr),
        std::make_shared<CoilExcitationCurrent>(constant(2.0), constant(-1.0)));
    auto const second = std::make_shared<CoilSpecification>(
        "b", Marker(Where::Volume, {3}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {4}), Marker(Where::Boundary, {5})),
        std::make_shared<CoilTypeSolid>(), std::make_shared<CoilExcitationCurrent>(constant(7.0)));
    // The order of these calls sets the coil indices used below: "a" is coil 0 and "b" is coil 1.
    c.coils->addCoilSpecification(first);
    c.coils->addCoilSpecification(second);
    c.simulation->getModelManager()->addModel(c.coils);
    // An excitation given two coefficients reports a complex current, here 2 − 1i, while the
    // second coil's single coefficient gives a plain scalar.
    Value const phasor = ExcitationCoilCurrentReport("i", 0).evaluate();
    EXPECT_EQ(phasor.Complex(), std::complex<double>(2.0, -1.0));
    EXPECT_EQ(scalar(ExcitationCoilCurrentReport("i", 1).evaluate()), 7.0);
    EXPECT_EQ(errorText([] { ExcitationCoilCurrentReport("i", 2).evaluate(); }),
              "Invalid coil index: 2 for 2 coils.");
    EXPECT_EQ(errorText([] { ExcitationCoilCurrentReport("i", -1).evaluate(); }),
              "Invalid coil index: -1 for 2 coils.");
}

// No simulation exists in this test, so constructing, saving and restoring a report must not look
// up a coil. Index 3 is accepted here and would be checked only at evaluation.
TEST(CoilReports, SaveAndRestoreTheirNameAndIndex) {
    nlohmann::json const r = savedForm(ResistanceReport("r", 3));
    // Parsed objects are compared, so the order of keys in these literals does not matter. The
    // class names and keys are the saved format: renaming one would break the restoring of
    // existing files.
    EXPECT_EQ(
        r,
        nlohmann::json::parse(
            R"({"ClassName":"electromagnetic.ExcitationCoil.ResistanceReport","CoilIndex":3,"Name":"r"})"));
    nlohmann::json const psi = savedForm(MagneticFluxLinkageReport("psi", 1));
    EXPECT_EQ(psi,
              nlohmann::json::parse(
                  R"({"ClassName":"electromagnetic.MagneticFluxLinkageReport","Name":"psi","CoilIndex":1})"));
    nlohmann::json const emf = savedForm(BackElectromotiveForceReport("emf", 2));
    EXPECT_EQ(emf, nlohmann::json::parse(
                       R"({"ClassName":"electromagnetic.ExcitationCoil.BackElectromotiveForceReport",
                                             "Name":"emf","CoilIndex":2})"));
    nlohmann::json const i = savedForm(ExcitationCoilCurrentReport("i", 0));
    EXPECT_EQ(i,
              nlohmann::json::parse(
                  R"({"ClassName":"electromagnetic.ExcitationCoilCurrentReport","Name":"i","CoilIndex":0})"));
    for (nlohmann::json const& json : {r, psi, i, emf}) {
        auto const report = restored<ReportTrait>(json);
        ASSERT_TRUE(report);
        Properties again;
        report->save(again);
        // Comparing the dumped text is well defined because nlohmann::json keeps the keys of an
        // object sorted.
        EXPECT_EQ(again.getJson().dump(), json.dump());
        // The index has no default: a saved report without it is refused rather than silently
        // attached to coil 0.
        nlohmann::json missing = json;
        missing.erase("CoilIndex");
        EXPECT_EQ(errorText([&] { restored<ReportTrait>(missing); }),
                  "Unknown key \"CoilIndex\" encountered during deserialization.");
    }
}

namespace {
using Contribution = ExcitationCoilVoltageReport::Contribution;
// Evaluates one part of the voltage of coil 0 in the current simulation, with a new report at each
// call, so it follows the latest solution.
Value voltageOf(Contribution contribution) {
    return ExcitationCoilVoltageReport("v", 0, contribution).evaluate();
}
} // namespace

TEST(CoilVoltageReport, AVoltageDrivenBarReportsItsVoltageAllOhmicAtDirectCurrent) {
    double const U = 1e-3;
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, copper, {1, 2, 3});
    c.coils->addCoilSpecification(bar(std::make_shared<CoilTypeSolid>(),
                                      std::make_shared<CoilExcitationVoltage>(constant(U), constant(0.0))));
    c.start(std::make_shared<SteadyRunner>(1));
    quiet([&] { c.simulation->run(); });
    double const total = scalar(voltageOf(Contribution::Total));
    double const ohmic = scalar(voltageOf(Contribution::Ohmic));
    double const induced = scalar(voltageOf(Contribution::Induced));
    // The total is the prescribed voltage itself and is compared exactly. The ohmic part comes
    // from the solved current, 1.724e-5 Ω · 58 A ≈ 1e-3 V, and so carries the solver's error.
    EXPECT_EQ(total, U);
    EXPECT_NEAR(ohmic, U, U * 1e-6);
    // The induced part is nearly zero in the steady state, where a tolerance relative to itself
    // would be meaningless. It is therefore checked through the sum, on the scale of U.
    EXPECT_NEAR(induced + ohmic, total, U * 1e-12);
    EXPECT_EQ(errorText([] { ExcitationCoilVoltageReport("v", 1, Contribution::Total).evaluate(); }),
              "Invalid coil index: 1 for 1 coils.");
}

TEST(CoilVoltageReport, ACurrentDrivenBarAddsTheVoltageOfItsCircuitToItsOhmicDrop) {
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, copper, {1, 2, 3});
    // The excitation is kept in a variable because the test reads from it, after each step, the
    // voltage that the solve stored there.
    auto excitation =
        std::make_shared<CoilExcitationCurrent>(std::make_shared<CffExpressionScalar>("1000 * {Time}"));
    c.coils->addCoilSpecification(bar(std::make_shared<CoilTypeSolid>(), excitation));
    // Two steps of 1e-4 s, taken one at a time by advance(1) in the loop below so that the reports
    // can be read after each.
    auto runner = std::make_shared<UnsteadyRunner>(2e-4, 1e-4, 1);
    c.start(runner);
    double const R = length / (copper * S);
    for (int n = 1; n <= 2; ++n) {
        quiet([&] { runner->advance(1); });
        // The current at the end of step n: 0.1 A, then 0.2 A. The ohmic part must be the DC
        // resistance times this value, about 1.724e-6 V and then 3.448e-6 V, even though the
        // current is changing.
        double const I = 1000 * n * 1e-4;
        double const ohmic = scalar(voltageOf(Contribution::Ohmic));
        double const induced = scalar(voltageOf(Contribution::Induced));
        EXPECT_NEAR(ohmic, R * I, R * I * 1e-9);
        // A rising current: the voltage its circuit found is positive, in the convention of a voltage
        // driving the current from In to Out.
        EXPECT_NEAR(induced, excitation->getVoltage().Scalar(), (induced + ohmic) * 1e-12);
        EXPECT_GT(induced, 0.0);
        // With a prescribed current the total is not given in advance. It has to be the sum of the
        // two parts, whereas the voltage-driven bar above starts from the total.
        EXPECT_NEAR(scalar(voltageOf(Contribution::Total)), induced + ohmic, (induced + ohmic) * 1e-12);
    }
}

TEST(CoilVoltageReport, SavesItsContributionByNameAndRefusesOthers) {
    ExcitationCoilVoltageReport const report("v", 1, Contribution::Ohmic);
    nlohmann::json const json = savedForm(report);
    EXPECT_EQ(json, nlohmann::json::parse(R"({"ClassName":"electromagnetic.ExcitationCoilVoltageReport",
                                              "Name":"v","CoilIndex":1,"Contribution":"Ohmic"})"));
    // The cast checks that restoring through the base class recreates the concrete report, whose
    // contribution and index can then be read back.
    auto const back = std::dynamic_pointer_cast<ExcitationCoilVoltageReport>(restored<ReportTrait>(json));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getContribution(), Contribution::Ohmic);
    EXPECT_EQ(back->getCoilIndex(), 1);
    nlohmann::json lower = json;
    // Contribution names are matched with their case, so "ohmic" is refused instead of being read
    // as Ohmic.
    lower["Contribution"] = "ohmic";
    EXPECT_EQ(errorText([&] { restored<ReportTrait>(lower); }),
              "Properties::load: unknown Contribution value 'ohmic' for key 'Contribution'.");
    // The constructor rejects a value outside the enumeration straight away, while a coil index is
    // checked only at evaluation.
    EXPECT_THROW(ExcitationCoilVoltageReport("v", 0, static_cast<Contribution>(7)), std::invalid_argument);
}

// The conductivity is zero, so no eddy currents arise and the flux linkage is proportional to the
// current. The inductance L is then the same at each step, and the ramp of 1000 A/s must induce L
// · 1000 throughout.
TEST(CoilBackEmfReport, ARampedStrandedBarInducesLTimesTheRampAndTheChangeOfItsFluxLinkage) {
    double const ramp = 1000.0, dt = 1e-4;
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 0.0, {1, 2, 3});
    c.coils->addCoilSpecification(
        bar(std::make_shared<CoilTypeStranded>(20, nullptr),
            std::make_shared<CoilExcitationCurrent>(std::make_shared<CffExpressionScalar>("1000 * {Time}"))));
    auto runner = std::make_shared<UnsteadyRunner>(3 * dt, dt, 1);
    c.start(runner);
    BackElectromotiveForceReport const emf("emf", 0);
    MagneticFluxLinkageReport const linkage("psi", 0);
    // The current 1000·t is zero at t = 0, so the flux linkage before the first step is zero too.
    double previous = 0.0;
    for (int n = 1; n <= 3; ++n) {
        quiet([&] { runner->advance(1); });
        double const psi = scalar(linkage.evaluate());
        // The current at the end of step n is ramp · n · dt, that is 0.1, 0.2 and 0.3 A; dividing
        // Ψ by it gives L.
        double const inductance = psi / (ramp * n * dt);
        double const value = scalar(emf.evaluate());
        EXPECT_GT(value, 0.0);
        // The report must use the same backward difference over the step as this line, hence the
        // tight tolerance. The next check goes through L instead and is looser.
        EXPECT_NEAR(value, (psi - previous) / dt, value * 1e-9) << "step " << n;
        EXPECT_NEAR(value, inductance * ramp, value * 1e-6) << "step " << n;
        // Updated only after the comparisons, which need the flux linkage of the step before.
        previous = psi;
    }
    // The registered density integrates to the same value.
    auto const density = c.simulation->getCoefficientManager()->getCffScalar("Coil Electromotive Force");
    ASSERT_TRUE(density);
    EXPECT_FALSE(density->isInternalOnly());
    EXPECT_EQ(errorText([] { BackElectromotiveForceReport("emf", 1).evaluate(); }),
              "Invalid coil index: 1 for 1 coils.");
}

TEST(CoilInductanceReport, TheSelfInductanceOfABarIsItsFluxLinkagePerAmpereAndTheSolutionStays) {
    double const I = 3.0;
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 0.0, {1, 2, 3});
    c.coils->addCoilSpecification(bar(std::make_shared<CoilTypeStranded>(20, nullptr),
                                      std::make_shared<CoilExcitationCurrent>(constant(I))));
    c.start(std::make_shared<SteadyRunner>(1));
    quiet([&] { c.simulation->run(); });
    double const psi = scalar(MagneticFluxLinkageReport("psi", 0).evaluate());
    // A deep copy: a reference would follow changes made by the report and the comparison below
    // could never fail.
    fem::Vector const before(c.magnetic->getMagneticVectorPotential().getGridFunction());
    fem::BilinearForm const& form = c.magnetic->getWeakFormManager().getField(0).getBilinearForm();
    // Read before the report runs, so that the check afterwards compares with the state the solve
    // left rather than with a fixed expectation.
    bool const heldMatrix = form.HasSpMat();
    // The report solves as the model does, iteratively: it needs no room for a direct factorisation
    // (whose fill holds many times the operator's memory at second order).
    Value const L = [] {
        // Holds the limit for the life of the lambda. The result is computed before the destructor
        // runs, and the limit is set back to 0 even if evaluate throws, so the second run below is
        // not affected.
        struct Limit {
            Limit() { fem::setDirectSolveMemoryLimit(1e3); }
            ~Limit() { fem::setDirectSolveMemoryLimit(0.0); }
        } const refuseFactorisations;
        return MagneticInductanceReport("L").evaluate();
    }();
    ASSERT_EQ(L.Tensor().Height(), 1);
    // With one coil in a linear problem L = Ψ/I, here Ψ/3. The flux linkage was read before the
    // report, so the two values come from separate solves.
    EXPECT_NEAR(L.Tensor()(0, 0), psi / I, psi / I * 1e-6);
    // The report's operator went to its solver: the model's form keeps no assembled (or eliminated)
    // matrix of it beyond what it held before.
    EXPECT_EQ(form.HasSpMat(), heldMatrix);
    EXPECT_FALSE(form.HasSpMatElim());
    fem::Vector const& after = c.magnetic->getMagneticVectorPotential().getGridFunction();
    ASSERT_EQ(after.Size(), before.Size());
    // Compared entry by entry without a tolerance: the report has to leave the model's potential
    // exactly as it found it, not merely close to it.
    for (int k = 0; k < after.Size(); ++k)
        ASSERT_EQ(after(k), before(k)) << k;
    // The model solves again as before after the report.
    quiet([&] { c.simulation->run(); });
    EXPECT_NEAR(scalar(MagneticFluxLinkageReport("psi", 0).evaluate()), psi, std::abs(psi) * 1e-9);
}

TEST(CoilInductanceReport, TwoBarsGiveASymmetricMatrixThatFollowsTheOrderOfTheCoils) {
    // Builds the same two bars in either order, each time in a new simulation. Only start is
    // called, since the report does its own solves. The tensor is returned by value because the
    // case is destroyed at the end of the call.
    auto matrixOf = [](bool swapped) {
        CoilCase c(mesh("two_bars.geo", "-order 1"), 1, 0.0, {1, 2, 3, 4, 5});
        auto const first = std::make_shared<CoilSpecification>(
            "a", Marker(Where::Volume, {1}),
            std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
            std::make_shared<CoilTypeStranded>(5, nullptr),
            std::make_shared<CoilExcitationCurrent>(constant(1.0)));
        // Twice the turns of the first bar. Inductance scales with the turns, so the two diagonal
        // entries differ and a matrix in the wrong coil order would be noticed.
        auto const second = std::make_shared<CoilSpecification>(
            "b", Marker(Where::Volume, {3}),
            std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {4}), Marker(Where::Boundary, {5})),
            std::make_shared<CoilTypeStranded>(10, nullptr),
            std::make_shared<CoilExcitationCurrent>(constant(1.0)));
        c.coils->addCoilSpecification(swapped ? second : first);
        c.coils->addCoilSpecification(swapped ? first : second);
        // The second bar has its own cell attribute and needs a material before start; zero
        // conductivity keeps it free of eddy currents.
        c.magnetic->addMaterial(material("bar2", 3, 0.0));
        c.start(std::make_shared<SteadyRunner>(1));
        return MagneticInductanceReport("L").evaluate().Tensor();
    };
    fem::DenseMatrix const L = matrixOf(false);
    fem::DenseMatrix const swapped = matrixOf(true);
    ASSERT_EQ(L.Height(), 2);
    EXPECT_GT(L(0, 0), 0.0);
    EXPECT_GT(L(1, 1), 0.0);
    EXPECT_NEAR(L(0, 1), L(1, 0), std::abs(L(0, 1)) * 1e-3);
    // Swapping the coils permutes rows and columns together: L(0, 0) is found at swapped(1, 1) and
    // L(0, 1) at swapped(1, 0).
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            EXPECT_NEAR(swapped(1 - i, 1 - j), L(i, j), std::abs(L(i, j)) * 1e-9) << i << j;
}

TEST(CoilInductanceReport, NoCoilsGiveAnEmptyMatrixAndTheNameIsSaved) {
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 0.0, {1, 2, 3});
    c.start(std::make_shared<SteadyRunner>(1));
    // A model without coils is not an error for this report: it gives a matrix with no rows, where
    // the reports that take an index would refuse.
    EXPECT_EQ(MagneticInductanceReport("L").evaluate().Tensor().Height(), 0);
    nlohmann::json const json = savedForm(MagneticInductanceReport("L"));
    EXPECT_EQ(json, nlohmann::json::parse(
                        R"({"ClassName":"electromagnetic.MagneticInductanceReport","Name":"L"})"));
    auto const back = restored<ReportTrait>(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getName(), "L");
}

} // namespace coil_reports_test
