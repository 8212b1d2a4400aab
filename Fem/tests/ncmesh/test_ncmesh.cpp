// Non-conforming meshes: the refinement tree, hanging-face information, boundary, transforms and the
// nc_limit balance, on shuffled and distorted boxes (every face orientation) refined at random.
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"
#include "Fem/tests/ncmesh/nc_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace fem::test {
namespace test_ncmesh {

// Refines a random third of the elements (at least one).
void RefineRandomly(Mesh& mesh, std::mt19937& rng, int nonconforming, int nc_limit) {
    // Here the caller chooses the refinement mode, unlike the helpers of the space tests, so that
    // the default choice of squares and cubes is tested too.
    Array<int> list;
    for (int e = 0; e < mesh.GetNE(); e++)
        if (rng() % 3 == 0) list.Append(e);
    if (list.Size() == 0) list.Append(int(rng() % mesh.GetNE()));
    // With -1 the mesh decides by its geometry, and squares and cubes then get hanging nodes; 1
    // demands them, which triangles and tetrahedra need.
    mesh.GeneralRefinement(list, nonconforming, nc_limit);
}

// Checks every face of a refined mesh: kinds, element links, the geometry seen from both sides of
// hanging faces, the covering of coarse faces by fine ones, depths and the boundary.
void CheckFaces(Mesh& mesh, int nc_limit, const std::string& what) {
    const int dim = mesh.Dimension();
    // One slot per face, used only for coarse faces: the first loop adds the measure of each fine
    // face to the slot of the coarse face it lies on, and the last loop compares the sums.
    std::vector<double> covered(mesh.GetNumFaces(), 0.0);
    int masters = 0, slaves = 0, bdr = 0;
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        // The classified view and the raw links describe the same face, so they are checked
        // against each other throughout.
        const Mesh::FaceInformation info = mesh.GetFaceInformation(f);
        const Mesh::FaceInfo& fi = mesh.GetFaceInfo(f);
        const Geometry::Type fg = mesh.GetFaceGeometry(f);
        // A coarse face is interior but has no second element of its own, because several elements
        // lie on its other side. They are reached through their fine faces instead.
        if (info.IsNonconformingCoarse()) {
            masters++;
            EXPECT_TRUE(info.IsInterior()) << what;
            EXPECT_EQ(fi.Elem2No, -1) << what;
            EXPECT_EQ(info.element[0].index, fi.Elem1No) << what;
            continue;
        }
        if (info.IsNonconformingFine()) {
            slaves++;
            EXPECT_TRUE(info.IsInterior()) << what;
            ASSERT_GE(fi.Elem2No, 0) << what;
            EXPECT_EQ(info.element[1].index, fi.Elem2No) << what;
            // Fixes the convention used by the rest of the code: element 1 is the smaller, deeper
            // element and element 2 the coarse neighbour.
            EXPECT_LT(mesh.ncmesh->GetElementDepth(fi.Elem2No), mesh.ncmesh->GetElementDepth(fi.Elem1No))
                << what;
            // With a limit of 0 the depths may differ by any amount, so there is nothing to bound.
            // With nc_limit 1 a cell of depth 3 may touch one of depth 2 but not one of depth 1.
            if (nc_limit > 0) {
                EXPECT_LE(mesh.ncmesh->GetElementDepth(fi.Elem1No) - mesh.ncmesh->GetElementDepth(fi.Elem2No),
                          nc_limit)
                    << what;
            }
            // Both sides put every face point at the same place.
            FaceElementTransformations& FT = *mesh.GetFaceElementTransformations(f);
            // The weights are irrelevant here; several points in general position are enough to
            // expose a rotated or mirrored face map, which the centre alone would not show.
            const IntegrationRule& ir = IntRules.Get(fg, 3);
            for (int q = 0; q < ir.GetNPoints(); q++) {
                const IntegrationPoint& ip = ir.IntPoint(q);
                IntegrationPoint p1, p2;
                FT.Loc1.Transform(ip, p1);
                FT.Loc2.Transform(ip, p2);
                Vector x0, x1, x2;
                // The same point is mapped in three ways: by the face itself, through the fine
                // element and through the coarse one. Comparing both elements with the face tells
                // which side is wrong.
                FT.Transform(ip, x0);
                FT.Elem1->Transform(p1, x1);
                FT.Elem2->Transform(p2, x2);
                for (int c = 0; c < dim; c++) {
                    EXPECT_NEAR(x1(c), x0(c), 1e-13) << what << ", fine side of face " << f;
                    EXPECT_NEAR(x2(c), x0(c), 1e-12) << what << ", coarse side of face " << f;
                }
            }
            // Find the coarse face: the face of element 2 whose local number the info names.
            Array<int> efaces, ori;
            // The link to the coarse face is indirect: the info gives a local face number within
            // element 2, and the element's face list turns it into a mesh face number.
            mesh.GetElementFaces(fi.Elem2No, efaces, ori);
            const int master = efaces[info.element[1].local_face_id];
            EXPECT_TRUE(mesh.GetFaceInformation(master).IsNonconformingCoarse()) << what;
            // A local transformation object receives the face map, so the measurement does not
            // disturb the FT reference obtained above.
            IsoparametricTransformation T;
            mesh.GetFaceTransformation(f, &T);
            covered[master] += Measure(T, fg);
            continue;
        }
        // Hanging faces have been dealt with by now, so a remaining face without a second element
        // can only lie on the boundary.
        if (info.IsBoundary()) {
            bdr++;
            EXPECT_LT(fi.Elem2No, 0) << what;
        } else {
            EXPECT_TRUE(info.IsConforming()) << what;
            EXPECT_GE(fi.Elem2No, 0) << what;
        }
    }
    // The caller must pass a mesh that already has hanging faces. The next check holds because a
    // coarse face is divided into at least two fine ones.
    EXPECT_GT(masters, 0) << what;
    EXPECT_GE(slaves, 2 * masters) << what;
    // Every boundary face has its boundary element, and coarse faces are covered by their fine ones.
    EXPECT_EQ(bdr, mesh.GetNBE()) << what;
    // Equal sums mean that no part of a coarse face is left out or counted twice. An edge of
    // length 1 split in half, with one half split again, has fine pieces 0.5 + 0.25 + 0.25 = 1.
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        if (!mesh.GetFaceInformation(f).IsNonconformingCoarse()) continue;
        IsoparametricTransformation T;
        mesh.GetFaceTransformation(f, &T);
        EXPECT_NEAR(covered[f], Measure(T, mesh.GetFaceGeometry(f)), 1e-12) << what << ", coarse face " << f;
    }
}

