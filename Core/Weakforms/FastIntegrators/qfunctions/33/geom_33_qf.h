#pragma once
// Geometry record of a solid: attribute, w·det J (sign kept), J^{-T} column-major (11), from the
// cofactors C(i, j) of J: component 2 + i + 3j holds C(i, j)/det J.
#include <ceed.h>

inline int f_build_geom_factor_33(void*, const CeedInt Q, const CeedScalar* const* in,
                                  CeedScalar* const* out) {
    const CeedScalar *attr = in[0], *w = in[1], *Jp = in[2];
    CeedScalar* qd = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        CeedScalar J[3][3];
        for (CeedInt j = 0; j < 3; j++)
            for (CeedInt i = 0; i < 3; i++)
                J[i][j] = Jp[(j * 3 + i) * Q + q];
        const CeedScalar C00 = J[1][1] * J[2][2] - J[1][2] * J[2][1];
        const CeedScalar C10 = J[0][2] * J[2][1] - J[0][1] * J[2][2];
        const CeedScalar C20 = J[0][1] * J[1][2] - J[0][2] * J[1][1];
        const CeedScalar C01 = J[1][2] * J[2][0] - J[1][0] * J[2][2];
        const CeedScalar C11 = J[0][0] * J[2][2] - J[0][2] * J[2][0];
        const CeedScalar C21 = J[0][2] * J[1][0] - J[0][0] * J[1][2];
        const CeedScalar C02 = J[1][0] * J[2][1] - J[1][1] * J[2][0];
        const CeedScalar C12 = J[0][1] * J[2][0] - J[0][0] * J[2][1];
        const CeedScalar C22 = J[0][0] * J[1][1] - J[0][1] * J[1][0];
        const CeedScalar m = J[0][0] * C00 + J[1][0] * C10 + J[2][0] * C20;
        qd[q] = attr[q];
        qd[Q + q] = w[q] * m;
        qd[2 * Q + q] = C00 / m;
        qd[3 * Q + q] = C10 / m;
        qd[4 * Q + q] = C20 / m;
        qd[5 * Q + q] = C01 / m;
        qd[6 * Q + q] = C11 / m;
        qd[7 * Q + q] = C21 / m;
        qd[8 * Q + q] = C02 / m;
        qd[9 * Q + q] = C12 / m;
        qd[10 * Q + q] = C22 / m;
    }
    return 0;
}
