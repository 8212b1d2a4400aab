#pragma once
// A measured B-H curve as a constitutive law H(B) for every B ≥ 0, and its inverse B(H) for every H ≥ 0.
//
//   B ≤ Bmax:  H(B) = the shape-preserving piecewise cubic Hermite interpolant of the samples;
//   B > Bmax:  H(B) = B·ν(B),  ν(B) = ν0 + b·e^(−c·B),
// with b and c chosen so that value and slope of H join at the last sample Bmax and ν approaches the
// vacuum reluctivity ν0 = 1/μ0 from below. A table whose last slope dH/dB lies below its last secant
// H/B would need c < 0 (a reluctivity that falls without bound and turns negative) and is refused.
// The evaluator is a plain value; once set up, its queries only read it and may run on many threads.
#include <concepts>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "Core/Coefficients/Interpolation.hpp"

namespace ContainerChecks {

template <class C>
concept Container = requires(C const& c) {
    { std::size(c) } -> std::convertible_to<std::size_t>;
    { *std::begin(c) < *std::begin(c) } -> std::convertible_to<bool>;
};

/// Returns when every element is strictly greater than its predecessor (NaN never is).
template <Container C>
void check_strictly_monotonic_increasing(C const& values) {
    if (std::size(values) < 2)
        throw std::runtime_error("Container must have at least two elements for monotonic check.");
    auto previous = std::begin(values);
    for (auto it = std::next(previous); it != std::end(values); previous = it, ++it)
        if (!(*previous < *it))
            throw std::runtime_error("Container is not strictly monotonically increasing.");
}

} // namespace ContainerChecks

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class BHTableEvaluation {
public:
    /// H samples (A/m) first, B samples (T) second; throws when the curve is refused (see setPoints).
    BHTableEvaluation(std::vector<double> H, std::vector<double> B);

    /// Replaces the whole curve. Refuses samples of different length, fewer than two, not finite, not
    /// strictly increasing, a last B below 1e-6, a last slope below the last secant reluctivity, and an
    /// extrapolation that does not join the table in value or slope within 0.01.
    void setPoints(std::vector<double> H, std::vector<double> B);

    /// H(B).
    double getMagneticField(double B) const;
    /// dH/dB; below B = 1e-6 the slope at 1e-6, otherwise capped at ν0. Never below half the smallest secant
    /// ΔH/ΔB of the samples (the end slopes follow their intervals' secants where the shape-preserving
    /// end formula would be flat or of the wrong sign).
    double getDifferentialReluctivity(double B) const;
    /// H(B)/B; below B = 1e-6 the value at 1e-6, otherwise capped at ν0; never below half the smallest
    /// secant.
    double getSecantReluctivity(double B) const;
    /// ∫ H dB from the first B sample to B; below the first sample along the straight line through the
    /// origin and the first sample, so the energy is continuous and defined for every B.
    double getEnergy(double B) const;
    /// B(H), the inverse law, by a bracketed Newton iteration (at most 100 steps); 0 for H ≤ 0, and NaN
    /// and +∞ for themselves. The bracket search is bounded: a field strength it cannot reach throws.
    double getBFromH(double H) const;
    /// B(H)/H; for H ≤ 0 the initial permeability 1/(H(1e-6)/1e-6).
    double getSecantPermeabilityFromH(double H) const;
    /// dB/dH at B(H); for H ≤ 0 the initial permeability.
    double getDifferentialPermeabilityFromH(double H) const;

    /// Half the smallest secant ΔH/ΔB of the samples (with the line from the origin to the first sample).
    double getLeastReluctivity() const { return leastReluctivity; }
    std::vector<double> const& getH() const { return hSamples; }
    std::vector<double> const& getB() const { return bSamples; }

private:
    /// dH/dB of the table (B ≤ Bmax) or of the extrapolation (B > Bmax), not capped.
    double slope(double B) const;
    double initialPermeability() const;

    double Bmax = -1.0;
    double Hmax = -1.0;
    PiecewiseCubicHermiteInterpolatingPolynomial interpolant{{0.0, 1.0}, {0.0, 1.0}};
    double a = 0.0, b = 0.0, c = 0.0;
    double E0 = 0.0;
    double leastReluctivity =
        0.0; // half the smallest secant dH/dB of the samples: the floor of both reluctivities
    std::vector<double> hSamples;
    std::vector<double> bSamples;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
