#include "Fem/fem/intrules_cut.hpp"

#include "Fem/fem/geom.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace fem {

namespace {

constexpr int MaxLSOrder = 16;
constexpr int MaxOrder = 100;
// A direction j is a usable height direction of a box when ∂_j φ keeps one sign there and
// min |∂_j φ| ≥ MinRatio(q)·max |∂_j φ| (bounds from the Bernstein coefficients); otherwise the box
// is split. A steep height function (one near a point where ∂_j φ vanishes) is what slows the
// convergence of the nested Gauss rules: for rules of q ≥ HighAccuracyPoints points the bound keeps
// that point far enough, relative to the box, for q Gauss points per interval to reach about 1e-10
// relative accuracy (with margin in practice). Fewer points serve low-order elements, whose own error
// is far larger: there a box is split only where no direction is strictly monotone at all. The rule
// then costs a few dozen points per cut element, and its error still falls at the Gauss rate under
// mesh refinement, since a resolved level set is nearly flat across an element.
constexpr int HighAccuracyPoints = 4;
double MinRatio(int q) {
    if (q < HighAccuracyPoints) return 0.0;
    const double rho = std::pow(10.0, 10.0 / (2.0 * q)); // Bernstein-ellipse parameter needed
    const double a = 0.5 * (rho + 1.0 / rho);            // distance of the singularity, in half-boxes
    const double d = 0.5 * (a - 1.0);                    // … in boxes
    return std::clamp(std::sqrt(d / (1.0 + d)), 0.5, 0.95);
}
// 1-D root isolation splits an interval at most this many times.
constexpr int MaxRootDepth = 40;

// A polynomial on the unit box [0,1]^dim in tensor Bernstein form of degree n per direction;
// coefficient (i0, i1, i2) at i0 + N·(i1 + N·i2), N = n + 1.
struct BPoly {
    int dim = 0;
    int n = 0;
    std::vector<double> c;
    int N() const { return n + 1; }
};

// Point of a box-local rule: coordinates in [0,1]^dim and a weight in the local measure.
struct Pt {
    double x[3] = {0.0, 0.0, 0.0};
    double w = 0.0;
};

// b_{i,n}(t), i = 0..n.
void Basis(int n, double t, double* b) {
    b[0] = 1.0;
    for (int k = 1; k <= n; k++) {
        b[k] = t * b[k - 1];
        for (int i = k - 1; i >= 1; i--)
            b[i] = (1.0 - t) * b[i] + t * b[i - 1];
        b[0] *= 1.0 - t;
    }
}

// d/dt b_{i,n}(t) = n (b_{i-1,n-1} - b_{i,n-1}).
void BasisDeriv(int n, double t, double* db) {
    if (n == 0) {
        db[0] = 0.0;
        return;
    }
    double b[MaxLSOrder + 1];
    Basis(n - 1, t, b);
    for (int i = 0; i <= n; i++)
        db[i] = n * ((i > 0 ? b[i - 1] : 0.0) - (i < n ? b[i] : 0.0));
}

double Eval(const BPoly& p, const double* u) {
    const int N = p.N();
    double b[3][MaxLSOrder + 1];
    for (int d = 0; d < p.dim; d++)
        Basis(p.n, u[d], b[d]);
    if (p.dim == 0) return p.c[0];
    double s = 0.0;
    const int nz = p.dim > 2 ? N : 1, ny = p.dim > 1 ? N : 1;
    for (int k = 0; k < nz; k++)
        for (int j = 0; j < ny; j++) {
            double row = 0.0;
            const double* c = &p.c[N * (j + N * k)];
            for (int i = 0; i < N; i++)
                row += c[i] * b[0][i];
            s += row * (p.dim > 1 ? b[1][j] : 1.0) * (p.dim > 2 ? b[2][k] : 1.0);
        }
    return s;
}

// Gradient in box-local coordinates.
void Grad(const BPoly& p, const double* u, double* g) {
    const int N = p.N();
    double b[3][MaxLSOrder + 1], db[3][MaxLSOrder + 1];
    for (int d = 0; d < p.dim; d++) {
        Basis(p.n, u[d], b[d]);
        BasisDeriv(p.n, u[d], db[d]);
    }
    for (int d = 0; d < p.dim; d++) {
        double s = 0.0;
        const int nz = p.dim > 2 ? N : 1, ny = p.dim > 1 ? N : 1;
        for (int k = 0; k < nz; k++)
            for (int j = 0; j < ny; j++)
                for (int i = 0; i < N; i++) {
                    const int idx[3] = {i, j, k};
                    double f = 1.0;
                    for (int e = 0; e < p.dim; e++)
                        f *= (e == d ? db[e][idx[e]] : b[e][idx[e]]);
                    s += p.c[i + N * (j + N * k)] * f;
                }
        g[d] = s;
    }
}

int Stride(const BPoly& p, int dir) {
    int s = 1;
    for (int d = 0; d < dir; d++)
        s *= p.N();
    return s;
}

int NumCoeffs(int dim, int N) {
    int s = 1;
    for (int d = 0; d < dim; d++)
        s *= N;
    return s;
}

// Calls f(base) for the first index of every fiber of p along dir.
template <class F>
void ForFibers(const BPoly& p, int dir, F&& f) {
    const int N = p.N(), size = NumCoeffs(p.dim, N), stride = Stride(p, dir);
    for (int idx = 0; idx < size; idx++)
        if ((idx / stride) % N == 0) f(idx);
}

// Restricts p along dir to [s, t] ⊂ [0, 1] (de Casteljau), rescaled to [0, 1].
BPoly Sub(const BPoly& p, int dir, double s, double t) {
    BPoly q = p;
    const int n = p.n, stride = Stride(p, dir);
    const double t1 = s < 1.0 ? (t - s) / (1.0 - s) : 1.0;
    ForFibers(p, dir, [&](int base) {
        double a[MaxLSOrder + 1], r[MaxLSOrder + 1];
        for (int i = 0; i <= n; i++)
            a[i] = p.c[base + i * stride];
        // right part on [s, 1]
        r[n] = a[n];
        for (int k = 1; k <= n; k++) {
            for (int i = 0; i <= n - k; i++)
                a[i] = (1.0 - s) * a[i] + s * a[i + 1];
            r[n - k] = a[n - k];
        }
        // left part of that on [0, t1]
        double l[MaxLSOrder + 1];
        l[0] = r[0];
        for (int k = 1; k <= n; k++) {
            for (int i = 0; i <= n - k; i++)
                r[i] = (1.0 - t1) * r[i] + t1 * r[i + 1];
            l[k] = r[0];
        }
        for (int i = 0; i <= n; i++)
            q.c[base + i * stride] = l[i];
    });
    return q;
}

// The restriction of p to the face u_dir = side (0 or 1), as a polynomial of the other directions.
BPoly Slice(const BPoly& p, int dir, int side) {
    BPoly q;
    q.dim = p.dim - 1;
    q.n = p.n;
    const int N = p.N();
    q.c.resize(NumCoeffs(q.dim, N));
    const int size = NumCoeffs(p.dim, N), stride = Stride(p, dir);
    int out = 0;
    for (int idx = 0; idx < size; idx++)
        if ((idx / stride) % N == side * p.n) q.c[out++] = p.c[idx];
    return q;
}

// +1 (all coefficients > 0), -1 (all < 0) or 0.
int SignOf(const BPoly& p) {
    bool pos = true, neg = true;
    for (double v : p.c) {
        pos = pos && v > 0.0;
        neg = neg && v < 0.0;
    }
    return pos ? 1 : (neg ? -1 : 0);
}

// Bounds of the differences of coefficients along dir (∂_dir p / n lies between them).
struct DiffBounds {
    double lb = 0.0; // min |∂| when strictly signed, else 0
    double ub = 0.0; // max |∂|
    bool strict = false;
};

DiffBounds Diff(const BPoly& p, int dir) {
    const int stride = Stride(p, dir);
    double mn = HUGE_VAL, mx = -HUGE_VAL, amax = 0.0;
    ForFibers(p, dir, [&](int base) {
        for (int i = 0; i < p.n; i++) {
            const double d = p.c[base + (i + 1) * stride] - p.c[base + i * stride];
            mn = std::min(mn, d);
            mx = std::max(mx, d);
            amax = std::max(amax, std::abs(d));
        }
    });
    DiffBounds b;
    b.ub = amax;
    b.strict = p.n > 0 && (mn > 0.0 || mx < 0.0);
    b.lb = b.strict ? std::min(std::abs(mn), std::abs(mx)) : 0.0;
    return b;
}

// A root of f in (a, b) given f(a)·f(b) < 0, to rounding: false position with the Illinois
// correction, falling back to bisection whenever the secant leaves the bracket.
template <class F>
double Bisect(F&& f, double a, double b) {
    double fa = f(a), fb = f(b);
    int side = 0;
    double prev = a;
    for (int it = 0; it < 200; it++) {
        double c = (a * fb - b * fa) / (fb - fa);
        if (!(c > a && c < b)) c = 0.5 * (a + b);
        if (c <= a || c >= b) return c;
        const double fc = f(c);
        if (fc == 0.0 || std::abs(c - prev) <= 1e-16 || b - a <= 4e-16) return c;
        prev = c;
        if ((fc < 0.0) == (fb < 0.0)) {
            b = c;
            fb = fc;
            if (side == -1) fa *= 0.5;
            side = -1;
        } else {
            a = c;
            fa = fc;
            if (side == 1) fb *= 0.5;
            side = 1;
        }
    }
    return 0.5 * (a + b);
}

// All roots in [lo, hi] of a 1-D polynomial whose coefficients refer to [lo, hi].
void Roots1D(const BPoly& p, double lo, double hi, int depth, std::vector<double>& roots) {
    if (SignOf(p) != 0) return;
    double amax = 0.0;
    for (double v : p.c)
        amax = std::max(amax, std::abs(v));
    if (amax == 0.0) return; // identically zero: no isolated roots to split at
    const double c0 = p.c.front(), c1 = p.c.back();
    if (depth >= MaxRootDepth) {
        roots.push_back(0.5 * (lo + hi));
        return;
    }
    if (Diff(p, 0).strict) {
        if (c0 == 0.0)
            roots.push_back(lo);
        else if (c1 == 0.0)
            roots.push_back(hi);
        else if ((c0 < 0.0) != (c1 < 0.0)) {
            const double t = Bisect([&](double u) { return Eval(p, &u); }, 0.0, 1.0);
            roots.push_back(lo + t * (hi - lo));
        }
        return;
    }
    const double mid = 0.5 * (lo + hi);
    Roots1D(Sub(p, 0, 0.0, 0.5), lo, mid, depth + 1, roots);
    Roots1D(Sub(p, 0, 0.5, 1.0), mid, hi, depth + 1, roots);
}

// Sorted break points 0 = t_0 < … < t_m = 1 from interior roots.
void Breaks(std::vector<double>& t) {
    t.push_back(0.0);
    t.push_back(1.0);
    for (double& v : t)
        v = std::clamp(v, 0.0, 1.0);
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
}

// Tensor Gauss rule on the unit box.
void TensorRule(int dim, const IntegrationRule& g1, std::vector<Pt>& out) {
    const int q = g1.GetNPoints();
    const int nz = dim > 2 ? q : 1, ny = dim > 1 ? q : 1;
    for (int k = 0; k < nz; k++)
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < q; i++) {
                Pt p;
                p.x[0] = g1.IntPoint(i).x;
                p.w = g1.IntPoint(i).weight;
                if (dim > 1) {
                    p.x[1] = g1.IntPoint(j).x;
                    p.w *= g1.IntPoint(j).weight;
                }
                if (dim > 2) {
                    p.x[2] = g1.IntPoint(k).x;
                    p.w *= g1.IntPoint(k).weight;
                }
                out.push_back(p);
            }
}

