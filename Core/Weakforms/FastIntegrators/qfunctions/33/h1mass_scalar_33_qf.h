#pragma once
// H1 mass: in "geom_data" (11), "coeff" c (1), u (1) -> v = W·c·u.
#include "qf_33_common.h"

inline int f_apply_h1mass_scalar_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                    CeedScalar* const* out) {
    const CeedScalar *geom = in[0], *coeff = in[1], *u = in[2];
    CeedScalar* v = out[0];
    for (CeedInt q = 0; q < Q; q++)
        v[q] = geom[Q + q] * coeff[q] * u[q];
    return 0;
}
