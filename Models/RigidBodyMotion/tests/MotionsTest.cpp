// Motions against closed forms: the oscillation's waveforms, damping and drift-free steps; the rotation's
// quarter turn, axis normalisation, fixed axis points and accumulated pose; the force-driven motion's
// semi-implicit Euler steps against their closed forms, freezing, repeated times and its messages.
#include "Core/Common/tests/LogCapture.hpp"
#include "Models/RigidBodyMotion/tests/MotionTestSupport.hpp"

#include "Core/Common/Logger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using namespace motiontest;

namespace {

// Each test steps its motions directly and compares the returned transforms, so no mesh has to
// carry attribute 1. The marker must still select something, because an empty one is refused at
// construction.
Marker const body = volume({1});
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite = std::numeric_limits<double>::infinity();

// The phase is in degrees and the damping is the rate λ of a factor e^(−λt). With the default unit
// direction the x translation of a step equals the change of the scalar displacement.
OscillatingMotion oscillation(double A, double f, double phase = 0.0, double damping = 0.0,
                              OscillatingMotion::Profile profile = OscillatingMotion::Profile::Sinusoidal,
                              FixedVector const& direction = FixedVector(1, 0, 0)) {
    return OscillatingMotion("osc", body, direction, A, f, phase, damping, profile);
}

/// A simulation with a report "F" of the given value, for the force-driven motion.
struct ForceCase {
    // DynamicMotion receives just the report's name, so a ForceCase must exist before the first
    // step that looks it up, and must stay alive while the motion is stepped.
    explicit ForceCase(Value value) : mesh(meshtest::box(1, 1, 1)) {
        c = std::make_unique<MotionCase>(mesh);
        // The value is captured by copy because the report keeps the function after this
        // constructor has returned.
        c->simulation->getReportManager()->addReport(
            std::make_shared<FixedReport>("F", [value] { return value; }));
    }
    fem::Mesh mesh;
    std::unique_ptr<MotionCase> c;
};

} // namespace

TEST(OscillatingMotion, NoAmplitudeOrNoFrequencyNeverMoves) {
    // The three still cases are zero amplitude, zero frequency and a negative frequency, which
    // counts as no oscillation instead of a wave run backwards.
    for (auto const& [A, f] : {std::pair{0.0, 1.0}, std::pair{0.1, 0.0}, std::pair{0.1, -2.0}})
        for (auto profile :
             {OscillatingMotion::Profile::Sinusoidal, OscillatingMotion::Profile::Triangular}) {
            // The 30° phase matters: with A = 0.1 and f = 0 the bare sine would give a constant
            // 0.1·sin 30° = 0.05, so an exact zero requires these cases to be settled before the
            // waveform is evaluated.
            auto const m = oscillation(A, f, 30.0, 0.0, profile);
            for (double t : {0.0, 0.1, 0.37, 2.0}) {
                EXPECT_EQ(m.displacement_scalar(t), 0.0);
                RigidTransform const T = m.step(t, 0.05);
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(T.translation(i), 0.0);
            }
        }
}

