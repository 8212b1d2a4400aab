// Sum-factorised element kernels (templates; see pa_kernels.hpp). A template size of 0 takes the
// run-time value, so one body serves the registered fixed sizes and the generic kernel.
#pragma once

#include <cstddef>
#include <vector>

namespace fem::pa::detail {

// out(o, r) (+)= Σ_i M[o + no·i]·in(i, r) for r < R: a contraction along the fastest axis.
template <int NO_, int NI_, bool ADD>
inline void Contract0(const double* M, const double* in, double* out, int no_rt, int ni_rt, int R) {
    const int no = NO_ ? NO_ : no_rt, ni = NI_ ? NI_ : ni_rt;
    for (int r = 0; r < R; r++) {
        double* op = out + no * r;
        const double* ip = in + ni * r;
        if (!ADD)
            for (int o = 0; o < no; o++)
                op[o] = 0.0;
        for (int i = 0; i < ni; i++) {
            const double xi = ip[i];
            const double* m = M + no * i;
            for (int o = 0; o < no; o++)
                op[o] += m[o] * xi;
        }
    }
}

// out(a, o, c) (+)= Σ_i M[o + no·i]·in(a, i, c), a < A (contiguous), c < C: a contraction along a
// slower axis.
template <int A_, int NO_, int NI_, bool ADD>
inline void Contract1(const double* M, const double* in, double* out, int a_rt, int no_rt, int ni_rt, int C) {
    const int A = A_ ? A_ : a_rt, no = NO_ ? NO_ : no_rt, ni = NI_ ? NI_ : ni_rt;
    for (int c = 0; c < C; c++) {
        for (int o = 0; o < no; o++) {
            double* op = out + A * (o + no * c);
            if (!ADD)
                for (int a = 0; a < A; a++)
                    op[a] = 0.0;
            for (int i = 0; i < ni; i++) {
                const double m = M[o + no * i];
                const double* ip = in + A * (i + ni * c);
                for (int a = 0; a < A; a++)
                    op[a] += m * ip[a];
            }
        }
    }
}

// Values at the points: X (D^dim) -> U (Q^dim). Scratch t1, t2 of max(D,Q)^dim.
template <int DIM, int D_, int Q_>
inline void Interp(const double* B, const double* X, double* U, double* t1, double* t2, int d, int q) {
    const int D = D_ ? D_ : d, Q = Q_ ? Q_ : q;
    if constexpr (DIM == 2) {
        Contract0<Q_, D_, false>(B, X, t1, Q, D, D);
        Contract1<Q_, Q_, D_, false>(B, t1, U, Q, Q, D, 1);
    } else {
        Contract0<Q_, D_, false>(B, X, t1, Q, D, D * D);
        Contract1<Q_, Q_, D_, false>(B, t1, t2, Q, Q, D, D);
        Contract1<Q_ * Q_, Q_, D_, false>(B, t2, U, Q * Q, Q, D, 1);
    }
}

// Y += (B ⊗ …)ᵀ U.
template <int DIM, int D_, int Q_>
inline void InterpT(const double* Bt, const double* U, double* Y, double* t1, double* t2, int d, int q) {
    const int D = D_ ? D_ : d, Q = Q_ ? Q_ : q;
    if constexpr (DIM == 2) {
        Contract1<Q_, D_, Q_, false>(Bt, U, t1, Q, D, Q, 1);
        Contract0<D_, Q_, true>(Bt, t1, Y, D, Q, D);
    } else {
        Contract1<Q_ * Q_, D_, Q_, false>(Bt, U, t2, Q * Q, D, Q, 1);
        Contract1<Q_, D_, Q_, false>(Bt, t2, t1, Q, D, Q, D);
        Contract0<D_, Q_, true>(Bt, t1, Y, D, Q, D * D);
    }
}

// Reference gradient at the points: X -> Ug[c·Q^dim + q]. Scratch s (5 blocks of max(D,Q)^dim).
template <int DIM, int D_, int Q_>
inline void Grad(const double* B, const double* G, const double* X, double* Ug, double* s, int d, int q,
                 int blk) {
    const int D = D_ ? D_ : d, Q = Q_ ? Q_ : q;
    double *b1 = s, *g1 = s + blk;
    if constexpr (DIM == 2) {
        const int nq = Q * Q;
        Contract0<Q_, D_, false>(B, X, b1, Q, D, D);
        Contract0<Q_, D_, false>(G, X, g1, Q, D, D);
        Contract1<Q_, Q_, D_, false>(B, g1, Ug, Q, Q, D, 1);
        Contract1<Q_, Q_, D_, false>(G, b1, Ug + nq, Q, Q, D, 1);
    } else {
        const int nq = Q * Q * Q;
        double *bb = s + 2 * blk, *gb = s + 3 * blk, *bg = s + 4 * blk;
        Contract0<Q_, D_, false>(B, X, b1, Q, D, D * D);
        Contract0<Q_, D_, false>(G, X, g1, Q, D, D * D);
        Contract1<Q_, Q_, D_, false>(B, b1, bb, Q, Q, D, D);
        Contract1<Q_, Q_, D_, false>(B, g1, gb, Q, Q, D, D);
        Contract1<Q_, Q_, D_, false>(G, b1, bg, Q, Q, D, D);
        Contract1<Q_ * Q_, Q_, D_, false>(B, gb, Ug, Q * Q, Q, D, 1);
        Contract1<Q_ * Q_, Q_, D_, false>(B, bg, Ug + nq, Q * Q, Q, D, 1);
        Contract1<Q_ * Q_, Q_, D_, false>(G, bb, Ug + 2 * nq, Q * Q, Q, D, 1);
    }
}

// Y += Σ_c (∂_c-table)ᵀ F_c, F[c·Q^dim + q].
template <int DIM, int D_, int Q_>
inline void GradT(const double* Bt, const double* Gt, const double* F, double* Y, double* s, int d, int q,
                  int blk) {
    const int D = D_ ? D_ : d, Q = Q_ ? Q_ : q;
    if constexpr (DIM == 2) {
        const int nq = Q * Q;
        double *ax = s, *ay = s + blk;
        Contract1<Q_, D_, Q_, false>(Bt, F, ax, Q, D, Q, 1);
        Contract1<Q_, D_, Q_, false>(Gt, F + nq, ay, Q, D, Q, 1);
        Contract0<D_, Q_, true>(Gt, ax, Y, D, Q, D);
        Contract0<D_, Q_, true>(Bt, ay, Y, D, Q, D);
    } else {
        const int nq = Q * Q * Q;
        double *ax = s, *ay = s + blk, *az = s + 2 * blk, *cx = s + 3 * blk, *cb = s + 4 * blk;
        Contract1<Q_ * Q_, D_, Q_, false>(Bt, F, ax, Q * Q, D, Q, 1);
        Contract1<Q_ * Q_, D_, Q_, false>(Bt, F + nq, ay, Q * Q, D, Q, 1);
        Contract1<Q_ * Q_, D_, Q_, false>(Gt, F + 2 * nq, az, Q * Q, D, Q, 1);
        Contract1<Q_, D_, Q_, false>(Bt, ax, cx, Q, D, Q, D);
        Contract1<Q_, D_, Q_, false>(Gt, ay, cb, Q, D, Q, D);
        Contract1<Q_, D_, Q_, true>(Bt, az, cb, Q, D, Q, D);
        Contract0<D_, Q_, true>(Gt, cx, Y, D, Q, D * D);
        Contract0<D_, Q_, true>(Bt, cb, Y, D, Q, D * D);
    }
}

// The element loop of TensorApply on caller-provided scratch s of TensorScratchSize doubles.
template <int DIM>
inline std::size_t TensorScratchSize(int D, int Q) {
    const std::size_t M = D > Q ? D : Q;
    const std::size_t blk = DIM == 2 ? M * M : M * M * M;
    const std::size_t nq = DIM == 2 ? std::size_t(Q) * Q : std::size_t(Q) * Q * Q;
    return blk * 5 + nq * (2 * DIM);
}

template <Kind K, int DIM, int D_, int Q_>
inline void TensorLoop(int ne, const double* B, const double* G, const double* Bt, const double* Gt,
                       const double* Dq, const double* x, double* y, int d1d, int q1d, double* s) {
    const int D = D_ ? D_ : d1d, Q = Q_ ? Q_ : q1d;
    const int M = D > Q ? D : Q;
    const int blk = DIM == 2 ? M * M : M * M * M;
    const int nd = DIM == 2 ? D * D : D * D * D;
    const int nq = DIM == 2 ? Q * Q : Q * Q * Q;
    double* U = s + 5 * blk;  // values or gradient at the points (DIM blocks of nq)
    double* F = U + DIM * nq; // what goes back
    for (int e = 0; e < ne; e++) {
        const double* xe = x + static_cast<std::size_t>(nd) * e;
        double* ye = y + static_cast<std::size_t>(nd) * e;
        if constexpr (K == Kind::Mass) {
            const double* De = Dq + static_cast<std::size_t>(nq) * e;
            Interp<DIM, D_, Q_>(B, xe, U, s, s + blk, D, Q);
            for (int k = 0; k < nq; k++)
                U[k] *= De[k];
            InterpT<DIM, D_, Q_>(Bt, U, ye, s, s + blk, D, Q);
        } else if constexpr (K == Kind::Diffusion || K == Kind::DiffusionSymmetric) {
            constexpr bool sym = K == Kind::DiffusionSymmetric;
            const double* De = Dq + static_cast<std::size_t>(nq) * PointDataSize(K, DIM) * e;
            Grad<DIM, D_, Q_>(B, G, xe, U, s, D, Q, blk);
            for (int k = 0; k < nq; k++) {
                double g[DIM];
                for (int j = 0; j < DIM; j++)
                    g[j] = U[k + nq * j];
                for (int i = 0; i < DIM; i++) {
                    double v = 0.0;
                    for (int j = 0; j < DIM; j++)
                        v += De[k + nq * (sym ? SymmetricIndex(DIM, i, j) : i + DIM * j)] * g[j];
                    F[k + nq * i] = v;
                }
            }
            GradT<DIM, D_, Q_>(Bt, Gt, F, ye, s, D, Q, blk);
        } else if constexpr (K == Kind::Convection) {
            const double* De = Dq + static_cast<std::size_t>(nq) * DIM * e;
            Grad<DIM, D_, Q_>(B, G, xe, U, s, D, Q, blk);
            for (int k = 0; k < nq; k++) {
                double v = 0.0;
                for (int c = 0; c < DIM; c++)
                    v += De[k + nq * c] * U[k + nq * c];
                F[k] = v;
            }
            InterpT<DIM, D_, Q_>(Bt, F, ye, s, s + blk, D, Q);
        } else {
            const double* De = Dq + static_cast<std::size_t>(nq) * DIM * e;
            Interp<DIM, D_, Q_>(B, xe, U, s, s + blk, D, Q);
            for (int c = 0; c < DIM; c++)
                for (int k = 0; k < nq; k++)
                    F[k + nq * c] = De[k + nq * c] * U[k];
            GradT<DIM, D_, Q_>(Bt, Gt, F, ye, s, D, Q, blk);
        }
    }
}

// Cubes with compile-time sizes: each element's values and partial sums live in local arrays, the
// contractions run one axis at a time (x, y, z to the points, z, y, x back) with fully known bounds,
// and the point operation reads the quadrature data where the contraction along z produces it.
// Arrays are indexed [slow][…][fast] with x fastest, as the E-vector.
template <Kind K, int D, int Q>
[[gnu::always_inline]] inline void TensorCubeBody(int ne, const double* B, const double* G, const double* Dq,
                                                  const double* x, double* y) {
    constexpr bool diffusion = K == Kind::Diffusion || K == Kind::DiffusionSymmetric;
    constexpr bool grad_in = diffusion || K == Kind::Convection;
    constexpr bool grad_out = diffusion || K == Kind::ConvectionTranspose;
    constexpr int nd = D * D * D, nq = Q * Q * Q;
    constexpr int per_point = PointDataSize(K, 3);
    double b[Q][D], g[Q][D]; // b[q][d] = B[q + Q·d]
    for (int q = 0; q < Q; q++)
        for (int d = 0; d < D; d++) {
            b[q][d] = B[q + Q * d];
            g[q][d] = G[q + Q * d];
        }
    for (int e = 0; e < ne; e++) {
        const double* X = x + static_cast<std::size_t>(nd) * e;
        double* Y = y + static_cast<std::size_t>(nd) * e;
        const double* De = Dq + static_cast<std::size_t>(nq) * per_point * e;
        // Along x: t0 = B·x, t1 = G·x, [dz][dy][qx].
        double t0[D][D][Q], t1[D][D][Q];
        for (int dz = 0; dz < D; dz++)
            for (int dy = 0; dy < D; dy++) {
                const double* xr = X + D * (dy + D * dz);
                for (int qx = 0; qx < Q; qx++) {
                    double sb = 0.0, sg = 0.0;
                    for (int dx = 0; dx < D; dx++) {
                        sb += b[qx][dx] * xr[dx];
                        if constexpr (grad_in) sg += g[qx][dx] * xr[dx];
                    }
                    t0[dz][dy][qx] = sb;
                    if constexpr (grad_in) t1[dz][dy][qx] = sg;
                }
            }
        // Along y: bb = B_y t0, gb = B_y t1 (x-derivative), bg = G_y t0 (y-derivative), [dz][qy][qx].
        double bb[D][Q][Q], gb[grad_in ? D : 1][Q][Q], bg[grad_in ? D : 1][Q][Q];
        for (int dz = 0; dz < D; dz++)
            for (int qy = 0; qy < Q; qy++)
                for (int qx = 0; qx < Q; qx++) {
                    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
                    for (int dy = 0; dy < D; dy++) {
                        s0 += b[qy][dy] * t0[dz][dy][qx];
                        if constexpr (grad_in) {
                            s1 += b[qy][dy] * t1[dz][dy][qx];
                            s2 += g[qy][dy] * t0[dz][dy][qx];
                        }
                    }
                    bb[dz][qy][qx] = s0;
                    if constexpr (grad_in) {
                        gb[dz][qy][qx] = s1;
                        bg[dz][qy][qx] = s2;
                    }
                }
        // Along z, then the point operation: f0 (and f1, f2 for gradients out), [qz][qy][qx].
        double f0[Q][Q][Q], f1[grad_out ? Q : 1][Q][Q], f2[grad_out ? Q : 1][Q][Q];
        for (int qz = 0; qz < Q; qz++)
            for (int qy = 0; qy < Q; qy++)
                for (int qx = 0; qx < Q; qx++) {
                    const int k = qx + Q * (qy + Q * qz);
                    if constexpr (grad_in) {
                        double ux = 0.0, uy = 0.0, uz = 0.0;
                        for (int dz = 0; dz < D; dz++) {
                            ux += b[qz][dz] * gb[dz][qy][qx];
                            uy += b[qz][dz] * bg[dz][qy][qx];
                            uz += g[qz][dz] * bb[dz][qy][qx];
                        }
                        if constexpr (K == Kind::DiffusionSymmetric) {
                            const double* Dk = De + k; // 00 01 02 11 12 22
                            const double d00 = Dk[0], d01 = Dk[nq], d02 = Dk[nq * 2], d11 = Dk[nq * 3],
                                         d12 = Dk[nq * 4], d22 = Dk[nq * 5];
                            f0[qz][qy][qx] = d00 * ux + d01 * uy + d02 * uz;
                            f1[qz][qy][qx] = d01 * ux + d11 * uy + d12 * uz;
                            f2[qz][qy][qx] = d02 * ux + d12 * uy + d22 * uz;
                        } else if constexpr (K == Kind::Diffusion) {
                            const double* Dk = De + k; // D(i, j) at Dk[nq·(i + 3j)]
                            f0[qz][qy][qx] = Dk[0] * ux + Dk[nq * 3] * uy + Dk[nq * 6] * uz;
                            f1[qz][qy][qx] = Dk[nq] * ux + Dk[nq * 4] * uy + Dk[nq * 7] * uz;
                            f2[qz][qy][qx] = Dk[nq * 2] * ux + Dk[nq * 5] * uy + Dk[nq * 8] * uz;
                        } else {
                            f0[qz][qy][qx] = De[k] * ux + De[k + nq] * uy + De[k + 2 * nq] * uz;
                        }
                    } else {
                        double u = 0.0;
                        for (int dz = 0; dz < D; dz++)
                            u += b[qz][dz] * bb[dz][qy][qx];
                        if constexpr (K == Kind::Mass) {
                            f0[qz][qy][qx] = De[k] * u;
                        } else {
                            f0[qz][qy][qx] = De[k] * u;
                            f1[qz][qy][qx] = De[k + nq] * u;
                            f2[qz][qy][qx] = De[k + 2 * nq] * u;
                        }
                    }
                }
        // Back along z: a0 = B_zᵀ f0, and for gradients a1 = B_zᵀ f1, a2 = G_zᵀ f2, [dz][qy][qx].
        double a0[D][Q][Q], a1[grad_out ? D : 1][Q][Q], a2[grad_out ? D : 1][Q][Q];
        for (int dz = 0; dz < D; dz++)
            for (int qy = 0; qy < Q; qy++)
                for (int qx = 0; qx < Q; qx++) {
                    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
                    for (int qz = 0; qz < Q; qz++) {
                        s0 += b[qz][dz] * f0[qz][qy][qx];
                        if constexpr (grad_out) {
                            s1 += b[qz][dz] * f1[qz][qy][qx];
                            s2 += g[qz][dz] * f2[qz][qy][qx];
                        }
                    }
                    a0[dz][qy][qx] = s0;
                    if constexpr (grad_out) {
                        a1[dz][qy][qx] = s1;
                        a2[dz][qy][qx] = s2;
                    }
                }
        // Back along y: c0 = B_yᵀ a0 (to G_xᵀ for gradients, else B_xᵀ), c1 = G_yᵀ a1 + B_yᵀ a2 (to B_xᵀ).
        double c0[D][D][Q], c1[grad_out ? D : 1][D][Q];
        for (int dz = 0; dz < D; dz++)
            for (int dy = 0; dy < D; dy++)
                for (int qx = 0; qx < Q; qx++) {
                    double s0 = 0.0, s1 = 0.0;
                    for (int qy = 0; qy < Q; qy++) {
                        s0 += b[qy][dy] * a0[dz][qy][qx];
                        if constexpr (grad_out) s1 += g[qy][dy] * a1[dz][qy][qx] + b[qy][dy] * a2[dz][qy][qx];
                    }
                    c0[dz][dy][qx] = s0;
                    if constexpr (grad_out) c1[dz][dy][qx] = s1;
                }
        // Back along x into the element's result.
        for (int dz = 0; dz < D; dz++)
            for (int dy = 0; dy < D; dy++) {
                double* yr = Y + D * (dy + D * dz);
                for (int dx = 0; dx < D; dx++) {
                    double s = 0.0;
                    for (int qx = 0; qx < Q; qx++) {
                        if constexpr (grad_out) {
                            s += g[qx][dx] * c0[dz][dy][qx] + b[qx][dx] * c1[dz][dy][qx];
                        } else {
                            s += b[qx][dx] * c0[dz][dy][qx];
                        }
                    }
                    yr[dx] += s;
                }
            }
    }
}

// The cube kernel compiled twice: for the baseline instruction set and for AVX2 with fused
// multiply-add, chosen at run time (the same choice on every thread, so threads agree bit for bit).
template <Kind K, int D, int Q>
void TensorCube(int ne, const double* B, const double* G, const double* Dq, const double* x, double* y) {
    TensorCubeBody<K, D, Q>(ne, B, G, Dq, x, y);
}

template <Kind K, int D, int Q>
[[gnu::target("avx2,fma")]] void TensorCubeAvx2(int ne, const double* B, const double* G, const double* Dq,
                                                const double* x, double* y) {
    TensorCubeBody<K, D, Q>(ne, B, G, Dq, x, y);
}

/// Whether the processor has AVX2 and FMA (checked once).
bool CpuHasAvx2Fma();

// Fixed sizes keep their scratch on the stack; the generic kernel keeps one buffer per thread, grown
// to the largest size seen, so that no call allocates once warm.
template <Kind K, int DIM, int D_, int Q_>
void TensorApply(int ne, const double* B, const double* G, const double* Bt, const double* Gt,
                 const double* Dq, const double* x, double* y, int d1d, int q1d) {
    if constexpr (DIM == 3 && D_ > 0 && Q_ > 0) {
        if (CpuHasAvx2Fma()) {
            TensorCubeAvx2<K, D_, Q_>(ne, B, G, Dq, x, y);
        } else {
            TensorCube<K, D_, Q_>(ne, B, G, Dq, x, y);
        }
    } else if constexpr (D_ > 0 && Q_ > 0) {
        constexpr int M = D_ > Q_ ? D_ : Q_;
        constexpr int blk = DIM == 2 ? M * M : M * M * M;
        constexpr int nq = DIM == 2 ? Q_ * Q_ : Q_ * Q_ * Q_;
        double s[blk * 5 + nq * 2 * DIM];
        TensorLoop<K, DIM, D_, Q_>(ne, B, G, Bt, Gt, Dq, x, y, d1d, q1d, s);
    } else {
        thread_local std::vector<double> scratch;
        const std::size_t need = TensorScratchSize<DIM>(d1d, q1d);
        if (scratch.size() < need) scratch.resize(need);
        TensorLoop<K, DIM, D_, Q_>(ne, B, G, Bt, Gt, Dq, x, y, d1d, q1d, scratch.data());
    }
}

} // namespace fem::pa::detail
