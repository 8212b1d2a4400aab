/*
 * Evaluates functions of one variable from samples, or from an exponential law with three
 * coefficients. The linear table works straight from its samples, finding the interval by binary
 * search at each call. The cubic curve prepares more: checking the samples yields slopes, and the
 * slopes yield running integrals, so a change to samples or slopes has to be followed by that
 * later work before integration is valid. Its evaluation, derivative and integration share one
 * interval lookup. The exponential law keeps no state beyond its coefficients.
 */
#include "Core/Coefficients/Interpolation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// The negated comparison also rejects NaN abscissae, which x[i + 1] <= x[i] would let through.
// Strict increase keeps the interval widths used as divisors above zero.
void checkLinear(std::vector<double> const& x, std::vector<double> const& y) {
    if (x.size() != y.size()) throw std::invalid_argument("X and Y must be the same size.");
    for (std::size_t i = 0; i + 1 < x.size(); ++i)
        if (!(x[i + 1] > x[i])) throw std::invalid_argument("X values must be strictly increasing.");
    // An empty table has nothing to evaluate.
    if (x.empty()) throw std::invalid_argument("X and Y must hold at least one sample.");
}

// Index of the first of the leading end samples that is strictly greater than value, or end if
// there is none. For x = {0, 1, 3} and end = 3, value 1 gives 2 and value 3 gives 3.
std::size_t upperIndex(std::vector<double> const& x, std::size_t end, double value) {
    return static_cast<std::size_t>(
        std::upper_bound(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(end), value) - x.begin());
}

} // namespace

// ---- linear -------------------------------------------------------------------------------------------

LinearInterpolation::LinearInterpolation(std::vector<double> x, std::vector<double> y)
    : abscissae(std::move(x)), ordinates(std::move(y)), count(static_cast<std::uint32_t>(abscissae.size())) {
    // Checks the members, because the parameters have already been moved from.
    checkLinear(abscissae, ordinates);
}

void LinearInterpolation::setPoints(std::vector<double> x, std::vector<double> y) {
    // Checking before the moves leaves the old samples in place when this throws.
    checkLinear(x, y);
    abscissae = std::move(x);
    ordinates = std::move(y);
    count = static_cast<std::uint32_t>(abscissae.size());
}

double LinearInterpolation::evaluate(double x) const {
    if (x < abscissae.front()) return ordinates.front();
    if (x >= abscissae.back()) return ordinates.back();
    // For x from the first sample up to but excluding the last, i lies in 1..count-1, so both
    // neighbours exist. With samples (0, 10) and (2, 20), x = 0.5 gives i = 1 and 10 + 0.5 * 10 /
    // 2 = 12.5.
    std::size_t const i = upperIndex(abscissae, count, x);
    return ordinates[i - 1] +
           (x - abscissae[i - 1]) * (ordinates[i] - ordinates[i - 1]) / (abscissae[i] - abscissae[i - 1]);
}

double LinearInterpolation::evaluateDiff(double x) const {
    if (x < abscissae.front() || x > abscissae.back() || count < 2) return 0.0;
    std::size_t i = upperIndex(abscissae, count, x);
    if (i == 0) i = 1;
    // At the last sample the search finds nothing greater and returns count, so step back to the
    // last interval.
    if (i == count) i = count - 1;
    return (ordinates[i] - ordinates[i - 1]) / (abscissae[i] - abscissae[i - 1]);
}

// ---- cubic Hermite ------------------------------------------------------------------------------------

PiecewiseCubicHermiteInterpolatingPolynomial::PiecewiseCubicHermiteInterpolatingPolynomial(
    std::vector<double> x, std::vector<double> y)
    : N_(static_cast<std::uint32_t>(x.size())), abscissae(std::move(x)), ordinates(std::move(y)),
      slopes(N_, 0.0) {
    initialize();
}

void PiecewiseCubicHermiteInterpolatingPolynomial::setPoints(std::vector<double> x, std::vector<double> y) {
    // The size has to be read before x is moved from.
    N_ = static_cast<std::uint32_t>(x.size());
    abscissae = std::move(x);
    ordinates = std::move(y);
    slopes.resize(N_);
    initialize();
}

