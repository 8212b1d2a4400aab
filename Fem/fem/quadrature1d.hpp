// One-dimensional Gauss quadratures on [0, 1]: Gauss–Legendre, Gauss–Lobatto and Gauss–Jacobi with
// the weight (1 − x)^alpha. The last builds the collapsed (Duffy) rules on simplices, whose Jacobian
// factors (1 − x) and (1 − x)² it absorbs.
#pragma once

#include <vector>

namespace fem {

class Quadrature1D {
public:
    enum : int { Invalid = -1, GaussLegendre = 0, GaussLobatto = 1 };
    /// Returns qtype when it is supported, else throws.
    static int CheckOpen(int qtype);
    static int CheckClosed(int qtype);
};

namespace quadrature {

/// n-point Gauss–Legendre rule on [0, 1] (exact to degree 2n − 1); points ascending.
void GaussLegendre(int n, std::vector<double>& x, std::vector<double>& w);
/// n-point Gauss–Lobatto rule on [0, 1], n ≥ 2 (exact to degree 2n − 3); includes 0 and 1.
void GaussLobatto(int n, std::vector<double>& x, std::vector<double>& w);
/// n-point Gauss–Jacobi rule for ∫₀¹ (1 − x)^alpha f(x) dx (exact to degree 2n − 1), alpha ≥ 0.
void GaussJacobi(int n, int alpha, std::vector<double>& x, std::vector<double>& w);

} // namespace quadrature
} // namespace fem
