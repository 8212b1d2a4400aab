/*
 * At each of Q points, the tangent's length m scales the weight and the tangent is divided by m².
 */
#pragma once
// Geometry record of a line in space: attribute, w·m, J/m/m (5 components).
#include <ceed.h>
#include <math.h>

inline int f_build_geom_factor_31(void*, const CeedInt Q, const CeedScalar* const* in,
                                  CeedScalar* const* out) {
    const CeedScalar *attr = in[0], *w = in[1], *J = in[2];
    CeedScalar* qd = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        const CeedScalar a = J[q], b = J[Q + q], c = J[2 * Q + q];
        const CeedScalar m = sqrt(a * a + b * b + c * c);
        qd[q] = attr[q];
        qd[Q + q] = w[q] * m;
        // J = (0, 3, 4) gives m = 5 and (0, 0.12, 0.16), whose product with J is 1.
        qd[2 * Q + q] = a / m / m;
        qd[3 * Q + q] = b / m / m;
        qd[4 * Q + q] = c / m / m;
    }
    return 0;
}
