#pragma once
// H(curl) curl-curl with a per-attribute tensor T (context layout in hcurl_coefficient_qf.h): the
// reference curls map like H(div) fields, hence the name.
// in[0]: geometry records (11 per point: attribute, s = w·det J, K = J⁻¹ row-major);
// in[1]: the reference curl (3); out[0]: v (3). Arrays are component-major (k·Q + q).
// With A = adj(Kᵀ) = Jᵀ / det J (formed from cofactors, no division): v = s · A T Aᵀ u.
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_coefficient_qf.h"

inline int f_apply_hdiv_33(void* ctx, const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const CeedScalar *g = in[0], *u = in[1];
    CeedScalar* v = out[0];
    for (CeedInt q = 0; q < Q; ++q) {
        CeedScalar K[9], C[9], uq[3], vq[3];
        for (int k = 0; k < 9; ++k)
            K[k] = g[(2 + k) * Q + q];
        // C(i, j) = cofactor (i, j) of K, which is adj(Kᵀ)(i, j).
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
                C[3 * i + j] = K[3 * i1 + j1] * K[3 * i2 + j2] - K[3 * i1 + j2] * K[3 * i2 + j1];
            }
        for (int k = 0; k < 3; ++k)
            uq[k] = u[k * Q + q];
        HcurlSandwich(C, HcurlContextBlock(ctx, g[q]), g[Q + q], uq, vq);
        for (int k = 0; k < 3; ++k)
            v[k * Q + q] = vq[k];
    }
    return 0;
}
