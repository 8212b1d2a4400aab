// Mesh topology: entity numbering, face information, adjacency, boundary generation and the face and
// boundary transformations, on hand-built and scrambled meshes of every geometry.
#include "mesh_test_utils.hpp"

#include "Fem/mesh/mesh_reader.hpp"

#include <array>
#include <functional>
#include <map>

using namespace fem;
using namespace fem::test;

namespace {

// Checks the numbering and adjacency that a mesh derives from its element lists, and the
// transformations and geometric quantities built on them. Expected values come from lists worked
// out by hand, from properties that must hold for any numbering, or from a second construction
// with ordinary maps. Cases are mostly kept as functions that build a mesh, so a test gets a fresh
// one to scramble, alter or finalize. Hand-built meshes follow a fixed order: vertices and
// elements are added, FinalizeTopology derives edges and faces, and Finalize then repairs
// orientation. The last tests repeat their work on several thread counts and demand the same
// outcome.
struct MeshCase {
    const char* name;
    Mesh (*make)();
};

Mesh Segments() {
    return Mesh::MakeCartesian1D(5, 2.0);
}
Mesh Triangles() {
    return Mesh::MakeCartesian2D(3, 2, Element::TRIANGLE, false, 3.0, 2.0);
}
Mesh Quads() {
    return Mesh::MakeCartesian2D(3, 2, Element::QUADRILATERAL, false, 3.0, 2.0);
}
Mesh Tets() {
    return Mesh::MakeCartesian3D(2, 2, 1, Element::TETRAHEDRON, 2.0, 1.0, 0.5);
}
// CopySwapAndSequence expects the volume 3 of this box, so its sizes can't change alone.
Mesh Hexes() {
    return Mesh::MakeCartesian3D(3, 2, 2, Element::HEXAHEDRON, 3.0, 1.0, 1.0);
}

// Segments is not in this table; the Euler formula test handles it separately after its loop.
const MeshCase kCases[] = {{"triangles", Triangles}, {"quads", Quads}, {"tets", Tets}, {"hexes", Hexes}};

} // namespace

TEST(MeshTopology, TwoTrianglesHaveTheHandComputedEntities) {
    Mesh m(2, 4, 2);
    m.AddVertex(0, 0), m.AddVertex(1, 0), m.AddVertex(1, 1), m.AddVertex(0, 1);
    m.AddTriangle(0, 1, 2, 3);
    m.AddTriangle(0, 2, 3, 5);
    m.FinalizeTopology();
    m.Finalize();
    ASSERT_EQ(m.GetNEdges(), 5);
    ASSERT_EQ(m.GetNFaces(), 5);
    // Edges are numbered where they first appear. Triangle (0, 1, 2) gives edges 0 to 2, and
    // triangle (0, 2, 3) finds (0, 2) already there and adds (2, 3) and (0, 3). Each edge is
    // listed with its lower vertex first.
    const int expect_edges[5][2] = {{0, 1}, {1, 2}, {0, 2}, {2, 3}, {0, 3}};
    Array<int> v;
    for (int e = 0; e < 5; ++e) {
        m.GetEdgeVertices(e, v);
        EXPECT_EQ(v[0], expect_edges[e][0]);
        EXPECT_EQ(v[1], expect_edges[e][1]);
    }
    // Face 2 is the diagonal: stored as element 0's local edge 2 (2 → 0); element 1 sees it as its
    // local edge 0 (0 → 2), the reverse.
    const Mesh::FaceInfo& fi = m.GetFaceInfo(2);
    EXPECT_EQ(fi.Elem1No, 0);
    // An Inf value packs 64 · local face + orientation. Here 128 means local face 2 with
    // orientation 0, since the first element defines the stored list.
    EXPECT_EQ(fi.Elem1Inf, 64 * 2);
    EXPECT_EQ(fi.Elem2No, 1);
    EXPECT_EQ(fi.Elem2Inf, 64 * 0 + 1);
    m.GetFaceVertices(2, v);
    // A face keeps the direction of its first element, 2 → 0, whereas the edge with the same
    // number is listed as 0, 2.
    EXPECT_EQ(v[0], 2);
    EXPECT_EQ(v[1], 0);
    const Mesh::FaceInformation info = m.GetFaceInformation(2);
    EXPECT_TRUE(info.IsInterior());
    // The decoded form must agree with Elem2Inf = 1: 1 / 64 = 0 is the local face and 1 % 64 = 1
    // the orientation.
    EXPECT_EQ(info.element[1].local_face_id, 0);
    EXPECT_EQ(info.element[1].orientation, 1);
    EXPECT_TRUE(m.GetFaceInformation(0).IsBoundary());
    // An exterior face has −1 in both fields of its second element, so neither may be decoded or
    // used as an index.
    EXPECT_EQ(m.GetFaceInfo(0).Elem2No, -1);
    EXPECT_EQ(m.GetFaceInfo(0).Elem2Inf, -1);
    // The four exterior edges got boundary elements with attribute 1 (none existed).
    ASSERT_EQ(m.GetNBE(), 4);
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(m.GetBdrAttribute(b), 1);
    // Only element attributes are listed; the 1 given to the generated boundary elements is not
    // among them.
    EXPECT_EQ(m.attributes.Size(), 2);
    EXPECT_EQ(m.attributes[0], 3);
    EXPECT_EQ(m.attributes[1], 5);
    Array<int> edges, cor;
    m.GetElementEdges(1, edges, cor);
    EXPECT_EQ(edges[0], 2);
    EXPECT_EQ(cor[0], 1);  // 0 → 2 runs low to high
    EXPECT_EQ(cor[2], -1); // 3 → 0 does not
    // Both steps are idempotent.
    m.FinalizeTopology();
    m.Finalize();
    // After the first pass each exterior edge has its boundary element, so the second finds none
    // to add.
    EXPECT_EQ(m.GetNBE(), 4);
    EXPECT_EQ(m.GetFaceInfo(2).Elem2Inf, 1);
}

