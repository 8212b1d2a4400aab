// Hand-made discretisations for the ceedlite tests: 1-D Lagrange tables on Gauss points, structured
// tensor meshes of the unit cube, a P2 triangle mesh given as tables, the mass and diffusion
// kernels, and dense helpers (COO → dense matrix, products).
#pragma once

#include "ceed.h"
#include "OneDimTables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace ceedtest {

#define CEED_OK(expr) ASSERT_EQ((expr), CEED_ERROR_SUCCESS) << #expr
#define CEED_EXPECT_OK(expr) EXPECT_EQ((expr), CEED_ERROR_SUCCESS) << #expr

// Owns a context for one test.
struct Context {
    Ceed ceed = nullptr;
    Context() { EXPECT_EQ(CeedInit("/cpu/self", &ceed), 0); }
    ~Context() { CeedDestroy(&ceed); }
    std::string error() const {
        const char* m = nullptr;
        CeedGetErrorMessage(ceed, &m);
        return m;
    }
};

// Structured mesh of [0,1]^dim with n elements per direction and order-p tensor Lagrange nodes.
struct TensorMesh {
    int dim, n, p, P1, Q1, N, ndofs, nelem, P, Q;
    double h;
    std::vector<CeedInt> offsets;                     // nelem·P, single component
    std::vector<double> interp1d, grad1d, qx1d, qw1d; // Gauss rule with Q1 points
    TensorMesh(int dim_, int n_, int p_, int q1 = -1) : dim(dim_), n(n_), p(p_) {
        P1 = p + 1;
        Q1 = q1 > 0 ? q1 : p + 2;
        N = n * p + 1;
        h = 1.0 / n;
        ndofs = 1;
        nelem = 1;
        P = 1;
        Q = 1;
        for (int d = 0; d < dim; ++d)
            ndofs *= N, nelem *= n, P *= P1, Q *= Q1;
        gauss(Q1, qx1d, qw1d);
        lagrange1d(p, qx1d, interp1d, grad1d);
        offsets.resize(std::size_t(nelem) * P);
        for (int e = 0; e < nelem; ++e) {
            int ei[3] = {0, 0, 0};
            for (int d = 0, r = e; d < dim; ++d, r /= n)
                ei[d] = r % n;
            for (int k = 0; k < P; ++k) {
                int ki[3] = {0, 0, 0};
                for (int d = 0, r = k; d < dim; ++d, r /= P1)
                    ki[d] = r % P1;
                int g = 0;
                for (int d = dim - 1; d >= 0; --d)
                    g = g * N + ei[d] * p + ki[d];
                offsets[std::size_t(e) * P + k] = g;
            }
        }
    }
    // Physical coordinate d of global node g.
    double coord(int g, int d) const {
        for (int k = 0; k < d; ++k)
            g /= N;
        return double(g % N) / (N - 1);
    }
    // Expanded tables, computed independently of the layer: value[q][k], deriv[d][q][k], weight[q].
    void expanded(std::vector<double>& value, std::vector<double>& deriv, std::vector<double>& weight) const {
        value.assign(std::size_t(Q) * P, 0.0);
        deriv.assign(std::size_t(dim) * Q * P, 0.0);
        weight.assign(Q, 0.0);
        for (int q = 0; q < Q; ++q) {
            int qi[3] = {0, 0, 0};
            for (int d = 0, r = q; d < dim; ++d, r /= Q1)
                qi[d] = r % Q1;
            weight[q] = 1.0;
            for (int d = 0; d < dim; ++d)
                weight[q] *= qw1d[qi[d]];
            for (int k = 0; k < P; ++k) {
                int ki[3] = {0, 0, 0};
                for (int d = 0, r = k; d < dim; ++d, r /= P1)
                    ki[d] = r % P1;
                double v = 1.0;
                for (int d = 0; d < dim; ++d)
                    v *= interp1d[qi[d] * P1 + ki[d]];
                value[std::size_t(q) * P + k] = v;
                for (int dd = 0; dd < dim; ++dd) {
                    double g = grad1d[qi[dd] * P1 + ki[dd]];
                    for (int d = 0; d < dim; ++d)
                        if (d != dd) g *= interp1d[qi[d] * P1 + ki[d]];
                    deriv[(std::size_t(dd) * Q + q) * P + k] = g;
                }
            }
        }
    }
};

