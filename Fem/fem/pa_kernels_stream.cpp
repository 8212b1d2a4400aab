// Cube kernels that stream their point data (see pa_kernels_stream.hpp).
#include "Fem/fem/pa_kernels_stream.hpp"

#include <cstddef>

namespace fem::pa::stream {

namespace {

typedef double V4 __attribute__((vector_size(32)));
// Four doubles read in place (any double alignment).
typedef double V4In __attribute__((vector_size(32), aligned(8), may_alias));
#define LOAD4(p) (*reinterpret_cast<const V4In*>(p))

// Three nodes and three or four points per direction, one element: the values along x (the points,
// and a zero lane for three) are one vector, so every contraction is a sequence of vector
// multiply-adds over the 1-D table entries and the point data load as vectors; the last contraction
// adds the vector's lanes in order. Every sum runs in the one-element kernel's order. With three
// points the fourth lane of a point-data load holds the next point's value (never summed), except at
// the end of the element's data, which is read value by value.
template <Kind K, int Q>
[[gnu::always_inline]] inline void CubeV4(const double* B, const double* G, const double* De, const double* X,
                                          double* Y) {
    static_assert(Q == 3 || Q == 4);
    constexpr int D = 3, nq = Q * Q * Q, ns = PointDataSize(K, 3);
    constexpr bool sym = K == Kind::DiffusionSymmetric;
    double b[Q][D], g[Q][D]; // b[q][d] = B[q + Q·d]
    for (int q = 0; q < Q; q++)
        for (int d = 0; d < D; d++) {
            b[q][d] = B[q + Q * d];
            g[q][d] = G[q + Q * d];
        }
    // Table columns, lanes qx.
#define COLUMN(T) V4{(T)[0], (T)[1], (T)[2], Q == 4 ? (T)[3] : 0.0}
    const V4 bc0 = COLUMN(B), bc1 = COLUMN(B + Q), bc2 = COLUMN(B + 2 * Q);
    const V4 gc0 = COLUMN(G), gc1 = COLUMN(G + Q), gc2 = COLUMN(G + 2 * Q);
#undef COLUMN
    // Along x: t0 = B·x, t1 = G·x, [dz·3 + dy].
    V4 t0[D * D], t1[D * D];
    for (int r = 0; r < D * D; r++) {
        const double x0 = X[D * r], x1 = X[D * r + 1], x2 = X[D * r + 2];
        t0[r] = bc0 * x0 + bc1 * x1 + bc2 * x2;
        t1[r] = gc0 * x0 + gc1 * x1 + gc2 * x2;
    }
    // Along y: bb = B_y t0, gb = B_y t1, bg = G_y t0, [dz][qy].
    V4 bb[D][Q], gb[D][Q], bg[D][Q];
    for (int dz = 0; dz < D; dz++)
        for (int qy = 0; qy < Q; qy++) {
            const V4* p = t0 + D * dz;
            const V4* r = t1 + D * dz;
            bb[dz][qy] = b[qy][0] * p[0] + b[qy][1] * p[1] + b[qy][2] * p[2];
            gb[dz][qy] = b[qy][0] * r[0] + b[qy][1] * r[1] + b[qy][2] * r[2];
            bg[dz][qy] = g[qy][0] * p[0] + g[qy][1] * p[1] + g[qy][2] * p[2];
        }
    // Along z to the points, the point operation and back along z, row (qy) by row: a0 = B_zᵀ f0,
    // a1 = B_zᵀ f1, a2 = G_zᵀ f2, [dz][qy].
    V4 a0[D][Q], a1[D][Q], a2[D][Q];
    for (int qy = 0; qy < Q; qy++) {
        V4 A00 = {}, A01 = {}, A02 = {}, A10 = {}, A11 = {}, A12 = {}, A20 = {}, A21 = {}, A22 = {};
        for (int qz = 0; qz < Q; qz++) {
            const double z0 = b[qz][0], z1 = b[qz][1], z2 = b[qz][2];
            const double w0 = g[qz][0], w1 = g[qz][1], w2 = g[qz][2];
            const V4 ux = z0 * gb[0][qy] + z1 * gb[1][qy] + z2 * gb[2][qy];
            const V4 uy = z0 * bg[0][qy] + z1 * bg[1][qy] + z2 * bg[2][qy];
            const V4 uz = w0 * bb[0][qy] + w1 * bb[1][qy] + w2 * bb[2][qy];
            const double* Dk = De + Q * (qy + Q * qz);
            const bool last_row = Q == 3 && qy == Q - 1 && qz == Q - 1;
#define d(s) (s == ns - 1 && last_row ? V4{Dk[nq * s], Dk[nq * s + 1], Dk[nq * s + 2], 0.0} : V4(LOAD4(Dk + nq * s)))
            V4 f0, f1, f2;
            if constexpr (sym) { // 00 01 02 11 12 22
                const V4 d00 = d(0), d01 = d(1), d02 = d(2), d11 = d(3), d12 = d(4), d22 = d(5);
                f0 = d00 * ux + d01 * uy + d02 * uz;
                f1 = d01 * ux + d11 * uy + d12 * uz;
                f2 = d02 * ux + d12 * uy + d22 * uz;
            } else { // D(i, j) at nq·(i + 3j)
                f0 = d(0) * ux + d(3) * uy + d(6) * uz;
                f1 = d(1) * ux + d(4) * uy + d(7) * uz;
                f2 = d(2) * ux + d(5) * uy + d(8) * uz;
            }
#undef d
            A00 += z0 * f0;
            A01 += z1 * f0;
            A02 += z2 * f0;
            A10 += z0 * f1;
            A11 += z1 * f1;
            A12 += z2 * f1;
            A20 += w0 * f2;
            A21 += w1 * f2;
            A22 += w2 * f2;
        }
        a0[0][qy] = A00;
        a0[1][qy] = A01;
        a0[2][qy] = A02;
        a1[0][qy] = A10;
        a1[1][qy] = A11;
        a1[2][qy] = A12;
        a2[0][qy] = A20;
        a2[1][qy] = A21;
        a2[2][qy] = A22;
    }
    // Back along y: c0 = B_yᵀ a0 (to G_xᵀ), c1 = G_yᵀ a1 + B_yᵀ a2 (to B_xᵀ); then back along x.
    auto lanes = [](const V4& v) { return Q == 4 ? ((v[0] + v[1]) + v[2]) + v[3] : (v[0] + v[1]) + v[2]; };
    for (int dz = 0; dz < D; dz++)
        for (int dy = 0; dy < D; dy++) {
            V4 c0 = {}, c1 = {};
            for (int qy = 0; qy < Q; qy++) {
                c0 += b[qy][dy] * a0[dz][qy];
                c1 += g[qy][dy] * a1[dz][qy] + b[qy][dy] * a2[dz][qy];
            }
            double* yr = Y + D * (dy + D * dz);
            yr[0] += lanes(gc0 * c0 + bc0 * c1);
            yr[1] += lanes(gc1 * c0 + bc1 * c1);
            yr[2] += lanes(gc2 * c0 + bc2 * c1);
        }
}

template <Kind K, int D, int Q>
[[gnu::always_inline]] inline void Streamed(int ne, const double* B, const double* G, const double* Dq,
                                            const double* x, double* y) {
    constexpr std::size_t nd = D * D * D;
    constexpr std::size_t bytes = std::size_t(Q) * Q * Q * PointDataSize(K, 3) * sizeof(double);
    for (int e = 0; e < ne; e++) {
        const double* De = Dq + bytes / sizeof(double) * e;
        if (e + 1 < ne) {
            // Every cache line of the next block (its last byte included, whatever the alignment).
            const char* next = reinterpret_cast<const char*>(De) + bytes;
            for (std::size_t i = 0; i < bytes; i += 64)
                __builtin_prefetch(next + i, 0, 3);
            __builtin_prefetch(next + bytes - 1, 0, 3);
        }
        if constexpr (D == 3 && (Q == 3 || Q == 4)) {
            CubeV4<K, Q>(B, G, De, x + nd * e, y + nd * e);
        } else {
            detail::TensorCubeBody<K, D, Q>(1, B, G, De, x + nd * e, y + nd * e);
        }
    }
}

template <Kind K, int D, int Q>
void Baseline(int ne, const double* B, const double* G, const double*, const double*, const double* Dq,
              const double* x, double* y, int, int) {
    Streamed<K, D, Q>(ne, B, G, Dq, x, y);
}

template <Kind K, int D, int Q>
[[gnu::target("avx2,fma")]] void Avx2(int ne, const double* B, const double* G, const double*, const double*,
                                      const double* Dq, const double* x, double* y, int, int) {
    Streamed<K, D, Q>(ne, B, G, Dq, x, y);
}

template <Kind K, int D, int Q>
[[gnu::target("avx512f,avx512vl,avx512dq,avx2,fma,prefer-vector-width=512")]] void
Avx512(int ne, const double* B, const double* G, const double*, const double*, const double* Dq, const double* x,
       double* y, int, int) {
    Streamed<K, D, Q>(ne, B, G, Dq, x, y);
}

template <Kind K, int D, int Q>
TensorKernel Pick(Isa isa) {
    switch (isa) {
    case Isa::Baseline:
        return &Baseline<K, D, Q>;
    case Isa::Avx2:
        return &Avx2<K, D, Q>;
    case Isa::Avx512:
        return &Avx512<K, D, Q>;
    }
    return nullptr;
}

template <Kind K>
TensorKernel PickSize(int d1d, int q1d, Isa isa) {
    if (d1d != 3) return nullptr;
    switch (q1d) {
    case 3:
        return Pick<K, 3, 3>(isa);
    case 4:
        return Pick<K, 3, 4>(isa);
    case 5:
        return Pick<K, 3, 5>(isa);
    }
    return nullptr;
}

} // namespace

bool Runs(Isa isa) {
    switch (isa) {
    case Isa::Baseline:
        return true;
    case Isa::Avx2:
        return detail::CpuHasAvx2Fma();
    case Isa::Avx512:
        return Runs(Isa::Avx2) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512dq");
    }
    return false;
}

Isa BestIsa() {
    static const Isa best = Runs(Isa::Avx512) ? Isa::Avx512 : Runs(Isa::Avx2) ? Isa::Avx2 : Isa::Baseline;
    return best;
}

TensorKernel CubeKernel(Kind kind, int d1d, int q1d, Isa isa) {
    if (!Runs(isa)) return nullptr;
    switch (kind) {
    case Kind::Diffusion:
        return PickSize<Kind::Diffusion>(d1d, q1d, isa);
    case Kind::DiffusionSymmetric:
        return PickSize<Kind::DiffusionSymmetric>(d1d, q1d, isa);
    default:
        return nullptr;
    }
}

} // namespace fem::pa::stream
