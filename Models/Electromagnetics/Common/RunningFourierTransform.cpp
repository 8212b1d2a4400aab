/*
 * Adds one sample to the running phasors in place, so the work of a call grows with frequencies
 * times points and no earlier sample is needed. The length check precedes all changes of state,
 * and the time bookkeeping precedes the early return.
 */
#include "Models/Electromagnetics/Common/RunningFourierTransform.hpp"

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::Common {

// The member frequencies is declared before phasors, so it already holds the moved list when its
// size sets the number of rows.
RunningFourierTransform::RunningFourierTransform(std::vector<double> frequencies_, std::size_t pointCount_)
    : frequencies(std::move(frequencies_)), pointCount(pointCount_),
      phasors(frequencies.size(), std::vector<ComplexFixedVector>(pointCount)) {}

void RunningFourierTransform::accumulate(double t, std::span<FixedVector const> sample) {
    if (sample.size() != pointCount)
        throw std::invalid_argument("RunningFourierTransform: sample has the wrong number of points.");
    double const dt = hasPrevious ? t - previousTime : 0.0;
    hasPrevious = true;
    previousTime = t;
    if (dt > largestInterval) largestInterval = dt;
    // Written as a negation so that a NaN interval returns here too.
    if (!(dt > 0.0)) return;
    constexpr double twoPi = 6.283185307179586;
    for (std::size_t i = 0; i < frequencies.size(); ++i) {
        double const phase = t * (frequencies[i] * twoPi);
        double const re = dt * std::cos(phase);
        // The minus sign gives e^{−iφ}. At f = 1, t = 0.5 and dt = 0.5 the phase is π, so re =
        // −0.5 and im is zero to round-off.
        double const im = -(dt * std::sin(phase));
        auto& row = phasors[i];
        for (std::size_t j = 0; j < pointCount; ++j) {
            FixedVector const& x = sample[j];
            std::complex<double>* p = row[j].GetData();
            for (int m = 0; m < 3; ++m)
                p[m] += std::complex<double>(re * x[m], im * x[m]);
        }
    }
}

} // namespace ostrel::Electromagnetics::Common
