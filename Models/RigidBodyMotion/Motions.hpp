#pragma once
// How one rigid body, given by a volume marker, moves in time. The rigid-body motion model asks each
// motion once per time step for the increment of that step (`step`), the body-frame vector asks for the
// placement at a time relative to time 0 (`pose`). Three motions:
//   OscillatingMotion  s(t)·direction, s = A·sin(2π f t + φ) or a triangular wave of the same period,
//                      times e^(−λ t) when damped;
//   RotatingMotion     rotation about the axis through `origin` at `rotation_rate` revolutions per second;
//   DynamicMotion      one translational degree of freedom along d̂ driven by a report's force:
//                      m·a = F·d̂ − m·g − c·v, integrated by semi-implicit Euler (v += a·Δt, s += v·Δt).
// Motions that carry state (the angle turned and the dynamic variables) hand it out and take it back, so
// that the model can undo a step that failed and restart a run from the initial state.
#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Core/Mesh/MarkerTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Models/RigidBodyMotion/RigidTransform.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::Models::RigidBodyMotion {

class MotionTrait : public MarkerTrait, public SerializableObject, public SerializationTrait {
public:
    explicit MotionTrait(std::string_view className) : SerializableObject(className) {}
    ~MotionTrait() override = default;

    /// The displacement of the body from t to t + dt.
    virtual RigidTransform step(double t, double dt) const = 0;
    /// The body's placement at t relative to its placement at time 0.
    virtual RigidTransform pose(double t) const;
    virtual std::string_view getName() const = 0;

    /// The displacement from the body's placement at time 0 to the one its state (or, for a prescribed
    /// motion, the time t) describes: how far a restored motion has carried its body.
    virtual RigidTransform placement(double t) const { return pose(t); }
    /// What `step` changes, as numbers (empty for a motion without state).
    virtual std::vector<double> getState() const { return {}; }
    /// Takes back a state returned by getState of the same motion.
    virtual void setState(std::vector<double> const&) {}
    /// The state of a motion that has not stepped yet.
    virtual std::vector<double> getInitialState() const { return {}; }

    /// Saved documents only: nothing to do.
    void load(Properties const&) override {}
};

class OscillatingMotion : public MotionTrait {
public:
    static constexpr std::string_view className = "RigidBodyMotion.OscillatingMotion";
    enum class Profile : std::uint8_t { Sinusoidal = 0, Triangular = 1 };

    /// The waveforms without the checks on A and f and without damping (φ in degrees).
    struct Waveform {
        static double sinusoidal(double A, double f, double phi, double t);
        static double triangular(double A, double f, double phi, double t);
    };

    /// The direction is kept as given: its length scales the displacement. Non-finite numbers are
    /// refused naming the argument.
    OscillatingMotion(std::string const& name, Marker const& marker, FixedVector const& direction,
                      double amplitude, double frequency, double phase_angle, double damping_factor,
                      Profile profile);
    /// Reads "Name", "Marker", "Direction", "Amplitude", "Frequency", "PhaseAngle", "DampingFactor" and
    /// "Profile", checked like the constructor's arguments.
    explicit OscillatingMotion(Properties const& properties);

    Marker const& getMarker() const override { return marker; }
    std::string_view getName() const override { return name; }
    RigidTransform step(double t, double dt) const override;
    /// The displacement from time 0 to t.
    RigidTransform placement(double t) const override { return step(0.0, t); }
    /// s(t) along the direction: 0 without amplitude or with f ≤ 0.
    double displacement_scalar(double t) const;
    void save(Properties& properties) const override;

    FixedVector const& getDirection() const { return direction; }
    double getAmplitude() const { return amplitude; }
    double getFrequency() const { return frequency; }
    double getPhaseAngle() const { return phase_angle; }
    double getDampingFactor() const { return damping_factor; }
    Profile getProfile() const { return profile; }

private:
    void check() const;

    std::string name;
    Marker marker;
    FixedVector direction;
    Profile profile = Profile::Sinusoidal;
    double amplitude = 0.0;
    double frequency = 0.0;
    double phase_angle = 0.0;
    double damping_factor = 0.0;
};

class RotatingMotion : public MotionTrait {
public:
    static constexpr std::string_view className = "RigidBodyMotion.RotatingMotion";

