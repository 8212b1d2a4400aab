#pragma once
// Face kernels. f_apply_dgpen: in "coeff" (1, NONE), "u" (1, INTERP) -> "v" (1, INTERP),
// v = coeff·u (boundary mass, DG penalty). f_apply_bdrload: in "wf" (1, NONE) -> "v" (1, INTERP),
// v = wf (boundary load). Arrays are component-major over the block of Q points.
#include <ceed.h>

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
