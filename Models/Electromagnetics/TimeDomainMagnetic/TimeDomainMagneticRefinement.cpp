#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

void TimeDomainMagneticRefinement::setMarkingFraction(double fraction) {
    if (!std::isfinite(fraction) || fraction <= 0.0 || fraction > 1.0)
        throw std::runtime_error("TimeDomainMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].");
    markingFraction = fraction;
}

std::vector<double> TimeDomainMagneticRefinement::computeElementErrorsSquared() const { return {}; }

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
