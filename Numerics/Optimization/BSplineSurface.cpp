/*
 * Evaluates a tensor-product B-spline from two clamped knot vectors that are built once at
 * construction. Point queries clamp the parameter, run the Cox-de Boor recursion for each
 * direction and multiply the two one-dimensional values; evaluation and Jacobian rows share the
 * same u-major numbering. Smoothing works on the control grid alone and uses neither knots nor
 * degrees: it assembles a dense matrix from the grid neighbours and solves it.
 */
#include "Numerics/Optimization/BSplineSurface.hpp"

#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/vector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostrel::Numerics::Optimization {

namespace {

double clampToUnit(double x) {
    // std::clamp would hand a NaN through, as its comparisons are all false, so it has to be
    // caught first.
    if (std::isnan(x)) throw std::invalid_argument("BSplineSurface: the parameter is NaN");
    return std::clamp(x, 0.0, 1.0);
}

/// N_{i,p}(x) without argument checks: i + p + 1 < t.size() holds.
double coxDeBoorUnchecked(int i, int p, double x, const std::vector<double>& t, int last_span) {
    // Spans are half-open, so an inner knot belongs to one span only. At the right end no
    // half-open span contains x, so the last non-empty one takes it; without this the whole basis
    // would vanish at x = 1.
    if (p == 0) {
        if (t[i] <= x && x < t[i + 1]) return 1.0;
        return (i == last_span && x == t.back()) ? 1.0 : 0.0;
    }
    double value = 0.0;
    const double left = t[i + p] - t[i];
    // Repeated knots give a zero width; that term counts as 0, which avoids dividing 0 by 0.
    if (left > 0.0) value += (x - t[i]) / left * coxDeBoorUnchecked(i, p - 1, x, t, last_span);
    const double right = t[i + p + 1] - t[i + 1];
    if (right > 0.0) value += (t[i + p + 1] - x) / right * coxDeBoorUnchecked(i + 1, p - 1, x, t, last_span);
    return value;
}

// Searches from the back because clamped knots end in empty spans: for 0, 0, 0, 0.5, 1, 1, 1 the
// result is 3. It returns -1 when no span has width, which matches no basis index.
int lastNonEmptySpan(const std::vector<double>& t) {
    for (int k = static_cast<int>(t.size()) - 2; k >= 0; --k)
        if (t[k] < t[k + 1]) return k;
    return -1;
}

} // namespace

BSplineSurface::BSplineSurface(int n_u, int n_v, int degree_u, int degree_v)
    : n_u_(n_u), n_v_(n_v), degree_u_(degree_u), degree_v_(degree_v) {
    if (degree_u < 0 || degree_v < 0)
        throw std::invalid_argument(fmt::format(
            "BSplineSurface: degrees must be >= 0 (got degree_u {}, degree_v {})", degree_u, degree_v));
    if (degree_u >= n_u || degree_v >= n_v)
        throw std::invalid_argument("BSplineSurface: need n >= degree + 1 control points per direction");
    knots_u_ = openUniformKnots(n_u, degree_u);
    knots_v_ = openUniformKnots(n_v, degree_v);
}

std::vector<double> BSplineSurface::openUniformKnots(int n, int p) {
    if (p < 0 || n < p + 1)
        throw std::invalid_argument(fmt::format(
            "BSplineSurface::openUniformKnots: need degree >= 0 and n >= degree + 1 (got n {}, degree {})", n,
            p));
    // For n = 5 and p = 2 the 8 entries become 0, 0, 0, 1/3, 2/3, 1, 1, 1. With n = p + 1 there
    // are no interior knots and the surface is a single polynomial piece in that direction.
    std::vector<double> t(static_cast<size_t>(n + p + 1), 0.0);
    for (int k = n; k < n + p + 1; ++k)
        t[k] = 1.0;
    for (int j = 1; j <= n - p - 1; ++j)
        t[p + j] = static_cast<double>(j) / static_cast<double>(n - p);
    return t;
}

// Unlike basisU and basisV this does not clamp x: outside the knot range every degree-0 term is 0,
// and so is the result.
double BSplineSurface::coxDeBoor(int i, int p, double x, const std::vector<double>& t) {
    const long size = static_cast<long>(t.size());
    if (p < 0 || i < 0 || static_cast<long>(i) + p + 1 >= size)
        throw std::out_of_range(fmt::format(
            "BSplineSurface::coxDeBoor: basis index {} of degree {} lies outside a knot vector of {} entries",
            i, p, size));
    return coxDeBoorUnchecked(i, p, x, t, lastNonEmptySpan(t));
}

