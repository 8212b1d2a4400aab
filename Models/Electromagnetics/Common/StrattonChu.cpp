/*
 * Evaluates the kernel from two cross products with the direction, u and w, and one complex factor
 * f shared by the three components. The function keeps no state, so the caller weights and sums
 * the points.
 */
#include "Models/Electromagnetics/Common/StrattonChu.hpp"

#include <cmath>
#include <complex>

namespace ostrel::Electromagnetics::Common {

namespace {
using cplx = std::complex<double>;
ComplexFixedVector crossRealComplex(FixedVector const& r, ComplexFixedVector const& a) {
    return ComplexFixedVector(r[1] * a[2] - r[2] * a[1], r[2] * a[0] - r[0] * a[2],
                              r[0] * a[1] - r[1] * a[0]);
}
} // namespace

ComplexFixedVector stratton_chu_integrand(FixedVector const& direction, FixedVector const& position,
                                          ComplexFixedVector const& a, ComplexFixedVector const& b, double k,
                                          double eta) {
    ComplexFixedVector const u = crossRealComplex(direction, a);
    // For a unit direction this double product is minus the part of b across the direction: z × (z
    // × x) = −x.
    ComplexFixedVector const w = crossRealComplex(direction, crossRealComplex(direction, b));
    double const d =
        std::fma(position[2], direction[2], std::fma(position[1], direction[1], position[0] * direction[0]));
    // A point further along the direction by s gains the phase k s, because d grows by s.
    cplx const e = std::exp(cplx(0.0 * k * d, k * d));
    constexpr double fourPi = 12.566370614359172;
    // This is −ik/4π; at k = 4π it equals −i.
    cplx const c(-0.0 * k / fourPi, -k / fourPi);
    cplx const f = c * e;
    return ComplexFixedVector(f * (u[0] - eta * w[0]), f * (u[1] - eta * w[1]), f * (u[2] - eta * w[2]));
}

} // namespace ostrel::Electromagnetics::Common