TEST(OscillatingMotion, WaveformsAndDirection) {
    using P = OscillatingMotion::Profile;
    // The direction is not normalised: (0, 0, 2) with A = 0.1 reaches 0.2 in z at a quarter period.
    auto const m = oscillation(0.1, 1.0, 0.0, 0.0, P::Sinusoidal, FixedVector(0, 0, 2));
    // A step returns the displacement at t + dt less that at t, times the direction: (0.1·sin 90°
    // − 0)·2 = 0.2.
    EXPECT_NEAR(m.step(0.0, 0.25).translation(2), 0.2, 1e-15);
    // Phase 90° starts at A for both profiles.
    EXPECT_NEAR(oscillation(0.1, 1.0, 90.0).displacement_scalar(0.0), 0.1, 1e-16);
    EXPECT_EQ(oscillation(0.1, 1.0, 90.0, 0.0, P::Triangular).displacement_scalar(0.0), 0.1);
    // The triangular wave at u = 0.25 and 0.75.
    auto const tri = oscillation(0.1, 2.0, 0.0, 0.0, P::Triangular);
    // At 2 Hz, t = 0.125 is a quarter of a period, u = 0.25, where the wave peaks at A. The next
    // two times give the trough at u = 0.75 and, at u = 0.125, the half-way point 0.05 of the
    // rising flank.
    EXPECT_EQ(tri.displacement_scalar(0.125), 0.1);
    EXPECT_NEAR(tri.displacement_scalar(0.375), -0.1, 1e-16);
    EXPECT_NEAR(tri.displacement_scalar(0.0625), 0.05, 1e-16);
    // Damping λ = 0.5: s(2) = w(2)·e^(−1).
    auto const damped = oscillation(0.1, 0.3, 20.0, 0.5);
    // The phase is converted from degrees before it is added to 2πft. Here w is about −0.0829, and
    // the damped value about −0.0305.
    double const w = 0.1 * std::sin(6.283185307179586 * 0.3 * 2.0 + 20.0 * 3.141592653589793 / 180.0);
    EXPECT_NEAR(damped.displacement_scalar(2.0), w * std::exp(-1.0), 1e-17);
    // The waveform functions are displacement_scalar without damping, bit for bit.
    for (double t : {0.0, 0.013, 0.5, 1.7, 3.14159}) {
        // Exact equality holds only if both paths evaluate the same expression and the undamped
        // case adds no rounding of its own.
        EXPECT_EQ(OscillatingMotion::Waveform::sinusoidal(0.1, 0.3, 20.0, t),
                  oscillation(0.1, 0.3, 20.0).displacement_scalar(t));
        EXPECT_EQ(OscillatingMotion::Waveform::triangular(0.1, 0.3, 20.0, t),
                  oscillation(0.1, 0.3, 20.0, 0.0, P::Triangular).displacement_scalar(t));
    }
}

TEST(OscillatingMotion, StepsSumToTheDisplacementDifference) {
    for (auto profile : {OscillatingMotion::Profile::Sinusoidal, OscillatingMotion::Profile::Triangular}) {
        // This direction has length 1.3, so the sum also shows that the scale of the direction is
        // carried through every step.
        FixedVector const d(0.3, -0.4, 1.2);
        auto const m = oscillation(0.05, 1.7, 33.0, 0.2, profile, d);
        // The times of the steps as a runner makes them: each step runs from t_k to t_(k+1).
        double const t0 = 0.11, dt = 0.0137;
        FixedVector sum(0, 0, 0);
        for (int k = 0; k < 40; ++k) {
            // Both ends are computed from t0 and k, and the step is their difference, so t plus
            // the step lands on the next start to within rounding. The end of one increment then
            // cancels the start of the next, and the sum telescopes.
            double const t = t0 + k * dt, next = t0 + (k + 1) * dt;
            RigidTransform const T = m.step(t, next - t);
            for (int i = 0; i < 3; ++i)
                sum(i) += T.translation(i);
        }
        double const expected = m.displacement_scalar(t0 + 40 * dt) - m.displacement_scalar(t0);
        // The relative bound of 1e-14 leaves room for the rounding of 40 additions; the small
        // absolute term keeps the bound above zero should the expected component vanish.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(sum(i), expected * d(i), 1e-14 * std::abs(expected * d(i)) + 1e-18) << i;
    }
}

TEST(OscillatingMotion, HasNoPose) {
    // An oscillation supplies increments through step, while pose falls through to the trait's
    // default, which throws.
    EXPECT_EQ(
        messageOf([] { oscillation(0.1, 1.0).pose(0.5); }),
        "MotionTrait::pose(t): not implemented for this motion type. Override in the concrete subclass.");
}

