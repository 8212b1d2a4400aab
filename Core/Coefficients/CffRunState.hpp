#pragma once
// The runners' counters published as scalar coefficient functions: "Time", "Time Step" and "Iteration".
// Each holds one number its runner overwrites; the engines read that number live, so an engine made
// before a step sees the values of the step under way. The engines share the number with their function,
// so an engine may outlive it; and a runner that replaces another takes over the functions the first one
// published (publish_run_state), so engines made before the replacement follow the new runner.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace detail {
/// An engine that reads a published value live, never copying it; it shares the value with its function.
class CffRunStateEngine : public ostrel::ScalarEngine<CffRunStateEngine> {
public:
    explicit CffRunStateEngine(std::shared_ptr<double const> value) : value(std::move(value)) {}
    double evaluate(fem::ElementTransformation&, fem::IntegrationPoint const&) const { return *value; }

private:
    std::shared_ptr<double const> value;
};
} // namespace detail

class CffTime : public CffScalarVariableTrait {
public:
    using CffEngine = detail::CffRunStateEngine;

    explicit CffTime(double value) : value(std::make_shared<double>(value)) {}
    void setValue(double v) { *value = v; }
    double getValue() const { return *value; }

    std::string_view getName() const override { return "Time"; }
    Dimension getDimension() const override;
    FieldSupport getFieldSupport() const override { return FieldSupport::Global; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine>(value);
    }

private:
    std::shared_ptr<double> value;
};

class CffTimeStep : public CffScalarVariableTrait {
public:
    using CffEngine = detail::CffRunStateEngine;

    explicit CffTimeStep(double value) : value(std::make_shared<double>(value)) {}
    void setValue(double v) { *value = v; }
    double getValue() const { return *value; }

    std::string_view getName() const override { return "Time Step"; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Global; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine>(value);
    }

private:
    std::shared_ptr<double> value;
};

class CffIteration : public CffScalarVariableTrait {
public:
    using CffEngine = detail::CffRunStateEngine;

    explicit CffIteration(unsigned value) : value(std::make_shared<double>(static_cast<double>(value))) {}
    void setValue(unsigned v) { *value = static_cast<double>(v); }
    double getValue() const { return *value; }

    std::string_view getName() const override { return "Iteration"; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Global; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine>(value);
    }

private:
    std::shared_ptr<double> value;
};

/// Publishes a runner's function `own` in `manager`. When the manager already holds a function of the same
/// class under that name (published by a runner this one replaces), that function takes own's value and
/// becomes the runner's: engines made from it before the replacement then follow the new runner.
template <class F>
void publish_run_state(CoefficientFunctionManager& manager, std::shared_ptr<F>& own) {
    std::string const name(own->getName());
    if (manager.hasCffScalar(name))
        if (auto published = std::dynamic_pointer_cast<F>(manager.getCffScalar(name));
            published && published != own) {
            if constexpr (std::is_same_v<F, CffIteration>)
                published->setValue(static_cast<unsigned>(own->getValue()));
            else
                published->setValue(own->getValue());
            own = std::move(published);
            return;
        }
    manager.registerCff(std::shared_ptr<CffScalarVariableTrait>(own));
}