// Every new element is where its embedding puts it inside its parent of the previous mesh.
void CheckTransforms(Mesh& coarse, Mesh& fine, const std::string& what) {
    // The embeddings describe only the latest refinement, so coarse has to be the mesh from just
    // before it and not the initial one.
    const CoarseFineTransformations& cf = fine.GetRefinementTransforms();
    ASSERT_EQ(cf.embeddings.Size(), fine.GetNE()) << what;
    for (int e = 0; e < fine.GetNE(); e++) {
        const Embedding& emb = cf.embeddings[e];
        ASSERT_GE(emb.parent, 0) << what;
        ASSERT_LT(emb.parent, coarse.GetNE()) << what;
        const Geometry::Type g = fine.GetElementGeometry(e);
        // Column j of the point matrix is the position of the child's vertex j in the parent's
        // reference coordinates. Children of the same shape and place share a matrix, chosen by
        // emb.matrix.
        const DenseMatrix& pm = cf.point_matrices[g](emb.matrix);
        ElementTransformation& T = *coarse.GetElementTransformation(emb.parent);
        const int* v = fine.GetElement(e)->GetVertices();
        for (int j = 0; j < Geometry::NumVerts[g]; j++) {
            IntegrationPoint ip;
            // In 2-D the matrix has no third row, so z is set to 0 rather than read.
            ip.Set3(pm(0, j), pm(1, j), fine.Dimension() == 3 ? pm(2, j) : 0.0);
            Vector x;
            // Mapping the reference position through the parent must land on the stored vertex.
            // This ties the vertex order, the embedding and the parent number together in one
            // check.
            T.Transform(ip, x);
            for (int c = 0; c < fine.Dimension(); c++)
                EXPECT_NEAR(x(c), fine.GetVertex(v[j])[c], 1e-13) << what << ", element " << e;
        }
    }
}