TEST(RotatingMotion, QuarterTurnAxisAndFixedPoints) {
    // The axis is given with length 5 and the rate in turns per second: the stored axis must have
    // length 1, and 1 Hz must become 2π rad/s.
    RotatingMotion const m("rot", body, FixedVector(0, 0, 0), FixedVector(0, 0, 5), 1.0);
    EXPECT_EQ(m.getAxis()(2), 1.0);
    EXPECT_EQ(m.angular_speed(), 6.283185307179586);
    // A quarter of a second at 1 Hz is 90°, which by the right-hand rule about +z takes x onto y.
    RigidTransform const T = m.step(0.0, 0.25);
    FixedVector const q = T.apply(FixedVector(1, 0, 0));
    EXPECT_NEAR(q(0), 0.0, 1e-15);
    EXPECT_NEAR(q(1), 1.0, 1e-15);
    EXPECT_NEAR(q(2), 0.0, 1e-15);
    // A point on the axis through o never moves.
    RotatingMotion const off("rot", body, FixedVector(0.3, -0.2, 0), FixedVector(0, 0, 1), 0.7);
    for (double z : {-1.0, 0.0, 2.5}) {
        FixedVector const p = off.step(0.0, 0.31).apply(FixedVector(0.3, -0.2, z));
        EXPECT_NEAR(p(0), 0.3, 1e-15);
        EXPECT_NEAR(p(1), -0.2, 1e-15);
        // Turning about z leaves the third coordinate out of the arithmetic, so z is compared
        // exactly while x and y may carry rounding.
        EXPECT_EQ(p(2), z);
    }
}

TEST(Motions, AxesAndDirectionsOfHugeOrTinyComponentsAreUnitVectors) {
    // Their lengths overflow or underflow when squared; the directions they give do not.
    for (double scale : {1e300, 1e-320}) {
        // 3e300 squared exceeds the range of a double, and 3e-320 squared becomes zero. The tiny
        // components are subnormal with few significant bits, but as whole multiples of one scale
        // they keep the exact ratio 3:4, hence 0.6 and 0.8.
        RotatingMotion const m("rot", body, FixedVector(0, 0, 0), FixedVector(0, 3 * scale, 4 * scale), 1.0);
        EXPECT_NEAR(m.getAxis()(1), 0.6, 1e-15) << scale;
        EXPECT_NEAR(m.getAxis()(2), 0.8, 1e-15) << scale;
        DynamicMotion const d("dyn", body, FixedVector(-4 * scale, 0, 3 * scale), 1.0, "F", 9.81, 0, 0, 1);
        EXPECT_NEAR(d.getDirection()(0), -0.8, 1e-15) << scale;
        EXPECT_NEAR(d.getDirection()(2), 0.6, 1e-15) << scale;
    }
}

TEST(RotatingMotion, ZeroRateOrZeroStepIsTheIdentity) {
    // The skew axis and the offset origin would expose rounding in the matrix or the translation,
    // so a zero angle has to give the identity exactly.
    RotatingMotion const still("rot", body, FixedVector(0.3, 0.1, 0), FixedVector(1, 1, 0), 0.0);
    RotatingMotion const turning("rot", body, FixedVector(0.3, 0.1, 0), FixedVector(1, 1, 0), 2.0);
    for (RigidTransform const& T : {still.step(0.5, 0.1), turning.step(0.5, 0.0)})
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(T.translation(i), 0.0);
            for (int j = 0; j < 3; ++j)
                EXPECT_EQ(T.rotation(i, j), i == j ? 1.0 : 0.0);
        }
}