TEST(MeshTopology, EulerFormulaAndFaceOrientationsOnScrambledMeshes) {
    for (const MeshCase& c : kCases) {
        Mesh base = c.make();
        CheckTopology(base);
        for (unsigned seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            Mesh m = Scramble(base, seed);
            CheckTopology(m);
            // Scrambling may change numbers and local vertex lists but not the shape, so the
            // volume must match that of the base mesh.
            EXPECT_NEAR(MeshVolume(m), MeshVolume(base), 1e-13);
            EXPECT_EQ(m.CheckElementOrientation(false), 0);
            EXPECT_EQ(m.CheckBdrElementOrientation(false), 0);
        }
    }
    Mesh seg = Segments();
    CheckTopology(seg);
    // In 1-D the faces are points, so five segments have six. Face 3 is the right end of segment 2
    // (local face 1, hence 64) and the left end of segment 3 (local face 0). A point has no
    // direction, so the orientation part is 0 on both sides.
    EXPECT_EQ(seg.GetNFaces(), 6);
    EXPECT_EQ(seg.GetFaceInfo(3).Elem1No, 2);
    EXPECT_EQ(seg.GetFaceInfo(3).Elem1Inf, 64);
    EXPECT_EQ(seg.GetFaceInfo(3).Elem2No, 3);
    EXPECT_EQ(seg.GetFaceInfo(3).Elem2Inf, 0);
}

TEST(MeshTopology, EveryReflectedFaceOrientationOccursAndNoOtherOnSecondElements) {
    // Two positively oriented neighbours list their common face outward on both sides, so element 2
    // always sees the stored list reflected: the odd orientations, each of which must occur.
    std::vector<int> seen_tri(6, 0), seen_quad(8, 0);
    for (unsigned seed = 1; seed <= 5; ++seed) {
        Mesh t = Scramble(Tets(), seed), h = Scramble(Hexes(), seed);
        // Only interior faces may be counted: on an exterior face Elem2Inf is −1, and −1 % 64 is
        // −1 in C++, which would index before the start of the vector.
        for (Mesh* m : {&t, &h})
            for (int f = 0; f < m->GetNFaces(); ++f)
                if (m->FaceIsInterior(f)) (m == &t ? seen_tri : seen_quad)[m->GetFaceInfo(f).Elem2Inf % 64]++;
    }
    // The equality tests both directions at once: an even orientation must never turn up, and an
    // odd one must turn up at least once over the five seeds. Fewer seeds or smaller meshes could
    // leave an odd one out.
    for (int o = 0; o < 6; ++o)
        EXPECT_EQ(seen_tri[o] > 0, o % 2 == 1) << "triangle orientation " << o;
    for (int o = 0; o < 8; ++o)
        EXPECT_EQ(seen_quad[o] > 0, o % 2 == 1) << "quadrilateral orientation " << o;
}

TEST(MeshTopology, LocalFaceTransformationMapsBoundaryElementsOntoTheirElement) {
    // For every boundary element, 64·lf + the inverse of GetBdrElementAdjacentElement's orientation maps
    // its reference vertices onto its own vertices inside the element.
    for (const MeshCase& c : kCases)
        for (unsigned seed = 1; seed <= 3; ++seed) {
            Mesh m = Scramble(c.make(), seed);
            // L takes the boundary element's reference points to the adjacent element's reference
            // space, and E takes those on to physical space.
            IsoparametricTransformation L, E;
            Vector ref, x;
            for (int b = 0; b < m.GetNBE(); ++b) {
                int el, info;
                m.GetBdrElementAdjacentElement(b, el, info);
                const Geometry::Type bg = m.GetBdrElementGeometry(b);
                // 64 * (info / 64) keeps the local face and drops the orientation, which is
                // replaced by its inverse. For info 130 that is local face 2 and the inverse of
                // orientation 2. The inverse matters for rotations: on a triangle, 2 and 4 undo
                // each other, so passing 2 unchanged would match the wrong vertices.
                m.GetLocalFaceTransformation(bg, m.GetElementGeometry(el), L,
                                             64 * (info / 64) +
                                                 Geometry::GetInverseOrientation(bg, info % 64));
                m.GetElementTransformation(el, &E);
                const IntegrationRule* rv = Geometries.GetVertices(bg);
                for (int i = 0; i < rv->GetNPoints(); ++i) {
                    L.Transform(rv->IntPoint(i), ref);
                    IntegrationPoint eip;
                    // ref has as many entries as the element has dimensions, so in 2-D there is no
                    // ref(2) to read and the third coordinate is set to 0.
                    eip.Set3(ref(0), ref(1), ref.Size() > 2 ? ref(2) : 0.0);
                    E.Transform(eip, x);
                    // Vertex i is compared with the boundary element's own vertex i, so a map that
                    // hits the right face with its corners permuted still fails.
                    const double* bv = m.GetVertex(m.GetBdrElement(b)->GetVertices()[i]);
                    for (int d = 0; d < m.SpaceDimension(); ++d)
                        ASSERT_NEAR(x(d), bv[d], 1e-14)
                            << c.name << " boundary element " << b << " vertex " << i;
                }
            }
        }
}

