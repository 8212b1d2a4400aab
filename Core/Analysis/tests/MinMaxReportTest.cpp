/*
 * Checks that the largest and smallest samples of scalar and vector coefficient functions over
 * marked parts of a box mesh come out exactly, whether searched sequentially or by several
 * threads. The fixture loads the mesh and registers named functions, and its helper builds a
 * report from marker, name and mode and evaluates it. Two tests use a sequential search as the
 * reference for the threaded one, down to which of several equal samples wins. The others cover
 * empty selections, unknown names, unsupported marker locations and saving. The OpenMP thread
 * count outlives a test, so tests that change it put the old value back.
 */
#include "Core/Analysis/MeshAccess.hpp"
#include "Core/Analysis/MinMaxReport.hpp"
#include "Core/Analysis/tests/AnalysisFixture.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <omp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

using namespace analysistest;

namespace {

using Mode = MinMaxReport::Mode;

// Gives each test a 2 x 1 x 1 box and three functions whose extrema can be worked out by hand, so
// expected values are plain numbers rather than results of a second search.
class MinMaxTest : public AnalysisTest {
protected:
    void SetUp() override {
        loadBox(3, true, 2.0, 1.0, 1.0);
        register_functions();
    }
    void register_functions() {
        functions().registerUserCff(
            "linear", std::make_shared<CffExpressionScalar>("{Position}.x + 2*{Position}.y - {Position}.z"));
        functions().registerUserCff("c", std::make_shared<CffConstantScalar>(4.5));
        functions().registerUserCff(
            "v", std::make_shared<CffExpressionVector>("[{Position}.x, -2*{Position}.y, 0]"));
    }
    // Builds a fresh report on each call, so no result can carry over from one evaluation to the
    // next. Lookup and location errors pass through to the caller.
    Value evaluate(Marker marker, std::string const& name, Mode mode) {
        return MinMaxReport("m", std::move(marker), name, mode).evaluate();
    }
};

// A linear field on a box takes its extrema at corners. x + 2y - z gives 2 + 2 - 0 = 4 at (2, 1,
// 0) and 0 + 0 - 1 = -1 at (0, 0, 1). On x = 0 the maximum is 2 at (0, 1, 0); on y = 1 the minimum
// is 0 + 2 - 1 = 1 at (0, 1, 1). The exact comparison holds only if the corners themselves are
// sampled.
TEST_F(MinMaxTest, ExtremaOfLinearFieldsAreTheirVertexValues) {
    Marker const all(Where::Volume, true);
    struct Case {
        Marker marker;
        std::string name;
        Mode mode;
        double expected;
    };
    const Case cases[] = {
        {all, "linear", Mode::Maximum, 4.0},
        {all, "linear", Mode::Minimum, -1.0},
        {all, "c", Mode::Maximum, 4.5},
        {all, "c", Mode::Minimum, 4.5},
        // Boundary x = 0 (attribute 5) and y = 1 (attribute 4).
        {Marker(Where::Boundary, {5}), "linear", Mode::Maximum, 2.0},
        {Marker(Where::Boundary, {4}), "linear", Mode::Minimum, 1.0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name + " over " + to_string(c.marker));
        Value const v = evaluate(c.marker, c.name, c.mode);
        // Fatal on purpose: the scalar is read only from a valid value, and a failure here ends
        // the remaining cases too.
        ASSERT_TRUE(v.isValid());
        EXPECT_EQ(v.Scalar(), c.expected);
    }
}

TEST_F(MinMaxTest, VectorsAreComparedByNormAndReturnedWhole) {
    // v = (x, -2y, 0): largest norm (2, -2, 0) at x = 2, y = 1; smallest (0, 0, 0) at x = y = 0.
    for (Marker const& marker : {Marker(Where::Volume, true), Marker(Where::Boundary, true)}) {
        FixedVector const largest = evaluate(marker, "v", Mode::Maximum).Vector();
        FixedVector const smallest = evaluate(marker, "v", Mode::Minimum).Vector();
        EXPECT_EQ(largest(0), 2.0);
        EXPECT_EQ(largest(1), -2.0);
        EXPECT_EQ(smallest(0), 0.0);
        EXPECT_EQ(smallest(1), 0.0);
    }
}

TEST_F(MinMaxTest, TheParallelAndTheSequentialPathAgreeOnAnyNumberOfThreads) {
    // With 6 elements there are fewer elements than the 8 threads requested below; with 4374 there
    // is plenty to divide.
    for (int n : {1, 9}) { // 6 and 4374 elements
        loadBox(n, true, 2.0, 1.0, 1.0);
        functions().registerUserCff("wave", std::make_shared<CffExpressionScalar>(
                                                "sin(5*{Position}.x)*cos(3*{Position}.y)+{Position}.z"));
        functions().registerUserCff(
            "ring", std::make_shared<CffExpressionVector>(
                        "[cos(4*{Position}.x), sin(4*{Position}.x), 0]")); // norms equal up to rounding
        Marker const all(Where::Volume, true);
        auto const scalar = functions().getCffScalar("wave")->getEngine();
        auto const vector = functions().getCffVector("ring")->getEngine();
        Value const sequentialMax = maximum_value<FixedVector>(all, *vector);
        // The start value must lose to every real sample, hence plus infinity for a minimum. The
        // result is a pair: the compared quantity first, the sample itself second.
        auto const sequentialMin = Extrema_details::extremum_value<double>(
            all, *scalar, std::less<double>{}, std::numeric_limits<double>::infinity());
        int const before = omp_get_max_threads();
        for (int threads : {1, 2, 8}) {
            omp_set_num_threads(threads);
            SCOPED_TRACE(std::to_string(n) + " cells per side, " + std::to_string(threads) + " threads");
            Value const tie = evaluate(all, "ring", Mode::Maximum);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(tie.Vector()(k), sequentialMax.Vector()(k)); // the first of equal norms wins
            EXPECT_EQ(evaluate(all, "wave", Mode::Minimum).Scalar(), sequentialMin.second);
        }
        // Checks before this restore must stay non-fatal: an ASSERT would return early and leave
        // the changed thread count to later tests.
        omp_set_num_threads(before);
    }
}

// Selecting nothing is reported through the returned value, with error status, the function's own
// type and no printed output. An unknown name raises an error instead.
TEST_F(MinMaxTest, NothingToSampleGivesNoValue) {
    std::string out = printed([&] {
        Value const none = evaluate(Marker(Where::Volume, {7}), "linear", Mode::Maximum);
        EXPECT_EQ(none.getStatus(), ValueStatus::Error);
        Value const noVector = evaluate(Marker(Where::Boundary, std::vector<int>{}), "v", Mode::Minimum);
        EXPECT_EQ(noVector.getStatus(), ValueStatus::Error);
        EXPECT_EQ(noVector.getType(), ValueType::Vector);
    });
    // The report is constructed outside errorOf, so an unknown name must not fail until
    // evaluation. Evaluating twice shows that the first failure does not change the second.
    EXPECT_EQ(out, "");
    // An unknown name is an error on every evaluation, never an empty value.
    MinMaxReport const unknown("r", Marker(Where::Volume, true), "linearr", Mode::Minimum);
    for (int i = 0; i < 2; ++i) {
        std::string const error = errorOf([&] { unknown.evaluate(); });
        // rfind with position 0 matches only at the start, so this is a prefix test; whatever
        // follows the closest name is left open.
        EXPECT_EQ(
            error.rfind("MinMaxReport 'r': coefficient function \"linearr\" not found; the closest names "
                        "are \"linear\"",
                        0),
            0u)
            << error;
    }
}

TEST_F(MinMaxTest, AccessorsFollowTheMarkersLocation) {
    auto const volume = MeshAccess::getAccess(Marker(Where::Volume, {2}));
    auto const boundary = MeshAccess::getAccess(Marker(Where::Boundary, {1}));
    // The count is that of the whole mesh although the marker names a single attribute, so code
    // looping over an accessor has to filter by attribute itself. For a boundary marker, indices
    // are boundary element numbers.
    EXPECT_EQ(volume->getNE(), mesh().GetNE());
    EXPECT_EQ(boundary->getNE(), mesh().GetNBE());
    EXPECT_EQ(boundary->getAttribute(3), mesh().GetBdrAttribute(3));
    EXPECT_EQ(boundary->getTransformation(3)->ElementType, fem::ElementTransformation::BDR_ELEMENT);
    for (Where where : {Where::Face, Where::Interface, Where::None}) {
        std::string const expected = "MeshAccess::getAccess: marker location '" +
                                     std::string(to_string(where)) +
                                     "' is not supported (only Volume and Boundary are).";
        EXPECT_EQ(errorOf([&] { MeshAccess::getAccess(Marker(where, false)); }), expected);
        // The report must pass on the accessor's message unchanged, without adding its own name.
        EXPECT_EQ(errorOf([&] { evaluate(Marker(where, false), "linear", Mode::Maximum); }), expected);
    }
}

TEST_F(MinMaxTest, SavedReportsComeBackWithTheirMode) {
    MinMaxReport const report("low", Marker(Where::Volume, true), "linear", Mode::Minimum);
    Properties saved;
    report.save(saved);
    EXPECT_EQ(saved.getJson()["Mode"], "Minimum");
    auto const restored =
        std::dynamic_pointer_cast<MinMaxReport>(Serialization::create("MinMaxReport", saved));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getMode(), Mode::Minimum);
    EXPECT_EQ(restored->evaluate().Scalar(), -1.0);
    // Edits through getJson reach the object the next constructor reads. A missing mode falls back
    // to Maximum, whereas an unknown one is an error that quotes it.
    saved.getJson().erase("Mode");
    EXPECT_EQ(MinMaxReport(saved).getMode(), Mode::Maximum);
    saved.getJson()["Mode"] = "Median";
    EXPECT_NE(errorOf([&] { MinMaxReport{saved}; }).find("'Median'"), std::string::npos);
}

