#pragma once
// What a physics model's error estimator answers: a global estimate for the user, a global residual
// indicator, and the squared indicator of every element, which adaptive refinement marks from.
namespace fem {
class Vector;
}

class ErrorEstimatorTrait {
public:
    virtual ~ErrorEstimatorTrait() = default;
    /// The global estimate of the relative error of the solution (dimensionless).
    virtual double computeErrorEstimate() const = 0;
    /// The global residual indicator relative to the solution's norm (dimensionless).
    virtual double computeResidualErrorIndicator() const = 0;
    /// Fills `errors` with the squared indicator of every local element (empty when nothing is
    /// estimated) and returns the squared norm the indicators are relative to.
    virtual double computeElementErrorsSquared(fem::Vector& errors) const = 0;
};
