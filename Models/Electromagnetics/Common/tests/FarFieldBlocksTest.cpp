/*
 * Checks the pieces a far-field sensor is built from, without a mesh: the running Fourier sum, the
 * arithmetic sweeps and their size limits, the angular grid with its pattern, and the surface
 * kernel. The expected values are small enough to work out by hand. Error texts are compared
 * whole, so a change of wording or of the order of checks in the tested code shows up here.
 */
#include "Core/Common/ApplicationException.hpp"
#include "Models/Electromagnetics/Common/AngularGrid.hpp"
#include "Models/Electromagnetics/Common/FarFieldSweep.hpp"
#include "Models/Electromagnetics/Common/RunningFourierTransform.hpp"
#include "Models/Electromagnetics/Common/StrattonChu.hpp"
#include "Numerics/Math/Sequence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace far_field_blocks_test {

using namespace ostrel::Electromagnetics::Common;
using cplx = std::complex<double>;

namespace {

// Compares real and imaginary parts separately, so a phase error is not hidden by a matching
// magnitude. A tolerance of 0 demands equal values, though 0 and −0 still pass.
void expectNear(ComplexFixedVector const& v, ComplexFixedVector const& expected, double tol) {
    for (int m = 0; m < 3; ++m) {
        EXPECT_NEAR(v[m].real(), expected[m].real(), tol) << "component " << m;
        EXPECT_NEAR(v[m].imag(), expected[m].imag(), tol) << "component " << m;
    }
}

TEST(RunningFourierTransform, FirstSampleOnlyRecordsItsTime) {
    RunningFourierTransform rft({1.0, 2.0}, 2);
    std::vector<FixedVector> const sample{FixedVector(1, 2, 3), FixedVector(4, 5, 6)};
    rft.accumulate(0.25, sample);
    EXPECT_TRUE(rft.hasPrevious);
    EXPECT_EQ(rft.previousTime, 0.25);
    EXPECT_EQ(rft.largestInterval, 0.0);
    for (auto const& row : rft.phasors)
        for (auto const& p : row)
            expectNear(p, ComplexFixedVector(), 0.0);
}

// The second sample has dt = 0.5 and phase π, so it adds 0.5 · cos π = −0.5. Its imaginary part is
// −0.5 · sin π, about 1e-16 in floating point rather than exactly 0, hence the small tolerance.
TEST(RunningFourierTransform, TwoSamplesAtOneHertz) {
    RunningFourierTransform rft({1.0}, 1);
    std::vector<FixedVector> const sample{FixedVector(1, 0, 0)};
    rft.accumulate(0.0, sample);
    rft.accumulate(0.5, sample);
    expectNear(rft.phasors[0][0], ComplexFixedVector(-0.5, 0, 0), 1e-15);
    EXPECT_EQ(rft.largestInterval, 0.5);
}

TEST(RunningFourierTransform, ConvergesToTheTransformOfASampledSignal) {
    // x(t) = cos(2π f0 t) over [0, T] with T a whole number of periods: X(f0) = T/2.
    double const f0 = 3.0, T = 2.0;
    // Both rows see the same samples: row 0 is read for the cosine in component 1, row 1 for the
    // constant 1 in component 2, whose sum of intervals is T = 2.
    RunningFourierTransform rft({f0, 0.0}, 1);
    int const n = 20000;
    // The loop includes k = n, since n intervals need n + 1 samples: the first one contributes no
    // interval.
    for (int k = 0; k <= n; ++k) {
        double const t = T * k / n;
        std::vector<FixedVector> const s{FixedVector(0, std::cos(2 * M_PI * f0 * t), 1.0)};
        rft.accumulate(t, s);
    }
    EXPECT_NEAR(rft.phasors[0][0][1].real(), T / 2, 1e-3);
    EXPECT_NEAR(rft.phasors[0][0][1].imag(), 0.0, 1e-3);
    // A frequency of 0 is the plain time integral.
    EXPECT_NEAR(rft.phasors[1][0][2].real(), T, 1e-12);
    // Exact equality holds because sin 0 is 0, so no term adds an imaginary part.
    EXPECT_EQ(rft.phasors[1][0][2].imag(), 0.0);
}

// At frequency 0 the phasor is the plain sum of positive intervals, here 1 and 0.25. These are
// exact in binary, which allows comparison without a tolerance.
TEST(RunningFourierTransform, RepeatedAndEarlierTimesAddNothing) {
    RunningFourierTransform rft({0.0}, 1);
    std::vector<FixedVector> const sample{FixedVector(1, 0, 0)};
    rft.accumulate(1.0, sample);
    rft.accumulate(2.0, sample);
    rft.accumulate(2.0, sample);
    EXPECT_EQ(rft.phasors[0][0][0], cplx(1.0, 0.0));
    // The interval is 0.5 − 2.0 = −1.5: the phasor and the largest interval stay as they were, but
    // the previous time moves back to 0.5.
    rft.accumulate(0.5, sample);
    EXPECT_EQ(rft.phasors[0][0][0], cplx(1.0, 0.0));
    EXPECT_EQ(rft.largestInterval, 1.0);
    EXPECT_EQ(rft.previousTime, 0.5);
    // The interval is 0.75 − 0.5 = 0.25, so the sum rises from 1.0 to 1.25.
    rft.accumulate(0.75, sample); // the interval starts at the earlier time
    EXPECT_EQ(rft.phasors[0][0][0], cplx(1.25, 0.0));
}

TEST(RunningFourierTransform, WrongSampleLengthThrowsAndChangesNothing) {
    RunningFourierTransform rft({1.0}, 2);
    std::vector<FixedVector> const one{FixedVector(1, 0, 0)};
    try {
        rft.accumulate(1.0, one);
        FAIL() << "accepted a sample of the wrong length";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "RunningFourierTransform: sample has the wrong number of points.");
    }
    // Were the time recorded before the length check, the next valid sample would get an interval
    // starting at the rejected one.
    EXPECT_FALSE(rft.hasPrevious);
    EXPECT_EQ(rft.previousTime, 0.0);
}