TEST(MeshTopology, FaceTransformationsPlaceBothElementsAtTheFacePoint) {
    for (const MeshCase& c : kCases) {
        Mesh m = Scramble(c.make(), 7);
        Vector xf, x1, x2, n, c1;
        for (int f = 0; f < m.GetNFaces(); ++f) {
            FaceElementTransformations* T = m.GetFaceElementTransformations(f);
            ASSERT_EQ(T->GetConfigurationMask(), m.FaceIsInterior(f) ? 31 : 21);
            const IntegrationRule& ir = IntRules.Get(T->GetGeometryType(), 3);
            m.GetElementCenter(T->Elem1No, c1);
            for (int q = 0; q < ir.GetNPoints(); ++q) {
                const IntegrationPoint& ip = ir.IntPoint(q);
                // This must come before the element points and the Jacobian are read: it places
                // the face and its elements at the positions that belong to this one face point.
                T->SetAllIntPoints(&ip);
                T->Transform(ip, xf);
                T->GetElement1Transformation().Transform(T->GetElement1IntPoint(), x1);
                for (int d = 0; d < m.SpaceDimension(); ++d)
                    ASSERT_NEAR(x1(d), xf(d), 1e-14);
                // Exterior faces have no second element, so its transformation may only be used
                // behind this check.
                if (T->Elem2No >= 0) {
                    T->GetElement2Transformation().Transform(T->GetElement2IntPoint(), x2);
                    for (int d = 0; d < m.SpaceDimension(); ++d)
                        ASSERT_NEAR(x2(d), xf(d), 1e-14);
                }
                // The face normal points out of element 1.
                CalcOrtho(T->Jacobian(), n);
                // The vector from the centre of element 1 to a point on its face leaves the
                // element, so its product with an outward normal is positive. Only the sign
                // counts, so the normal needs no scaling.
                double out = 0.0;
                for (int d = 0; d < m.SpaceDimension(); ++d)
                    out += n(d) * (xf(d) - c1(d));
                EXPECT_GT(out, 0.0) << c.name << " face " << f;
            }
        }
        // Boundary face transformations exist exactly for boundary elements on exterior faces.
        for (int b = 0; b < m.GetNBE(); ++b) {
            FaceElementTransformations* T = m.GetBdrFaceTransformations(b);
            ASSERT_NE(T, nullptr);
            EXPECT_EQ(T->Elem2No, -1);
            EXPECT_EQ(T->Attribute, m.GetBdrAttribute(b));
            EXPECT_EQ(T->ElementType, ElementTransformation::BDR_FACE);
        }
    }
}

TEST(MeshTopology, BoundaryElementsAreRepairedAndGenerated) {
    // A boundary element listed inward is reversed by Finalize; exterior faces without one get the
    // attribute max + 1.
    Mesh m(2, 4, 1, 1);
    m.AddVertex(0, 0), m.AddVertex(1, 0), m.AddVertex(1, 1), m.AddVertex(0, 1);
    m.AddQuad(0, 1, 2, 3);
    m.AddBdrSegment(1, 0, 4); // inward: the element runs 0 → 1
    m.FinalizeTopology();
    // One boundary segment was given for four exterior edges, so FinalizeTopology adds three.
    EXPECT_EQ(m.GetNBE(), 4);
    // FinalizeTopology leaves the inward segment as it was; it is Finalize below that turns it
    // round.
    EXPECT_EQ(m.CheckBdrElementOrientation(false), 1);
    m.Finalize();
    EXPECT_EQ(m.CheckBdrElementOrientation(false), 0);
    EXPECT_EQ(m.GetBdrElement(0)->GetVertices()[0], 0);
    // The highest boundary attribute given is 4, so the generated ones get 4 + 1 = 5.
    for (int b = 1; b < 4; ++b)
        EXPECT_EQ(m.GetBdrAttribute(b), 5);
    // An inverted element is counted and flipped, and the faces follow.
    Mesh t(2, 3, 1);
    // Listed as (0, 0), (0, 1), (1, 0) the triangle runs clockwise, and its Jacobian determinant
    // is −1.
    t.AddVertex(0, 0), t.AddVertex(0, 1), t.AddVertex(1, 0);
    t.AddTriangle(0, 1, 2);
    t.FinalizeTopology();
    EXPECT_EQ(t.CheckElementOrientation(false), 1);
    t.Finalize(false, true);
    EXPECT_EQ(t.CheckElementOrientation(false), 0);
    EXPECT_NEAR(t.GetElementVolume(0), 0.5, 1e-15);
    CheckTopology(t);
}