// The pose is the angle actually turned: after four steps at 1 Hz and a change of rate the pose at the
// end of the last step is the product of the four increments, and it goes on at the new rate.
TEST(RotatingMotion, PoseFollowsTheAngleTurnedAcrossARateChange) {
    RotatingMotion m("rot", body, FixedVector(0.05, 0, 0), FixedVector(0, 0, 1), 1.0);
    // Before any step there is no accumulated angle, and the pose is simply rate times time: 0.1
    // turn at t = 0.1.
    RigidTransform const unstepped = m.pose(0.1);
    RigidTransform const exact = RigidTransform{
        RotatingMotion::rotation_matrix_axis_angle(FixedVector(0, 0, 1), 0.1 * 6.283185307179586),
        FixedVector::Null};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(unstepped.rotation(i, j), exact.rotation(i, j));
    // The product starts from the identity and each new increment is applied after the earlier
    // ones. All of them share one axis, so their order does not affect the result.
    RigidTransform turned;
    double const dt = 0.1;
    for (int k = 0; k < 4; ++k)
        turned = compose(m.step(k * dt, dt), turned);
    // Four steps have turned the body by 0.4 turn. If the pose were recomputed as the new rate
    // times t, it would jump to 3·0.4 = 1.2 turns, so the angle already turned must be stored
    // separately from the rate.
    m.set_rotation_rate(3.0);
    RigidTransform const pose = m.pose(0.4);
    for (auto const& p : {FixedVector(0.1, 0.02, 0.3), FixedVector(-0.07, 0.05, 0)}) {
        FixedVector const a = pose.apply(p), b = turned.apply(p);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(a(i), b(i), 1e-14);
    }
    // Half a step later at the new rate: a further 3 Hz · 0.05 s.
    RigidTransform const later = m.pose(0.45);
    // The expected angle is 0.4 turn from the steps plus 0.15 turn at the new rate, 0.55 turn or
    // 198° in all.
    RigidTransform const extra{
        RotatingMotion::rotation_matrix_axis_angle(FixedVector(0, 0, 1), 4 * dt * 6.283185307179586 +
                                                                             0.05 * 3.0 * 6.283185307179586),
        FixedVector::Null};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(later.rotation(i, j), extra.rotation(i, j), 1e-14);
}

TEST(DynamicMotion, FallsUnderGravityInTheFirstIntegratedStep) {
    ForceCase f(Value(FixedVector(0, 0, 0)));
    // The last argument is the number of frozen steps and the one before it the damping
    // coefficient. Gravity acts against the given direction.
    DynamicMotion const m("x", body, FixedVector(0, 0, 1), 1.0, "F", 9.81, 0.0, 0.0, 0);
    RigidTransform const T = m.step(0.0, 0.01);
    // The velocity is updated first and then moves the body: v = −9.81·0.01 = −0.0981, and v·0.01
    // = −9.81e-4. Moving with the old velocity would give zero, and the exact fall is half as far.
    EXPECT_NEAR(T.translation(2), -9.81e-4, 1e-18);
    EXPECT_NEAR(m.getVelocity(), -0.0981, 1e-16);
}

// F0 = 10 N along d̂, m = 2 kg: s_n = F0·Δt²·n(n+1)/(2m); with one frozen step (n−1)n instead.
TEST(DynamicMotion, ConstantForceFollowsTheClosedFormOfTheScheme) {
    // The force is projected on the normalised direction (0, 0.6, 0.8): 6·0.6 + 8·0.8 = 10 N, an
    // acceleration of 5 m/s² for 2 kg.
    ForceCase f(Value(FixedVector(0, 6, 8)));
    for (int freeze : {0, 1}) {
        DynamicMotion const m("x", body, FixedVector(0, 3, 4), 2.0, "F", 0.0, 0.0, 0.0, freeze);
        double const dt = 0.01;
        for (int n = 0; n < 100; ++n)
            m.step(n * dt, dt);
        // These are 2.525 without freezing and 2.475 with it: the frozen step uses up its time
        // without adding velocity, leaving 99 integrated steps.
        double const expected =
            freeze == 0 ? 10.0 * dt * dt * 100 * 101 / 4.0 : 10.0 * dt * dt * 99 * 100 / 4.0;
        EXPECT_NEAR(m.getDisplacement(), expected, 1e-14) << freeze;
        if (freeze == 0) {
            EXPECT_NEAR(m.getDisplacement(), 2.525, 1e-14);
            EXPECT_LE(std::abs(m.getDisplacement() - 2.5), 0.025 + 1e-14); // a·Δt·t/2 from a·t²/2
        }
        // The pose comes from the accumulated displacement and ignores its time argument, so an
        // arbitrary time gives the same result.
        RigidTransform const P = m.pose(123.0);
        EXPECT_NEAR(P.translation(1), 0.6 * m.getDisplacement(), 1e-15);
        EXPECT_NEAR(P.translation(2), 0.8 * m.getDisplacement(), 1e-15);
    }
}

