// 1-D tables shared by the ceedlite tests and benchmark: Gauss-Legendre rules and Lagrange bases on
// equispaced nodes, computed independently of the layer.
#pragma once

#include <cmath>
#include <vector>

namespace ceedtest {

// Gauss-Legendre points and weights on [-1, 1].
inline void gauss(int n, std::vector<double>& x, std::vector<double>& w) {
    x.assign(n, 0.0);
    w.assign(n, 0.0);
    for (int i = 0; i < n; ++i) {
        double z = std::cos(M_PI * (i + 0.75) / (n + 0.5)), dp = 0.0;
        for (int it = 0; it < 100; ++it) {
            double p0 = 1.0, p1 = z;
            for (int k = 2; k <= n; ++k) {
                const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            if (n == 1) p1 = z, p0 = 1.0;
            dp = n * (z * p1 - p0) / (z * z - 1.0);
            const double dz = p1 / dp;
            z -= dz;
            if (std::fabs(dz) < 1e-16) break;
        }
        x[n - 1 - i] = z;
        w[n - 1 - i] = 2.0 / ((1.0 - z * z) * dp * dp);
    }
}

// 1-D Lagrange basis of order p on equispaced nodes of [-1, 1], tabulated at the points x:
// interp[q·P + i] = ℓ_i(x_q), grad[q·P + i] = ℓ_i'(x_q).
inline void lagrange1d(int p, const std::vector<double>& x, std::vector<double>& interp,
                       std::vector<double>& grad) {
    const int P = p + 1, Q = static_cast<int>(x.size());
    std::vector<double> nodes(P);
    for (int i = 0; i < P; ++i)
        nodes[i] = -1.0 + 2.0 * i / p;
    interp.assign(Q * P, 0.0);
    grad.assign(Q * P, 0.0);
    for (int q = 0; q < Q; ++q)
        for (int i = 0; i < P; ++i) {
            double v = 1.0, d = 0.0;
            for (int j = 0; j < P; ++j) {
                if (j == i) continue;
                double t = 1.0 / (nodes[i] - nodes[j]);
                for (int k = 0; k < P; ++k)
                    if (k != i && k != j) t *= (x[q] - nodes[k]) / (nodes[i] - nodes[k]);
                d += t;
                v *= (x[q] - nodes[j]) / (nodes[i] - nodes[j]);
            }
            interp[q * P + i] = v;
            grad[q * P + i] = d;
        }
}

} // namespace ceedtest
