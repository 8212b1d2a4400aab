/*
 * Applies, inverts and chains rigid motions in plain 3 × 3 arithmetic, each result built in a
 * fresh value so the inputs stay unchanged.
 */
#include "Models/RigidBodyMotion/RigidTransform.hpp"

namespace ostrel::Models::RigidBodyMotion {

FixedVector RigidTransform::apply(double const* p) const {
    FixedVector out;
    for (int i = 0; i < 3; ++i)
        out(i) = rotation(i, 0) * p[0] + rotation(i, 1) * p[1] + rotation(i, 2) * p[2] + translation(i);
    return out;
}

RigidTransform inverse(RigidTransform const& a) {
    RigidTransform result;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            result.rotation(i, j) = a.rotation(j, i);
    // Reads the transposed rotation, so the loop above must finish first. A quarter turn about z
    // with translation (1, 0, 0) gives (0, 1, 0) here.
    for (int i = 0; i < 3; ++i)
        result.translation(i) =
            -(result.rotation(i, 0) * a.translation(0) + result.rotation(i, 1) * a.translation(1) +
              result.rotation(i, 2) * a.translation(2));
    return result;
}

RigidTransform compose(RigidTransform const& a, RigidTransform const& b) {
    RigidTransform result;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k)
                sum += a.rotation(i, k) * b.rotation(k, j);
            result.rotation(i, j) = sum;
        }
    // a turns b's shift but not its own, so order matters: a quarter turn about z after a shift
    // (1, 0, 0) gives (0, 1, 0), the reverse order (1, 0, 0).
    for (int i = 0; i < 3; ++i)
        result.translation(i) = a.rotation(i, 0) * b.translation(0) + a.rotation(i, 1) * b.translation(1) +
                                a.rotation(i, 2) * b.translation(2) + a.translation(i);
    return result;
}

} // namespace ostrel::Models::RigidBodyMotion
