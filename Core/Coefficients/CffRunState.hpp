#pragma once
// The runners' counters published as scalar coefficient functions: "Time", "Time Step" and "Iteration".
// Each holds one number its runner overwrites; the engines read that number live, so an engine made
// before a step sees the values of the step under way. The engines point into their function, which must
// outlive them.
#include "Core/Coefficients/CffTraits.hpp"

#include <memory>
#include <string_view>

namespace detail {
/// An engine that reads a published value through a pointer, never copying it.
class CffRunStateEngine : public ostrel::ScalarEngine<CffRunStateEngine> {
public:
    explicit CffRunStateEngine(double const* value) : value(value) {}
    double evaluate(fem::ElementTransformation&, fem::IntegrationPoint const&) const { return *value; }

private:
    double const* value; // not owned: the function's published value
};
} // namespace detail

class CffTime : public CffScalarVariableTrait {
public:
    using CffEngine = detail::CffRunStateEngine;

    explicit CffTime(double value) : value(value) {}
    void setValue(double v) { value = v; }

    std::string_view getName() const override { return "Time"; }
    Dimension getDimension() const override;
    FieldSupport getFieldSupport() const override { return FieldSupport::Global; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine>(&value);
    }

private:
    double value;
};

class CffTimeStep : public CffScalarVariableTrait {
public:
    using CffEngine = detail::CffRunStateEngine;

    explicit CffTimeStep(double value) : value(value) {}
    void setValue(double v) { value = v; }

    std::string_view getName() const override { return "Time Step"; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Global; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine>(&value);
    }

private:
    double value;
};

class CffIteration : public CffScalarVariableTrait {
public:
    using CffEngine = detail::CffRunStateEngine;

    explicit CffIteration(unsigned value) : value(static_cast<double>(value)) {}
    void setValue(unsigned v) { value = static_cast<double>(v); }

    std::string_view getName() const override { return "Iteration"; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Global; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine>(&value);
    }

private:
    double value;
};
