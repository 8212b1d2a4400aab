/*
 * Turns oscillating, rotating and force-driven motions of marked bodies into rigid transforms, one
 * per time step. The oscillation is computed from the time alone, while the rotation and the
 * force-driven translation also advance stored state inside their const `step`, so their steps
 * have to be taken once each and in time order. `pose` gives the accumulated transform from that
 * state, and `setState` puts a stored state back. Constructors check the settings first; those
 * reading properties then restore the state through `setState`, so a saved motion carries on where
 * it stopped.
 */
#include "Models/RigidBodyMotion/Motions.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Base/Types/Value.hpp"
#include "Core/Analysis/ReportManager.hpp"
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostrel::Models::RigidBodyMotion {

namespace {
// These three constants exist for their initialisers, which register each motion class under its
// name at program start.
bool const OSTREL_UNIQUE_NAME(registeredOscillating) =
    Serialization::registerClass<OscillatingMotion>(OscillatingMotion::className);
bool const OSTREL_UNIQUE_NAME(registeredRotating) =
    Serialization::registerClass<RotatingMotion>(RotatingMotion::className);
bool const OSTREL_UNIQUE_NAME(registeredDynamic) =
    Serialization::registerClass<DynamicMotion>(DynamicMotion::className);

constexpr double twoPi = 6.283185307179586;
constexpr double pi = 3.141592653589793;

void requireFinite(std::string_view motion, std::string const& name, std::string_view argument,
                   double value) {
    // Run before the sign checks, because a NaN compares false with 0 and would slip through a
    // test such as `value < 0.0`.
    if (!std::isfinite(value))
        throw std::runtime_error(
            fmt::format("{} '{}': {} must be a finite number, got {}.", motion, name, argument, value));
}

void requireFinite(std::string_view motion, std::string const& name, std::string_view argument,
                   FixedVector const& v) {
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(v(i)))
            throw std::runtime_error(fmt::format("{} '{}': {} must have finite components, got ({}, {}, {}).",
                                                 motion, name, argument, v(0), v(1), v(2)));
}

void requireMarker(std::string_view motion, std::string const& name, Marker const& marker) {
    // Tested before the volume check so that an empty marker gets its own message.
    if (marker.isEmpty())
        throw std::runtime_error(fmt::format("{} '{}': the marker selects nothing.", motion, name));
    Validators::requireVolume(fmt::format("{} '{}': the body", motion, name), marker);
}

/// A damping that feeds energy in instead of taking it out has no physics behind it.
void requireNotNegative(std::string_view motion, std::string const& name, std::string_view argument,
                        double value) {
    if (value < 0.0)
        throw std::runtime_error(
            fmt::format("{} '{}': {} must be at least 0, got {}.", motion, name, argument, value));
}

/// v scaled to unit length, or the zero vector for a zero v. The largest component is divided out
/// first, so that neither huge nor tiny components overflow or underflow in the length.
FixedVector unitOf(FixedVector const& v) {
    double const largest = std::max({std::abs(v(0)), std::abs(v(1)), std::abs(v(2))});
    FixedVector u(0.0, 0.0, 0.0);
    // The zero vector leaves here, before the divisions by `largest` and by the length, which
    // would otherwise turn it into NaN.
    if (!(largest > 0.0)) return u;
    for (int i = 0; i < 3; ++i)
        u(i) = v(i) / largest;
    // For example (3e200, 4e200, 0), whose squares would overflow, arrives here as (0.75, 1, 0)
    // with length 1.25 and leaves as (0.6, 0.8, 0).
    double const length = std::sqrt(u(0) * u(0) + u(1) * u(1) + u(2) * u(2));
    for (int i = 0; i < 3; ++i)
        u(i) /= length;
    return u;
}

// Returns the value that `load` writes into its argument, so that members can be set in an
// initialiser list and arguments passed to a delegated constructor.
template <class T>
T loaded(Properties const& properties, std::string_view key) {
    T value{};
    properties.load(value, key);
    return value;
}

// Used for the stored state, so properties that hold only the settings still load and give a
// motion at its start.
double loadedOr(Properties const& properties, std::string_view key, double fallback) {
    if (!properties.hasKey(key)) return fallback;
    return loaded<double>(properties, key);
}
} // namespace

// The default for motions without a pose of their own: asking for one is an error rather than a
// silent standstill.
RigidTransform MotionTrait::pose(double) const {
    throw std::runtime_error(
        "MotionTrait::pose(t): not implemented for this motion type. Override in the concrete subclass.");
}

// ---- oscillation -----------------------------------------------------------------------------------------

