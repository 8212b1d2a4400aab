// Reference geometries: tables, orientations and their inverses, perfect-element maps, point tests.
#include "Fem/fem/geom.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

using namespace fem;

namespace {

struct OrientCase {
    Geometry::Type g;
    // Number of vertices, which is also the length of one row of the orientation table.
    int n;
};

// Signed area of a polygon given by reference vertices of a triangle or square, listed by `perm`.
double SignedArea(Geometry::Type g, const int* perm, int n) {
    const IntegrationRule* v = Geometries.GetVertices(g);
    double a = 0.0;
    for (int i = 0; i < n; ++i) {
        const IntegrationPoint& p = v->IntPoint(perm[i]);
        // The modulus joins the last vertex back to the first and closes the polygon.
        const IntegrationPoint& q = v->IntPoint(perm[(i + 1) % n]);
        a += p.x * q.y - q.x * p.y;
    }
    // Shoelace formula: (0,0), (1,0), (0,1) sum to 1 and give 0.5, and swapping two of the
    // vertices gives -0.5. The sign therefore tells a rotation from a reflection.
    return 0.5 * a;
}

} // namespace

TEST(Geometry, OrientationTablesAreDistinctPermutationsWithInverses) {
    // A segment has no area to take the sign of, so its reversed orientation is recognised by its
    // first entry being 1.
    for (OrientCase c : {OrientCase{Geometry::SEGMENT, 2}, OrientCase{Geometry::TRIANGLE, 3},
                         OrientCase{Geometry::SQUARE, 4}}) {
        const int no = Geometry::NumOrientations(c.g);
        std::set<std::vector<int>> rows;
        for (int o = 0; o < no; ++o) {
            const int* p = Geometry::GetOrientation(c.g, o);
            std::vector<int> row(p, p + c.n);
            std::vector<int> sorted = row;
            // Sorted, a row must read 0, 1, ..., n - 1, which proves that it is a permutation.
            std::sort(sorted.begin(), sorted.end());
            for (int i = 0; i < c.n; ++i)
                ASSERT_EQ(sorted[i], i);
            rows.insert(row);
            // The inverse composes to the identity.
            const int oi = Geometry::GetInverseOrientation(c.g, o);
            const int* q = Geometry::GetOrientation(c.g, oi);
            for (int i = 0; i < c.n; ++i)
                EXPECT_EQ(q[p[i]], i) << Geometry::Name[c.g] << " o " << o;
            // Odd orientations are reflections.
            if (c.g != Geometry::SEGMENT)
                EXPECT_EQ(SignedArea(c.g, p, c.n) < 0, o % 2 == 1) << o;
            else
                EXPECT_EQ(p[0] == 1, o == 1);
        }
        // The set drops repeated rows, so a full count means that all orientations differ.
        EXPECT_EQ(static_cast<int>(rows.size()), no);
    }
    // Triangle orientations run from 0 to 5, which makes 6 the first invalid one.
    EXPECT_THROW(Geometry::GetInverseOrientation(Geometry::TRIANGLE, 6), ErrorException);
}

TEST(Geometry, TriAndQuadOrientationRoundTrip) {
    // The labels are distinct and in no particular order, so an orientation can be found only by
    // matching them.
    const int base3[3] = {17, 4, 9};
    for (int o = 0; o < 6; ++o) {
        // Row o says where each base vertex goes: entry i of the base lands at position p[i]. A
        // row {1, 0, 2} would turn {17, 4, 9} into {4, 17, 9}. Filling test[i] from base3[p[i]]
        // instead would produce the inverse orientation.
        const int* p = Geometry::Constants<Geometry::TRIANGLE>::Orient[o];
        int test[3];
        for (int i = 0; i < 3; ++i)
            test[p[i]] = base3[i];
        EXPECT_EQ(Mesh::GetTriOrientation(base3, test), o);
    }
    const int base4[4] = {3, 11, 8, 20};
    for (int o = 0; o < 8; ++o) {
        const int* p = Geometry::Constants<Geometry::SQUARE>::Orient[o];
        int test[4];
        for (int i = 0; i < 4; ++i)
            test[p[i]] = base4[i];
        EXPECT_EQ(Mesh::GetQuadOrientation(base4, test), o);
    }
    // Rotations and reflections keep opposite corners opposite. In base4 vertex 3 faces 8, here it
    // faces 11.
    const int bad[4] = {3, 8, 11, 20}; // not a rotation or reflection of base4
    EXPECT_THROW(Mesh::GetQuadOrientation(base4, bad), ErrorException);
}

