#pragma once
// Sum-factorised pieces of the DG Maxwell face kernels on quadrilateral faces: the values of a face
// trace at the face points and the test of point values with the trace basis. TD and TQ fix D1D and
// Q1D at compile time; 0 takes the run-time value, with scratch for the device limits (24).

namespace ostrel::Core::WeakForms::dgmaxwell::kernels {

constexpr int kMax1D = 24;

/// out[qx + Q·qy] = Σ B(qx, dx)·B(qy, dy)·x[dx + D·dy] (x contracted first along dx).
template <int TD, int TQ>
inline void FaceInterp(const double* B, const double* x, double* out, int D1D, int Q1D) {
    constexpr int MD = TD ? TD : kMax1D, MQ = TQ ? TQ : kMax1D;
    const int D = TD ? TD : D1D, Q = TQ ? TQ : Q1D;
    double t[MD][MQ]; // (dy, qx)
    for (int dy = 0; dy < D; dy++)
        for (int qx = 0; qx < Q; qx++) {
            double v = 0.0;
            for (int dx = 0; dx < D; dx++)
                v += B[qx + Q * dx] * x[dx + D * dy];
            t[dy][qx] = v;
        }
    for (int qy = 0; qy < Q; qy++)
        for (int qx = 0; qx < Q; qx++) {
            double v = 0.0;
            for (int dy = 0; dy < D; dy++)
                v += B[qy + Q * dy] * t[dy][qx];
            out[qx + Q * qy] = v;
        }
}

/// y[dx + D·dy] += Σ Bt(dx, qx)·Bt(dy, qy)·s[qx + Q·qy] (s contracted first along qy).
template <int TD, int TQ>
inline void FaceTestAdd(const double* Bt, const double* s, double* y, int D1D, int Q1D) {
    constexpr int MD = TD ? TD : kMax1D, MQ = TQ ? TQ : kMax1D;
    const int D = TD ? TD : D1D, Q = TQ ? TQ : Q1D;
    double z[MD][MQ]; // (dy, qx)
    for (int dy = 0; dy < D; dy++)
        for (int qx = 0; qx < Q; qx++) {
            double v = 0.0;
            for (int qy = 0; qy < Q; qy++)
                v += Bt[dy + D * qy] * s[qx + Q * qy];
            z[dy][qx] = v;
        }
    for (int dy = 0; dy < D; dy++)
        for (int dx = 0; dx < D; dx++) {
            double v = 0.0;
            for (int qx = 0; qx < Q; qx++)
                v += Bt[dx + D * qx] * z[dy][qx];
            y[dx + D * dy] += v;
        }
}

/// Refuses sizes above the scratch of the kernels (the device limits).
void CheckLimits(int D1D, int Q1D);

/// The one-sided terms of boundary faces on the six-component face vectors of a batch: for the
/// listed faces (batch positions), the first `nin` components of side 0 at the points go through
/// point(f, q, U, R) (U: nin values, R: six results) and R is tested back into side 0. Side 1 is
/// neither read nor written.
template <class Point>
void Side0Apply(const int* faces, size_t count, const double* B, const double* Bt, int D, int Q, int nin,
                const double* x, double* y, Point&& point) {
    CheckLimits(D, Q);
    const int nd = D * D, nq = Q * Q;
    for (size_t k = 0; k < count; k++) {
        const int f = faces[k];
        double U[6][kMax1D * kMax1D], R[6][kMax1D * kMax1D];
        for (int c = 0; c < nin; c++)
            FaceInterp<0, 0>(B, x + static_cast<size_t>(nd) * (c + 12 * f), U[c], D, Q);
        for (int q = 0; q < nq; q++) {
            double u[6] = {0, 0, 0, 0, 0, 0}, r[6];
            for (int c = 0; c < nin; c++)
                u[c] = U[c][q];
            point(f, q, u, r);
            for (int i = 0; i < 6; i++)
                R[i][q] = r[i];
        }
        for (int i = 0; i < 6; i++)
            FaceTestAdd<0, 0>(Bt, R[i], y + static_cast<size_t>(nd) * (i + 12 * f), D, Q);
    }
}

} // namespace ostrel::Core::WeakForms::dgmaxwell::kernels