/// Unit vectors along ±x, ±y, ±z by element and point: every sample has the norm 1 exactly, so the largest
/// and the smallest are the very first sample in element order. Elements whose number is a multiple of
/// `slowEvery` (element 0 among them) wait a little, so that the threads finish their blocks out of turn.
class SixDirections : public ostrel::VectorEngine<SixDirections> {
public:
    // The divisor must not be zero, since evaluate takes the element number modulo it.
    explicit SixDirections(int slowEvery) : VectorEngine(3), slowEvery(slowEvery) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        if (T.ElementNo % slowEvery == 0 && ip.index == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        // Neighbouring samples point in different directions, so a wrong winner shows in the
        // components although its norm is also 1. Element 4, point 3 gives d = 7 % 6 = 1, hence
        // (-1, 0, 0).
        int const d = (T.ElementNo + ip.index) % 6;
        // Only one component is written below, so leftovers from an earlier sample have to be
        // cleared first.
        V = 0.0;
        V(d / 2) = d % 2 == 0 ? 1.0 : -1.0;
    }

private:
    int slowEvery;
};

// Whichever thread takes a block and whenever it finishes it, equal samples are settled in element order:
// on 1/2/3/8 threads, with some blocks much slower than others, the extremum is the sequential one.
TEST_F(MinMaxTest, BlocksFinishedOutOfTurnKeepTheFirstOfEqualSamples) {
    loadBox(9, true, 2.0, 1.0, 1.0); // 4374 elements
    Marker const all(Where::Volume, true);
    int const before = omp_get_max_threads();
    // The call hands back the previous setting, which is kept for the restore at the end.
    std::int64_t const work = ostrel::Threads::set_min_work_per_thread(1);
    for (int const slowEvery : {13, 97}) {
        // The divisor exceeds every element number here, so only element 0 waits and the reference
        // run is quick.
        SixDirections const sequential(1 << 30);
        int const order = Extrema_details::sampling_order(sequential);
        // Both comparisons are strict, so an equal sample never replaces an earlier one.
        // std::function gives the two different functors one common type for the list.
        for (auto const& [better, start] :
             {std::pair<std::function<bool(double, double)>, double>{std::greater<double>{}, -1e300},
              {std::less<double>{}, 1e300}}) {
            auto const expected =
                Extrema_details::extremum_value<FixedVector>(all, sequential, better, start);
            for (int const threads : {1, 2, 3, 8}) {
                omp_set_num_threads(threads);
                // The threaded search receives a factory instead of an engine. Element 0, which
                // holds the expected winner, is among the delayed ones, so other blocks can finish
                // before it and must still lose the tie.
                auto const best = Extrema_details::extremum_value_threaded<FixedVector>(
                    mesh(), all, [slowEvery] { return std::make_shared<SixDirections const>(slowEvery); },
                    order, better, start);
                EXPECT_EQ(best.first, 1.0);
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(best.second(k), expected.second(k))
                        << "slow every " << slowEvery << " on " << threads << " component " << k;
            }
        }
    }
    ostrel::Threads::set_min_work_per_thread(work);
    omp_set_num_threads(before);
}

} // namespace
