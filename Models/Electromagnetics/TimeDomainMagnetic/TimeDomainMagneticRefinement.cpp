#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

void TimeDomainMagneticRefinement::setMarkingFraction(double fraction) {
    if (!std::isfinite(fraction) || fraction <= 0.0 || fraction > 1.0)
        throw std::invalid_argument(fmt::format(
            "TimeDomainMagneticRefinement: marking fraction {} is out of range; expected a number in (0, 1].",
            fraction));
    markingFraction = fraction;
}

std::vector<double> TimeDomainMagneticRefinement::computeElementErrorsSquared() const { return {}; }

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
