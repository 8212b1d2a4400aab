#include "Models/Electromagnetics/TimeDomainMagnetic/materials/BHTableEvaluation.hpp"

#include "Models/Electromagnetics/Common/MagneticConstants.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
constexpr double vacuumReluctivity = 1.0 / ostrel::Electromagnetics::mu0; // ν0, m/H
constexpr double smallB = 1e-6;              // floor of reluctivity queries, least accepted Bmax
constexpr double probeOffset = 1e-9;         // distance from Bmax of the continuity probes
constexpr double continuityTolerance = 0.01; // absolute, on H and on dH/dB
constexpr double newtonTolerance = 1e-12;    // relative, on H
constexpr int newtonSteps = 100;
constexpr int bracketDoublings = 1100; // 2^1100 overflows a double long before

void require_finite_samples(std::vector<double> const& samples, char const* what) {
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (!std::isfinite(samples[i]))
            throw std::runtime_error(fmt::format(
                "BHTableEvaluation: {} sample {} is {}; every sample must be finite.", what, i, samples[i]));
}

/// The points of a short curve, for a message: "H = [0, 100], B = [0, 1]".
std::string describe_points(std::vector<double> const& H, std::vector<double> const& B) {
    return fmt::format("H = [{}] A/m, B = [{}] T", fmt::join(H, ", "), fmt::join(B, ", "));
}

/// The Part's text for a curve whose values do not increase, followed by the first offending entry.
void require_increasing_samples(std::vector<double> const& samples, char const* what, char const* unit) {
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (!(samples[i - 1] < samples[i]))
            throw std::runtime_error(fmt::format(
                "Container is not strictly monotonically increasing. The B-H curve's {} value {} ({} {}) "
                "does "
                "not exceed value {} ({} {}); the H and the B values must both increase strictly.",
                what, i, samples[i], unit, i - 1, samples[i - 1], unit));
}
} // namespace

BHTableEvaluation::BHTableEvaluation(std::vector<double> H, std::vector<double> B) {
    setPoints(std::move(H), std::move(B));
}

void BHTableEvaluation::setPoints(std::vector<double> H, std::vector<double> B) {
    if (H.size() != B.size())
        throw std::runtime_error(fmt::format(
            "All containers must have the same length. The B-H curve has {} H values and {} B values.",
            H.size(), B.size()));
    if (H.size() < 2)
        throw std::runtime_error(
            fmt::format("All containers must have a minimum size of {}. The B-H curve has "
                        "{} point{} ({}); it needs two at least.",
                        2, H.size(), H.size() == 1 ? "" : "s", describe_points(H, B)));
    // Finite first: a NaN fails every comparison and would read as a decreasing value.
    require_finite_samples(H, "H");
    require_finite_samples(B, "B");
    require_increasing_samples(H, "H", "A/m");
    require_increasing_samples(B, "B", "T");

    // Built aside and taken over only when every check passed: a refused curve leaves this one intact.
    BHTableEvaluation next = *this;
    next.Bmax = B.back();
    if (next.Bmax < smallB)
        throw std::runtime_error("The maximum magnetic flux density must be greater than zero");
    next.interpolant.setPoints(B, H);
    // A coarse table can make the shape-preserving end formula flat (dH/dB = 0 at B = 0 is a reluctivity
    // of 0, an infinite permeability): the ends then leave along their intervals' secants.
    next.interpolant.followEndSecants();
    next.Hmax = H.back();
    // Half the smallest secant ΔH/ΔB of the table (and of the line from the origin to its first sample):
    // no reluctivity of the curve lies below it, so no permeability exceeds twice the steepest the samples
    // show. A convex table may rightly dip below its first secant near B = 0 (a saturating curve starts
    // below it); an interpolant that sags far below it does not follow the data.
    next.leastReluctivity =
        B.front() > 0.0 && H.front() > 0.0 ? H.front() / B.front() : std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i + 1 < H.size(); ++i)
        next.leastReluctivity = std::min(next.leastReluctivity, (H[i + 1] - H[i]) / (B[i + 1] - B[i]));
    next.leastReluctivity *= 0.5;

    double const nu0 = vacuumReluctivity;
    double const s = next.interpolant.evaluateDiff(next.Bmax);
    double const nuS = next.Hmax / next.Bmax;
    if (nuS >= nu0) {
        next.b = 0.0;
        next.c = 0.0;
    } else {
        if (s < nuS)
            throw std::runtime_error(fmt::format(
                "BHTableEvaluation: the last slope dH/dB = {} of the B-H curve lies below its last secant "
                "reluctivity H/B = {}; above the table its reluctivity would fall and turn negative.",
                s, nuS));
        next.c = (1.0 - (s - nu0) / (nuS - nu0)) / next.Bmax;
        next.b = (nuS - nu0) * std::exp(next.c * next.Bmax);
    }
    next.a = nu0;

    double const Hl = next.getMagneticField(next.Bmax - probeOffset);
    double const Hr = next.getMagneticField(next.Bmax + probeOffset);
    if (!(std::abs(Hl - Hr) < continuityTolerance)) {
        // What makes the two pieces part: a last point whose B/H is below μ0 (the vacuum line above the
        // table starts elsewhere), or a last segment so much flatter than μ0 that H leaps within the probes.
        std::string why;
        if (nuS >= nu0)
            why =
                fmt::format(" The B-H curve's last point (H = {} A/m, B = {} T) has B/H = {} H/m, below the "
                            "vacuum permeability μ0 = {} H/m: no material is weaker than vacuum.",
                            next.Hmax, next.Bmax, next.Bmax / next.Hmax, 1.0 / nu0);
        else if (s > nu0)
            why = fmt::format(
                " The B-H curve's last segment (to H = {} A/m, B = {} T) rises with dB/dH = {} H/m, "
                "far below the vacuum permeability μ0 = {} H/m; a measured curve ends at least as "
                "steep as μ0·H.",
                next.Hmax, next.Bmax, 1.0 / s, 1.0 / nu0);
        throw std::runtime_error(fmt::format(
            "Warning: interpolation/ extrapolation mismatch for magnetic field. getMagneticField: {} {}{}",
            Hl, Hr, why));
    }
    double const dl = next.getDifferentialReluctivity(next.Bmax - probeOffset);
    double const dr = next.getDifferentialReluctivity(next.Bmax + probeOffset);
    if (!(std::abs(dl - dr) < continuityTolerance)) {
        std::cout << "getDifferentialReluctivity: " << dl << " " << dr << std::endl;
        throw std::runtime_error(
            "Warning: interpolation/ extrapolation mismatch for differential reluctivity.");
    }
    next.E0 = next.interpolant.integrate(next.Bmax) -
              ExponentialExtrapolation(next.a, next.b, next.c).integrate(next.Bmax);
    next.hSamples = std::move(H);
    next.bSamples = std::move(B);
    *this = std::move(next);
}

