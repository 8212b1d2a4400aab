#pragma once
// Covariant tensor kernel: in "geom_data" (11), "coeff" K (9, column-major), û (3: an H(curl) value
// or an H1 reference gradient) -> v̂ (3), v̂ = W · A K Aᵀ û, i.e. w det J · J⁻¹ K J⁻ᵀ û: the
// H(curl) mass (K u)·v or the H1 diffusion (K ∇u)·∇v with a tensor K, used as stored.
#include "qf_33_common.h"

inline int f_apply_hcurl_matrix_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                   CeedScalar* const* out) {
    const CeedScalar *geom = in[0], *coeff = in[1], *u = in[2];
    CeedScalar* v = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        CeedScalar A[3][3], K[9];
        qf33LoadInverseJacobian(geom, Q, q, A);
        qf33LoadTensor(coeff, 9, Q, q, K);
        qf33Sandwich(A, K, geom[Q + q], u, v, Q, q);
    }
    return 0;
}
