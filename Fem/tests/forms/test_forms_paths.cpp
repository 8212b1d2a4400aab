// Assembly paths and transformations: LEGACY, FULL (ELEMENT) and element-wise action agree on
// meshes whose elements carry dof transformations and on curved second-order tetrahedra, element
// markers are honoured on every path, and assembled quadratic forms of fields the spaces hold
// exactly give their exact integrals. Mixed forms, discrete operators and the Newton-residual
// request are checked the same way.
#include "Fem/tests/forms/forms_test_util.hpp"

#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"

#include <random>

namespace fem::test {
namespace test_forms_paths {

enum class Family { H1, ND };
enum class Term { Mass, Diffusion, MassPlusDiffusion };

struct PathCase {
    const char* name;
    Geometry::Type geom;
    Family family;
    int order;
    Term term;
    unsigned seed;
    double distort;
    bool curved;
    bool markers;
};

// A smooth map of the unit cube onto itself (boundary fixed) for curving second-order nodes.
void CurveNodes(Mesh& mesh) {
    mesh.SetCurvature(2);
    GridFunction& nodes = *mesh.GetNodes();
    const int dim = mesh.SpaceDimension();
    const int nd = nodes.Size() / dim;
    for (int d = 0; d < nd; d++) {
        double x[3] = {0, 0, 0};
        for (int c = 0; c < dim; c++)
            x[c] = nodes(nodes.FESpace()->DofToVDof(d, c));
        Distort(x, dim, 0.08);
        for (int c = 0; c < dim; c++)
            nodes(nodes.FESpace()->DofToVDof(d, c)) = x[c];
    }
    mesh.NodesUpdated();
}

double Coef(const Vector& x) {
    return 1.0 + x(0) * x(0) + 0.5 * x(1);
}

void AddTerms(BilinearForm& a, const PathCase& c, Array<int>* marker) {
    auto add = [&](BilinearFormIntegrator* bfi) {
        if (marker) {
            a.AddDomainIntegrator(bfi, *marker);
        } else {
            a.AddDomainIntegrator(bfi);
        }
    };
    if (c.family == Family::ND) {
        add(new TestVectorFEMass(Coef));
        return;
    }
    if (c.term != Term::Diffusion) add(new TestMass(Coef));
    if (c.term != Term::Mass) add(new TestDiffusion(Coef));
}

TEST(FormsPaths, LegacyFullElementAndActionAgree) {
    const PathCase cases[] = {
        {"H1 p2 distorted triangles", Geometry::TRIANGLE, Family::H1, 2, Term::MassPlusDiffusion, 3, 0.1,
         false, false},
        {"H1 p3 shuffled quads, markers", Geometry::SQUARE, Family::H1, 3, Term::Diffusion, 5, 0.05, false,
         true},
        {"H1 p2 hexes", Geometry::CUBE, Family::H1, 2, Term::MassPlusDiffusion, 7, 0.05, false, false},
        {"H1 p2 curved second-order tets", Geometry::TETRAHEDRON, Family::H1, 2, Term::MassPlusDiffusion, 11,
         0.0, true, false},
        {"ND p2 shuffled tets", Geometry::TETRAHEDRON, Family::ND, 2, Term::Mass, 13, 0.05, false, false},
        {"ND p3 shuffled tets, markers", Geometry::TETRAHEDRON, Family::ND, 3, Term::Mass, 17, 0.0, false,
         true},
        {"ND p2 curved second-order tets", Geometry::TETRAHEDRON, Family::ND, 2, Term::Mass, 19, 0.0, true,
         true},
        {"ND p2 shuffled prisms, markers", Geometry::PRISM, Family::ND, 2, Term::Mass, 23, 0.05, false, true},
        {"H1 p2 curved second-order prisms", Geometry::PRISM, Family::H1, 2, Term::MassPlusDiffusion, 29, 0.0,
         true, false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto mesh = MakeBox(
            c.geom, {c.geom == Geometry::TETRAHEDRON || c.geom == Geometry::CUBE ? 1 : 2, c.seed, c.distort});
        if (c.geom == Geometry::TETRAHEDRON) mesh->UniformRefinement();
        SetBoxAttributes(*mesh, c.markers);
        if (c.curved) CurveNodes(*mesh);
        const int dim = mesh->Dimension();
        std::unique_ptr<FiniteElementCollection> fec;
        if (c.family == Family::H1) {
            fec = std::make_unique<H1_FECollection>(c.order, dim);
        } else {
            fec = std::make_unique<ND_FECollection>(c.order, dim);
        }
        FiniteElementSpace fes(mesh.get(), fec.get());
        if (c.family == Family::ND && c.order >= 2) {
            // The case is only meaningful if some element has a non-identity transformation.
            Array<int> vdofs;
            DofTransformation dt;
            fes.GetElementVDofs(0, vdofs, dt);
            ASSERT_FALSE(dt.IsIdentity());
        }
        Array<int> marker({0, 1});
        Array<int>* mk = c.markers ? &marker : nullptr;

        BilinearForm legacy(&fes), full(&fes), element(&fes), none(&fes), pre(&fes);
        full.SetAssemblyLevel(AssemblyLevel::FULL);
        element.SetAssemblyLevel(AssemblyLevel::ELEMENT);
        none.SetAssemblyLevel(AssemblyLevel::NONE);
        pre.UsePrecomputedSparsity();
        for (BilinearForm* a : {&legacy, &full, &element, &none, &pre}) {
            AddTerms(*a, c, mk);
            a->Assemble();
            a->Finalize();
        }
        EXPECT_LT(RelDiff(legacy.SpMat(), full.SpMat()), 1e-13);
        EXPECT_LT(RelDiff(legacy.SpMat(), element.SpMat()), 1e-13);
        EXPECT_LT(RelDiff(legacy.SpMat(), pre.SpMat()), 1e-13);
        EXPECT_FALSE(none.HasSpMat());
        EXPECT_GE(pre.SpMat().NumNonZeroElems(), legacy.SpMat().NumNonZeroElems());

        Vector x(fes.GetVSize()), y1(x.Size()), y2(x.Size()), d1, d2;
        x.Randomize(1);
        legacy.Mult(x, y1);
        none.Mult(x, y2);
        y2 -= y1;
        EXPECT_LT(y2.Normlinf(), 1e-13 * y1.Normlinf());
        legacy.AssembleDiagonal(d1);
        none.AssembleDiagonal(d2);
        d2 -= d1;
        EXPECT_LT(d2.Normlinf(), 1e-13 * d1.Normlinf());
        EXPECT_LT(legacy.SpMat().IsSymmetric(), 1e-14 * legacy.SpMat().MaxNorm());

        if (c.markers) {
            // Unmarked elements contribute nothing: the dofs of attribute-1 elements that no
            // attribute-2 element touches have empty rows.
            std::vector<char> touched(fes.GetVSize(), 0);
            Array<int> vdofs;
            for (int e = 0; e < mesh->GetNE(); e++)
                if (mesh->GetAttribute(e) == 2) {
                    fes.GetElementVDofs(e, vdofs);
                    for (int v : vdofs)
                        touched[FiniteElementSpace::DecodeDof(v)] = 1;
                }
            int untouched = 0;
            for (int i = 0; i < fes.GetVSize(); i++)
                if (!touched[i]) {
                    untouched++;
                    Vector row;
                    Array<int> cols;
                    full.SpMat().GetRow(i, cols, row);
                    EXPECT_EQ(row.Normlinf(), 0.0) << "row " << i;
                }
            EXPECT_GT(untouched, 0);
        }
    }
}

// Quadratic and linear forms of fields the spaces represent exactly give the exact integrals; with
// a wrong sign or transformation anywhere they would not.
TEST(FormsPaths, ExactEnergiesThroughSignsAndTransformations) {
    // ND p2 on shuffled tets: u = (1 + y, 2 - z, x) lies in the space; ∫|u|² = 7/3 + 7/3 + 1/3 = 5 and
    // ∫ (1, 2, 3)·u = 3/2 + 3 + 3/2 = 6 over the unit cube.
    for (unsigned seed : {21u, 22u, 23u}) {
        SCOPED_TRACE(seed);
        auto mesh = MakeBox(Geometry::TETRAHEDRON, {2, seed, 0.05});
        ND_FECollection fec(2, 3);
        FiniteElementSpace fes(mesh.get(), &fec);
        VectorFunctionCoefficient uc(3, [](const Vector& x, Vector& u) {
            u.SetSize(3);
            u(0) = 1 + x(1);
            u(1) = 2 - x(2);
            u(2) = x(0);
        });
        GridFunction u(&fes);
        u.ProjectCoefficient(uc);
        for (AssemblyLevel level : {AssemblyLevel::LEGACY, AssemblyLevel::FULL}) {
            BilinearForm m(&fes);
            m.SetAssemblyLevel(level);
            m.AddDomainIntegrator(new TestVectorFEMass);
            m.Assemble();
            m.Finalize();
            EXPECT_NEAR(m.InnerProduct(u, u), 5.0, 1e-12);
        }
        Vector F({1.0, 2.0, 3.0});
        LinearForm l(&fes);
        l.AddDomainIntegrator(new TestVectorFELF(F));
        l.Assemble();
        EXPECT_NEAR(l(u), 6.0, 1e-12);
    }
    // H1 p2 on curved second-order tets: u = x + 2y - z is in the isoparametric space, ∫|∇u|² = 6;
    // the constant 1 gives the volume 1 through the mass matrix.
    {
        auto mesh = MakeBox(Geometry::TETRAHEDRON, {2, 29, 0.0});
        CurveNodes(*mesh);
        H1_FECollection fec(2, 3);
        FiniteElementSpace fes(mesh.get(), &fec);
        FunctionCoefficient uc([](const Vector& x) { return x(0) + 2 * x(1) - x(2); });
        GridFunction u(&fes), one(&fes);
        u.ProjectCoefficient(uc);
        one = 1.0;
        BilinearForm k(&fes), m(&fes);
        k.AddDomainIntegrator(new TestDiffusion);
        m.AddDomainIntegrator(new TestMass);
        k.Assemble();
        m.Assemble();
        k.Finalize();
        m.Finalize();
        EXPECT_NEAR(k.InnerProduct(u, u), 6.0, 1e-12);
        EXPECT_NEAR(m.InnerProduct(one, one), 1.0, 1e-12);
    }
}

TEST(FormsPaths, MixedFormShapeAndTransformations) {
    // Rows are ND p2 test dofs, columns H1 p2 trial dofs. With v the ND interpolant of c = (1, 2, 3)
    // and u the H1 interpolant of x² + yz: vᵀ A u = ∫ c·∇u = ∫ 2x + 2z + 3y = 7/2.
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {2, 31, 0.05});
    SetBoxAttributes(*mesh, true);
    H1_FECollection h1(2, 3);
    ND_FECollection nd(2, 3);
    FiniteElementSpace trial(mesh.get(), &h1), test(mesh.get(), &nd);
    FunctionCoefficient uc([](const Vector& x) { return x(0) * x(0) + x(1) * x(2); });
    VectorConstantCoefficient vc(Vector({1.0, 2.0, 3.0}));
    GridFunction u(&trial), v(&test);
    u.ProjectCoefficient(uc);
    v.ProjectCoefficient(vc);

    MixedBilinearForm b(&trial, &test);
    b.AddDomainIntegrator(new TestMixedGrad);
    b.Assemble();
    b.Finalize();
    EXPECT_EQ(b.Height(), test.GetVSize());
    EXPECT_EQ(b.Width(), trial.GetVSize());
    EXPECT_EQ(b.SpMat().Height(), test.GetVSize());
    Vector Au(b.Height()), Atv(b.Width());
    b.Mult(u, Au);
    b.MultTranspose(v, Atv);
    EXPECT_NEAR(v * Au, 3.5, 1e-12);
    EXPECT_NEAR(Atv * u, 3.5, 1e-12);

    // A marker restricts the integral to attribute 2; both halves add up to the whole.
    Array<int> m1({1, 0}), m2({0, 1});
    MixedBilinearForm b1(&trial, &test), b2(&trial, &test);
    b1.AddDomainIntegrator(new TestMixedGrad, m1);
    b2.AddDomainIntegrator(new TestMixedGrad, m2);
    b1.Assemble();
    b2.Assemble();
    b1.Finalize();
    b2.Finalize();
    Vector A1u(b.Height()), A2u(b.Height());
    b1.Mult(u, A1u);
    b2.Mult(u, A2u);
    EXPECT_GT(std::abs(v * A1u), 0.1);
    EXPECT_NEAR(v * A1u + v * A2u, 3.5, 1e-12);

    // FormRectangularSystemMatrix zeroes test-essential rows and trial-essential columns.
    Array<int> ess_bdr(6), trial_ess, test_ess;
    ess_bdr = 1;
    trial.GetEssentialTrueDofs(ess_bdr, trial_ess);
    test.GetEssentialTrueDofs(ess_bdr, test_ess);
    OperatorHandle A;
    b.FormRectangularSystemMatrix(trial_ess, test_ess, A);
    ASSERT_EQ(A.Ptr(), &b.SpMat());
    Vector e(b.Width()), r(b.Height());
    e = 0.0;
    for (int k : trial_ess)
        e(k) = 1.0;
    A->Mult(e, r);
    EXPECT_EQ(r.Normlinf(), 0.0);
    Vector f(b.Height()), s(b.Width());
    f = 0.0;
    for (int k : test_ess)
        f(k) = 1.0;
    A->MultTranspose(f, s);
    EXPECT_EQ(s.Normlinf(), 0.0);
}

TEST(FormsPaths, DiscreteOperatorSetsSharedDofs) {
    struct Case {
        const char* name;
        bool nd;
        unsigned seed;
    };
    for (const Case& c : {Case{"H1 p1 -> H1 p2", false, 37}, Case{"ND p1 -> ND p2", true, 41}}) {
        SCOPED_TRACE(c.name);
        auto mesh = MakeBox(Geometry::TETRAHEDRON, {2, c.seed, 0.05});
        std::unique_ptr<FiniteElementCollection> f1, f2;
        if (c.nd) {
            f1 = std::make_unique<ND_FECollection>(1, 3);
            f2 = std::make_unique<ND_FECollection>(2, 3);
        } else {
            f1 = std::make_unique<H1_FECollection>(1, 3);
            f2 = std::make_unique<H1_FECollection>(2, 3);
        }
        FiniteElementSpace dom(mesh.get(), f1.get()), ran(mesh.get(), f2.get());
        GridFunction u1(&dom), u2(&ran), want(&ran);
        // Fields the domain space holds: a linear function, or a + b × x for Nédélec.
        FunctionCoefficient sc([](const Vector& x) { return 1 + x(0) + 2 * x(1) - x(2); });
        VectorFunctionCoefficient vc(3, [](const Vector& x, Vector& u) {
            const double a[3] = {1, 2, 3}, b[3] = {1, 2, -1};
            u.SetSize(3);
            u(0) = a[0] + b[1] * x(2) - b[2] * x(1);
            u(1) = a[1] + b[2] * x(0) - b[0] * x(2);
            u(2) = a[2] + b[0] * x(1) - b[1] * x(0);
        });
        if (c.nd) {
            u1.ProjectCoefficient(vc);
            want.ProjectCoefficient(vc);
        } else {
            u1.ProjectCoefficient(sc);
            want.ProjectCoefficient(sc);
        }
        DiscreteLinearOperator G(&dom, &ran);
        G.AddDomainInterpolator(new TestIdentityInterpolator);
        G.Assemble();
        G.Finalize();
        EXPECT_EQ(G.Height(), ran.GetVSize());
        EXPECT_EQ(G.Width(), dom.GetVSize());
        G.Mult(u1, u2);
        u2 -= want;
        EXPECT_LT(u2.Normlinf(), 1e-12);
    }
}

TEST(FormsPaths, NewtonResidualAndAuxSourceRequests) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {2, 43, 0.05});
    SetBoxAttributes(*mesh, true);
    H1_FECollection fec(2, 3);
    FiniteElementSpace fes(mesh.get(), &fec);
    Array<int> dmark({0, 1}), bmark({1, 0, 0, 1});
    GridFunction x(&fes);
    x.Randomize(3);