double OscillatingMotion::Waveform::sinusoidal(double A, double f, double phi, double t) {
    // The phase is given in degrees and converted here, whereas `twoPi * f * t` is already in
    // radians.
    return A * std::sin(twoPi * f * t + phi * pi / 180.0);
}

double OscillatingMotion::Waveform::triangular(double A, double f, double phi, double t) {
    // `u` counts periods, so the phase in degrees is divided by 360: 90 degrees is a quarter
    // period and starts the wave at its peak A, as in the sinusoidal profile.
    double u = t * f + phi / 360.0;
    // Keeps only the fraction of the period, for negative values too: -0.25 becomes -0.25 - (-1) =
    // 0.75.
    u = u - std::floor(u);
    if (u < 0.0) u += 1.0;
    // Three straight pieces that meet at the quarters: up from 0 to A, down from A to -A, and back
    // up to 0. With A = 2, u = 0.1 gives 0.8, u = 0.5 gives 4 - 4 = 0 and u = 0.9 gives 7.2 - 8 =
    // -0.8.
    if (u < 0.25) return 4.0 * A * u;
    if (u < 0.75) return 2.0 * A - 4.0 * A * u;
    return 4.0 * A * u - 4.0 * A;
}

OscillatingMotion::OscillatingMotion(std::string const& name_, Marker const& marker_,
                                     FixedVector const& direction_, double amplitude_, double frequency_,
                                     double phase_angle_, double damping_factor_, Profile profile_)
    : MotionTrait(className), name(name_), marker(marker_), direction(direction_), profile(profile_),
      amplitude(amplitude_), frequency(frequency_), phase_angle(phase_angle_),
      damping_factor(damping_factor_) {
    check();
}

OscillatingMotion::OscillatingMotion(Properties const& properties)
    : MotionTrait(className), name(loaded<std::string>(properties, "Name")),
      marker(loaded<Marker>(properties, "Marker")), direction(loaded<FixedVector>(properties, "Direction")),
      amplitude(loaded<double>(properties, "Amplitude")), frequency(loaded<double>(properties, "Frequency")),
      phase_angle(loaded<double>(properties, "PhaseAngle")),
      damping_factor(loaded<double>(properties, "DampingFactor")) {
    // The number is tested before the cast, so `profile` can only become one of the two
    // enumerators that `displacement_scalar` handles.
    int const p = loaded<int>(properties, "Profile");
    if (p != 0 && p != 1)
        throw std::runtime_error(fmt::format(
            "OscillatingMotion '{}': \"Profile\" must be 0 (sinusoidal) or 1 (triangular), got {}.", name,
            p));
    profile = static_cast<Profile>(p);
    check();
}

// Shared by both constructors. A negative frequency passes, since `displacement_scalar` treats it
// as no motion.
void OscillatingMotion::check() const {
    requireMarker("OscillatingMotion", name, marker);
    requireFinite("OscillatingMotion", name, "direction", direction);
    requireFinite("OscillatingMotion", name, "amplitude", amplitude);
    requireFinite("OscillatingMotion", name, "frequency", frequency);
    requireFinite("OscillatingMotion", name, "phase_angle", phase_angle);
    requireFinite("OscillatingMotion", name, "damping_factor", damping_factor);
    requireNotNegative("OscillatingMotion", name, "damping_factor", damping_factor);
}

double OscillatingMotion::displacement_scalar(double t) const {
    // A zero amplitude or a frequency that is not positive means a body at rest, whatever the
    // phase says.
    if (amplitude == 0.0 || !(frequency > 0.0)) return 0.0;
    double w = 0.0;
    if (profile == Profile::Sinusoidal)
        w = Waveform::sinusoidal(amplitude, frequency, phase_angle, t);
    else if (profile == Profile::Triangular)
        w = Waveform::triangular(amplitude, frequency, phase_angle, t);
    // The decay counts from t = 0, not from the first step: a factor of 0.5 leaves exp(-1), about
    // 0.37 of the wave, at t = 2.
    if (damping_factor > 0.0) return w * std::exp(-damping_factor * t);
    return w;
}

RigidTransform OscillatingMotion::step(double t, double dt) const {
    // The difference of two absolute displacements, so the steps add up to the wave without drift,
    // and a start phase causes no jump at the first step. Triangular with A = 2, f = 1, no phase
    // or damping: from t = 0.125 to 0.25 the body goes from 1 to 2, so ds = 1.
    double const ds = displacement_scalar(t + dt) - displacement_scalar(t);
    RigidTransform T;
    for (int i = 0; i < 3; ++i)
        T.translation(i) = ds * direction(i);
    return T;
}

