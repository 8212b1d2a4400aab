#pragma once
// H(curl) load: in "g" (3, the point values w det J · J⁻¹ f) -> v (3, paired with reference
// H(curl) values: ∫ f·φ), a copy.
#include <ceed.h>

inline int f_apply_hcurl_load_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                 CeedScalar* const* out) {
    const CeedScalar* g = in[0];
    CeedScalar* v = out[0];
    for (CeedInt i = 0; i < 3 * Q; i++)
        v[i] = g[i];
    return 0;
}
