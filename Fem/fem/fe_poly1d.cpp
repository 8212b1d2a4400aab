/*
 * Supplies the one-dimensional point sets and polynomial bases on [0, 1] that element classes
 * combine into shape functions. GetPoints builds a point set on first request and caches it by
 * order and basis type. GetBasis fetches those points first and caches a Basis built on them.
 * Basis::Eval then runs either the Lagrange product form or CalcBernstein, and the static
 * evaluators work without the cache.
 */
#include "Fem/fem/fe_poly1d.hpp"

#include "Fem/general/error.hpp"

#include <cmath>

namespace fem {

// Elements may keep pointers to cached bases, as RT_TensorElement does, so this object must
// outlive them.
Poly_1D poly1d;

int BasisType::Check(int b) {
    FEM_VERIFY(b >= 0 && b < NumBasisTypes,
               "unknown basis type " << b
                                     << "; expected 0 (GaussLegendre), 1 (GaussLobatto) or 2 (Positive)");
    return b;
}

int BasisType::CheckNodal(int b) {
    FEM_VERIFY(b == GaussLegendre || b == GaussLobatto,
               "basis type " << b << " is not nodal; expected 0 (GaussLegendre) or 1 (GaussLobatto)");
    return b;
}

// Gives Invalid for Positive or an unknown code instead of throwing, so callers must test the
// result.
int BasisType::GetQuadrature1D(int b) {
    switch (b) {
    case GaussLegendre:
        return Quadrature1D::GaussLegendre;
    case GaussLobatto:
        return Quadrature1D::GaussLobatto;
    default:
        return Quadrature1D::Invalid;
    }
}

const char* BasisType::Name(int b) {
    static const char* names[] = {"Gauss-Legendre", "Gauss-Lobatto", "Positive (Bernstein)"};
    return names[Check(b)];
}

char BasisType::GetChar(int b) {
    static const char chars[] = {'G', 'g', 'P'};
    return chars[Check(b)];
}

int BasisType::GetType(char c) {
    switch (c) {
    case 'G':
        return GaussLegendre;
    case 'g':
        return GaussLobatto;
    case 'P':
        return Positive;
    }
    FEM_ABORT("unknown basis type character '" << c << "'; expected 'G', 'g' or 'P'");
}

// After step i, r equals C(n-k+i, i), a whole number, so the division leaves no fraction. Binom(5,
// 2) goes 1, 4, 4*5/2 = 10.
double Poly_1D::Binom(int n, int k) {
    double r = 1.0;
    for (int i = 1; i <= k; i++)
        r = r * (n - k + i) / i;
    return r;
}

void Poly_1D::CalcLegendre(int p, double x, double* u, double* d) {
    const double t = 2.0 * x - 1.0;
    u[0] = 1.0;
    if (d) d[0] = 0.0;
    if (p == 0) return;
    u[1] = t;
    if (d) d[1] = 2.0;
    for (int k = 2; k <= p; k++) {
        // Three-term recurrence in t, which maps [0, 1] to [-1, 1]. For k = 2 it gives (3t^2 -
        // 1)/2, and the derivative below gives 0 + 2*3*t = 6t.
        u[k] = ((2 * k - 1) * t * u[k - 1] - (k - 1) * u[k - 2]) / k;
        // d/dx P_k(2x-1) = 2 P_k'(t); P_k' = P_{k-2}' + (2k-1) P_{k-1}
        if (d) d[k] = d[k - 2] + 2.0 * (2 * k - 1) * u[k - 1];
    }
}

void Poly_1D::CalcBernstein(int p, double x, double* u, double* d) {
    if (p == 0) {
        u[0] = 1.0;
        if (d) d[0] = 0.0;
        return;
    }
    const double y = 1.0 - x;
    // Powers by direct products keep the values exact at the end points.
    for (int k = 0; k <= p; k++) {
        double v = Binom(p, k);
        for (int i = 0; i < k; i++)
            v *= x;
        for (int i = k; i < p; i++)
            v *= y;
        u[k] = v;
    }
    if (d) {
        // B_k^p' = p (B_{k-1}^{p-1} - B_k^{p-1})
        std::vector<double> b(p);
        for (int k = 0; k < p; k++) {
            double v = Binom(p - 1, k);
            for (int i = 0; i < k; i++)
                v *= x;
            for (int i = k; i < p - 1; i++)
                v *= y;
            b[k] = v;
        }
        // The missing neighbours at k = 0 and k = p count as zero. For p = 2, x = 0.5, b is {0.5,
        // 0.5} and d is {-1, 0, 1}.
        for (int k = 0; k <= p; k++)
            d[k] = p * ((k > 0 ? b[k - 1] : 0.0) - (k < p ? b[k] : 0.0));
    }
}

Poly_1D::Basis::Basis(int p, const double* nodes, EvalType etype) : p_(p), etype_(etype) {
    FEM_VERIFY(p >= 0, "1-D basis order " << p << " must be non-negative");
    // The Bernstein form needs no nodes, so nodes is not read and x_ stays empty.
    if (etype_ == Positive) return;
    x_.assign(nodes, nodes + p + 1);
    scale_.resize(p + 1);
    for (int i = 0; i <= p; i++) {
        double s = 1.0;
        for (int j = 0; j <= p; j++)
            if (j != i) s *= x_[i] - x_[j];
        // Nodes must be distinct, or s is zero. Nodes 0, 0.5, 1 give scales 2, -4, 2.
        scale_[i] = 1.0 / s;
    }
}

void Poly_1D::Basis::Eval(double x, double* u, double* d) const {
    if (etype_ == Positive) {
        CalcBernstein(p_, x, u, d);
        return;
    }
    // Products over the other nodes; O(p^2) and exact at the nodes.
    for (int i = 0; i <= p_; i++) {
        double v = 1.0, dv = 0.0;
        for (int j = 0; j <= p_; j++) {
            if (j == i) continue;
            const double f = x - x_[j];
            // Product rule: dv must be updated before v, because it needs the product without the
            // factor f.
            dv = dv * f + v;
            v *= f;
        }
        u[i] = v * scale_[i];
        if (d) d[i] = dv * scale_[i];
    }
}

void Poly_1D::Basis::Eval(double x, Vector& u) const {
    u.SetSize(p_ + 1);
    Eval(x, u.GetData(), nullptr);
}

void Poly_1D::Basis::Eval(double x, Vector& u, Vector& d) const {
    u.SetSize(p_ + 1);
    d.SetSize(p_ + 1);
    Eval(x, u.GetData(), d.GetData());
}

const double* Poly_1D::GetPoints(int p, int btype) {
    BasisType::Check(btype);
    FEM_VERIFY(p >= 0, "1-D point order " << p << " must be non-negative");
    // The lock covers both lookup and construction, so two threads cannot build the same entry.
    // The returned pointer stays valid as the map grows, since the vector is held by unique_ptr
    // and is not resized later.
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = points_[{p, btype}];
    if (!slot) {
        auto pts = std::make_unique<std::vector<double>>(p + 1);
        // The same points as the quadrature rules, so that nodes and quadrature points coincide.
        std::vector<double> w;
        if (btype == BasisType::GaussLegendre)
            quadrature::GaussLegendre(p + 1, *pts, w);
        else if (p == 0)
            (*pts)[0] = 0.5;
        else
            quadrature::GaussLobatto(p + 1, *pts, w);
        slot = std::move(pts);
    }
    return slot->data();
}

const Poly_1D::Basis& Poly_1D::GetBasis(int p, int btype) {
    // Must come before the lock below: GetPoints takes the same non-recursive mutex and would
    // deadlock if called while it is held.
    const double* pts = GetPoints(p, btype);
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = bases_[{p, btype}];
    if (!slot)
        slot = std::make_unique<Basis>(p, pts,
                                       btype == BasisType::Positive ? Basis::Positive : Basis::Barycentric);
    return *slot;
}

} // namespace fem