    // The switched integrators alone, assembled as a matrix.
    BilinearForm ref(&fes);
    ref.AddDomainIntegrator(new TestDiffusion(Coef));
    ref.AddDomainIntegrator(new TestMass, dmark);
    ref.AddBoundaryIntegrator(new TestMass, bmark);
    ref.Assemble();
    ref.Finalize();
    Vector want(fes.GetVSize());
    ref.Mult(x, want);

    BilinearForm a(&fes);
    auto on = [](BilinearFormIntegrator* bfi, bool newton, bool aux) {
        bfi->newtonResidual = newton;
        bfi->auxSource = aux;
        return bfi;
    };
    a.AddDomainIntegrator(on(new TestDiffusion(Coef), true, false));
    a.AddDomainIntegrator(on(new TestMass, true, true), dmark);
    a.AddDomainIntegrator(on(new TestMass(Coef), false, false)); // in the matrix only
    a.AddBoundaryIntegrator(on(new TestMass, true, false), bmark);
    Vector res(fes.GetVSize()), aux(fes.GetVSize());
    res = 0.0;
    aux = 0.0;
    a.SetNewtonResidual(true, &x, &res);
    a.SetAuxSource(true, &x, &aux);
    a.Assemble();
    Vector diff(want);
    diff -= res;
    EXPECT_LT(diff.Normlinf(), 1e-13 * want.Normlinf());

