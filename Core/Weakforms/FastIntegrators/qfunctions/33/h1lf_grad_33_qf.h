#pragma once
// Gradient load: in "geom_data" (11), "coeff" F (3) -> reference test gradient W·A F (paired with
// reference gradients: ∫ F·∇v).
#include "qf_33_common.h"

inline int f_apply_h1lf_grad_33(void*, const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const CeedScalar *geom = in[0], *coeff = in[1];
    CeedScalar* grad_v = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        CeedScalar A[3][3];
        qf33LoadInverseJacobian(geom, Q, q, A);
        const CeedScalar W = geom[Q + q];
        for (CeedInt i = 0; i < 3; i++)
            grad_v[i * Q + q] =
                W * (A[i][0] * coeff[q] + A[i][1] * coeff[Q + q] + A[i][2] * coeff[2 * Q + q]);
    }
    return 0;
}
