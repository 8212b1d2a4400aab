#pragma once
// H(curl) mass with a per-attribute tensor T (context layout in hcurl_coefficient_qf.h).
// in[0]: geometry records (11 per point: attribute, s = w·det J, K = J⁻¹ row-major);
// in[1]: u, the reference values (3); out[0]: v (3). Arrays are component-major (k·Q + q).
// v = s · K T Kᵀ u, the element mass w det J · J⁻¹ T J⁻ᵀ on reference values.
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_coefficient_qf.h"

inline int f_apply_hcurl_33(void* ctx, const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const CeedScalar *g = in[0], *u = in[1];
    CeedScalar* v = out[0];
    for (CeedInt q = 0; q < Q; ++q) {
        CeedScalar K[9], uq[3], vq[3];
        for (int k = 0; k < 9; ++k)
            K[k] = g[(2 + k) * Q + q];
        for (int k = 0; k < 3; ++k)
            uq[k] = u[k * Q + q];
        HcurlSandwich(K, HcurlContextBlock(ctx, g[q]), g[Q + q], uq, vq);
        for (int k = 0; k < 3; ++k)
            v[k * Q + q] = vq[k];
    }
    return 0;
}
