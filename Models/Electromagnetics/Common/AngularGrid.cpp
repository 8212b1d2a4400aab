/*
 * Reduces a grid of complex field vectors to a grid of real magnitudes, one per direction.
 */
#include "Models/Electromagnetics/Common/AngularGrid.hpp"

#include <cmath>
#include <complex>
#include <limits>

namespace ostrel::Electromagnetics::Common {

namespace {
double squaredModulus(std::complex<double> z) {
    // Without this, an infinite part beside a NaN part would give NaN instead of infinity.
    if (std::isinf(z.real()) || std::isinf(z.imag())) return std::numeric_limits<double>::infinity();
    return std::fma(z.real(), z.real(), z.imag() * z.imag());
}
} // namespace

double vector_norm(ComplexFixedVector const& v) {
    return std::sqrt(squaredModulus(v[0]) + squaredModulus(v[1]) + squaredModulus(v[2]));
}

AngularGrid<double> radiation_pattern(AngularGrid<ComplexFixedVector> const& grid) {
    return map(grid, [](ComplexFixedVector const& v) { return vector_norm(v); });
}

} // namespace ostrel::Electromagnetics::Common
