#pragma once
// The covariant kernel with K = diag(c): in "geom_data" (11), "coeff" c (3), û (3) -> v̂ = W·A diag(c) Aᵀ û.
#include "qf_33_common.h"

inline int f_apply_hcurl_diagonal_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                     CeedScalar* const* out) {
    const CeedScalar *geom = in[0], *coeff = in[1], *u = in[2];
    CeedScalar* v = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        CeedScalar A[3][3], K[9];
        qf33LoadInverseJacobian(geom, Q, q, A);
        qf33LoadTensor(coeff, 3, Q, q, K);
        qf33Sandwich(A, K, geom[Q + q], u, v, Q, q);
    }
    return 0;
}
