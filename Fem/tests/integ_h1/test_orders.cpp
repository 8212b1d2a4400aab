// Default quadrature orders: with no rule set, every integrator computes exactly what it computes
// with the rule of its documented order set explicitly, and not what a finer rule gives (the
// coefficients are not polynomials, so a different rule shows). Copies share the set rule.
#include "Fem/tests/integ_h1/integ_test_util.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace fem::test {
namespace {

// The sine-cosine product stays within [-1, 1], so values lie in [1, 3] and the coefficient never
// vanishes or changes sign. Only x(0) and x(1) are read, so one function serves 2-D and 3-D
// points.
double Wavy(const Vector& x) {
    return 2.0 + std::sin(3.0 * x(0) + 1.0) * std::cos(2.0 * x(1));
}
// The output takes its size from the point, so the same function backs both the 2-component and
// the 3-component coefficient. Component i is cos(2 x_i + i x_0); the i term makes the components
// differ even where coordinates coincide.
void WavyVec(const Vector& x, Vector& v) {
    v.SetSize(x.Size());
    for (int i = 0; i < x.Size(); i++)
        v(i) = std::cos(2.0 * x(i) + x(0) * i);
}

// One combination of element shape, space order and straight or curved geometry to check the
// default orders on.
struct OrderCase {
    Geometry::Type geom;
    int order;
    bool curved;
};

// Element matrices (or vectors) as flat data, from a fresh integrator made by make(), with the
// given rule set (nullptr: the default).
template <class Make, class Run>
std::vector<double> Compute(Make make, Run run, const IntegrationRule* ir) {
    // A new integrator per call keeps a rule set in one run from leaking into the next. It dies on
    // return, so run must hand back copied values and not views into it.
    auto integ = make();
    if (ir) integ->SetIntRule(ir);
    return run(*integ);
}

TEST(DefaultOrders, EveryIntegratorUsesTheOrderOfItsTable) {
    FunctionCoefficient q(Wavy);
    VectorFunctionCoefficient F2(2, WavyVec), F3(3, WavyVec);
    ConstantCoefficient lambda(1.3);
    // Each geometry appears once without and once with curving, at different orders, so a formula
    // that is right only for one p or one geometry order fails somewhere.
    const OrderCase cases[] = {{Geometry::TRIANGLE, 1, false},   {Geometry::TRIANGLE, 3, true},
                               {Geometry::SQUARE, 2, false},     {Geometry::SQUARE, 1, true},
                               {Geometry::TETRAHEDRON, 2, true}, {Geometry::TETRAHEDRON, 1, false},
                               {Geometry::CUBE, 2, false},       {Geometry::CUBE, 1, true}};
    for (const OrderCase& c : cases) {
        std::ostringstream name;
        name << "geom " << c.geom << " p " << c.order << (c.curved ? " curved" : "");
        SCOPED_TRACE(name.str());
        const int dim = GeomDim(c.geom);
        VectorCoefficient& F = dim == 2 ? static_cast<VectorCoefficient&>(F2) : F3;
        auto mesh = MakeBox(c.geom, {1, 0, 0.1});
        if (c.curved) CurveBox(*mesh, 0.1);
        H1_FECollection fec(c.order, dim);
        const FiniteElement& fe = *fec.FiniteElementForGeometry(c.geom);
        const int p = c.order;
        IsoparametricTransformation T;
        mesh->GetElementTransformation(0, &T);
        // Read after CurveBox, because the order of the Jacobian weight depends on the geometry
        // order. The mass rules below add it to 2p.
        const int w = T.OrderW();
        // Simplices carry full polynomials of degree p, whose gradients have degree p - 1; the
        // tensor-product shapes do not lose a degree in every direction. The diffusion order below
        // branches on this.
        const bool pk = c.geom == Geometry::TRIANGLE || c.geom == Geometry::TETRAHEDRON;

        // Flattens the element matrix into a vector that owns its data, so that results can be
        // compared as whole containers after m is gone.
        auto matrix = [&](BilinearFormIntegrator& bfi) {
            DenseMatrix m;
            bfi.AssembleElementMatrix(fe, T, m);
            return std::vector<double>(m.Data(), m.Data() + m.TotalSize());
        };
        auto vector = [&](LinearFormIntegrator& lfi) {
            Vector v;
            lfi.AssembleRHSElementVect(fe, T, v);
            return std::vector<double>(v.GetData(), v.GetData() + v.Size());
        };
        // Runs make and run three times: with no rule, with the rule of the expected order, and
        // with one two orders higher. The step is 2 because a Gauss rule with n points is exact to
        // degree 2n - 1, so neighbouring orders can share a rule. Equality is exact: the same
        // points in the same sequence give identical sums. The unequal check proves that the
        // result reacts to the rule at all.
        auto check = [&](const char* what, int order, auto make, auto run) {
            SCOPED_TRACE(what);
            const auto def = Compute(make, run, nullptr);
            const auto same = Compute(make, run, &IntRules.Get(c.geom, std::max(order, 0)));
            const auto finer = Compute(make, run, &IntRules.Get(c.geom, std::max(order, 0) + 2));
            EXPECT_EQ(def, same);
            EXPECT_NE(def, finer);
        };
        using B = std::unique_ptr<BilinearFormIntegrator>;
        using L = std::unique_ptr<LinearFormIntegrator>;
        check(
            "mass", 2 * p + w, [&] { return B(new MassIntegrator(q)); }, matrix);
        // On simplices the order is (p - 1) + (p - 1): 0 for the triangle with p = 1 and 4 with p
        // = 3, without adding w on the curved one. Otherwise it is 2p + dim - 1: 5 for the square
        // with p = 2, 6 for the cube with p = 2.
        check(
            "diffusion", pk ? 2 * p - 2 : 2 * p + dim - 1, [&] { return B(new DiffusionIntegrator(q)); },
            matrix);
        check(
            "vector mass", 2 * p + w, [&] { return B(new VectorMassIntegrator(q, dim)); }, matrix);
        check(
            "elasticity", 2 * T.OrderGrad(&fe), [&] { return B(new ElasticityIntegrator(lambda, q)); },
            matrix);
        check(
            "domain load", 2 * p, [&] { return L(new DomainLFIntegrator(q)); }, vector);
        // With a = 3 and b = 1 the order is a p + b, which is 7 for p = 2, where the default load
        // above uses 4.
        check(
            "domain load (a, b)", 3 * p + 1, [&] { return L(new DomainLFIntegrator(q, 3, 1)); }, vector);
        check(
            "gradient load", 2 * p, [&] { return L(new DomainLFGradIntegrator(F)); }, vector);
        check(
            "vector load", 2 * p, [&] { return L(new VectorDomainLFIntegrator(F)); }, vector);

        // Boundary integrators on a boundary element.
        IsoparametricTransformation Tb;
        // A separate transformation is needed because the lambdas above hold T by reference. The
        // boundary element has its own geometry, one dimension lower, and its own weight order.
        mesh->GetBdrElementTransformation(0, &Tb);
        const Geometry::Type bg = mesh->GetBdrElementGeometry(0);
        const FiniteElement& be = *fec.FiniteElementForGeometry(bg);
        auto bvector = [&](LinearFormIntegrator& lfi) {
            Vector v;
            lfi.AssembleRHSElementVect(be, Tb, v);
            return std::vector<double>(v.GetData(), v.GetData() + v.Size());
        };
        auto bmatrix = [&](BilinearFormIntegrator& bfi) {
            DenseMatrix m;
            bfi.AssembleElementMatrix(be, Tb, m);
            return std::vector<double>(m.Data(), m.Data() + m.TotalSize());
        };
        // Like check, but on the boundary geometry and without the clamp at zero, since the orders
        // passed here start at p + 1 = 2.
        auto bcheck = [&](const char* what, int order, auto make, auto run) {
            SCOPED_TRACE(what);
            const auto def = Compute(make, run, nullptr);
            EXPECT_EQ(def, Compute(make, run, &IntRules.Get(bg, order)));
            EXPECT_NE(def, Compute(make, run, &IntRules.Get(bg, order + 2)));
        };
        bcheck(
            "boundary mass", 2 * p + Tb.OrderW(), [&] { return B(new BoundaryMassIntegrator(q)); }, bmatrix);
        bcheck(
            "boundary load", p + 1, [&] { return L(new BoundaryLFIntegrator(q)); }, bvector);
        bcheck(
            "boundary load (a, b)", 2 * p + 3, [&] { return L(new BoundaryLFIntegrator(q, 2, 3)); }, bvector);
        bcheck(
            "normal load", p + 1, [&] { return L(new BoundaryNormalLFIntegrator(F)); }, bvector);
        bcheck(
            "vector boundary load", 2 * p, [&] { return L(new VectorBoundaryLFIntegrator(F)); }, bvector);
    }
}

TEST(DefaultOrders, CopiesShareTheRuleAndTheCoefficient) {
    auto mesh = MakeBox(Geometry::SQUARE, {1, 0, 0.1});
    H1_FECollection fec(2, 2);
    const FiniteElement& fe = *fec.FiniteElementForGeometry(Geometry::SQUARE);
    IsoparametricTransformation T;
    mesh->GetElementTransformation(0, &T);
    ConstantCoefficient q(2.0);
    DiffusionIntegrator orig(q);
    const IntegrationRule& ir = IntRules.Get(Geometry::SQUARE, 7);
    // Set before copying, so the copy has a rule to take over. Both integrators then hold the
    // address of ir, which the pointer comparison below confirms.
    orig.SetIntRule(&ir);
    DiffusionIntegrator copy(orig);
    EXPECT_EQ(copy.GetIntRule(), &ir);
    EXPECT_EQ(copy.GetCoefficient(), &q);
    DenseMatrix a, b;
    // Assembled while q is still 2. After the change to 4 the copy must give exactly 4 / 2 = 2
    // times these entries; a private copy of the coefficient would give a ratio of 1.
    orig.AssembleElementMatrix(fe, T, a);
    q.constant = 4.0; // the copy sees the shared coefficient change
    copy.AssembleElementMatrix(fe, T, b);
    for (int i = 0; i < a.Height(); i++)
        for (int j = 0; j < a.Width(); j++)
            EXPECT_DOUBLE_EQ(b(i, j), 2.0 * a(i, j));
}

// Integrators whose default rule comes from the hook, as a framework subclass supplies it.
template <class Base>
class HookedRule : public Base {
public:
    // Forwarding keeps q an lvalue, so Base receives the caller's coefficient and not a temporary
    // copy. The wrapper thus fits bilinear and linear integrators alike.
    template <class... Args>
    explicit HookedRule(const IntegrationRule& ir, Args&&... args)
        : Base(std::forward<Args>(args)...), ir_(&ir) {}
    // Ignores the elements and the transformation and returns the one stored rule, so the caller
    // must pick a rule for the geometry actually integrated over.
    const IntegrationRule* GetDefaultIntegrationRule(const FiniteElement&, const FiniteElement&,
                                                     const ElementTransformation&) const override {
        return ir_;
    }

private:
    // Not owned: the rule must outlive the integrator.
    const IntegrationRule* ir_;
};

TEST(DefaultOrders, BoundaryFacePathsHonourTheSetRuleAndTheHook) {
    FunctionCoefficient q(Wavy);
    auto mesh = MakeBox(Geometry::CUBE, {1, 0, 0.1});
    H1_FECollection fec(2, 3);
    FaceElementTransformations* ft = mesh->GetBdrFaceTransformations(0);
    ASSERT_NE(ft, nullptr);
    const FiniteElement& fe = *fec.FiniteElementForGeometry(Geometry::CUBE);
    // The rule belongs to the face geometry, not to the cube, although fe below is the volume
    // element.
    const IntegrationRule& fine = IntRules.Get(ft->GetGeometryType(), 11);
    auto mat = [&](BilinearFormIntegrator& bfi) {
        DenseMatrix m;
        bfi.AssembleFaceMatrix(fe, fe, *ft, m);
        return std::vector<double>(m.Data(), m.Data() + m.TotalSize());
    };
    auto vec = [&](LinearFormIntegrator& lfi) {
        Vector v;
        lfi.AssembleRHSElementVect(fe, *ft, v);
        return std::vector<double>(v.GetData(), v.GetData() + v.Size());
    };
    BoundaryMassIntegrator plain(q), set(q);
    set.SetIntRule(&fine);
    HookedRule<BoundaryMassIntegrator> hooked(fine, q);
    // The inequality must hold for the next line to mean anything: if the face path ignored its
    // rule, set and hooked would agree trivially.
    EXPECT_NE(mat(plain), mat(set));
    EXPECT_EQ(mat(set), mat(hooked));
    BoundaryLFIntegrator lplain(q), lset(q);
    lset.SetIntRule(&fine);
    HookedRule<BoundaryLFIntegrator> lhooked(fine, q);
    EXPECT_NE(vec(lplain), vec(lset));
    EXPECT_EQ(vec(lset), vec(lhooked));
}

TEST(DiffusionIntegrator, MixedOrdersIntegrateGradientsOfSharedMembers) {
    // Trial order 1, test order 2 on one element: ψᵀAφ = ∫ ∇ψ·∇φ for ψ = φ = x + 2y (+ 3z).
    for (auto g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        SCOPED_TRACE(g);
        const int dim = GeomDim(g);
        auto mesh = MakeBox(g, {1, 0, 0.0});
        H1_FECollection fec1(1, dim), fec2(2, dim);
        const FiniteElement& f1 = *fec1.FiniteElementForGeometry(g);
        const FiniteElement& f2 = *fec2.FiniteElementForGeometry(g);
        FunctionCoefficient lin(
            [](const Vector& x) { return x(0) + 2 * x(1) + (x.Size() > 2 ? 3 * x(2) : 0.0); });
        IsoparametricTransformation T;
        mesh->GetElementTransformation(0, &T);
        Vector u1, u2;
        // The same linear function as dof values in each space; T supplies the physical points at
        // which it is evaluated.
        f1.Project(lin, T, u1);
        f2.Project(lin, T, u2);
        DiffusionIntegrator di;
        DenseMatrix a;
        di.AssembleElementMatrix2(f1, f2, T, a);
        ASSERT_EQ(a.Height(), f2.GetDof());
        ASSERT_EQ(a.Width(), f1.GetDof());
        const double vol = mesh->GetElementVolume(0);
        // Rows belong to the test space, so u2 comes first. The gradient is (1, 2) or (1, 2, 3),
        // with squared length 5 or 14; an element of volume 0.5 would give 2.5 or 7.
        EXPECT_NEAR(a.InnerProduct(u2, u1), (dim == 2 ? 5.0 : 14.0) * vol, 1e-13);
        // Constants are in the kernel from both sides.
        Vector one1(f1.GetDof()), one2(f2.GetDof());
        one1 = 1.0;
        one2 = 1.0;
        EXPECT_NEAR(a.InnerProduct(one2, u1), 0.0, 1e-13);
        EXPECT_NEAR(a.InnerProduct(u2, one1), 0.0, 1e-13);
    }
}

TEST(DiffusionIntegrator, ElementActionEqualsTheMatrixTimesTheValues) {
    // The matrix-free action (Newton residual of a linear integrator) is A_e·u_e, also with a
    // tensor coefficient and on a surface element in 3-D.
    FunctionCoefficient q(Wavy);
    MatrixFunctionCoefficient K(3, [](const Vector& x, DenseMatrix& k) {
        k.SetSize(3);
        // Fills all nine entries first, so the diagonal must be written afterwards. The remaining
        // 0.2 off the diagonal couples the directions and keeps the tensor symmetric.
        k = 0.2;
        k(0, 0) = 2.0 + x(0);
        k(1, 1) = 1.5;
        k(2, 2) = 1.0 + x(1) * x(1);
    });
    for (auto g : {Geometry::TETRAHEDRON, Geometry::CUBE}) {
        SCOPED_TRACE(g);
        auto mesh = MakeBox(g, {1, 0, 0.1});
        CurveBox(*mesh, 0.1);
        H1_FECollection fec(2, 3);
        DiffusionIntegrator plain, scalar(q), tensor(K);
        // The element and (a surface element in 3-D) its first boundary element.
        for (bool boundary : {false, true}) {
            IsoparametricTransformation T;
            const FiniteElement* fe;
            if (boundary) {
                mesh->GetBdrElementTransformation(0, &T);
                fe = fec.FiniteElementForGeometry(mesh->GetBdrElementGeometry(0));
            } else {
                mesh->GetElementTransformation(0, &T);
                fe = fec.FiniteElementForGeometry(g);
            }
            Vector u(fe->GetDof()), Au(fe->GetDof()), act;
            // A fixed seed keeps the run reproducible, and random values bring all columns of A
            // into the comparison.
            u.Randomize(5);
            for (DiffusionIntegrator* di : {&plain, &scalar, &tensor}) {
                DenseMatrix A;
                di->AssembleElementMatrix(*fe, T, A);
                A.Mult(u, Au);
                di->AssembleElementVector(*fe, T, u, act);
                ASSERT_EQ(act.Size(), Au.Size());
                // The two routes sum in different orders, so they agree only up to rounding. The
                // tolerance scales with the largest matrix entry, since the three coefficients
                // give entries of different size.
                for (int i = 0; i < Au.Size(); i++)
                    EXPECT_NEAR(act(i), Au(i), 1e-13 * A.MaxMaxNorm());
            }
        }
    }
}

} // namespace
} // namespace fem::test
