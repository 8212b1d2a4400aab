#pragma once
// Scalar-coefficient kernels on a stored symmetric point matrix. The set-up kernels turn the
// geometry record (11) into the six values D00, D01, D02, D11, D12, D22 of a symmetric 3 × 3 matrix
// per point, once per operator:
//   covariant (H1 gradients, H(curl) values):  D = W·A Aᵀ = w·adj(J) adj(J)ᵀ / det J
//   contravariant (curls):                     D = W·C Cᵀ = w·Jᵀ J / det J
// and the apply kernel reads those six values and the coefficient c instead of the whole record:
// in "point_data" D (6), "coeff" c (1), û (3) -> v̂ = c·D û. The same forms as the scalar variants of
// the tensor kernels (K = c·I), with fewer values to load and fewer products per point.
#include "qf_33_common.h"

/// D = W·M Mᵀ at point q into the six components of `d` (stride Q).
inline void qf33StoreSymmetric(const CeedScalar M[3][3], CeedScalar W, CeedScalar* d, CeedInt Q, CeedInt q) {
    CeedInt s = 0;
    for (CeedInt i = 0; i < 3; i++)
        for (CeedInt j = i; j < 3; j++, s++)
            d[s * Q + q] = W * (M[i][0] * M[j][0] + M[i][1] * M[j][1] + M[i][2] * M[j][2]);
}

/// Set-up of the covariant forms: in "geom_data" (11) -> out "point_data" (6), W·A Aᵀ.
inline int f_build_sym_covariant_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                    CeedScalar* const* out) {
    const CeedScalar* geom = in[0];
    CeedScalar* d = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        CeedScalar A[3][3];
        qf33LoadInverseJacobian(geom, Q, q, A);
        qf33StoreSymmetric(A, geom[Q + q], d, Q, q);
    }
    return 0;
}

/// Set-up of the curl forms: in "geom_data" (11) -> out "point_data" (6), W·C Cᵀ with C = cof(A).
inline int f_build_sym_contravariant_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                        CeedScalar* const* out) {
    const CeedScalar* geom = in[0];
    CeedScalar* d = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        CeedScalar A[3][3], C[3][3];
        qf33LoadInverseJacobian(geom, Q, q, A);
        qf33Cofactor(A, C);
        qf33StoreSymmetric(C, geom[Q + q], d, Q, q);
    }
    return 0;
}

/// v̂ = c·D û over points [0, n) of arrays with component stride S (S = n for one element).
template <CeedInt S>
inline void qf33ApplySymmetric(const CeedScalar* __restrict d, const CeedScalar* __restrict coeff,
                               const CeedScalar* __restrict u, CeedScalar* __restrict v, CeedInt n, CeedInt Q) {
    const CeedInt st = S > 0 ? S : Q;
    for (CeedInt q = 0; q < n; q++) {
        const CeedScalar c = coeff[q], u0 = u[q], u1 = u[st + q], u2 = u[2 * st + q];
        const CeedScalar d00 = d[q], d01 = d[st + q], d02 = d[2 * st + q], d11 = d[3 * st + q],
                         d12 = d[4 * st + q], d22 = d[5 * st + q];
        v[q] = c * (d00 * u0 + d01 * u1 + d02 * u2);
        v[st + q] = c * (d01 * u0 + d11 * u1 + d12 * u2);
        v[2 * st + q] = c * (d02 * u0 + d12 * u1 + d22 * u2);
    }
}

/// Apply: in "point_data" D (6), "coeff" c (1), û (3) -> v̂ = c·D û. The point counts of one
/// hexahedron with 3 or 4 points per direction (the usual rules at orders 2 and 3) are compiled
/// with the count fixed, so that the component offsets are constants and the loop has no
/// run-time bounds; every point gets the same arithmetic either way.
inline int f_apply_sym_scalar_33(void*, const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    if (Q == 27)
        qf33ApplySymmetric<27>(in[0], in[1], in[2], out[0], 27, Q);
    else if (Q == 64)
        qf33ApplySymmetric<64>(in[0], in[1], in[2], out[0], 64, Q);
    else
        qf33ApplySymmetric<0>(in[0], in[1], in[2], out[0], Q, Q);
    return 0;
}
