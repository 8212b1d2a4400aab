#pragma once
// Sum-factorised stages of the DG Maxwell volume kernels on one hexahedron with D dofs and Q points
// per direction (compile-time sizes): values and reference gradients of a component at the points,
// and the test of point values with the basis.

namespace ostrel::Core::WeakForms::dgmaxwell::kernels {

// Sum-factorised stages on one element: values at the points, reference gradients at the points, and
// the test of point values with the basis (added into out).
// One table per direction (the basis values B or the derivatives G): Contract(B, B, B) gives the values
// at the points, Contract(G, B, B) the reference derivative along x with the sums Gradient forms for it.
template <int D, int Q>
inline void Contract(const double* Bx, const double* By, const double* Bz, const double* u, double* out) {
    double S[D][D][Q], T[D][Q][Q];
    for (int dz = 0; dz < D; dz++)
        for (int dy = 0; dy < D; dy++)
            for (int qx = 0; qx < Q; qx++) {
                double v = 0.0;
                for (int dx = 0; dx < D; dx++)
                    v += Bx[qx + Q * dx] * u[dx + D * (dy + D * dz)];
                S[dz][dy][qx] = v;
            }
    for (int dz = 0; dz < D; dz++)
        for (int qy = 0; qy < Q; qy++)
            for (int qx = 0; qx < Q; qx++) {
                double v = 0.0;
                for (int dy = 0; dy < D; dy++)
                    v += By[qy + Q * dy] * S[dz][dy][qx];
                T[dz][qy][qx] = v;
            }
    for (int qz = 0; qz < Q; qz++)
        for (int qy = 0; qy < Q; qy++)
            for (int qx = 0; qx < Q; qx++) {
                double v = 0.0;
                for (int dz = 0; dz < D; dz++)
                    v += Bz[qz + Q * dz] * T[dz][qy][qx];
                out[qx + Q * (qy + Q * qz)] = v;
            }
}

template <int D, int Q>
inline void Interpolate(const double* B, const double* u, double* out) {
    Contract<D, Q>(B, B, B, u, out);
}

template <int D, int Q>
inline void Gradient(const double* B, const double* G, const double* u, double* gx, double* gy, double* gz) {
    double S[D][D][Q], T[D][D][Q];
    for (int dz = 0; dz < D; dz++)
        for (int dy = 0; dy < D; dy++)
            for (int qx = 0; qx < Q; qx++) {
                double sv = 0.0, tv = 0.0;
                for (int dx = 0; dx < D; dx++) {
                    const double w = u[dx + D * (dy + D * dz)];
                    sv += B[qx + Q * dx] * w;
                    tv += G[qx + Q * dx] * w;
                }
                S[dz][dy][qx] = sv;
                T[dz][dy][qx] = tv;
            }
    double V0[D][Q][Q], V1[D][Q][Q], V2[D][Q][Q];
    for (int dz = 0; dz < D; dz++)
        for (int qy = 0; qy < Q; qy++)
            for (int qx = 0; qx < Q; qx++) {
                double v0 = 0.0, v1 = 0.0, v2 = 0.0;
                for (int dy = 0; dy < D; dy++) {
                    const double b = B[qy + Q * dy], g = G[qy + Q * dy];
                    v0 += b * T[dz][dy][qx];
                    v1 += g * S[dz][dy][qx];
                    v2 += b * S[dz][dy][qx];
                }
                V0[dz][qy][qx] = v0;
                V1[dz][qy][qx] = v1;
                V2[dz][qy][qx] = v2;
            }
    for (int qz = 0; qz < Q; qz++)
        for (int qy = 0; qy < Q; qy++)
            for (int qx = 0; qx < Q; qx++) {
                double a0 = 0.0, a1 = 0.0, a2 = 0.0;
                for (int dz = 0; dz < D; dz++) {
                    const double b = B[qz + Q * dz];
                    a0 += b * V0[dz][qy][qx];
                    a1 += b * V1[dz][qy][qx];
                    a2 += G[qz + Q * dz] * V2[dz][qy][qx];
                }
                const int q = qx + Q * (qy + Q * qz);
                gx[q] = a0;
                gy[q] = a1;
                gz[q] = a2;
            }
}

template <int D, int Q>
inline void TestAdd(const double* Bt, const double* s, double* out) {
    double R[Q][Q][D], W[Q][D][D];
    for (int qz = 0; qz < Q; qz++)
        for (int qy = 0; qy < Q; qy++)
            for (int dx = 0; dx < D; dx++) {
                double v = 0.0;
                for (int qx = 0; qx < Q; qx++)
                    v += Bt[dx + D * qx] * s[qx + Q * (qy + Q * qz)];
                R[qz][qy][dx] = v;
            }
    for (int qz = 0; qz < Q; qz++)
        for (int dy = 0; dy < D; dy++)
            for (int dx = 0; dx < D; dx++) {
                double v = 0.0;
                for (int qy = 0; qy < Q; qy++)
                    v += Bt[dy + D * qy] * R[qz][qy][dx];
                W[qz][dy][dx] = v;
            }
    for (int dz = 0; dz < D; dz++)
        for (int dy = 0; dy < D; dy++)
            for (int dx = 0; dx < D; dx++) {
                double v = 0.0;
                for (int qz = 0; qz < Q; qz++)
                    v += Bt[dz + D * qz] * W[qz][dy][dx];
                out[dx + D * (dy + D * dz)] += v;
            }
}

} // namespace ostrel::Core::WeakForms::dgmaxwell::kernels
