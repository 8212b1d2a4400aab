// Domain sub-meshes: elements, vertices and faces mapped back to the parent, local vertex order and
// geometry kept, boundary elements inherited or generated (facing out of the region), attribute sets,
// curved geometry, and the refusal of selections that select nothing.
#include "submesh_test_util.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/submesh.hpp"
#include "Fem/tests/mesh/mesh_test_utils.hpp"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <set>
#include <string>

namespace fem {
namespace {

using subtest::MakeTwoRegionBox;

std::vector<int> Sorted(Array<int> a) {
    std::vector<int> v(a.begin(), a.end());
    std::sort(v.begin(), v.end());
    return v;
}

// The topology of the sub-mesh (read off the parent's where it can be) is the one built from its
// elements: the same edges and faces in the same numbering, element tables with their orientations, face
// vertex lists and element information, parent faces, and boundary elements' faces and edges.
void CheckTopologyAsRebuilt(Mesh& parent, SubMesh& sub, const std::set<int>& attrs) {
    Array<int> list;
    for (int a : attrs)
        list.Append(a);
    SubMesh rebuilt = SubMesh::CreateFromDomain(parent, list, true);
    ASSERT_EQ(sub.GetNE(), rebuilt.GetNE());
    ASSERT_EQ(sub.GetNEdges(), rebuilt.GetNEdges());
    ASSERT_EQ(sub.GetNumFaces(), rebuilt.GetNumFaces());
    ASSERT_EQ(sub.GetNBE(), rebuilt.GetNBE());
    Array<int> a, ao, b, bo;
    for (int i = 0; i < sub.GetNE(); i++) {
        sub.GetElementEdges(i, a, ao);
        rebuilt.GetElementEdges(i, b, bo);
        ASSERT_EQ(std::vector<int>(a.begin(), a.end()), std::vector<int>(b.begin(), b.end()))
            << "element " << i;
        ASSERT_EQ(std::vector<int>(ao.begin(), ao.end()), std::vector<int>(bo.begin(), bo.end()))
            << "element " << i;
        if (sub.Dimension() < 3) continue;
        sub.GetElementFaces(i, a, ao);
        rebuilt.GetElementFaces(i, b, bo);
        ASSERT_EQ(std::vector<int>(a.begin(), a.end()), std::vector<int>(b.begin(), b.end()))
            << "element " << i;
        ASSERT_EQ(std::vector<int>(ao.begin(), ao.end()), std::vector<int>(bo.begin(), bo.end()))
            << "element " << i;
    }
    for (int e = 0; e < sub.GetNEdges(); e++) {
        sub.GetEdgeVertices(e, a);
        rebuilt.GetEdgeVertices(e, b);
        ASSERT_EQ(std::vector<int>(a.begin(), a.end()), std::vector<int>(b.begin(), b.end())) << "edge " << e;
    }
    for (int f = 0; f < sub.GetNumFaces(); f++) {
        sub.GetFaceVertices(f, a);
        rebuilt.GetFaceVertices(f, b);
        ASSERT_EQ(std::vector<int>(a.begin(), a.end()), std::vector<int>(b.begin(), b.end())) << "face " << f;
        const Mesh::FaceInfo &x = sub.GetFaceInfo(f), &y = rebuilt.GetFaceInfo(f);
        ASSERT_EQ(std::vector<int>({x.Elem1No, x.Elem1Inf, x.Elem2No, x.Elem2Inf, x.NCFace}),
                  std::vector<int>({y.Elem1No, y.Elem1Inf, y.Elem2No, y.Elem2Inf, y.NCFace}))
            << "face " << f;
        ASSERT_EQ(sub.GetParentFaceIDMap()[f], rebuilt.GetParentFaceIDMap()[f]) << "face " << f;
    }
    for (int be = 0; be < sub.GetNBE(); be++) {
        ASSERT_EQ(sub.GetBdrElementFaceIndex(be), rebuilt.GetBdrElementFaceIndex(be))
            << "boundary element " << be;
        if (sub.Dimension() < 3) continue;
        sub.GetBdrElementEdges(be, a, ao);
        rebuilt.GetBdrElementEdges(be, b, bo);
        ASSERT_EQ(std::vector<int>(a.begin(), a.end()), std::vector<int>(b.begin(), b.end()))
            << "boundary " << be;
        ASSERT_EQ(std::vector<int>(ao.begin(), ao.end()), std::vector<int>(bo.begin(), bo.end()))
            << "boundary " << be;
    }
}

// Checks every property of a domain sub-mesh that follows from its parent and the attribute list.
void CheckDomainSubMesh(Mesh& parent, SubMesh& sub, const std::set<int>& attrs, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(sub.GetFrom(), SubMesh::From::Domain);
    EXPECT_EQ(sub.GetParent(), &parent);
    EXPECT_EQ(sub.Dimension(), parent.Dimension());
    EXPECT_EQ(sub.SpaceDimension(), parent.SpaceDimension());

    // Elements: exactly the parent elements of the attributes, in parent order.
    const Array<int>& emap = sub.GetParentElementIDMap();
    std::vector<int> expected;
    for (int e = 0; e < parent.GetNE(); e++)
        if (attrs.count(parent.GetAttribute(e))) expected.push_back(e);
    ASSERT_EQ(std::vector<int>(emap.begin(), emap.end()), expected);
    ASSERT_EQ(sub.GetNE(), emap.Size());

    // Vertices: ascending parent numbers, the used ones only, same coordinates.
    const Array<int>& vmap = sub.GetParentVertexIDMap();
    std::set<int> used;
    Array<int> pv, sv;
    for (int e : expected) {
        parent.GetElementVertices(e, pv);
        used.insert(pv.begin(), pv.end());
    }
    ASSERT_EQ(std::vector<int>(vmap.begin(), vmap.end()), std::vector<int>(used.begin(), used.end()));
    ASSERT_EQ(sub.GetNV(), vmap.Size());
    for (int v = 0; v < sub.GetNV(); v++)
        for (int c = 0; c < 3; c++)
            ASSERT_EQ(sub.GetVertex(v)[c], parent.GetVertex(vmap[v])[c]);

    // Each element: the parent's vertices in the parent's local order, its attribute and its volume.
    for (int i = 0; i < sub.GetNE(); i++) {
        parent.GetElementVertices(emap[i], pv);
        sub.GetElementVertices(i, sv);
        ASSERT_EQ(sv.Size(), pv.Size());
        for (int k = 0; k < sv.Size(); k++)
            ASSERT_EQ(vmap[sv[k]], pv[k]) << "element " << i << " local vertex " << k;
        EXPECT_EQ(sub.GetAttribute(i), parent.GetAttribute(emap[i]));
        EXPECT_NEAR(sub.GetElementVolume(i), parent.GetElementVolume(emap[i]), 1e-14);
    }

    // Faces: same vertices as the parent face they map to.
    const Array<int>& fmap = sub.GetParentFaceIDMap();
    ASSERT_EQ(fmap.Size(), sub.GetNumFaces());
    for (int f = 0; f < sub.GetNumFaces(); f++) {
        sub.GetFaceVertices(f, sv);
        parent.GetFaceVertices(fmap[f], pv);
        std::set<int> a, b(pv.begin(), pv.end());
        for (int k : sv)
            a.insert(vmap[k]);
        ASSERT_EQ(a, b) << "face " << f;
    }

    // Boundary: one element per exterior face of the sub-mesh, facing out. Those on parent boundary
    // elements keep the attribute, the others get the parent's largest boundary attribute + 1.
    int exterior = 0;
    for (int f = 0; f < sub.GetNumFaces(); f++)
        exterior += sub.FaceIsInterior(f) ? 0 : 1;
    EXPECT_EQ(sub.GetNBE(), exterior);
    EXPECT_EQ(sub.CheckBdrElementOrientation(false), 0);
    const int generated = parent.bdr_attributes.Max() + 1;
    std::map<std::vector<int>, int> parent_bdr_attr;
    for (int b = 0; b < parent.GetNBE(); b++) {
        parent.GetBdrElementVertices(b, pv);
        parent_bdr_attr[Sorted(pv)] = parent.GetBdrAttribute(b);
    }
    std::set<int> bdr_attrs;
    for (int b = 0; b < sub.GetNBE(); b++) {
        sub.GetBdrElementVertices(b, sv);
        for (int& k : sv)
            k = vmap[k];
        const auto it = parent_bdr_attr.find(Sorted(sv));
        const int want = it == parent_bdr_attr.end() ? generated : it->second;
        EXPECT_EQ(sub.GetBdrAttribute(b), want) << "boundary element " << b;
        bdr_attrs.insert(want);
    }
    EXPECT_EQ(Sorted(sub.attributes), std::vector<int>(attrs.begin(), attrs.end()));
    EXPECT_EQ(Sorted(sub.bdr_attributes), std::vector<int>(bdr_attrs.begin(), bdr_attrs.end()));
    CheckTopologyAsRebuilt(parent, sub, attrs);
}

struct BoxCase {
    Geometry::Type geom;
    int n;
    unsigned seed;
    double bdr_measure; // of the region x > 1/2
    int interface_elements;
};

TEST(DomainSubMesh, TwoRegionBoxes) {
    const BoxCase cases[] = {
        {Geometry::TRIANGLE, 4, 0, 3.0, 4},     {Geometry::TRIANGLE, 4, 7, 3.0, 4},
        {Geometry::SQUARE, 4, 5, 3.0, 4},       {Geometry::TETRAHEDRON, 2, 0, 4.0, 8},
        {Geometry::TETRAHEDRON, 2, 11, 4.0, 8}, {Geometry::CUBE, 2, 3, 4.0, 4},
        {Geometry::PRISM, 2, 5, 4.0, 4},
    };
    for (const BoxCase& c : cases) {
        const std::string where = std::string(Geometry::Name[c.geom]) + " seed " + std::to_string(c.seed);
        auto parent = MakeTwoRegionBox(c.geom, c.n, c.seed);
        SubMesh sub = SubMesh::CreateFromDomain(*parent, Array<int>({2}));
        CheckDomainSubMesh(*parent, sub, {2}, where);
        EXPECT_EQ(sub.GetNE(), parent->GetNE() / 2) << where;
        EXPECT_NEAR(subtest::BdrMeasure(sub), c.bdr_measure, 1e-13) << where;
        // The interface x = 1/2 is the only generated boundary; x = 0 (attribute 1) is not in the region.
        const int generated = 2 * sub.Dimension() + 1;
        int on_interface = 0;
        for (int b = 0; b < sub.GetNBE(); b++) {
            EXPECT_NE(sub.GetBdrAttribute(b), 1) << where;
            on_interface += sub.GetBdrAttribute(b) == generated;
        }
        EXPECT_EQ(on_interface, c.interface_elements) << where;

        // Both regions together give the whole parent back (unknown attributes are ignored).
        SubMesh all = SubMesh::CreateFromDomain(*parent, Array<int>({2, 1, 9}));
        CheckDomainSubMesh(*parent, all, {1, 2}, where + " all");
        EXPECT_EQ(all.GetNE(), parent->GetNE());
        EXPECT_EQ(all.GetNBE(), parent->GetNBE());
    }
}

// The cut reads its elements, vertices and the parent's topology on the mesh threads: on every thread
// count (every loop threaded however small) each region and the whole parent give the sub-mesh and the
// topology that building it from its elements on one thread gives.
TEST(DomainSubMesh, CutsAreTheSameOnEveryThreadCount) {
    for (const Geometry::Type g : {Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM}) {
        auto parent = MakeTwoRegionBox(g, 3, 5);
        fem::test::OnThreadCounts([&](int) {
            for (const std::set<int>& attrs : std::vector<std::set<int>>{{1}, {2}, {1, 2}}) {
                Array<int> list;
                for (int a : attrs)
                    list.Append(a);
                SubMesh sub = SubMesh::CreateFromDomain(*parent, list);
                CheckDomainSubMesh(*parent, sub, attrs,
                                   std::string(Geometry::Name[g]) + " attributes " + std::to_string(list[0]) +
                                       (attrs.size() > 1 ? " and 2" : ""));
            }
        });
    }
}

// A cut for spaces of one order holds the elements and vertices of the whole cut, numbered alike, and of
// the topology what continuous spaces of that order need: none at order 1, the edges at order 2 on
// simplices (both without boundary elements), all of it otherwise (the whole cut). Spaces of every order
// built on it (a higher one builds the missing topology) number their dofs as on the whole cut, and its nodes
// are the same.
TEST(DomainSubMesh, CutsForAnOrderHoldWhatItsSpacesNeed) {
    for (const Geometry::Type g :
         {Geometry::TRIANGLE, Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM}) {
        auto parent = MakeTwoRegionBox(g, 3, 7);
        const bool simplices = g == Geometry::TRIANGLE || g == Geometry::TETRAHEDRON;
        for (const Array<int>& list : {Array<int>({1}), Array<int>({2}), Array<int>({2, 1})})
            for (int order : {1, 2, 3}) {
                const std::string where = std::string(Geometry::Name[g]) + ", " +
                                          std::to_string(list.Size()) + " attributes from " +
                                          std::to_string(list[0]) + ", order " + std::to_string(order);
                SubMesh whole = SubMesh::CreateFromDomain(*parent, list);
                SubMesh cut = SubMesh::CreateFromDomainForOrder(*parent, list, order);
                ASSERT_EQ(cut.GetNE(), whole.GetNE()) << where;
                ASSERT_EQ(cut.GetNV(), whole.GetNV()) << where;
                EXPECT_EQ(Sorted(cut.attributes), Sorted(whole.attributes)) << where;
                EXPECT_TRUE(cut.GetParentElementIDMap() == whole.GetParentElementIDMap()) << where;
                EXPECT_TRUE(cut.GetParentVertexIDMap() == whole.GetParentVertexIDMap()) << where;
                Array<int> a, b;
                for (int i = 0; i < cut.GetNE(); i++) {
                    cut.GetElementVertices(i, a);
                    whole.GetElementVertices(i, b);
                    ASSERT_TRUE(a == b) << where << ", element " << i;
                    ASSERT_EQ(cut.GetAttribute(i), whole.GetAttribute(i)) << where << ", element " << i;
                }
                for (int v = 0; v < cut.GetNV(); v++)
                    for (int c = 0; c < 3; c++)
                        ASSERT_EQ(cut.GetVertex(v)[c], whole.GetVertex(v)[c]) << where << ", vertex " << v;
                const bool edges = order >= 2, faces = order >= 3 || (order == 2 && !simplices);
                EXPECT_EQ(cut.GetNBE(), faces ? whole.GetNBE() : 0) << where;
                EXPECT_EQ(cut.GetNEdges(), edges ? whole.GetNEdges() : 0) << where;
                if (cut.Dimension() == 3) {
                    EXPECT_EQ(cut.GetNumFaces(), faces ? whole.GetNumFaces() : 0) << where;
                }
                // Spaces of every order, each on a fresh cut for this order.
                for (int p : {1, 2, 3}) {
                    SubMesh fresh = SubMesh::CreateFromDomainForOrder(*parent, list, order);
                    const H1_FECollection fec(p, whole.Dimension());
                    FiniteElementSpace on_cut(&fresh, &fec), on_whole(&whole, &fec);
                    ASSERT_EQ(on_cut.GetNDofs(), on_whole.GetNDofs()) << where << ", space of order " << p;
                    for (int i = 0; i < fresh.GetNE(); i++) {
                        on_cut.GetElementDofs(i, a);
                        on_whole.GetElementDofs(i, b);
                        ASSERT_TRUE(a == b) << where << ", space of order " << p << ", element " << i;
                    }
                }
                cut.SetCurvature(order, false, -1, Ordering::byVDIM);
                whole.SetCurvature(order, false, -1, Ordering::byVDIM);
                const GridFunction &x = *cut.GetNodes(), &y = *whole.GetNodes();
                ASSERT_EQ(x.Size(), y.Size()) << where;
                for (int k = 0; k < x.Size(); k++)
                    ASSERT_EQ(x(k), y(k)) << where << ", node value " << k;
                // Nodes of the cut's order need no more topology than it holds.
                EXPECT_EQ(cut.GetNEdges(), edges ? whole.GetNEdges() : 0) << where;
                if (cut.Dimension() == 3) {
                    EXPECT_EQ(cut.GetNumFaces(), faces ? whole.GetNumFaces() : 0) << where;
                }
            }
    }
}

// A cut makes its elements in one block of storage: copies, moves, a reordering and a refinement of the
// sub-mesh (which replace or free its elements) keep the elements as they were and free each once.
TEST(DomainSubMesh, ElementsMadeInOneBlockAreCopiedMovedReorderedAndRefined) {
    for (const Geometry::Type g : {Geometry::TETRAHEDRON, Geometry::CUBE}) {
        auto parent = MakeTwoRegionBox(g, 2, 3);
        const std::string where = Geometry::Name[g];
        SubMesh cut = SubMesh::CreateFromDomainForOrder(*parent, Array<int>({2}), 1);
        std::vector<std::vector<int>> vertices(static_cast<size_t>(cut.GetNE()));
        Array<int> v;
        for (int i = 0; i < cut.GetNE(); i++) {
            cut.GetElementVertices(i, v);
            vertices[static_cast<size_t>(i)].assign(v.begin(), v.end());
        }
        const auto same = [&](const Mesh& m, const std::vector<int>& order, const std::string& what) {
            ASSERT_EQ(m.GetNE(), cut.GetNE()) << where << ", " << what;
            for (int i = 0; i < m.GetNE(); i++) {
                m.GetElementVertices(i, v);
                EXPECT_EQ(std::vector<int>(v.begin(), v.end()), vertices[static_cast<size_t>(order[i])])
                    << where << ", " << what << ", element " << i;
                EXPECT_EQ(m.GetAttribute(i), 2) << where << ", " << what;
            }
        };
        std::vector<int> identity(static_cast<size_t>(cut.GetNE()));
        std::iota(identity.begin(), identity.end(), 0);
        {
            SubMesh copy(cut);
            same(copy, identity, "copy");
            SubMesh moved(std::move(copy));
            same(moved, identity, "moved");
            moved =
                SubMesh::CreateFromDomainForOrder(*parent, Array<int>({2}), 2); // the moved-from pool freed
            same(moved, identity, "assigned");
        }
        // Reversed, without moving the vertices: element i is the old element n - 1 - i.
        SubMesh reordered = SubMesh::CreateFromDomainForOrder(*parent, Array<int>({2}), 1);
        Array<int> ordering(reordered.GetNE());
        for (int i = 0; i < reordered.GetNE(); i++)
            ordering[i] = reordered.GetNE() - 1 - i;
        reordered.ReorderElements(ordering, false);
        std::vector<int> reversed(identity.rbegin(), identity.rend());
        same(reordered, reversed, "reordered");
        SubMesh refined = SubMesh::CreateFromDomain(*parent, Array<int>({2}));
        refined.UniformRefinement();
        EXPECT_EQ(refined.GetNE(), 8 * cut.GetNE()) << where;
    }
}

// Gmsh files with physical groups and names: the element sets keep only the attributes present, the
// boundary sets likewise, and the interface gets the largest boundary attribute + 1.
TEST(DomainSubMesh, GmshFixtures) {
    struct FileCase {
        const char* file;
        std::set<int> attrs;
    };
    const FileCase cases[] = {
        {"square2d_msh41.msh", {2}},    {"square2d_msh22_bin.msh", {1}}, {"mixed2d_msh22.msh", {2}},
        {"mixed2d_msh41_bin.msh", {1}}, {"box3d_msh41.msh", {7}},        {"hex3d_msh22.msh", {3}},
    };
    for (const FileCase& c : cases) {
        Mesh parent(std::string(FEM_TEST_DATA_DIR) + "/gmsh/" + c.file);
        Array<int> attrs;
        for (int a : c.attrs)
            attrs.Append(a);
        SubMesh sub = SubMesh::CreateFromDomain(parent, attrs);
        CheckDomainSubMesh(parent, sub, c.attrs, c.file);
        for (const std::string& name : parent.attribute_sets.GetAttributeSetNames()) {
            ASSERT_TRUE(sub.attribute_sets.AttributeSetExists(name)) << c.file << " " << name;
            std::vector<int> want;
            for (int a : parent.attribute_sets.GetAttributeSet(name))
                if (c.attrs.count(a)) want.push_back(a);
            EXPECT_EQ(Sorted(sub.attribute_sets.GetAttributeSet(name)), want) << c.file << " " << name;
        }
        for (const std::string& name : parent.bdr_attribute_sets.GetAttributeSetNames()) {
            ASSERT_TRUE(sub.bdr_attribute_sets.AttributeSetExists(name)) << c.file << " " << name;
            std::vector<int> want;
            for (int a : parent.bdr_attribute_sets.GetAttributeSet(name))
                if (sub.bdr_attributes.Find(a) >= 0) want.push_back(a);
            EXPECT_EQ(Sorted(sub.bdr_attribute_sets.GetAttributeSet(name)), want) << c.file << " " << name;
        }
    }
    // The right half of the split square: its interface edges carry 13 (the largest attribute is 12).
    Mesh square(std::string(FEM_TEST_DATA_DIR) + "/gmsh/square2d_msh41.msh");
    SubMesh right = SubMesh::CreateFromDomain(square, Array<int>({2}));
    EXPECT_EQ(Sorted(right.bdr_attributes), (std::vector<int>{10, 11, 12, 13}));
    EXPECT_EQ(Sorted(right.attribute_sets.GetAttributeSet("right")), std::vector<int>{2});
    EXPECT_TRUE(right.attribute_sets.GetAttributeSet("left").Size() == 0);
    double interface_length = 0.0;
    IsoparametricTransformation T;
    for (int b = 0; b < right.GetNBE(); b++)
        if (right.GetBdrAttribute(b) == 13) {
            right.GetBdrElementTransformation(b, &T);
            interface_length += subtest::Measure(T);
        }
    EXPECT_NEAR(interface_length, 1.0, 1e-13);
}

// First-order nodes a parent keeps at its vertices stay at the vertices in the sub-mesh: the same nodes
// element by element and node values bit for bit, and curving both to order 2 gives the same nodes.
TEST(DomainSubMesh, FirstOrderNodesAtTheVertices) {
    for (const Geometry::Type g : {Geometry::TETRAHEDRON, Geometry::CUBE}) {
        auto parent = MakeTwoRegionBox(g, 2, 3);
        parent->EnsureNodes();
        SubMesh sub = SubMesh::CreateFromDomain(*parent, Array<int>({2}));
        ASSERT_EQ(sub.GetCurvedOrder(), 1);
        const auto same_nodes = [&](const std::string& what) {
            DenseMatrix a, b;
            for (int i = 0; i < sub.GetNE(); i++) {
                sub.GetElementNodes(i, a);
                parent->GetElementNodes(sub.GetParentElementIDMap()[i], b);
                ASSERT_EQ(a.Height() * a.Width(), b.Height() * b.Width()) << what << " element " << i;
                for (int k = 0; k < a.Height() * a.Width(); k++)
                    ASSERT_EQ(a.Data()[k], b.Data()[k]) << what << " element " << i;
            }
        };
        same_nodes(std::string(Geometry::Name[g]) + " order 1");
        const GridFunction& nodes = *sub.GetNodes();
        ASSERT_EQ(nodes.Size(), 3 * sub.GetNV());
        for (int v = 0; v < sub.GetNV(); v++)
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(nodes(sub.GetNodalFESpace()->DofToVDof(v, c)), sub.GetVertex(v)[c])
                    << "vertex " << v;
        sub.SetCurvature(2, false, -1, Ordering::byVDIM);
        parent->SetCurvature(2, false, -1, Ordering::byVDIM);
        same_nodes(std::string(Geometry::Name[g]) + " order 2");
    }
}

// Curved parents give curved sub-meshes of the same order whose geometry nodes are the parent's, with
// the parent's node continuity and ordering, and the same element volumes (checked in the common check).
TEST(DomainSubMesh, CurvedParents) {
    // A second-order Gmsh file, and a tet box bent by a quadratic map with nodes ordered by nodes.
    Mesh gmsh(std::string(FEM_TEST_DATA_DIR) + "/gmsh/square2d_o2_msh41.msh");
    auto box = MakeTwoRegionBox(Geometry::TETRAHEDRON, 2, 5);
    box->SetCurvature(2, false, -1, Ordering::byNODES);
    box->Transform([](const Vector& x, Vector& y) {
        y = x;
        y(0) += 0.1 * x(1) * x(1);
        y(1) += 0.1 * x(2) * (1.0 - x(0));
        y(2) += 0.05 * x(0) * x(1);
    });
    Mesh* parents[] = {&gmsh, box.get()};
    for (Mesh* parent : parents) {
        ASSERT_EQ(parent->GetCurvedOrder(), 2);
        SubMesh sub = SubMesh::CreateFromDomain(*parent, Array<int>({1}));
        CheckDomainSubMesh(*parent, sub, {1}, "curved");
        ASSERT_EQ(sub.GetCurvedOrder(), 2);
        DenseMatrix a, b;
        for (int i = 0; i < sub.GetNE(); i++) {
            sub.GetElementNodes(i, a);
            parent->GetElementNodes(sub.GetParentElementIDMap()[i], b);
            ASSERT_EQ(a.Height(), b.Height());
            ASSERT_EQ(a.Width(), b.Width());
            for (int k = 0; k < a.Width(); k++)
                for (int c = 0; c < a.Height(); c++)
                    ASSERT_EQ(a(c, k), b(c, k)) << "element " << i << " node " << k;
        }
        // The node fields agree: the parent's nodes moved onto the sub-mesh's nodal space are its nodes.
        const FiniteElementSpace* pfes = parent->GetNodalFESpace();
        FiniteElementSpace* sfes = sub.GetNodalFESpace();
        ASSERT_NE(sfes, nullptr);
        EXPECT_EQ(sfes->GetOrdering(), pfes->GetOrdering());
        EXPECT_EQ(std::string(sfes->FEColl()->Name()), std::string(pfes->FEColl()->Name()));
        GridFunction moved(sfes);
        SubMesh::Transfer(*parent->GetNodes(), moved);
        const GridFunction& nodes = *sub.GetNodes();
        for (int k = 0; k < nodes.Size(); k++)
            ASSERT_NEAR(moved(k), nodes(k), 1e-14) << "node value " << k;
    }
}

// The cut copies a curved parent's nodes and finds each face's parent face on the mesh threads: the
// sub-meshes of a domain and of a boundary, with their maps and nodes, are the same on every thread
// count (every loop threaded however small).
TEST(DomainSubMesh, CurvedCutsAreTheSameOnEveryThreadCount) {
    auto box = MakeTwoRegionBox(Geometry::TETRAHEDRON, 3, 7);
    box->SetCurvature(2, false, -1, Ordering::byVDIM);
    box->Transform([](const Vector& x, Vector& y) {
        y = x;
        y(0) += 0.1 * x(1) * x(1);
        y(2) += 0.05 * x(0) * x(1);
    });
    struct Cut {
        std::vector<int> elements, faces;
        std::vector<double> nodes;
        bool operator==(const Cut&) const = default;
    };
    const auto cut = [&](bool domain) {
        SubMesh sub = domain ? SubMesh::CreateFromDomain(*box, Array<int>({1}))
                             : SubMesh::CreateFromBoundary(*box, Array<int>({1, 2, 3}));
        Cut c{{sub.GetParentElementIDMap().begin(), sub.GetParentElementIDMap().end()},
              {sub.GetParentFaceIDMap().begin(), sub.GetParentFaceIDMap().end()},
              {}};
        DenseMatrix pm;
        for (int i = 0; i < sub.GetNE(); ++i) {
            sub.GetElementNodes(i, pm);
            c.nodes.insert(c.nodes.end(), pm.Data(), pm.Data() + pm.Height() * pm.Width());
        }
        return c;
    };
    for (const bool domain : {true, false}) {
        SCOPED_TRACE(domain ? "domain" : "boundary");
        const Cut expected = cut(domain);
        ASSERT_FALSE(expected.elements.empty());
        if (domain) {
            EXPECT_EQ(std::count(expected.faces.begin(), expected.faces.end(), -1), 0);
        }
        fem::test::OnThreadCounts([&](int) { EXPECT_TRUE(cut(domain) == expected); });
    }
}

// Two unit quads side by side, worked out by hand: the parent's interface segment (attribute 9,
// facing out of the left quad) is kept by both halves and turned to face out of the right one; without
// it the interface is generated with the largest boundary attribute + 1 = 5, facing out as well.
TEST(DomainSubMesh, HandBuiltInterface) {
    for (bool with_interface : {true, false}) {
        Mesh parent(2, 6, 2, 7);
        const double x[6][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
        for (const auto& p : x)
            parent.AddVertex(p[0], p[1]);
        parent.AddQuad(0, 1, 4, 3, 1);
        parent.AddQuad(1, 2, 5, 4, 2);
        parent.AddBdrSegment(0, 1, 1);
        parent.AddBdrSegment(1, 2, 1);
        parent.AddBdrSegment(2, 5, 2);
        if (with_interface) parent.AddBdrSegment(1, 4, 9);
        parent.AddBdrSegment(5, 4, 3);
        parent.AddBdrSegment(4, 3, 3);
        parent.AddBdrSegment(3, 0, 4);
        parent.FinalizeTopology(false);
        parent.Finalize(false, false);

        SubMesh right = SubMesh::CreateFromDomain(parent, Array<int>({2}));
        SubMesh left = SubMesh::CreateFromDomain(parent, Array<int>({1}));
        // Right: parent vertices 1, 2, 4, 5 -> 0, 1, 2, 3; left: 0, 1, 3, 4 -> 0, 1, 2, 3.
        EXPECT_EQ(std::vector<int>(right.GetParentVertexIDMap().begin(), right.GetParentVertexIDMap().end()),
                  (std::vector<int>{1, 2, 4, 5}));
        Array<int> v;
        right.GetElementVertices(0, v);
        EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{0, 1, 3, 2}));
        struct Bdr {
            int a, b, attr;
        };
        const int iface = with_interface ? 9 : 5;
        // Parent boundary elements first (parent order), then the generated interface.
        const std::vector<Bdr> want_right =
            with_interface ? std::vector<Bdr>{{0, 1, 1}, {1, 3, 2}, {2, 0, 9}, {3, 2, 3}}
                           : std::vector<Bdr>{{0, 1, 1}, {1, 3, 2}, {3, 2, 3}, {2, 0, 5}};
        const std::vector<Bdr> want_left = with_interface
                                               ? std::vector<Bdr>{{0, 1, 1}, {1, 3, 9}, {3, 2, 3}, {2, 0, 4}}
                                               : std::vector<Bdr>{{0, 1, 1}, {3, 2, 3}, {2, 0, 4}, {1, 3, 5}};
        for (auto [sub, want] : {std::pair{&right, &want_right}, std::pair{&left, &want_left}}) {
            SCOPED_TRACE(std::string(sub == &right ? "right" : "left") +
                         (with_interface ? " kept" : " generated"));
            ASSERT_EQ(sub->GetNBE(), int(want->size()));
            for (int b = 0; b < sub->GetNBE(); b++) {
                sub->GetBdrElementVertices(b, v);
                EXPECT_EQ(v[0], (*want)[b].a) << "boundary element " << b;
                EXPECT_EQ(v[1], (*want)[b].b) << "boundary element " << b;
                EXPECT_EQ(sub->GetBdrAttribute(b), (*want)[b].attr) << "boundary element " << b;
            }
            EXPECT_EQ(sub->CheckBdrElementOrientation(false), 0);
            EXPECT_TRUE(sub->bdr_attributes.Find(iface) >= 0);
        }
    }
}

// A 1-D parent: the interface point is generated with the largest boundary attribute + 1.
TEST(DomainSubMesh, Segments) {
    Mesh parent = Mesh::MakeCartesian1D(6);
    for (int e = 0; e < parent.GetNE(); e++)
        parent.SetAttribute(e, e < 3 ? 1 : 2);
    parent.SetAttributes();
    const int largest = parent.bdr_attributes.Max();
    SubMesh sub = SubMesh::CreateFromDomain(parent, Array<int>({2}));
    ASSERT_EQ(sub.Dimension(), 1);
    EXPECT_EQ(std::vector<int>(sub.GetParentElementIDMap().begin(), sub.GetParentElementIDMap().end()),
              (std::vector<int>{3, 4, 5}));
    ASSERT_EQ(sub.GetNBE(), 2);
    Array<int> v;
    int interface = -1;
    for (int b = 0; b < 2; b++) {
        sub.GetBdrElementVertices(b, v);
        if (sub.GetBdrAttribute(b) == largest + 1) interface = v[0];
    }
    ASSERT_GE(interface, 0);
    EXPECT_NEAR(sub.GetVertex(interface)[0], 0.5, 1e-15);
    double length = 0.0;
    for (int i = 0; i < sub.GetNE(); i++)
        length += sub.GetElementVolume(i);
    EXPECT_NEAR(length, 0.5, 1e-15);
}

TEST(DomainSubMesh, SelectionsThatSelectNothingAreRefused) {
    auto parent = MakeTwoRegionBox(Geometry::SQUARE, 2, 0);
    const Array<int> lists[] = {Array<int>(), Array<int>({5}), Array<int>({0, -1})};
    for (const Array<int>& attrs : lists) {
        try {
            SubMesh::CreateFromDomain(*parent, attrs);
            ADD_FAILURE() << "no error for the attribute list of size " << attrs.Size();
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find("select no element; the parent's attributes are {1, 2}"),
                      std::string::npos)
                << e.what();
        }
        for (int order : {1, 2})
            try {
                SubMesh::CreateFromDomainForOrder(*parent, attrs, order);
                ADD_FAILURE() << "no error for the attribute list of size " << attrs.Size() << " at order "
                              << order;
            } catch (const ErrorException& e) {
                EXPECT_NE(std::string(e.what()).find("select no element; the parent's attributes are {1, 2}"),
                          std::string::npos)
                    << e.what();
            }
        try {
            SubMesh::CreateFromBoundary(*parent, attrs);
            ADD_FAILURE() << "no error for the boundary attribute list of size " << attrs.Size();
        } catch (const ErrorException& e) {
            EXPECT_NE(
                std::string(e.what()).find("select no boundary element; the parent's boundary attributes "
                                           "are {1, 2, 3, 4}"),
                std::string::npos)
                << e.what();
        }
    }
    // The parent is untouched by the failed attempts.
    EXPECT_EQ(parent->GetNE(), 4);
}

} // namespace
} // namespace fem
