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
        } else if constexpr (K == Kind::Diffusion) {
            const double* De = Dq + static_cast<std::size_t>(nq) * DIM * DIM * e;
            Grad<DIM, D_, Q_>(B, G, xe, U, s, D, Q, blk);
            for (int k = 0; k < nq; k++) {
                double g[DIM];
                for (int j = 0; j < DIM; j++)
                    g[j] = U[k + nq * j];
                for (int i = 0; i < DIM; i++) {
                    double v = 0.0;
                    for (int j = 0; j < DIM; j++)
                        v += De[k + nq * (i + DIM * j)] * g[j];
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

// Fixed sizes keep their scratch on the stack; the generic kernel keeps one buffer per thread, grown
// to the largest size seen, so that no call allocates once warm.
template <Kind K, int DIM, int D_, int Q_>
void TensorApply(int ne, const double* B, const double* G, const double* Bt, const double* Gt,
                 const double* Dq, const double* x, double* y, int d1d, int q1d) {
    if constexpr (D_ > 0 && Q_ > 0) {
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