// P2 triangles on the unit square: n×n squares, two triangles each; nodes on a (2n+1)² grid.
struct TriangleMesh {
    static constexpr int P = 6, Q = 6;
    int n, N, ndofs, nelem;
    std::vector<CeedInt> offsets;
    std::vector<double> jac; // per element: J (2×2, row-major: J[i][j] = ∂x_i/∂ξ_j)
    std::vector<double> interp, grad, qref, qweight;
    explicit TriangleMesh(int n_) : n(n_) {
        N = 2 * n + 1;
        ndofs = N * N;
        nelem = 2 * n * n;
        auto id = [&](int i, int j) { return j * N + i; };
        const double h = 1.0 / (2 * n);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const int x = 2 * i, y = 2 * j;
                // lower: v0=(x,y) v1=(x+2,y) v2=(x,y+2); upper: v0=(x+2,y+2) v1=(x,y+2) v2=(x+2,y)
                const int lo[6] = {id(x, y),     id(x + 2, y),     id(x, y + 2),
                                   id(x + 1, y), id(x + 1, y + 1), id(x, y + 1)};
                const int up[6] = {id(x + 2, y + 2), id(x, y + 2),     id(x + 2, y),
                                   id(x + 1, y + 2), id(x + 1, y + 1), id(x + 2, y + 1)};
                offsets.insert(offsets.end(), lo, lo + 6);
                jac.insert(jac.end(), {2 * h, 0, 0, 2 * h});
                offsets.insert(offsets.end(), up, up + 6);
                jac.insert(jac.end(), {-2 * h, 0, 0, -2 * h});
            }
        // Degree-4 rule with 6 points (weights sum to the reference area 1/2).
        const double a1 = 0.445948490915965, w1 = 0.223381589678011 / 2;
        const double a2 = 0.091576213509771, w2 = 0.109951743655322 / 2;
        const double pts[6][2] = {{a1, a1}, {1 - 2 * a1, a1}, {a1, 1 - 2 * a1},
                                  {a2, a2}, {1 - 2 * a2, a2}, {a2, 1 - 2 * a2}};
        const double wts[6] = {w1, w1, w1, w2, w2, w2};
        interp.assign(Q * P, 0.0);
        grad.assign(2 * Q * P, 0.0);
        qref.assign(2 * Q, 0.0);
        qweight.assign(wts, wts + 6);
        for (int q = 0; q < Q; ++q) {
            const double xi = pts[q][0], eta = pts[q][1];
            qref[q] = xi;
            qref[Q + q] = eta;
            const double l[3] = {1 - xi - eta, xi, eta};
            const double dl[3][2] = {{-1, -1}, {1, 0}, {0, 1}};
            const int pairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};
            for (int k = 0; k < 3; ++k) {
                interp[q * P + k] = l[k] * (2 * l[k] - 1);
                for (int d = 0; d < 2; ++d)
                    grad[(d * Q + q) * P + k] = (4 * l[k] - 1) * dl[k][d];
            }
            for (int m = 0; m < 3; ++m) {
                const int a = pairs[m][0], b = pairs[m][1];
                interp[q * P + 3 + m] = 4 * l[a] * l[b];
                for (int d = 0; d < 2; ++d)
                    grad[(d * Q + q) * P + 3 + m] = 4 * (dl[a][d] * l[b] + l[a] * dl[b][d]);
            }
        }
    }
    double coord(int g, int d) const { return double(d == 0 ? g % N : g / N) / (N - 1); }
};

// Mass kernel: qdata (1, NONE), u (ncomp, INTERP) → v (ncomp, INTERP); ncomp from the context (int).
inline int massKernel(void* ctx, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const int nc = ctx ? *static_cast<const int*>(ctx) : 1;
    for (int c = 0; c < nc; ++c)
        for (CeedInt q = 0; q < Q; ++q)
            out[0][c * Q + q] = in[0][q] * in[1][c * Q + q];
    return 0;
}