// Directions in which every polynomial is strictly monotone, with min |∂_j p| ≥ tau·max |∂_j p|,
// best first (largest share of the gradient).
std::vector<int> HeightDirections(int dim, const std::vector<BPoly>& polys, double tau) {
    std::vector<std::pair<double, int>> cand;
    for (int j = 0; j < dim; j++) {
        double score = HUGE_VAL;
        for (const BPoly& p : polys) {
            double ub2 = 0.0;
            DiffBounds bj;
            for (int m = 0; m < dim; m++) {
                const DiffBounds b = Diff(p, m);
                ub2 += b.ub * b.ub;
                if (m == j) bj = b;
            }
            // Usable when ∂_j p keeps one sign and varies little over the box: then the height
            // function is far (relative to the box) from where it turns steep.
            const bool usable = bj.strict && bj.lb >= tau * bj.ub;
            score = usable ? std::min(score, bj.lb / std::sqrt(ub2)) : -1.0;
            if (score < 0.0) break;
        }
        if (score >= 0.0) cand.emplace_back(score, j);
    }
    std::sort(cand.begin(), cand.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<int> dirs;
    for (auto& c : cand)
        dirs.push_back(c.second);
    return dirs;
}

// Embeds a point of the base (directions other than j, in order) into dim coordinates with u_j = t.
void Lift(int dim, int j, const double* base, double t, double* u) {
    for (int d = 0, b = 0; d < dim; d++)
        u[d] = d == j ? t : base[b++];
}

// Maximum number of times a box of dimension dim is split in two along every axis.
int MaxDepthOf(int dim) {
    return dim == 3 ? 6 : 12;
}

// Splits a box into its 2^dim halves: calls f(child polys, offset of the child in the unit box).
template <class F>
void ForChildren(int dim, const std::vector<BPoly>& polys, F&& f) {
    for (int c = 0; c < (1 << dim); c++) {
        std::vector<BPoly> child = polys;
        double off[3] = {0.0, 0.0, 0.0};
        for (int d = 0; d < dim; d++) {
            const int half = (c >> d) & 1;
            for (BPoly& p : child)
                p = Sub(p, d, 0.5 * half, 0.5 * (half + 1));
            off[d] = 0.5 * half;
        }
        f(child, off);
    }
}

// A rule on the unit box [0,1]^dim whose pieces each lie where every polynomial has one sign:
// height-direction reduction down to 1-D, splitting boxes where no direction is usable. The lines
// along the eliminated direction get the Gauss rule of the order; the base problem one order more,
// as integrating a polynomial of degree p up to a height function linear in the base gives degree
// p + 1 there (so a box cut by a plane is integrated exactly to the order).
void Build(int dim, const std::vector<BPoly>& polys, int order, int depth, std::vector<Pt>& out) {
    const IntegrationRule& g1 = IntRules.Get(Geometry::SEGMENT, order);
    std::vector<BPoly> active;
    for (const BPoly& p : polys)
        if (SignOf(p) == 0) active.push_back(p);
    if (active.empty()) {
        TensorRule(dim, g1, out);
        return;
    }
    if (dim == 1) {
        std::vector<double> t;
        for (const BPoly& p : active)
            Roots1D(p, 0.0, 1.0, 0, t);
        Breaks(t);
        for (size_t s = 0; s + 1 < t.size(); s++)
            for (int i = 0; i < g1.GetNPoints(); i++) {
                Pt p;
                p.x[0] = t[s] + (t[s + 1] - t[s]) * g1.IntPoint(i).x;
                p.w = (t[s + 1] - t[s]) * g1.IntPoint(i).weight;
                out.push_back(p);
            }
        return;
    }
    const bool last = depth >= MaxDepthOf(dim);
    std::vector<int> dirs = HeightDirections(dim, active, last ? 0.0 : MinRatio(g1.GetNPoints()));
    if (dirs.empty() && !last) {
        ForChildren(dim, active, [&](const std::vector<BPoly>& child, const double* off) {
            std::vector<Pt> pts;
            Build(dim, child, order, depth + 1, pts);
            const double scale = std::pow(0.5, dim);
            for (Pt p : pts) {
                for (int d = 0; d < dim; d++)
                    p.x[d] = off[d] + 0.5 * p.x[d];
                p.w *= scale;
                out.push_back(p);
            }
        });
        return;
    }
    if (dirs.empty()) { // degenerate (e.g. tangent) zero sets: an unsplit tensor rule
        TensorRule(dim, g1, out);
        return;
    }
    const int j = dirs.front();
    std::vector<BPoly> faces;
    for (const BPoly& p : active) {
        faces.push_back(Slice(p, j, 0));
        faces.push_back(Slice(p, j, 1));
    }
    std::vector<Pt> base;
    Build(dim - 1, faces, order + 1, depth, base);
    for (const Pt& b : base) {
        std::vector<double> t;
        double u[3];
        for (const BPoly& p : active) {
            Lift(dim, j, b.x, 0.0, u);
            const double v0 = Eval(p, u);
            Lift(dim, j, b.x, 1.0, u);
            const double v1 = Eval(p, u);
            if (v0 != 0.0 && v1 != 0.0 && (v0 < 0.0) != (v1 < 0.0))
                t.push_back(Bisect(
                    [&](double s) {
                        double y[3];
                        Lift(dim, j, b.x, s, y);
                        return Eval(p, y);
                    },
                    0.0, 1.0));
        }
        Breaks(t);
        for (size_t s = 0; s + 1 < t.size(); s++)
            for (int i = 0; i < g1.GetNPoints(); i++) {
                Pt p;
                Lift(dim, j, b.x, t[s] + (t[s + 1] - t[s]) * g1.IntPoint(i).x, p.x);
                p.w = b.w * (t[s + 1] - t[s]) * g1.IntPoint(i).weight;
                out.push_back(p);
            }
    }
}

// The part of the element where phi > 0 (phi refers to the reference box).
void VolumeRule(const BPoly& phi, int order, IntegrationRule& result) {
    const int dim = phi.dim;
    std::vector<Pt> pts;
    Build(dim, {phi}, order, 0, pts);
    for (const Pt& p : pts) {
        if (!(Eval(phi, p.x) > 0.0)) continue;
        IntegrationPoint ip;
        ip.x = p.x[0];
        ip.y = dim > 1 ? p.x[1] : 0.0;
        ip.z = dim > 2 ? p.x[2] : 0.0;
        ip.weight = p.w;
        ip.index = result.Size();
        result.Append(ip);
    }
}

// The zero level set of phi in a box, weights in the reference surface measure.
void SurfaceRec(const BPoly& phi, const double* lo, double h, int depth, int order, IntegrationRule& result) {
    const IntegrationRule& g1 = IntRules.Get(Geometry::SEGMENT, order);
    const int dim = phi.dim;
    if (SignOf(phi) != 0) return;
    auto push = [&](const double* u, double w) {
        IntegrationPoint ip;
        ip.x = lo[0] + h * u[0];
        ip.y = dim > 1 ? lo[1] + h * u[1] : 0.0;
        ip.z = dim > 2 ? lo[2] + h * u[2] : 0.0;
        ip.weight = w;
        ip.index = result.Size();
        result.Append(ip);
    };
    if (dim == 1) {
        std::vector<double> t;
        Roots1D(phi, 0.0, 1.0, 0, t);
        std::sort(t.begin(), t.end());
        t.erase(std::unique(t.begin(), t.end()), t.end());
        for (double r : t)
            push(&r, 1.0);
        return;
    }
    const double scale = std::pow(h, dim - 1);
    const bool last = depth >= MaxDepthOf(dim);
    const std::vector<int> dirs = HeightDirections(dim, {phi}, last ? 0.0 : MinRatio(g1.GetNPoints()));
    if (dirs.empty()) {
        if (last) return; // degenerate (e.g. tangent) level set: nothing usable here
        ForChildren(dim, {phi}, [&](const std::vector<BPoly>& child, const double* off) {
            double clo[3] = {0.0, 0.0, 0.0};
            for (int d = 0; d < dim; d++)
                clo[d] = lo[d] + h * off[d];
            SurfaceRec(child[0], clo, 0.5 * h, depth + 1, order, result);
        });
        return;
    }
    const int j = dirs.front();
    std::vector<Pt> base;
    Build(dim - 1, {Slice(phi, j, 0), Slice(phi, j, 1)}, order, depth, base);
    for (const Pt& b : base) {
        double u[3];
        Lift(dim, j, b.x, 0.0, u);
        const double v0 = Eval(phi, u);
        Lift(dim, j, b.x, 1.0, u);
        const double v1 = Eval(phi, u);
        if (v0 == 0.0 || v1 == 0.0 || (v0 < 0.0) == (v1 < 0.0)) continue;
        const double t = Bisect(
            [&](double s) {
                double y[3];
                Lift(dim, j, b.x, s, y);
                return Eval(phi, y);
            },
            0.0, 1.0);
        Lift(dim, j, b.x, t, u);
        double g[3];
        Grad(phi, u, g);
        double g2 = 0.0;
        for (int d = 0; d < dim; d++)
            g2 += g[d] * g[d];
        push(u, scale * b.w * std::sqrt(g2) / std::abs(g[j]));
    }
}

// Solves A x = b in place (small dense system, partial pivoting).
void SolveSmall(std::vector<double> A, int n, std::vector<double>& inv) {
    // inv = A^-1 by Gauss–Jordan; A is n x n row-major.
    inv.assign(n * n, 0.0);
    for (int i = 0; i < n; i++)
        inv[i * n + i] = 1.0;
    for (int col = 0; col < n; col++) {
        int piv = col;
        for (int r = col + 1; r < n; r++)
            if (std::abs(A[r * n + col]) > std::abs(A[piv * n + col])) piv = r;
        FEM_VERIFY(A[piv * n + col] != 0.0, "LevelSetIntegrationRules: singular interpolation matrix");
        for (int k = 0; k < n; k++) {
            std::swap(A[col * n + k], A[piv * n + k]);
            std::swap(inv[col * n + k], inv[piv * n + k]);
        }
        const double d = A[col * n + col];
        for (int k = 0; k < n; k++) {
            A[col * n + k] /= d;
            inv[col * n + k] /= d;
        }
        for (int r = 0; r < n; r++) {
            if (r == col) continue;
            const double f = A[r * n + col];
            if (f == 0.0) continue;
            for (int k = 0; k < n; k++) {
                A[r * n + k] -= f * A[col * n + k];
                inv[r * n + k] -= f * inv[col * n + k];
            }
        }
    }
}

int DimOf(int geom) {
    switch (geom) {
    case Geometry::SEGMENT:
        return 1;
    case Geometry::SQUARE:
        return 2;
    case Geometry::CUBE:
        return 3;
    default:
        FEM_ABORT("LevelSetIntegrationRules: geometry "
                  << geom << " is not supported (segments, squares and cubes are)");
    }
    return 0;
}

} // namespace

