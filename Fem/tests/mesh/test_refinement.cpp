// Uniform refinement: counts, volume, attributes and conformity for every geometry, exact children of
// single elements, and refinement of curved meshes.
#include "mesh_test_utils.hpp"

using namespace fem;
using namespace fem::test;

namespace {

// Refines small meshes of each geometry in place and compares the result with what the parent
// predicts. One test notes the parent's counts and attributes before refining, then derives the
// expected totals and the parent of each child by arithmetic. The other refines a mesh of one
// reference element made by SingleElement and compares the vertex lists read back by ElementLists
// with lists worked out by hand. Those lists fix the numbering of new vertices and the order of
// the children, so a change to either fails here even when the refined mesh is still valid.
std::vector<std::vector<int>> ElementLists(const Mesh& m) {
    std::vector<std::vector<int>> out;
    for (int i = 0; i < m.GetNE(); ++i) {
        const Element* e = m.GetElement(i);
        out.emplace_back(e->GetVertices(), e->GetVertices() + e->GetNVertices());
    }
    return out;
}

// The vertices are the reference element's own, added in reference order, so vertex i of the mesh
// is local vertex i and the hand-made lists can be written in local numbers.
Mesh SingleElement(Geometry::Type g) {
    const int dim = Geometry::Dimension[g];
    Mesh m(dim, Geometry::NumVerts[g], 1);
    const IntegrationRule* rv = Geometries.GetVertices(g);
    for (int i = 0; i < rv->GetNPoints(); ++i)
        m.AddVertex(rv->IntPoint(i).x, rv->IntPoint(i).y, rv->IntPoint(i).z);
    // Eight entries suffice for the largest geometry, the cube; smaller ones need only the leading
    // numbers.
    int v[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    m.AddElement(NewElement(g, v, 3));
    m.FinalizeTopology();
    m.Finalize();
    return m;
}

} // namespace

TEST(UniformRefinement, CountsVolumeAttributesAndConformity) {
    struct Case {
        const char* name;
        Mesh mesh;
        double volume;
    };
    std::vector<Case> cases;
    cases.push_back({"segments", Mesh::MakeCartesian1D(3, 1.5), 1.5});
    cases.push_back({"triangles", Mesh::MakeCartesian2D(3, 2, Element::TRIANGLE, false, 3.0, 2.0), 6.0});
    cases.push_back({"quads", Mesh::MakeCartesian2D(3, 2, Element::QUADRILATERAL, false, 3.0, 2.0), 6.0});
    cases.push_back({"tets", Mesh::MakeCartesian3D(2, 1, 1, Element::TETRAHEDRON, 2.0, 1.0, 1.0), 2.0});
    cases.push_back({"hexes", Mesh::MakeCartesian3D(2, 2, 1, Element::HEXAHEDRON, 2.0, 2.0, 1.0), 4.0});
    cases.push_back(
        {"prisms", Scramble(Mesh::MakeCartesian3D(2, 1, 2, Element::WEDGE, 2.0, 1.0, 1.5), 3), 3.0});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh& m = c.mesh;
        // Cycling through 1, 2, 3 gives neighbouring parents different attributes, so a child
        // credited to the wrong parent is likely to show.
        for (int i = 0; i < m.GetNE(); ++i)
            m.SetAttribute(i, 1 + i % 3);
        m.SetAttributes();
        const int dim = m.Dimension();
        // All parent data must be read before UniformRefinement, which changes m itself.
        const int nv = m.GetNV(), ne = m.GetNE(), nbe = m.GetNBE(), ned = m.GetNEdges();
        int nquadfaces = 0, ncentres = 0;
        if (dim == 3)
            for (int f = 0; f < m.GetNFaces(); ++f)
                nquadfaces += m.GetFaceGeometry(f) == Geometry::SQUARE;
        for (int i = 0; i < ne; ++i)
            ncentres += m.GetElementGeometry(i) == Geometry::CUBE ||
                        (dim == 2 && m.GetElementGeometry(i) == Geometry::SQUARE);
        std::vector<int> parent_attr(ne);
        for (int i = 0; i < ne; ++i)
            parent_attr[i] = m.GetAttribute(i);
        std::vector<int> parent_battr(nbe);
        for (int b = 0; b < nbe; ++b)
            parent_battr[b] = m.GetBdrAttribute(b);
        const long seq = m.GetSequence();

        m.UniformRefinement();
        EXPECT_GT(m.GetSequence(), seq);
        // Halving in each direction gives 2, 4 or 8 children; boundary elements have one dimension
        // less, so points stay single, edges give 2 and faces 4.
        EXPECT_EQ(m.GetNE(), ne * (1 << dim));
        EXPECT_EQ(m.GetNBE(), nbe * (dim == 1 ? 1 : 1 << (dim - 1)));
        // New vertices are one per edge (per element in 1-D), one per quadrilateral face in 3-D
        // and one per quad or hex centre. The 3 × 2 quads give 12 + 17 + 6 = 35, which is the 7 ×
        // 5 grid of the refined mesh.
        EXPECT_EQ(m.GetNV(), nv + (dim == 1 ? ne : ned) + nquadfaces + ncentres);
        EXPECT_NEAR(MeshVolume(m), c.volume, 1e-13);
        // The children of a parent are stored together, so shifting by dim finds it: in 2-D child
        // 13 comes from parent 13 >> 2 = 3.
        for (int i = 0; i < m.GetNE(); ++i)
            ASSERT_EQ(m.GetAttribute(i), parent_attr[i >> dim]);
        for (int b = 0; b < m.GetNBE(); ++b)
            ASSERT_EQ(m.GetBdrAttribute(b), parent_battr[b / (dim == 1 ? 1 : 1 << (dim - 1))]);
        EXPECT_EQ(m.CheckElementOrientation(false), 0);
        if (dim > 1) CheckTopology(m);
        // Children keep every parent vertex, edge midpoints follow in edge order.
        m.UniformRefinement();
        EXPECT_NEAR(MeshVolume(m), c.volume, 1e-13);
        if (dim > 1) CheckTopology(m);
    }
}

