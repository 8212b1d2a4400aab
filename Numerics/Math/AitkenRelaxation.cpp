/*
 * Derives a relaxation factor from the change between two successive residuals, keeping the last
 * residual and factor between calls, so factor() belongs once in each iteration and reset() before
 * a new sequence.
 */
#include "Numerics/Math/AitkenRelaxation.hpp"

#include <cmath>

namespace ostrel::System {

AitkenRelaxation::AitkenRelaxation(const Bounds& bounds) : bounds_(bounds) {
    FEM_VERIFY(bounds.lower <= bounds.upper,
               "AitkenRelaxation: lower bound " << bounds.lower << " above upper bound " << bounds.upper);
}

double AitkenRelaxation::factor(fem::FiniteElementSpace&, const fem::Vector& r) {
    double omega = factor_;
    if (!first_) {
        FEM_VERIFY(r.Size() == previous_.Size(), "AitkenRelaxation: residual of size "
                                                     << r.Size() << " after one of size "
                                                     << previous_.Size());
        fem::Vector delta(r.Size());
        subtract(r, previous_, delta);
        const double d = delta * delta;
        if (d > bounds_.tolerance) {
            // With a factor of 1 and residuals 1 then 0.5, delta is -0.5 and omega is 0.5 / 0.25 =
            // 2.
            omega = -factor_ * (previous_ * delta) / d;
            if (!std::isfinite(omega)) omega = factor_;
            // A factor kept for a small d, or returned on the first call, skips this clamp.
            if (omega < bounds_.lower)
                omega = bounds_.lower;
            else if (omega > bounds_.upper)
                omega = bounds_.upper;
        }
    }
    previous_ = r;
    factor_ = omega;
    first_ = false;
    return omega;
}

void AitkenRelaxation::reset(double x) {
    previous_.SetSize(0);
    factor_ = x;
    first_ = true;
}

} // namespace ostrel::System