TEST(NCMesh, RandomRefinementKeepsVolumeBoundaryAndHangingFaces) {
    struct Case {
        Geometry::Type g;
        int n;
        int nonconforming;
    };
    // Squares and cubes use the default mode and the simplices request non-conforming refinement;
    // the test then requires hanging-node meshes from both routes.
    const Case cases[] = {{Geometry::SQUARE, 3, -1},
                          {Geometry::TRIANGLE, 2, 1},
                          {Geometry::CUBE, 2, -1},
                          {Geometry::TETRAHEDRON, 1, 1}};
    for (const Case& c : cases)
        for (int nc_limit : {0, 1})
            for (unsigned seed : {1u, 2u}) {
                auto mesh = MakeBox(c.g, {c.n, seed, 0.04});
                // Taken once before any refinement, so a small loss in one round cannot hide by
                // becoming the reference for the next.
                const double vol = Volume(*mesh), area = BoundaryMeasure(*mesh);
                std::mt19937 rng(seed + 17);
                for (int round = 0; round < 3; round++) {
                    const std::string what = std::string(Geometry::Name[c.g]) + ", nc_limit " +
                                             std::to_string(nc_limit) + ", seed " + std::to_string(seed) +
                                             ", round " + std::to_string(round);
                    // Refinement changes the mesh in place, so the parents' geometry has to be
                    // copied first for CheckTransforms.
                    Mesh before(*mesh);
                    RefineRandomly(*mesh, rng, c.nonconforming, nc_limit);
                    ASSERT_TRUE(mesh->Nonconforming()) << what;
                    EXPECT_NEAR(Volume(*mesh), vol, 1e-12) << what;
                    EXPECT_NEAR(BoundaryMeasure(*mesh), area, 1e-12) << what;
                    CheckTransforms(before, *mesh, what);
                    // Round 0 is left out because CheckFaces demands at least one coarse face,
                    // which a single random round need not produce.
                    if (round > 0) CheckFaces(*mesh, nc_limit, what);
                }
            }
}

// Two unit squares side by side: refining the first, then its child at the shared edge, leaves the
// second with an edge split twice; nc_limit 1 refines it too.
TEST(NCMesh, DepthAndTheHangingLevelLimit) {
    // The three limits cover no bound, a bound that the refinement exceeds, and a bound that it
    // just meets.
    for (int nc_limit : {0, 1, 2}) {
        Mesh mesh(2, 6, 2);
        // Vertices 0 to 2 form the lower row and 3 to 5 the upper one. The quads share edge 1-4 at
        // x = 1.
        mesh.AddVertex(0, 0), mesh.AddVertex(1, 0), mesh.AddVertex(2, 0);
        mesh.AddVertex(0, 1), mesh.AddVertex(1, 1), mesh.AddVertex(2, 1);
        mesh.AddQuad(0, 1, 4, 3);
        mesh.AddQuad(1, 2, 5, 4);
        mesh.FinalizeTopology();
        mesh.Finalize();
        // The first square gives way to four children and the second stays: 4 + 1 = 5.
        mesh.GeneralRefinement(Array<int>({0}), -1, nc_limit);
        ASSERT_EQ(mesh.GetNE(), 5);
        // The children come first, in place of their parent; the child at (1, 0) is the second.
        Vector x;
        // Centre (0.75, 0.25) identifies the lower right child, which touches the shared edge. The
        // next refinement relies on its being element 1.
        mesh.GetElementCenter(1, x);
        EXPECT_NEAR(x(0), 0.75, 1e-15);
        EXPECT_NEAR(x(1), 0.25, 1e-15);
        // This puts cells of depth 2 against the second square, still at depth 0, a difference of
        // 2.
        mesh.GeneralRefinement(Array<int>({1}), -1, nc_limit);
        std::vector<int> depths;
        for (int e = 0; e < mesh.GetNE(); e++)
            depths.push_back(mesh.ncmesh->GetElementDepth(e));
        // With limit 1 a difference of 2 is not allowed, so the second square is split as well:
        // its single 0 becomes four 1s and the count goes from 8 to 11. With limit 2 the
        // difference just fits, and with 0 nothing bounds it, so both keep 8 elements.
        if (nc_limit == 1) {
            EXPECT_EQ(depths, std::vector<int>({1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1})) << nc_limit;
        } else {
            EXPECT_EQ(depths, std::vector<int>({1, 2, 2, 2, 2, 1, 1, 0})) << nc_limit;
        }
    }
}