TEST(MeshTopology, NonManifoldAndDanglingInputIsRefused) {
    Mesh m(2, 5, 3);
    // Vertices 2 and 3 lie on opposite sides of edge (0, 1), so the first two triangles alone
    // would form a valid mesh.
    m.AddVertex(0, 0), m.AddVertex(1, 0), m.AddVertex(0, 1), m.AddVertex(0, -1), m.AddVertex(1, 1);
    m.AddTriangle(0, 1, 2);
    m.AddTriangle(1, 0, 3);
    m.AddTriangle(0, 1, 4); // a third triangle on edge (0, 1)
    EXPECT_THROW(m.FinalizeTopology(), ErrorException);
    Mesh d(2, 4, 1, 1);
    d.AddVertex(0, 0), d.AddVertex(1, 0), d.AddVertex(0, 1), d.AddVertex(5, 5);
    d.AddTriangle(0, 1, 2);
    // Vertex 3 belongs to no element, so the segment (2, 3) cannot be an edge of the mesh.
    d.AddBdrSegment(2, 3);
    EXPECT_THROW(d.FinalizeTopology(), ErrorException);
    Mesh r(2, 3, 1);
    r.AddVertex(0, 0), r.AddVertex(1, 0), r.AddVertex(0, 1);
    // The mesh has vertices 0 to 2 only, so 7 is out of range.
    r.AddTriangle(0, 1, 7);
    EXPECT_THROW(r.FinalizeTopology(), ErrorException);
    // In 3-D: a third tetrahedron on the face (0, 1, 2), whichever way its vertices are listed.
    Mesh t(3, 6, 3);
    t.AddVertex(0, 0, 0), t.AddVertex(1, 0, 0), t.AddVertex(0, 1, 0);
    t.AddVertex(0, 0, 1), t.AddVertex(0, 0, -1), t.AddVertex(1, 1, 1);
    t.AddTet(0, 1, 2, 3);
    t.AddTet(1, 0, 2, 4);
    t.AddTet(2, 1, 0, 5);
    // A try block rather than EXPECT_THROW lets the test read the message; ADD_FAILURE reports the
    // case where nothing is thrown.
    try {
        t.FinalizeTopology();
        ADD_FAILURE() << "a face of three tetrahedra was accepted";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("is shared by more than two elements"), std::string::npos)
            << e.what();
    }
}

TEST(MeshTopology, CopySwapAndSequence) {
    Mesh a = Hexes();
    // The copy must carry usable topology tables of its own, which CheckTopology exercises without
    // another call to FinalizeTopology.
    Mesh b(a);
    CheckTopology(b);
    EXPECT_EQ(b.GetNE(), a.GetNE());
    EXPECT_NEAR(MeshVolume(b), 3.0, 1e-14);
    Mesh c = Tets();
    // Counts and sequence numbers are read first, as the swap changes both meshes.
    const long sa = a.GetSequence(), sc = c.GetSequence();
    const int nea = a.GetNE(), nec = c.GetNE();
    a.Swap(c, true);
    EXPECT_EQ(a.GetNE(), nec);
    EXPECT_EQ(c.GetNE(), nea);
    // Each mesh must rise above its own earlier number. If the numbers were merely exchanged, one
    // mesh could end up with a lower or equal number, and a user comparing sequences would miss
    // the change.
    EXPECT_GT(a.GetSequence(), sa);
    EXPECT_GT(c.GetSequence(), sc);
    CheckTopology(a);
    CheckTopology(c);
}

TEST(MeshGeometry, ElementSizeAndBoundingBox) {
    // Equilateral triangle of side 2 (rotated): all three sizes are 2.
    Mesh m(2, 3, 1);
    const double th = 0.3;
    m.AddVertex(1.0, 1.0);
    m.AddVertex(1.0 + 2 * std::cos(th), 1.0 + 2 * std::sin(th));
    // The third vertex is the second one turned by a further 60° about the first, which makes all
    // sides 2.
    m.AddVertex(1.0 + 2 * std::cos(th + M_PI / 3), 1.0 + 2 * std::sin(th + M_PI / 3));
    m.AddTriangle(0, 1, 2);
    m.FinalizeTopology();
    m.Finalize();
    // Equal results for all three types mean that size is measured against an equilateral
    // triangle. Measured against the right-angled reference triangle, the smallest and largest
    // stretch would be about 1.41 and 2.45.
    for (int type = 0; type < 3; ++type)
        EXPECT_NEAR(m.GetElementSize(0, type), 2.0, 1e-14);
    // A 3 × 1 × 0.5 box: geometric mean, smallest and largest extents.
    Mesh h = Mesh::MakeCartesian3D(1, 1, 1, Element::HEXAHEDRON, 3.0, 1.0, 0.5);
    // The geometric mean of the extents is the cube root of 3 · 1 · 0.5 = 1.5.
    EXPECT_NEAR(h.GetElementSize(0, 0), std::cbrt(1.5), 1e-14);
    EXPECT_NEAR(h.GetElementSize(0, 1), 0.5, 1e-14);
    EXPECT_NEAR(h.GetElementSize(0, 2), 3.0, 1e-14);
    Vector lo, hi;
    h.GetBoundingBox(lo, hi);
    EXPECT_EQ(lo(0), 0.0);
    EXPECT_EQ(hi(0), 3.0);
    EXPECT_EQ(hi(2), 0.5);
    // Doubling the coordinates takes the extent 1 to 2 and the volume 1.5 to 1.5 · 8 = 12.
    h.Scale(2.0);
    h.GetBoundingBox(lo, hi);
    EXPECT_EQ(hi(1), 2.0);
    EXPECT_NEAR(MeshVolume(h), 12.0, 1e-13);
}