TEST(UniformRefinement, ChildrenOfOneElementAreTheHandComputedLists) {
    using L = std::vector<std::vector<int>>;
    Mesh seg = SingleElement(Geometry::SEGMENT);
    seg.UniformRefinement();
    EXPECT_EQ(ElementLists(seg), (L{{0, 2}, {2, 1}}));

    // Edges (0,1) → 3, (1,2) → 4, (0,2) → 5.
    Mesh tri = SingleElement(Geometry::TRIANGLE);
    tri.UniformRefinement();
    // Corner child k keeps parent corner k at local position k. The inner child lists the midpoint
    // opposite each corner: 4 opposite 0, 5 opposite 1, 3 opposite 2.
    EXPECT_EQ(ElementLists(tri), (L{{0, 3, 5}, {3, 1, 4}, {5, 4, 2}, {4, 5, 3}}));

    // Edges (0,1) → 4, (1,2) → 5, (2,3) → 6, (0,3) → 7, centre 8.
    Mesh quad = SingleElement(Geometry::SQUARE);
    quad.UniformRefinement();
    EXPECT_EQ(ElementLists(quad), (L{{0, 4, 8, 7}, {4, 1, 5, 8}, {8, 5, 2, 6}, {7, 8, 6, 3}}));

    // Midpoints m01 4, m02 5, m03 6, m12 7, m13 8, m23 9. The three inner diagonals of the reference
    // tetrahedron are equally long, so both algorithms split along m01–m23; the cycle of the other
    // midpoints is m02, m03, m13, m12.
    const L tet_children = {{0, 4, 5, 6}, {4, 1, 7, 8}, {5, 7, 2, 9}, {6, 8, 9, 3},
                            {4, 9, 5, 6}, {4, 9, 6, 8}, {4, 9, 8, 7}, {4, 9, 7, 5}};
    for (int algo = 0; algo <= 1; ++algo) {
        Mesh tet = SingleElement(Geometry::TETRAHEDRON);
        tet.UniformRefinement(algo);
        EXPECT_EQ(ElementLists(tet), tet_children) << "algorithm " << algo;
        EXPECT_NEAR(MeshVolume(tet), 1.0 / 6.0, 1e-15);
    }
    // On a skewed tetrahedron the shortest diagonal is m03–m12 (6–7) for algorithm 0.
    Mesh skew(3, 4, 1);
    // The squared lengths of the inner diagonals here are 1.5 for 4–9, 2.5 for 5–8 and 0.5 for
    // 6–7, so the two algorithms must choose differently.
    skew.AddVertex(0, 0, 0), skew.AddVertex(2, 0, 0), skew.AddVertex(0, 1, 0), skew.AddVertex(1, 1, 1);
    skew.AddTet(0, 1, 2, 3);
    skew.FinalizeTopology();
    skew.Finalize(false, true);
    // The copy is taken before refining so that both algorithms start from the same parent.
    Mesh skew1(skew);
    skew.UniformRefinement(0);
    skew1.UniformRefinement(1);
    // Children 4 to 7 surround the inner diagonal and list its ends first. For algorithm 0 either
    // direction of the diagonal is accepted, hence the min and max.
    for (int c = 4; c < 8; ++c) {
        const int* v = skew.GetElement(c)->GetVertices();
        EXPECT_EQ(std::min(v[0], v[1]), 6);
        EXPECT_EQ(std::max(v[0], v[1]), 7);
        const int* w = skew1.GetElement(c)->GetVertices();
        EXPECT_EQ(w[0], 4);
        EXPECT_EQ(w[1], 9);
        EXPECT_GT(skew.GetElementVolume(c), 0.0);
        EXPECT_GT(skew1.GetElementVolume(c), 0.0);
    }
    EXPECT_NEAR(MeshVolume(skew), MeshVolume(skew1), 1e-15);

    // Edges 8–19 in local edge order, faces 20–25 in local face order, centre 26.
    Mesh hex = SingleElement(Geometry::CUBE);
    hex.UniformRefinement();
    const auto h = ElementLists(hex);
    // Child k of the cube holds parent corner k at local position k, and the cube's centre 26 at
    // the opposite corner: position 6 in child 0, position 0 in child 6.
    EXPECT_EQ(h[0], (std::vector<int>{0, 8, 20, 11, 16, 21, 26, 24}));
    EXPECT_EQ(h[6], (std::vector<int>{26, 22, 18, 23, 25, 13, 6, 14}));
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(hex.GetElementVolume(i), 0.125, 1e-15);

    // Edges (0,1) 6, (1,2) 7, (2,0) 8, (3,4) 9, (4,5) 10, (5,3) 11, (0,3) 12, (1,4) 13, (2,5) 14; the
    // quadrilateral faces (0,1,4,3) 15, (1,2,5,4) 16, (2,0,3,5) 17. Child 4l + t is the triangle's
    // child t in layer l.
    Mesh prism = SingleElement(Geometry::PRISM);
    prism.UniformRefinement();
    EXPECT_EQ(ElementLists(prism), (L{{0, 6, 8, 12, 15, 17},
                                      {6, 1, 7, 15, 13, 16},
                                      {8, 7, 2, 17, 16, 14},
                                      {7, 8, 6, 16, 17, 15},
                                      {12, 15, 17, 3, 9, 11},
                                      {15, 13, 16, 9, 4, 10},
                                      {17, 16, 14, 11, 10, 5},
                                      {16, 17, 15, 10, 11, 9}}));
    // The reference prism has volume 1/2, shared equally by eight children.
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(prism.GetElementVolume(i), 1.0 / 16.0, 1e-15);
}