CutIntegrationRules::CutIntegrationRules(int order, Coefficient& lvlset, int lsO)
    : Order(order), LvlSet(&lvlset), lsOrder(lsO) {
    SetOrder(order);
    SetLevelSetPolynomialOrder(lsO);
}

void CutIntegrationRules::SetOrder(int order) {
    FEM_VERIFY(order > 0 && order <= MaxOrder,
               "CutIntegrationRules: the integration order must be in 1.." << MaxOrder << ", got " << order);
    Order = order;
}

void CutIntegrationRules::SetLevelSetPolynomialOrder(int lsO) {
    FEM_VERIFY(lsO > 0 && lsO <= MaxLSOrder,
               "CutIntegrationRules: the level-set order must be in 1.." << MaxLSOrder << ", got " << lsO);
    lsOrder = lsO;
}

LevelSetIntegrationRules::LevelSetIntegrationRules(int order, Coefficient& lvlset, int lsO)
    : CutIntegrationRules(order, lvlset, lsO) {}

int LevelSetIntegrationRules::Interpolate(ElementTransformation& Tr) {
    const int dim = DimOf(Tr.GetGeometryType());
    const int n = lsOrder, N = n + 1, size = NumCoeffs(dim, N);
    values_.resize(size);
    IntegrationPoint ip;
    for (int idx = 0; idx < size; idx++) {
        const int i = idx % N, j = (idx / N) % N, k = idx / (N * N);
        ip.Set3(double(i) / n, dim > 1 ? double(j) / n : 0.0, dim > 2 ? double(k) / n : 0.0);
        Tr.SetIntPoint(&ip);
        const double v = LvlSet->Eval(Tr, ip);
        FEM_VERIFY(std::isfinite(v), "LevelSetIntegrationRules: the level set is not finite ("
                                         << v << ") in element " << Tr.ElementNo);
        values_[idx] = v;
    }
    // Bernstein coefficients: the inverse of the 1-D collocation matrix at the equispaced nodes
    // (computed once per level-set order), applied along every direction.
    if (binvOrder_ != n) {
        std::vector<double> B(N * N);
        for (int i = 0; i < N; i++)
            Basis(n, double(i) / n, &B[i * N]);
        SolveSmall(B, N, binv_);
        binvOrder_ = n;
    }
    const std::vector<double>& Binv = binv_;
    coeffs_ = values_;
    BPoly shape;
    shape.dim = dim;
    shape.n = n;
    shape.c.assign(size, 0.0);
    for (int d = 0; d < dim; d++) {
        const int stride = Stride(shape, d);
        ForFibers(shape, d, [&](int base) {
            double f[MaxLSOrder + 1];
            for (int i = 0; i < N; i++)
                f[i] = coeffs_[base + i * stride];
            for (int i = 0; i < N; i++) {
                double s = 0.0;
                for (int k = 0; k < N; k++)
                    s += Binv[i * N + k] * f[k];
                coeffs_[base + i * stride] = s;
            }
        });
    }
    return dim;
}

