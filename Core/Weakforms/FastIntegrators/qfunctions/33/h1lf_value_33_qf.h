#pragma once
// Value load: in "geom_data" (11), "coeff" f (1) -> v = W·f (paired with test values: ∫ f v).
#include "qf_33_common.h"

inline int f_apply_h1lf_value_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                 CeedScalar* const* out) {
    const CeedScalar *geom = in[0], *coeff = in[1];
    CeedScalar* v = out[0];
    for (CeedInt q = 0; q < Q; q++)
        v[q] = geom[Q + q] * coeff[q];
    return 0;
}
