/*
 * Computes Gauss–Jacobi, Gauss–Legendre and Gauss–Lobatto points and weights on the unit interval,
 * and checks quadrature type codes. Points come from JacobiRoots on (−1, 1) and are mapped by x =
 * (1 + t)/2; weights follow from the polynomial or its derivative at each point. The Legendre and
 * Lobatto rules finish with a symmetrizing pass that relies on ascending points.
 */
#include "Fem/fem/quadrature1d.hpp"

#include "Fem/general/error.hpp"

#include <cmath>
#include <limits>

namespace fem {

int Quadrature1D::CheckOpen(int qtype) {
    FEM_VERIFY(qtype == GaussLegendre || qtype == GaussLobatto,
               "quadrature type " << qtype
                                  << " is not supported, expected 0 (GaussLegendre) or 1 (GaussLobatto)");
    return qtype;
}

int Quadrature1D::CheckClosed(int qtype) {
    return CheckOpen(qtype);
}

namespace quadrature {
namespace {

// Jacobi polynomial P_n^(a,b)(t) and P_{n-1}^(a,b)(t) by the three-term recurrence.
void Jacobi(int n, double a, double b, double t, double& pn, double& pn1) {
    // P_0 and P_1 seed the recurrence, so the loop runs only for n ≥ 2 and n = 1 returns them
    // directly.
    double p0 = 1.0, p1 = 0.5 * (a - b) + 0.5 * (a + b + 2.0) * t;
    if (n == 0) {
        pn = p0;
        pn1 = 0.0;
        return;
    }
    for (int k = 2; k <= n; ++k) {
        const double s = 2.0 * k + a + b;
        const double c1 = 2.0 * k * (k + a + b) * (s - 2.0);
        const double c2 = (s - 1.0) * (s * (s - 2.0) * t + a * a - b * b);
        const double c3 = 2.0 * (k + a - 1.0) * (k + b - 1.0) * s;
        const double p2 = (c2 * p1 - c3 * p0) / c1;
        p0 = p1;
        p1 = p2;
    }
    pn = p1;
    pn1 = p0;
}

// d/dt P_n^(a,b) from P_n and P_{n-1}.
double JacobiDerivative(int n, double a, double b, double t, double pn, double pn1) {
    const double s = 2.0 * n + a + b;
    // Needs n ≥ 1 and t strictly inside (−1, 1), since the divisor vanishes at t = ±1.
    return (n * ((a - b) - s * t) * pn + 2.0 * (n + a) * (n + b) * pn1) / (s * (1.0 - t * t));
}

// Roots of P_n^(a,b) on (−1, 1), ascending: eigenvalues of the Jacobi matrix by Sturm bisection, then
// Newton polishing on the polynomial itself.
std::vector<double> JacobiRoots(int n, double a, double b) {
    std::vector<double> diag(n), off(n, 0.0); // off[k] couples k-1 and k
    for (int k = 0; k < n; ++k) {
        const double s = 2.0 * k + a + b;
        // The general formula would be 0/0 at k = 0 when a = b = 0, hence the separate first
        // entry.
        diag[k] = (k == 0) ? (b - a) / (a + b + 2.0) : (b * b - a * a) / (s * (s + 2.0));
        if (k > 0) {
            const double num = 4.0 * k * (k + a) * (k + b) * (k + a + b);
            const double den = s * s * (s + 1.0) * (s - 1.0);
            // For a = b = 0 and k = 1 this is sqrt(4/12) ≈ 0.577, and with a zero diagonal the
            // two-point roots are ±0.577.
            off[k] = std::sqrt(num / den);
        }
    }
    // Number of eigenvalues smaller than x.
    auto count_below = [&](double x) {
        int cnt = 0;
        // Each q is a pivot of the shifted tridiagonal matrix; the number of negative pivots
        // equals the number of eigenvalues below x.
        double q = diag[0] - x;
        if (q < 0) ++cnt;
        for (int k = 1; k < n; ++k) {
            if (q == 0.0) q = std::numeric_limits<double>::epsilon() * (std::abs(off[k]) + 1e-300);
            q = diag[k] - x - off[k] * off[k] / q;
            if (q < 0) ++cnt;
        }
        return cnt;
    };
    std::vector<double> roots(n);
    for (int i = 0; i < n; ++i) {
        double lo = -1.0, hi = 1.0;
        // Width 2 shrinks below 4e-16 in about 53 halvings; the cap of 200 guarantees termination.
        for (int it = 0; it < 200 && hi - lo > 4e-16; ++it) {
            const double mid = 0.5 * (lo + hi);
            // More than i eigenvalues below mid means root i, counted from 0, lies below mid.
            if (count_below(mid) > i)
                hi = mid;
            else
                lo = mid;
        }
        double t = 0.5 * (lo + hi);
        for (int it = 0; it < 3; ++it) {
            double pn, pn1;
            Jacobi(n, a, b, t, pn, pn1);
            const double dp = JacobiDerivative(n, a, b, t, pn, pn1);
            if (dp == 0.0) break;
            const double dt = pn / dp;
            // The negated comparison also stops on a NaN step.
            if (!(std::abs(dt) < 1e-8)) break; // bisection is already closer than Newton can help
            t -= dt;
        }
        roots[i] = t;
    }
    return roots;
}

// Averages each point with the mirror image of its partner, so x[i] + x[j] = 1 up to rounding and
// paired weights are identical. For example, 0.2 and 0.9 become 0.15 and 0.85.
void Symmetrize(std::vector<double>& x, std::vector<double>& w) {
    const int n = static_cast<int>(x.size());
    for (int i = 0; i < n / 2; ++i) {
        const int j = n - 1 - i;
        const double xi = 0.5 * (x[i] + (1.0 - x[j]));
        const double wi = 0.5 * (w[i] + w[j]);
        x[i] = xi;
        x[j] = 1.0 - xi;
        w[i] = w[j] = wi;
    }
    if (n % 2 == 1) x[n / 2] = 0.5;
}

} // namespace

void GaussJacobi(int n, int alpha, std::vector<double>& x, std::vector<double>& w) {
    FEM_VERIFY(n >= 1, "a Gauss rule needs at least one point, got " << n);
    FEM_VERIFY(alpha >= 0, "Gauss–Jacobi exponent " << alpha << ", expected ≥ 0");
    const double a = alpha, b = 0.0;
    const std::vector<double> t = JacobiRoots(n, a, b);
    x.resize(n);
    w.resize(n);
    // On (−1, 1) with weight (1 − t)^a: w_i = 2^(a+1) / ((1 − t²) P_n'(t)²) when b = 0.
    // On (0, 1) with weight (1 − x)^a the weights scale by 2^−(a+1).
    for (int i = 0; i < n; ++i) {
        double pn, pn1;
        Jacobi(n, a, b, t[i], pn, pn1);
        const double dp = JacobiDerivative(n, a, b, t[i], pn, pn1);
        x[i] = 0.5 * (1.0 + t[i]);
        // With n = 1 and alpha = 1, t = −1/3 and dp = 1.5 give x = 1/3 and w = 1/2, the integral
        // of 1 − x.
        w[i] = 1.0 / ((1.0 - t[i] * t[i]) * dp * dp);
    }
}

void GaussLegendre(int n, std::vector<double>& x, std::vector<double>& w) {
    GaussJacobi(n, 0, x, w);
    // Valid only because alpha = 0 makes the weight function symmetric; GaussJacobi itself leaves
    // its result unsymmetrized.
    Symmetrize(x, w);
}

void GaussLobatto(int n, std::vector<double>& x, std::vector<double>& w) {
    FEM_VERIFY(n >= 2, "a Gauss–Lobatto rule needs at least two points, got " << n);
    x.assign(n, 0.0);
    w.assign(n, 0.0);
    x[n - 1] = 1.0;
    // Interior points: roots of P'_{n-1}, i.e. of P_{n-2}^(1,1). Weights 2/(n(n−1) P_{n−1}(t)²) on
    // (−1, 1), halved on (0, 1).
    if (n > 2) {
        const std::vector<double> t = JacobiRoots(n - 2, 1.0, 1.0);
        for (int i = 0; i < n - 2; ++i)
            x[i + 1] = 0.5 * (1.0 + t[i]);
    }
    for (int i = 0; i < n; ++i) {
        const double ti = 2.0 * x[i] - 1.0;
        double pn, pn1;
        Jacobi(n - 1, 0.0, 0.0, ti, pn, pn1);
        // For n = 3, P_2 is 1 at the ends and −1/2 in the middle, giving weights 1/6, 2/3, 1/6. No
        // derivative is used, so the endpoints need no special case.
        w[i] = 1.0 / (n * (n - 1.0) * pn * pn);
    }
    Symmetrize(x, w);
}

} // namespace quadrature
} // namespace fem
