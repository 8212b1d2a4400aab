// Boundary sub-meshes: surfaces of dimension dim-1 in the parent's space, whose elements are the
// selected parent boundary elements (vertex order, attribute, area and normal kept), with the parent
// faces mapped, the rim as boundary, the boundary sets as element sets, and curved geometry.
#include "submesh_test_util.hpp"

#include "Fem/general/error.hpp"
#include "Fem/mesh/submesh.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace fem {
namespace {

using subtest::MakeTwoRegionBox;

void CheckBoundarySubMesh(Mesh& parent, SubMesh& sub, const std::set<int>& attrs, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(sub.GetFrom(), SubMesh::From::Boundary);
    EXPECT_EQ(sub.GetParent(), &parent);
    EXPECT_EQ(sub.Dimension(), parent.Dimension() - 1);
    EXPECT_EQ(sub.SpaceDimension(), parent.SpaceDimension());

    const Array<int>& emap = sub.GetParentElementIDMap();
    std::vector<int> expected;
    for (int b = 0; b < parent.GetNBE(); b++)
        if (attrs.count(parent.GetBdrAttribute(b))) expected.push_back(b);
    ASSERT_EQ(std::vector<int>(emap.begin(), emap.end()), expected);
    ASSERT_EQ(sub.GetNE(), emap.Size());
    const Array<int>& fmap = sub.GetParentFaceIDMap();
    ASSERT_EQ(fmap.Size(), sub.GetNE());

    const Array<int>& vmap = sub.GetParentVertexIDMap();
    std::set<int> used;
    Array<int> pv, sv;
    for (int b : expected) {
        parent.GetBdrElementVertices(b, pv);
        used.insert(pv.begin(), pv.end());
    }
    ASSERT_EQ(std::vector<int>(vmap.begin(), vmap.end()), std::vector<int>(used.begin(), used.end()));
    for (int v = 0; v < sub.GetNV(); v++)
        for (int c = 0; c < 3; c++)
            ASSERT_EQ(sub.GetVertex(v)[c], parent.GetVertex(vmap[v])[c]);

    IsoparametricTransformation Ts, Tp;
    Vector ns(parent.SpaceDimension()), np(parent.SpaceDimension());
    for (int i = 0; i < sub.GetNE(); i++) {
        parent.GetBdrElementVertices(emap[i], pv);
        sub.GetElementVertices(i, sv);
        ASSERT_EQ(sv.Size(), pv.Size());
        for (int k = 0; k < sv.Size(); k++)
            ASSERT_EQ(vmap[sv[k]], pv[k]) << "element " << i << " local vertex " << k;
        EXPECT_EQ(sub.GetAttribute(i), parent.GetBdrAttribute(emap[i]));
        EXPECT_EQ(fmap[i], parent.GetBdrElementFaceIndex(emap[i]));
        // Same area and the same normal (the element's orientation is the boundary element's).
        sub.GetElementTransformation(i, &Ts);
        parent.GetBdrElementTransformation(emap[i], &Tp);
        EXPECT_NEAR(subtest::Measure(Ts), subtest::Measure(Tp), 1e-14);
        const IntegrationPoint& c = Geometries.GetCenter(sub.GetElementGeometry(i));
        Ts.SetIntPoint(&c);
        Tp.SetIntPoint(&c);
        CalcOrtho(Ts.Jacobian(), ns);
        CalcOrtho(Tp.Jacobian(), np);
        for (int d = 0; d < ns.Size(); d++)
            EXPECT_NEAR(ns(d), np(d), 1e-14) << "element " << i;
    }
    EXPECT_EQ(sub.CheckBdrElementOrientation(false), 0);
}

// Sides of a shuffled box: two opposite sides (two separate squares), two adjacent ones (an L folded
// along the shared edge), all of them (closed, no rim); likewise for the sides of squares, whose
// boundary sub-meshes are curves. The rim carries the largest boundary attribute + 1.
TEST(BoundarySubMesh, BoxSides) {
    struct Case {
        Geometry::Type geom;
        unsigned seed;
        std::set<int> attrs;
        double rim_length;
    };
    const Case cases[] = {
        {Geometry::TETRAHEDRON, 3, {1, 2}, 8.0},
        {Geometry::TETRAHEDRON, 9, {1, 3}, 6.0},
        {Geometry::CUBE, 4, {1, 2}, 8.0},
        {Geometry::CUBE, 6, {3, 1}, 6.0},
        {Geometry::CUBE, 0, {1, 2, 3, 4, 5, 6}, 0.0},
        {Geometry::PRISM, 7, {1, 2}, 8.0},
        {Geometry::SQUARE, 5, {1, 4}, 2.0},
        {Geometry::TRIANGLE, 0, {1, 2, 3, 4}, 0.0},
    };
    for (const Case& c : cases) {
        const std::string where = std::string(Geometry::Name[c.geom]) + " seed " + std::to_string(c.seed);
        auto parent = MakeTwoRegionBox(c.geom, 2, c.seed);
        Array<int> attrs;
        for (int a : c.attrs)
            attrs.Append(a);
        SubMesh sub = SubMesh::CreateFromBoundary(*parent, attrs);
        CheckBoundarySubMesh(*parent, sub, c.attrs, where);
        double area = 0.0;
        for (int i = 0; i < sub.GetNE(); i++)
            area += sub.GetElementVolume(i);
        EXPECT_NEAR(area, double(c.attrs.size()), 1e-13) << where;
        // The rim's measure: its length on surfaces, its number of points on curves.
        const double rim = sub.Dimension() == 2 ? subtest::BdrMeasure(sub) : double(sub.GetNBE());
        EXPECT_NEAR(rim, c.rim_length, 1e-13) << where;
        for (int b = 0; b < sub.GetNBE(); b++)
            EXPECT_EQ(sub.GetBdrAttribute(b), 2 * parent->Dimension() + 1) << where;
        EXPECT_EQ(std::vector<int>(sub.attributes.begin(), sub.attributes.end()),
                  std::vector<int>(c.attrs.begin(), c.attrs.end()))
            << where;
    }
}

// A Gmsh box: the named boundary sets become element sets of the surface.
TEST(BoundarySubMesh, GmshBoxSets) {
    Mesh parent(std::string(FEM_TEST_DATA_DIR) + "/gmsh/box3d_msh41.msh");
    SubMesh sub = SubMesh::CreateFromBoundary(parent, Array<int>({5, 6}));
    CheckBoundarySubMesh(parent, sub, {5, 6}, "box3d");
    EXPECT_EQ(sub.GetNBE() > 0, true);
    ASSERT_TRUE(sub.attribute_sets.AttributeSetExists("zmin"));
    EXPECT_EQ(sub.attribute_sets.GetAttributeSet("zmin").Size(), 1);
    EXPECT_EQ(sub.attribute_sets.GetAttributeSet("zmin")[0], 5);
    EXPECT_EQ(sub.attribute_sets.GetAttributeSet("xmin").Size(), 0);
    EXPECT_NEAR(subtest::BdrMeasure(sub), 8.0, 1e-12);
}

// A curved parent: each surface element's geometry nodes are its boundary element's.
TEST(BoundarySubMesh, CurvedParent) {
    auto parent = MakeTwoRegionBox(Geometry::CUBE, 2, 8);
    parent->SetCurvature(2, false, -1, Ordering::byVDIM);
    parent->Transform([](const Vector& x, Vector& y) {
        y = x;
        y(0) += 0.1 * x(1) * x(2);
        y(1) += 0.1 * x(0) * x(0);
        y(2) += 0.05 * x(1) * (1.0 - x(0));
    });
    SubMesh sub = SubMesh::CreateFromBoundary(*parent, Array<int>({2, 5}));
    CheckBoundarySubMesh(*parent, sub, {2, 5}, "curved hex box");
    ASSERT_EQ(sub.GetCurvedOrder(), 2);
    ASSERT_NE(sub.GetNodes(), nullptr);
    EXPECT_EQ(sub.GetNodalFESpace()->GetOrdering(), Ordering::byVDIM);
    IsoparametricTransformation Tp;
    DenseMatrix a;
    for (int i = 0; i < sub.GetNE(); i++) {
        sub.GetElementNodes(i, a);
        parent->GetBdrElementTransformation(sub.GetParentElementIDMap()[i], &Tp);
        const DenseMatrix& b = Tp.GetPointMat();
        ASSERT_EQ(a.Width(), b.Width());
        for (int k = 0; k < a.Width(); k++)
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(a(c, k), b(c, k)) << "element " << i << " node " << k;
    }
}

} // namespace
} // namespace fem
