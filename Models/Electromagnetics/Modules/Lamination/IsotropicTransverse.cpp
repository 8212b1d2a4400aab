/*
 * Builds a right-handed orthonormal frame around a unit direction and rotates a 3×3 tensor from
 * that frame into the global one.
 */
#include "Models/Electromagnetics/Modules/Lamination/IsotropicTransverse.hpp"

#include <cmath>

namespace IsotropicTransverse {

void generate_rotation_matrix(FixedVector const& d, FixedMatrix& R) {
    double r[3] = {1.0, 0.0, 0.0};
    // For a unit d this bounds norm away from zero: |d_x| = 0.8 leaves t a length of 0.6, and
    // above 0.8 the second axis leaves more than 0.8.
    if (std::abs(d(0)) > 0.8) {
        r[0] = 0.0;
        r[1] = 1.0;
    }
    double const along = d(0) * r[0] + d(1) * r[1] + d(2) * r[2];
    double t[3];
    for (int k = 0; k < 3; ++k)
        t[k] = r[k] - along * d(k);
    double const norm = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    for (double& v : t)
        v /= norm;
    double const u[3] = {d(1) * t[2] - t[1] * d(2), d(2) * t[0] - t[2] * d(0), d(0) * t[1] - t[0] * d(1)};
    for (int i = 0; i < 3; ++i) {
        R(i, 0) = t[i];
        R(i, 1) = u[i];
        R(i, 2) = d(i);
    }
}

void congruence_transformation(FixedMatrix const& A, FixedMatrix const& R, FixedMatrix& out) {
    // R·A is finished in P before out is written, which is what lets out alias A.
    FixedMatrix P;
    fem::Mult(R, A, P);
    FixedMatrix Rt;
    Rt.Transpose(R);
    fem::Mult(P, Rt, out);
}

} // namespace IsotropicTransverse