TEST(NCMesh, EnsureNCMeshKeepsTheMeshAndCopiesKeepTheTree) {
    auto quads = MakeBox(Geometry::SQUARE, {2, 3, 0.0});
    // A copy made before the conversion serves as the reference for counts, numbering and, further
    // down, the growth under refinement.
    Mesh plain(*quads);
    quads->EnsureNCMesh();
    ASSERT_TRUE(quads->Nonconforming());
    ASSERT_EQ(quads->GetNE(), plain.GetNE());
    ASSERT_EQ(quads->GetNBE(), plain.GetNBE());
    // Conversion must keep the element order and each element's vertex numbers, so data indexed by
    // them stays valid. All elements become roots of the tree, at depth 0.
    for (int e = 0; e < plain.GetNE(); e++) {
        Array<int> a, b;
        plain.GetElementVertices(e, a);
        quads->GetElementVertices(e, b);
        for (int j = 0; j < a.Size(); j++)
            EXPECT_EQ(a[j], b[j]);
        EXPECT_EQ(quads->ncmesh->GetElementDepth(e), 0);
    }
    // A non-conforming mesh is one that has a tree, not necessarily one with hanging faces; right
    // after the conversion there are none.
    for (int f = 0; f < quads->GetNumFaces(); f++)
        EXPECT_NE(quads->GetFaceInformation(f).topology, Mesh::FaceTopology::Nonconforming);
    // Triangles stay conforming unless asked.
    auto tris = MakeBox(Geometry::TRIANGLE, {2, 0, 0.0});
    tris->EnsureNCMesh();
    EXPECT_TRUE(tris->Conforming());
    tris->EnsureNCMesh(true);
    EXPECT_TRUE(tris->Nonconforming());
    // A copy refines on its own tree.
    quads->GeneralRefinement(Array<int>({0}));
    // The copy is taken after a refinement, so there is a tree with history to duplicate.
    Mesh copy(*quads);
    ASSERT_TRUE(copy.Nonconforming());
    copy.GeneralRefinement(Array<int>({1}));
    // One quad replaced by four adds 3. The original must still have its own 4 + 3 = 7 elements,
    // which would fail if both meshes shared a tree.
    EXPECT_EQ(copy.GetNE(), quads->GetNE() + 3);
    EXPECT_EQ(quads->GetNE(), plain.GetNE() + 3);
    // Element 1 was already a child of depth 1, so its first child, which takes its place, has
    // depth 2.
    EXPECT_EQ(copy.ncmesh->GetElementDepth(1), 2);
    // Uniform refinement of a non-conforming mesh goes through the tree.
    const int ne = quads->GetNE();
    quads->UniformRefinement();
    EXPECT_EQ(quads->GetNE(), 4 * ne);
    EXPECT_TRUE(quads->Nonconforming());
}

