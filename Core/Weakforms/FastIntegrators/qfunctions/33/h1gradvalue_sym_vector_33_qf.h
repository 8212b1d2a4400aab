#pragma once
// The symmetrised form ½∫ (u c·∇v + v c·∇u): in "geom_data" (11), "coeff" c (3), u (1), ∇̂u (3) ->
// test value ½W (A c)·∇̂u and reference test gradient ½W·u·(A c).
#include "qf_33_common.h"

inline int f_apply_h1gradvalue_sym_vector_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                             CeedScalar* const* out) {
    const CeedScalar *geom = in[0], *coeff = in[1], *u = in[2], *grad_u = in[3];
    CeedScalar *v = out[0], *grad_v = out[1];
    for (CeedInt q = 0; q < Q; q++) {
        CeedScalar A[3][3], Ac[3];
        qf33LoadInverseJacobian(geom, Q, q, A);
        for (CeedInt i = 0; i < 3; i++)
            Ac[i] = A[i][0] * coeff[q] + A[i][1] * coeff[Q + q] + A[i][2] * coeff[2 * Q + q];
        const CeedScalar half = 0.5 * geom[Q + q];
        v[q] = half * (Ac[0] * grad_u[q] + Ac[1] * grad_u[Q + q] + Ac[2] * grad_u[2 * Q + q]);
        for (CeedInt i = 0; i < 3; i++)
            grad_v[i * Q + q] = half * u[q] * Ac[i];
    }
    return 0;
}