// Diffusion kernel: qdata (dim², NONE, row-major symmetric-or-not matrix per point), du (dim, GRAD)
// → dv (dim, GRAD): dv_i = Σ_j qd(j, i) du_j (i.e. Dᵀ du), dim from the context (int).
inline int diffusionKernel(void* ctx, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const int dim = *static_cast<const int*>(ctx);
    for (int i = 0; i < dim; ++i)
        for (CeedInt q = 0; q < Q; ++q) {
            double s = 0.0;
            for (int j = 0; j < dim; ++j)
                s += in[0][(j * dim + i) * Q + q] * in[1][j * Q + q];
            out[0][i * Q + q] = s;
        }
    return 0;
}

// Dense row-major matrix from COO triplets (duplicates summed).
inline std::vector<double> cooToDense(CeedSize n, const CeedInt* rows, const CeedInt* cols,
                                      const double* vals, int nrows, int ncols) {
    std::vector<double> A(std::size_t(nrows) * ncols, 0.0);
    for (CeedSize k = 0; k < n; ++k)
        A[std::size_t(rows[k]) * ncols + cols[k]] += vals[k];
    return A;
}

inline std::vector<double> matVec(const std::vector<double>& A, const std::vector<double>& x, int nrows) {
    const std::size_t ncols = x.size();
    std::vector<double> y(nrows, 0.0);
    for (int i = 0; i < nrows; ++i)
        for (std::size_t j = 0; j < ncols; ++j)
            y[i] += A[i * ncols + j] * x[j];
    return y;
}

inline double maxAbs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

inline std::vector<double> randomVector(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(n);
    for (auto& x : v)
        x = dist(gen);
    return v;
}

// Reads a vector's values (copy).
inline std::vector<double> read(CeedVector v) {
    CeedSize n = 0;
    CeedVectorGetLength(v, &n);
    const CeedScalar* a = nullptr;
    EXPECT_EQ(CeedVectorGetArrayRead(v, CEED_MEM_HOST, &a), 0);
    std::vector<double> out(a, a + n);
    CeedVectorRestoreArrayRead(v, &a);
    return out;
}

inline CeedVector makeVector(Ceed ceed, const std::vector<double>& values) {
    CeedVector v = nullptr;
    CeedVectorCreate(ceed, CeedSize(values.size()), &v);
    CeedVectorSetArray(v, CEED_MEM_HOST, CEED_COPY_VALUES, const_cast<double*>(values.data()));
    return v;
}

// Full assembly of an operator into a dense matrix through the COO interface.
inline std::vector<double> assembleDense(CeedOperator op, int nrows, int ncols,
                                         CeedSize* nEntries = nullptr) {
    Ceed ceed = nullptr;
    CeedOperatorGetCeed(op, &ceed);
    CeedSize n = 0;
    CeedInt *rows = nullptr, *cols = nullptr;
    EXPECT_EQ(CeedOperatorLinearAssembleSymbolic(op, &n, &rows, &cols), 0);
    CeedVector vals = nullptr;
    CeedVectorCreate(ceed, n, &vals);
    EXPECT_EQ(CeedOperatorLinearAssemble(op, vals), 0);
    std::vector<double> v = n ? read(vals) : std::vector<double>{};
    std::vector<double> A = cooToDense(n, rows, cols, v.data(), nrows, ncols);
    std::free(rows);
    std::free(cols);
    CeedVectorDestroy(&vals);
    if (nEntries) *nEntries = n;
    return A;
}

inline std::vector<double> apply(CeedOperator op, const std::vector<double>& x, std::size_t nout) {
    Ceed ceed = nullptr;
    CeedOperatorGetCeed(op, &ceed);
    CeedVector in = makeVector(ceed, x), out = nullptr;
    CeedVectorCreate(ceed, CeedSize(nout), &out);
    EXPECT_EQ(CeedOperatorApply(op, in, out, CEED_REQUEST_IMMEDIATE), 0);
    std::vector<double> y = read(out);
    CeedVectorDestroy(&in);
    CeedVectorDestroy(&out);
    return y;
}

inline double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        s += a[i] * b[i];
    return s;
}

} // namespace ceedtest
