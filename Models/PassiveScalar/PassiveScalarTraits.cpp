/*
 * Turns time integration types into text and back, publishes the model's solution as a
 * coefficient, and adapts coefficients for the forms. The two adapters own the engine they wrap,
 * check on construction that it is reentrant, and forward its order.
 */
#include "Models/PassiveScalar/PassiveScalarTraits.hpp"

#include "Models/PassiveScalar/PassiveScalarModel.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ostrel::Models::PassiveScalar {

std::string toString(TimeIntegrationType type) {
    switch (type) {
    case TimeIntegrationType::Explicit:
        return "Explicit";
    case TimeIntegrationType::Implicit:
        return "Implicit";
    }
    // Reached only by a value cast from outside the enumeration; PassiveScalarSolver's constructor
    // relies on this throw.
    throw std::runtime_error("Unknown TimeIntegrationType");
}

TimeIntegrationType timeIntegrationTypeFromString(std::string_view text) {
    // The match is exact and case-sensitive: "explicit" or an empty text throws.
    if (text == "Explicit") return TimeIntegrationType::Explicit;
    if (text == "Implicit") return TimeIntegrationType::Implicit;
    throw std::runtime_error("Unknown TimeIntegrationType");
}

GfPassiveScalar::~GfPassiveScalar() = default;

// Throws std::logic_error before the model is initialised. The base gets a plain pointer to the
// grid function, so owner must share the solution for the pointer to stay valid.
CffPassiveScalar::CffEngine::CffEngine(PassiveScalarModel const& model)
    : FastGridFunctionCoefficient(&model.requirePassiveScalar().getGridFunction(), 1),
      owner(model.shareSolution()) {}

std::shared_ptr<fem::Coefficient const> CffPassiveScalar::getEngine() const {
    // Each engine is bound to the field of this moment; after a re-initialisation, call again to
    // read the new one.
    return std::make_shared<CffEngine const>(model);
}

std::string messagePrefix(std::string_view className, std::string_view name) {
    return fmt::format("{} \"{}\": ", className, name);
}

namespace {

class FittedVelocity : public ostrel::VectorEngine<FittedVelocity>, public ostrel::CoefficientOrderTrait {
public:
    FittedVelocity(std::shared_ptr<fem::VectorCoefficient const> velocity, int dimension)
        : VectorEngine(dimension), velocity(std::move(velocity)) {
        // The parameter of the same name has been moved from, so this-> is needed to reach the
        // member.
        ostrel::require_reentrant(*this->velocity, "PassiveScalar velocity");
    }
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // A local buffer per call keeps concurrent evaluations apart. For example (3, 4, 5) fitted
        // to 2 gives (3, 4), and (3, 4) fitted to 3 gives (3, 4, 0).
        fem::Vector full(velocity->GetVDim());
        const_cast<fem::VectorCoefficient&>(*velocity).Eval(full, T, ip);
        V.SetSize(vdim);
        for (int d = 0; d < vdim; ++d)
            V(d) = d < full.Size() ? full(d) : 0.0;
    }
    int coefficientOrder() const override { return ostrel::coefficientOrderOf(*velocity); }

private:
    std::shared_ptr<fem::VectorCoefficient const> velocity;
};

class ScaledScalar : public ostrel::ScalarEngine<ScaledScalar>, public ostrel::CoefficientOrderTrait {
public:
    ScaledScalar(std::shared_ptr<fem::Coefficient const> c, double factor) : c(std::move(c)), factor(factor) {
        ostrel::require_reentrant(*this->c, "PassiveScalar coefficient");
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // Eval is not const, hence the cast; the constructor's reentrancy check covers shared use.
        // A value of 0.01 with factor -1 gives -0.01.
        return factor * const_cast<fem::Coefficient&>(*c).Eval(T, ip);
    }
    int coefficientOrder() const override { return ostrel::coefficientOrderOf(*c); }

private:
    std::shared_ptr<fem::Coefficient const> c;
    double factor;
};

} // namespace

std::shared_ptr<fem::VectorCoefficient const>
fitVelocity(std::shared_ptr<fem::VectorCoefficient const> velocity, int dimension) {
    if (!velocity) throw std::invalid_argument("PassiveScalar: the velocity engine is null.");
    // A matching engine is returned itself, without a wrapper and so without the reentrancy check
    // made there.
    if (velocity->GetVDim() == dimension) return velocity;
    return std::make_shared<FittedVelocity const>(std::move(velocity), dimension);
}

std::shared_ptr<fem::Coefficient const> scaled(std::shared_ptr<fem::Coefficient const> c, double factor) {
    if (!c) throw std::invalid_argument("PassiveScalar: the coefficient engine is null.");
    return std::make_shared<ScaledScalar const>(std::move(c), factor);
}

} // namespace ostrel::Models::PassiveScalar
