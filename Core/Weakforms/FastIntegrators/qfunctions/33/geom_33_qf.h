#pragma once
// Geometry record of a solid: attribute, w·det J (sign kept), J^{-T} column-major (11), from the
// cofactors C(i, j) of J: component 2 + i + 3j holds C(i, j)/det J.
#include <ceed.h>

// The cofactors C(i, j) of J in the order C00, C10, C20, C01, C11, C21, C02, C12, C22 (C(i, j)/det J is
// component (j, i) of J⁻¹), and det J expanded along J's first column. Shared with the assembly routes
// that form the same inverse outside a kernel, so that both give the same bits.
inline CeedScalar cofactors_33(const CeedScalar J[3][3], CeedScalar C[9]) {
    C[0] = J[1][1] * J[2][2] - J[1][2] * J[2][1];
    C[1] = J[0][2] * J[2][1] - J[0][1] * J[2][2];
    C[2] = J[0][1] * J[1][2] - J[0][2] * J[1][1];
    C[3] = J[1][2] * J[2][0] - J[1][0] * J[2][2];
    C[4] = J[0][0] * J[2][2] - J[0][2] * J[2][0];
    C[5] = J[0][2] * J[1][0] - J[0][0] * J[1][2];
    C[6] = J[1][0] * J[2][1] - J[1][1] * J[2][0];
    C[7] = J[0][1] * J[2][0] - J[0][0] * J[2][1];
    C[8] = J[0][0] * J[1][1] - J[0][1] * J[1][0];
    return J[0][0] * C[0] + J[1][0] * C[1] + J[2][0] * C[2];
}

inline int f_build_geom_factor_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                  CeedScalar* const* out) {
    const CeedScalar *attr = in[0], *w = in[1], *Jp = in[2];
    CeedScalar* qd = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        CeedScalar J[3][3];
        for (CeedInt j = 0; j < 3; j++)
            for (CeedInt i = 0; i < 3; i++)
                J[i][j] = Jp[(j * 3 + i) * Q + q];
        CeedScalar C[9];
        const CeedScalar m = cofactors_33(J, C);
        qd[q] = attr[q];
        qd[Q + q] = w[q] * m;
        for (int k = 0; k < 9; k++)
            qd[(2 + k) * Q + q] = C[k] / m;
    }
    return 0;
}
