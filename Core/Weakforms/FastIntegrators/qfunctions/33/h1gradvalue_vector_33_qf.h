#pragma once
// Trial values against test gradients through a vector c, the form ∫ u c·∇v: in "geom_data" (11),
// "coeff" c (3), u (1) -> reference test gradient (3) = W·u·(A c).
#include "qf_33_common.h"

inline int f_apply_h1gradvalue_vector_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                         CeedScalar* const* out) {
    const CeedScalar *geom = in[0], *coeff = in[1], *u = in[2];
    CeedScalar* grad_v = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        CeedScalar A[3][3];
        qf33LoadInverseJacobian(geom, Q, q, A);
        const CeedScalar s = geom[Q + q] * u[q];
        for (CeedInt i = 0; i < 3; i++)
            grad_v[i * Q + q] =
                s * (A[i][0] * coeff[q] + A[i][1] * coeff[Q + q] + A[i][2] * coeff[2 * Q + q]);
    }
    return 0;
}
