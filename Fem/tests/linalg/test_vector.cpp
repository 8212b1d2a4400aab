/*
 * Checks the vector on small inputs with results worked out by hand: gathering and scattering
 * through signed dofs, views that share storage with their base, norms and sums, and the seeded
 * random fill. Mismatched sizes and out-of-range indices must raise ErrorException.
 */
#include "Fem/linalg/vector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace fem;

TEST(Vector, SignedDofGatherScatterAndAccumulate) {
    // Dof -1-k stands for entry k with the sign flipped.
    Vector g{10, 20, 30, 40};
    // Addresses entry 2 as it is and entries 0 and 3 negated; entry 1 is left out, so it shows
    // whether an operation touches more than it should.
    const Array<int> dofs{2, -1, -4};
    struct Case {
        const char* what;
        Vector expect;
    };
    Vector e;
    g.GetSubVector(dofs, e);
    EXPECT_EQ(e.Size(), 3);
    EXPECT_DOUBLE_EQ(e[0], 30);
    EXPECT_DOUBLE_EQ(e[1], -10);
    EXPECT_DOUBLE_EQ(e[2], -40);

    Vector v{1, 2, 3};
    Vector s(g);
    s.SetSubVector(dofs, v);
    const double set_expect[] = {-2, 20, 1, -3};
    for (int i = 0; i < 4; i++)
        EXPECT_DOUBLE_EQ(s[i], set_expect[i]) << "SetSubVector entry " << i;

    Vector a(g);
    a.AddElementVector(dofs, 2.0, v);
    // Each addressed entry gains 2 * sign * v[k]; entry 0 takes v[1] negated, 10 - 2 * 2 = 6.
    const double add_expect[] = {10 - 4, 20, 30 + 2, 40 - 6};
    for (int i = 0; i < 4; i++)
        EXPECT_DOUBLE_EQ(a[i], add_expect[i]) << "AddElementVector entry " << i;

    Vector c(g);
    // Only entry 1 is outside the list, and the signs play no part in the choice.
    c.SetSubVectorComplement(dofs, 0.0);
    const double comp_expect[] = {10, 0, 30, 40};
    for (int i = 0; i < 4; i++)
        EXPECT_DOUBLE_EQ(c[i], comp_expect[i]) << "complement entry " << i;

    // Gather followed by scatter restores the addressed entries, whatever the signs.
    Vector r(4);
    r = 0.0;
    r.SetSubVector(dofs, e);
    EXPECT_DOUBLE_EQ(r[0], 10);
    EXPECT_DOUBLE_EQ(r[2], 30);
    EXPECT_DOUBLE_EQ(r[3], 40);

    double sign = 0;
    EXPECT_EQ(DecodeDof(-4, sign), 3);
    EXPECT_EQ(sign, -1.0);
    EXPECT_EQ(DecodeDof(5, sign), 5);
    EXPECT_EQ(sign, 1.0);

    // Index 4 is one past the last entry.
    EXPECT_THROW(g.GetSubVector(Array<int>{4}, e), ErrorException);
}

TEST(Vector, ViewsAliasTheirBase) {
    Vector base{1, 2, 3, 4, 5};
    Vector part;
    // part covers base[1] to base[3], so base[4] must keep its value.
    part.MakeRef(base, 1, 3);
    part *= 10.0;
    EXPECT_DOUBLE_EQ(base[1], 20);
    EXPECT_DOUBLE_EQ(base[3], 40);
    EXPECT_DOUBLE_EQ(base[4], 5);
    // Assignment into a view copies values and keeps the view.
    part = Vector{7, 8, 9};
    EXPECT_FALSE(part.OwnsData());
    EXPECT_DOUBLE_EQ(base[2], 8);
    EXPECT_THROW(part = Vector(4), ErrorException);
    // SetSize within capacity keeps storage.
    double* p = base.GetData();
    base.SetSize(2);
    EXPECT_EQ(base.GetData(), p);
    EXPECT_THROW(part.MakeRef(base, 1, 5), ErrorException);
}

TEST(Vector, NormsDotAndFreeFunctions) {
    Vector x{3, -4, 0};
    Vector y{1, 1, 2};
    EXPECT_DOUBLE_EQ(x.Norml2(), 5.0);
    EXPECT_DOUBLE_EQ(x.Norml1(), 7.0);
    EXPECT_DOUBLE_EQ(x.Normlinf(), 4.0);
    EXPECT_DOUBLE_EQ(x * y, -1.0);
    EXPECT_DOUBLE_EQ(x.Min(), -4.0);
    EXPECT_DOUBLE_EQ(x.Max(), 3.0);
    EXPECT_DOUBLE_EQ(x.Sum(), -1.0);
    // Squaring 1e200 overflows a double, so the norm can't be a plain root of summed squares.
    Vector big{1e200, 1e200};
    EXPECT_DOUBLE_EQ(big.Norml2(), std::sqrt(2.0) * 1e200);
    Vector z;
    add(x, 2.0, y, z);
    EXPECT_DOUBLE_EQ(z[1], -2.0);
    subtract(x, y, z);
    EXPECT_DOUBLE_EQ(z[0], 2.0);
    add(2.0, x, -1.0, y, z);
    EXPECT_DOUBLE_EQ(z[2], -2.0);
    EXPECT_THROW(x += Vector(2), ErrorException);
}

TEST(Vector, RandomizeFollowsTheSeededSequence) {
    Vector v(5);
    v.Randomize(7);
    // Reseeding after Randomize replays its sequence. Dividing by RAND_MAX + 1.0 works in double
    // and keeps the result below 1.
    std::srand(7);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(v[i], std::rand() / (RAND_MAX + 1.0));
    for (int i = 0; i < 5; i++) {
        EXPECT_GE(v[i], 0.0);
        EXPECT_LT(v[i], 1.0);
    }
}
