/*
 * Ties a fixed vector to a rigid motion and evaluates the turned vector at the time given by the
 * coefficient function "Time". An object built from a motion holds it from the start, while one
 * built from Properties holds a name, which getMotion looks up under a lock and caches once found.
 * Both getEngine and save go through getMotion, so either can trigger that lookup. An engine
 * copies the vector and shares ownership of the motion, so it does not refer back to the
 * coefficient that made it.
 */
#include "Models/RigidBodyMotion/CffBodyFrameVector.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Models::RigidBodyMotion {

namespace {
// The initialiser is there for its side effect, registering the class under className; the
// variable only holds the result.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<CffBodyFrameVector>(CffBodyFrameVector::className);
}

CffBodyFrameVector::CffEngine::CffEngine(FixedVector const& body_vector_,
                                         std::shared_ptr<MotionTrait const> motion_)
    : VectorEngine(3), body_vector(body_vector_), motion(std::move(motion_)) {
    // The engine of "Time" is fetched once and kept, so evaluate does not go through the
    // simulation again.
    auto const time_function =
        Simulation::current("CffBodyFrameVector").getCoefficientManager()->getCffScalar("Time");
    time = time_function->getEngine();
}

void CffBodyFrameVector::CffEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                             fem::IntegrationPoint const& ip) const {
    // The cast is needed because Eval is called on an engine held as const.
    double const t = const_cast<fem::Coefficient&>(*time).Eval(T, ip);
    RigidTransform const P = motion->pose(t);
    V.SetSize(3);
    // Row i of the rotation times the vector, with nested fused operations to save roundings. A
    // quarter turn about z has the rows (0, -1, 0), (1, 0, 0), (0, 0, 1), so the body vector (1,
    // 0, 0) becomes (0, 1, 0).
    for (int i = 0; i < 3; ++i)
        V(i) = std::fma(P.rotation(i, 0), body_vector(0),
                        std::fma(P.rotation(i, 1), body_vector(1), P.rotation(i, 2) * body_vector(2)));
}

// A null motion is accepted here and reported only by getEngine. As motionName stays empty, no
// later lookup can fill it in.
CffBodyFrameVector::CffBodyFrameVector(FixedVector const& body_vector_,
                                       std::shared_ptr<MotionTrait const> motion_)
    : CffVectorVariableInputTrait(className), body_vector(body_vector_), motion(std::move(motion_)) {
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(body_vector(i)))
            throw std::runtime_error(
                fmt::format("CffBodyFrameVector: body_vector must have finite components, got "
                            "({}, {}, {}).",
                            body_vector(0), body_vector(1), body_vector(2)));
}

CffBodyFrameVector::CffBodyFrameVector(Properties const& properties)
    : CffVectorVariableInputTrait(className) {
    if (properties.hasKey("BodyVector")) properties.load(body_vector, "BodyVector");
    // Null is what save writes when there is no motion. Skipping it leaves motionName empty, so no
    // lookup is tried.
    if (properties.hasKey("Motion") && !properties.getJson().at("Motion").is_null())
        properties.load(motionName, "Motion");
}

std::shared_ptr<MotionTrait const> CffBodyFrameVector::getMotion() const {
    // This const method writes the cached pointer, so concurrent callers must take turns. A failed
    // lookup caches nothing, and the next call tries again; a successful one is final.
    std::lock_guard const lock(relink);
    if (!motion && !motionName.empty() && Simulation::hasInstance()) {
        if (auto const* manager = Simulation::getInstance()->getModelManager())
            if (auto const model = manager->has<RigidBodyMotionModel>(false))
                for (auto const& candidate : model->getMotions())
                    if (candidate->getName() == motionName) {
                        motion = candidate;
                        break;
                    }
    }
    return motion;
}

std::shared_ptr<fem::VectorCoefficient const> CffBodyFrameVector::getEngine() const {
    auto const linked = getMotion();
    if (!linked)
        throw std::runtime_error(fmt::format(
            "CffBodyFrameVector: no motion (restored without one, or motion '{}' not found).", motionName));
    return std::make_shared<CffEngine>(body_vector, linked);
}

void CffBodyFrameVector::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("BodyVector", body_vector);
    // The linked motion's own name comes first. If the link cannot be made, the stored name is
    // written back, so restoring and saving without the model does not lose it.
    auto const linked = getMotion();
    if (linked)
        properties.save("Motion", std::string(linked->getName()));
    else if (!motionName.empty())
        properties.save("Motion", motionName);
    else
        properties.save("Motion", nlohmann::json(nullptr));
}

} // namespace ostrel::Models::RigidBodyMotion