TEST(MeshGeometry, GeometricFactorsMatchTheTransformations) {
    Mesh m = Scramble(Mesh::MakeCartesian3D(2, 2, 2, Element::HEXAHEDRON, 1.0, 2.0, 3.0), 4);
    m.Transform([](const Vector& x, Vector& y) {
        y.SetSize(3);
        y(0) = x(0) + 0.1 * x(1) * x(2);
        y(1) = x(1);
        y(2) = x(2); // a shear with unit determinant, reproduced by trilinear maps
    });
    const IntegrationRule& ir = IntRules.Get(Geometry::CUBE, 3);
    const int all =
        GeometricFactors::COORDINATES | GeometricFactors::JACOBIANS | GeometricFactors::DETERMINANTS;
    const GeometricFactors* gf = m.GetGeometricFactors(ir, all);
    EXPECT_EQ(gf, m.GetGeometricFactors(ir, all)); // cached
    const int nq = ir.GetNPoints();
    IsoparametricTransformation T;
    Vector x;
    for (int e = 0; e < m.GetNE(); ++e) {
        m.GetElementTransformation(e, &T);
        for (int q = 0; q < nq; ++q) {
            // The point must be set before Jacobian and Weight are read below, since both are
            // evaluated at the current point.
            T.SetIntPoint(&ir.IntPoint(q));
            T.Transform(ir.IntPoint(q), x);
            // The point index runs fastest, then the component, then the element. With 8 points,
            // component 2 of point 3 in element 1 would be at 3 + 8 · (2 + 3) = 43.
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(gf->X(q + nq * (c + 3 * e)), x(c));
            // Within an element the row runs faster than the column, so entry (1, 2) of element 0
            // starts at nq · (1 + 3 · 2) = 7 nq.
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 3; ++r)
                    EXPECT_EQ(gf->J(q + nq * (r + 3 * (c + 3 * e))), T.Jacobian()(r, c));
            // Exact equality is intended here and above: the stored factors must be the very
            // values that the transformation gives, not merely close ones.
            EXPECT_EQ(gf->detJ(q + nq * e), T.Weight());
        }
    }
    // Weights times determinants add up to the volume 1 · 2 · 3 = 6, which the shear leaves
    // unchanged.
    double vol = 0.0;
    for (int e = 0; e < m.GetNE(); ++e)
        for (int q = 0; q < nq; ++q)
            vol += ir.IntPoint(q).weight * gf->detJ(q + nq * e);
    EXPECT_NEAR(vol, 6.0, 1e-13);
    m.NodesUpdated();
    // After NodesUpdated the factors must be computed anew. X is empty because only determinants
    // are asked for now; the earlier entry, which had all three, would have X filled. gf is not
    // used past this point.
    const GeometricFactors* again = m.GetGeometricFactors(ir, GeometricFactors::DETERMINANTS);
    EXPECT_EQ(again->X.Size(), 0);
    EXPECT_EQ(again->detJ.Size(), nq * m.GetNE());
}

TEST(MeshTopology, VertexAndBoundaryEdgeTables) {
    Mesh m = Scramble(Mesh::MakeCartesian3D(2, 1, 1, Element::TETRAHEDRON), 6);
    DSTable v2v(m.GetNV());
    m.GetVertexToVertexTable(v2v);
    EXPECT_EQ(v2v.NumberOfEntries(), m.GetNEdges());
    Array<int> ev;
    for (int e = 0; e < m.GetNEdges(); ++e) {
        m.GetEdgeVertices(e, ev);
        EXPECT_LT(ev[0], ev[1]);
        // The table must give the same edge number whichever end is named first.
        EXPECT_EQ(v2v(ev[0], ev[1]), e);
        EXPECT_EQ(v2v(ev[1], ev[0]), e);
    }
    // The element array edge table numbers edges like the mesh.
    Array<Element*> els;
    // els holds the mesh's own element pointers, and nothing here deletes them.
    for (int i = 0; i < m.GetNE(); ++i)
        els.Append(m.GetElement(i));
    Table el_to_edge;
    // v2v already maps vertex pairs to the mesh's edge numbers, so the rows must agree with
    // GetElementEdges entry by entry, including the local order.
    Mesh::GetElementArrayEdgeTable(els, v2v, el_to_edge);
    Array<int> edges, cor;
    for (int i = 0; i < m.GetNE(); ++i) {
        m.GetElementEdges(i, edges, cor);
        for (int k = 0; k < edges.Size(); ++k)
            EXPECT_EQ(el_to_edge.GetRow(i)[k], edges[k]);
    }
    // A boundary element's edges are the edges of its face, with matching directions.
    for (int b = 0; b < m.GetNBE(); ++b) {
        m.GetBdrElementEdges(b, edges, cor);
        const int* v = m.GetBdrElement(b)->GetVertices();
        // The boundary elements of a tetrahedral mesh are triangles, so edge k runs from vertex k
        // to vertex (k + 1) % 3, and the last one closes the loop.
        for (int k = 0; k < 3; ++k) {
            const int a = v[k], c = v[(k + 1) % 3];
            m.GetEdgeVertices(edges[k], ev);
            EXPECT_EQ(std::min(a, c), ev[0]);
            EXPECT_EQ(std::max(a, c), ev[1]);
            // The sign compares the local direction with the edge's low-to-high order: going from
            // vertex 5 to 2 gives −1 on edge (2, 5).
            EXPECT_EQ(cor[k], a < c ? 1 : -1);
        }
    }
}

TEST(MeshTopology, CallerOwnedTransformationsWorkConcurrently) {
    Mesh m = Scramble(Mesh::MakeCartesian3D(4, 4, 4, Element::TETRAHEDRON), 8);
    const IntegrationRule& ir = IntRules.Get(Geometry::TETRAHEDRON, 4);
    std::vector<double> serial(m.GetNE()), threaded(m.GetNE());
    // All working state lives in the T passed in; the mesh and the rule are only read. That is
    // what lets several threads run this function at once.
    auto volume = [&](int e, IsoparametricTransformation& T) {
        m.GetElementTransformation(e, &T);
        double v = 0.0;
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            T.SetIntPoint(&ir.IntPoint(q));
            v += ir.IntPoint(q).weight * T.Weight();
        }
        return v;
    };
    IsoparametricTransformation T;
    for (int e = 0; e < m.GetNE(); ++e)
        serial[e] = volume(e, T);
    // Thread t takes elements t, t + 8, t + 16 and so on, so no two threads write the same entry
    // of threaded and no lock is needed.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread needs its own transformation, because setting an element or a point
            // overwrites its state. t is captured by value as the loop changes it while threads
            // are running.
            IsoparametricTransformation Tt;
            for (int e = t; e < m.GetNE(); e += 8)
                threaded[e] = volume(e, Tt);
        });
    for (auto& th : threads)
        th.join();
    // Exact comparison works because each element's sum is added in the same order in both runs,
    // whichever thread does it.
    EXPECT_EQ(serial, threaded);
}

