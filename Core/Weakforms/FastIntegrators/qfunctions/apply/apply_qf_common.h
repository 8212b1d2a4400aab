#pragma once
// Quadrature-data apply kernels: per point, v_k = M_k u_k for one or two active fields of sizes
// S1 and S2 (S2 = 0 for one field). in[0] holds M_1 (S1 × S1) then M_2 (S2 × S2), each column-major;
// in[1], in[2] are u_1, u_2 and out[0], out[1] are v_1, v_2; every array is component-major
// (component c of point q at c·Q + q). The matrices are read as stored, not assumed symmetric.
#include <ceed.h>

template <int S>
inline void ApplyQDataBlock(const CeedInt Q, const CeedScalar* d, const CeedScalar* u, CeedScalar* v) {
    for (CeedInt q = 0; q < Q; q++) {
        for (int r = 0; r < S; r++) {
            CeedScalar sum = 0.0;
            for (int c = 0; c < S; c++)
                sum += d[(r + S * c) * Q + q] * u[c * Q + q];
            v[r * Q + q] = sum;
        }
    }
}

template <int S1, int S2>
inline int ApplyQData(const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    ApplyQDataBlock<S1>(Q, in[0], in[1], out[0]);
    if constexpr (S2 > 0) ApplyQDataBlock<S2>(Q, in[0] + S1 * S1 * Q, in[2], out[1]);
    return 0;
}
