#pragma once
// Isotropic linear elasticity: in "geom_data" (11), "coeff" (9; λ = component 0, μ = component 4,
// nothing else read), ∇̂u (9, ∂u_c/∂X_d at 3d + c) -> reference test gradient (9) with
// G = ∇̂u·A (G_cj = Σ_d ∂u_c/∂X_d A_dj), σ = λ tr G I + μ (G + Gᵀ), out(d, c) = W Σ_j σ_cj A_dj.
#include "qf_33_common.h"

inline int f_apply_elasticity_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                 CeedScalar* const* out) {
    const CeedScalar *geom = in[0], *coeff = in[1], *grad_u = in[2];
    CeedScalar* grad_v = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        CeedScalar A[3][3], G[3][3], S[3][3];
        qf33LoadInverseJacobian(geom, Q, q, A);
        const CeedScalar lambda = coeff[q], mu = coeff[4 * Q + q];
        for (CeedInt c = 0; c < 3; c++)
            for (CeedInt j = 0; j < 3; j++)
                G[c][j] = grad_u[c * Q + q] * A[0][j] + grad_u[(3 + c) * Q + q] * A[1][j] +
                          grad_u[(6 + c) * Q + q] * A[2][j];
        const CeedScalar tr = G[0][0] + G[1][1] + G[2][2];
        for (CeedInt c = 0; c < 3; c++)
            for (CeedInt j = 0; j < 3; j++)
                S[c][j] = mu * (G[c][j] + G[j][c]) + (c == j ? lambda * tr : 0.0);
        const CeedScalar W = geom[Q + q];
        for (CeedInt d = 0; d < 3; d++)
            for (CeedInt c = 0; c < 3; c++)
                grad_v[(3 * d + c) * Q + q] = W * (S[c][0] * A[d][0] + S[c][1] * A[d][1] + S[c][2] * A[d][2]);
    }
    return 0;
}