// m = 1, c = 2, F = 30 N, g = 9.81: v_n = 10.095·(1 − 0.98ⁿ), towards (F − m g)/c; F = m g stays at rest.
TEST(DynamicMotion, DampedMotionTendsToTheTerminalVelocity) {
    ForceCase f(Value(FixedVector(30, 0, 0)));
    // Gravity opposes the direction even along x, so the net force is 30 − 9.81 − 2v. One step
    // gives v ← 0.98·v + 0.2019, whose fixed point is 10.095.
    DynamicMotion const m("x", body, FixedVector(1, 0, 0), 1.0, "F", 9.81, 0.0, 2.0, 0);
    for (int n = 0; n < 1000; ++n)
        m.step(n * 0.01, 0.01);
    EXPECT_NEAR(m.getVelocity(), 10.095 * (1.0 - std::pow(0.98, 1000)), 1e-9);
    EXPECT_NEAR(m.getVelocity(), 10.094999983, 1e-9);
    EXPECT_NEAR(m.getVelocity(), 10.095, 1e-6);
}

TEST(DynamicMotion, ForceBalancingGravityStaysAtRest) {
    // The report's force is the same product, 2·9.81, as the weight, so the two cancel exactly and
    // the results can be compared with zero without a tolerance.
    ForceCase g(Value(FixedVector(0, 0, 2 * 9.81)));
    DynamicMotion const rest("y", body, FixedVector(0, 0, 1), 2.0, "F", 9.81, 0.0, 0.0, 0);
    for (int n = 0; n < 10; ++n)
        rest.step(n * 0.01, 0.01);
    EXPECT_EQ(rest.getVelocity(), 0.0);
    EXPECT_EQ(rest.getDisplacement(), 0.0);
}

TEST(DynamicMotion, FreezingRepeatedTimesAndNegativeFreezeCounts) {
    ForceCase f(Value(FixedVector(0, 0, 0)));
    DynamicMotion const frozen("x", body, FixedVector(0, 0, 1), 1.0, "F", 9.81, 0.0, 0.0, 1);
    std::optional<RigidTransform> first;
    // A frozen step returns no translation but still advances the step count, which is how the
    // freeze comes to an end.
    std::string const log = logcapture::capturedAt(Verbosity::DEBUG, [&] { first = frozen.step(0.0, 0.01); });
    EXPECT_NE(log.find("DynamicMotion 'x': freezing step 1 of 1."), std::string::npos) << log;
    EXPECT_EQ(first->translation(2), 0.0);
    EXPECT_EQ(frozen.getStepCount(), 1);
    // The same t twice integrates once.
    frozen.step(0.01, 0.01);
    double const v = frozen.getVelocity();
    // The repeated call at t = 0.01 must return no further translation, otherwise the body would
    // be moved twice for one step. Velocity and count also stay as the first call left them.
    RigidTransform const again = frozen.step(0.01, 0.01);
    EXPECT_EQ(again.translation(2), 0.0);
    EXPECT_EQ(frozen.getVelocity(), v);
    EXPECT_EQ(frozen.getStepCount(), 2);
    // A negative freeze count acts as 0.
    DynamicMotion const negative("x", body, FixedVector(0, 0, 1), 1.0, "F", 9.81, 0.0, 0.0, -3);
    EXPECT_NEAR(negative.step(0.0, 0.01).translation(2), -9.81e-4, 1e-18);
}

