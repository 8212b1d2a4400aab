#pragma once
// A vector coefficient that turns with a moving body: the body-frame vector v (the body's frame at time 0)
// rotated by the rotation of the motion's pose at the current simulation time, R(t)·v. The pose's
// translation never enters. Serves vector material properties of moving bodies, such as the remanence of
// a rotating magnet. Saved with the vector and the motion's name; a restored coefficient finds the motion
// of that name among the rigid-body motion model's motions when its engine is first asked for.
#include "Base/Types/FixedVector.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/RigidBodyMotion/Motions.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace ostrel::Models::RigidBodyMotion {

class CffBodyFrameVector : public CffVectorVariableInputTrait {
public:
    static constexpr std::string_view className = "CffBodyFrameVector";

    /// Evaluates R(t)·v with t from the coefficient function "Time"; reentrant when the motion's pose is.
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        /// Fails when no coefficient function "Time" is registered.
        CffEngine(FixedVector const& body_vector, std::shared_ptr<MotionTrait const> motion);
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        FixedVector body_vector;
        std::shared_ptr<MotionTrait const> motion;
        std::shared_ptr<fem::Coefficient const> time;
    };

    /// Non-finite components are refused.
    CffBodyFrameVector(FixedVector const& body_vector, std::shared_ptr<MotionTrait const> motion);
    /// Reads "BodyVector" ((0, 0, 0) when absent) and "Motion" (the motion's name; absent or null: none).
    explicit CffBodyFrameVector(Properties const& properties);

    std::string_view getName() const override { return className; }
    /// A new engine per call; fails without a motion ("CffBodyFrameVector: no motion (...)").
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;
    void load(Properties const&) override {}
    /// "ClassName", "BodyVector", "Motion" (the motion's name, null without one).
    void save(Properties& properties) const override;

    FixedVector const& getBodyVector() const { return body_vector; }
    /// The motion, re-linked by name after a restore; null when there is none.
    std::shared_ptr<MotionTrait const> getMotion() const;

private:
    FixedVector body_vector;
    mutable std::shared_ptr<MotionTrait const> motion;
    std::string motionName; // the saved name of a restored coefficient, until it is re-linked
    mutable std::mutex relink;
};

} // namespace ostrel::Models::RigidBodyMotion
