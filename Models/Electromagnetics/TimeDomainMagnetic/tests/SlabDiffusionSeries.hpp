#pragma once
// The closed form of the magnetic tests' diffusing slab: a conductor of half-thickness L under a step H0 of
// the tangential field on both faces.
#include <cmath>

namespace tdmtest {

/// H/H0 at the slab's centre, 1 − Σ 4(−1)^k/((2k+1)π) exp(−((2k+1)π/2)² Fo), Fo = t/(μ0σL²).
inline double slabCentreSeries(double fo) {
    double sum = 0.0;
    for (int k = 0; k < 200; ++k) {
        double const m = (2 * k + 1) * M_PI;
        sum += 4.0 * (k % 2 == 0 ? 1.0 : -1.0) / m * std::exp(-(m / 2) * (m / 2) * fo);
    }
    return 1.0 - sum;
}

} // namespace tdmtest
