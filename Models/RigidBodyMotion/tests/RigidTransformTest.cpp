// Rigid transforms: identity and inverse, the order of composition, the three-component read of apply,
// the transpose used as inverse, and the 4 × 4 text form.
#include "Models/RigidBodyMotion/Motions.hpp"
#include "Models/RigidBodyMotion/RigidTransform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace ostrel::Models::RigidBodyMotion;

namespace {

RigidTransform translation(double x, double y, double z) {
    RigidTransform T;
    T.translation = FixedVector(x, y, z);
    return T;
}

// The axis is passed on as given, without normalising, so callers supply unit vectors: (1/3, 2/3,
// 2/3) and (0, 0.6, 0.8) both have length 1.
RigidTransform rotation(FixedVector const& axis, double theta) {
    RigidTransform T;
    T.rotation = RotatingMotion::rotation_matrix_axis_angle(axis, theta);
    return T;
}

std::vector<FixedVector> const points = {{0, 0, 0}, {1, 0, 0}, {0.3, -2.5, 7.25}, {-1e3, 4e-3, 0.5}};

// A tolerance of 0.0 turns this into an exact comparison of the three components.
void expectNear(FixedVector const& a, FixedVector const& b, double tolerance, std::string const& what) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a(i), b(i), tolerance) << what << " component " << i;
}

} // namespace

TEST(RigidTransform, IdentitiesFixEveryPoint) {
    for (RigidTransform const& T :
         {RigidTransform(), RigidTransform::Identity(), inverse(RigidTransform::Identity())})
        for (auto const& p : points) {
            FixedVector const q = T.apply(p);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(q(i), p(i));
        }
}

// With a a pure translation by u and b a pure rotation R, compose(a, b) gives R·p + u, while
// compose(b, a) gives R·(p + u) = R·p + R·u. The two expectations differ because u is not on the
// axis, so a swapped order fails. b.apply(u) yields R·u only because b carries no translation.
TEST(RigidTransform, ComposeAppliesTheSecondArgumentFirst) {
    FixedVector const u(0.5, -2.0, 3.0);
    RigidTransform const a = translation(u(0), u(1), u(2));
    RigidTransform const b = rotation(FixedVector(1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0), 0.7);
    for (auto const& p : points) {
        FixedVector const Rp = b.apply(p);
        FixedVector const Ru = b.apply(u);
        FixedVector expectedAB, expectedBA;
        for (int i = 0; i < 3; ++i) {
            expectedAB(i) = Rp(i) + u(i);
            expectedBA(i) = Rp(i) + Ru(i);
        }
        expectNear(compose(a, b).apply(p), expectedAB, 1e-14, "compose(a, b)");
        expectNear(compose(b, a).apply(p), expectedBA, 1e-14, "compose(b, a)");
    }
}

TEST(RigidTransform, ComposingWithTheInverseOfARotationIsTheIdentity) {
    RigidTransform T = rotation(FixedVector(0, 0.6, 0.8), 1.234);
    T.translation = FixedVector(0.1, -0.7, 2.0);
    // The tolerance grows with the size of the point, since rounding does: about 1e-15 at the
    // origin and about 1e-12 for the point with x = -1000.
    for (RigidTransform const& I : {compose(T, inverse(T)), compose(inverse(T), T)})
        for (auto const& p : points)
            expectNear(I.apply(p), p, 1e-15 * (1.0 + std::abs(p(0)) + std::abs(p(1)) + std::abs(p(2))),
                       "T∘T⁻¹");
}

TEST(RigidTransform, ApplyReadsThreeComponentsOfALongerVector) {
    RigidTransform const T = translation(1, 2, 3);
    fem::Vector longer(5);
    // The entries are 10, 20, 30, 40, 50; the last two must not reach the result, which is (10 +
    // 1, 20 + 2, 30 + 3).
    for (int i = 0; i < 5; ++i)
        longer(i) = 10.0 * (i + 1);
    FixedVector const q = T.apply(longer.GetData());
    EXPECT_EQ(q.Size(), 3);
    expectNear(q, FixedVector(11, 22, 33), 0.0, "apply");
}

// Pins that inverse transposes and does not invert in general. Transposing the shear sends e_x to
// (1, 2, 0), and T then gives x = 1 + 2·2 = 5, where a true inverse would return 1.
TEST(RigidTransform, TheInverseOfANonOrthogonalMatrixIsItsTranspose) {
    RigidTransform T;
    T.rotation(0, 1) = 2.0; // a shear
    RigidTransform const I = inverse(T);
    EXPECT_EQ(I.rotation(1, 0), 2.0);
    EXPECT_EQ(I.rotation(0, 1), 0.0);
    FixedVector const q = compose(T, I).apply(FixedVector(1, 0, 0));
    EXPECT_EQ(q(0), 5.0); // (T·Tᵀ)·e_x = (1 + 4, 2, 0)
}

TEST(RigidTransform, TextFormIsTheHomogeneousMatrix) {
    EXPECT_EQ(fmt::format("{}", RigidTransform::Identity()), "[1 0 0 0\n 0 1 0 0\n 0 0 1 0\n 0 0 0 1]");
    // The translation fills the last column, and there is no newline after the final row.
    EXPECT_EQ(fmt::format("{}", translation(0.5, -2, 3)), "[1 0 0 0.5\n 0 1 0 -2\n 0 0 1 3\n 0 0 0 1]");
}