double BHTableEvaluation::getMagneticField(double B) const {
    if (B <= Bmax) return interpolant.evaluate(B);
    return B * (a + b * std::exp(-c * B));
}

double BHTableEvaluation::slope(double B) const {
    if (B <= Bmax) return interpolant.evaluateDiff(B);
    return ExponentialExtrapolation(a, b, c).evaluateDiff(B);
}

double BHTableEvaluation::getDifferentialReluctivity(double B) const {
    if (B < smallB) return std::max(interpolant.evaluateDiff(smallB), leastReluctivity);
    return std::min(std::max(slope(B), leastReluctivity), vacuumReluctivity);
}

double BHTableEvaluation::getSecantReluctivity(double B) const {
    if (B < smallB) return std::max(interpolant.evaluate(smallB) / smallB, leastReluctivity);
    double const nu = B <= Bmax ? interpolant.evaluate(B) / B : a + b * std::exp(-c * B);
    return std::min(std::max(nu, leastReluctivity), vacuumReluctivity);
}

double BHTableEvaluation::getEnergy(double B) const {
    double const B0 = bSamples.front();
    if (B < B0) {
        // The straight line H = k·B through the origin and the first sample, integrated from B0.
        double const H0 = hSamples.front();
        double const k = B0 != 0.0 ? H0 / B0 : interpolant.evaluateDiff(B0);
        return 0.5 * k * (B * B - B0 * B0);
    }
    if (B <= Bmax) return interpolant.integrate(B);
    return ExponentialExtrapolation(a, b, c).integrate(B) + E0;
}

double BHTableEvaluation::getBFromH(double H) const {
    if (H <= 0.0) return 0.0;
    // NaN and +∞ answer themselves, so engines evaluated on threads never throw for them.
    if (std::isnan(H) || std::isinf(H)) return H;
    double lo = 0.0, hi = 0.0, x = 0.0;
    if (H <= Hmax) {
        std::size_t const n = hSamples.size();
        std::size_t const above = static_cast<std::size_t>(
            std::upper_bound(hSamples.begin(), hSamples.end(), H) - hSamples.begin());
        std::size_t const i = above == 0 ? 1 : std::min(above, n - 1);
        lo = bSamples[i - 1];
        hi = bSamples[i];
        x = bSamples[i - 1] +
            (H - hSamples[i - 1]) / (hSamples[i] - hSamples[i - 1]) * (bSamples[i] - bSamples[i - 1]);
    } else {
        double g = std::max(Bmax, H / vacuumReluctivity);
        bool bracketed = false;
        for (int k = 0; k < bracketDoublings && std::isfinite(g); ++k) {
            lo = g;
            hi = 2.0 * g;
            if (getMagneticField(hi) >= H) {
                bracketed = true;
                break;
            }
            g = hi;
        }
        if (!bracketed)
            throw std::runtime_error(fmt::format("BHTableEvaluation::getBFromH: the field strength {} A/m is "
                                                 "beyond the reach of the B-H curve.",
                                                 H));
        x = lo;
    }
    for (int step = 0; step < newtonSteps; ++step) {
        double const f = getMagneticField(x) - H;
        if (std::abs(f) <= newtonTolerance * H) return x;
        if (f < 0.0)
            lo = x;
        else
            hi = x;
        double next = x - f / slope(x);
        if (!(lo < next && next < hi)) next = lo + 0.5 * (hi - lo);
        x = next;
    }
    return x;
}

double BHTableEvaluation::initialPermeability() const {
    return 1.0 / getSecantReluctivity(0.0);
}

double BHTableEvaluation::getSecantPermeabilityFromH(double H) const {
    if (H <= 0.0) return initialPermeability();
    return getBFromH(H) / H;
}

double BHTableEvaluation::getDifferentialPermeabilityFromH(double H) const {
    if (H <= 0.0) return initialPermeability();
    double const Bh = getBFromH(H);
    return 1.0 / getDifferentialReluctivity(Bh);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
