#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/linalg/operator.hpp"
#include "Numerics/Solvers/ConstraintAmsSolver.hpp"

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
bool const registered =
    Serialization::registerClass<TimeDomainMagneticSolver>(TimeDomainMagneticSolver::className);
} // namespace

AmsPreconditionerCache::AmsPreconditionerCache() = default;
AmsPreconditionerCache::~AmsPreconditionerCache() = default;

void AmsPreconditionerCache::reset() {
    if (constraintSolver) constraintSolver->invalidate();
    preconditioner.reset();
    space = nullptr;
    singular = false;
    constraintSolver.reset();
    constraintSpace = nullptr;
}

TimeDomainMagneticSolver::TimeDomainMagneticSolver() : SerializableObject(className) {}

TimeDomainMagneticSolver::TimeDomainMagneticSolver(Properties const& properties) : SerializableObject(className) {
    properties.load(iterationNumber, "IterationNumber");
    properties.load(relativeTolerance, "RelativeTolerance");
    properties.load(absoluteTolerance, "AbsoluteTolerance");
    properties.load(underrelaxationFactor, "UnderrelaxationFactor");
    properties.load(frozen, "IsFrozen");
    properties.load(preconditionerCaching, "PreconditionerCaching");
    properties.load(highOrderAcceleration, "UseHighOrderAcceleration");
}

TimeDomainMagneticSolver::~TimeDomainMagneticSolver() = default;

void TimeDomainMagneticSolver::setIterationNumber(int iterations) { iterationNumber = iterations; }
void TimeDomainMagneticSolver::setRelativeTolerance(double tolerance) { relativeTolerance = tolerance; }
void TimeDomainMagneticSolver::setAbsoluteTolerance(double tolerance) { absoluteTolerance = tolerance; }
void TimeDomainMagneticSolver::setUnderrelaxationFactor(double factor) { underrelaxationFactor = factor; }

void TimeDomainMagneticSolver::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("IterationNumber", iterationNumber);
    properties.save("RelativeTolerance", relativeTolerance);
    properties.save("AbsoluteTolerance", absoluteTolerance);
    properties.save("UnderrelaxationFactor", underrelaxationFactor);
    properties.save("IsFrozen", frozen);
    properties.save("PreconditionerCaching", preconditionerCaching);
    properties.save("UseHighOrderAcceleration", highOrderAcceleration);
}

std::optional<double> TimeDomainMagneticSolver::solve(WeakFormManager&, FeSpaceHCurl&, GfMagneticVectorPotential&,
                                                      fem::GridFunction const&,
                                                      std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> const&,
                                                      LinearSystemContributions const&) const {
    throw std::logic_error("TimeDomainMagneticSolver::solve: not available yet");
}

std::optional<double> TimeDomainMagneticSolver::solve(WeakFormManager&,
                                                      std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> const&,
                                                      LinearSystemContributions const&) const {
    throw std::logic_error("TimeDomainMagneticSolver::solve: not available yet");
}

std::optional<double> TimeDomainMagneticSolver::solveBlockSystem(WeakFormManager&,
                                                                 LinearSystemContributions const&) const {
    throw std::logic_error("TimeDomainMagneticSolver::solveBlockSystem: not available yet");
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