void LevelSetIntegrationRules::GetVolumeIntegrationRule(ElementTransformation& Tr, IntegrationRule& result,
                                                        const Vector*) {
    const int dim = Interpolate(Tr);
    const BPoly phi{dim, lsOrder, std::vector<double>(coeffs_.begin(), coeffs_.end())};
    result.DeleteAll();
    result.SetOrder(Order);
    const int s = SignOf(phi);
    if (s > 0) {
        result = IntRules.Get(Tr.GetGeometryType(), Order);
        return;
    }
    if (s < 0) return;
    VolumeRule(phi, Order, result);
    result.SetOrder(Order);
}

void LevelSetIntegrationRules::GetSurfaceIntegrationRule(ElementTransformation& Tr, IntegrationRule& result) {
    const int dim = Interpolate(Tr);
    const BPoly phi{dim, lsOrder, std::vector<double>(coeffs_.begin(), coeffs_.end())};
    result.DeleteAll();
    const double lo[3] = {0.0, 0.0, 0.0};
    SurfaceRec(phi, lo, 1.0, 0, Order, result);
    result.SetOrder(Order);
}

void LevelSetIntegrationRules::GetSurfaceWeights(ElementTransformation& Tr, const IntegrationRule& sir,
                                                 Vector& weights) {
    const int dim = Interpolate(Tr);
    const BPoly phi{dim, lsOrder, std::vector<double>(coeffs_.begin(), coeffs_.end())};
    weights.SetSize(sir.GetNPoints());
    for (int q = 0; q < sir.GetNPoints(); q++) {
        const IntegrationPoint& ip = sir.IntPoint(q);
        const double u[3] = {ip.x, ip.y, ip.z};
        double g[3] = {0.0, 0.0, 0.0};
        Grad(phi, u, g);
        double gn = 0.0;
        for (int d = 0; d < dim; d++)
            gn += g[d] * g[d];
        gn = std::sqrt(gn);
        FEM_VERIFY(gn > 0.0,
                   "LevelSetIntegrationRules::GetSurfaceWeights: the level-set gradient vanishes at point "
                       << q << " of element " << Tr.ElementNo);
        Tr.SetIntPoint(&ip);
        const DenseMatrix& adj = Tr.AdjugateJacobian(); // reference dim x space dim
        // |adj(J)^T n|, n the unit reference normal: the ratio of physical to reference surface measure.
        double s2 = 0.0;
        for (int r = 0; r < adj.Width(); r++) {
            double v = 0.0;
            for (int d = 0; d < dim; d++)
                v += adj(d, r) * g[d] / gn;
            s2 += v * v;
        }
        weights[q] = ip.weight * std::sqrt(s2);
    }
}

} // namespace fem
