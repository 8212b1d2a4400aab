#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

void TimeHarmonicMagneticRefinement::setMarkingFraction(double fraction) {
    if (!(fraction > 0.0 && fraction <= 1.0))
        throw std::runtime_error(
            "TimeHarmonicMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].");
    markingFraction = fraction;
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
