#include "Base/Initialization/InitialCondition.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <stdexcept>

namespace ostrel::Base::Initialization {

InitialCondition::InitialCondition(double value) : cff_scalar(std::make_shared<CffConstantScalar>(value)) {}

InitialCondition::InitialCondition(const Properties& properties) {
    load(properties);
}

InitialCondition::~InitialCondition() = default;

void InitialCondition::load(const Properties& properties) {
    std::shared_ptr<CffScalarVariableInputTrait> restored;
    Serialization::restore(properties, restored, "CffScalar");
    cff_scalar = std::move(restored);
}

void InitialCondition::save(Properties& properties) const {
    properties.save("ClassName", std::string("InitialCondition"));
    properties.save("CffScalar", cff_scalar);
}

void InitialCondition::setInitialCondition(const std::shared_ptr<CffScalarVariableInputTrait>& value) {
    cff_scalar = value;
}

void InitialCondition::setConstant(double value) {
    cff_scalar = std::make_shared<CffConstantScalar>(value);
}

void InitialCondition::initialize(const GfVariable& variable) const {
    if (!cff_scalar)
        throw std::runtime_error(
            "InitialCondition::initialize: the initial condition has no function (it was "
            "restored from a null \"CffScalar\"); set one with setInitialCondition or "
            "setConstant.");
    const std::shared_ptr<const fem::Coefficient> engine = cff_scalar->getEngine();
    if (!engine)
        throw std::runtime_error("InitialCondition::initialize: the function '" +
                                 std::string(cff_scalar->getName()) + "' gave no coefficient to project.");
    // The projection only evaluates the coefficient; the variable's values are its own to overwrite.
    auto& values = const_cast<GfVariable&>(variable).getGridFunction();
    values.ProjectCoefficient(const_cast<fem::Coefficient&>(*engine));
}

} // namespace ostrel::Base::Initialization
