// Body of the fixed-size kernels, compiled once per instruction-set variant (namespace
// CEEDLITE_TENSOR_VARIANT). Fixed-size 3-D sum factorisation over L interleaved elements. B and G are Q1 × P1
// row-major 1-D tables; arrays are lexicographic with x fastest, lane innermost. Contractions run x, y, z
// (forward) and z, y, x (transposed). The last forward contraction writes straight into the block layout
// of the quadrature values; the transposed kernels interleave their input once, in cache.
#include "TensorKernels.hpp"

namespace ceedlite::CEEDLITE_TENSOR_VARIANT {
namespace {

// Tables broadcast to lane vectors once per call.
template <int P1, int Q1>
struct Tables {
    double B[Q1][P1], G[Q1][P1];
    Tables(const double* Bg, const double* Gg) {
        for (int q = 0; q < Q1; ++q)
            for (int p = 0; p < P1; ++p)
                B[q][p] = Bg[q * P1 + p], G[q][p] = Gg ? Gg[q * P1 + p] : 0.0;
    }
};

// Interleaved [point][lane] to the block array, first n lanes (L > 1; one lane writes the block
// directly). The arithmetic before it stays lanes-wide; per-lane stores inside it would make the
// compiler split it into scalar operations.
template <int Q, int L>
inline void toBlock(const double* g, double* v, std::size_t laneStride, int n) {
    for (int l = 0; l < n; ++l)
        for (int q = 0; q < Q; ++q)
            v[l * laneStride + q] = g[q * L + l];
}

// Block array (first n lanes) to interleaved [point][lane], zeros in the other lanes.
template <int Q, int L>
inline void fromBlock(const double* v, std::size_t laneStride, int n, double* g) {
    for (int l = 0; l < L; ++l) {
        if (l < n)
            for (int q = 0; q < Q; ++q)
                g[q * L + l] = v[l * laneStride + q];
        else
            for (int q = 0; q < Q; ++q)
                g[q * L + l] = 0.0;
    }
}

template <int P1, int Q1, int L>
void grad(const double* Bg, const double* Gg, const double* u, double* v, std::size_t dStride,
          std::size_t laneStride, int n) {
    constexpr int Q = Q1 * Q1 * Q1;
    double *gx = v, *gy = v + dStride, *gz = v + 2 * dStride;
    const Tables<P1, Q1> t(Bg, Gg);
    alignas(64) double tB[P1][P1][Q1][L], tG[P1][P1][Q1][L];
    for (int z = 0; z < P1; ++z)
        for (int y = 0; y < P1; ++y)
            for (int qx = 0; qx < Q1; ++qx) {
                double sB[L] = {}, sG[L] = {};
                for (int x = 0; x < P1; ++x) {
                    const double* ux = u + ((z * P1 + y) * P1 + x) * L;
                    for (int l = 0; l < L; ++l)
                        sB[l] += t.B[qx][x] * ux[l], sG[l] += t.G[qx][x] * ux[l];
                }
                for (int l = 0; l < L; ++l)
                    tB[z][y][qx][l] = sB[l], tG[z][y][qx][l] = sG[l];
            }
    alignas(64) double tBB[P1][Q1][Q1][L], tGB[P1][Q1][Q1][L], tBG[P1][Q1][Q1][L];
    alignas(64) double ox[L > 1 ? Q * L : 1], oy[L > 1 ? Q * L : 1], oz[L > 1 ? Q * L : 1];
    double *dx = L > 1 ? ox : gx, *dy = L > 1 ? oy : gy, *dz = L > 1 ? oz : gz;
    for (int z = 0; z < P1; ++z)
        for (int qy = 0; qy < Q1; ++qy)
            for (int qx = 0; qx < Q1; ++qx) {
                double a[L] = {}, b[L] = {}, c[L] = {};
                for (int y = 0; y < P1; ++y)
                    for (int l = 0; l < L; ++l) {
                        a[l] += t.B[qy][y] * tB[z][y][qx][l];
                        b[l] += t.B[qy][y] * tG[z][y][qx][l];
                        c[l] += t.G[qy][y] * tB[z][y][qx][l];
                    }
                for (int l = 0; l < L; ++l)
                    tBB[z][qy][qx][l] = a[l], tGB[z][qy][qx][l] = b[l], tBG[z][qy][qx][l] = c[l];
            }
    for (int qz = 0; qz < Q1; ++qz)
        for (int qy = 0; qy < Q1; ++qy)
            for (int qx = 0; qx < Q1; ++qx) {
                double a[L] = {}, b[L] = {}, c[L] = {};
                for (int z = 0; z < P1; ++z)
                    for (int l = 0; l < L; ++l) {
                        a[l] += t.B[qz][z] * tGB[z][qy][qx][l];
                        b[l] += t.B[qz][z] * tBG[z][qy][qx][l];
                        c[l] += t.G[qz][z] * tBB[z][qy][qx][l];
                    }
                const int i = ((qz * Q1 + qy) * Q1 + qx) * L;
                for (int l = 0; l < L; ++l)
                    dx[i + l] = a[l], dy[i + l] = b[l], dz[i + l] = c[l];
            }
    if constexpr (L > 1) {
        toBlock<Q, L>(ox, gx, laneStride, n);
        toBlock<Q, L>(oy, gy, laneStride, n);
        toBlock<Q, L>(oz, gz, laneStride, n);
    }
}

template <int P1, int Q1, int L>
void gradT(const double* Bg, const double* Gg, const double* v, std::size_t dStride, std::size_t laneStride,
           int n, double* u) {
    constexpr int Q = Q1 * Q1 * Q1;
    const Tables<P1, Q1> t(Bg, Gg);
    alignas(64) double gx[Q * L], gy[Q * L], gz[Q * L];
    fromBlock<Q, L>(v, laneStride, n, gx);
    fromBlock<Q, L>(v + dStride, laneStride, n, gy);
    fromBlock<Q, L>(v + 2 * dStride, laneStride, n, gz);
    alignas(64) double sX[P1][Q1][Q1][L], sY[P1][Q1][Q1][L], sZ[P1][Q1][Q1][L];
    for (int z = 0; z < P1; ++z)
        for (int qy = 0; qy < Q1; ++qy)
            for (int qx = 0; qx < Q1; ++qx) {
                double a[L] = {}, b[L] = {}, c[L] = {};
                for (int qz = 0; qz < Q1; ++qz) {
                    const int i = ((qz * Q1 + qy) * Q1 + qx) * L;
                    for (int l = 0; l < L; ++l) {
                        a[l] += t.B[qz][z] * gx[i + l];
                        b[l] += t.B[qz][z] * gy[i + l];
                        c[l] += t.G[qz][z] * gz[i + l];
                    }
                }
                for (int l = 0; l < L; ++l)
                    sX[z][qy][qx][l] = a[l], sY[z][qy][qx][l] = b[l], sZ[z][qy][qx][l] = c[l];
            }
    alignas(64) double rX[P1][P1][Q1][L], rYZ[P1][P1][Q1][L];
    for (int z = 0; z < P1; ++z)
        for (int y = 0; y < P1; ++y)
            for (int qx = 0; qx < Q1; ++qx) {
                double a[L] = {}, b[L] = {};
                for (int qy = 0; qy < Q1; ++qy)
                    for (int l = 0; l < L; ++l) {
                        a[l] += t.B[qy][y] * sX[z][qy][qx][l];
                        b[l] += t.G[qy][y] * sY[z][qy][qx][l] + t.B[qy][y] * sZ[z][qy][qx][l];
                    }
                for (int l = 0; l < L; ++l)
                    rX[z][y][qx][l] = a[l], rYZ[z][y][qx][l] = b[l];
            }
    for (int z = 0; z < P1; ++z)
        for (int y = 0; y < P1; ++y)
            for (int x = 0; x < P1; ++x) {
                double s[L] = {};
                for (int qx = 0; qx < Q1; ++qx)
                    for (int l = 0; l < L; ++l)
                        s[l] += t.G[qx][x] * rX[z][y][qx][l] + t.B[qx][x] * rYZ[z][y][qx][l];
                double* out = u + ((z * P1 + y) * P1 + x) * L;
                for (int l = 0; l < L; ++l)
                    out[l] = s[l];
            }
}

template <int P1, int Q1, int L>
void interp(const double* Bg, const double* u, double* v, std::size_t laneStride, int n) {
    constexpr int Q = Q1 * Q1 * Q1;
    const Tables<P1, Q1> t(Bg, nullptr);
    alignas(64) double t1[P1][P1][Q1][L], t2[P1][Q1][Q1][L], o[L > 1 ? Q * L : 1];
    double* d = L > 1 ? o : v;
    for (int z = 0; z < P1; ++z)
        for (int y = 0; y < P1; ++y)
            for (int qx = 0; qx < Q1; ++qx) {
                double s[L] = {};
                for (int x = 0; x < P1; ++x)
                    for (int l = 0; l < L; ++l)
                        s[l] += t.B[qx][x] * u[((z * P1 + y) * P1 + x) * L + l];
                for (int l = 0; l < L; ++l)
                    t1[z][y][qx][l] = s[l];
            }
    for (int z = 0; z < P1; ++z)
        for (int qy = 0; qy < Q1; ++qy)
            for (int qx = 0; qx < Q1; ++qx) {
                double s[L] = {};
                for (int y = 0; y < P1; ++y)
                    for (int l = 0; l < L; ++l)
                        s[l] += t.B[qy][y] * t1[z][y][qx][l];
                for (int l = 0; l < L; ++l)
                    t2[z][qy][qx][l] = s[l];
            }
    for (int qz = 0; qz < Q1; ++qz)
        for (int qy = 0; qy < Q1; ++qy)
            for (int qx = 0; qx < Q1; ++qx) {
                double s[L] = {};
                for (int z = 0; z < P1; ++z)
                    for (int l = 0; l < L; ++l)
                        s[l] += t.B[qz][z] * t2[z][qy][qx][l];
                for (int l = 0; l < L; ++l)
                    d[((qz * Q1 + qy) * Q1 + qx) * L + l] = s[l];
            }
    if constexpr (L > 1) toBlock<Q, L>(o, v, laneStride, n);
}

template <int P1, int Q1, int L>
void interpT(const double* Bg, const double* vb, std::size_t laneStride, int n, double* u) {
    constexpr int Q = Q1 * Q1 * Q1;
    const Tables<P1, Q1> t(Bg, nullptr);
    alignas(64) double v[Q * L];
    fromBlock<Q, L>(vb, laneStride, n, v);
    alignas(64) double t1[P1][Q1][Q1][L], t2[P1][P1][Q1][L];
    for (int z = 0; z < P1; ++z)
        for (int qy = 0; qy < Q1; ++qy)
            for (int qx = 0; qx < Q1; ++qx) {
                double s[L] = {};
                for (int qz = 0; qz < Q1; ++qz)
                    for (int l = 0; l < L; ++l)
                        s[l] += t.B[qz][z] * v[((qz * Q1 + qy) * Q1 + qx) * L + l];
                for (int l = 0; l < L; ++l)
                    t1[z][qy][qx][l] = s[l];
            }
    for (int z = 0; z < P1; ++z)
        for (int y = 0; y < P1; ++y)
            for (int qx = 0; qx < Q1; ++qx) {
                double s[L] = {};
                for (int qy = 0; qy < Q1; ++qy)
                    for (int l = 0; l < L; ++l)
                        s[l] += t.B[qy][y] * t1[z][qy][qx][l];
                for (int l = 0; l < L; ++l)
                    t2[z][y][qx][l] = s[l];
            }
    for (int z = 0; z < P1; ++z)
        for (int y = 0; y < P1; ++y)
            for (int x = 0; x < P1; ++x) {
                double s[L] = {};
                for (int qx = 0; qx < Q1; ++qx)
                    for (int l = 0; l < L; ++l)
                        s[l] += t.B[qx][x] * t2[z][y][qx][l];
                for (int l = 0; l < L; ++l)
                    u[((z * P1 + y) * P1 + x) * L + l] = s[l];
            }
}

// Interleaving pays while the intermediates of kMaxLanes elements stay small, and where one element's
// contractions have lengths that do not fill whole vectors (five nodes: one element at a time leaves
// a scalar tail in every contraction, four elements side by side do not; measured about 1.25 times
// faster). Four and six nodes vectorise well element by element.
template <int P1, int Q1, int L = (P1 <= 3 || P1 == 5 ? kMaxLanes : 1)>
constexpr Tensor3dKernels kernels{L, &grad<P1, Q1, L>, &gradT<P1, Q1, L>, &interp<P1, Q1, L>,
                                  &interpT<P1, Q1, L>};

constexpr int kDenseElems = 4;

void denseForward(const double* fwd, int P, int Q, int Qpad, int qc, int nc, int nelem, int c,
                  const double* in, double* out) {
    constexpr int EB = kDenseElems, W = kDenseWidth;
    static const double zeros[1] = {0.0};
    for (int e0 = 0; e0 < nelem; e0 += EB) {
        const int ne = nelem - e0 < EB ? nelem - e0 : EB;
        const double* u[EB];
        int ustep[EB];
        for (int j = 0; j < EB; ++j) {
            u[j] = j < ne ? in + (std::size_t(e0 + j) * nc + c) * P : zeros;
            ustep[j] = j < ne ? 1 : 0;
        }
        for (int k = 0; k < qc; ++k)
            for (int q0 = 0; q0 < Qpad; q0 += W) {
                double acc[EB][W] = {};
                const double* t = fwd + std::size_t(k) * P * Qpad + q0;
                for (int p = 0; p < P; ++p, t += Qpad)
                    for (int j = 0; j < EB; ++j) {
                        const double up = u[j][p * ustep[j]];
                        for (int w = 0; w < W; ++w)
                            acc[j][w] += up * t[w];
                    }
                const int nq = Q - q0 < W ? Q - q0 : W;
                for (int j = 0; j < ne; ++j) {
                    double* v = out + ((std::size_t(k) * nc + c) * nelem + e0 + j) * Q + q0;
                    for (int w = 0; w < nq; ++w)
                        v[w] = acc[j][w];
                }
            }
    }
}

void denseTranspose(const double* bwd, int P, int Q, int Ppad, int qc, int nc, int nelem, int c,
                    const double* in, double* out, bool add) {
    constexpr int EB = kDenseElems, W = kDenseWidth;
    static const double zeros[1] = {0.0};
    for (int e0 = 0; e0 < nelem; e0 += EB) {
        const int ne = nelem - e0 < EB ? nelem - e0 : EB;
        for (int p0 = 0; p0 < Ppad; p0 += W) {
            double acc[EB][W] = {};
            for (int k = 0; k < qc; ++k) {
                const double* v[EB];
                int vstep[EB];
                for (int j = 0; j < EB; ++j) {
                    v[j] = j < ne ? in + ((std::size_t(k) * nc + c) * nelem + e0 + j) * Q : zeros;
                    vstep[j] = j < ne ? 1 : 0;
                }
                const double* t = bwd + std::size_t(k) * Q * Ppad + p0;
                for (int q = 0; q < Q; ++q, t += Ppad)
                    for (int j = 0; j < EB; ++j) {
                        const double vq = v[j][q * vstep[j]];
                        for (int w = 0; w < W; ++w)
                            acc[j][w] += vq * t[w];
                    }
            }
            const int np = P - p0 < W ? P - p0 : W;
            for (int j = 0; j < ne; ++j) {
                double* u = out + (std::size_t(e0 + j) * nc + c) * P + p0;
                for (int w = 0; w < np; ++w)
                    u[w] = add ? u[w] + acc[j][w] : acc[j][w];
            }
        }
    }
}

constexpr DenseKernels kDense{&denseForward, &denseTranspose};

} // namespace

const DenseKernels* denseKernels() {
    return &kDense;
}

const Tensor3dKernels* tensor3dKernels(int P1, int Q1) {
#define CEEDLITE_SIZES(P)                                                                                    \
    case P:                                                                                                  \
        if (Q1 == P) return &kernels<P, P>;                                                                  \
        if (Q1 == P + 1) return &kernels<P, P + 1>;                                                          \
        if (Q1 == P + 2) return &kernels<P, P + 2>;                                                          \
        return nullptr;
    switch (P1) {
        CEEDLITE_SIZES(2)
        CEEDLITE_SIZES(3)
        CEEDLITE_SIZES(4)
        CEEDLITE_SIZES(5)
        CEEDLITE_SIZES(6)
        CEEDLITE_SIZES(7)
    }
#undef CEEDLITE_SIZES
    return nullptr;
}

} // namespace ceedlite::CEEDLITE_TENSOR_VARIANT
