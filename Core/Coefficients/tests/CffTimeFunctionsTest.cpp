/*
 * Checks the functions of time: Gaussian pulse, sinusoid and interpolated table. Their engines
 * read a "Time" scalar through a CoefficientFunctionManager, so the tests register their own
 * clock, set its value and evaluate the same engine again. Further tests compare evaluation from
 * several threads with the plain formula, and check the saved JSON and the messages for bad input.
 * The last one walks a simulation from no runner through a steady to an unsteady one, since
 * getValue and getEngine without a manager work only with the last.
 */
#include "Core/Coefficients/CffRunState.hpp"
#include "Core/Coefficients/CffTimeFunctions.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <thread>

namespace {

// The functions depend on time alone, so a map that collapses to the origin will do.
double cffTimeFunctionsEvalAt(fem::Coefficient const& engine) {
    fem::DenseMatrix A(3, 3);
    A = 0.0;
    fem::Vector b(3);
    b = 0.0;
    AffineTransformation T(A, b);
    fem::IntegrationPoint ip;
    T.SetIntPoint(&ip);
    return const_cast<fem::Coefficient&>(engine).Eval(T, ip);
}

// A manager holding a settable time. Engines made from the manager follow later calls to
// time->setValue, without a simulation.
struct Clock {
    std::shared_ptr<CffTime> time = std::make_shared<CffTime>(0.0);
    CoefficientFunctionManager manager;
    Clock() { manager.registerCff(time); }
};

// Returns the exception's message, or a fixed text if nothing was thrown, so that a missing
// refusal shows up as a readable mismatch.
template <class F>
std::string cffTimeFunctionsErrorOf(F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(CffTimeFunctions, ValuesFollowThePublishedTime) {
    Clock clock;
    struct Sample {
        double t, value, tolerance;
    };
    struct Case {
        char const* what;
        std::shared_ptr<fem::Coefficient const> engine;
        std::vector<Sample> samples;
    };
    // Pulse arguments are amplitude, frequency, width, delay and phase in degrees. With frequency
    // 0 and width 1 only the envelope is left, exp(−1) at t = 1; a phase of 90 makes the cosine
    // vanish at t = 0.5. The sinusoid is a sine: 50 Hz at 0.005 s is a quarter period, so
    // amplitude 2 gives 2. The table interpolates linearly, 1.5 halfway, and holds its end values
    // outside its range.
    Case const cases[] = {
        {"pulse",
         CffGaussianPulse(1, 0, 1, 0, 0).makeEngine(clock.manager),
         {{0, 1, 0}, {1, std::exp(-1.0), 1e-16}}},
        {"pulse phase", CffGaussianPulse(2, 3, 1, 0.5, 90).makeEngine(clock.manager), {{0.5, 0, 1e-15}}},
        {"sinusoid", CffSinusoidal(2, 50, 0).makeEngine(clock.manager), {{0, 0, 0}, {0.005, 2, 1e-15}}},
        {"sinusoid phase", CffSinusoidal(3, 50, 90).makeEngine(clock.manager), {{0, 3, 0}}},
        {"table",
         CffTimeTable({0, 1}, {1, 2}).makeEngine(clock.manager),
         {{-1, 1, 0}, {0.5, 1.5, 0}, {1, 2, 0}, {7, 2, 0}}},
        {"one sample", CffTimeTable({2}, {5}).makeEngine(clock.manager), {{-1, 5, 0}, {2, 5, 0}, {9, 5, 0}}},
    };
    for (auto const& c : cases)
        for (auto const& s : c.samples) {
            // The engines already exist at this point, so the check also shows that time is read
            // at evaluation and not fixed on creation.
            clock.time->setValue(s.t);
            EXPECT_NEAR(cffTimeFunctionsEvalAt(*c.engine), s.value, s.tolerance) << c.what << " at " << s.t;
        }
}

TEST(CffTimeFunctions, PerThreadCachesAgreeWithTheFormula) {
    Clock clock;
    CffGaussianPulse const pulse(1.5, 2e3, 1e-3, 2e-3, 30);
    // Set before makeEngine, so that the engine is created with the thread count the parallel loop
    // will use.
    omp_set_num_threads(4);
    auto const engine = pulse.makeEngine(clock.manager);
    // The repeated 1e-3 evaluates twice at an unchanged time, where a cached value may be reused;
    // the step to 2.5e-3 requires that it be dropped.
    for (double const t : {0.0, 1e-3, 1e-3, 2.5e-3}) {
        clock.time->setValue(t);
        double const expected = CffGaussianPulse::valueAt(pulse.getParameters(), t);
        std::vector<double> values(64);
        // Iterations write to separate elements, so the shared vector needs no lock.
        ostrel::Threads::for_each_chunk(64, [&](int i) { values[i] = cffTimeFunctionsEvalAt(*engine); });
        std::thread([&] {
            values[0] = cffTimeFunctionsEvalAt(*engine);
        }).join(); // may be past the slots: computes uncached
        // Exact equality is intended: cached, parallel and uncached evaluation must give the same
        // bits as valueAt.
        for (double const v : values)
            EXPECT_EQ(v, expected) << t;
    }
}

TEST(CffTimeFunctions, SaveLoadAndRefusals) {
    Properties pulse;
    CffGaussianPulse(1, 2, 3, 4, 5).save(pulse);
    // The arguments 1 to 5 differ, so a swapped pair of keys would be noticed. The JSON library
    // sorts keys by name, which is why Delay comes before Frequency.
    EXPECT_EQ(
        pulse.getJson().dump(),
        R"({"Amplitude":1.0,"ClassName":"CffGaussianPulse","Delay":4.0,"Frequency":2.0,"Phase":5.0,"PulseWidth":3.0})");
    auto const restored =
        std::dynamic_pointer_cast<CffGaussianPulse>(Serialization::create("CffGaussianPulse", pulse));
    ASSERT_TRUE(restored);
    Properties again;
    restored->save(again);
    EXPECT_EQ(again.getJson().dump(), pulse.getJson().dump());

    Properties sinusoid;
    CffSinusoidal(1, 2, 3).save(sinusoid);
    EXPECT_EQ(sinusoid.getJson().dump(),
              R"({"Amplitude":1.0,"ClassName":"CffSinusoidal","Frequency":2.0,"Phase":3.0})");
    sinusoid.getJson().erase("Frequency");
    // Braces are needed: with parentheses the statement would declare a new variable named
    // sinusoid instead of constructing from the document.
    EXPECT_NE(cffTimeFunctionsErrorOf([&] { CffSinusoidal{sinusoid}; }).find("Unknown key \"Frequency\""),
              std::string::npos);

    Properties table;
    CffTimeTable({0, 1, 3}, {1, 2, 0}).save(table);
    EXPECT_EQ(table.getJson().dump(),
              R"({"ClassName":"CffTimeTable","Table":{"X":[0.0,1.0,3.0],"Y":[1.0,2.0,0.0]}})");
    auto const restoredTable =
        std::dynamic_pointer_cast<CffTimeTable>(Serialization::create("CffTimeTable", table));
    ASSERT_TRUE(restoredTable);
    Properties tableAgain;
    restoredTable->save(tableAgain);
    EXPECT_EQ(tableAgain.getJson().dump(), table.getJson().dump());

    struct Case {
        char const* table;
        char const* message;
    };
    // X must increase strictly, so a repeated 1 is refused like a descending pair; equal
    // neighbours would leave an interval of zero width to interpolate over.
    Case const refused[] = {
        {R"({"X": [0, 1, 1], "Y": [1, 2, 3]})", "X values must be strictly increasing."},
        {R"({"X": [1, 0], "Y": [1, 2]})", "X values must be strictly increasing."},
        {R"({"X": [0, 1], "Y": [1]})", "Table::load: x and y must have the same size (got 2 and 1)"},
        {R"({"X": [], "Y": []})", "X and Y must hold at least one sample."},
    };
    for (auto const& c : refused) {
        Properties document(nlohmann::json{{"Table", nlohmann::json::parse(c.table)}});
        EXPECT_EQ(cffTimeFunctionsErrorOf([&] { CffTimeTable{document}; }), c.message) << c.table;
        // A failed load must leave the object as it was, so the new table has to be checked before
        // it replaces the old one. Y is still 5, 6 afterwards.
        CffTimeTable kept({0, 1}, {5, 6});
        EXPECT_EQ(cffTimeFunctionsErrorOf([&] { kept.load(document); }), c.message) << c.table;
        EXPECT_EQ(kept.getTable().getY(), (std::vector<double>{5, 6}));
    }
    EXPECT_EQ(cffTimeFunctionsErrorOf([] {
                  CffTimeTable({0, 0}, {1, 2});
              }),
              "X values must be strictly increasing.");
    // The constructor reports the size mismatch under its own name and without the sizes, unlike
    // load above.
    EXPECT_EQ(cffTimeFunctionsErrorOf([] {
                  CffTimeTable({0, 1}, {1});
              }),
              "Table::Table: x and y must have the same size");
    EXPECT_EQ(cffTimeFunctionsErrorOf([] { CffTimeTable({}, {}); }),
              "X and Y must hold at least one sample.");
}

TEST(CffTimeFunctions, NeedAnUnsteadySimulation) {
    // No simulation has been created in this test yet. getEngine fails on the missing "Time"
    // entry, while getValue names the function that needs an unsteady simulation.
    EXPECT_EQ(cffTimeFunctionsErrorOf([] { CffSinusoidal(1, 1, 0).getEngine(); }),
              "CffScalar: \"Time\" not found in CffManager.");
    EXPECT_EQ(cffTimeFunctionsErrorOf([] { CffSinusoidal(1, 1, 0).getValue(); }),
              "CffSinusoidal requires an unsteady simulation.");

    // Captures what creating the simulation prints, to keep it out of the test output.
    testing::internal::CaptureStdout();
    auto simulation =
        Simulation::New("time functions", std::nullopt, false, Verbosity::INFO, MeshOrdering::NONE);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    testing::internal::GetCapturedStdout();
    struct Case {
        std::function<double()> value;
        char const* message;
    };
    // Each call builds a new function, so the same cases can be run again after the runner
    // changes. Parameters are chosen to give nonzero values at time 0; the sinusoid needs its
    // phase of 90 for that.
    Case const cases[] = {
        {[] { return CffGaussianPulse(1, 0, 1, 0, 0).getValue(); },
         "CffGaussianPulse requires an unsteady simulation."},
        {[] { return CffSinusoidal(1, 1, 90).getValue(); }, "CffSinusoidal requires an unsteady simulation."},
        {[] {
             return CffTimeTable({0, 1}, {3, 4}).getValue();
         },
         "CffTimeTable requires an unsteady simulation."},
    };
    for (auto const& c : cases) {
        try {
            c.value();
            ADD_FAILURE() << c.message;
        } catch (ApplicationException const& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(cffTimeFunctionsErrorOf([] { CffTimeTable({0}, {1}).getEngine(); }),
              "CffScalar: \"Time\" not found in CffManager.");

    testing::internal::CaptureStdout();
    // Replacing the runner on the same simulation is enough to make time available to both
    // getValue and getEngine.
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 0.1, 1));
    testing::internal::GetCapturedStdout();
    // At time 0 the pulse is at its peak, 1, the sine of 90 degrees is 1, and the table is at its
    // first sample, 3.
    EXPECT_EQ(cases[0].value(), 1.0);
    EXPECT_EQ(cases[1].value(), 1.0);
    EXPECT_EQ(cases[2].value(), 3.0);
    EXPECT_EQ(cffTimeFunctionsEvalAt(*CffTimeTable({0, 1}, {3, 4}).getEngine()), 3.0);
    testing::internal::CaptureStdout();
    // Destroyed explicitly so that anything printed on the way out falls within the capture.
    simulation.reset();
    testing::internal::GetCapturedStdout();
}