// The largest interval is updated before the loop over frequencies, so it is tracked even when
// that loop has nothing to do.
TEST(RunningFourierTransform, EmptyFrequencyListOnlyTracksTimes) {
    RunningFourierTransform rft({}, 1);
    std::vector<FixedVector> const sample{FixedVector(1, 0, 0)};
    rft.accumulate(0.0, sample);
    rft.accumulate(3.0, sample);
    EXPECT_TRUE(rft.phasors.empty());
    EXPECT_EQ(rft.largestInterval, 3.0);
}

// The last value may pass the stop: 10 to 20 in steps of 4 expects 22, while 0 to 1 in steps of
// 0.3 ends at 0.9. A step of 0 gives one value when start equals stop and none otherwise.
TEST(Sequence, ArangeCases) {
    struct Case {
        double start, stop, step;
        std::vector<double> expected;
    };
    std::vector<Case> const cases{
        {0, 180, 90, {0, 90, 180}},      {5, 5, 0, {5}}, {1, 2, 0, {}}, {10, 20, 4, {10, 14, 18, 22}},
        {0, 1, 0.3, {0, 0.3, 0.6, 0.9}},
    };
    for (auto const& c : cases) {
        auto const values = Sequence::arange(c.start, c.stop, c.step);
        // The fatal assertion keeps the loop below from indexing past the expected values when the
        // lengths differ.
        ASSERT_EQ(values.size(), c.expected.size()) << c.start << " " << c.stop << " " << c.step;
        for (std::size_t k = 0; k < values.size(); ++k)
            EXPECT_NEAR(values[k], c.expected[k], 1e-12);
    }
}

// Both conditions fail here, as 1 < 3 and the step 1 exceeds 1 − 3 = −2. The printed text fixes
// their order, and the call still returns the start value instead of throwing.
TEST(Sequence, ArangeOfDisorderedArgumentsPrintsAndGoesOn) {
    testing::internal::CaptureStderr();
    auto const values = Sequence::arange(3, 1, 1);
    std::string const printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed,
              "Assertion failed: Stop must be >= start.\nAssertion failed: Step must be <= stop - start.\n");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], 3.0);
}

