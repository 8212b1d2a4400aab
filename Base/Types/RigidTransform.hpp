#pragma once
// A rigid placement of one Cartesian frame in another: x ↦ R·x + t for points, v ↦ R·v for directions.
// Users apply it in place with apply()/rotate(), which form each component in one fixed order so that
// every user gets the same rounding. Its JSON form names rotation entries row first ("XY" is R(0, 1)),
// unlike FixedMatrix's own storage-order keys: a rotation is never saved through FixedMatrix::save.
#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::Types {

struct RigidTransform {
    FixedMatrix rotation = FixedMatrix::Identity;
    FixedVector translation{0.0, 0.0, 0.0};

    /// Component i: R(i,1)·x1, then R(i,0)·x0 and R(i,2)·x2 added by fused multiply-adds, then t_i.
    FixedVector apply(double const* x) const;
    /// The same without the translation.
    FixedVector rotate(double const* v) const;
};

/// (Rᵀ, −Rᵀ·t): the inverse map when R is orthogonal (nothing checks that).
RigidTransform inverse(RigidTransform const& transform);

void to_json(nlohmann::json& json, RigidTransform const& transform);
/// Reads "Rotation" ("XX" … "ZZ", row letter first) and "Translation" ("X", "Y", "Z"); integers accepted.
void from_json(nlohmann::json const& json, RigidTransform& transform);

} // namespace ostrel::Types