// A mesh with order-1 geometry nodes (which then define the geometry) keeps them through
// non-conforming refinement, and moved nodes are where the new elements come from.
TEST(NCMesh, OrderOneNodesFollowTheRefinement) {
    auto mesh = MakeBox(Geometry::CUBE, {2, 5, 0.0});
    mesh->EnsureNodes();
    // Move every node by x -> x + 0.1 x y (the vertices stay where they were).
    GridFunction& nodes = *mesh->GetNodes();
    // This reference and the one to the nodes are used only before the refinement; afterwards the
    // test asks the mesh for its nodes again.
    const FiniteElementSpace& nfes = *nodes.FESpace();
    const int nd = nfes.GetNDofs();
    for (int d = 0; d < nd; d++) {
        // DofToVDof finds the x and y entries of a node whichever way the components are ordered.
        const int ix = nfes.DofToVDof(d, 0), iy = nfes.DofToVDof(d, 1);
        // Only x is written and y stays as it was, so the nodes can be moved in place in any
        // order. A node at x = 0.5, y = 1 goes to 0.55.
        nodes(ix) += 0.1 * nodes(ix) * nodes(iy);
    }
    // The nodes were edited behind the mesh's back, so it has to be told before the geometry is
    // used again.
    mesh->NodesUpdated();
    // Measured on the moved geometry. Children built from the unmoved vertices would give a
    // different volume later.
    const double vol = Volume(*mesh);
    mesh->GeneralRefinement(Array<int>({0, 3}));
    ASSERT_EQ(mesh->GetCurvedOrder(), 1);
    // Two of the eight cubes are each replaced by eight children, which adds 7 twice.
    ASSERT_EQ(mesh->GetNE(), 8 + 14);
    EXPECT_NEAR(Volume(*mesh), vol, 1e-12);
    ASSERT_NE(mesh->GetNodes(), nullptr);
    // The space under the nodes must have followed the mesh, or element lookups through it would
    // use the old numbering.
    EXPECT_EQ(mesh->GetNodes()->FESpace()->GetNE(), mesh->GetNE());
    // Every vertex of the refined mesh sits where the moved geometry puts it.
    for (int e = 0; e < mesh->GetNE(); e++) {
        DenseMatrix N;
        mesh->GetElementNodes(e, N);
        const int* v = mesh->GetElement(e)->GetVertices();
        // For order 1 each node corresponds to a single vertex, so the first entry of its set
        // gives the local vertex. Going through the sets avoids assuming that nodes and vertices
        // are numbered alike.
        const auto sets = GeometryBasis::NodeVertexSets(Geometry::CUBE, 1);
        for (size_t k = 0; k < sets.size(); k++)
            for (int c = 0; c < 3; c++)
                EXPECT_NEAR(N(c, int(k)), mesh->GetVertex(v[sets[k][0]])[c], 1e-14);
    }
}

// Second-order geometry through random non-conforming refinement: the children's nodes come from their
// parent's map, so the measure of the curved box stays exact, both sides of every hanging face place
// it at the same points, and the vertices sit on their elements' vertex nodes.
TEST(NCMesh, SecondOrderGeometryIsKeptExactly) {
    for (const Geometry::Type g :
         {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE})
        for (int nc_limit : {0, 1}) {
            const std::string what =
                std::string(Geometry::Name[g]) + ", nc_limit " + std::to_string(nc_limit);
            auto mesh = MakeBox(g, {Geometry::Dimension[g] == 2 ? 3 : 2, unsigned(17 + nc_limit), 0.0});
            const int dim = mesh->Dimension();
            CurveQuadratically(*mesh);
            // The lambda refers to the mesh, so each call measures its current state; it is used
            // before and after the refinement.
            auto measure = [&] {
                double v = 0.0;
                for (int e = 0; e < mesh->GetNE(); e++)
                    v += Measure(*mesh->GetElementTransformation(e), mesh->GetElementGeometry(e));
                return v;
            };
            // Confirms that the curved box matches its closed-form measure before refinement, so a
            // later mismatch can be blamed on the refinement.
            ASSERT_NEAR(measure(), CurvedBoxMeasure(dim), 1e-13) << what;
            std::mt19937 rng(5 + nc_limit);
            for (int round = 0; round < 3; round++)
                RefineRandomly(*mesh, rng, 1, nc_limit);
            // The order must not drop: replacing curved children by straight ones would keep the
            // topology right but change the measure.
            ASSERT_EQ(mesh->GetCurvedOrder(), 2) << what;
            EXPECT_NEAR(measure(), CurvedBoxMeasure(dim), 1e-12) << what;
            int nfaces = 0;
            double worst = 0.0;
            // Both elements of a face are needed at once, so each gets its own transformation
            // object to be filled.
            IsoparametricTransformation T1, T2;
            for (int f = 0; f < mesh->GetNumFaces(); f++) {
                if (!mesh->GetFaceInformation(f).IsNonconformingFine()) continue;
                nfaces++;
                FaceElementTransformations& FT = *mesh->GetFaceElementTransformations(f);
                mesh->GetElementTransformation(FT.Elem1No, &T1);
                mesh->GetElementTransformation(FT.Elem2No, &T2);
                const IntegrationRule& ir = IntRules.Get(mesh->GetFaceGeometry(f), 4);
                for (int q = 0; q < ir.GetNPoints(); q++) {
                    IntegrationPoint p1, p2;
                    FT.Loc1.Transform(ir.IntPoint(q), p1);
                    FT.Loc2.Transform(ir.IntPoint(q), p2);
                    Vector x1, x2;
                    T1.Transform(p1, x1);
                    T2.Transform(p2, x2);
                    // x1 becomes the gap between the two images of one face point, and its largest
                    // component enters the maximum.
                    x1 -= x2;
                    worst = std::max(worst, x1.Normlinf());
                }
            }
            // Without this the bound on the gap would also hold for a mesh that has no hanging
            // face.
            EXPECT_GT(nfaces, 0) << what;
            EXPECT_LE(worst, 1e-13) << what << ": a hanging face seen from its two sides";
            const int nv = Geometry::NumVerts[g];
            for (int e = 0; e < mesh->GetNE(); e++) {
                DenseMatrix N;
                mesh->GetElementNodes(e, N);
                const int* v = mesh->GetElement(e)->GetVertices();
                // The first nv columns of N are the vertex nodes, in the order of the element's
                // vertices; the other nodes of the second-order element follow and are not
                // compared.
                for (int j = 0; j < nv; j++)
                    for (int c = 0; c < dim; c++)
                        ASSERT_NEAR(N(c, j), mesh->GetVertex(v[j])[c], 1e-14) << what << ", element " << e;
            }
        }
}