    BilinearForm mass(&fes);
    mass.AddDomainIntegrator(new TestMass, dmark);
    mass.Assemble();
    Vector mx(fes.GetVSize());
    mass.Mult(x, mx);
    mx -= aux;
    EXPECT_LT(mx.Normlinf(), 1e-13);

    // Switched off, Assemble leaves the outputs alone.
    a.SetNewtonResidual(false);
    a.SetAuxSource(false);
    const Vector before(res);
    a.Update();
    a.Assemble();
    res -= before;
    EXPECT_EQ(res.Normlinf(), 0.0);
}

} // namespace test_forms_paths
} // namespace fem::test

namespace fem::test {
namespace test_forms_paths {

// The library's integrators provide their own element assembly (AssembleEA); through FULL it must
// give the LEGACY matrix, also with markers, face transformations and curved elements.
TEST(FormsPaths, FullEqualsLegacyWithTheLibraryIntegrators) {
    FunctionCoefficient q(Coef);
    struct Case {
        const char* name;
        Geometry::Type geom;
        bool nd;
        int order;
        bool curved;
        unsigned seed;
    };
    const Case cases[] = {
        {"ND p2 shuffled tets", Geometry::TETRAHEDRON, true, 2, false, 53},
        {"ND p3 curved tets", Geometry::TETRAHEDRON, true, 3, true, 59},
        {"H1 p3 curved tets", Geometry::TETRAHEDRON, false, 3, true, 67},
        {"H1 p2 shuffled hexes", Geometry::CUBE, false, 2, false, 71},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mesh = MakeBox(c.geom, {2, c.seed, c.curved ? 0.0 : 0.05});
        SetBoxAttributes(*mesh, true);
        if (c.curved) CurveNodes(*mesh);
        std::unique_ptr<FiniteElementCollection> fec;
        if (c.nd) {
            fec = std::make_unique<ND_FECollection>(c.order, 3);
        } else {
            fec = std::make_unique<H1_FECollection>(c.order, 3);
        }
        FiniteElementSpace fes(mesh.get(), fec.get());
        Array<int> marker({1, 0});
        BilinearForm legacy(&fes), full(&fes);
        full.SetAssemblyLevel(AssemblyLevel::FULL);
        for (BilinearForm* a : {&legacy, &full}) {
            if (c.nd) {
                a->AddDomainIntegrator(new CurlCurlIntegrator(q));
                a->AddDomainIntegrator(new VectorFEMassIntegrator(q), marker);
            } else {
                a->AddDomainIntegrator(new DiffusionIntegrator(q));
                a->AddDomainIntegrator(new MassIntegrator(q), marker);
            }
            a->Assemble();
            a->Finalize();
        }
        EXPECT_LT(RelDiff(legacy.SpMat(), full.SpMat()), 1e-13);
    }
}

} // namespace test_forms_paths
} // namespace fem::test