void PiecewiseCubicHermiteInterpolatingPolynomial::initialize() {
    constexpr char const* where = "PiecewiseCubicHermiteInterpolatingPolynomial::initialize()";
    if (N_ < 2) throw std::runtime_error(fmt::format("{}: N_ < 2", where));
    if (ordinates.size() != N_)
        throw std::runtime_error(
            fmt::format("{}: x and y must have the same size (got x={}, y={})", where, N_, ordinates.size()));
    for (std::uint32_t i = 0; i + 1 < N_; ++i)
        if (!(abscissae[i + 1] > abscissae[i]))
            throw std::runtime_error(fmt::format("{}: x must be strictly increasing (x[{}]={} <= x[{}]={})",
                                                 where, i + 1, abscissae[i + 1], i, abscissae[i]));

    std::vector<double> h(N_ - 1), delta(N_ - 1);
    for (std::uint32_t k = 0; k + 1 < N_; ++k) {
        h[k] = abscissae[k + 1] - abscissae[k];
        delta[k] = (ordinates[k + 1] - ordinates[k]) / h[k];
    }
    slopes.assign(N_, 0.0);
    // Two samples have a single secant; using it at both ends makes the cubic a straight line. The
    // end formula below needs two intervals.
    if (N_ == 2) {
        slopes[0] = slopes[1] = delta[0];
    } else {
        for (std::uint32_t k = 1; k + 1 < N_; ++k) {
            double const dl = delta[k - 1], dr = delta[k];
            // A flat neighbour or a change of direction gets slope 0, so the curve does not
            // overshoot a local extremum. This also keeps zero secants out of the divisions below.
            if (std::abs(dr) <= 1e-14 || dr == 0.0 || std::signbit(dl) != std::signbit(dr) || dl == 0.0 ||
                std::abs(dl) <= 1e-14) {
                slopes[k] = 0.0;
            } else {
                // Weighted harmonic mean of the two secants, which lies between them. With both
                // widths 1 and secants 1 and 3, the weights are 3 and 3 and the slope is 6 / (3 +
                // 1) = 1.5.
                double const wL = 2.0 * h[k - 1] + h[k];
                double const wR = h[k - 1] + 2.0 * h[k];
                slopes[k] = (wL + wR) / (wL / dl + wR / dr);
            }
        }
        // Three-point end estimate, limited to keep the shape. With widths 1, secants 1 (near) and
        // 5 (far) give -1, which becomes 0; secants 1 and -5 give 4, which is capped at 3.
        auto endSlope = [](double hNear, double hFar, double dNear, double dFar) {
            double d = ((2.0 * hNear + hFar) * dNear - hFar * dFar) / (hNear + hFar);
            if (std::signbit(d) != std::signbit(dNear))
                d = 0.0;
            else if (std::signbit(dNear) != std::signbit(dFar) && std::abs(d) > std::abs(3.0 * dNear))
                d = 3.0 * dNear;
            return d;
        };
        slopes[0] = endSlope(h[0], h[1], delta[0], delta[1]);
        slopes[N_ - 1] = endSlope(h[N_ - 2], h[N_ - 3], delta[N_ - 2], delta[N_ - 3]);
    }

    // Must come last, since the integrals evaluate the cubic with the finished slopes.
    computeIntegrals();
}

// Has to be called again after setPoints or initialize, which recompute the slopes.
void PiecewiseCubicHermiteInterpolatingPolynomial::followEndSecants() {
    if (N_ < 2) return;
    auto follow = [](double& slope, double secant) {
        if (secant != 0.0 && (slope == 0.0 || std::signbit(slope) != std::signbit(secant))) slope = secant;
    };
    follow(slopes[0], (ordinates[1] - ordinates[0]) / (abscissae[1] - abscissae[0]));
    follow(slopes[N_ - 1], (ordinates[N_ - 1] - ordinates[N_ - 2]) / (abscissae[N_ - 1] - abscissae[N_ - 2]));
    computeIntegrals();
}

