#pragma once
// The transient magnetic model's adaptive-refinement object, bound to its model: it holds the marking
// fraction f (default 0.3) with which the model marks the elements whose error exceeds f times the largest
// error. The error estimators that fill computeElementErrorsSquared are not part of it yet: it answers
// an empty list, so the model marks nothing.
#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

class TimeDomainMagneticRefinement {
public:
    static constexpr double defaultMarkingFraction = 0.3;

    /// The model must outlive the object (the model owns it).
    explicit TimeDomainMagneticRefinement(TimeDomainMagneticModel const& model) : model(&model) {}

    double getMarkingFraction() const { return markingFraction; }
    /// A fraction outside (0, 1] or not finite is refused with std::invalid_argument naming the value.
    void setMarkingFraction(double fraction);

    /// The squared error of every local element, in element order; empty when nothing is estimated.
    std::vector<double> computeElementErrorsSquared() const;

    TimeDomainMagneticModel const& getModel() const { return *model; }

private:
    TimeDomainMagneticModel const* model; // not owned: the model owns this object
    double markingFraction = defaultMarkingFraction;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
