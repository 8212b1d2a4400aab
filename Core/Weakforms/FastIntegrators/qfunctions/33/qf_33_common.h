#pragma once
// Shared steps of the solid kernels. The geometry record holds, per point, the attribute, then
// W = w·det J, then A = J⁻¹ row-major (A_ij at component 2 + 3i + j). Arrays are component-major
// over the batch of Q points: component c of point q at c·Q + q.
#include <ceed.h>

/// A = J⁻¹ at point q.
inline void qf33LoadInverseJacobian(const CeedScalar* geom, CeedInt Q, CeedInt q, CeedScalar A[3][3]) {
    for (CeedInt i = 0; i < 3; i++)
        for (CeedInt j = 0; j < 3; j++)
            A[i][j] = geom[(2 + 3 * i + j) * Q + q];
}

/// C = cof(A) = det(A)·A⁻ᵀ = Jᵀ / det J, so Cᵀ ĉ is the physical curl of a reference curl ĉ.
inline void qf33Cofactor(const CeedScalar A[3][3], CeedScalar C[3][3]) {
    C[0][0] = A[1][1] * A[2][2] - A[1][2] * A[2][1];
    C[0][1] = A[1][2] * A[2][0] - A[1][0] * A[2][2];
    C[0][2] = A[1][0] * A[2][1] - A[1][1] * A[2][0];
    C[1][0] = A[0][2] * A[2][1] - A[0][1] * A[2][2];
    C[1][1] = A[0][0] * A[2][2] - A[0][2] * A[2][0];
    C[1][2] = A[0][1] * A[2][0] - A[0][0] * A[2][1];
    C[2][0] = A[0][1] * A[1][2] - A[0][2] * A[1][1];
    C[2][1] = A[0][2] * A[1][0] - A[0][0] * A[1][2];
    C[2][2] = A[0][0] * A[1][1] - A[0][1] * A[1][0];
}

/// v = W · M K Mᵀ u for one point: u, v of 3 components at stride Q, K column-major (K_rc at r + 3c).
inline void qf33Sandwich(const CeedScalar M[3][3], const CeedScalar K[9], CeedScalar W, const CeedScalar* u,
                         CeedScalar* v, CeedInt Q, CeedInt q) {
    CeedScalar g[3], h[3];
    for (CeedInt i = 0; i < 3; i++)
        g[i] = M[0][i] * u[q] + M[1][i] * u[Q + q] + M[2][i] * u[2 * Q + q];
    for (CeedInt r = 0; r < 3; r++)
        h[r] = K[r] * g[0] + K[r + 3] * g[1] + K[r + 6] * g[2];
    for (CeedInt i = 0; i < 3; i++)
        v[i * Q + q] = W * (M[i][0] * h[0] + M[i][1] * h[1] + M[i][2] * h[2]);
}

/// K of the point from a 9-component (column-major), 3-component (diag(c)) or 1-component (c·I)
/// coefficient.
inline void qf33LoadTensor(const CeedScalar* coeff, CeedInt ncomp, CeedInt Q, CeedInt q, CeedScalar K[9]) {
    if (ncomp == 9) {
        for (CeedInt s = 0; s < 9; s++)
            K[s] = coeff[s * Q + q];
        return;
    }
    if (ncomp == 3) {
        for (CeedInt s = 0; s < 9; s++)
            K[s] = (s % 4 == 0) ? coeff[(s / 4) * Q + q] : 0.0;
        return;
    }
    const CeedScalar c = coeff[q];
    for (CeedInt s = 0; s < 9; s++)
        K[s] = (s % 4 == 0) ? c : 0.0;
}