// Edges and faces are numbered where they first appear in element order; a face takes the local
// vertex list of its first element, and its second element's information records its local face and
// the orientation against that list. Saved files and callers rely on this numbering, so it is checked
// against a direct construction on Gmsh fixtures of every volume geometry, on the same meshes ordered
// along the Hilbert curve (vertices numbered where they first appear) and on scrambled meshes.
TEST(MeshTopology, EdgesAndFacesAreNumberedWhereTheyFirstAppear) {
    // A case stores a builder, not a mesh, so that the mesh is constructed afresh inside the
    // callback for each thread count.
    struct Case {
        std::string name;
        std::function<Mesh()> make;
    };
    std::vector<Case> cases;
    for (const char* f : {"box3d_msh41_bin.msh", "hex3d_msh41.msh", "prism3d_msh41_bin.msh",
                          "mixed3d_msh41.msh", "prism_cube_msh41.msh", "skin3d_msh41.msh"}) {
        // f is captured by value because the builders run after this loop has ended.
        cases.push_back({f, [f] { return MeshReader::ReadFile(GmshFixture(f), true); }});
        cases.push_back({std::string(f) + " in Hilbert order", [f] {
                             Mesh m = MeshReader::ReadFile(GmshFixture(f), true);
                             Array<int> order;
                             m.GetHilbertElementOrdering(order);
                             m.ReorderElements(order, true);
                             return m;
                         }});
    }
    cases.push_back({"scrambled tets", [] { return Scramble(Tets(), 3); }});
    cases.push_back({"scrambled hexes", [] { return Scramble(Hexes(), 5); }});
    cases.push_back({"scrambled prisms", [] {
                         return Scramble(Mesh::MakeCartesian3D(2, 2, 2, Element::WEDGE, 1.0, 1.0, 1.0), 7);
                     }});
    // The same numbering whatever the number of threads that build it.
    OnThreadCounts([&](int) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Mesh m = c.make();
            ASSERT_EQ(m.Dimension(), 3);
            // The maps take a sorted vertex list to the number the mesh should have given it;
            // face_vertices and infos are indexed by that face number.
            std::map<std::vector<int>, int> edges, faces;
            std::vector<std::vector<int>> face_vertices;
            std::vector<std::array<int, 4>> infos; // element 1, info 1, element 2, info 2
            Array<int> ids, ori;
            for (int i = 0; i < m.GetNE(); ++i) {
                const Element& el = *m.GetElement(i);
                const int g = el.GetGeometryType();
                const int* v = el.GetVertices();
                std::vector<int> expected;
                for (int e = 0; e < el.GetNEdges(); ++e) {
                    const int* ev = el.GetEdgeVertices(e);
                    std::vector<int> key{std::min(v[ev[0]], v[ev[1]]), std::max(v[ev[0]], v[ev[1]])};
                    // The size is taken before the insertion, so a new edge gets the next free
                    // number. If the key is already present, emplace changes nothing and returns
                    // the old entry with its old number.
                    expected.push_back(edges.emplace(key, static_cast<int>(edges.size())).first->second);
                }
                m.GetElementEdges(i, ids, ori);
                ASSERT_EQ(std::vector<int>(ids.begin(), ids.end()), expected) << "element " << i;
                expected.clear();
                for (int lf = 0; lf < Geometry::NumFaces[g]; ++lf) {
                    const int n = GeometryRefs::FaceNumVerts(g, lf);
                    std::vector<int> lv(n);
                    for (int k = 0; k < n; ++k)
                        lv[k] = v[GeometryRefs::FaceVert(g, lf)[k]];
                    // Sorting lets two elements that list a face differently find the same entry,
                    // while lv keeps the local order needed for the orientation.
                    std::vector<int> key = lv;
                    std::sort(key.begin(), key.end());
                    const auto [at, added] = faces.emplace(key, static_cast<int>(faces.size()));
                    expected.push_back(at->second);
                    // The first element to reach a face fixes its vertex list, so its orientation
                    // is 0 and its info is just 64 * lf. The −1 pair stays if no second element
                    // comes.
                    if (added) {
                        face_vertices.push_back(lv);
                        infos.push_back({i, 64 * lf, -1, -1});
                    } else {
                        const std::vector<int>& base = face_vertices[at->second];
                        // base is the stored list and lv the second element's view of it; swapping
                        // the arguments would give the inverse orientation.
                        const int o = n == 3 ? Mesh::GetTriOrientation(base.data(), lv.data())
                                             : Mesh::GetQuadOrientation(base.data(), lv.data());
                        infos[at->second][2] = i;
                        infos[at->second][3] = 64 * lf + o;
                    }
                }
                // Building the vector from the row's full length also catches a row with too many
                // or too few faces.
                const int* row = m.ElementToFaceTable().GetRow(i);
                ASSERT_EQ(std::vector<int>(row, row + m.ElementToFaceTable().RowSize(i)), expected)
                    << "element " << i;
            }
            ASSERT_EQ(m.GetNEdges(), static_cast<int>(edges.size()));
            for (const auto& [key, id] : edges) {
                m.GetEdgeVertices(id, ids);
                EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), key) << "edge " << id;
            }
            ASSERT_EQ(m.GetNFaces(), static_cast<int>(faces.size()));
            for (int f = 0; f < m.GetNFaces(); ++f) {
                m.GetFaceVertices(f, ids);
                EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), face_vertices[f]) << "face " << f;
                // The two getters fill alternate entries, elements at 0 and 2 and infos at 1 and
                // 3, to match the layout of infos.
                std::array<int, 4> got{};
                m.GetFaceElements(f, &got[0], &got[2]);
                m.GetFaceInfos(f, &got[1], &got[3]);
                EXPECT_EQ(got, infos[f]) << "face " << f;
            }
            // Boundary elements find their faces (and edges) through the lookup by vertices.
            ASSERT_GT(m.GetNBE(), 0);
            for (int b = 0; b < m.GetNBE(); ++b) {
                const Element& be = *m.GetBdrElement(b);
                std::vector<int> key(be.GetVertices(), be.GetVertices() + be.GetNVertices());
                std::sort(key.begin(), key.end());
                // The key must be checked first: faces[key] on a missing key would insert it with
                // number 0 and could match by accident.
                ASSERT_EQ(faces.count(key), 1u) << "boundary element " << b;
                EXPECT_EQ(m.GetBdrElementFace(b), faces[key]) << "boundary element " << b;
                const int* row = m.BdrElementToEdgeTable().GetRow(b);
                for (int e = 0; e < be.GetNEdges(); ++e) {
                    const int* ev = be.GetEdgeVertices(e);
                    const int a = be.GetVertices()[ev[0]], c = be.GetVertices()[ev[1]];
                    const std::vector<int> key_edge{std::min(a, c), std::max(a, c)};
                    // The lookup finds an existing key, since the edges of a face just confirmed
                    // were recorded with its element.
                    EXPECT_EQ(row[e], edges[key_edge]) << "boundary element " << b;
                }
            }
        }
    });
}