TEST(NCMesh, RefusalsNameTheProblemAndLeaveTheMesh) {
    // Passes only if f throws an ErrorException whose text contains the given part. Another
    // exception type is not caught here and fails the test by leaving it.
    auto expect = [](const std::function<void()>& f, const std::string& part) {
        try {
            f();
            ADD_FAILURE() << "no exception, expected \"" << part << "\"";
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    };
    auto quads = MakeBox(Geometry::SQUARE, {2, 0, 0.0});
    auto prisms = MakeBox(Geometry::PRISM, {1, 0, 0.0});
    // XZ is type 5 and a valid value in itself, but a square has no Z direction. The next call
    // uses 9, which is out of range for every geometry.
    expect([&] { quads->GeneralRefinement(Array<Refinement>({Refinement(0, Refinement::XZ)})); },
           "refinement type 5 of element 0 splits along Z");
    expect([&] { quads->GeneralRefinement(Array<Refinement>({Refinement(0, 9)})); },
           "refinement type 9 of element 0, expected 1 to 7");
    // Four elements are numbered 0 to 3, so 4 is the first index outside the half-open range.
    expect([&] { quads->GeneralRefinement(Array<int>({4})); }, "element 4 outside [0, 4)");
    expect([&] { quads->GeneralRefinement(Array<int>({0}), 1, -2); }, "nc_limit -2");
    // Prisms are refused when hanging nodes are requested explicitly.
    expect([&] { prisms->GeneralRefinement(Array<int>({0}), 1); }, "non-conforming meshes of");
    // Each refusal has to come before any change: the meshes are still conforming, without a tree,
    // and the element count is the original 4.
    EXPECT_TRUE(quads->Conforming());
    EXPECT_TRUE(prisms->Conforming());
    EXPECT_EQ(quads->GetNE(), 4);
    auto curved = MakeBox(Geometry::SQUARE, {2, 0, 0.0});
    // Second-order geometry is carried through refinement, as the test above shows; order 3 is
    // turned down.
    curved->SetCurvature(3);
    expect([&] { curved->GeneralRefinement(Array<int>({0})); }, "geometry order 3");
    // This call is valid and makes 7 elements, so the permutation below has the right length. It
    // is even the identity, which shows that reordering is refused because of the tree and not
    // because of the order requested.
    quads->GeneralRefinement(Array<int>({0}));
    Array<int> order({0, 1, 2, 3, 4, 5, 6});
    expect([&] { quads->ReorderElements(order); }, "keeps the order of its refinement tree");
}

} // namespace test_ncmesh
} // namespace fem::test