// Simpson's rule is exact for cubics, so each piece is exact up to rounding. integrals[i] runs
// from the first sample to sample i.
void PiecewiseCubicHermiteInterpolatingPolynomial::computeIntegrals() {
    integrals.assign(N_, 0.0);
    for (std::uint32_t i = 0; i + 1 < N_; ++i) {
        double const width = abscissae[i + 1] - abscissae[i];
        double const mid = (abscissae[i] + abscissae[i + 1]) * 0.5;
        double const piece =
            width == 0.0 ? 0.0 : (width / 6.0) * (ordinates[i] + 4.0 * evaluate(mid) + ordinates[i + 1]);
        integrals[i + 1] = integrals[i] + piece;
    }
}

std::uint32_t PiecewiseCubicHermiteInterpolatingPolynomial::findIndex(double x) const {
    double const clamped = std::clamp(x, abscissae.at(0), abscissae.at(N_ - 1));
    // Leaving the last abscissa out of the search maps the last sample to the last interval. For
    // {0, 1, 3}, x = 1 and x = 3 both return 1, and x = -5 is clamped and returns 0.
    std::size_t const i = std::max<std::size_t>(1, upperIndex(abscissae, N_ - 1, clamped));
    return static_cast<std::uint32_t>(i - 1);
}

double PiecewiseCubicHermiteInterpolatingPolynomial::evaluate(double x) const {
    std::uint32_t const i = findIndex(x) + 1;
    double const x0 = abscissae.at(i - 1), x1 = abscissae.at(i);
    double const h = x1 - x0;
    // t and s = 1 - t use the unclamped x, so outside the samples the end cubic continues.
    // Halfway, the result is the mean of both ordinates plus h / 8 times (left slope - right
    // slope).
    double const t = (x - x0) / h;
    double const s = (x1 - x) / h;
    return ordinates.at(i - 1) * (3 * s * s - 2 * s * s * s) + ordinates.at(i) * (3 * t * t - 2 * t * t * t) +
           h * slopes.at(i - 1) * (s * s - s * s * s) + h * slopes.at(i) * (t * t * t - t * t);
}

// At a sample the ordinate terms vanish and the stored slope remains, so the derivative is
// continuous across intervals.
double PiecewiseCubicHermiteInterpolatingPolynomial::evaluateDiff(double x) const {
    std::uint32_t const i = findIndex(x) + 1;
    double const x0 = abscissae.at(i - 1), x1 = abscissae.at(i);
    double const h = x1 - x0;
    double const t = (x - x0) / h;
    double const s = (x1 - x) / h;
    // d/dx with dt/dx = 1/h and ds/dx = −1/h.
    return (ordinates.at(i - 1) * (-(6 * s - 6 * s * s)) + ordinates.at(i) * (6 * t - 6 * t * t)) / h +
           slopes.at(i - 1) * (-(2 * s - 3 * s * s)) + slopes.at(i) * (3 * t * t - 2 * t);
}

double PiecewiseCubicHermiteInterpolatingPolynomial::integrate(double x) const {
    double const first = abscissae.front(), last = abscissae.back();
    if (x < first || x > last)
        throw std::out_of_range(
            fmt::format("Integration point {} is out of bounds [{}, {}].", x, first, last));
    std::uint32_t const i = findIndex(x);
    if (x == abscissae[i]) return integrals[i];
    // Simpson's rule over the part from sample i to x, exact because both evaluations use the same
    // cubic.
    return integrals[i] + ((x - abscissae[i]) / 6.0) *
                              (evaluate(x) + 4.0 * evaluate((x + abscissae[i]) * 0.5) + ordinates[i]);
}

// ---- exponential law ----------------------------------------------------------------------------------

double ExponentialExtrapolation::evaluate(double x) const {
    return a + b * std::exp(-c * x);
}

double ExponentialExtrapolation::evaluateDiff(double x) const {
    return a + b * (1.0 - c * x) * std::exp(-c * x);
}

double ExponentialExtrapolation::integrate(double x) const {
    // The general formula divides by c squared; for c = 0 the integrand is just (a + b) * x.
    if (c == 0.0) return (a + b) * x * x / 2.0;
    // Not zero at x = 0, where it equals -b / (c * c), so take differences between two points.
    return a * x * x / 2.0 - b * (1.0 + c * x) * std::exp(-c * x) / (c * c);
}