void OscillatingMotion::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("Direction", direction);
    properties.save("Amplitude", amplitude);
    properties.save("Frequency", frequency);
    properties.save("PhaseAngle", phase_angle);
    properties.save("DampingFactor", damping_factor);
    // Stored as the plain number, 0 or 1, that the constructor checks when loading.
    properties.save("Profile", static_cast<int>(profile));
}

// ---- rotation --------------------------------------------------------------------------------------------

RotatingMotion::RotatingMotion(std::string const& name_, Marker const& marker_, FixedVector const& origin_,
                               FixedVector const& axis_, double rotation_rate_)
    : MotionTrait(className), name(name_), marker(marker_), origin(origin_), axis(axis_),
      rotation_rate(rotation_rate_) {
    requireMarker("RotatingMotion", name, marker);
    requireFinite("RotatingMotion", name, "origin", origin);
    requireFinite("RotatingMotion", name, "axis", axis);
    requireFinite("RotatingMotion", name, "rotation_rate", rotation_rate);
    // Has to come before the scaling: `unitOf` returns a zero vector unchanged, and a zero axis
    // gives no rotation matrix.
    if (axis(0) == 0.0 && axis(1) == 0.0 && axis(2) == 0.0)
        throw std::runtime_error("RotatingMotion: rotation axis vector has zero length.");
    axis = unitOf(axis);
}

RotatingMotion::RotatingMotion(Properties const& properties)
    : RotatingMotion(loaded<std::string>(properties, "Name"), loaded<Marker>(properties, "Marker"),
                     loaded<FixedVector>(properties, "Origin"), loaded<FixedVector>(properties, "Axis"),
                     loaded<double>(properties, "RotationRate")) {
    // The delegated constructor has already checked the settings. Without stored values the motion
    // starts at angle 0 and time 0.
    setState({loadedOr(properties, "AngleTurned", 0.0), loadedOr(properties, "ReferenceTime", 0.0)});
}

// Rodrigues' formula for a turn by `theta` radians, right-handed about `k`. `k` must have unit
// length, as it is not scaled here; otherwise the result is no rotation. For k = (0, 0, 1) and a
// quarter turn, R(1, 0) = 1 and the x axis goes to the y axis.
FixedMatrix RotatingMotion::rotation_matrix_axis_angle(FixedVector const& k, double theta) {
    double const c = std::cos(theta), s = std::sin(theta), C = 1.0 - c;
    double const kx = k(0), ky = k(1), kz = k(2);
    FixedMatrix R;
    R(0, 0) = C * kx * kx + c;
    R(0, 1) = C * kx * ky - s * kz;
    R(0, 2) = C * kx * kz + s * ky;
    R(1, 0) = C * ky * kx + s * kz;
    R(1, 1) = C * ky * ky + c;
    R(1, 2) = C * ky * kz - s * kx;
    R(2, 0) = C * kz * kx - s * ky;
    R(2, 1) = C * kz * ky + s * kx;
    R(2, 2) = C * kz * kz + c;
    return R;
}

RigidTransform RotatingMotion::rotationBy(double theta) const {
    RigidTransform T;
    // Returns the default transform exactly, without the rounding that origin - R * origin could
    // bring in.
    if (theta == 0.0) return T;
    T.rotation = rotation_matrix_axis_angle(axis, theta);
    // The translation origin - R * origin keeps the origin in place when the matrix turns about
    // (0, 0, 0). Half a turn about z with origin (1, 0, 0): R * origin is (-1, 0, 0), the
    // translation (2, 0, 0), and the origin lands on -1 + 2 = 1 again.
    FixedVector const Ro = dot(T.rotation, origin);
    for (int i = 0; i < 3; ++i)
        T.translation(i) = origin(i) - Ro(i);
    return T;
}

RigidTransform RotatingMotion::step(double t, double dt) const {
    double const omega = angular_speed();
    RigidTransform T;
    // With no turn the default transform is returned, but the two lines below still run, so the
    // reference time keeps up with the simulation.
    if (dt != 0.0 && omega != 0.0) T = rotationBy(dt * omega);
    // Every call adds its angle, including a second one for the same `t`. The angle and the
    // reference time must change together, because `pose` extrapolates from the pair.
    angle_turned += omega * dt;
    reference_time = t + dt;
    return T;
}

RigidTransform RotatingMotion::pose(double t) const {
    // Only the time since `reference_time` is taken at the present speed; the turn before it stays
    // as accumulated. With 1.0 rad turned at time 2 and a speed of 0.5, pose(4) turns by 1.0 + 0.5
    // * 2 = 2.0 rad.
    return rotationBy(angle_turned + angular_speed() * (t - reference_time));
}