TEST(Sequence, SweepChecksInOrder) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case {
        double start, stop, step;
        std::string text;
    };
    // Several rows break more than one rule and so pin which is reported first. With −1 and −2 the
    // start is named before the stop; with 1 and −2 the sign of the stop comes before its order
    // relative to the start; with 3, 2, 1 that order comes before the size of the step.
    std::vector<Case> const cases{
        {0, 0, 1, "P 'step' must be <= 'stop' - 'start'."},
        {-1, 2, 1, "P 'start' must be >= 0."},
        {-1, -2, 1, "P 'start' must be >= 0."},
        {1, -2, 1, "P 'stop' must be >= 0."},
        {1, 2, -1, "P 'step' must be >= 0."},
        {3, 2, 1, "P 'stop' must be >= 'start'."},
        {nan, 2, 1, "P 'start' must be a finite number, got nan."},
        {0, inf, 1, "P 'stop' must be a finite number, got inf."},
        {0, 2, nan, "P 'step' must be a finite number, got nan."},
    };
    for (auto const& c : cases) {
        try {
            Sequence::arange_positive_with_message(c.start, c.stop, c.step, "P");
            ADD_FAILURE() << "accepted " << c.start << " " << c.stop << " " << c.step;
        } catch (ApplicationException const& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    EXPECT_EQ(Sequence::arange_positive_with_message(5, 5, 0, "P"), std::vector<double>{5});
    // A step of 0 across a range passes these checks and gives an empty list; the sensor's own
    // sweep refuses it, as the next test shows.
    EXPECT_TRUE(Sequence::arange_positive_with_message(1, 2, 0, "P").empty());
}

// The count is that of the sweep, computed without the sweep; a sensor's sweep larger than its bound is
// refused naming the sensor before anything is allocated, a sweep that gives no value is not.
TEST(Sequence, CountsAndTheSensorBoundsOnThem) {
    struct Case {
        double start, stop, step;
    };
    for (Case const c :
         {Case{0, 0, 0}, Case{0, 1, 0.25}, Case{0, 1, 0.3}, Case{1, 2, 1}, Case{0, 3.14159, 0.01}})
        EXPECT_EQ(Sequence::arange_count(c.start, c.stop, c.step),
                  Sequence::arange(c.start, c.stop, c.step).size())
            << c.start << " " << c.stop << " " << c.step;
    // The count is 1 / 1e-12 + 1. Comparing it with the length of a real sweep, as above, would
    // need 10^12 doubles in memory.
    EXPECT_EQ(Sequence::arange_count(0, 1, 1e-12), 1000000000001u);
    // Runs the call and requires an ApplicationException with exactly the expected text. A call
    // that returns normally is recorded as a failure, and the later checks still run.
    auto refused = [](auto call, std::string const& expected) {
        try {
            call();
            ADD_FAILURE() << "accepted: " << expected;
        } catch (ApplicationException const& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    };
    refused(
        [] { far_field_sweep("Sensor 's'", "polar angle", 0, 1, 1e-12, "P"); },
        "Sensor 's': the polar angle sweep from 0 to 1 in steps of 1e-12 has 1000000000001 values, more than "
        "the 1000000 a sensor evaluates; give a larger step.");
    // Passes the tighter frequency bound explicitly. 1 / 1e-4 + 1 = 10001 values is one more than
    // it allows, whereas the polar sweep above is held to 1000000.
    refused([] { far_field_sweep("Sensor 's'", "frequency", 1, 2, 1e-4, "P", maxFarFieldFrequencies); },
            "Sensor 's': the frequency sweep from 1 to 2 in steps of 0.0001 has 10001 values, more than the "
            "10000 "
            "a sensor evaluates; give a larger step.");
    // The checks of the sweep come first, followed by the sensor and the sweep; a step of 0 across a range
    // (no value at all) is refused, a step of 0 on a single value gives that value.
    refused([] { far_field_sweep("Sensor 's'", "polar angle", -1, 1, 1e-12, "P"); },
            "P 'start' must be >= 0. (Sensor 's': the polar angle sweep from -1 to 1 in steps of 1e-12)");
    refused(
        [] { far_field_sweep("Sensor 's'", "polar angle", 0, 1, 0, "P"); },
        "Sensor 's': the polar angle sweep from 0 to 1 in steps of 0 has a step of 0, which gives no polar "
        "angle; give a positive step, or a stop equal to the start for a single polar angle.");
    EXPECT_EQ(far_field_sweep("Sensor 's'", "polar angle", 0.5, 0.5, 0, "P"), std::vector<double>{0.5});
    // 1 / 2e-6 + 1 = 500001 values, a large sweep that still lies below the bound.
    EXPECT_EQ(far_field_sweep("Sensor 's'", "polar angle", 0, 1, 2e-6, "P").size(), 500001u);
    // 1000 × 1000 is exactly the allowed number of directions, so the bound itself is accepted.
    EXPECT_NO_THROW(require_far_field_size("S", 1, 1000, 1000));
    refused([] { require_far_field_size("S", 1, 1001, 1000); },
            "S: 1001 polar × 1000 azimuthal angles make 1001000 directions, more than the 1000000 a sensor "
            "evaluates; give larger angle steps.");
    // The directions alone are at their limit and pass; it is the product with 11 frequencies that
    // exceeds the separate limit on stored values.
    refused([] { require_far_field_size("S", 11, 1000, 1000); },
            "S: 11 frequencies × 1000000 directions make 11000000 far-field values, more than the 10000000 a "
            "sensor keeps; give larger frequency or angle steps.");
}

TEST(AngularGrid, StorageOrderPatternAndCollect) {
    AngularGrid<ComplexFixedVector> grid({0.0, 1.0}, {0.0, 1.0, 2.0});
    EXPECT_EQ(grid.getValues().size(), 6u);
    grid(1, 0) = ComplexFixedVector(cplx(3, 4), 0, 0);
    // With 2 x values and 3 y values, entry (1, 0) lies at 1 · 3 + 0 = 3: the y index runs fastest
    // in storage.
    EXPECT_EQ(grid.getValues()[3][0], cplx(3, 4));
    grid(0, 2) = ComplexFixedVector(cplx(1, 0), cplx(0, 2), cplx(-2, 0));
    // Copied before the collect so that the comparison has the earlier values.
    AngularGrid<ComplexFixedVector> const before = grid;
    grid.collect(); // one process: unchanged
    for (std::size_t i = 0; i < 6; ++i)
        for (int m = 0; m < 3; ++m)
            EXPECT_EQ(grid.getValues()[i][m], before.getValues()[i][m]);
    AngularGrid<double> const pattern = radiation_pattern(grid);
    EXPECT_EQ(pattern.getX(), grid.getX());
    EXPECT_EQ(pattern.getY(), grid.getY());
    // The pattern is the length of the complex vector: |3 + 4i| = 5 here, and √(1 + 4 + 4) = 3 for
    // the entry (1, 2i, −2) below.
    EXPECT_EQ(pattern(1, 0), 5.0);
    EXPECT_EQ(pattern(0, 2), 3.0);
    EXPECT_EQ(pattern(0, 0), 0.0);
    ComplexFixedVector const infinite(cplx(std::numeric_limits<double>::infinity(), 0), 0, 0);
    // An infinite component has to give an infinite length. A norm that divides by its largest
    // component would compute ∞/∞ and yield NaN instead.
    EXPECT_TRUE(std::isinf(vector_norm(infinite)));
    AngularGrid<double> const doubled = map(pattern, [](double v) { return 2 * v; });
    EXPECT_EQ(doubled(1, 0), 10.0);
}

TEST(StrattonChuIntegrand, CasesOfTheKernel) {
    FixedVector const z(0, 0, 1), origin(0, 0, 0);
    ComplexFixedVector const zero;
    ComplexFixedVector const unitX(1, 0, 0);
    // With k = 4π the factor −ik/4π is −i, and at the origin the exponential is 1, so the first
    // two results can be read off the cross products.
    double const k = 4 * M_PI;
    // z × x = y, times −i, gives −i in the y component.
    expectNear(stratton_chu_integrand(z, origin, unitX, zero, k, 1.0), ComplexFixedVector(0, cplx(0, -1), 0),
               1e-15);
    // z × (z × x) = −x, and the kernel subtracts this term, so the result is −i · (+x). A lost
    // minus sign in either place would flip it.
    expectNear(stratton_chu_integrand(z, origin, zero, unitX, k, 1.0), ComplexFixedVector(cplx(0, -1), 0, 0),
               1e-15);
    // The prefactor is proportional to k, so k = 0 gives zero whatever the traces are.
    expectNear(stratton_chu_integrand(z, origin, unitX, unitX, 0.0, 377.0), zero, 0.0);
    expectNear(stratton_chu_integrand(z, origin, zero, zero, k, 377.0), zero, 0.0);
    // Moving the point by s along r̂ multiplies the result by e^{iks}.
    FixedVector const r(0.6, 0.0, 0.8);
    // The traces are general complex vectors with parts along r as well, so no component drops out
    // by symmetry.
    ComplexFixedVector const a(cplx(0.1, 0.2), cplx(-0.3, 0.5), cplx(0.7, -0.1));
    ComplexFixedVector const b(cplx(-0.4, 0.1), cplx(0.2, 0.2), cplx(0.0, -0.6));
    FixedVector const p0(0.1, -0.2, 0.3);
    double const s = 0.37;
    // The shift is s times r, a unit vector since 0.36 + 0.64 = 1, so the projection of the point
    // on r grows by exactly s.
    FixedVector const p1(0.1 + s * 0.6, -0.2, 0.3 + s * 0.8);
    ComplexFixedVector const f0 = stratton_chu_integrand(r, p0, a, b, 5.0, 2.0);
    ComplexFixedVector const f1 = stratton_chu_integrand(r, p1, a, b, 5.0, 2.0);
    // The expected extra phase is 5 · 0.37 = 1.85 rad. The same factor must apply to all three
    // components, because the phase depends on the position and not on the traces.
    expectNear(f1, std::exp(cplx(0, 5.0 * s)) * f0, 1e-14);
}

} // namespace

} // namespace far_field_blocks_test
