#pragma once
// Geometry record of a surface in space: attribute, w·m with m = sqrt(EG - F²), then J(JᵀJ)^{-1}
// column-major (8): column 0 (G·t0 − F·t1)/m/m, column 1 (E·t1 − F·t0)/m/m.
#include <ceed.h>
#include <math.h>

inline int f_build_geom_factor_32(void*, const CeedInt Q, const CeedScalar* const* in,
                                  CeedScalar* const* out) {
    const CeedScalar *attr = in[0], *w = in[1], *J = in[2];
    CeedScalar* qd = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        const CeedScalar t0[3] = {J[q], J[Q + q], J[2 * Q + q]};
        const CeedScalar t1[3] = {J[3 * Q + q], J[4 * Q + q], J[5 * Q + q]};
        const CeedScalar E = t0[0] * t0[0] + t0[1] * t0[1] + t0[2] * t0[2];
        const CeedScalar G = t1[0] * t1[0] + t1[1] * t1[1] + t1[2] * t1[2];
        const CeedScalar F = t0[0] * t1[0] + t0[1] * t1[1] + t0[2] * t1[2];
        const CeedScalar m = sqrt(E * G - F * F);
        qd[q] = attr[q];
        qd[Q + q] = w[q] * m;
        for (CeedInt i = 0; i < 3; i++) {
            qd[(2 + i) * Q + q] = (G * t0[i] - F * t1[i]) / m / m;
            qd[(5 + i) * Q + q] = (E * t1[i] - F * t0[i]) / m / m;
        }
    }
    return 0;
}