void RotatingMotion::set_rotation_rate(double rate) {
    // Checked before the assignment, so a refused rate leaves the old one in force.
    requireFinite("RotatingMotion", name, "rotation_rate", rate);
    rotation_rate = rate;
}

void RotatingMotion::setState(std::vector<double> const& state) {
    // The order is angle turned, then reference time. A bad state throws before either member is
    // changed.
    if (state.size() != 2 || !std::isfinite(state[0]) || !std::isfinite(state[1]))
        throw std::runtime_error(fmt::format("RotatingMotion '{}': a state is two finite numbers.", name));
    angle_turned = state[0];
    reference_time = state[1];
}

void RotatingMotion::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("Origin", origin);
    // This is the axis already scaled to unit length, not necessarily the vector first given.
    properties.save("Axis", axis);
    properties.save("RotationRate", rotation_rate);
    properties.save("AngleTurned", angle_turned);
    properties.save("ReferenceTime", reference_time);
}

// ---- force-driven translation ----------------------------------------------------------------------------

DynamicMotion::DynamicMotion(std::string const& name_, Marker const& marker_, FixedVector const& direction_,
                             double mass_, std::string force_report_name_, double gravity_,
                             double initial_velocity, double damping_, int freeze_steps_)
    : MotionTrait(className), name(name_), marker(marker_), direction(direction_), mass(mass_),
      force_report_name(std::move(force_report_name_)), gravity(gravity_), damping(damping_),
      freeze_steps(freeze_steps_), initial_velocity(initial_velocity), velocity(initial_velocity) {
    // Checked here because `check` does not cover it; the velocity starts from the same value.
    requireFinite("DynamicMotion", name, "initial_velocity", initial_velocity);
    check();
    // Scaled only after `check` has refused a zero or non-finite direction. The unit length
    // matters in `step`, which uses the direction both to project the force and to place the
    // displacement.
    direction = unitOf(direction);
}

DynamicMotion::DynamicMotion(Properties const& properties)
    : DynamicMotion(loaded<std::string>(properties, "Name"), loaded<Marker>(properties, "Marker"),
                    loaded<FixedVector>(properties, "Direction"), loaded<double>(properties, "Mass"),
                    loaded<std::string>(properties, "ForceReportName"), loaded<double>(properties, "Gravity"),
                    loaded<double>(properties, "InitialVelocity"), loaded<double>(properties, "Damping"),
                    loaded<int>(properties, "FreezeSteps")) {
    // NaN stands for "no step taken yet". A missing or null "LastTime" keeps it.
    double lastTime = std::numeric_limits<double>::quiet_NaN();
    if (properties.hasKey("LastTime") && !properties.getJson().at("LastTime").is_null())
        lastTime = loaded<double>(properties, "LastTime");
    // Held as a double because a state is a vector of doubles, which represents every int exactly.
    double const steps = properties.hasKey("StepCount") ? loaded<int>(properties, "StepCount") : 0;
    setState({loadedOr(properties, "Velocity", initial_velocity), loadedOr(properties, "Displacement", 0.0),
              lastTime, steps});
}

void DynamicMotion::check() const {
    requireMarker("DynamicMotion", name, marker);
    requireFinite("DynamicMotion", name, "direction", direction);
    requireFinite("DynamicMotion", name, "mass", mass);
    requireFinite("DynamicMotion", name, "gravity", gravity);
    requireFinite("DynamicMotion", name, "damping", damping);
    requireNotNegative("DynamicMotion", name, "damping", damping);
    // `step` divides by the mass, so zero is refused as well as negative values.
    if (!(mass > 0.0)) throw std::runtime_error("DynamicMotion: mass must be positive.");
    if (direction(0) == 0.0 && direction(1) == 0.0 && direction(2) == 0.0)
        throw std::runtime_error("DynamicMotion: direction must be a non-zero vector.");
}

