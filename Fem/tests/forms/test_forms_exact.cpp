// Exact outputs of the forms on hand-computed fixtures: the matrix of a three-segment line and of a
// two-triangle square, FormLinearSystem with every policy, copy_interior and repeat calls, the
// elimination routines, and the load vectors with markers.
#include "Fem/tests/forms/forms_test_util.hpp"

namespace fem::test {
namespace {

// Segments of length 1/2 on [0, 1.5]: vertices 0..3, element attributes 1, 2, 1, boundary points
// with attribute 1 (left) and 2 (right). The stiffness matrix is 2·tridiag(-1, 2, -1) with 2 at
// the ends.
std::unique_ptr<Mesh> Line() {
    auto mesh = std::make_unique<Mesh>(1, 4, 3, 2, 1);
    for (int i = 0; i < 4; i++)
        mesh->AddVertex(0.5 * i);
    mesh->AddSegment(0, 1, 1);
    mesh->AddSegment(1, 2, 2);
    mesh->AddSegment(2, 3, 1);
    mesh->AddBdrPoint(0, 1);
    mesh->AddBdrPoint(3, 2);
    mesh->FinalizeTopology(false);
    mesh->Finalize();
    return mesh;
}

const double kStiff[4][4] = {{2, -2, 0, 0}, {-2, 4, -2, 0}, {0, -2, 4, -2}, {0, 0, -2, 2}};

void ExpectMatrix(const SparseMatrix& A, const std::vector<std::vector<double>>& want, double tol = 1e-14) {
    DenseMatrix D = Dense(A);
    ASSERT_EQ(D.Height(), int(want.size()));
    for (int i = 0; i < D.Height(); i++)
        for (int j = 0; j < D.Width(); j++)
            EXPECT_NEAR(D(i, j), want[i][j], tol) << "entry (" << i << ", " << j << ")";
}

void ExpectVector(const Vector& v, const std::vector<double>& want, double tol = 1e-14) {
    ASSERT_EQ(v.Size(), int(want.size()));
    for (int i = 0; i < v.Size(); i++)
        EXPECT_NEAR(v(i), want[i], tol) << "entry " << i;
}

struct LineFixture {
    std::unique_ptr<Mesh> mesh = Line();
    H1_FECollection fec{1, 1};
    FiniteElementSpace fes{mesh.get(), &fec};
    BilinearForm a{&fes};
    LineFixture() {
        a.AddDomainIntegrator(new TestDiffusion);
        a.Assemble();
    }
};

TEST(FormsExact, AssembledLineMatrix) {
    LineFixture f;
    f.a.Finalize();
    ExpectMatrix(f.a.SpMat(), {{2, -2, 0, 0}, {-2, 4, -2, 0}, {0, -2, 4, -2}, {0, 0, -2, 2}});
    Vector x({1.0, 2.0, 4.0, 8.0}), y(4);
    f.a.Mult(x, y);
    ExpectVector(y, {-2, -2, -4, 8});
}

// FormLinearSystem with both ends essential, x = (2, 7, 7, 5), b = 1: the eliminated columns move
// -a_ik x_k into B, the essential entries of B follow the policy, X keeps the interior of x only
// with copy_interior.
TEST(FormsExact, FormLinearSystemPoliciesAndCopyInterior) {
    struct Case {
        Operator::DiagonalPolicy policy;
        int copy_interior;
        std::vector<double> B, X, diag;
    };
    const Case cases[] = {
        {Operator::DIAG_ONE, 0, {2, 5, 11, 5}, {2, 0, 0, 5}, {1, 4, 4, 1}},
        {Operator::DIAG_ONE, 1, {2, 5, 11, 5}, {2, 7, 7, 5}, {1, 4, 4, 1}},
        {Operator::DIAG_KEEP, 0, {4, 5, 11, 10}, {2, 0, 0, 5}, {2, 4, 4, 2}},
        {Operator::DIAG_ZERO, 1, {0, 5, 11, 0}, {2, 7, 7, 5}, {0, 4, 4, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "policy " << c.policy << ", copy_interior " << c.copy_interior);
        LineFixture f;
        f.a.SetDiagonalPolicy(c.policy);
        Array<int> ess({0, 3});
        Vector x({2.0, 7.0, 7.0, 5.0}), b(4), X, B;
        b = 1.0;
        OperatorHandle A;
        f.a.FormLinearSystem(ess, x, b, A, X, B, c.copy_interior);
        ExpectVector(B, c.B);
        ExpectVector(X, c.X);
        ASSERT_EQ(A.Ptr(), &f.a.SpMat());
        EXPECT_FALSE(A.OwnsOperator());
        EXPECT_EQ(A.Type(), Operator::FEM_SPARSEMAT);
        ExpectMatrix(f.a.SpMat(), {{c.diag[0], 0, 0, 0}, {0, 4, -2, 0}, {0, -2, 4, 0}, {0, 0, 0, c.diag[3]}});
        // The kept part restores the original matrix.
        std::unique_ptr<SparseMatrix> sum(Add(f.a.SpMat(), f.a.SpMatElim()));
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                EXPECT_NEAR(Dense(*sum)(i, j), kStiff[i][j], 1e-14) << i << ", " << j;
        // FullMult acts with the matrix as assembled.
        Vector v({1.0, -2.0, 3.0, 0.5}), Av(4);
        f.a.FullMult(v, Av);
        ExpectVector(Av, {6, -16, 15, -5});
        // X and B are views of x and b.
        EXPECT_EQ(X.GetData(), x.GetData());
        EXPECT_EQ(B.GetData(), b.GetData());
    }
}

TEST(FormsExact, RepeatCallReusesEliminationAndAnotherListRedoesIt) {
    LineFixture f;
    Array<int> ess({0, 3});
    Vector x({2.0, 7.0, 7.0, 5.0}), b(4), X, B;
    b = 1.0;
    SparseMatrix A;
    f.a.FormLinearSystem(ess, x, b, A, X, B);
    const SparseMatrix* elim = &f.a.SpMatElim();

    // Same list, new data: the matrix is not eliminated again, the kept part is reused.
    Vector x2({4.0, 0.0, 0.0, -1.0}), b2(4);
    b2 = 0.0;
    f.a.FormLinearSystem(ess, x2, b2, A, X, B, 1);
    EXPECT_EQ(&f.a.SpMatElim(), elim);
    ExpectVector(B, {4, 8, -2, -1});
    ExpectVector(X, {4, 0, 0, -1});
    ExpectMatrix(A, {{1, 0, 0, 0}, {0, 4, -2, 0}, {0, -2, 4, 0}, {0, 0, 0, 1}});
    EXPECT_EQ(A.GetData(), f.a.SpMat().GetData());

    // Another list: the eliminated rows and columns of the first list come back.
    Array<int> left({0});
    Vector x3({3.0, 0.0, 0.0, 0.0}), b3(4);
    b3 = 0.0;
    f.a.FormLinearSystem(left, x3, b3, A, X, B);
    ExpectVector(B, {3, 6, 0, 0});
    ExpectMatrix(f.a.SpMat(), {{1, 0, 0, 0}, {0, 4, -2, 0}, {0, -2, 4, -2}, {0, 0, -2, 2}});

    // Solving and recovering gives the exact linear solution u(0) = 3, u' = 0 → u = 3.
    CGSolver cg;
    cg.SetOperator(A);
    cg.SetRelTol(1e-14);
    cg.SetMaxIter(20);
    cg.SetPrintLevel(-1);
    cg.Mult(B, X);
    Vector u(4);
    f.a.RecoverFEMSolution(X, b3, u);
    ExpectVector(u, {3, 3, 3, 3}, 1e-12);
}

TEST(FormsExact, EliminationRoutines) {
    // EliminateEssentialBC on the left end: b_1 -= a_10 x_0, b_0 = x_0, row and column zeroed.
    {
        LineFixture f;
        f.a.Finalize();
        Array<int> ess_bdr({1, 0});
        Vector x({2.0, 0.0, 0.0, 0.0}), b(4);
        b = 1.0;
        f.a.EliminateEssentialBC(ess_bdr, x, b);
        ExpectVector(b, {2, 5, 1, 1});
        ExpectMatrix(f.a.SpMat(), {{1, 0, 0, 0}, {0, 4, -2, 0}, {0, -2, 4, -2}, {0, 0, -2, 2}});
        EXPECT_FALSE(f.a.HasSpMatElim());
    }
    // EliminateEssentialBCDiag on the right end with value 7.
    {
        LineFixture f;
        f.a.Finalize();
        Array<int> ess_bdr({0, 1});
        f.a.EliminateEssentialBCDiag(ess_bdr, 7.0);
        ExpectMatrix(f.a.SpMat(), {{2, -2, 0, 0}, {-2, 4, -2, 0}, {0, -2, 4, 0}, {0, 0, 0, 7}});
    }
    // EliminateVDofs keeps the removed part; EliminateVDofsInRHS applies it (signed dofs decoded).
    {
        LineFixture f;
        f.a.Finalize();
        Array<int> list({-1 - 3});
        f.a.EliminateVDofs(list, Operator::DIAG_KEEP);
        Vector x({0.0, 0.0, 0.0, 1.0}), b(4);
        b = 0.0;
        f.a.EliminateVDofsInRHS(list, x, b);
        ExpectVector(b, {0, 0, 2, 2});
    }
    // Errors name the offending value.
    {
        LineFixture f;
        Array<int> bad({4});
        OperatorHandle A;
        try {
            f.a.FormSystemMatrix(bad, A);
            FAIL() << "no error for an essential dof outside the space";
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find("essential dof 4 outside [0, 4)"), std::string::npos)
                << e.what();
        }
        BilinearForm empty(&f.fes);
        EXPECT_THROW(empty.SpMat(), ErrorException);
        Vector x(4), y(4);
        EXPECT_THROW(empty.Mult(x, y), ErrorException);
    }
}

// Two triangles on the unit square (areas 1/2): the mass matrix A/12·(1 + δ_ij) per triangle, plus
// the boundary mass 1/6·(1 + δ_ij) on the bottom edge only (bdr marker).
TEST(FormsExact, MassWithMarkedBoundaryTerm) {
    Mesh mesh(2, 4, 2, 4, 2);
    mesh.AddVertex(0, 0);
    mesh.AddVertex(1, 0);
    mesh.AddVertex(1, 1);
    mesh.AddVertex(0, 1);
    mesh.AddTriangle(0, 1, 2, 1);
    mesh.AddTriangle(0, 2, 3, 2);
    mesh.AddBdrSegment(0, 1, 1);
    mesh.AddBdrSegment(1, 2, 2);
    mesh.AddBdrSegment(2, 3, 3);
    mesh.AddBdrSegment(3, 0, 4);
    mesh.FinalizeTopology(false);
    mesh.Finalize();
    H1_FECollection fec(1, 2);
    FiniteElementSpace fes(&mesh, &fec);
    Array<int> bottom({1, 0, 0, 0}), beyond({0, 0, 0, 0, 1}), second({0, 1});
    const double s = 1.0 / 24;
    const std::vector<std::vector<double>> mass = {
        {4 * s, s, 2 * s, s}, {s, 2 * s, s, 0}, {2 * s, s, 4 * s, s}, {s, 0, s, 2 * s}};
    {
        BilinearForm a(&fes);
        a.AddDomainIntegrator(new TestMass);
        a.AddBoundaryIntegrator(new TestMass, bottom);
        a.AddBoundaryIntegrator(new TestMass, beyond); // attribute 5 does not exist: no term
        a.Assemble();
        a.Finalize();
        auto want = mass;
        want[0][0] += 8 * s;
        want[1][1] += 8 * s;
        want[0][1] += 4 * s;
        want[1][0] += 4 * s;
        ExpectMatrix(a.SpMat(), want);
        EXPECT_EQ(a.GetBBFI()->Size(), 2);
        EXPECT_EQ((*a.GetBBFI_Marker())[0], &bottom);
    }
    // A domain marker keeps the second triangle only.
    {
        BilinearForm a(&fes);
        a.AddDomainIntegrator(new TestMass, second);
        a.Assemble();
        a.Finalize();
        ExpectMatrix(a.SpMat(), {{2 * s, 0, s, s}, {0, 0, 0, 0}, {s, 0, 2 * s, s}, {s, 0, s, 2 * s}});
        DenseMatrix e0, e1;
        a.ComputeElementMatrix(0, e0);
        a.ComputeElementMatrix(1, e1);
        EXPECT_EQ(e0.MaxMaxNorm(), 0.0);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                EXPECT_NEAR(e1(i, j), (i == j ? 2 : 1) * s, 1e-15);
    }
}

TEST(FormsExact, LinearFormWithMarkers) {
    auto mesh = Line();
    H1_FECollection fec(1, 1);
    FiniteElementSpace fes(mesh.get(), &fec);
    Array<int> middle({0, 1}), right({0, 1});
    struct Case {
        const char* name;
        std::function<void(LinearForm&)> setup;
        std::vector<double> want;
    };
    const Case cases[] = {
        {"f = 1 everywhere",
         [](LinearForm& b) { b.AddDomainIntegrator(new TestDomainLF); },
         {0.25, 0.5, 0.5, 0.25}},
        {"f = 1 on attribute 2",
         [&](LinearForm& b) { b.AddDomainIntegrator(new TestDomainLF, middle); },
         {0, 0.25, 0.25, 0}},
        {"f = x plus a point load 3 on the right end",
         [&](LinearForm& b) {
             b.AddDomainIntegrator(new TestDomainLF([](const Vector& x) { return x(0); }));
             b.AddBoundaryIntegrator(new TestDomainLF([](const Vector&) { return 3.0; }), right);
         },
         // ∫ x φ_i over [a, b] is h(2a + b)/6 for the left vertex and h(a + 2b)/6 for the right one.
         {1.0 / 24, 3.0 / 12, 6.0 / 12, 4.0 / 12 + 3.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinearForm b(&fes);
        c.setup(b);
        b = 5.0; // Assemble starts from zero
        b.Assemble();
        ExpectVector(b, c.want, 1e-15);
        b.Assemble(); // and again gives the same
        ExpectVector(b, c.want, 1e-15);
    }
    // Integrator lists are editable: dropping the marker makes the term global.
    LinearForm b(&fes);
    b.AddDomainIntegrator(new TestDomainLF, middle);
    (*b.GetDLFI_Marker())[0] = nullptr;
    b.Assemble();
    ExpectVector(b, {0.25, 0.5, 0.5, 0.25});
}

TEST(FormsExact, NotOfferedAndRefused) {
    auto mesh = Line();
    H1_FECollection fec(1, 1);
    L2_FECollection l2(1, 1);
    FiniteElementSpace fes(mesh.get(), &fec), dg(mesh.get(), &l2);
    BilinearForm a(&fes);
    auto expect_text = [](const std::function<void()>& f, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << "no error, expected " << text;
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    };
    expect_text([&] { a.SetAssemblyLevel(static_cast<AssemblyLevel>(7)); },
                "BilinearForm::SetAssemblyLevel: unknown assembly level 7");
    // A boundary-element integrator on a discontinuous space has no boundary elements to use.
    BilinearForm adg(&dg);
    adg.AddBoundaryIntegrator(new TestMass);
    expect_text([&] { adg.Assemble(); },
                "discontinuous spaces take boundary terms through AddBdrFaceIntegrator");
    LinearForm ldg(&dg);
    ldg.AddBoundaryIntegrator(new TestDomainLF);
    expect_text([&] { ldg.Assemble(); },
                "discontinuous spaces take boundary terms through AddBdrFaceIntegrator");
}

} // namespace
} // namespace fem::test

namespace fem::test {
namespace {

TEST(FormsExact, MatrixFreeLevelFormsTheSameSystem) {
    for (Operator::DiagonalPolicy policy : {Operator::DIAG_ONE, Operator::DIAG_ZERO}) {
        SCOPED_TRACE(policy);
        LineFixture f;
        f.a.SetDiagonalPolicy(policy);
        auto mesh = Line();
        H1_FECollection fec(1, 1);
        FiniteElementSpace fes(mesh.get(), &fec);
        BilinearForm none(&fes);
        none.SetAssemblyLevel(AssemblyLevel::NONE);
        none.SetDiagonalPolicy(policy);
        none.AddDomainIntegrator(new TestDiffusion);
        none.Assemble();
        Array<int> ess({0, 3});
        Vector x1({2.0, 7.0, 7.0, 5.0}), x2(x1), b1(4), b2(4), X1, X2, B1, B2;
        b1 = 1.0;
        b2 = 1.0;
        OperatorHandle A1, A2;
        f.a.FormLinearSystem(ess, x1, b1, A1, X1, B1);
        none.FormLinearSystem(ess, x2, b2, A2, X2, B2);
        EXPECT_TRUE(A2.OwnsOperator());
        ExpectVector(
            B2, {policy == Operator::DIAG_ONE ? 2.0 : 0.0, 5, 11, policy == Operator::DIAG_ONE ? 5.0 : 0.0});
        ExpectVector(X2, {2, 0, 0, 5});
        Vector v({1.0, -2.0, 3.0, 0.5}), y1(4), y2(4);
        A1->Mult(v, y1);
        A2->Mult(v, y2);
        ExpectVector(y2, {y1(0), y1(1), y1(2), y1(3)});
        SparseMatrix S;
        EXPECT_THROW(none.FormSystemMatrix(ess, S), ErrorException);
    }
}

// ∫_F [u][v] on interior faces and ∫_F u v on marked boundary faces, for discontinuous elements: in
// 1-D with piecewise constants the face matrix is [[1, -1], [-1, 1]] on each interior vertex.
class TestJump : public BilinearFormIntegrator {
public:
    void AssembleFaceMatrix(const FiniteElement& el1, const FiniteElement& el2,
                            FaceElementTransformations& Tr, DenseMatrix& elmat) override {
        const int n1 = el1.GetDof(), n2 = Tr.Elem2No >= 0 ? el2.GetDof() : 0;
        Vector s1(n1), s2(n2), jump(n1 + n2);
        elmat.SetSize(n1 + n2, n1 + n2);
        elmat = 0.0;
        const IntegrationRule& ir = IntRules.Get(Tr.GetGeometryType(), 2 * el1.GetOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            Tr.SetAllIntPoints(&ip);
            el1.CalcShape(Tr.GetElement1IntPoint(), s1);
            if (n2) el2.CalcShape(Tr.GetElement2IntPoint(), s2);
            for (int i = 0; i < n1; i++)
                jump(i) = s1(i);
            for (int i = 0; i < n2; i++)
                jump(n1 + i) = -s2(i);
            const double w = ip.weight * Tr.Weight();
            for (int i = 0; i < n1 + n2; i++)
                for (int j = 0; j < n1 + n2; j++)
                    elmat(i, j) += w * jump(i) * jump(j);
        }
    }
};

class TestBdrFaceLF : public LinearFormIntegrator {
public:
    explicit TestBdrFaceLF(double g) : g_(g) {}
    void AssembleRHSElementVect(const FiniteElement&, ElementTransformation&, Vector&) override {
        FEM_ABORT("TestBdrFaceLF is a boundary-face integrator");
    }
    void AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                Vector& elvect) override {
        Vector s(el.GetDof());
        elvect.SetSize(el.GetDof());
        elvect = 0.0;
        const IntegrationRule& ir = IntRules.Get(Tr.GetGeometryType(), 2 * el.GetOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            Tr.SetAllIntPoints(&ip);
            el.CalcShape(Tr.GetElement1IntPoint(), s);
            elvect.Add(g_ * ip.weight * Tr.Weight(), s);
        }
    }

private:
    double g_;
};

TEST(FormsExact, FaceIntegratorsOnDiscontinuousSpaces) {
    auto mesh = Line();
    struct Case {
        int order;
        std::vector<std::vector<double>> want;
        std::vector<double> load;
    };
    // p0: one dof per segment. p1: dofs (left, right) per segment; the jumps couple the right dof
    // of one segment with the left dof of the next.
    const Case cases[] = {
        {0, {{2, -1, 0}, {-1, 2, -1}, {0, -1, 1}}, {3, 0, 0}},
        {1,
         {{1, 0, 0, 0, 0, 0},
          {0, 1, -1, 0, 0, 0},
          {0, -1, 1, 0, 0, 0},
          {0, 0, 0, 1, -1, 0},
          {0, 0, 0, -1, 1, 0},
          {0, 0, 0, 0, 0, 0}},
         {3, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        L2_FECollection fec(c.order, 1, BasisType::GaussLobatto);
        FiniteElementSpace fes(mesh.get(), &fec);
        Array<int> left({1, 0});
        BilinearForm a(&fes);
        a.AddInteriorFaceIntegrator(new TestJump);
        a.AddBdrFaceIntegrator(new TestJump, left);
        a.Assemble();
        a.Finalize();
        ExpectMatrix(a.SpMat(), c.want);
        LinearForm l(&fes);
        l.AddBdrFaceIntegrator(new TestBdrFaceLF(3.0), left);
        l.Assemble();
        ExpectVector(l, c.load);
        // Precomputed sparsity covers the face couplings.
        BilinearForm p(&fes);
        p.UsePrecomputedSparsity();
        p.AddInteriorFaceIntegrator(new TestJump);
        p.AddBdrFaceIntegrator(new TestJump, left);
        p.Assemble();
        p.Finalize();
        ExpectMatrix(p.SpMat(), c.want);
    }
}

} // namespace
} // namespace fem::test