// A mesh with several faults names the first in element (or boundary element) order, with the same
// message on any number of threads: a face of three elements (two such faces), a repeated vertex
// before a vertex out of range (and the other way round), two boundary elements that are no faces.
TEST(MeshTopology, TheFirstFaultIsNamedOnEveryThreadCount) {
    const Mesh clean = Scramble(Mesh::MakeCartesian3D(3, 3, 3, Element::TETRAHEDRON, 1.0, 1.0, 1.0), 11);
    const int ne = clean.GetNE(), nv = clean.GetNV();
    // Two interior faces, the later one (in face order) planted first.
    std::vector<int> interior;
    for (int f = 0; f < clean.GetNFaces(); ++f)
        if (clean.GetFaceInfo(f).Elem2No >= 0) interior.push_back(f);
    ASSERT_GE(interior.size(), 40u);
    // interior is in ascending order, so f1 is the later face. It gets its third element first,
    // which separates element order from face order: the message must name f1, although f2 has the
    // lower number.
    const int f1 = interior[30], f2 = interior[5];
    auto copy = [&](int extra_vertices) {
        Mesh m(3, nv + extra_vertices, ne + 2, 0);
        for (int v = 0; v < nv; ++v)
            m.AddVertex(clean.GetVertex(v));
        for (int k = 0; k < extra_vertices; ++k)
            m.AddVertex(2.0 + k, 2.0, 2.0);
        // Duplicates are needed because the cases below overwrite vertex numbers in the elements,
        // and clean must stay intact for the other cases and for the expected messages.
        for (int i = 0; i < ne; ++i)
            m.AddElement(clean.GetElement(i)->Duplicate());
        return m;
    };
    // Adds a tetrahedron on face f, listing the face in reverse. Its shape does not matter, as the
    // fault is found from vertex numbers alone.
    auto on_face = [&](Mesh& m, int f, int apex) {
        Array<int> fv;
        clean.GetFaceVertices(f, fv);
        m.AddTet(fv[2], fv[1], fv[0], apex);
    };
    struct Case {
        std::string name, expected;
        std::function<Mesh()> make;
    };
    // i is the number of the added element. The copy has elements 0 to ne − 1, so the first one
    // added is ne.
    auto third = [&](int f, int i) {
        return "face " + std::to_string(f) + " is shared by more than two elements (" +
               std::to_string(clean.GetFaceInfo(f).Elem1No) + ", " +
               std::to_string(clean.GetFaceInfo(f).Elem2No) + ", " + std::to_string(i) +
               "): the mesh is not a manifold";
    };
    const std::vector<Case> cases = {
        {"two faces of three elements", third(f1, ne),
         [&] {
             // The two extra vertices, nv and nv + 1, serve as apexes, so the added tetrahedra
             // share nothing but what their faces share.
             Mesh m = copy(2);
             on_face(m, f1, nv);
             on_face(m, f2, nv + 1);
             return m;
         }},
        {"a repeated vertex, then a vertex out of range", "element 7 has the repeated vertex",
         [&] {
             // The faults are of different kinds and far apart, at elements 7 and 90. A check that
             // looked for all bad vertex numbers before any repeated ones would report element 90.
             Mesh m = copy(0);
             m.GetElement(7)->GetVertices()[2] = m.GetElement(7)->GetVertices()[0];
             m.GetElement(90)->GetVertices()[1] = nv + 5;
             return m;
         }},
        {"a vertex out of range, then a repeated vertex",
         "element 7 refers to vertex -3, but the mesh has " + std::to_string(nv) + " vertices",
         [&] {
             Mesh m = copy(0);
             m.GetElement(7)->GetVertices()[3] = -3;
             m.GetElement(90)->GetVertices()[2] = m.GetElement(90)->GetVertices()[0];
             return m;
         }},
        {"two boundary elements that are no faces", "boundary element 2 (vertices 0, 1, 2) is not a face",
         [&] {
             Mesh m = copy(0);
             for (int b = 0; b < 5; ++b) {
                 // Elements 0, 1 and 3 are true boundary faces; only 2 and 4 are wrong, and the
                 // message must name 2 with its vertices.
                 const int* v = clean.GetBdrElement(b)->GetVertices();
                 if (b == 2)
                     m.AddBdrTriangle(0, 1, 2);
                 else if (b == 4)
                     m.AddBdrTriangle(v[0], v[1], nv - 1);
                 else
                     m.AddBdrTriangle(v[0], v[1], v[2]);
             }
             return m;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSameFaultOnThreadCounts(
            [&] {
                // The mesh is built anew for each run, since a FinalizeTopology that threw may
                // have left it half built.
                Mesh m = c.make();
                m.FinalizeTopology(true);
            },
            {c.expected});
    }
}

// Rows of very different lengths are shared by weight: every row in exactly one part, the parts in
// order, none heavier than an even share plus its heaviest row, and small ranges on one part.
TEST(MeshThreads, WeightedPartsCoverEveryRowOnceAndShareTheWeight) {
    struct Case {
        std::string name;
        std::vector<int> lengths;
    };
    std::vector<Case> cases = {{"empty", {}},
                               {"one heavy row first", {1000, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
                               {"one heavy row last", {0, 0, 1, 2, 0, 3, 1, 0, 5000}},
                               {"even rows", std::vector<int>(100, 4)},
                               {"empty rows", std::vector<int>(50, 0)}};
    std::vector<int> heavy_front(1000, 1); // equal counts of rows would put nearly all on part 0
    // The total is 10 · 1000 + 990 = 10990. Four parts of 250 rows each would put 10240 of that on
    // part 0.
    std::fill(heavy_front.begin(), heavy_front.begin() + 10, 1000);
    cases.push_back({"a heavy front", heavy_front});
    std::mt19937 gen(5);
    std::vector<int> random(3000);
    for (int& l : random)
        l = std::uniform_int_distribution<int>(0, 60)(gen) * (gen() % 7 == 0 ? 20 : 1);
    cases.push_back({"random lengths", random});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long n = static_cast<long>(c.lengths.size());
        std::vector<int> offsets(c.lengths.size() + 1, 7); // offsets need not start at 0
        // Running sums: the lengths 1000, 1, 1 give offsets 7, 1007, 1008, 1009. Row i weighs
        // offsets[i + 1] − offsets[i], so the starting value must cancel out.
        for (size_t i = 0; i < c.lengths.size(); ++i)
            offsets[i + 1] = offsets[i] + c.lengths[i];
        const long total = offsets.back() - offsets.front();
        // max_element on an empty range returns its end, which must not be dereferenced.
        const int heaviest = c.lengths.empty() ? 0 : *std::max_element(c.lengths.begin(), c.lengths.end());
        OnThreadCounts([&](int threads) {
            const std::vector<long> bounds = mesh_threads::WeightedBounds(n, offsets.data());
            // Even an empty range has one part, from 0 to 0, so there are at least two bounds.
            ASSERT_GE(bounds.size(), 2u);
            EXPECT_LE(static_cast<int>(bounds.size()) - 1, threads);
            EXPECT_EQ(bounds.front(), 0);
            EXPECT_EQ(bounds.back(), n);
            const int parts = static_cast<int>(bounds.size()) - 1;
            std::vector<int> visits(c.lengths.size(), 0), part_of(c.lengths.size(), -1);
            // The parts may write to visits and part_of without a lock as long as no row is in two
            // parts, which is the very property checked next.
            mesh_threads::ForEachBoundedPart(bounds, [&](int p, long first, long last) {
                for (long i = first; i < last; ++i) {
                    ++visits[static_cast<size_t>(i)];
                    part_of[static_cast<size_t>(i)] = p;
                }
            });
            EXPECT_EQ(visits, std::vector<int>(c.lengths.size(), 1));
            EXPECT_TRUE(std::is_sorted(part_of.begin(), part_of.end()));
            for (int p = 0; p < parts; ++p) {
                const long weight = offsets[bounds[p + 1]] - offsets[bounds[p]];
                // A row is never split, so a part can pass the even share by up to one row; the 1
                // makes up for the rounded-down division. With lengths 1000 and nine 1s in two
                // parts the limit is 504 + 1 + 1000 = 1505.
                EXPECT_LE(weight, total / parts + 1 + heaviest) << "part " << p;
            }
        });
        // With the default amount of work per thread, a small range stays on one part.
        const long previous = mesh_threads::SetMinWorkPerThread(1L << 20);
        EXPECT_EQ(mesh_threads::WeightedBounds(n, offsets.data()), (std::vector<long>{0, n}));
        // The setting outlives this loop, so it is put back for the cases and tests that follow. A
        // failed EXPECT_EQ does not leave the function, so this line is still reached.
        mesh_threads::SetMinWorkPerThread(previous);
    }
}
