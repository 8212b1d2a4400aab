/*
 * One pass over Q points turns J, stored with its derivative direction slowest, into a
 * component-major record whose last four entries equally read as J^{-1} row by row.
 */
#pragma once
// Geometry record of a planar element: attribute, w·det J (sign kept), J^{-T} column-major (6).
#include <ceed.h>

inline int f_build_geom_factor_22(void*, const CeedInt Q, const CeedScalar* const* in,
                                  CeedScalar* const* out) {
    const CeedScalar *attr = in[0], *w = in[1], *J = in[2];
    CeedScalar* qd = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        const CeedScalar J00 = J[q], J10 = J[Q + q], J01 = J[2 * Q + q], J11 = J[3 * Q + q];
        const CeedScalar m = J00 * J11 - J01 * J10;
        qd[q] = attr[q];
        qd[Q + q] = w[q] * m;
        // J = diag(2, 4) gives m = 8, so these entries are 0.5, 0, 0, 0.25.
        qd[2 * Q + q] = J11 / m;
        qd[3 * Q + q] = -J01 / m;
        qd[4 * Q + q] = -J10 / m;
        qd[5 * Q + q] = J00 / m;
    }
    return 0;
}