    /// The axis is normalised; a zero axis and non-finite numbers are refused.
    RotatingMotion(std::string const& name, Marker const& marker, FixedVector const& origin,
                   FixedVector const& axis, double rotation_rate);
    /// Reads "Name", "Marker", "Origin", "Axis", "RotationRate" and the state "AngleTurned" and
    /// "ReferenceTime" (both 0 when absent).
    explicit RotatingMotion(Properties const& properties);

    /// The rotation by θ radians about the unit axis k: c·I + (1 − c)·k·kᵀ + s·[k]×.
    static FixedMatrix rotation_matrix_axis_angle(FixedVector const& k, double theta);

    Marker const& getMarker() const override { return marker; }
    std::string_view getName() const override { return name; }
    /// Rotation by ω·dt about the axis through the origin; the angle turned is accumulated.
    RigidTransform step(double t, double dt) const override;
    /// Rotation by the angle turned up to the last step plus ω·(t − end of that step): the angle the
    /// body has actually turned, also after a change of rate (ω·t for a motion never stepped).
    RigidTransform pose(double t) const override;
    /// Refuses a non-finite rate; later steps and poses use the new rate.
    void set_rotation_rate(double rate);
    /// The rotation by the angle turned so far.
    RigidTransform placement(double) const override { return rotationBy(angle_turned); }
    std::vector<double> getInitialState() const override { return {0.0, 0.0}; }
    double angular_speed() const { return rotation_rate * 6.283185307179586; }
    double getRotationRate() const { return rotation_rate; }
    FixedVector const& getOrigin() const { return origin; }
    FixedVector const& getAxis() const { return axis; }

    /// (angle turned, end time of the last step).
    std::vector<double> getState() const override { return {angle_turned, reference_time}; }
    void setState(std::vector<double> const& state) override;
    void save(Properties& properties) const override;

private:
    RigidTransform rotationBy(double theta) const;

    std::string name;
    Marker marker;
    FixedVector origin;
    FixedVector axis;
    double rotation_rate = 0.0;
    mutable double angle_turned = 0.0;
    mutable double reference_time = 0.0;
};

class DynamicMotion : public MotionTrait {
public:
    static constexpr std::string_view className = "RigidBodyMotion.DynamicMotion";

    /// The direction is normalised; a mass that is not positive, a zero direction and non-finite
    /// numbers are refused.
    DynamicMotion(std::string const& name, Marker const& marker, FixedVector const& direction, double mass,
                  std::string force_report_name, double gravity, double initial_velocity, double damping,
                  int freeze_steps);
    /// Reads the constructor's settings ("InitialVelocity" among them) and the state "Velocity",
    /// "Displacement", "StepCount" and "LastTime" (null before the first step); an absent state is the
    /// initial one.
    explicit DynamicMotion(Properties const& properties);

    Marker const& getMarker() const override { return marker; }
    std::string_view getName() const override { return name; }
    /// Integrates one step with the report's force (identity while frozen and for a t already taken).
    RigidTransform step(double t, double dt) const override;
    /// Translation by the displacement along the direction.
    RigidTransform pose(double t) const override;

    double getVelocity() const { return velocity; }
    double getInitialVelocity() const { return initial_velocity; }
    double getDisplacement() const { return displacement; }
    FixedVector const& getDirection() const { return direction; }
    double getMass() const { return mass; }
    std::string const& getForceReportName() const { return force_report_name; }
    double getGravity() const { return gravity; }
    double getDamping() const { return damping; }
    int getFreezeSteps() const { return freeze_steps; }
    int getStepCount() const { return step_count; }

    /// (velocity, displacement, last time, step count).
    std::vector<double> getState() const override;
    std::vector<double> getInitialState() const override;
    void setState(std::vector<double> const& state) override;
    void save(Properties& properties) const override;

private:
    void check() const;

    std::string name;
    Marker marker;
    FixedVector direction;
    double mass = 0.0;
    std::string force_report_name;
    double gravity = 0.0;
    double damping = 0.0;
    int freeze_steps = 0;
    double initial_velocity = 0.0;
    mutable double velocity = 0.0;
    mutable double displacement = 0.0;
    mutable double last_time = std::numeric_limits<double>::quiet_NaN();
    mutable int step_count = 0;
};

} // namespace ostrel::Models::RigidBodyMotion
