#pragma once
// The flux of the Fichera corner benchmark: the exact solution u = r^λ (r the distance from the
// origin) has the gradient ∇u = λ r^(λ−2) x, which this vector function gives at every point. It is
// handed to a script as a vector coefficient function (a prescribed displacement on the faces away
// from the re-entrant corner); nothing registers it.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"

namespace ostrel::Electromagnetics::Electrostatics {

class CffFicheraBoundary : public CffVectorVariableTrait {
public:
    /// λ r^(λ−2) x with three components. At the origin itself, where the power is infinite for
    /// λ < 2, the value is the zero vector (the limit for λ > 1), so that no NaN reaches a form.
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        explicit CffEngine(double lambda) : VectorEngine(3), lambda(lambda) {}
        void evaluate(fem::Vector& value, fem::ElementTransformation& T,
                      fem::IntegrationPoint const& ip) const;

    private:
        CffPosition::CffEngine position;
        double lambda;
    };

    explicit CffFicheraBoundary(double lambda) : lambda(lambda) {}

    std::string_view getName() const override { return "CffFicheraBoundary"; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
        return std::make_shared<CffEngine>(lambda);
    }
    double getLambda() const { return lambda; }

private:
    double lambda;
};

} // namespace ostrel::Electromagnetics::Electrostatics
