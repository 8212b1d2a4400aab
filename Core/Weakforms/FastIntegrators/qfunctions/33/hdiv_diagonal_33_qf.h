#pragma once
// The contravariant kernel with K = diag(c): in "geom_data" (11), "coeff" c (3), ĉ (3) -> v̂ = W·C diag(c) Cᵀ
// ĉ.
#include "qf_33_common.h"

inline int f_apply_hdiv_diagonal_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                    CeedScalar* const* out) {
    const CeedScalar *geom = in[0], *coeff = in[1], *u = in[2];
    CeedScalar* v = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        CeedScalar A[3][3], C[3][3], K[9];
        qf33LoadInverseJacobian(geom, Q, q, A);
        qf33Cofactor(A, C);
        qf33LoadTensor(coeff, 3, Q, q, K);
        qf33Sandwich(C, K, geom[Q + q], u, v, Q, q);
    }
    return 0;
}
