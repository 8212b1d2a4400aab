#pragma once
// The rigid motion x ↦ R·x + t that a motion hands out for one time step (the increment the rigid-body
// motion model applies to the mesh nodes) or for a time (the pose a body-frame vector turns with). A value
// type of its own, distinct from the transforms of matching interfaces and cylindrical coordinates; it is
// never saved.
#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"

#include <fmt/format.h>

namespace ostrel::Models::RigidBodyMotion {

struct RigidTransform {
    /// R, column by column like the dense matrices; nothing checks that it is orthogonal.
    FixedMatrix rotation = FixedMatrix::Identity;
    /// t, in the mesh's length unit.
    FixedVector translation = FixedVector::Null;

    static RigidTransform Identity() { return {}; }
    /// R·p + t from the first three components of p.
    FixedVector apply(FixedVector const& p) const { return apply(p.GetData()); }
    /// The same for three coordinates in memory.
    FixedVector apply(double const* p) const;
};

/// Rotation Rᵀ and translation −Rᵀ·t: the inverse motion when R is a rotation (a general matrix is
/// transposed, not inverted).
RigidTransform inverse(RigidTransform const& a);
/// b first, then a: rotation a.R·b.R, translation a.R·b.t + a.t.
RigidTransform compose(RigidTransform const& a, RigidTransform const& b);

} // namespace ostrel::Models::RigidBodyMotion

/// The 4 × 4 homogeneous matrix [R t; 0 0 0 1], rows on their own lines, each number in the shortest
/// form that reads back to the same value.
template <>
struct fmt::formatter<ostrel::Models::RigidBodyMotion::RigidTransform> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Context>
    auto format(ostrel::Models::RigidBodyMotion::RigidTransform const& T, Context& ctx) const {
        auto const& R = T.rotation;
        auto const& t = T.translation;
        return fmt::format_to(ctx.out(), "[{} {} {} {}\n {} {} {} {}\n {} {} {} {}\n {} {} {} {}]", R(0, 0),
                              R(0, 1), R(0, 2), t(0), R(1, 0), R(1, 1), R(1, 2), t(1), R(2, 0), R(2, 1),
                              R(2, 2), t(2), 0, 0, 0, 1);
    }
};
