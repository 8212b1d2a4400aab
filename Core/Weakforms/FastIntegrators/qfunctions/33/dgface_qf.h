#pragma once
// Face kernels. Arrays are component-major over the block of Q points (component c of point i
// at c·Q + i); none reads its context.
//   f_apply_dgpen:      "coeff" (1, NONE), "u" (1, INTERP) -> "v" (1, INTERP): v = coeff·u
//                       (boundary mass, DG penalty).
//   f_apply_bdrload:    "wf" (1, NONE) -> "v" (1, INTERP): v = wf (boundary and DG Dirichlet load).
//   f_apply_dgdir_grad: "q" (3, NONE) -> "v" (3, GRAD): v = q (DG Dirichlet load against the
//                       reference gradients).
//   f_apply_dgflux:     "coeff" (3, NONE), "u" (3, GRAD) -> "v" (1, INTERP): v = coeff·u, summed
//                       as coeff₁u₁ first, then coeff₀u₀ and coeff₂u₂ by fused multiply-adds.
#include <ceed.h>

#include <cmath>

inline int f_apply_dgpen(void*, const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const CeedScalar *coeff = in[0], *u = in[1];
    CeedScalar* v = out[0];
    for (CeedInt i = 0; i < Q; i++)
        v[i] = coeff[i] * u[i];
    return 0;
}

inline int f_apply_bdrload(void*, const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const CeedScalar* wf = in[0];
    CeedScalar* v = out[0];
    for (CeedInt i = 0; i < Q; i++)
        v[i] = wf[i];
    return 0;
}

inline int f_apply_dgdir_grad(void*, const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const CeedScalar* q = in[0];
    CeedScalar* v = out[0];
    for (CeedInt i = 0; i < 3 * Q; i++)
        v[i] = q[i];
    return 0;
}

inline int f_apply_dgflux(void*, const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const CeedScalar *coeff = in[0], *u = in[1];
    CeedScalar* v = out[0];
    for (CeedInt i = 0; i < Q; i++) {
        const CeedScalar first = coeff[Q + i] * u[Q + i];
        v[i] = std::fma(coeff[2 * Q + i], u[2 * Q + i], std::fma(coeff[i], u[i], first));
    }
    return 0;
}
