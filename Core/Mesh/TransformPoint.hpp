#pragma once
// A rigid transform applied to a stored point, as plain coordinates for comparisons and keys.
#include "Base/Types/RigidTransform.hpp"

#include <array>

namespace ostrel {
inline std::array<double, 3> transformPoint(const Types::RigidTransform& transform, const double* x) {
    const FixedVector y = transform.apply(x);
    return {y(0), y(1), y(2)};
}
} // namespace ostrel