namespace fem::test {
namespace test_forms_paths {

// ∫_F λ v for a trace trial λ on the faces and test elements on both sides of each face.
class TestTraceJump : public BilinearFormIntegrator {
public:
    void AssembleFaceMatrix(const FiniteElement& trace, const FiniteElement& te1, const FiniteElement& te2,
                            FaceElementTransformations& Tr, DenseMatrix& elmat) override {
        const int nt = trace.GetDof(), n1 = te1.GetDof(), n2 = Tr.Elem2No >= 0 ? te2.GetDof() : 0;
        Vector st(nt), s1(n1), s2(n2);
        elmat.SetSize(n1 + n2, nt);
        elmat = 0.0;
        const IntegrationRule& ir = IntRules.Get(Tr.GetGeometryType(), 2 * trace.GetOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            Tr.SetAllIntPoints(&ip);
            trace.CalcShape(ip, st);
            te1.CalcShape(Tr.GetElement1IntPoint(), s1);
            if (n2) te2.CalcShape(Tr.GetElement2IntPoint(), s2);
            const double w = ip.weight * Tr.Weight();
            for (int j = 0; j < nt; j++) {
                for (int i = 0; i < n1; i++)
                    elmat(i, j) += w * s1(i) * st(j);
                for (int i = 0; i < n2; i++)
                    elmat(n1 + i, j) += w * s2(i) * st(j);
            }
        }
    }
};

// The trial space's face elements serve as the trace (an H1 space: its face dofs). With piecewise
// constant tests and the field 1, row e of the mixed matrix times the field is the perimeter of e.
TEST(FormsPaths, TraceFaceIntegratorCoversBothSides) {
    auto mesh = MakeBox(Geometry::TRIANGLE, {2, 61, 0.0});
    H1_FECollection tfec(1, 2);
    L2_FECollection l2(0, 2);
    FiniteElementSpace trace(mesh.get(), &tfec), test(mesh.get(), &l2);
    MixedBilinearForm b(&trace, &test);
    b.AddTraceFaceIntegrator(new TestTraceJump);
    b.Assemble();
    b.Finalize();
    Vector one(trace.GetVSize()), per(test.GetVSize());
    one = 1.0;
    b.Mult(one, per);
    for (int e = 0; e < mesh->GetNE(); e++)
        EXPECT_NEAR(per(e), 1.0 + std::sqrt(0.5), 1e-13) << "element " << e; // legs 1/2, hypotenuse √2/2
}

} // namespace test_forms_paths
} // namespace fem::test