TEST(DynamicMotion, ReportFailuresLeaveTheStateForARetry) {
    // The report "F" gives a scalar, so one motion fails on a missing report and the other on a
    // value of the wrong kind.
    ForceCase f(Value(2.5));
    DynamicMotion const missing("x", body, FixedVector(0, 0, 1), 1.0, "G", 9.81, 0.0, 0.0, 0);
    EXPECT_EQ(messageOf([&] { missing.step(0.0, 0.01); }), "Report named: \"G\" not found");
    DynamicMotion const scalar("x", body, FixedVector(0, 0, 1), 1.0, "F", 9.81, 0.0, 0.0, 0);
    EXPECT_EQ(messageOf([&] { scalar.step(0.0, 0.01); }), "Value is not a vector or represents an error.");
    EXPECT_EQ(scalar.getStepCount(), 0);
    // The report appears: the retry at the same t integrates.
    f.c->simulation->getReportManager()->addReport(
        std::make_shared<FixedReport>("G", [] { return Value(FixedVector(0, 0, 0)); }));
    // The failed call must not have recorded t = 0 as done, or this retry would count as a
    // repeated time and return no motion.
    EXPECT_NEAR(missing.step(0.0, 0.01).translation(2), -9.81e-4, 1e-18);
    EXPECT_EQ(missing.getStepCount(), 1);
}

TEST(Motions, ConstructorsRefuseBadInput) {
    FixedVector const zero(0, 0, 0), z(0, 0, 1);
    struct Case {
        std::function<void()> make;
        std::string message;
    };
    // The case with both a zero direction and zero mass fixes the order of the checks: mass is
    // reported first. A mass of nan gets the finite-number message instead of the positive-mass
    // one.
    std::vector<Case> const cases = {
        {[&] { DynamicMotion("x", body, z, 0.0, "F", 9.81, 0, 0, 1); },
         "DynamicMotion: mass must be positive."},
        {[&] { DynamicMotion("x", body, zero, 0.0, "F", 9.81, 0, 0, 1); },
         "DynamicMotion: mass must be positive."},
        {[&] { DynamicMotion("x", body, z, -1.0, "F", 9.81, 0, 0, 1); },
         "DynamicMotion: mass must be positive."},
        {[&] { DynamicMotion("x", body, zero, 1.0, "F", 9.81, 0, 0, 1); },
         "DynamicMotion: direction must be a non-zero vector."},
        {[&] { RotatingMotion("r", body, zero, zero, 1.0); },
         "RotatingMotion: rotation axis vector has zero length."},
        {[&] { DynamicMotion("x", body, z, notANumber, "F", 9.81, 0, 0, 1); },
         "DynamicMotion 'x': mass must be a finite number, got nan."},
        {[&] { DynamicMotion("x", body, z, 1.0, "F", infinite, 0, 0, 1); },
         "DynamicMotion 'x': gravity must be a finite number, got inf."},
        {[&] { RotatingMotion("r", body, zero, z, notANumber); },
         "RotatingMotion 'r': rotation_rate must be a finite number, got nan."},
        {[&] { RotatingMotion("r", body, FixedVector(0, infinite, 0), z, 1.0); },
         "RotatingMotion 'r': origin must have finite components, got (0, inf, 0)."},
        {[&] {
             OscillatingMotion("o", body, z, 0.1, notANumber, 0, 0, OscillatingMotion::Profile::Sinusoidal);
         },
         "OscillatingMotion 'o': frequency must be a finite number, got nan."},
        {[&] {
             OscillatingMotion("o", body, z, 0.1, 1, -infinite, 0, OscillatingMotion::Profile::Sinusoidal);
         },
         "OscillatingMotion 'o': phase_angle must be a finite number, got -inf."},
        {[&] { OscillatingMotion("o", Marker(), z, 0.1, 1, 0, 0, OscillatingMotion::Profile::Sinusoidal); },
         "OscillatingMotion 'o': the marker selects nothing."},
    };
    // A constructor that accepts its input yields "(no error)", which matches none of the expected
    // messages.
    for (auto const& c : cases)
        EXPECT_EQ(messageOf(c.make), c.message);
    RotatingMotion r("r", body, zero, z, 1.0);
    EXPECT_EQ(messageOf([&] { r.set_rotation_rate(infinite); }),
              "RotatingMotion 'r': rotation_rate must be a finite number, got inf.");
    // The setter checks the new rate before storing it, so a refused value leaves the motion
    // turning at its previous rate.
    EXPECT_EQ(r.getRotationRate(), 1.0);
}