RigidTransform DynamicMotion::step(double t, double dt) const {
    // A repeated call for the same time moves nothing and leaves the state alone, so the force is
    // not integrated twice. Before the first step `last_time` is NaN, which equals no time, and
    // the step goes ahead.
    if (t == last_time) return {};
    int const k = step_count;
    // The first `freeze_steps` steps hold the body still without evaluating the report; the
    // velocity keeps its value for the first moving step. Zero or a negative number freezes
    // nothing.
    if (k < freeze_steps) {
        Logger::log(Verbosity::DEBUG, "DynamicMotion '{}': freezing step {} of {}.", name, k + 1,
                    freeze_steps);
        // Frozen steps are recorded too: otherwise the count would never reach the end of the
        // freeze.
        last_time = t;
        step_count = k + 1;
        return {};
    }
    Value const value =
        Simulation::current("DynamicMotion").getReportManager()->getReport(force_report_name)->evaluate();
    FixedVector const& F = value.Vector();
    // Only the component along the unit direction drives the body: a force (3, 0, 4) with
    // direction (0, 0, 1) counts as 4.
    double const along = F(0) * direction(0) + F(1) * direction(1) + F(2) * direction(2);
    // Tested before any member is written, so after this exception the velocity, displacement and
    // count are those of the previous step.
    if (!std::isfinite(along))
        throw std::runtime_error(
            fmt::format("DynamicMotion '{}': the report \"{}\" gave a non-finite force ({}, {}, {}).", name,
                        force_report_name, F(0), F(1), F(2)));
    // Gravity is subtracted, so a positive value acts against the direction, and damping opposes
    // the velocity at the start of the step. With a force of 10 along the direction, mass 2,
    // gravity 1, damping 4 and velocity 0.5: a = 5 - 1 - 2 * 0.5 = 3.
    double const a = along / mass - gravity - (damping / mass) * velocity;
    double const v = velocity + a * dt;
    // Semi-implicit Euler: the displacement uses the new velocity, not the old one. Continuing
    // with dt = 0.1, v = 0.5 + 0.3 = 0.8 and ds = 0.08.
    double const ds = dt * v;
    velocity = v;
    displacement += ds;
    last_time = t;
    step_count = k + 1;
    Logger::log(Verbosity::DEBUG,
                "DynamicMotion '{}': F_along={:.6e} N, a={:.6e} m/s^2, v={:.6e} m/s, s={:.6e} m.", name,
                along, a, velocity, displacement);
    RigidTransform T;
    for (int i = 0; i < 3; ++i)
        T.translation(i) = ds * direction(i);
    return T;
}

// The time is ignored: a force-driven path is known only up to the last step taken, so this is the
// total displacement so far.
RigidTransform DynamicMotion::pose(double) const {
    RigidTransform T;
    for (int i = 0; i < 3; ++i)
        T.translation(i) = displacement * direction(i);
    return T;
}

// The order has to match `setState`: velocity, displacement, last time, step count.
std::vector<double> DynamicMotion::getState() const {
    return {velocity, displacement, last_time, static_cast<double>(step_count)};
}

// The state before any step, whatever the motion has done since; giving it to `setState` starts
// the motion again, freeze steps included.
std::vector<double> DynamicMotion::getInitialState() const {
    return {initial_velocity, 0.0, std::numeric_limits<double>::quiet_NaN(), 0.0};
}

void DynamicMotion::setState(std::vector<double> const& state) {
    // NaN is allowed for the last time alone, as the mark of a motion that has not stepped, while
    // an infinite time is refused. The count must be whole and fit an int, or the cast below would
    // lose or corrupt it. The members are written only after the whole test has passed.
    if (state.size() != 4 || !std::isfinite(state[0]) || !std::isfinite(state[1]) ||
        !std::isfinite(state[3]) || state[3] < 0.0 || state[3] != std::trunc(state[3]) ||
        state[3] > std::numeric_limits<int>::max() || std::isinf(state[2]))
        throw std::runtime_error(fmt::format(
            "DynamicMotion '{}': a state is a finite velocity and displacement, a last time (NaN before the "
            "first step) and a whole step count.",
            name));
    velocity = state[0];
    displacement = state[1];
    last_time = state[2];
    step_count = static_cast<int>(state[3]);
}

void DynamicMotion::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("Direction", direction);
    properties.save("Mass", mass);
    properties.save("ForceReportName", force_report_name);
    properties.save("Gravity", gravity);
    properties.save("Damping", damping);
    properties.save("FreezeSteps", freeze_steps);
    // Saved besides the current velocity, because `getInitialState` still needs it after a
    // restart.
    properties.save("InitialVelocity", initial_velocity);
    properties.save("Velocity", velocity);
    properties.save("Displacement", displacement);
    properties.save("StepCount", step_count);
    // JSON has no NaN, so "no step yet" is written as null, which the constructor turns back into
    // NaN.
    if (std::isnan(last_time))
        properties.save("LastTime", nlohmann::json(nullptr));
    else
        properties.save("LastTime", last_time);
}

} // namespace ostrel::Models::RigidBodyMotion