TEST(Geometry, ReferenceTablesAgreeWithTheVertices) {
    for (int g = Geometry::SEGMENT; g <= Geometry::PRISM; ++g) {
        const IntegrationRule* v = Geometries.GetVertices(g);
        ASSERT_EQ(v->GetNPoints(), Geometry::NumVerts[g]);
        // Volume = ∫ 1 and the centre is the centroid.
        const IntegrationRule& ir = IntRules.Get(g, 2);
        // The rule of order 2 integrates 1 and the coordinates exactly, so the first moments
        // divided by the volume give the centroid. Coordinates that a lower-dimensional geometry
        // does not use are expected to be 0.
        double vol = 0.0, cx = 0.0, cy = 0.0, cz = 0.0;
        for (int i = 0; i < ir.GetNPoints(); ++i) {
            const IntegrationPoint& ip = ir.IntPoint(i);
            vol += ip.weight, cx += ip.weight * ip.x, cy += ip.weight * ip.y, cz += ip.weight * ip.z;
        }
        EXPECT_NEAR(vol, Geometry::Volume[g], 1e-15) << Geometry::Name[g];
        const IntegrationPoint& c = Geometries.GetCenter(g);
        EXPECT_NEAR(c.x, cx / vol, 1e-15);
        EXPECT_NEAR(c.y, cy / vol, 1e-15);
        EXPECT_NEAR(c.z, cz / vol, 1e-15);
    }
    // 3-D faces are listed outward: the face normal (v1 − v0) × (v2 − v0) points away from the centre.
    for (int g : {Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM}) {
        const IntegrationRule* v = Geometries.GetVertices(g);
        const IntegrationPoint& c = Geometries.GetCenter(g);
        for (int f = 0; f < Geometry::NumFaces[g]; ++f) {
            const int* fv = GeometryRefs::FaceVert(g, f);
            const IntegrationPoint &a = v->IntPoint(fv[0]), &b = v->IntPoint(fv[1]), &d = v->IntPoint(fv[2]);
            const double u[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, w[3] = {d.x - a.x, d.y - a.y, d.z - a.z};
            const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                                 u[0] * w[1] - u[1] * w[0]};
            // Dot product of the face normal with the vector from the centre to a vertex of the
            // face. Another point of the same plane would give the same value. A face listed in
            // the opposite order flips the sign.
            const double out = n[0] * (a.x - c.x) + n[1] * (a.y - c.y) + n[2] * (a.z - c.z);
            EXPECT_GT(out, 0.0) << Geometry::Name[g] << " face " << f;
        }
    }
}

TEST(Geometry, PerfectJacobianOfAnEquilateralElementIsAScaledRotation) {
    // Triangle with side 2, rotated by 30°: PJ = J·A⁻¹ must be 2·R.
    const double s = 2.0, th = M_PI / 6;
    // The columns of J are the two edges from vertex 0, at 30° and 90°: (√3, 1) and (0, 2).
    // Removing the equilateral reference leaves the rows (√3, -1) and (1, √3), twice a rotation by
    // 30°.
    const double p1[2] = {s * std::cos(th), s * std::sin(th)};
    const double p2[2] = {s * std::cos(th + M_PI / 3), s * std::sin(th + M_PI / 3)};
    DenseMatrix J(2, 2), PJ;
    J(0, 0) = p1[0], J(1, 0) = p1[1], J(0, 1) = p2[0], J(1, 1) = p2[1];
    Geometries.JacToPerfJac(Geometry::TRIANGLE, J, PJ);
    EXPECT_NEAR(PJ(0, 0), s * std::cos(th), 1e-14);
    EXPECT_NEAR(PJ(1, 0), s * std::sin(th), 1e-14);
    EXPECT_NEAR(PJ(0, 1), -s * std::sin(th), 1e-14);
    EXPECT_NEAR(PJ(1, 1), s * std::cos(th), 1e-14);
    // Regular tetrahedron of side 1 from the reference: PJ is the identity.
    DenseMatrix A(3, 3), PA;
    const double r3 = std::sqrt(3.0);
    // The three edges from vertex 0, all of length 1; for the last one 1/4 + 1/12 + 2/3 = 1. The
    // outer index is the edge, which becomes the column of A.
    const double cols[3][3] = {{1, 0, 0}, {0.5, r3 / 2, 0}, {0.5, r3 / 6, std::sqrt(2.0 / 3.0)}};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            A(i, j) = cols[j][i];
    Geometries.JacToPerfJac(Geometry::TETRAHEDRON, A, PA);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(PA(i, j), i == j ? 1.0 : 0.0, 1e-14);
}

TEST(Geometry, PointTestsAndProjection) {
    IntegrationPoint in, out;
    in.Set3(0.2, 0.2, 0.2);
    // The coordinates add up to 1.9, outside the tetrahedron but inside the cube.
    out.Set3(0.9, 0.9, 0.1);
    EXPECT_TRUE(Geometry::CheckPoint(Geometry::TETRAHEDRON, in));
    EXPECT_FALSE(Geometry::CheckPoint(Geometry::TETRAHEDRON, out));
    EXPECT_TRUE(Geometry::CheckPoint(Geometry::CUBE, out));
    // The projection stops where the segment in → out leaves the tetrahedron (x + y + z = 1).
    EXPECT_FALSE(Geometry::ProjectPoint(Geometry::TETRAHEDRON, in, out));
    // The sum grows from 0.6 at in to 1.9 at out, so the crossing lies at t = 0.4 / 1.3. The call
    // returns false because out was outside, and overwrites it with about (0.415, 0.415, 0.169).
    EXPECT_NEAR(out.x + out.y + out.z, 1.0, 1e-15);
    // The segment runs along (0.7, 0.7, -0.1); this component of the cross product vanishes when
    // out - in is still parallel to it.
    EXPECT_NEAR((out.x - 0.2) * -0.1 - (out.z - 0.2) * 0.7, 0.0, 1e-15); // still on the segment
}