double BSplineSurface::basisU(int i, double u) const {
    if (i < 0 || i >= n_u_)
        throw std::out_of_range(fmt::format("BSplineSurface::basisU: index {} outside 0 … {}", i, n_u_ - 1));
    // The index check is enough for the unchecked recursion: i <= n_u - 1 gives i + p + 1 <= n_u +
    // p, the last entry of the knot vector.
    return coxDeBoorUnchecked(i, degree_u_, clampToUnit(u), knots_u_, lastNonEmptySpan(knots_u_));
}

double BSplineSurface::basisV(int j, double v) const {
    if (j < 0 || j >= n_v_)
        throw std::out_of_range(fmt::format("BSplineSurface::basisV: index {} outside 0 … {}", j, n_v_ - 1));
    return coxDeBoorUnchecked(j, degree_v_, clampToUnit(v), knots_v_, lastNonEmptySpan(knots_v_));
}

double BSplineSurface::basis(int i, int j, double u, double v) const {
    return basisU(i, u) * basisV(j, v);
}

std::vector<double> BSplineSurface::basisValuesU(double u) const {
    std::vector<double> values(static_cast<size_t>(n_u_));
    for (int i = 0; i < n_u_; ++i)
        values[i] = basisU(i, u);
    return values;
}

std::vector<double> BSplineSurface::basisValuesV(double v) const {
    std::vector<double> values(static_cast<size_t>(n_v_));
    for (int j = 0; j < n_v_; ++j)
        values[j] = basisV(j, v);
    return values;
}

void BSplineSurface::sampleJacobianRow(double u, double v, std::vector<double>& row) const {
    const std::vector<double> nu = basisValuesU(u);
    const std::vector<double> nv = basisValuesV(v);
    // assign clears whatever the caller's row held, so the rows skipped below are truly zero and
    // one buffer can serve many points.
    row.assign(static_cast<size_t>(n_u_ * n_v_), 0.0);
    for (int i = 0; i < n_u_; ++i) {
        if (nu[i] == 0.0) continue;
        for (int j = 0; j < n_v_; ++j)
            row[i * n_v_ + j] = nu[i] * nv[j];
    }
}

double BSplineSurface::evaluate(double u, double v, const std::vector<double>& control_points) const {
    if (control_points.size() != static_cast<size_t>(n_u_ * n_v_))
        throw std::invalid_argument("BSplineSurface::evaluate: control_points size mismatch");
    const std::vector<double> nu = basisValuesU(u);
    const std::vector<double> nv = basisValuesV(v);
    double value = 0.0;
    for (int i = 0; i < n_u_; ++i) {
        if (nu[i] == 0.0) continue;
        for (int j = 0; j < n_v_; ++j) {
            // Controls whose basis value is zero are never read into the sum, so even a NaN there
            // leaves the value untouched.
            if (nv[j] == 0.0) continue;
            value = std::fma(nu[i] * nv[j], control_points[i * n_v_ + j], value);
        }
    }
    return value;
}

std::vector<double> BSplineSurface::sobolevSmooth(const std::vector<double>& g, double length) const {
    const int n = n_u_ * n_v_;
    if (g.size() != static_cast<size_t>(n))
        throw std::invalid_argument("BSplineSurface::sobolevSmooth: g size mismatch");
    if (!std::isfinite(length) || length < 0.0)
        throw std::invalid_argument(
            fmt::format("BSplineSurface::sobolevSmooth: length must be finite and >= 0 (got {})", length));
    // The length counts in steps of the control grid, not in units of u or v. A length of 0 leaves
    // the identity matrix and returns g.
    const double l2 = length * length;
    fem::DenseMatrix a(n, n);
    a = 0.0;
    for (int k = 0; k < n; ++k)
        a(k, k) = 1.0;
    for (int i = 0; i < n_u_; ++i)
        for (int j = 0; j < n_v_; ++j) {
            const int k = i * n_v_ + j;
            const int di[4] = {-1, 1, 0, 0};
            const int dj[4] = {0, 0, -1, 1};
            for (int q = 0; q < 4; ++q) {
                const int ni = i + di[q], nj = j + dj[q];
                if (ni < 0 || ni >= n_u_ || nj < 0 || nj >= n_v_) continue;
                // Each existing neighbour adds l2 to the diagonal and takes it off one neighbour
                // entry, so every row sums to 1: an inner control has 1 + 4·l2 on the diagonal, a
                // corner of a larger grid 1 + 2·l2. The matrix is therefore strictly diagonally
                // dominant and invertible. On a 2 by 1 net with length 1, g = (3, 0) becomes (2,
                // 1).
                a(k, k) += l2;
                a(k, ni * n_v_ + nj) -= l2;
            }
        }
    fem::DenseMatrixInverse lu(a);
    fem::Vector rhs(n), s(n);
    for (int k = 0; k < n; ++k)
        rhs(k) = g[k];
    lu.Mult(rhs, s);
    return std::vector<double>(s.GetData(), s.GetData() + n);
}

} // namespace ostrel::Numerics::Optimization
