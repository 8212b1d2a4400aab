// Uniform refinement: the coarse-fine transforms of every geometry place each child exactly inside its
// parent (straight and second-order curved meshes), and the update operator built from them transfers
// fields of nested spaces exactly.
#include "refinement_test_util.hpp"

using namespace fem;
using namespace fem::test;

TEST(UniformRefinementTransforms, ChildrenSitInTheirParents) {
    struct Case {
        Geometry::Type g;
        int algo;
        bool curved;
        int distinct; // distinct point matrices of the geometry
    };
    const Case cases[] = {
        {Geometry::SEGMENT, 0, false, 2},     {Geometry::TRIANGLE, 0, false, 4},
        {Geometry::TRIANGLE, 0, true, 4},     {Geometry::SQUARE, 0, false, 4},
        {Geometry::SQUARE, 0, true, 4},       {Geometry::TETRAHEDRON, 1, false, 8},
        {Geometry::TETRAHEDRON, 0, true, -1}, {Geometry::CUBE, 0, false, 8},
        {Geometry::CUBE, 0, true, 8},         {Geometry::PRISM, 0, false, 8},
        {Geometry::PRISM, 0, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("geometry " + std::to_string(int(c.g)) + " algorithm " + std::to_string(c.algo) +
                     (c.curved ? " curved" : " straight"));
        std::unique_ptr<Mesh> mesh;
        if (c.g == Geometry::SEGMENT) {
            mesh = std::make_unique<Mesh>(Mesh::MakeCartesian1D(3, 1.5));
        } else {
            mesh = MakeBox(c.g, 2, 7);
        }
        if (c.curved) Bend(*mesh);
        Mesh coarse(*mesh);
        const int dim = mesh->Dimension(), ne = mesh->GetNE();
        mesh->UniformRefinement(c.algo);
        const CoarseFineTransformations& cf = mesh->GetRefinementTransforms();
        ASSERT_EQ(cf.embeddings.Size(), mesh->GetNE());
        // Children of element i are consecutive, in parent order.
        for (int k = 0; k < mesh->GetNE(); k++)
            ASSERT_EQ(cf.embeddings[k].parent, k >> dim);
        const DenseTensor& P = cf.point_matrices[c.g];
        EXPECT_EQ(P.SizeI(), dim);
        EXPECT_EQ(P.SizeJ(), Geometry::NumVerts[c.g]);
        if (c.distinct > 0) {
            EXPECT_EQ(P.SizeK(), c.distinct);
        }
        // Every child occupies 1/2^dim of its parent's reference element.
        for (int k = 0; k < ne << dim; k++) {
            IsoparametricTransformation E;
            E.SetGeometry(c.g, 1);
            E.SetPointMat(P(cf.embeddings[k].matrix));
            E.SetIntPoint(&Geometries.GetCenter(c.g));
            EXPECT_NEAR(E.Weight(), 1.0 / (1 << dim), 1e-15);
        }
        EXPECT_LT(MaxPlacementError(*mesh, coarse), 1e-12);
    }
}

// The point matrices of single reference elements, written out: corner child k has vertex j at
// (v_k + v_j)/2; the fourth triangle child has the midpoints opposite its vertices.
TEST(UniformRefinementTransforms, PointMatricesOfReferenceTriangleAndTet) {
    Mesh tri(2, 3, 1);
    tri.AddVertex(0, 0), tri.AddVertex(1, 0), tri.AddVertex(0, 1);
    tri.AddTriangle(0, 1, 2);
    tri.FinalizeTopology();
    tri.Finalize();
    tri.UniformRefinement();
    const CoarseFineTransformations& cf = tri.GetRefinementTransforms();
    const std::vector<std::vector<double>> expect = {{0, 0, 0.5, 0, 0, 0.5},
                                                     {0.5, 0, 1, 0, 0.5, 0.5},
                                                     {0, 0.5, 0.5, 0.5, 0, 1},
                                                     {0.5, 0.5, 0, 0.5, 0.5, 0}};
    for (int k = 0; k < 4; k++) {
        const DenseMatrix& pm = cf.point_matrices[Geometry::TRIANGLE](cf.embeddings[k].matrix);
        std::vector<double> got;
        for (int j = 0; j < 3; j++)
            got.push_back(pm(0, j)), got.push_back(pm(1, j));
        EXPECT_EQ(got, expect[k]) << "child " << k;
    }
    // Tetrahedron, algorithm 1: inner children split along m01–m23, then the cycle m02, m03, m13, m12.
    Mesh tet(3, 4, 1);
    tet.AddVertex(0, 0, 0), tet.AddVertex(1, 0, 0), tet.AddVertex(0, 1, 0), tet.AddVertex(0, 0, 1);
    tet.AddTet(0, 1, 2, 3);
    tet.FinalizeTopology();
    tet.Finalize();
    tet.UniformRefinement(1);
    const CoarseFineTransformations& ct = tet.GetRefinementTransforms();
    const double m01[3] = {0.5, 0, 0}, m23[3] = {0, 0.5, 0.5}, m02[3] = {0, 0.5, 0}, m03[3] = {0, 0, 0.5};
    const DenseMatrix& c4 = ct.point_matrices[Geometry::TETRAHEDRON](ct.embeddings[4].matrix);
    const double* want[4] = {m01, m23, m02, m03};
    for (int j = 0; j < 4; j++)
        for (int d = 0; d < 3; d++)
            EXPECT_EQ(c4(d, j), want[j][d]) << "vertex " << j;
}

// Nested spaces: a random field of the coarse space and its transferred image agree at every fine
// point, for every family, orders 1-3, on straight and curved meshes with shuffled numbering (which
// brings in signs and the face transformations of Nedelec elements).
TEST(UniformRefinementTransfer, ExactForNestedSpaces) {
    const Geometry::Type geoms[] = {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON,
                                    Geometry::CUBE, Geometry::PRISM};
    const char* families[] = {"H1", "H1Pos", "ND", "RT", "L2"};
    for (Geometry::Type g : geoms)
        for (bool curved : {false, true})
            for (const std::string fam : families)
                for (int p = 1; p <= 3; p++) {
                    if (fam == "H1Pos" && p != 2) continue;
                    SCOPED_TRACE("geometry " + std::to_string(int(g)) + (curved ? " curved " : " straight ") +
                                 fam + " order " + std::to_string(p));
                    auto mesh = MakeBox(g, 1, 11 + p);
                    if (curved) Bend(*mesh);
                    const int dim = mesh->Dimension();
                    auto fec = MakeCollection(fam, p, dim);
                    Mesh coarse_mesh(*mesh);
                    FiniteElementSpace coarse(&coarse_mesh, fec.get());
                    FiniteElementSpace fes(mesh.get(), fec.get());
                    GridFunction x(&fes);
                    x.Randomize(5 + p);
                    GridFunction xc(&coarse);
                    xc = x;
                    mesh->UniformRefinement();
                    fes.Update();
                    x.Update();
                    ASSERT_NE(fes.GetUpdateOperator(), nullptr);
                    ASSERT_EQ(x.Size(), fes.GetVSize());
                    EXPECT_LT(MaxTransferError(*mesh, x, coarse_mesh, xc), 1e-11);
                }
}

// Vector H1 fields in both orderings, over two refinements in a row on a curved mesh.
TEST(UniformRefinementTransfer, VectorFieldsOverTwoRefinements) {
    for (int ordering : {Ordering::byNODES, Ordering::byVDIM}) {
        SCOPED_TRACE("ordering " + std::to_string(ordering));
        auto mesh = MakeBox(Geometry::TETRAHEDRON, 1, 3);
        Bend(*mesh);
        H1_FECollection fec(2, 3);
        FiniteElementSpace fes(mesh.get(), &fec, 3, ordering);
        GridFunction x(&fes);
        x.Randomize(2);
        for (int step = 0; step < 2; step++) {
            Mesh coarse_mesh(*mesh);
            FiniteElementSpace coarse(&coarse_mesh, &fec, 3, ordering);
            GridFunction xc(&coarse);
            xc = x;
            mesh->UniformRefinement();
            fes.Update();
            x.Update();
            EXPECT_LT(MaxTransferError(*mesh, x, coarse_mesh, xc), 1e-11) << "step " << step;
        }
    }
}

// The transforms describe one step of the mesh sequence: a space that missed a refinement, or that
// is updated after a change other than a refinement, gets no update operator (its fields are resized).
TEST(UniformRefinementTransfer, NoOperatorAcrossOtherChanges) {
    auto mesh = MakeBox(Geometry::TRIANGLE, 2, 1);
    H1_FECollection fec(2, 2);
    FiniteElementSpace fes(mesh.get(), &fec);
    GridFunction x(&fes);
    mesh->UniformRefinement();
    mesh->UniformRefinement();
    fes.Update();
    x.Update();
    EXPECT_EQ(fes.GetUpdateOperator(), nullptr);
    EXPECT_EQ(x.Size(), fes.GetVSize());

    mesh->UniformRefinement();
    fes.Update();
    EXPECT_NE(fes.GetUpdateOperator(), nullptr);
    fes.UpdatesFinished();
    mesh->SetCurvature(2);
    fes.Update();
    EXPECT_EQ(fes.GetUpdateOperator(), nullptr);

    // The next refinement transfers again.
    mesh->UniformRefinement();
    fes.Update();
    EXPECT_NE(fes.GetUpdateOperator(), nullptr);
}

// A field that missed one update of its space is not fed to the operator of the next step, even when
// the sizes happen to match (here a renumbering in between would scramble it); a field that kept up
// is transferred.
TEST(UniformRefinementTransfer, FieldsThatMissedAnUpdateAreNotTransferred) {
    auto mesh = MakeBox(Geometry::TRIANGLE, 1, 2);
    L2_FECollection fec(0, 2);
    FiniteElementSpace fes(mesh.get(), &fec);
    GridFunction lagging(&fes), current(&fes);
    for (int e = 0; e < 2; ++e)
        lagging(e) = current(e) = e + 1.0;
    const Vector before(lagging);
    Array<int> reversed({1, 0});
    mesh->ReorderElements(reversed, false);
    fes.Update();
    current.Update();
    current(0) = 2.0, current(1) = 1.0; // the renumbered field
    mesh->UniformRefinement();
    fes.Update();
    current.Update();
    const Operator* T = fes.GetUpdateOperator();
    ASSERT_NE(T, nullptr);
    for (int i = 0; i < current.Size(); ++i)
        EXPECT_EQ(current(i), i < 4 ? 2.0 : 1.0);
    // `lagging` has the coarse size, the operator's width, but is two updates behind.
    ASSERT_EQ(lagging.Size(), T->Width());
    Vector scrambled(T->Height());
    T->Mult(before, scrambled);
    lagging.Update();
    ASSERT_EQ(lagging.Size(), fes.GetVSize());
    bool differs = false;
    for (int i = 0; i < lagging.Size(); ++i)
        differs = differs || lagging(i) != scrambled(i);
    EXPECT_TRUE(differs);
}

// A mesh of triangles and quadrilaterals (a Gmsh fixture, then curved): one transforms table serves
// both geometries.
TEST(UniformRefinementTransfer, MixedTrianglesAndQuadrilaterals) {
    for (bool curved : {false, true})
        for (const std::string fam : {"H1", "ND", "RT", "L2"}) {
            SCOPED_TRACE(fam + (curved ? " curved" : " straight"));
            Mesh mesh(std::string(FEM_TEST_DATA_DIR) + "/gmsh/mixed2d_msh22.msh");
            if (curved) Bend(mesh);
            auto fec = MakeCollection(fam, 2, 2);
            Mesh coarse_mesh(mesh);
            FiniteElementSpace coarse(&coarse_mesh, fec.get());
            FiniteElementSpace fes(&mesh, fec.get());
            GridFunction x(&fes);
            x.Randomize(4);
            GridFunction xc(&coarse);
            xc = x;
            mesh.UniformRefinement();
            fes.Update();
            x.Update();
            EXPECT_GT(mesh.GetRefinementTransforms().point_matrices[Geometry::TRIANGLE].SizeK(), 0);
            EXPECT_GT(mesh.GetRefinementTransforms().point_matrices[Geometry::SQUARE].SizeK(), 0);
            EXPECT_LT(MaxPlacementError(mesh, coarse_mesh), 1e-12);
            EXPECT_LT(MaxTransferError(mesh, x, coarse_mesh, xc), 1e-11);
        }
}
