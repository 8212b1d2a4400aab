#pragma once
// Geometry record of a line in the plane. in[0] attribute (1), in[1] weight (1), in[2] J (2, the
// derivative direction slowest: J(i) at i·Q + q); out[0] record (4): attribute, w·m, J/m/m.
#include <ceed.h>
#include <math.h>

inline int f_build_geom_factor_21(void*, const CeedInt Q, const CeedScalar* const* in,
                                  CeedScalar* const* out) {
    const CeedScalar *attr = in[0], *w = in[1], *J = in[2];
    CeedScalar* qd = out[0];
    for (CeedInt q = 0; q < Q; q++) {
        const CeedScalar a = J[q], b = J[Q + q];
        const CeedScalar m = sqrt(a * a + b * b);
        qd[q] = attr[q];
        qd[Q + q] = w[q] * m;
        qd[2 * Q + q] = a / m / m;
        qd[3 * Q + q] = b / m / m;
    }
    return 0;
}
